#pragma once
// The native configuration written after a three-camera calibration: "native-config.json" and
// "calibration-quality.json" in the calibration's folder.
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kv77 {

// Builds the configuration from the base configuration and the runtime's "calibration_result"
// reply, writes both files and gives the path of the written "native-config.json".
Result<std::filesystem::path> build_native_config(const Json& base_config, const Json& calibration_reply);

// The three reference picture paths of a calibration folder, camera 1 first.
std::vector<std::filesystem::path> reference_image_paths(const std::filesystem::path& folder);

// The lower-case hexadecimal SHA-256 of each file, read whole, or the first read error.
Result<std::vector<std::string>> hash_reference_files(const std::vector<std::filesystem::path>& paths);

}  // namespace kv77
