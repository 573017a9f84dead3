#pragma once
// The update commands of the desktop application ("update_check", "update_download",
// "update_install", "update_install_cancel"), the main loop's update schedule and the
// replacement of the Updater.
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "service/service_state.hpp"

namespace kv77 {

bool is_update_command(const std::string& command);

// Runs one of the four update commands after the dispatcher's gates.
Result<Json> run_update_command(ServiceState& state, const Json& request, const std::string& command);

// Re-verifies the downloaded installer and stops the runtime; the PreparedUpdate or an error.
Result<Json> begin_update_install(const Updater& updater, NativeRuntime& runtime);

// Main loop step 2: while signed in, a new Updater for a new account and a check every 60 s.
void run_update_schedule(ServiceState& state);

// A new Updater for the data folder; the next sign-in of any account counts as a change.
void replace_updater(ServiceState& state);

}  // namespace kv77
