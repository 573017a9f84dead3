/*
 * Recognises dart removals in runtime poll replies and builds the ids and event data that pair the
 * start of one removal with its end.
 */
#include "journal/takeout.hpp"

#include "common/crypto.hpp"

namespace kv77 {

// A confirmed hand wins over everything else; otherwise only a DETECTION reply counts, and
// EMPTY_RESET rules it out even when the engine flags say takeout.
bool is_takeout_reply(const Json& reply) {
  if (json_true(reply, "hand_confirmed")) return true;
  if (json_string(reply, "status") != std::optional<std::string>("DETECTION")) return false;
  const auto it = reply.find("result");
  if (it == reply.end()) return false;
  const Json& result = *it;
  const auto status = json_string(result, "status");
  if (status == std::optional<std::string>("EMPTY_RESET")) return false;
  if (result.is_object()) {
    const auto flags = result.find("engine_flags");
    if (flags != result.end() && json_true(*flags, "takeout")) return true;
  }
  return status == std::optional<std::string>("EMPTY_PENDING") || status == std::optional<std::string>("DART_REMOVED");
}

std::string format_takeout_round_id(std::string_view session_text, const Json& result) {
  Json round = nullptr;
  if (result.is_object()) {
    const auto it = result.find("round");
    if (it != result.end()) round = *it;
  }
  // Session "s1" with round 3 gives "takeout:s1:3".
  return "takeout:" + std::string(session_text) + ":" + to_compact(round);
}

std::string new_takeout_id() { return "takeout:" + uuid_v4(); }

Json takeout_payload(std::string_view takeout_id, bool finished) {
  // The start and end payloads carry the same takeoutId; only engineId, event and status differ.
  const std::string word = finished ? "finished" : "started";
  return Json{{"engineId", std::string(takeout_id) + ":" + word},
              {"event", word},
              {"status", finished ? "Throw" : "Takeout"},
              {"takeoutId", std::string(takeout_id)}};
}

}  // namespace kv77
