#pragma once
// The end of a remote quick calibration: the native configuration written from the runtime's
// calibration result, and the board started with it.
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "service/service_state.hpp"

namespace kv77 {

// Writes the calibration's files from the current configuration and `calibration_result`, reads
// the new configuration back, prepares and restarts the runtime with it (the confirmed
// calibration kept across the stop) and makes it the account's active configuration. On success
// the board is active with the new configuration; the first failure is returned.
Status apply_remote_calibration(ServiceState& state, const std::string& account_id, const Json& calibration_result);

}  // namespace kv77
