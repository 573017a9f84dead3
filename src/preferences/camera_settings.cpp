/*
 * Validates a camera settings request into the stored "cameras" object and saves it into the
 * account's preferences. build_camera_settings checks three distinct string bindings and the
 * format bounds. save_camera_settings then stores the result and compares it with the active
 * calibration configuration file through camera_settings_match, clearing the active pointer when
 * they differ. The preferences are saved before that comparison, so a failure to read or parse the
 * configuration is reported after the new settings are already stored.
 */
#include "preferences/camera_settings.hpp"

#include <array>
#include <cstdint>

#include "platform/files.hpp"
#include "preferences/active_config.hpp"
#include "preferences/preferences.hpp"

namespace kv77 {

namespace {

const Json& member_or_null(const Json& obj, std::string_view key) {
  // A shared static null, so callers get a reference that stays valid for absent keys.
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// A non-negative JSON integer, else 0 (absent, negative, fractional or another type).
std::uint64_t format_value(const Json& request, std::string_view key) {
  return json_non_negative_int(request, key).value_or(0);
}

}  // namespace

Result<std::vector<CameraBinding>> collect_binding_texts(const Json& bindings) {
  std::vector<CameraBinding> texts;
  if (!bindings.is_array()) return fail("Kamerazuordnung ungültig");
  for (const auto& element : bindings) {
    if (!element.is_string()) return fail("Kamerazuordnung ungültig");
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

Result<CameraSettings> build_camera_settings(const Json& request) {
  const Json& bindings = member_or_null(request, "device_bindings");
  if (!bindings.is_array() || bindings.size() != 3) return fail("Drei Kameras erforderlich");
  auto texts = collect_binding_texts(bindings);
  if (!texts) return fail(texts.error());
  const auto& t = *texts;
  // Distinctness is by exact text, so "path=A" and "path=a" count as different even though the
  // path matcher ignores case.
  if (t[0] == t[1] || t[0] == t[2] || t[1] == t[2]) return fail("Drei unterschiedliche Kameras erforderlich");

  const std::uint64_t width = format_value(request, "width");
  const std::uint64_t height = format_value(request, "height");
  const std::uint64_t fps = format_value(request, "fps");
  // Example: 1920x1080 at 30 passes, 1922 fails because it is not a multiple of 4, and a missing
  // fps becomes 0 and fails the lower bound of 5.
  const bool format_ok = width >= 160 && width <= 4096 && width % 4 == 0 && height >= 120 && height <= 3072 &&
                         height % 4 == 0 && fps >= 5 && fps <= 120;
  if (!format_ok) return fail("Ungültiges Kameraformat");

  CameraSettings settings = Json::object();
  settings["backend"] = kCameraBackend;
  settings["device_bindings"] = bindings;
  // Copied as given, of any JSON type; an absent key stores null.
  settings["fourcc"] = member_or_null(request, "fourcc");
  settings["fps"] = fps;
  settings["height"] = height;
  settings["width"] = width;
  return settings;
}

bool camera_settings_match(const Json& settings, const Json& other) {
  static constexpr std::array<std::string_view, 5> kCompared = {"device_bindings", "width", "height", "fps",
                                                                 "fourcc"};
  for (std::string_view key : kCompared) {
    if (!json_equal(member_or_null(settings, key), member_or_null(other, key))) return false;
  }
  return true;
}

Status save_camera_settings(const DataFolder& data_folder, std::string_view account_id, const Json& request) {
  auto profile = profile_dir(data_folder, account_id);
  if (!profile) return fail(profile.error());
  if (auto st = create_profile_folder(*profile); !st) return st;

  auto settings = build_camera_settings(request);
  if (!settings) return fail(settings.error());

  auto prefs = load_preferences(data_folder, account_id);
  if (!prefs) return fail(prefs.error());
  // Taken from the loaded preferences, where load_preferences derived it from the active pointer,
  // so it named an existing regular file at load time.
  const auto active = json_string(*prefs, "active_config");

  (*prefs)["cameras"] = *settings;
  if (auto st = save_preferences(*profile, *prefs); !st) return st;
  if (!active) return {};

  // A configuration calibrated for other cameras or another format no longer applies.
  auto text = read_regular_file(*active);
  if (!text) return fail(text.error());
  auto config = parse_json(*text);
  if (!config) return fail(config.error());
  // The empty text still leaves a profile pointer file, so the data folder's older global pointer
  // is not used afterwards either.
  if (!camera_settings_match(*settings, *config)) return set_active_config(data_folder, account_id, "");
  return {};
}

}  // namespace kv77
