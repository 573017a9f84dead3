/*
 * Dispatches the account commands by name to helpers that act on the signed-in owner's profile in
 * the data folder, all sharing ServiceState. Helpers that change the profile beneath a running
 * board first call stop_board. That call asks the runtime to stop only while the board is active,
 * and it clears the board state either way. Each helper returns the JSON reply or the first
 * failure, and steps completed before a failure are not undone.
 */
#include "service/account_commands.hpp"

#include <array>
#include <filesystem>

#include "platform/files.hpp"
#include "preferences/camera_settings.hpp"
#include "preferences/preferences.hpp"
#include "preferences/profile.hpp"
#include "preferences/runtime_options.hpp"
#include "preferences/session_file.hpp"
#include "service/update_commands.hpp"

namespace kv77 {

namespace {

bool flag(const Json& request, const char* key) { return json_true(request, key); }

// Stops an active board; a failing stop ends the command before anything changes.
Status stop_board(ServiceState& state) {
  if (state.board_active) {
    if (auto r = state.runtime.call(Json{{"command", "stop"}}); !r) return fail(r.error());
  }
  // Runs whether or not the board was active, so after a successful stop the status reads STOPPED.
  state.board_active = false;
  state.last_detection = nullptr;
  state.status_snapshot = status_code("STOPPED");
  return {};
}

Result<Json> reset_all(ServiceState& state, const std::string& account) {
  if (auto st = stop_board(state); !st) return fail(st.error());
  auto backup = reset_profile(state.data_folder, account, state.clock);
  if (!backup) return fail(backup.error());
  return Json{{"backup", backup->string()}, {"reset", true}};
}

Result<Json> wipe_local(ServiceState& state, const std::string& account) {
  if (auto st = stop_board(state); !st) return fail(st.error());
  // The cloud link is stopped and dropped before the session and the profile are deleted.
  if (state.cloud) {
    state.cloud->stop();
    state.cloud.reset();
  }
  if (auto st = delete_session(state.data_folder); !st) return fail(st.error());
  replace_updater(state);
  if (auto st = delete_profile(state.data_folder, account); !st) return fail(st.error());
  return Json{{"wipe", true}};
}

Result<Json> engine_options_save(ServiceState& state, const Json& request, const std::string& account) {
  // The options are saved before the live call, so when the runtime call fails the options stay
  // saved but the error is returned.
  auto applied = save_runtime_options(state.data_folder, account, request);
  if (!applied) return fail(applied.error());
  const bool live = state.board_active;
  if (live) {
    Json options = *applied;
    // record_reports and lock_camera are kept out of the live "options" call. The merge below
    // still copies every applied key into runtime_config, these two included.
    options.erase("record_reports");
    options.erase("lock_camera");
    options["command"] = "options";
    if (auto r = state.runtime.call(options); !r) return fail(r.error());
    // runtime_config is made an object when it is not one, so the per-key merge can write into it.
    if (!state.runtime_config.is_object()) state.runtime_config = Json::object();
    for (const auto& [key, value] : applied->items()) state.runtime_config[key] = value;
  }
  return Json{{"applied", *applied}, {"applied_live", live}, {"saved", true}};
}

Result<Json> preferences_load(const ServiceState& state, const std::string& account) {
  auto prefs = load_preferences(state.data_folder, account);
  if (!prefs) return fail(prefs.error());
  auto profile = profile_dir(state.data_folder, account);
  if (!profile) return fail(profile.error());
  (*prefs)["profile_root"] = profile->string();
  return prefs;
}

Result<Json> preferences_save(const ServiceState& state, const Json& request, const std::string& account) {
  // Camera settings are refused while the board runs. The reply is the reloaded preferences, not
  // the request.
  if (state.board_active) return fail("Kameras zuerst stoppen");
  // A missing config, or a request that is not an object, passes null as the configuration to
  // save_camera_settings.
  const Json config = request.is_object() && request.contains("config") ? request["config"] : Json(nullptr);
  if (auto st = save_camera_settings(state.data_folder, account, config); !st) return fail(st.error());
  return load_preferences(state.data_folder, account);
}

Result<Json> round_reports(ServiceState& state, const std::string& account) {
  auto profile = profile_dir(state.data_folder, account);
  if (!profile) return fail(profile.error());
  const auto folder = *profile / "round-reports";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(file_error(ec, "Ordner kann nicht angelegt werden", folder));
  auto status = state.runtime.call(Json{{"command", "status"}});
  if (!status) return fail(status.error());
  // The recorder part is the round_reports field of the runtime status, or a default Json when the
  // status lacks that field.
  Json recorder = status->is_object() && status->contains("round_reports") ? (*status)["round_reports"] : Json();
  return Json{{"path", folder.string()}, {"recorder", std::move(recorder)}};
}

}  // namespace

bool is_account_command(const std::string& command) {
  // A linear search over the eight names that run_account_command handles.
  static constexpr std::array<std::string_view, 8> kNames{
      "reset_all",        "wipe_local",      "legal_accept", "workflow_save", "engine_options_save",
      "preferences_load", "preferences_save", "round_reports"};
  for (auto n : kNames)
    if (n == command) return true;
  return false;
}

Result<Json> run_account_command(ServiceState& state, const Json& request, const std::string& command,
                                 const CloudStateCopy& cloud) {
  // Every command acts on the owner taken from the dispatcher's cloud state copy.
  const std::string& account = cloud.owner;
  if (command == "reset_all") return reset_all(state, account);
  if (command == "wipe_local") return wipe_local(state, account);
  if (command == "legal_accept") {
    if (auto st = accept_legal(state.data_folder, account, flag(request, "share_calibration_samples"), state.clock);
        !st) {
      return fail(st.error());
    }
    return Json{{"saved", true}, {"version", std::string(kLegalVersion)}};
  }
  if (command == "workflow_save") {
    if (auto st = save_workflow(state.data_folder, account, flag(request, "auto_start"), flag(request, "local_test"));
        !st) {
      return fail(st.error());
    }
    return Json{{"saved", true}};
  }
  if (command == "engine_options_save") return engine_options_save(state, request, account);
  if (command == "preferences_load") return preferences_load(state, account);
  if (command == "preferences_save") return preferences_save(state, request, account);
  if (command == "round_reports") return round_reports(state, account);
  // Reached only for a name outside the list above.
  return fail("UNKNOWN_COMMAND");
}

}  // namespace kv77
