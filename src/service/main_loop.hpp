#pragma once
// One turn of the main loop and the loop itself.
#include <chrono>

#include "common/error.hpp"
#include "service/first_level_commands.hpp"
#include "service/request_queue.hpp"
#include "service/service_state.hpp"

namespace kv77 {

// The detection step: hands each poll reply to the dart event pipeline. An error is fatal.
using DetectionHandler = Status (*)(ServiceState& state, const Json& poll_reply);

// How long a turn waits for a request: 5 ms while the board is active, else 100 ms.
std::chrono::milliseconds request_wait(const ServiceState& state);

// Runs one turn; Shutdown when the loop must end in order, an error when the service must end.
Result<RequestOutcome> run_turn(ServiceState& state, RequestQueue& queue);

// Runs turns until shut-down or a fatal error.
Status run_main_loop(ServiceState& state, RequestQueue& queue);

// Poll-reply handling of step 7: keeps calibrations a start or reference refresh reports.
void keep_reported_calibrations(ServiceState& state, const Json& poll_reply);

}  // namespace kv77
