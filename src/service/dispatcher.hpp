#pragma once
// The command dispatcher: four gates in a fixed order, then the command's handler.
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "service/service_state.hpp"

namespace kv77 {

// Runs one desktop request that the main loop does not answer itself. The value becomes the
// reply's "result", the error text its "error". No error of the dispatcher ends the service.
Result<Json> dispatch_command(ServiceState& state, Json& request, const std::string& command);

// Where a command stands in the table: passes gate 1 while a remote command runs, needs
// sign-in, refused while an update installation is prepared. Unknown commands give nullptr.
struct CommandRule {
  std::string_view name;
  bool passes_busy;
  bool needs_sign_in;
  bool refused_during_update;
};
const CommandRule* find_command_rule(std::string_view command);

}  // namespace kv77
