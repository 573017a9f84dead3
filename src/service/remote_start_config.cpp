#include "service/remote_start_config.hpp"

#include "common/crypto.hpp"
#include "common/settings.hpp"
#include "native/native_bridge.hpp"
#include "platform/files.hpp"
#include "preferences/camera_binding.hpp"
#include "preferences/camera_settings.hpp"
#include "preferences/preferences.hpp"
#include "preferences/profile.hpp"
#include "preferences/runtime_options.hpp"

namespace kv77 {

namespace {

Status check_review_and_lens(const Json& config) {
  const auto review = json_string(config, "reference_review");
  const auto lens = json_string(config, "lens_pipeline");
  const bool reviewed = review == std::optional<std::string>("CONFIRMED_EMPTY");
  const bool lens_ok = lens && (*lens == "RAW" || *lens == "OPENCV_PINHOLE_V1" || *lens == "OPENCV_LENS_HOMOGRAPHY_V1");
  if (!reviewed || !lens_ok) return fail("REFERENCE_OR_LENS_NOT_SUPPORTED");
  return {};
}

// The reference pictures must still be the ones that were reviewed (skipped without digests).
Status check_reference_digests(const Json& config) {
  auto digests = config.find("reference_sha256");
  if (digests == config.end() || !digests->is_array()) return {};
  if (digests->size() != 3) return fail("REFERENCE_HASHES_INVALID");
  auto references = config.find("references");
  for (std::size_t i = 0; i < 3; ++i) {
    const Json* path = nullptr;
    if (references != config.end() && references->is_array() && i < references->size()) path = &(*references)[i];
    if (path == nullptr || !path->is_string()) return fail("REFERENCE_PATH_MISSING");
    auto bytes = read_file(path->get<std::string>());
    if (!bytes) return fail(bytes.error());
    const Json& expected = (*digests)[i];
    if (!expected.is_string() || expected.get_ref<const std::string&>() != sha256_hex(*bytes)) {
      return fail("REFERENCE_CHANGED_AFTER_REVIEW");
    }
  }
  return {};
}

// Resolves the stored bindings against the cameras connected now; the engine lives only for this.
Status resolve_devices(const std::filesystem::path& library_path, Json& config) {
  auto bindings = config.find("device_bindings");
  if (bindings == config.end() || !bindings->is_array()) return {};
  auto engine = open_native_engine(library_path);
  if (!engine) return fail(engine.error());
  auto devices = engine->enumerate_capture_devices();
  if (!devices) return fail(devices.error());
  auto resolved = resolve_camera_bindings(*devices, *bindings);
  if (!resolved) return fail(resolved.error());
  config["devices"] = std::move(*resolved);
  return {};
}

}  // namespace

Status add_report_folder(Json& config, const std::filesystem::path& data_folder, const std::string& account_id) {
  auto prefs = load_preferences(data_folder, account_id);
  if (!prefs) return fail(prefs.error());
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
  if (!active) return fail("Zuerst Kameras und Kalibrierung in der Windows-App speichern");
  auto text = read_file(*active);
  if (!text) return fail(text.error());
  auto parsed = parse_json(*text);
  if (!parsed) return fail(parsed.error());
  Json config = std::move(*parsed);
  // Keys are set on it below; a file that holds no object cannot be a configuration.
  if (!config.is_object()) return fail("Ungültige Konfiguration: " + *active + " enthält kein JSON-Objekt");

  const RuntimeOptions options = start_runtime_options(*prefs, account_id, settings().admin_account);
  config["dart_3d"] = options.dart_3d;
  config["settle_ms"] = options.settle_ms;
  config["lock_camera"] = options.lock_camera;
  config["auto_realign"] = options.auto_realign;
  config["plant_mode"] = options.plant_mode;
  config["adaptive_threshold"] = options.adaptive_threshold;

  if (auto st = check_review_and_lens(config); !st) return fail(st.error());
  auto cameras = prefs->find("cameras");
  if (cameras != prefs->end() && cameras->is_object() && !camera_settings_match(*cameras, config)) {
    return fail("Gespeicherte Kameras passen nicht zur Kalibrierung");
  }
  if (auto st = check_reference_digests(config); !st) return fail(st.error());
  if (auto st = resolve_devices(library_path, config); !st) return fail(st.error());
  if (auto st = add_report_folder(config, data_folder, account_id); !st) return fail(st.error());
  return config;
}

}  // namespace kv77
