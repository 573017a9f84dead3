#include "service/main_loop.hpp"

#include "board_status/board_status.hpp"
#include "service/calibration_commands.hpp"
#include "service/dart_pipeline.hpp"
#include "service/dispatcher.hpp"
#include "service/media_frames.hpp"
#include "service/update_commands.hpp"
#include "service/remote_commands.hpp"

namespace kv77 {

namespace {

using namespace std::chrono_literals;

Result<RequestOutcome> answer_request(ServiceState& state, Json request) {
  const std::string command = request_command(request);
  if (is_first_level_command(command)) return handle_first_level(state, request, command);
  const Json id = request_id(request);
  auto result = dispatch_command(state, request, command);
  const Json line = result ? reply_ok(id, std::move(*result)) : reply_error(id, result.error().message);
  if (auto st = state.output.emit_json_line(line); !st) return fail(st.error());
  return RequestOutcome::Continue;
}

bool signed_in(const ServiceState& state) { return state.cloud && state.cloud->is_authenticated(); }

}  // namespace

std::chrono::milliseconds request_wait(const ServiceState& state) { return state.board_active ? 5ms : 100ms; }

void keep_reported_calibrations(ServiceState& state, const Json& poll_reply) {
  if (!poll_reply.is_object()) return;
  auto result = poll_reply.find("result");
  if (result == poll_reply.end() || !result->is_object()) return;
  const bool startup_ready = json_string(*result, "status") == std::optional<std::string>("STARTUP_READY");
  const bool refreshed = json_true(*result, "restart_reference_refreshed");
  auto calibrations = result->find("calibrations");
  if ((startup_ready || refreshed) && calibrations != result->end() && calibrations->is_array() &&
      calibrations->size() == 3 && state.runtime_config.is_object()) {
    state.runtime_config["calibrations"] = *calibrations;
  }
}

Result<RequestOutcome> run_turn(ServiceState& state, RequestQueue& queue) {
  // 1. One request, answered before the turn goes on.
  auto received = queue.receive(request_wait(state));
  if (std::holds_alternative<RequestQueue::Closed>(received)) return RequestOutcome::Shutdown;
  if (auto* request = std::get_if<Json>(&received)) {
    auto outcome = answer_request(state, std::move(*request));
    if (!outcome || *outcome == RequestOutcome::Shutdown) return outcome;
  }

  // A calibration sample is kept only while the account that took it stays signed in.
  forget_calibration_sample_of_other_account(state);
  // 2. Update schedule while signed in.
  run_update_schedule(state);

  // 3. Lost sign-in stops an active board once.
  if (state.board_active && !signed_in(state)) {
    if (auto r = state.runtime.call(Json{{"command", "stop"}}); !r) return fail(r.error());
    state.board_active = false;
    state.status_snapshot = status_code("AUTH_REQUIRED");
  }

  // 4. Remote board commands: pick and begin, one step of the running one, results.
  if (auto st = run_remote_command_step(state); !st) return fail(st.error());

  // 5. Status poll for the board transport, at most every 250 ms and only with a cloud session.
  const MonoTime now = state.clock.now();
  if (now - state.last_status_poll >= 250ms) {
    state.last_status_poll = now;
    if (state.cloud) {
      // A failing status call is ignored; the stored board status stays as it was.
      if (auto status = state.runtime.call(Json{{"command", "status"}})) {
        BoardStatus pair = build_board_state(*status, state.local_test);
        pair.board_state["control"] = state.cloud->remote_control_state();
        state.cloud->store_board_status(std::move(pair));
      }
    }
  }

  // 6. Inactive board: the turn ends here.
  if (!state.board_active) return RequestOutcome::Continue;

  // 7. Poll the runtime; a failure ends the service.
  auto poll = state.runtime.call(Json{{"command", "poll"}});
  if (!poll) return fail(poll.error());
  keep_reported_calibrations(state, *poll);

  // 8. Camera frames for the media stream: only with a cloud session and a calibrated configuration.
  const auto calibrations = state.runtime_config.is_object() ? state.runtime_config.find("calibrations")
                                                             : state.runtime_config.end();
  if (state.runtime_config.is_object() && calibrations != state.runtime_config.end() && calibrations->is_array() &&
      state.clock.now() - state.last_media_request > 33ms) {
    state.last_media_request = state.clock.now();
    if (state.cloud) request_media_frames(state);
  }

  // 9. Detection result.
  if (auto st = handle_detection_result(state, *poll); !st) return fail(st.error());
  return RequestOutcome::Continue;
}

Status run_main_loop(ServiceState& state, RequestQueue& queue) {
  while (true) {
    auto outcome = run_turn(state, queue);
    if (!outcome) return fail(outcome.error());
    if (*outcome == RequestOutcome::Shutdown) return {};
  }
}

}  // namespace kv77
