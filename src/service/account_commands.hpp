#pragma once
// The commands that manage the signed-in account's local data and settings.
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "service/cloud_link.hpp"
#include "service/service_state.hpp"

namespace kv77 {

// True for "reset_all", "wipe_local", "legal_accept", "workflow_save", "engine_options_save",
// "preferences_load", "preferences_save" and "round_reports".
bool is_account_command(const std::string& command);

// Runs one of them for the account of the dispatcher's cloud state copy.
Result<Json> run_account_command(ServiceState& state, const Json& request, const std::string& command,
                                 const CloudStateCopy& cloud);

}  // namespace kv77
