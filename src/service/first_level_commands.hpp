#pragma once
// The commands the main loop answers itself, outside the dispatcher's gates.
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "service/service_state.hpp"

namespace kv77 {

enum class RequestOutcome { Continue, Shutdown };

// True for "login", "logout", "preview", "shutdown", "snapshot", "cloud_status", "restore_session".
bool is_first_level_command(const std::string& command);

// Answers one first-level request with exactly one line. An error here is fatal.
Result<RequestOutcome> handle_first_level(ServiceState& state, const Json& request, const std::string& command);

// Preview parameters and limits, shared by the handler and its tests.
struct PreviewRequest {
  std::optional<std::uint64_t> camera;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool board = false;
  bool scaled = false;
  bool full = false;
};
PreviewRequest read_preview_request(const Json& request);
// "INVALID_PREVIEW_SIZE" when the camera or size is outside the limit in force.
Status check_preview_request(const PreviewRequest& p);

}  // namespace kv77
