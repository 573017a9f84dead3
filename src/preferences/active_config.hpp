#pragma once
// The active calibration configuration pointer: the profile's "active-config.txt" holding the
// path of the configuration file as text (empty: none), with the data folder's older global
// "active-config.txt" as fallback.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "preferences/profile.hpp"

namespace kv77 {

// Writes the path text (ill-formed UTF-8 replaced) to "active-config.tmp" and renames it over
// "active-config.txt", creating the profile folder first. The empty text clears the pointer; a
// text holding a NUL is refused and nothing is written.
Status set_active_config(const DataFolder& data_folder, std::string_view account_id, std::string_view path_text);

// The active configuration path for a profile whose preferences are `preferences`, or nullopt.
// Uses the profile's pointer when it is a file; otherwise the data folder's older pointer unless
// the preferences hold "legacy_config_ignored": true. The pointer's text, trimmed, counts only when
// it is valid UTF-8 and names an existing regular file. Read failures only give nullopt.
std::optional<std::string> read_active_config(const DataFolder& data_folder, const Profile& profile,
                                              const Json& preferences);

}  // namespace kv77
