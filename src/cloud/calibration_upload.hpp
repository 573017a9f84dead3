#pragma once
// Upload of a rejected calibration's raw pictures and its description to the cloud's board reports.
#include <filesystem>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kv77 {

// Sends "CAM_1.png" to "CAM_3.png" of the sample folder and "meta.json"; nothing or the first error.
Status upload_calibration_sample(const std::filesystem::path& data_folder, const std::filesystem::path& sample_folder,
                                 const Json& metadata);

// Thread body: one upload, its result dropped.
void calibration_upload_thread(std::filesystem::path data_folder, std::filesystem::path sample_folder, Json metadata);

}  // namespace kv77
