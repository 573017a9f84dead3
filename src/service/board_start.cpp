/*
 * Starts the board runtime, either for a preview or, for the command "start", for a detection run.
 * start_board completes a copy of the request's config from the owner's preferences and the device
 * lookup. Detection starts also go through prepare_detection_start, which adds runtime options,
 * compares camera settings and runs the start checks. Only after the runtime accepts the completed
 * request does start_board replace the caller's request and update ServiceState.
 */
#include "service/board_start.hpp"

#include "common/settings.hpp"
#include "preferences/camera_settings.hpp"
#include "preferences/preferences.hpp"
#include "preferences/profile.hpp"
#include "preferences/runtime_options.hpp"
#include "service/start_checks.hpp"

namespace kv77 {

namespace {

// The configuration object of the request; absent or null become an empty object.
Json& config_of(Json& request) {
  Json& config = request["config"];
  if (config.is_null()) config = Json::object();
  return config;
}

// The checks and completions of a detection start, after the shared preparation.
Status prepare_detection_start(const ServiceState& state, Json& request, Json& config, const CloudStateCopy& cloud) {
  // Only a local test may start without a connected cloud link.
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
  if (auto st = check_reference_digests(config); !st) return st;
  if (auto st = check_review_and_lens(config); !st) return st;

  // The preferences are read a second time for the report decision.
  auto again = load_preferences(state.data_folder, cloud.owner);
  if (!again) return fail(again.error());
  // When reports are enabled, the runtime receives the profile's round-reports folder as
  // report_folder.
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
  // A config that is present but not an object is refused; a null config passes and is replaced by
  // an empty object.
  if (!prepared["config"].is_null() && !prepared["config"].is_object()) {
    return fail("Ungültige Konfiguration: \"config\" ist kein Objekt");
  }
  Json& config = config_of(prepared);

  auto prefs = load_preferences(state.data_folder, cloud.owner);
  if (!prefs) return fail(prefs.error());
  auto lock = prefs->find("lock_camera");
  // Camera locking defaults to true unless the preferences hold a boolean lock_camera.
  config["lock_camera"] = lock != prefs->end() && lock->is_boolean() ? lock->get<bool>() : true;
  if (auto st = resolve_devices(state.library_path, config); !st) return fail(st.error());

  const bool detection = command == "start";
  if (detection) {
    if (auto st = prepare_detection_start(state, prepared, config, cloud); !st) return fail(st.error());
  }

  auto reply = state.runtime.call(prepared);
  if (!reply) return reply;
  // The caller's request takes the completed copy only after the runtime has accepted it.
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
  // Each detection start gets a new session text. Example: with run id "r7" and counter 2, the
  // counter becomes 3 and the text "r7-3".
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
