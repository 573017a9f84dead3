#pragma once
// The account's camera settings ("cameras" in the preferences): validation, comparison with a
// calibration configuration, and saving.
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "preferences/profile.hpp"

namespace kv77 {

// One stored text naming a camera ("path=...", "usb=vid:pid" or "<index> | <name>"), kept exactly
// as the desktop application sent it.
using CameraBinding = std::string;

// The "cameras" object: "backend" 700, "device_bindings" (three texts), "fourcc" (any JSON value,
// null when absent), "fps", "height", "width".
using CameraSettings = Json;

inline constexpr int kCameraBackend = 700;

// The binding texts of a "device_bindings" array; fails with "Kamerazuordnung ungültig" when an
// element is not a JSON string.
Result<std::vector<CameraBinding>> collect_binding_texts(const Json& bindings);

// Validates a settings request and builds the stored object. Fails with, in this order,
// "Drei Kameras erforderlich", "Kamerazuordnung ungültig", "Drei unterschiedliche Kameras
// erforderlich" or "Ungültiges Kameraformat".
Result<CameraSettings> build_camera_settings(const Json& request);

// True when "device_bindings", "width", "height", "fps" and "fourcc" are equal in both objects
// by strict JSON equality (an absent key counts as null).
bool camera_settings_match(const Json& settings, const Json& other);

// Validates and stores the request as the account's camera settings. When the active
// configuration file's camera keys differ from the new settings, the active configuration is
// cleared (the account must calibrate again).
Status save_camera_settings(const DataFolder& data_folder, std::string_view account_id, const Json& request);

}  // namespace kv77
