/*
 * Turns a detected dart into a cloud event and reads the cloud's answer to it.
 * game_context_snapshot picks the game a dart belongs to from the cloud state, which the caller
 * reads under its lock. build_throw_event then builds the dart's cloud data with build_cloud_dart
 * and wraps it in a transport envelope with build_cloud_event. match_event_ack later checks an
 * incoming message against the event in flight and maps its status to a journal receipt.
 */
#include "cloud/cloud_events.hpp"

#include <cmath>
#include <cstdint>

#include "common/crypto.hpp"

namespace kv77 {

namespace {

// Non-objects and missing keys give a reference to one static null. Chained lookups such as
// member(member(x, "a"), "b") therefore never throw, and the reference stays valid after return.
const Json& member(const Json& obj, std::string_view key) {
  static const Json kNull = nullptr;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// Only a JSON boolean true counts: a missing key, the number 1 or the text "true" all give false.
bool flag(const Json& entry, std::string_view key) {
  const Json& v = member(entry, key);
  return v.is_boolean() && v.get<bool>();
}

// The points are number times multiplier. segment is the text sent to the cloud, and bed always
// points to a string literal.
struct Field {
  std::string segment;
  std::uint64_t number;
  std::uint64_t multiplier;
  const char* bed;
};

// The number after the ring letter: digits only (leading zeros allowed), one optional leading
// "+", within the 32-bit range. nullopt for anything else.
std::optional<std::uint64_t> ring_number(std::string_view rest) {
  // The value is checked after every digit and stays at most UINT32_MAX, so value * 10 + 9 cannot
  // overflow 64 bits. Example: "+07" gives 7, while "+" alone is empty after the prefix and fails.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return value;
}

// Example: "T20" gives Triple, 20, multiplier 3, which is 60 points. "BULL" is sent as segment
// "D25". "S21" and "S0" fail the 1..20 range. A field that passes keeps its text as the segment,
// so "S05" stays "S05".
std::optional<Field> read_field(const std::string& text) {
  if (text == "25") return Field{"25", 25, 1, "Single"};
  if (text == "BULL") return Field{"D25", 25, 2, "Bullseye"};
  if (text == "MISS") return Field{"Miss", 0, 0, "Outside"};
  if (text.size() < 2) return std::nullopt;
  std::uint64_t multiplier = 0;
  const char* bed = nullptr;
  switch (text.front()) {
    case 'S': multiplier = 1, bed = "Single"; break;
    case 'D': multiplier = 2, bed = "Double"; break;
    case 'T': multiplier = 3, bed = "Triple"; break;
    default: return std::nullopt;
  }
  const auto number = ring_number(std::string_view(text).substr(1));
  if (!number || *number < 1 || *number > 20) return std::nullopt;
  return Field{text, *number, multiplier, bed};
}

// {"x","y"} on the board's unit circle, or null unless the first two elements are finite numbers.
Json coords_of(const Json& xy) {
  // Example: [85, 34] gives x 0.5 and y -0.2, because y is divided by -170.
  if (!xy.is_array() || xy.size() < 2 || !xy[0].is_number() || !xy[1].is_number()) return nullptr;
  const double x = xy[0].get<double>();
  const double y = xy[1].get<double>();
  if (!std::isfinite(x) || !std::isfinite(y)) return nullptr;
  return Json{{"x", x / 170.0}, {"y", y / -170.0}};
}

// Several synonyms collapse into one receipt. Any other status, or one that is not text, gives
// none, so the message is not taken as a final acknowledgement.
std::optional<std::string> receipt_of(const Json& status) {
  if (!status.is_string()) return std::nullopt;
  const auto& s = status.get_ref<const std::string&>();
  if (s == "applied" || s == "accepted" || s == "processed" || s == "scored") return "applied";
  if (s == "rejected" || s == "ignored") return "rejected";
  if (s == "duplicate") return "duplicate";
  if (s == "board_only") return "board_only";
  return std::nullopt;
}

}  // namespace

std::optional<GameContext> game_context_snapshot(const CloudState& state, const std::optional<GameContext>& turn,
                                                 bool suppress, MonoTime now) {
  // A suppressed turn or an unauthenticated state never gets a game, even if the turn already has
  // a context.
  if (suppress || !state.authenticated) return std::nullopt;
  if (turn) {
    // The turn keeps its game while the same account plays on the same board, however old it is.
    if (turn->owner == state.owner && turn->board_id == state.board_id) return turn;
    return std::nullopt;
  }
  // The age limit is inclusive: a context exactly 5 s old is fresh, and one 6 s old is not.
  // Without a context time nothing is fresh.
  const bool fresh = state.context_at.has_value() && now - *state.context_at <= kGameContextMaxAge;
  if (state.game_session_id.is_null() || state.turn_id.is_null() || !fresh) return std::nullopt;
  return state;
}

Result<CloudDart> build_cloud_dart(const Json& entry, std::string_view dart_key) {
  const Json& field = member(entry, "field");
  const Json& selected = member(field, "selected_field");
  const Json& nominal = member(field, "nominal_field");
  // selected_field wins whenever it is text; nominal_field is used only otherwise.
  const Json& text = selected.is_string() ? selected : nominal;
  if (!text.is_string()) return fail("Treffer noch unbestimmt");
  const auto read = read_field(text.get_ref<const std::string&>());
  if (!read) return fail("FIELD_INVALID");

  const Json& xy = member(entry, "board_xy_nominal_mm");
  return Json{{"bed", read->bed},
              {"board_xy_mm", xy},
              {"bounceout", flag(entry, "bounceout")},
              {"bouncer", flag(entry, "bouncer")},
              {"coords", coords_of(xy)},
              {"dartNumber", member(entry, "id")},
              {"engineId", std::string(dart_key)},
              {"estimated", flag(entry, "estimated")},
              {"falseTakeout", flag(entry, "falseTakeout")},
              {"fast", false},
              {"multiplier", read->multiplier},
              {"number", read->number},
              {"placeholder", false},
              {"points", read->number * read->multiplier},
              {"segment", read->segment}};
}

// The id is serialised as compact JSON, so a text id keeps its quotes: "abc" becomes "\"abc\"".
std::string cloud_session_text(const GameContext& context) { return to_compact(context.game_session_id); }

Event build_cloud_event(const Event& record, const GameContext& context, Json data, std::string_view kind,
                        const Clock& clock) {
  // The id depends only on the game's account and board, the dart, the revision and the kind, so
  // every send of the stored envelope carries the same one and a correction gets a new one.
  const std::string key = to_compact(
      Json::array({context.owner, context.board_id, record.dart_id, record.revision, std::string(kind)}));
  // A wall clock before the epoch is clamped to 0 before the unsigned cast.
  const std::int64_t ts = clock.unix_millis();
  TransportEnvelope envelope{{"data", std::move(data)},
                             {"gameSessionId", context.game_session_id},
                             {"kind", std::string(kind)},
                             {"transportId", sha256_hex(key)},
                             {"ts", static_cast<std::uint64_t>(ts < 0 ? 0 : ts)},
                             {"turnId", context.turn_id},
                             {"v", "1.0"}};
  return Event{context.owner,  context.board_id,   cloud_session_text(context), record.dart_id,
               record.revision, std::string(kind), std::move(envelope)};
}

Result<Event> build_throw_event(const Event& local, const GameContext& context, const Json& entry,
                                const Json& recognition_timing, const Clock& clock) {
  auto dart = build_cloud_dart(entry, local.dart_id);
  if (!dart) return fail(dart.error());
  (*dart)["recognition_timing"] = recognition_timing;
  // Every revision after the first is a correction, and the transport id also changes with the
  // revision.
  const char* kind = local.revision == 1 ? "kv77.throw" : "kv77.throw.correction";
  return build_cloud_event(local, context, std::move(*dart), kind, clock);
}

std::optional<std::string> match_event_ack(const Event& in_flight, const Json& message) {
  const Json& type = member(message, "type");
  // All four checks must match: type, transportId, kind and the dart's engineId. Any mismatch
  // means the message belongs to another event or is not an ack.
  if (!type.is_string() || type.get_ref<const std::string&>() != "kv77_ack") return std::nullopt;
  if (!json_equal(member(message, "transportId"), member(in_flight.payload, "transportId"))) return std::nullopt;
  const Json& kind = member(message, "kind");
  if (!kind.is_string() || kind.get_ref<const std::string&>() != in_flight.kind) return std::nullopt;
  const Json& engine_id = member(member(in_flight.payload, "data"), "engineId");
  if (!json_equal(member(message, "engineId"), engine_id)) return std::nullopt;
  return receipt_of(member(message, "status"));
}

}  // namespace kv77
