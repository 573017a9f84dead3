#pragma once
// The dart event pipeline: turns runtime poll replies into stored events and LocalEvent lines.
#include "common/error.hpp"
#include "common/json.hpp"
#include "service/service_state.hpp"

namespace kv77 {

// Handles one poll reply of an active board. An error is fatal for the service.
Status handle_detection_result(ServiceState& state, const Json& poll_reply);

}  // namespace kv77
