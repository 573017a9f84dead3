#pragma once
// The desktop commands "diagnostics" and "diagnostics_export": the diagnostics report with
// the CPU load as the result, or written to the profile's "diagnostics" folder.
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "service/service_state.hpp"

namespace kv77 {

bool is_diagnostics_command(const std::string& command);

// Runs "diagnostics" or "diagnostics_export" after the dispatcher's gates, with the dispatcher's
// copy of the cloud state (owner = account id, board id).
Result<Json> run_diagnostics_command(ServiceState& state, const Json& request, const std::string& command,
                                     const CloudStateCopy& cloud);

// The whole report with the dispatcher's keys, secrets removed.
Result<Json> gather_diagnostics_report(ServiceState& state, const Json& request, const CloudStateCopy& cloud);

// The secret texts the service knows and the report must never hold: the stored session token.
std::vector<std::string> known_secrets(const ServiceState& state);

}  // namespace kv77
