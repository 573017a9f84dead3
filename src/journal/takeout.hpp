#pragma once
// Dart removals (takeouts): recognising one in a runtime reply, and the ids and data that tie
// the start and the end of one removal together.
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace kv77 {

// Whether a runtime poll reply shows a dart removal under way.
bool is_takeout_reply(const Json& reply);

// "takeout:" + session text + ":" + the result's "round" as compact JSON (null when absent).
std::string format_takeout_round_id(std::string_view session_text, const Json& result);

// "takeout:" + a random version-4 UUID.
std::string new_takeout_id();

// The data of a "kv77.takeout" event: engineId, event, status, takeoutId.
Json takeout_payload(std::string_view takeout_id, bool finished);

}  // namespace kv77
