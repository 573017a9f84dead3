#pragma once
// Cloud events: which game a throw belongs to, the cloud data of a dart, the transport envelope
// around it, and whether a "kv77_ack" acknowledges the event in flight.
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_state.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "journal/event.hpp"

namespace kv77 {

// The cloud's "kv77_ack" message: "type", "transportId", "kind", "engineId", "status", "reason".
using EventAck = Json;
// The data object of a throw event (keys in byte order).
using CloudDart = Json;
// The payload of every cloud event: "data", "gameSessionId", "kind", "transportId", "ts", "turnId", "v".
using TransportEnvelope = Json;

// A game context counts as fresh this long after the last "board_transport_context".
inline constexpr std::chrono::seconds kGameContextMaxAge{5};

// The game a dart seen for the first time belongs to. `state` is read while the caller holds the
// cloud state's lock; `turn` is the context the current turn already has; `suppress` is set during
// a local test or after a dart of this turn had no game. None when the dart stays out of the cloud.
std::optional<GameContext> game_context_snapshot(const CloudState& state, const std::optional<GameContext>& turn,
                                                 bool suppress, MonoTime now);

// The cloud data of one dart entry of a detection result, without "recognition_timing".
// Fails with "Treffer noch unbestimmt" (no field text) or "FIELD_INVALID" (unreadable field text).
Result<CloudDart> build_cloud_dart(const Json& entry, std::string_view dart_key);

// The journal session text of a game's events: its gameSessionId as compact JSON.
std::string cloud_session_text(const GameContext& context);

// The cloud event for `record`'s dart_id and revision in the given game: the envelope around
// `data`, stamped with the wall clock's Unix milliseconds.
Event build_cloud_event(const Event& record, const GameContext& context, Json data, std::string_view kind,
                        const Clock& clock = system_clock());

// The cloud event of one dart: its CloudDart with the detection's "recognition_timing" added, as
// "kv77.throw" for revision 1 and "kv77.throw.correction" for every later revision of `local`.
// Fails like build_cloud_dart.
Result<Event> build_throw_event(const Event& local, const GameContext& context, const Json& entry,
                                const Json& recognition_timing, const Clock& clock = system_clock());

// The journal receipt an acknowledgement gives for the event in flight ("applied", "rejected",
// "duplicate", "board_only"), or none when the message is not a final acknowledgement of it.
std::optional<std::string> match_event_ack(const Event& in_flight, const Json& message);

}  // namespace kv77
