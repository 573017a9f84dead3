/*
 * Builds the runtime configuration for a remote start from the account's saved active
 * configuration file. Runtime options come from the preferences. Checks reject configurations that
 * do not fit the reviews, lenses, saved cameras or reference digests, and devices are resolved
 * against the library. A report folder is added when reports are enabled for the account. The
 * first failure is returned.
 */
#include "service/remote_start_config.hpp"

#include "common/settings.hpp"
#include "platform/files.hpp"
#include "preferences/camera_settings.hpp"
#include "preferences/preferences.hpp"
#include "preferences/profile.hpp"
#include "preferences/runtime_options.hpp"
#include "service/start_checks.hpp"

namespace kv77 {

Status add_report_folder(Json& config, const std::filesystem::path& data_folder, const std::string& account_id) {
  auto prefs = load_preferences(data_folder, account_id);
  if (!prefs) return fail(prefs.error());
  // With reports off, the configuration stays unchanged and no profile directory is needed.
  if (!record_reports_enabled(account_id, *prefs, settings().report_accounts)) return {};
  auto profile = profile_dir(data_folder, account_id);
  if (!profile) return fail(profile.error());
  config["report_folder"] = (*profile / "round-reports").string();
  return {};
}

Result<Json> build_remote_start_config(const std::filesystem::path& data_folder, const std::string& account_id,
                                       const std::filesystem::path& library_path) {
  auto prefs = load_preferences(data_folder, account_id);
  if (!prefs) return fail(prefs.error());
  const auto active = json_string(*prefs, "active_config");
  // Without an active_config entry in the preferences, the start fails with a hint to save cameras
  // and calibration in the app first.
  if (!active) return fail("Zuerst Kameras und Kalibrierung in der Windows-App speichern");
  auto text = read_file(*active);
  if (!text) return fail(text.error());
  auto parsed = parse_json(*text);
  if (!parsed) return fail(parsed.error());
  Json config = std::move(*parsed);
  // Keys are set on it below; a file that holds no object cannot be a configuration.
  if (!config.is_object()) return fail("Ungültige Konfiguration: " + *active + " enthält kein JSON-Objekt");

  const RuntimeOptions options = start_runtime_options(*prefs, account_id, settings().admin_account);
  // These options overwrite any keys of the same name in the file, so the preferences decide them.
  config["dart_3d"] = options.dart_3d;
  config["settle_ms"] = options.settle_ms;
  config["lock_camera"] = options.lock_camera;
  config["auto_realign"] = options.auto_realign;
  config["plant_mode"] = options.plant_mode;
  config["adaptive_threshold"] = options.adaptive_threshold;

  if (auto st = check_review_and_lens(config); !st) return fail(st.error());
  auto cameras = prefs->find("cameras");
  // The cameras are compared only when the preferences hold a cameras object; otherwise the check
  // is skipped.
  if (cameras != prefs->end() && cameras->is_object() && !camera_settings_match(*cameras, config)) {
    return fail("Gespeicherte Kameras passen nicht zur Kalibrierung");
  }
  if (auto st = check_reference_digests(config); !st) return fail(st.error());
  if (auto st = resolve_devices(library_path, config); !st) return fail(st.error());
  // The report folder is added last, after every check has passed and the devices are resolved.
  if (auto st = add_report_folder(config, data_folder, account_id); !st) return fail(st.error());
  return config;
}

}  // namespace kv77
