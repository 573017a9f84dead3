#pragma once
// Remote board commands on the main thread: picking the next waiting command, beginning it in the
// command store, letting a more urgent one end the running one, and advancing the running command
// by one runtime step per main-loop turn, within 90 s. Results go to the store and the outbox.
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "native/native_bridge.hpp"
#include "remote_control/board_command_queue.hpp"
#include "service/service_state.hpp"

namespace kv77 {

inline constexpr auto kRemoteCommandDeadline = std::chrono::seconds(90);
// A quick snapshot waits for camera pictures while at least this much of the deadline is left.
inline constexpr auto kSnapshotWaitLeft = std::chrono::seconds(82);

inline constexpr std::string_view kEndedByStopText = "Durch Stopp abgebrochen. Kalibrierung bleibt gespeichert.";
inline constexpr std::string_view kEndedByResetText =
    "Durch Board-Neustart abgebrochen. Kalibrierung bleibt gespeichert.";
inline constexpr std::string_view kEndedByCalibrateText = "Startprüfung durch Schnellkalibrierung ersetzt.";
inline constexpr std::string_view kEndedByUpdateText = "Durch Update-Installation beendet.";

// Removes and gives the next command to begin: with nothing running the oldest; while one runs
// the first waiting "stop" or "reset", else (for a running "start" or "reset") the first waiting
// "calibrate"; else nothing. The others keep their order. Called under the queue lock.
std::optional<BoardCommand> pick_next_board_command(std::deque<BoardCommand>& waiting,
                                                    std::optional<std::string_view> running_action);

// What one step of a running command gives: still running, or completed with a text. An error
// of the step is the Result's error.
struct StepOutcome {
  bool completed = false;
  std::string text;
};

// Performs one step of the running command on the runtime.
Result<StepOutcome> execute_board_command(RunningRemoteCommand& running, ServiceState& state);

// Step 4 of a main-loop turn: with a cloud session pick and begin the next command; advance the
// running one by a step; store and push each final result. An error is fatal for the service (a
// result that cannot be stored, a sample folder that cannot be formed).
Status run_remote_command_step(ServiceState& state);

// "update_install": ends a running remote command "failed" with "Durch Update-Installation
// beendet.". The command leaves the state; the result is stored, and with a cloud session the
// running request id is cleared and the result pushed, also when storing fails (else the cloud
// would never get a final result and every repeat would be answered "running"). Gives the store's
// error, if any. Nothing happens when no command runs.
Status end_remote_command_for_update(ServiceState& state);

// {"command":"stop"} and its error; then {"command":"start","config":...}; when the start fails,
// {"command":"stop"} once more (its result ignored) and the start's error.
Status restart_runtime_with_config(NativeRuntime& runtime, const Json& config);

// The empty-board snapshot of a quick calibration: true when frozen, false while camera pictures
// are awaited. Without confirmation "EMPTY_BOARD_CONFIRMATION_REQUIRED" and no request.
Result<bool> take_quick_snapshot(NativeRuntime& runtime, const std::filesystem::path& sample_folder,
                                 bool empty_confirmed);

// The engine start text of a runtime "status" reply.
std::string engine_start_message(const Json& status_reply);

}  // namespace kv77
