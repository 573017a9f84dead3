#include "service/board_start.hpp"

#include "camera_setup/native_config.hpp"
#include "common/settings.hpp"
#include "native/native_bridge.hpp"
#include "preferences/camera_binding.hpp"
#include "preferences/camera_settings.hpp"
#include "preferences/preferences.hpp"
#include "preferences/profile.hpp"
#include "preferences/runtime_options.hpp"

namespace kv77 {

namespace {

// Largest reference image read: a 4096 x 3072 picture stored without compression is 36 MiB.

// The configuration object of the request; absent or null become an empty object.
Json& config_of(Json& request) {
  Json& config = request["config"];
  if (config.is_null()) config = Json::object();
  return config;
}

// Resolves the stored camera bindings against the cameras connected now. The engine lives only
// for this step and is released on every path when it goes out of scope.
Status resolve_devices(const ServiceState& state, Json& config) {
  auto bindings = config.find("device_bindings");
  if (bindings == config.end() || !bindings->is_array()) return {};
  auto engine = open_native_engine(state.library_path);
  if (!engine) return fail(engine.error());
  auto devices = engine->enumerate_capture_devices();
  if (!devices) return fail(devices.error());
  auto resolved = resolve_camera_bindings(*devices, *bindings);
  if (!resolved) return fail(resolved.error());
  config["devices"] = std::move(*resolved);
  return {};
}

// The reference images must still be the ones that were reviewed.
Status check_references(const Json& config) {
  auto digests = config.find("reference_sha256");
  if (digests == config.end() || !digests->is_array()) return {};
  if (digests->size() != 3) return fail("REFERENCE_HASHES_INVALID");
  auto references = config.find("references");
  for (std::size_t i = 0; i < 3; ++i) {
    const Json* path = nullptr;
    if (references != config.end() && references->is_array() && i < references->size()) path = &(*references)[i];
    if (path == nullptr || !path->is_string()) return fail("REFERENCE_PATH_MISSING");
    auto digest = hash_reference_files({path->get<std::string>()});
    if (!digest) return fail(digest.error());
    const Json& expected = (*digests)[i];
    if (!expected.is_string() || expected.get_ref<const std::string&>() != digest->front()) {
      return fail("REFERENCE_CHANGED_AFTER_REVIEW");
    }
  }
  return {};
}

Status check_review_and_lens(const Json& config) {
  const auto review = json_string(config, "reference_review");
  const auto lens = json_string(config, "lens_pipeline");
  const bool reviewed = review == std::optional<std::string>("CONFIRMED_EMPTY");
  const bool lens_ok = lens && (*lens == "RAW" || *lens == "OPENCV_PINHOLE_V1" || *lens == "OPENCV_LENS_HOMOGRAPHY_V1");
  if (!reviewed || !lens_ok) return fail("REFERENCE_OR_LENS_NOT_SUPPORTED");
  return {};
}

// The checks and completions of a detection start, after the shared preparation.
Status prepare_detection_start(const ServiceState& state, Json& request, Json& config, const CloudStateCopy& cloud) {
  if (!json_true(request, "local_test") && !cloud.connected) {
    return fail("Web-Verbindung noch nicht bereit. Bitte einen Moment warten und erneut starten.");
  }
  auto prefs = load_preferences(state.data_folder, cloud.owner);
  if (!prefs) return fail(prefs.error());
  const RuntimeOptions options = start_runtime_options(*prefs, cloud.owner, settings().admin_account);
  config["dart_3d"] = options.dart_3d;
  config["settle_ms"] = options.settle_ms;
  config["auto_realign"] = options.auto_realign;
  config["plant_mode"] = options.plant_mode;
  config["adaptive_threshold"] = options.adaptive_threshold;

  auto cameras = prefs->find("cameras");
  if (cameras != prefs->end() && cameras->is_object() && !camera_settings_match(*cameras, config)) {
    return fail("Kameraeinstellungen geändert. Bitte mit den gespeicherten Einstellungen neu kalibrieren.");
  }
  if (auto st = check_references(config); !st) return st;
  if (auto st = check_review_and_lens(config); !st) return st;

  auto again = load_preferences(state.data_folder, cloud.owner);
  if (!again) return fail(again.error());
  if (record_reports_enabled(cloud.owner, *again, settings().report_accounts)) {
    auto profile = profile_dir(state.data_folder, cloud.owner);
    if (!profile) return fail(profile.error());
    config["report_folder"] = (*profile / "round-reports").string();
  }
  return {};
}

}  // namespace

Result<Json> start_board(ServiceState& state, Json& request, const std::string& command, const CloudStateCopy& cloud) {
  if (!request.is_object()) return fail("UNKNOWN_COMMAND");
  // Work on a copy so that a failure leaves nothing of the completions behind.
  Json prepared = request;
  if (!prepared["config"].is_null() && !prepared["config"].is_object()) {
    return fail("Ungültige Konfiguration: \"config\" ist kein Objekt");
  }
  Json& config = config_of(prepared);

  auto prefs = load_preferences(state.data_folder, cloud.owner);
  if (!prefs) return fail(prefs.error());
  auto lock = prefs->find("lock_camera");
  config["lock_camera"] = lock != prefs->end() && lock->is_boolean() ? lock->get<bool>() : true;
  if (auto st = resolve_devices(state, config); !st) return fail(st.error());

  const bool detection = command == "start";
  if (detection) {
    if (auto st = prepare_detection_start(state, prepared, config, cloud); !st) return fail(st.error());
  }

  auto reply = state.runtime.call(prepared);
  if (!reply) return reply;
  request = std::move(prepared);
  const Json& started_config = request["config"];

  if (!detection) {
    state.runtime_config = started_config;
    state.board_active = true;
    state.last_detection = nullptr;
    state.status_snapshot = status_code("PREVIEW_ONLY");
    return reply;
  }
  state.local_test = json_true(request, "local_test");
  state.runtime_config = started_config;
  state.board_active = true;
  state.start_counter += 1;
  state.session_text = state.run_id + "-" + std::to_string(state.start_counter);
  // A new dart session: the removal-after-start flag belongs to the remote start and stays.
  const bool takeout_after_start = state.darts.takeout_after_start;
  state.darts.clear();
  state.darts.takeout_after_start = takeout_after_start;
  state.last_detection = nullptr;
  state.status_snapshot = status_code("READY");
  return reply;
}

}  // namespace kv77
