#include "service/dart_pipeline.hpp"

namespace kv77 {

Status handle_detection_result(ServiceState& state, const Json& poll_reply) {
  const auto status = json_string(poll_reply, "status");
  // Last detection: the result of the last "DETECTION" reply.
  if (status == std::optional<std::string>("DETECTION")) {
    auto it = poll_reply.find("result");
    state.last_detection = it != poll_reply.end() ? *it : Json(nullptr);
  }
  // Snapshot: every reply but the waiting ones, with the last detection attached.
  if (status != std::optional<std::string>("WAIT_NEW_FRAMES") && status != std::optional<std::string>("WAIT_INTERVAL")) {
    Json snapshot = poll_reply;
    if (snapshot.is_object()) snapshot["last_detection"] = state.last_detection;
    state.status_snapshot = std::move(snapshot);
  }
  return {};
}

}  // namespace kv77
