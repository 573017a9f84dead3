#pragma once
// The dart event pipeline: turns runtime poll replies into stored events and LocalEvent lines.
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "journal/event.hpp"
#include "service/service_state.hpp"

namespace kv77 {

// Handles one poll reply of an active board: last detection, status snapshot, removals and
// dart events. An error is fatal for the service.
Status handle_detection_result(ServiceState& state, const Json& poll_reply);

// The key of a dart entry: session text, round and event (compact JSON) joined by ":".
std::string dart_key(const std::string& session_text, const Json& entry);

// What identifies a dart's state: position, event, field text, id and round.
Json dart_signature(const Json& entry);

}  // namespace kv77
