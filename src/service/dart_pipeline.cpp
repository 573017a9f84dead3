#include "service/dart_pipeline.hpp"

#include <array>
#include <vector>

#include "cloud/takeout_events.hpp"
#include "journal/journal.hpp"
#include "journal/takeout.hpp"

namespace kv77 {

namespace {

const Json& member(const Json& obj, const char* key) {
  static const Json kNull = nullptr;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

bool text_equals(const Json& v, const char* text) { return v.is_string() && v.get_ref<const std::string&>() == text; }

Event local_event(const ServiceState& state, std::string dart_id, std::int64_t revision, std::string kind,
                  Json payload) {
  return Event{std::string(kLocalOwner), std::string(kLocalBoard), state.session_text, std::move(dart_id),
               revision, std::move(kind), std::move(payload)};
}

Status emit_local_event(ServiceState& state, const Event& event) {
  return state.output.emit_json_line(
      Json{{"cloud_scored", false}, {"event", event_to_json(event)}, {"type", "local_event"}});
}

// Removal start: only inside a game (with a turn context) and while no removal is held.
Status start_takeout_if_in_game(ServiceState& state) {
  DartMemory& mem = state.darts;
  if (!state.cloud || !mem.turn_context || mem.held_takeout_id) return {};
  return state.cloud->start_takeout(*state.journal, *mem.turn_context, mem.held_takeout_id);
}

// One entry of a detection result. An entry whose cloud data cannot be built yet is left
// untouched, so the next poll takes it again.
Status handle_entry(ServiceState& state, const Json& entry, const Json& timing) {
  DartMemory& mem = state.darts;
  const std::string key = dart_key(state.session_text, entry);
  Json signature = dart_signature(entry);

  auto known = mem.signatures.find(key);
  if (known != mem.signatures.end() && json_equal(known->second.signature, signature)) return {};
  const std::int64_t revision = known != mem.signatures.end() ? known->second.revision + 1 : 1;

  Json payload = signature;
  payload["recognition_timing"] = timing;
  payload["estimated"] = json_true(entry, "estimated");
  const Event local = local_event(state, key, revision, revision == 1 ? "dart.observed" : "dart.corrected", payload);

  // The dart's game: decided when its key is first seen, kept for every later revision.
  auto decided = mem.contexts.find(key);
  std::optional<GameContext> context;
  if (decided != mem.contexts.end()) {
    context = decided->second;
  } else if (state.cloud) {
    context = state.cloud->game_context_snapshot(mem.turn_context, mem.no_context_latch || state.local_test);
  }

  std::vector<Event> events{local};
  if (context) {
    auto cloud_event = state.cloud->build_throw_event(local, *context, entry, timing);
    if (!cloud_event) return {};  // field not readable yet: nothing of this dart is kept this time
    events.push_back(std::move(*cloud_event));
  }

  // From here on the dart is taken: remember the decision, the turn and the stored state.
  if (decided == mem.contexts.end()) mem.contexts.emplace(key, context);
  if (!context && !state.local_test) mem.no_context_latch = true;
  if (context && !mem.turn_context) mem.turn_context = context;

  if (auto appended = append_events(*state.journal, events); !appended) return fail(appended.error());
  mem.signatures[key] = DartMemory::Signed{revision, std::move(signature)};
  return emit_local_event(state, local);
}

// Removal finish: the local "board.empty" event and, inside a game, the cloud one.
Status finish_removal(ServiceState& state, const Json& result) {
  DartMemory& mem = state.darts;
  mem.takeout_after_start = false;
  std::string takeout_id;
  if (mem.held_takeout_id) {
    takeout_id = std::move(*mem.held_takeout_id);
    mem.held_takeout_id.reset();
  } else {
    takeout_id = format_takeout_round_id(state.session_text, result);
  }
  const Event removal = local_event(state, takeout_id, 2, "board.empty", Json{{"round", member(result, "round")}});
  std::vector<Event> events{removal};
  if (mem.turn_context && state.cloud) {
    // A cloud finished event already stored (the same round finished again) is not built anew:
    // its fresh time stamp would conflict with the stored envelope.
    auto stored = takeout_finished_stored(*state.journal, *mem.turn_context, takeout_id);
    if (!stored) return fail(stored.error());
    if (!*stored) {
      auto finished = state.cloud->build_takeout_finished_event(removal, *mem.turn_context);
      if (!finished) return fail(finished.error());
      events.push_back(std::move(*finished));
    }
  }
  auto inserted = append_events(*state.journal, events);
  if (!inserted) return fail(inserted.error());
  if (!*inserted) return {};
  mem.turn_context.reset();
  mem.no_context_latch = false;
  return emit_local_event(state, removal);
}

}  // namespace

std::string dart_key(const std::string& session_text, const Json& entry) {
  return session_text + ":" + to_compact(member(entry, "round")) + ":" + to_compact(member(entry, "event"));
}

Json dart_signature(const Json& entry) {
  const Json& field = member(entry, "field");
  const Json& selected = member(field, "selected_field");
  const Json& nominal = member(field, "nominal_field");
  Json field_text = selected.is_string() ? selected : nominal.is_string() ? nominal : Json(nullptr);
  return Json{{"board_xy_mm", member(entry, "board_xy_nominal_mm")},
              {"event", member(entry, "event")},
              {"field", std::move(field_text)},
              {"id", member(entry, "id")},
              {"round", member(entry, "round")}};
}

Status handle_detection_result(ServiceState& state, const Json& poll_reply) {
  const Json& status = member(poll_reply, "status");
  const bool detection = text_equals(status, "DETECTION");

  // 1. Last detection.
  if (detection) state.last_detection = member(poll_reply, "result");

  // 2. Snapshot: every reply but the waiting ones, with the last detection attached.
  if (!text_equals(status, "WAIT_NEW_FRAMES") && !text_equals(status, "WAIT_INTERVAL")) {
    Json snapshot = poll_reply;
    if (snapshot.is_object()) snapshot["last_detection"] = state.last_detection;
    state.status_snapshot = std::move(snapshot);
  }

  // 3. Removal started by hand.
  if (json_true(poll_reply, "hand_confirmed")) {
    if (auto st = start_takeout_if_in_game(state); !st) return st;
  }

  // 4. Only detection results carry darts.
  if (!detection) return {};
  const Json& result = member(poll_reply, "result");

  // 5. New and changed darts.
  const Json& entries = member(result, "entries");
  if (entries.is_array()) {
    const Json& timing = member(result, "runtime_timing");
    for (const Json& entry : entries) {
      if (auto st = handle_entry(state, entry, timing); !st) return st;
    }
  }

  // 6. Removal recognised from the board state.
  if (is_takeout_reply(poll_reply)) {
    if (auto st = start_takeout_if_in_game(state); !st) return st;
  }

  // 7. Removal finished.
  const Json& result_status = member(result, "status");
  if (text_equals(result_status, "EMPTY_RESET") ||
      (text_equals(result_status, "STARTUP_READY") && state.darts.takeout_after_start)) {
    return finish_removal(state, result);
  }
  return {};
}

}  // namespace kv77
