/*
 * Routes the desktop commands that the main loop does not answer itself. kCommands holds one rule
 * per command, and find_command_rule looks it up by name. dispatch_command applies four gates in a
 * fixed order: remote command busy, sign-in, admin only, update preparation. Only a request that
 * passes all four reaches its handler. An unknown command still meets gates 1 and 4, so while a
 * remote command runs or an update is prepared it gets that refusal instead of "UNKNOWN_COMMAND".
 */
#include "service/dispatcher.hpp"

#include <array>

#include "common/settings.hpp"
#include "service/account_commands.hpp"
#include "service/board_start.hpp"
#include "service/calibration_commands.hpp"
#include "service/update_commands.hpp"
#include "service/diagnostics_commands.hpp"

namespace kv77 {

namespace {

// Field order is name, passes_busy, needs_sign_in, refused_during_update. For example, "status"
// passes gate 1, needs no sign-in and is refused during update preparation. The size 26 must match
// the entries: a shorter list would leave trailing rules with empty names.
constexpr std::array<CommandRule, 26> kCommands{{
    {"status", true, false, true},
    {"stop", false, false, true},
    {"surround", false, false, true},
    {"restart", false, true, true},
    {"start", false, true, true},
    {"preview_start", false, true, true},
    {"calibrate", false, true, true},
    {"quick_snapshot", false, true, true},
    {"calibration_snapshot", false, true, true},
    {"manual_calibration", false, true, true},
    {"calibration_save", false, true, true},
    {"activate_calibration", false, true, false},
    {"reset_all", false, true, false},
    {"wipe_local", false, true, false},
    {"legal_accept", false, true, false},
    {"workflow_save", false, true, false},
    {"engine_options_save", false, true, false},
    {"preferences_load", true, true, false},
    {"preferences_save", false, true, false},
    {"round_reports", true, true, false},
    {"update_check", true, true, false},
    {"update_download", false, true, false},
    {"update_install", true, true, false},
    {"update_install_cancel", true, true, false},
    {"diagnostics", true, true, false},
    {"diagnostics_export", true, true, false},
}};

// The request goes to the runtime unchanged, and its reply or error is returned as is.
Result<Json> forward(ServiceState& state, const Json& request) { return state.runtime.call(request); }

// Local state is reset only when the runtime accepted the stop; a failed stop leaves board_active
// and the snapshot untouched.
Result<Json> handle_stop(ServiceState& state, const Json& request) {
  auto reply = forward(state, request);
  if (reply) {
    state.board_active = false;
    state.last_detection = nullptr;
    state.status_snapshot = status_code("STOPPED");
  }
  return reply;
}

Result<Json> handle_restart(ServiceState& state, const Json& request) {
  auto reply = forward(state, request);
  // board_active follows the outcome, so a failed restart marks the board inactive.
  state.board_active = reply.has_value();
  return reply;
}

// Handlers of commands whose subsystems are not built into this version yet.
Result<Json> not_available(const std::string& command) {
  // Reached by commands that are in the table but that none of the branches in dispatch_command
  // claims.
  return fail("Befehl in dieser Version noch nicht verfügbar: " + command);
}

}  // namespace

const CommandRule* find_command_rule(std::string_view command) {
  // Linear search; the first entry with the same name wins.
  for (const auto& rule : kCommands) {
    if (rule.name == command) return &rule;
  }
  return nullptr;
}

Result<Json> dispatch_command(ServiceState& state, Json& request, const std::string& command) {
  // May be null; each gate treats a null rule on its own terms.
  const CommandRule* rule = find_command_rule(command);

  // Gate 1: a remote board command is running.
  if (state.remote_command && (rule == nullptr || !rule->passes_busy)) {
    return fail("Fernsteuerung arbeitet gerade. Bitte Abschluss abwarten.");
  }

  // Gate 2: signed in, judged on one copy of the cloud state for the whole call.
  const CloudStateCopy cloud = state.cloud ? state.cloud->copy_state() : CloudStateCopy{};
  if (rule != nullptr && rule->needs_sign_in && !cloud.authenticated) {
    return fail("Bitte zuerst anmelden");
  }

  // Gate 3: administrator only.
  if (command == "reset_all" && cloud.owner != settings().admin_account) {
    return fail("Nur für den Admin verfügbar");
  }

  // Gate 4: update installation in preparation.
  if (state.update_preparation && (rule == nullptr || rule->refused_during_update)) {
    return fail("Update-Installation wird vorbereitet");
  }

  // Unknown commands reach this line only when neither a remote command nor an update preparation
  // is running.
  if (rule == nullptr) return fail("UNKNOWN_COMMAND");

  if (command == "status" || command == "surround") return forward(state, request);
  if (command == "stop") return handle_stop(state, request);
  if (command == "restart") return handle_restart(state, request);
  if (command == "start" || command == "preview_start") return start_board(state, request, command, cloud);
  if (is_account_command(command)) return run_account_command(state, request, command, cloud);
  if (is_calibration_command(command)) return run_calibration_command(state, request, command, cloud);
  if (is_update_command(command)) return run_update_command(state, request, command);
  if (is_diagnostics_command(command)) return run_diagnostics_command(state, request, command, cloud);
  return not_available(command);
}

}  // namespace kv77
