#pragma once
// The darts of the current throw as "cloud_status" shows them: identity, revision, how far the
// cloud event got and how long its delivery took.
#include <map>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "journal/journal.hpp"
#include "service/service_state.hpp"

namespace kv77 {

// {"board_xy_mm","event","field","id","round"} of one dart entry (missing values null).
Json build_throw_observation(const Json& entry);

// One object per dart of the last detection (the first three entries): "dart", "event",
// "observation", "revision", "round", "status", "timing". A journal read error ends the list.
Result<Json> build_dart_list(Journal& journal, const Json& last_detection, const std::string& session_text,
                             const std::map<std::string, DartMemory::Signed>& signatures,
                             const std::map<std::string, std::optional<GameContext>>& contexts, bool local_test,
                             const Json& current_owner);

}  // namespace kv77
