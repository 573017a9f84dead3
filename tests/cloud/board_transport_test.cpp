/*
 * Drives run_board_transport through a scripted in-memory socket and a manual clock to check the
 * board-to-cloud connection: the hello and grant rules, the queue kept before the grant, event
 * delivery with resends and receipts, liveness, state pushes and stop. Each read first runs the
 * test's script and then advances the clock by 20 ms, so a script's turn count is also its time
 * (turn 50 is about 1 s in). The fixture owns a journal in a temporary folder, the shared cloud
 * state and a TransportSession whose heartbeats never finish. run() gives each connection a fresh
 * socket and keeps it after the transport returns, so its sent frames can be inspected.
 */
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "cloud/board_transport.hpp"

namespace kv77 {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using Frame = TransportSocket::Frame;
using Kind = TransportSocket::Kind;

// A socket whose reads take 20 ms of the test's clock. The test's script runs before each read
// and may queue frames from the cloud or change the session.
struct FakeSocket final : TransportSocket {
  // Only read() advances this clock, so time in these tests moves in 20 ms steps, one per read.
  ManualClock& clock;
  std::deque<Frame> incoming;
  std::vector<Json> sent;
  std::vector<MonoTime> sent_at;
  int pings = 0;
  bool closed = false;
  std::function<void(FakeSocket&)> script;
  std::optional<std::string> fail_read;

  explicit FakeSocket(ManualClock& c) : clock(c) {}
  // Order matters: the script runs before the clock step, so frames it queues are returned by this
  // same read. A failure set in fail_read is reported after the step; with nothing queued a
  // default-constructed Frame comes back.
  Result<Frame> read() override {
    if (script) script(*this);
    clock.advance(20ms);
    if (fail_read) return fail(*fail_read);
    if (incoming.empty()) return Frame{};
    Frame f = std::move(incoming.front());
    incoming.pop_front();
    return f;
  }
  // Each outgoing text is parsed back and unwrapped with value(), so a send that is not JSON stops
  // the test. sent_at runs parallel to sent and holds the clock time of each send, for the
  // resend-interval checks.
  Status send_text(std::string_view text) override {
    sent.push_back(parse_json(text).value());
    sent_at.push_back(clock.now());
    return {};
  }
  Status send_ping() override {
    ++pings;
    return {};
  }
  void send_close() override { closed = true; }
  void cloud_says(const Json& msg) { incoming.push_back(Frame{Kind::Text, to_compact(msg)}); }
  // Filters sent messages by their type field; non-objects and messages without a type never
  // match.
  std::vector<Json> sent_of_type(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& m : sent)
      if (m.is_object() && m.value("type", "") == type) out.push_back(m);
    return out;
  }
  // Any sent object with a transportId counts as a delivered event; the hello, context, state and
  // ack messages in these tests carry none.
  std::vector<Json> events_sent() const {
    std::vector<Json> out;
    for (const auto& m : sent)
      if (m.is_object() && m.contains("transportId")) out.push_back(m);
    return out;
  }
};

// What the transport owns: forwards to the test's socket, which outlives the connection.
struct SocketHandle final : TransportSocket {
  // The transport destroys the handle it owns when a connection ends; the FakeSocket stays alive
  // through this shared pointer and the fixture's owned.
  std::shared_ptr<FakeSocket> inner;
  explicit SocketHandle(std::shared_ptr<FakeSocket> s) : inner(std::move(s)) {}
  Result<Frame> read() override { return inner->read(); }
  Status send_text(std::string_view text) override { return inner->send_text(text); }
  Status send_ping() override { return inner->send_ping(); }
  void send_close() override { inner->send_close(); }
};

// The grant form the transport accepts: HelloAndGrantRules shows that the version must be the
// integer 1 (1.0, "1" and 2 are refused) and the grant must not be empty.
const Json kGrant = {{"type", "auth_ok"}, {"boardTransportVersion", 1}, {"boardTransportGrant", "g-1"}};
// Delivery of journal events starts only after a context like this arrives, as
// DeliveryWaitsForContextResendsAndRenews checks.
const Json kContext = {{"type", "board_transport_context"}, {"gameSessionId", "game-1"}, {"turnId", "turn-1"}};

// Event n carries transportId tid-n and engineId s:1:n in its payload, the same values ack_for(n)
// puts in its acknowledgement, so the two match.
Event throw_event(int n) {
  const std::string id = "tid-" + std::to_string(n);
  return Event{"4711", "KV77-board", "\"game-1\"", "s:1:" + std::to_string(n), 1, "kv77.throw",
               Json{{"data", {{"engineId", "s:1:" + std::to_string(n)}}}, {"kind", "kv77.throw"}, {"transportId", id}}};
}
Json ack_for(int n, const char* status) {
  return Json{{"type", "kv77_ack"}, {"transportId", "tid-" + std::to_string(n)}, {"kind", "kv77.throw"},
              {"engineId", "s:1:" + std::to_string(n)}, {"status", status}};
}

struct TransportTest : ::testing::Test {
  ManualClock clock;
  std::filesystem::path folder;
  std::optional<Journal> journal;
  std::shared_ptr<SharedCloudState> shared = std::make_shared<SharedCloudState>();
  SharedBoardStatus board_status{build_board_state(Json::object(), false)};
  SessionCheck check = new_session_check("tok-1", 0ns, clock);
  CloudClient client{"https://127.0.0.1:1", HttpsClient()};
  std::optional<TransportSession> session;
  FakeSocket* socket = nullptr;
  std::vector<Json> media_commands;
  // Heartbeats that never finish: the session check stays pending.
  std::vector<std::promise<CloudResult<std::string>>> heartbeats;
  // Each promise is kept and never set, so its shared future stays pending; growing the vector
  // moves promises without ending their shared states.
  std::shared_future<CloudResult<std::string>> never_answered() {
    heartbeats.emplace_back();
    return heartbeats.back().get_future().share();
  }

  // mkdtemp fills the XXXXXX in place and returns the created folder. The session gets the
  // heartbeat factory above, so the session check is never answered during a run.
  void SetUp() override {
    char tmpl[] = "/tmp/kv77-transport-XXXXXX";
    folder = ::mkdtemp(tmpl);
    journal.emplace(open_journal(folder / "journal.sqlite", clock).value());
    session.emplace(TransportSession{check, [this](const std::string&) { return never_answered(); },
                                     "ts-1", client, "KV77-board", folder, *shared, board_status, *journal, "4711"});
    shared->state.authenticated = true;
  }
  // The journal is closed before its folder is removed.
  void TearDown() override {
    journal.reset();
    std::filesystem::remove_all(folder);
  }

  // Runs one connection with the script; returns how it ended and keeps the socket for inspection.
  std::shared_ptr<FakeSocket> owned;
  // Each call replaces owned and socket, so checks after several runs see the last connection
  // only. With with_media, media commands are recorded and answered with a media_ack carrying the
  // running count, 1 for the first.
  std::expected<void, CloudCallError> run(std::function<void(FakeSocket&)> script, bool with_media = false) {
    owned = std::make_shared<FakeSocket>(clock);
    owned->script = std::move(script);
    socket = owned.get();
    BoardTransportContext ctx{*session, clock, [this]() -> Result<std::unique_ptr<TransportSocket>> {
                                return std::unique_ptr<TransportSocket>(std::make_unique<SocketHandle>(owned));
                              }};
    if (with_media) {
      ctx.peers.handle_media_command = [this](const Json& m) -> std::optional<Json> {
        media_commands.push_back(m);
        return Json{{"type", "media_ack"}, {"n", media_commands.size()}};
      };
    }
    auto ended = run_board_transport(ctx);
    return ended;
  }
  // Sets stop under the shared mutex; the runs here that end this way return success.
  void stop_now() {
    std::lock_guard lock(shared->mutex);
    shared->stop = true;
  }
  // Puts event n into the journal, from which the transport takes what it delivers.
  void store(int n) {
    const Event e = throw_event(n);
    ASSERT_TRUE(append_events(*journal, std::span<const Event>(&e, 1)).has_value());
  }
  // The journal's receipt for event n; these tests expect pending until a final acknowledgement
  // arrives.
  std::optional<std::string> receipt(int n) {
    const Event e = throw_event(n);
    return event_receipt(*journal, e.owner, e.board, e.session, e.dart_id, e.revision, e.kind).value();
  }
};

// Every case sends its one message on the first read, and each must end the run with the matching
// error text.
TEST_F(TransportTest, HelloAndGrantRules) {
  struct Case {
    Json message;
    std::string error;
  } cases[] = {
      {{{"type", "auth_ok"}, {"boardTransportVersion", 1.0}, {"boardTransportGrant", "g"}},
       "Cloud hat diesen Client nicht freigegeben"},
      {{{"type", "auth_ok"}, {"boardTransportVersion", "1"}, {"boardTransportGrant", "g"}},
       "Cloud hat diesen Client nicht freigegeben"},
      {{{"type", "auth_ok"}, {"boardTransportVersion", 2}, {"boardTransportGrant", "g"}},
       "Cloud hat diesen Client nicht freigegeben"},
      {{{"type", "auth_ok"}, {"boardTransportVersion", 1}, {"boardTransportGrant", ""}},
       "Cloud hat diesen Client nicht freigegeben"},
      {{{"type", "auth_error"}}, "Cloud-Freigabe: abgelehnt"},
      {{{"type", "auth_error"}, {"reason", "gesperrt"}}, "Cloud-Freigabe: gesperrt"},
  };
  for (const auto& c : cases) {
    bool said = false;
    auto r = run([&](FakeSocket& s) {
      if (!said) s.cloud_says(c.message);
      said = true;
    });
    ASSERT_FALSE(r.has_value()) << to_compact(c.message);
    EXPECT_EQ(r.error().error.message, c.error);
  }
  // The hello is the first message.
  EXPECT_EQ(to_compact(socket->sent.at(0)),
            R"({"appVersion":"0.55.79","token":"tok-1","transportCapabilities":["board-service-v1","media-fanout-v1"],)"
            R"("transportOnly":true,"transportOwner":"board","transportSession":"ts-1","type":"auth"})");

  // An invalid grant also ends a granted connection.
  int turn = 0;
  // Turn 5 sends a second auth_ok without a grant after a valid one, about 80 ms into the
  // connection.
  auto regranted = run([&](FakeSocket& s) {
    if (++turn == 1) s.cloud_says(kGrant);
    if (turn == 5) s.cloud_says({{"type", "auth_ok"}, {"boardTransportVersion", 1}});
  });
  EXPECT_EQ(regranted.error().error.message, "Cloud hat diesen Client nicht freigegeben");

  // No grant: ended after 10 s.
  const MonoTime start = clock.now();
  // No script means no grant ever arrives; at 20 ms a read the 10 s limit is hit after about 500
  // reads, hence the 100 ms window.
  auto late = run(nullptr);
  EXPECT_EQ(late.error().error.message, "Cloud-Freigabe fehlt");
  EXPECT_GT(clock.now() - start, 10s);
  EXPECT_LT(clock.now() - start, 10s + 100ms);
}

// Media commands arrive before the grant; only the first 32 are kept and answered once it comes at
// turn 45, while get_state and engine_start sent before it get no answer.
TEST_F(TransportTest, PreGrantQueueKeeps32AndIgnoresOtherMessages) {
  int turn = 0;
  auto ended = run(
      [&](FakeSocket& s) {
        ++turn;
        if (turn == 1) {
          for (int i = 0; i < 40; ++i) s.cloud_says({{"type", "start_stream"}, {"n", i}});
          s.cloud_says({{"type", "get_state"}});
          s.cloud_says({{"type", "engine_start"}});
        }
        if (turn == 45) s.cloud_says(kGrant);
        if (turn == 60) stop_now();
      },
      true);
  ASSERT_TRUE(ended.has_value());
  ASSERT_EQ(media_commands.size(), 32u);
  // Commands are replayed in arrival order, n 0 to 31, so it is the newest eight that are dropped,
  // not the oldest.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(media_commands[i]["n"], i);
  // Before the grant nothing was answered; after it: the context request, then the 32 acknowledgements.
  std::vector<std::string> types;
  for (const auto& m : socket->sent) types.push_back(m.value("type", ""));
  // Counted minimum: one auth, one context request and 32 acknowledgements make 34, plus at least
  // one state push.
  ASSERT_GE(types.size(), 35u);
  EXPECT_EQ(types[0], "auth");
  EXPECT_EQ(types[1], "board_transport_context");
  for (int i = 2; i < 34; ++i) EXPECT_EQ(types[i], "media_ack") << i;
  EXPECT_TRUE(socket->sent_of_type("state").size() >= 1u);
  EXPECT_TRUE(socket->closed);
}

// The grant comes at turn 1 but the context only at turn 50, about 1 s later; no event may go out
// before then.
TEST_F(TransportTest, DeliveryWaitsForContextResendsAndRenews) {
  store(1);
  int turn = 0;
  MonoTime context_at{};
  auto ended = run([&](FakeSocket& s) {
    ++turn;
    if (turn == 1) s.cloud_says(kGrant);
    if (turn == 50) {
      EXPECT_TRUE(s.events_sent().empty());  // granted, but no context yet
      s.cloud_says(kContext);
      context_at = clock.now();
    }
  });
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().error.message, "Cloud bestätigt den Wurf nicht · Verbindung wird erneuert");
  const auto events = socket->events_sent();
  // Sent at once, then every 1.5 s, with identical bytes, until 15 s after it was taken.
  ASSERT_GE(events.size(), 10u);
  ASSERT_LE(events.size(), 11u);
  for (const auto& e : events) EXPECT_EQ(to_compact(e), to_compact(throw_event(1).payload));
  std::vector<MonoTime> times;
  for (std::size_t i = 0; i < socket->sent.size(); ++i)
    if (socket->sent[i].contains("transportId")) times.push_back(socket->sent_at[i]);
  for (std::size_t i = 1; i < times.size(); ++i) {
    // Reads take 20 ms, so a resend lands up to two reads after it is due, hence the 40 ms margin.
    EXPECT_GE(times[i] - times[i - 1], 1500ms);
    EXPECT_LT(times[i] - times[i - 1], 1500ms + 40ms);
  }
  EXPECT_GE(clock.now() - times.front(), 15s);  // renewed 15 s after the event was taken
  EXPECT_LT(clock.now() - times.front(), 15s + 60ms);
  // Renewing the connection does not settle the event; it stays pending for the next connection.
  EXPECT_EQ(receipt(1), "pending");
  EXPECT_TRUE(shared->state.connected);
  EXPECT_EQ(shared->state.status, "Mit Web-Spiel verbunden");
}

// Three stored events, one in flight at a time; the context has a null gameSessionId and still
// opens delivery.
TEST_F(TransportTest, AcknowledgementsStoreReceiptsAndFreeTheTransport) {
  for (int n = 1; n <= 3; ++n) store(n);
  int turn = 0;
  auto ended = run([&](FakeSocket& s) {
    ++turn;
    if (turn == 1) {
      s.cloud_says(kGrant);
      s.cloud_says({{"type", "board_transport_context"}, {"gameSessionId", nullptr}});
    }
    // queued is not a final answer, so event 1 stays in flight.
    if (turn == 5) s.cloud_says(ack_for(1, "queued"));  // not final: stays in flight
    // Event 2 has not been sent yet, so its acknowledgement is dropped.
    if (turn == 8) s.cloud_says(ack_for(2, "applied"));  // another event: ignored
    if (turn == 10) s.cloud_says(ack_for(1, "rejected"));
    if (turn == 14) {
      auto dup = ack_for(2, "duplicate");
      dup["reason"] = "schon gezählt";
      s.cloud_says(dup);
    }
    // A scored answer settles event 3; the test expects its receipt as applied and the later
    // applied ack to be ignored.
    if (turn == 18) s.cloud_says(ack_for(3, "scored"));
    if (turn == 22) s.cloud_says(ack_for(3, "applied"));  // nothing in flight any more: ignored
    if (turn == 25) stop_now();
  });
  ASSERT_TRUE(ended.has_value()) << ended.error().error.message;
  EXPECT_EQ(receipt(1), "rejected");
  EXPECT_EQ(receipt(2), "duplicate");
  EXPECT_EQ(receipt(3), "applied");
  EXPECT_EQ(shared->state.last_delivery, "kv77.throw : applied");
  EXPECT_EQ(shared->state.status, "Wurf benötigt Prüfung in der Cloud");
  // In journal order, each sent once (acknowledged before a resend was due).
  const auto events = socket->events_sent();
  // Each event went out once, since every final answer arrived less than 1.5 s after the send.
  ASSERT_EQ(events.size(), 3u);
  for (int n = 0; n < 3; ++n) EXPECT_EQ(events[n]["transportId"], "tid-" + std::to_string(n + 1));
}

// A duplicate acknowledgement's reason is appended to the delivery text in parentheses.
TEST_F(TransportTest, DuplicateReasonInDeliveryText) {
  store(1);
  int turn = 0;
  ASSERT_TRUE(run([&](FakeSocket& s) {
                ++turn;
                if (turn == 1) {
                  s.cloud_says(kGrant);
                  s.cloud_says(kContext);
                }
                if (turn == 4) {
                  auto dup = ack_for(1, "duplicate");
                  dup["reason"] = "schon gezählt";
                  s.cloud_says(dup);
                }
                if (turn == 6) stop_now();
              }).has_value());
  EXPECT_EQ(shared->state.last_delivery, "kv77.throw : duplicate (schon gezählt)");
}

TEST_F(TransportTest, SilenceCloseAndGarbage) {
  int turn = 0;
  // After the grant nothing more arrives; the transport pings at least twice before it ends with
  // the no-answer error.
  auto silent = run([&](FakeSocket& s) {
    if (++turn == 1) s.cloud_says(kGrant);
  });
  EXPECT_EQ(silent.error().error.message, "Cloud antwortet nicht");
  EXPECT_GE(socket->pings, 2);

  // Pings from the cloud count as a sign of life.
  turn = 0;
  const MonoTime start = clock.now();
  auto pinged = run([&](FakeSocket& s) {
    ++turn;
    if (turn == 1) s.cloud_says(kGrant);
    // A control frame every 500 reads, about every 10 s, keeps the connection alive until the stop
    // at 45 s.
    if (turn % 500 == 0) s.incoming.push_back(Frame{Kind::Control, ""});
    if (clock.now() - start > 45s) stop_now();
  });
  EXPECT_TRUE(pinged.has_value());
  shared->stop = false;  // the next connections run until their own ends

  turn = 0;
  auto closed = run([&](FakeSocket& s) {
    // A close frame on the third read, before any grant, ends the run with the closed error.
    if (++turn == 3) s.incoming.push_back(Frame{Kind::Closed, ""});
  });
  EXPECT_EQ(closed.error().error.message, "Cloud-Verbindung geschlossen");

  turn = 0;
  // A binary frame, an unknown type and a JSON array are all passed over; only the malformed text
  // on turn 10 ends the run, with the parser's message.
  auto garbage = run([&](FakeSocket& s) {
    ++turn;
    if (turn == 1) {
      s.cloud_says(kGrant);
      s.incoming.push_back(Frame{Kind::Binary, std::string(100, '\0')});
      s.cloud_says({{"type", "no_such_type"}});
      s.cloud_says(Json::array({1, 2}));
    }
    if (turn == 10) s.incoming.push_back(Frame{Kind::Text, "{not json"});
  });
  ASSERT_FALSE(garbage.has_value());
  EXPECT_NE(garbage.error().error.message.find("parse error"), std::string::npos);

  // A failed read ends the run with the read's own error text.
  auto broken = run([&](FakeSocket& s) { s.fail_read = "stream truncated"; });
  EXPECT_EQ(broken.error().error.message, "stream truncated");
}

// Turn 200 is about 4 s in, turn 300 about 6 s; state goes out roughly once a second, and
// cam_state on the first push, on the change and on request.
TEST_F(TransportTest, StatePushesAndStateRequests) {
  int turn = 0;
  auto ended = run([&](FakeSocket& s) {
    ++turn;
    if (turn == 1) s.cloud_says(kGrant);
    if (turn == 200) {  // about 4 s later the camera state changes
      Json cams = Json::array();
      for (int i = 0; i < 3; ++i) cams.push_back({{"opened", true}, {"running", true}, {"frame_age_ms", 10}});
      board_status.replace(build_board_state(Json{{"running", true}, {"cameras", cams}}, false));
    }
    if (turn == 210) s.cloud_says({{"type", "get_cam_state"}});
    if (turn == 300) stop_now();
  });
  ASSERT_TRUE(ended.has_value());
  const auto states = socket->sent_of_type("state");
  const auto cams = socket->sent_of_type("cam_state");
  EXPECT_GE(states.size(), 6u);  // about once a second over six seconds
  EXPECT_LE(states.size(), 8u);
  ASSERT_EQ(cams.size(), 3u);  // the first push, the change, and the answer to the request
  // No context is ever given here, so the request for it is repeated at least five times.
  EXPECT_EQ(socket->sent_of_type("board_transport_context").size() >= 5u, true);
}

// Stop ends the run successfully after sending close; the event sent once stays pending in the
// journal.
TEST_F(TransportTest, StopSendsCloseAndLeavesTheEventPending) {
  store(1);
  int turn = 0;
  auto ended = run([&](FakeSocket& s) {
    ++turn;
    if (turn == 1) {
      s.cloud_says(kGrant);
      s.cloud_says(kContext);
    }
    if (turn == 10) stop_now();
  });
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(socket->closed);
  EXPECT_EQ(socket->events_sent().size(), 1u);
  EXPECT_EQ(receipt(1), "pending");
}

}  // namespace
}  // namespace kv77
