/*
 * Tests the cloud event layer. game_context_snapshot decides whether a board's cloud state, or a
 * turn's earlier context, yields a game context. build_cloud_dart turns a recognised dart entry's
 * field text and position into the cloud's dart object. build_cloud_event and build_throw_event
 * wrap data in an envelope whose transportId is the SHA-256 hex of a compact JSON array of owner,
 * board, dart id, revision and kind. match_event_ack pairs an ack message with the event in flight
 * and maps its status to a receipt, and a ManualClock drives every freshness check and time stamp.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cloud/cloud_events.hpp"
#include "common/crypto.hpp"

namespace kv77 {
namespace {

using namespace std::chrono_literals;

// A signed-in board whose cloud announced game g-1, turn t-1 at the clock's current instant.
CloudState in_game(const ManualClock& clock) {
  CloudState s;
  s.owner = "acct-1";
  s.board_id = "KV77-b1";
  s.authenticated = true;
  s.auth_pending = false;
  s.connected = true;
  s.game_session_id = "g-1";
  s.turn_id = "t-1";
  // Stamping context_at at the clock's current instant makes every later clock.advance the exact
  // age of the context.
  s.context_at = clock.now();
  return s;
}

TEST(GameContextSnapshot, FreshCompleteGameOnlyWithinFiveSeconds) {
  ManualClock clock;
  const CloudState state = in_game(clock);

  auto ctx = game_context_snapshot(state, std::nullopt, false, clock.now());
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->owner, "acct-1");
  EXPECT_EQ(ctx->board_id, "KV77-b1");
  EXPECT_EQ(ctx->game_session_id, "g-1");
  EXPECT_EQ(ctx->turn_id, "t-1");
  // context_at is copied from the state as it is, not replaced by the now argument passed in.
  EXPECT_EQ(ctx->context_at, state.context_at);  // a whole copy

  // The age limit is inclusive: at exactly 5 s the context is still fresh, and one more nanosecond
  // makes the same state too old.
  clock.advance(5s);
  EXPECT_TRUE(game_context_snapshot(state, std::nullopt, false, clock.now()).has_value());
  clock.advance(1ns);
  EXPECT_FALSE(game_context_snapshot(state, std::nullopt, false, clock.now()).has_value());

  // Each case breaks a single condition of an otherwise fresh, complete state; any one of them
  // alone must yield no context.
  struct Case {
    const char* name;
    void (*change)(CloudState&);
  } cases[] = {
      {"turn null", [](CloudState& s) { s.turn_id = nullptr; }},
      {"game session null", [](CloudState& s) { s.game_session_id = nullptr; }},
      {"no context message yet", [](CloudState& s) { s.context_at.reset(); }},
      {"signed out", [](CloudState& s) { s.authenticated = false; }},
  };
  for (const auto& c : cases) {
    // in_game re-stamps context_at at the already advanced clock, so only the change under test
    // can make the snapshot fail.
    CloudState s = in_game(clock);
    c.change(s);
    EXPECT_FALSE(game_context_snapshot(s, std::nullopt, false, clock.now()).has_value()) << c.name;
  }
  // Suppressed (local test, or a turn already without a game): none even when everything fits.
  EXPECT_FALSE(game_context_snapshot(in_game(clock), std::nullopt, true, clock.now()).has_value());
}

// A turn's context keeps its game and turn ids even after the cloud has moved on, but only while
// the account and board still match the current state.
TEST(GameContextSnapshot, TurnContextKeepsItsGameForTheSameAccountAndBoard) {
  ManualClock clock;
  const CloudState turn = in_game(clock);
  clock.advance(60s);

  // The cloud moved to another game and went stale: the turn's own game is kept.
  CloudState now = in_game(clock);
  now.game_session_id = "g-2";
  now.turn_id = nullptr;
  // At 30 s old, and with the turn cleared, the current state alone would give no context; the
  // result comes wholly from the turn.
  now.context_at = clock.now() - 30s;
  auto ctx = game_context_snapshot(now, turn, false, clock.now());
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->game_session_id, "g-1");
  EXPECT_EQ(ctx->turn_id, "t-1");

  // Another account or board: none, even though the current state itself is fresh and complete.
  CloudState other_owner = in_game(clock);
  other_owner.owner = "acct-2";
  EXPECT_FALSE(game_context_snapshot(other_owner, turn, false, clock.now()).has_value());
  CloudState other_board = in_game(clock);
  other_board.board_id = "KV77-b2";
  EXPECT_FALSE(game_context_snapshot(other_board, turn, false, clock.now()).has_value());

  CloudState signed_out = in_game(clock);
  signed_out.authenticated = false;
  EXPECT_FALSE(game_context_snapshot(signed_out, turn, false, clock.now()).has_value());
  // The suppress flag still wins over a matching turn.
  EXPECT_FALSE(game_context_snapshot(in_game(clock), turn, true, clock.now()).has_value());
}

// Builds a minimal entry with id 1; the nominal text defaults to JSON null, so only the selected
// text is tried.
Json entry_with(Json selected, Json nominal = nullptr) {
  return Json{{"id", 1}, {"field", {{"selected_field", std::move(selected)}, {"nominal_field", std::move(nominal)}}}};
}

// selected_field is read when it is a text, and nominal_field only when it is not. The number must
// be 1 to 20, or 25 for a single bull, written with plain digits (an optional single '+' and
// leading zeros allowed) and checked without wrapping. "BULL" and "MISS" are special texts, and
// lower case is refused.
TEST(CloudDart, FieldTexts) {
  struct Case {
    Json selected;
    Json nominal;
    const char* segment;  // nullptr: fails with `error`
    unsigned number, multiplier, points;
    const char* bed;
    const char* error;
  } cases[] = {
      {"25", nullptr, "25", 25, 1, 25, "Single", nullptr},
      {"BULL", nullptr, "D25", 25, 2, 50, "Bullseye", nullptr},
      {"MISS", nullptr, "Miss", 0, 0, 0, "Outside", nullptr},
      {"T20", nullptr, "T20", 20, 3, 60, "Triple", nullptr},
      {"D1", nullptr, "D1", 1, 2, 2, "Double", nullptr},
      {"S05", nullptr, "S05", 5, 1, 5, "Single", nullptr},
      {"S+5", nullptr, "S+5", 5, 1, 5, "Single", nullptr},
      {"S0000000000000000020", nullptr, "S0000000000000000020", 20, 1, 20, "Single", nullptr},
      {nullptr, "D16", "D16", 16, 2, 32, "Double", nullptr},  // selected null: nominal
      {5, "S7", "S7", 7, 1, 7, "Single", nullptr},             // selected not a text: nominal
      {"S0", nullptr, nullptr, 0, 0, 0, nullptr, "FIELD_INVALID"},
      {"S21", nullptr, nullptr, 0, 0, 0, nullptr, "FIELD_INVALID"},
      {"s20", nullptr, nullptr, 0, 0, 0, nullptr, "FIELD_INVALID"},
      {"bull", nullptr, nullptr, 0, 0, 0, nullptr, "FIELD_INVALID"},
      {"Q5", nullptr, nullptr, 0, 0, 0, nullptr, "FIELD_INVALID"},
      {"S", nullptr, nullptr, 0, 0, 0, nullptr, "FIELD_INVALID"},
      {"S-5", nullptr, nullptr, 0, 0, 0, nullptr, "FIELD_INVALID"},
      {"S 5", nullptr, nullptr, 0, 0, 0, nullptr, "FIELD_INVALID"},
      {"S5 ", nullptr, nullptr, 0, 0, 0, nullptr, "FIELD_INVALID"},
      {"S+", nullptr, nullptr, 0, 0, 0, nullptr, "FIELD_INVALID"},
      {"S++5", nullptr, nullptr, 0, 0, 0, nullptr, "FIELD_INVALID"},
      {"S4294967301", nullptr, nullptr, 0, 0, 0, nullptr, "FIELD_INVALID"},  // 2^32 + 5 must not wrap to 5
      {"", nullptr, nullptr, 0, 0, 0, nullptr, "FIELD_INVALID"},
      {"", "S20", nullptr, 0, 0, 0, nullptr, "FIELD_INVALID"},  // an empty text does not fall back
      {nullptr, nullptr, nullptr, 0, 0, 0, nullptr, "Treffer noch unbestimmt"},
      {7, 8, nullptr, 0, 0, 0, nullptr, "Treffer noch unbestimmt"},
  };
  // The label names both inputs in compact form, so a failing row can be found in the table.
  for (const auto& c : cases) {
    const std::string label = to_compact(c.selected) + " / " + to_compact(c.nominal);
    auto dart = build_cloud_dart(entry_with(c.selected, c.nominal), "k");
    if (!c.segment) {
      ASSERT_FALSE(dart.has_value()) << label;
      EXPECT_EQ(dart.error().message, c.error) << label;
      continue;
    }
    // gtest evaluates the streamed message only when the assertion fails, so dart.error() is read
    // only when there really is an error.
    ASSERT_TRUE(dart.has_value()) << label << ": " << dart.error().message;
    EXPECT_EQ((*dart)["segment"], c.segment) << label;
    EXPECT_EQ((*dart)["number"], c.number) << label;
    EXPECT_EQ((*dart)["multiplier"], c.multiplier) << label;
    EXPECT_EQ((*dart)["points"], c.points) << label;
    EXPECT_EQ((*dart)["bed"], c.bed) << label;
  }
  // A field object that is no object, or no field at all: undecided.
  EXPECT_EQ(build_cloud_dart(Json{{"field", "S20"}}, "k").error().message, "Treffer noch unbestimmt");
  EXPECT_EQ(build_cloud_dart(Json::array(), "k").error().message, "Treffer noch unbestimmt");
}

TEST(CloudDart, WholeObjectCoordinatesAndFlags) {
  const Json entry = parse_json(R"({"id":3,"event":2,"round":1,"field":{"selected_field":"T20","nominal_field":"S20"},
      "board_xy_nominal_mm":[85.0,-170.0],"bouncer":true,"bounceout":1,"falseTakeout":false,"estimated":true})")
                         .value();
  // The second argument becomes engineId as given; id becomes dartNumber.
  auto dart = build_cloud_dart(entry, "run-1:1:2");
  ASSERT_TRUE(dart.has_value());
  // Worked example: position [85, -170] gives coords x = 85/170 = 0.5 and y = 170/170 = 1.0.
  // bounceout 1 is not a boolean and so reads false, and fast and placeholder are always present
  // as false.
  EXPECT_EQ(to_compact(*dart),
            R"({"bed":"Triple","board_xy_mm":[85.0,-170.0],"bounceout":false,"bouncer":true,)"
            R"("coords":{"x":0.5,"y":1.0},"dartNumber":3,"engineId":"run-1:1:2","estimated":true,)"
            R"("falseTakeout":false,"fast":false,"multiplier":3,"number":20,"placeholder":false,"points":60,)"
            R"("segment":"T20"})");

  // Only an array whose first two elements are finite numbers yields coords, and extra elements
  // are ignored: [-170, 85, 3] gives x -1.0, y -0.5. Too short, non-numeric, infinite, NaN or
  // object forms give null.
  struct Coords {
    Json xy;
    Json expected;
  } coords[] = {
      {Json::array({85, -170}), Json{{"x", 0.5}, {"y", 1.0}}},  // integers read as doubles
      {Json::array({-170.0, 85.0, 3.0}), Json{{"x", -1.0}, {"y", -0.5}}},
      {Json::array({85.0}), nullptr},
      {Json::array({85.0, "a"}), nullptr},
      {Json::array({std::numeric_limits<double>::infinity(), 1.0}), nullptr},
      {Json::array({1.0, std::nan("")}), nullptr},
      {Json{{"x", 1.0}, {"y", 2.0}}, nullptr},
      {nullptr, nullptr},
  };
  for (const auto& c : coords) {
    Json e = entry_with("S1");
    e["board_xy_nominal_mm"] = c.xy;
    // "S1" is a valid field, so value() cannot throw here.
    auto d = build_cloud_dart(e, "k").value();
    EXPECT_TRUE(json_equal(d["coords"], c.expected)) << to_compact(c.xy) << " -> " << to_compact(d["coords"]);
    EXPECT_EQ(to_compact(d["board_xy_mm"]), to_compact(c.xy));  // always unchanged (NaN never equals itself)
  }

  // Absent id and position stay null; flags absent or not boolean are false.
  auto bare = build_cloud_dart(Json{{"field", {{"selected_field", "S1"}}}, {"estimated", "true"}}, "k").value();
  EXPECT_TRUE(bare["dartNumber"].is_null());
  EXPECT_TRUE(bare["board_xy_mm"].is_null());
  EXPECT_TRUE(bare["coords"].is_null());
  for (const char* key : {"bouncer", "bounceout", "falseTakeout", "estimated"}) EXPECT_EQ(bare[key], false) << key;
}

// Session and turn are Json, so tests can pass a text, a number or null; the context is always
// authenticated.
GameContext context_of(std::string owner, std::string board, Json session, Json turn = "t-1") {
  GameContext c;
  c.owner = std::move(owner);
  c.board_id = std::move(board);
  c.game_session_id = std::move(session);
  c.turn_id = std::move(turn);
  c.authenticated = true;
  return c;
}

// Only dart id and revision are set; the remaining Event fields keep their defaults.
Event record(std::string dart_id, std::int64_t revision) {
  Event e;
  e.dart_id = std::move(dart_id);
  e.revision = revision;
  return e;
}

TEST(CloudEvent, TransportIdIsTheHashOfTheDocumentedKey) {
  ManualClock clock;
  const Event ev = build_cloud_event(record("run-9:3:1", 2), context_of("owner-a", "KV77-b1", "g-7"),
                                     Json{{"engineId", "run-9:3:1"}}, "kv77.throw.correction", clock);
  // The key is a compact JSON array in this order: owner, board, dart id, revision as a number,
  // kind. It holds no game session, turn or time.
  const std::string key = R"(["owner-a","KV77-b1","run-9:3:1",2,"kv77.throw.correction"])";
  EXPECT_EQ(ev.payload["transportId"], sha256_hex(key));
  // The fixed digest pins the exact key text, so any change in its order, spacing or quoting fails
  // here.
  EXPECT_EQ(ev.payload["transportId"], "b3f2b5002967ba90777adcb11a24d124f32fb0bca507ae0c4fc6f5455bc4beff");

  // Quotation marks, backslashes and control characters are escaped; other characters stay UTF-8.
  const Event odd = build_cloud_event(record("d\x01", 1), context_of("a\"b\\c", "Brett\xC3\xBC\n", "g"), Json::object(),
                                      "kv77.throw", clock);
  EXPECT_EQ(odd.payload["transportId"],
            sha256_hex("[\"a\\\"b\\\\c\",\"Brett\xC3\xBC\\n\",\"d\\u0001\",1,\"kv77.throw\"]"));
}

TEST(CloudEvent, EventAndEnvelope) {
  ManualClock clock;
  const Event ev = build_cloud_event(record("run-9:3:1", 2), context_of("owner-a", "KV77-b1", "g-7", 12),
                                     Json{{"engineId", "run-9:3:1"}}, "kv77.throw.correction", clock);
  EXPECT_EQ(ev.owner, "owner-a");
  EXPECT_EQ(ev.board, "KV77-b1");
  // session holds the game session id as compact JSON: the text g-7 keeps its quotes (five
  // characters), 42 becomes "42" and null becomes "null".
  EXPECT_EQ(ev.session, "\"g-7\"");
  EXPECT_EQ(ev.session.size(), 5u);
  EXPECT_EQ(ev.dart_id, "run-9:3:1");
  EXPECT_EQ(ev.revision, 2);
  EXPECT_EQ(ev.kind, "kv77.throw.correction");
  // turnId stays the number 12, ts is the clock's wall time in milliseconds, and v is always
  // "1.0".
  EXPECT_EQ(to_compact(ev.payload),
            R"({"data":{"engineId":"run-9:3:1"},"gameSessionId":"g-7","kind":"kv77.throw.correction",)"
            R"("transportId":"b3f2b5002967ba90777adcb11a24d124f32fb0bca507ae0c4fc6f5455bc4beff",)"
            R"("ts":1700000000000,"turnId":12,"v":"1.0"})");
  // ts is unsigned, which matches the clamp below: a wall time before 1970 stamps 0 instead of a
  // negative value.
  EXPECT_TRUE(ev.payload["ts"].is_number_unsigned());

  EXPECT_EQ(build_cloud_event(record("d", 1), context_of("o", "b", 42), nullptr, "kv77.throw", clock).session, "42");
  EXPECT_EQ(build_cloud_event(record("d", 1), context_of("o", "b", nullptr), nullptr, "kv77.throw", clock).session,
            "null");

  // A wall clock before 1970 stamps 0.
  clock.set_wall(std::chrono::system_clock::time_point(-std::chrono::seconds(10)));
  EXPECT_EQ(build_cloud_event(record("d", 1), context_of("o", "b", "g"), nullptr, "kv77.throw", clock).payload["ts"],
            0u);
}

TEST(CloudEvent, OnlyTheTimeStampDiffersBetweenBuilds) {
  ManualClock clock;
  const GameContext ctx = context_of("o", "b", "g");
  const Event first = build_cloud_event(record("s:1:1", 1), ctx, Json{{"engineId", "s:1:1"}}, "kv77.throw", clock);
  clock.advance(1ms);
  const Event again = build_cloud_event(record("s:1:1", 1), ctx, Json{{"engineId", "s:1:1"}}, "kv77.throw", clock);
  // Time does not enter the key, so rebuilding the same dart revision later gives the same
  // transportId.
  EXPECT_EQ(first.payload["transportId"], again.payload["transportId"]);
  EXPECT_NE(first.payload["ts"], again.payload["ts"]);
  Json a = first.payload, b = again.payload;
  a.erase("ts");
  b.erase("ts");
  EXPECT_TRUE(json_equal(a, b));

  // Revision, kind and board each change the id; each differs from first in only that one input.
  const Event revised = build_cloud_event(record("s:1:1", 2), ctx, Json::object(), "kv77.throw", clock);
  const Event other_kind = build_cloud_event(record("s:1:1", 1), ctx, Json::object(), "kv77.throw.correction", clock);
  const Event other_game = build_cloud_event(record("s:1:1", 1), context_of("o", "b2", "g"), Json::object(),
                                             "kv77.throw", clock);
  for (const Event* e : {&revised, &other_kind, &other_game})
    EXPECT_NE(e->payload["transportId"], first.payload["transportId"]) << e->kind << e->revision << e->board;
  // The game session and turn do not enter the id.
  const Event other_turn = build_cloud_event(record("s:1:1", 1), context_of("o", "b", "g-9", "t-9"),
                                             Json::object(), "kv77.throw", clock);
  // The game session and turn may change between resends without changing the id.
  EXPECT_EQ(other_turn.payload["transportId"], first.payload["transportId"]);
}

TEST(CloudEvent, ThrowEventOfADart) {
  ManualClock clock;
  const GameContext ctx = context_of("o", "b", "g");
  const Json entry = entry_with("S20");
  // Fields in order: owner, board, session, dart id, revision, kind, payload. The payload check
  // below shows the envelope equals one built directly from ctx.
  Event local{"UNASSIGNED_LOCAL", "local-preview", "run-1", "run-1:1:1", 1, "dart.observed", Json::object()};

  // data is the cloud dart for the entry, with the local dart id as engineId, plus
  // recognition_timing as passed.
  const Event thrown = build_throw_event(local, ctx, entry, Json{{"total_ms", 12}}, clock).value();
  EXPECT_EQ(thrown.kind, "kv77.throw");
  EXPECT_EQ(thrown.revision, 1);
  Json expected = build_cloud_dart(entry, "run-1:1:1").value();
  expected["recognition_timing"] = Json{{"total_ms", 12}};
  EXPECT_TRUE(json_equal(thrown.payload["data"], expected)) << to_compact(thrown.payload["data"]);
  EXPECT_TRUE(json_equal(thrown.payload, build_cloud_event(local, ctx, expected, "kv77.throw", clock).payload));

  // Revision 1 gave kv77.throw; revision 3 gives kv77.throw.correction, in both the event and its
  // payload.
  local.revision = 3;
  const Event corrected = build_throw_event(local, ctx, entry, nullptr, clock).value();
  EXPECT_EQ(corrected.kind, "kv77.throw.correction");
  EXPECT_EQ(corrected.payload["kind"], "kv77.throw.correction");
  // A null timing is stored as an explicit null key rather than left out.
  ASSERT_TRUE(corrected.payload["data"].contains("recognition_timing"));
  EXPECT_TRUE(corrected.payload["data"]["recognition_timing"].is_null());

  // An invalid field makes the whole throw event fail with the dart's own error.
  EXPECT_EQ(build_throw_event(local, ctx, entry_with("S21"), nullptr, clock).error().message, "FIELD_INVALID");
}

TEST(EventAck, MatchesTheEventInFlightAndMapsItsStatus) {
  ManualClock clock;
  const Event in_flight = build_cloud_event(record("s:1:1", 1), context_of("o", "b", "g"),
                                            Json{{"engineId", "s:1:1"}}, "kv77.throw", clock);
  // The ack reuses the event's own transportId, so it matches unless a case changes it.
  const Json tid = in_flight.payload["transportId"];
  auto ack = [&](const char* status) {
    return Json{{"type", "kv77_ack"}, {"transportId", tid}, {"kind", "kv77.throw"}, {"engineId", "s:1:1"},
                {"status", status}};
  };

  // Statuses map exactly and case-sensitively: four texts mean applied, two mean rejected, and
  // unknown texts, including "Applied" and "", give no receipt.
  struct StatusCase {
    const char* status;
    std::optional<std::string> receipt;
  } statuses[] = {
      {"applied", "applied"},     {"accepted", "applied"}, {"processed", "applied"}, {"scored", "applied"},
      {"rejected", "rejected"},   {"ignored", "rejected"}, {"duplicate", "duplicate"}, {"board_only", "board_only"},
      {"queued", std::nullopt},   {"Applied", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& s : statuses) EXPECT_EQ(match_event_ack(in_flight, ack(s.status)), s.receipt) << s.status;

  // Each case changes one field of an otherwise matching applied ack; any single difference makes
  // it unmatched.
  struct Mismatch {
    const char* name;
    void (*change)(Json&);
  } mismatches[] = {
      {"status not a text", [](Json& m) { m["status"] = 1; }},
      {"status missing", [](Json& m) { m.erase("status"); }},
      {"other type", [](Json& m) { m["type"] = "kv77_nack"; }},
      {"type missing", [](Json& m) { m.erase("type"); }},
      {"other transport id", [](Json& m) { m["transportId"] = std::string(64, '0'); }},
      {"transport id missing", [](Json& m) { m.erase("transportId"); }},
      {"other kind", [](Json& m) { m["kind"] = "kv77.throw.correction"; }},
      {"kind not a text", [](Json& m) { m["kind"] = Json::array({"kv77.throw"}); }},
      {"engine id missing", [](Json& m) { m.erase("engineId"); }},
      {"other engine id", [](Json& m) { m["engineId"] = "s:1:2"; }},
  };
  for (const auto& m : mismatches) {
    Json message = ack("applied");
    m.change(message);
    EXPECT_EQ(match_event_ack(in_flight, message), std::nullopt) << m.name;
  }
  // A message that is not an object never matches.
  EXPECT_EQ(match_event_ack(in_flight, Json("applied")), std::nullopt);
  EXPECT_EQ(match_event_ack(in_flight, nullptr), std::nullopt);

  // Engine ids compare strictly: 1 and 1.0 differ; absent on both sides counts as equal (null).
  const Event numbered = build_cloud_event(record("s:1:1", 1), context_of("o", "b", "g"), Json{{"engineId", 1}},
                                           "kv77.throw", clock);
  Json m = ack("applied");
  m["transportId"] = numbered.payload["transportId"];
  m["engineId"] = 1.0;
  // 1.0 and 1 compare unequal here, so the ack's engineId must have the same JSON number type as
  // the event's.
  EXPECT_EQ(match_event_ack(numbered, m), std::nullopt);
  m["engineId"] = 1;
  EXPECT_EQ(match_event_ack(numbered, m), "applied");

  // An event whose data has no engineId.
  const Event anonymous = build_cloud_event(record("takeout:x", 1), context_of("o", "b", "g"), Json::object(),
                                            "kv77.takeout", clock);
  Json t{{"type", "kv77_ack"}, {"transportId", anonymous.payload["transportId"]}, {"kind", "kv77.takeout"},
         {"status", "duplicate"}};
  EXPECT_EQ(match_event_ack(anonymous, t), "duplicate");
  t["engineId"] = nullptr;
  // An ack with no engineId, or an explicit null, matches an event that has none, since both read
  // as null.
  EXPECT_EQ(match_event_ack(anonymous, t), "duplicate");
  t["engineId"] = "takeout:x";
  // Naming an engine id the event lacks breaks the match, even though it equals the dart id.
  EXPECT_EQ(match_event_ack(anonymous, t), std::nullopt);
}

}  // namespace
}  // namespace kv77
