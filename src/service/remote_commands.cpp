/*
 * Drives remote board commands from the cloud queue through the command store to the native
 * runtime, one step per main-loop turn. run_remote_command_step picks a waiting command under the
 * queue lock. begin_picked checks the account and the store, ends pre-empted commands and installs
 * a RunningRemoteCommand. execute_board_command then dispatches to step_stop, step_start or
 * step_calibrate, whose step counter carries progress across turns. A command begun in the store
 * has its final result written there before it is pushed to the cloud. In this file, queue
 * contents are read and changed only under queue.mutex.
 */
#include "service/remote_commands.hpp"

#include <algorithm>

#include "board_status/board_status.hpp"
#include "cloud/takeout_events.hpp"
#include "preferences/profile.hpp"
#include "remote_control/command_store.hpp"
#include "service/remote_calibration.hpp"
#include "service/remote_start_config.hpp"

namespace kv77 {

namespace {

using namespace std::chrono_literals;

// Gives a static null Json for a non-object or a missing key, so chained lookups such as
// member(member(reply, "last_result"), "status") never throw and never insert keys.
const Json& member(const Json& obj, const char* key) {
  static const Json kNull = nullptr;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// A missing or non-string value is never equal to any text, so absent status fields simply fail
// the comparison.
bool text_is(const Json& v, std::string_view text) { return v.is_string() && v.get_ref<const std::string&>() == text; }

Json result_of(const BoardCommand& command, std::string_view status, std::string_view message) {
  return board_command_result_json(command.request_id, command.action, status, message);
}

// Appends a result without touching the taken or running ids; used for progress messages that do
// not end a command.
void push(BoardCommandQueue& queue, Json result) {
  std::lock_guard lock(queue.mutex);
  push_board_command_result(queue.contents, std::move(result));
}

// Removes every copy of the id; an id that is not listed leaves the list unchanged.
void forget_taken(BoardCommandQueueContents& contents, const std::string& request_id) {
  auto& taken = contents.taken_request_ids;
  taken.erase(std::remove(taken.begin(), taken.end(), request_id), taken.end());
}

// Pushes a command's final result. In the same locked step its id stops counting as taken or as
// running, so a later repeat is queued and answered from the store, never answered "running".
void push_final(BoardCommandQueue& queue, const BoardCommand& command, Json result) {
  std::lock_guard lock(queue.mutex);
  BoardCommandQueueContents& contents = queue.contents;
  forget_taken(contents, command.request_id);
  if (contents.running_request_id == command.request_id) contents.running_request_id.reset();
  push_board_command_result(contents, std::move(result));
}

// The text a picked command ends others with; empty for "start", which never pre-empts.
std::string_view pre_emption_text(const std::string& action) {
  if (action == "stop") return kEndedByStopText;
  if (action == "reset") return kEndedByResetText;
  if (action == "calibrate") return kEndedByCalibrateText;
  // Any other action also yields the empty text.
  return {};
}

// run_remote_command_step returns at once on this outcome and keeps the command for the next turn.
StepOutcome still_running() { return StepOutcome{false, {}}; }
// The text becomes the message of the "completed" result pushed to the cloud.
StepOutcome completed(std::string text) { return StepOutcome{true, std::move(text)}; }

// A progress message for the cloud (only with a cloud session).
void push_progress(ServiceState& state, const BoardCommand& command, std::string_view message) {
  if (state.cloud) push(state.cloud->board_commands(), result_of(command, "running", message));
}

// The board's state after a new start: a new dart session.
void enter_new_session(ServiceState& state) {
  // Example: run_id "r7" with start_counter 2 gives session text "r7-3". The dart memory and last
  // detection of the previous session are then dropped.
  state.start_counter += 1;
  state.session_text = state.run_id + "-" + std::to_string(state.start_counter);
  state.darts.signatures.clear();
  state.darts.contexts.clear();
  state.darts.no_context_latch = false;
  state.last_detection = nullptr;
}

// Completes within one turn. A failed runtime stop leaves board_active and the snapshot untouched
// and fails the command.
Result<StepOutcome> step_stop(ServiceState& state) {
  if (auto r = state.runtime.call(Json{{"command", "stop"}}); !r) return fail(r.error());
  state.board_active = false;
  state.last_detection = nullptr;
  state.status_snapshot = status_code("STOPPED");
  return completed("Board gestoppt. Kalibrierung bleibt gespeichert.");
}

Result<StepOutcome> step_start(RunningRemoteCommand& running, ServiceState& state) {
  const BoardCommand& command = running.command;
  // A fresh status is read every turn so the step can see whether the engine already runs, is only
  // set up, or has stopped.
  auto status = state.runtime.call(Json{{"command", "status"}});
  if (!status) return fail(status.error());

  // A "reset" on its first step skips these checks, so it always goes on to stop and restart the
  // runtime. A "start" finding the engine already running for detection only waits.
  if (!(command.action == "reset" && running.step == 0)) {
    const bool engine_running = json_true(*status, "running");
    const bool setup_only = json_true(*status, "setup_only");
    // During a local test the engine is not waited on; the command falls through to a restart,
    // which clears local_test.
    if (engine_running && !setup_only && !state.local_test) {
      // The engine runs for detection: wait until the board is ready, never start it twice.
      state.board_active = true;
      const BoardStatus pair = build_board_state(*status, false);
      // A rejected calibration fails the command at once instead of waiting out the 90 s deadline.
      if (text_is(member(member(*status, "last_result"), "status"), "CALIBRATION_REJECTED")) {
        return fail(engine_start_message(*status));
      }
      // Completion depends on the board state derived from the status, not on the engine merely
      // running; the text differs for start and reset.
      if (json_true(pair.board_state, "running")) {
        return completed(command.action == "start"
                             ? "Board gestartet und bereit."
                             : "Board gestoppt und wieder gestartet. Kalibrierung unverändert; bereit zum Werfen.");
      }
      if (state.cloud) {
        const std::string text = engine_start_message(*status);
        BoardCommandQueue& queue = state.cloud->board_commands();
        std::lock_guard lock(queue.mutex);
        // The progress text is pushed only when it differs from the last pushed message, so an
        // unchanged engine state adds one entry rather than one per turn.
        if (!text_is(member(queue.contents.last_pushed, "message"), text)) {
          push_board_command_result(queue.contents, result_of(command, "running", text));
        }
      }
      return still_running();
    }
    // Refused rather than interrupting a calibration that has the engine in setup-only mode.
    if (engine_running && setup_only) return fail("Kalibrierung läuft. Bitte zuerst abschließen oder stoppen.");
  }
  // At step 1 or later, reaching here means the engine this command started is no longer running,
  // so the command fails instead of restarting a second time.
  if (running.step != 0) return fail("BOARD_STOPPED_DURING_START");

  // The configuration is built before the runtime is touched, so missing or mismatching saved
  // settings fail the command without stopping the board.
  auto config = build_remote_start_config(state.data_folder, command.owner, state.library_path);
  if (!config) return fail(config.error());
  // Kept false across the restart; a failed restart leaves the board marked inactive and
  // runtime_config unchanged.
  state.board_active = false;
  if (auto st = restart_runtime_with_config(state.runtime, *config); !st) return fail(st.error());
  state.runtime_config = std::move(*config);
  state.local_test = false;
  state.board_active = true;
  enter_new_session(state);
  // Records whether a turn context survived into the new session.
  state.darts.takeout_after_start = state.darts.turn_context.has_value();
  state.status_snapshot = status_code("STARTUP_WAIT_EMPTY");
  // Step 1 sends later turns through the readiness checks above instead of restarting again.
  running.step = 1;
  return still_running();
}

Result<StepOutcome> step_calibrate(RunningRemoteCommand& running, ServiceState& state) {
  const BoardCommand& command = running.command;
  // Checked on every turn, so a board that stops while a calibration runs fails the command.
  if (!state.board_active) return fail("Board zuerst starten");

  if (running.step == 0) {
    // Without empty_confirmed this fails at once, with no runtime request.
    auto frozen = take_quick_snapshot(state.runtime, running.sample_folder, command.empty_confirmed);
    if (!frozen) return fail(frozen.error());
    if (*frozen) {
      // Step 1 is never used by calibration; steps 2, 3 and 4 calibrate cameras 0, 1 and 2, and
      // step 5 collects the result.
      running.step = 2;
      // The empty board ends a removal under way; the game's turn starts afresh.
      DartMemory& darts = state.darts;
      // finish_takeout runs before the fields are cleared, so it still sees the turn context and
      // held takeout id.
      if (auto st = finish_takeout(*state.journal, darts.turn_context, darts.held_takeout_id, state.clock); !st) {
        return fail(st.error());
      }
      darts.turn_context.reset();
      darts.held_takeout_id.reset();
      darts.takeout_after_start = false;
      darts.no_context_latch = false;
      state.local_test = false;
      return still_running();
    }
    // Camera pictures are awaited during the first 8 s of the command only.
    if (std::chrono::duration_cast<std::chrono::seconds>(running.deadline - state.clock.now()) >= kSnapshotWaitLeft) {
      return still_running();
    }
    return fail(
        "Keine drei aktuellen Kamerabilder. Bitte Kameraverbindung prüfen und Schnellkalibrierung erneut starten.");
  }

  if (running.step >= 2 && running.step <= 4) {
    // Example: step 3 calibrates camera 1 and pushes "Kamera 2 von 3 kalibriert". Acceptance at
    // step 4 moves on to step 5.
    const int camera = running.step - 2;
    auto reply = state.runtime.call(Json{{"camera", camera}, {"command", "calibrate"}});
    if (!reply) return fail(reply.error());
    if (json_true(member(*reply, "calibration"), "accepted")) {
      running.step += 1;
      push_progress(state, command, "Kamera " + std::to_string(camera + 1) + " von 3 kalibriert");
      return still_running();
    }
    // A rejected camera fails the command; because step is at least 2, run_remote_command_step
    // then stops the runtime.
    return fail("Kamera " + std::to_string(camera + 1) +
                " nicht sicher kalibriert. Gespeicherte Kalibrierung bleibt erhalten.");
  }

  // Step 5: collect the calibration, write the native configuration and start the board with it.
  auto result = state.runtime.call(Json{{"command", "calibration_result"}});
  if (!result) return fail(result.error());
  // Nothing is written unless the runtime reports the whole calibration as automatic_safe.
  if (!json_true(*result, "automatic_safe")) {
    return fail(
        "Schnellkalibrierung benötigt ein bestätigtes Leerbild und drei gültige automatische Kalibrierungen. Bitte in "
        "der Windows-App prüfen.");
  }
  // apply_remote_calibration restarts the runtime itself, so step 5 completes within the same
  // turn.
  auto applied = apply_remote_calibration(state, command.owner, *result);
  if (!applied) return fail(applied.error());
  // Unlike a start, a calibration drops the turn context and held takeout id, so no removal
  // carries into the new session.
  enter_new_session(state);
  state.darts.turn_context.reset();
  state.darts.held_takeout_id.reset();
  state.status_snapshot = status_code("READY");
  return completed("Drei Kameras kalibriert und gespeichert. Board gestartet.");
}

// Stores a final result (a failure ends the service) and, with a cloud session, clears the
// running request id and pushes the result. The status poll of this turn then reports the board.
Status finish_running(ServiceState& state, const BoardCommand& command, const Json& result) {
  // A store failure returns before the push, so the cloud gets nothing and the error ends the
  // service.
  if (auto st = finish_board_command(*state.command_store, command, result); !st) return st;
  if (state.cloud) push_final(state.cloud->board_commands(), command, result);
  state.last_status_poll = state.clock.now() - 1s;
  return {};
}

// Begins a picked command: checks the account, records the start (or replays), and lets a "stop"
// or "reset" end the waiting commands and any picked command end the running one.
Status begin_picked(ServiceState& state, BoardCommandQueue& queue, BoardCommand command) {
  // Dereferences state.cloud; the only caller in this file calls it inside its state.cloud check.
  const CloudStateCopy cloud = state.cloud->copy_state();
  // An account change between queuing and picking fails the command without creating a store row.
  if (!cloud.authenticated || cloud.owner != command.owner) {
    push_final(queue, command, result_of(command, "failed", "AUTH_CHANGED"));
    return {};
  }
  BoardCommandStore& store = *state.command_store;
  // A repeated request id comes back not fresh, with the stored result as replay, which is pushed
  // unchanged as the final result.
  auto begun = begin_board_command(store, command, state.clock.unix_millis());
  if (!begun) {
    push_final(queue, command, result_of(command, "failed", begun.error().message));
    return {};
  }
  if (!begun->fresh) {
    push_final(queue, command, std::move(begun->replay));
    return {};
  }
  // During update preparation a freshly begun command is finished at once, so it never reaches the
  // runtime.
  if (state.update_preparation) {
    Json result = result_of(command, "failed", "UPDATE_INSTALLING");
    // The row stays unfinished when this cannot be stored; the cloud still gets a final result.
    if (auto st = finish_board_command(store, command, result); !st) result = result_of(command, "failed", st.error().message);
    push_final(queue, command, std::move(result));
    return {};
  }

  const std::string_view ended_text = pre_emption_text(command.action);
  if (command.action == "stop" || command.action == "reset") {
    // The swap takes all waiting commands in one locked step and marks them taken, so repeats
    // arriving meanwhile are not queued. The store work below then runs without the lock.
    std::deque<BoardCommand> others;
    {
      std::lock_guard lock(queue.mutex);
      others.swap(queue.contents.waiting);
      for (const BoardCommand& other : others) queue.contents.taken_request_ids.push_back(other.request_id);
    }
    for (const BoardCommand& other : others) {
      // Each ended command is begun first, so a repeat of an already finished one gets its stored
      // replay rather than the pre-emption text.
      auto other_begun = begin_board_command(store, other, state.clock.unix_millis());
      Json result;
      if (!other_begun) {
        result = result_of(other, "failed", other_begun.error().message);
      } else if (!other_begun->fresh) {
        result = std::move(other_begun->replay);
      } else {
        result = result_of(other, "failed", ended_text);
        if (auto st = finish_board_command(store, other, result); !st) return st;
      }
      push_final(queue, other, std::move(result));
    }
  }
  // Example: a "calibrate" picked while a "start" runs ends the start with kEndedByCalibrateText;
  // a picked "stop" ends any running command with kEndedByStopText.
  if (state.remote_command) {
    const BoardCommand ended = std::move(state.remote_command->command);
    state.remote_command.reset();
    const Json result = result_of(ended, "failed", ended_text);
    if (auto st = finish_board_command(store, ended, result); !st) return st;
    push_final(queue, ended, result);
  }

  auto profile = profile_dir(state.data_folder, command.owner);
  if (!profile) return fail(profile.error());
  // Example: request id "abc" gives sample folder <profile>/calibrations/remote-abc; the deadline
  // is 90 s from now and the step starts at 0.
  RunningRemoteCommand running{command, *profile / "calibrations" / ("remote-" + command.request_id),
                               state.clock.now() + kRemoteCommandDeadline, 0};
  {
    // The id moves from taken to running in one locked step, together with the "running" result.
    std::lock_guard lock(queue.mutex);
    forget_taken(queue.contents, command.request_id);
    queue.contents.running_request_id = command.request_id;
    push_board_command_result(queue.contents, result_of(command, "running", kCommandRunningText));
  }
  state.remote_command = std::move(running);
  return {};
}

}  // namespace

std::optional<BoardCommand> pick_next_board_command(std::deque<BoardCommand>& waiting,
                                                    std::optional<std::string_view> running_action) {
  // The command is moved out before erasing; the deque keeps the remaining commands in order.
  auto take = [&](std::deque<BoardCommand>::iterator it) {
    BoardCommand picked = std::move(*it);
    waiting.erase(it);
    return picked;
  };
  if (waiting.empty()) return std::nullopt;
  // With nothing running, the oldest waiting command is taken, whatever its action.
  if (!running_action) return take(waiting.begin());
  for (auto it = waiting.begin(); it != waiting.end(); ++it) {
    // While a command runs, a waiting "stop" or "reset" jumps the queue; a running "stop" or
    // "calibrate" lets nothing else through.
    if (it->action == "stop" || it->action == "reset") return take(it);
  }
  // Example: waiting [calibrate, start, stop] while "start" runs gives stop; waiting [start,
  // calibrate] while "reset" runs gives calibrate; the same queue while "calibrate" runs gives
  // nothing.
  if (*running_action == "start" || *running_action == "reset") {
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (it->action == "calibrate") return take(it);
    }
  }
  return std::nullopt;
}

// Checked in order: a rejected calibration wins over a pending startup check, which wins over a
// pending reset.
std::string engine_start_message(const Json& status_reply) {
  const Json& last = member(status_reply, "last_result");
  if (text_is(member(last, "status"), "CALIBRATION_REJECTED")) {
    return "Kalibrierung passt nicht zum Kamerabild. Schnellkalibrieren oder Kameraposition prüfen.";
  }
  if (json_true(status_reply, "startup_pending")) {
    const Json& reason = member(last, "reason");
    return "Engine gestartet; Leerprüfung wartet: " +
           (reason.is_string() ? reason.get<std::string>() : std::string("aktuelle Kamerabilder")) +
           ". Bei leerem Board Schnellkalibrieren verwenden.";
  }
  if (json_true(status_reply, "reset_pending")) return "Engine gestartet; Board-Neustart wird abgeschlossen.";
  return "Engine gestartet; warte auf drei aktuelle Kamerabilder.";
}

Status restart_runtime_with_config(NativeRuntime& runtime, const Json& config) {
  if (auto r = runtime.call(Json{{"command", "stop"}}); !r) return fail(r.error());
  auto started = runtime.call(Json{{"command", "start"}, {"config", config}});
  if (!started) {
    (void)runtime.call(Json{{"command", "stop"}});
    return fail(started.error());
  }
  return {};
}

Result<bool> take_quick_snapshot(NativeRuntime& runtime, const std::filesystem::path& sample_folder,
                                 bool empty_confirmed) {
  if (!empty_confirmed) return fail("EMPTY_BOARD_CONFIRMATION_REQUIRED");
  auto reply = runtime.call(
      Json{{"command", "quick_snapshot"}, {"empty_confirmed", true}, {"folder", sample_folder.string()}});
  if (!reply) return fail(reply.error());
  const Json& status = member(*reply, "status");
  // Any other status, including none, is an error rather than another wait.
  if (text_is(status, "CALIBRATION_FROZEN")) return true;
  if (text_is(status, "WAIT_CAMERA_FRAMES")) return false;
  return fail("UNEXPECTED_QUICK_SNAPSHOT_RESULT");
}

Result<StepOutcome> execute_board_command(RunningRemoteCommand& running, ServiceState& state) {
  const BoardCommand& command = running.command;
  // The account is checked again on every turn, so a logout or account switch ends the running
  // command.
  if (!state.cloud) return fail("AUTH_CHANGED");
  const CloudStateCopy cloud = state.cloud->copy_state();
  if (!cloud.authenticated || cloud.owner != command.owner) return fail("AUTH_CHANGED");

  const bool start_like = command.action == "start" || command.action == "reset";
  // After the deadline, a start or reset appends the engine's start text to the timeout. A failing
  // status call gives its own error instead.
  if (state.clock.now() > running.deadline) {
    if (!start_like) return fail("BOARD_COMMAND_TIMEOUT");
    auto status = state.runtime.call(Json{{"command", "status"}});
    if (!status) return fail(status.error());
    return fail("BOARD_COMMAND_TIMEOUT: " + engine_start_message(*status));
  }
  if (command.action == "stop") return step_stop(state);
  if (start_like) return step_start(running, state);
  if (command.action == "calibrate") return step_calibrate(running, state);
  return fail("UNKNOWN_BOARD_COMMAND");
}

Status run_remote_command_step(ServiceState& state) {
  // 1. Pick and begin the next waiting command.
  if (state.cloud) {
    // The local shared_ptr copy keeps the cloud link alive for the whole step, even if state.cloud
    // is reset meanwhile.
    const std::shared_ptr<CloudLink> cloud = state.cloud;
    BoardCommandQueue& queue = cloud->board_commands();
    std::optional<BoardCommand> picked;
    {
      std::lock_guard lock(queue.mutex);
      std::optional<std::string_view> running_action;
      // The view points into the running command's action, which stays unchanged while the lock is
      // held.
      if (state.remote_command) running_action = state.remote_command->command.action;
      picked = pick_next_board_command(queue.contents.waiting, running_action);
      // From here until it runs or gets its final result, a repeat of its id is not queued.
      if (picked) queue.contents.taken_request_ids.push_back(picked->request_id);
    }
    if (picked) {
      // Only store and profile errors from begin_picked are fatal; its failed command results
      // count as success.
      if (auto st = begin_picked(state, queue, std::move(*picked)); !st) return st;
    }
  }

  // 2. One step of the running command.
  if (!state.remote_command) return {};
  auto outcome = execute_board_command(*state.remote_command, state);
  // A step still in progress keeps the command for the next turn; both completion and failure fall
  // through to finishing.
  if (outcome && !outcome->completed) return {};
  // The command leaves the state before its result is stored, so the next turn can pick freely
  // even when storing fails.
  const RunningRemoteCommand running = std::move(*state.remote_command);
  state.remote_command.reset();

  // 3. Its final result.
  Json result;
  if (outcome) {
    result = result_of(running.command, "completed", outcome->text);
  } else {
    // From step 2 on, the snapshot froze and cameras were being calibrated. Earlier failures leave
    // the runtime as it was.
    if (running.command.action == "calibrate" && running.step >= 2) {
      // A calibration that failed part way leaves no half-calibrated runtime behind.
      (void)state.runtime.call(Json{{"command", "stop"}});
      state.board_active = false;
      state.last_detection = nullptr;
      state.status_snapshot = status_code("STOPPED");
    }
    result = result_of(running.command, "failed", outcome.error().message);
  }
  return finish_running(state, running.command, result);
}

Status end_remote_command_for_update(ServiceState& state) {
  if (!state.remote_command) return {};
  const BoardCommand command = std::move(state.remote_command->command);
  state.remote_command.reset();
  const Json result = result_of(command, "failed", kEndedByUpdateText);
  // The store's status is kept and returned, but the push happens regardless.
  Status stored = finish_board_command(*state.command_store, command, result);
  if (state.cloud) push_final(state.cloud->board_commands(), command, result);
  return stored;
}

}  // namespace kv77
