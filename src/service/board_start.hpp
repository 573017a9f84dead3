#pragma once
// Starting the board: "start" (detection) and "preview_start" (cameras and previews only).
#include "common/error.hpp"
#include "common/json.hpp"
#include "service/cloud_link.hpp"
#include "service/service_state.hpp"

namespace kv77 {

// Completes the request's "config" from the account's preferences and the connected cameras,
// checks it, sends the request to the runtime and on success switches the state to the started
// board. The result is the runtime's reply; nothing of the state changes on failure.
Result<Json> start_board(ServiceState& state, Json& request, const std::string& command, const CloudStateCopy& cloud);

}  // namespace kv77
