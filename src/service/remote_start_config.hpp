#pragma once
// The configuration a remote start or reset gives the runtime: the account's active calibration,
// completed from its preferences and the cameras connected now.
#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kv77 {

// Builds the start configuration of `account_id`: its active configuration file with the runtime
// options of its preferences, checked (review and lens pipeline, stored cameras, reference image
// digests), with the resolved capture devices and, where round reports are recorded, the report
// folder. The first failure is returned with its text.
Result<Json> build_remote_start_config(const std::filesystem::path& data_folder, const std::string& account_id,
                                       const std::filesystem::path& library_path);

// Sets "report_folder" to the account's "round-reports" folder when its round reports are
// recorded (the folder is not created).
Status add_report_folder(Json& config, const std::filesystem::path& data_folder, const std::string& account_id);

}  // namespace kv77
