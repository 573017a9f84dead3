#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cloud/cloud_session.hpp"
#include "cloud/cloud_state.hpp"
#include "cloud/session_check.hpp"

namespace kv77 {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

std::array<unsigned char, 16> bytes_of(unsigned char fill) {
  std::array<unsigned char, 16> r{};
  r.fill(fill);
  return r;
}

TEST(Backoff, DelaysGrowAndStayWithinTheirRanges) {
  struct Case {
    std::uint32_t k;
    std::int64_t low, high;
  } cases[] = {{0, 750, 1250}, {1, 1500, 2500}, {2, 3000, 5000},          {3, 6000, 10000},
               {4, 12000, 20000}, {5, 24000, 30000}, {6, 24000, 30000}, {UINT32_MAX, 24000, 30000}};
  for (const auto& c : cases) {
    EXPECT_EQ(backoff_delay(c.k, bytes_of(0)).count(), c.low) << c.k;
    // The largest remainder: (base/2 | 1) - 1 = base/2, capped at 30 s.
    std::int64_t top = 0;
    for (int b = 0; b < 256; b += 15) top = std::max<std::int64_t>(top, backoff_delay(c.k, bytes_of(b)).count());
    EXPECT_LE(top, c.high) << c.k;
    EXPECT_GE(top, c.low) << c.k;
  }
  // r is the 16 bytes read as one big-endian number: 1 in the last byte adds 1 ms.
  auto one = bytes_of(0);
  one[15] = 1;
  EXPECT_EQ(backoff_delay(0, one).count(), 751);
  auto high = bytes_of(0);
  high[0] = 1;  // 2^120 mod 501
  EXPECT_NE(backoff_delay(0, high).count(), 750);
}

TEST(SignInReply, OfflineAllowanceAndAccountId) {
  auto parse = [](const char* t) { return parse_json(t).value(); };
  struct Allowance {
    const char* reply;
    nanoseconds expected;
  } allowances[] = {
      {R"({"offline_limit_hours":100})", hours(48)},
      {R"({"offline_limit_hours":-5})", 0ns},
      {R"({"offline_limit_hours":0.5})", minutes(30)},
      {R"({"offline_limit_hours":"12","user":{"offline_limit_hours":2}})", hours(2)},
      {R"({"user":{"offline_limit_hours":1}})", hours(1)},
      {R"({})", 0ns},
  };
  for (const auto& a : allowances) EXPECT_EQ(offline_allowance(parse(a.reply)), a.expected) << a.reply;

  struct Id {
    const char* reply;
    std::optional<std::string> id;
  } ids[] = {
      {R"({"user":{"id":42}})", "42"},       {R"({"user":{"id":"abc"}})", "abc"}, {R"({"user":{"id":""}})", ""},
      {R"({"user":{"id":-7}})", std::nullopt}, {R"({"user":{"id":7.5}})", std::nullopt},
      {R"({"user":{}})", std::nullopt},       {R"({"user":"x"})", std::nullopt},
  };
  for (const auto& i : ids) EXPECT_EQ(account_id_of(parse(i.reply)), i.id) << i.reply;

  EXPECT_FALSE(account_refused(parse(R"({"user":{"status":"active"}})")));
  EXPECT_TRUE(account_refused(parse(R"({"user":{"status":"Active"}})")));
  EXPECT_TRUE(account_refused(parse(R"({"user":{"status":"active"},"locked":true})")));
  EXPECT_FALSE(account_refused(parse(R"({"user":{"status":"active"},"locked":"true"})")));
  EXPECT_TRUE(account_refused(parse(R"({})")));
}

TEST(CloudStatus, FreshSessionAndGameConnection) {
  ManualClock clock;
  CloudState s;
  EXPECT_EQ(to_compact(cloud_status_json(s, clock.now())),
            R"({"auth_pending":true,"authenticated":false,"board_id":"","connected":false,"game_connected":false,)"
            R"("last_delivery":"","owner":"","server_ms":null,"status":"Sitzung wird geprüft …",)"
            R"("takeover_available":false,"username":""})");
  s.connected = s.authenticated = true;
  s.game_session_id = "g";
  s.turn_id = "t";
  s.context_at = clock.now();
  clock.advance(5s);
  EXPECT_EQ(cloud_status_json(s, clock.now())["game_connected"], true);
  clock.advance(1ns);
  EXPECT_EQ(cloud_status_json(s, clock.now())["game_connected"], false);
  s.context_at = clock.now();
  s.turn_id = nullptr;
  EXPECT_EQ(cloud_status_json(s, clock.now())["game_connected"], false);
  s.takeover = true;
  EXPECT_EQ(cloud_status_json(s, clock.now())["takeover_available"], false);
  s.authenticated = false;
  EXPECT_EQ(cloud_status_json(s, clock.now())["takeover_available"], true);
  EXPECT_EQ(std::string(kTakeoverText).size(), 128u);
}

// Heartbeats the test answers by hand.
struct ScriptedHeartbeats {
  std::vector<std::string> tokens_sent;
  std::vector<std::promise<CloudResult<std::string>>> promises;
  HeartbeatStarter starter() {
    return [this](const std::string& token) {
      tokens_sent.push_back(token);
      promises.emplace_back();
      return promises.back().get_future().share();
    };
  }
};

TEST(SessionChecks, ScheduleRotationAndOfflineAllowance) {
  ManualClock clock;
  SharedCloudState shared;
  shared.state.authenticated = true;
  ScriptedHeartbeats hb;
  SessionCheck check = new_session_check("t1", hours(1), clock);

  clock.advance(29s);
  ASSERT_TRUE(poll_session_check(check, shared, clock, hb.starter()).has_value());
  EXPECT_TRUE(hb.tokens_sent.empty());  // not before 30 s
  clock.advance(1s);
  ASSERT_TRUE(poll_session_check(check, shared, clock, hb.starter()).has_value());
  ASSERT_EQ(hb.tokens_sent, std::vector<std::string>{"t1"});
  clock.advance(40s);
  ASSERT_TRUE(poll_session_check(check, shared, clock, hb.starter()).has_value());
  EXPECT_EQ(hb.tokens_sent.size(), 1u);  // one check at a time

  hb.promises[0].set_value(std::string("t2"));  // rotated token
  ASSERT_TRUE(poll_session_check(check, shared, clock, hb.starter()).has_value());
  EXPECT_EQ(check.token, "t2");
  // The next check started right away (40 s since the last start) with the new token.
  ASSERT_EQ(hb.tokens_sent.size(), 2u);
  EXPECT_EQ(hb.tokens_sent[1], "t2");

  // A failure 40 minutes after the last success is tolerated; the next check starts 2 s later.
  clock.advance(minutes(40));
  hb.promises[1].set_value(std::unexpected(CloudCallError{Error("Server nicht erreichbar"), std::nullopt}));
  ASSERT_TRUE(poll_session_check(check, shared, clock, hb.starter()).has_value());
  EXPECT_EQ(hb.tokens_sent.size(), 2u);
  clock.advance(1s);
  ASSERT_TRUE(poll_session_check(check, shared, clock, hb.starter()).has_value());
  EXPECT_EQ(hb.tokens_sent.size(), 2u);
  clock.advance(1s);
  ASSERT_TRUE(poll_session_check(check, shared, clock, hb.starter()).has_value());
  EXPECT_EQ(hb.tokens_sent.size(), 3u);

  // The same failure 61 minutes after the last success stops the session.
  clock.advance(minutes(21));
  hb.promises[2].set_value(std::unexpected(CloudCallError{Error("Server nicht erreichbar"), std::nullopt}));
  auto stopped = poll_session_check(check, shared, clock, hb.starter());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().error.message, "Server nicht erreichbar");
  EXPECT_TRUE(shared.stop);
  EXPECT_FALSE(shared.state.authenticated);
}

TEST(SessionChecks, ZeroAllowanceAndInterruptedCheck) {
  ManualClock clock;
  SharedCloudState shared;
  ScriptedHeartbeats hb;
  SessionCheck check = new_session_check("t", 0ns, clock);
  clock.advance(30s);
  ASSERT_TRUE(poll_session_check(check, shared, clock, hb.starter()).has_value());
  clock.advance(1ms);
  hb.promises[0].set_value(std::unexpected(CloudCallError{Error("x"), std::nullopt}));
  EXPECT_FALSE(poll_session_check(check, shared, clock, hb.starter()).has_value());
  EXPECT_TRUE(shared.stop);

  // A check thread that ended without a result: the error repeats at every poll.
  SharedCloudState other;
  SessionCheck broken = new_session_check("t", hours(1), clock);
  clock.advance(30s);
  ASSERT_TRUE(poll_session_check(broken, other, clock, hb.starter()).has_value());
  hb.promises.back() = std::promise<CloudResult<std::string>>();  // drops the first promise
  for (int i = 0; i < 2; ++i) {
    auto r = poll_session_check(broken, other, clock, hb.starter());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error.message, "Sitzungsprüfung unterbrochen");
  }
}

TEST(ConnectionLoop, BackoffGrowsResetsAfterAMinuteAndStopEndsTheWait) {
  ManualClock clock;
  SharedCloudState shared;
  CloudSessionEnv env;
  env.clock = &clock;
  env.uuid = [] { return std::string("00000000-0000-4000-8000-000000000000"); };  // r = 2^79 + 2^62
  std::vector<MonoTime> attempts;
  int sleeps_after_stop = 0;
  env.sleep = [&](milliseconds d) {
    clock.advance(d);
    if (shared.stop) ++sleeps_after_stop;
  };
  int connections = 0;
  auto connect = [&]() -> std::expected<void, CloudCallError> {
    attempts.push_back(clock.now());
    ++connections;
    if (connections == 4) clock.advance(61s);  // a connection that held for a minute
    if (connections == 7) {
      std::lock_guard lock(shared.mutex);
      shared.stop = true;
    }
    return std::unexpected(CloudCallError{Error("Verbindung verloren"), std::nullopt});
  };
  auto ended = hold_connections(shared, env, [] { return std::expected<void, CloudCallError>(); }, connect);
  ASSERT_TRUE(ended.has_value());
  ASSERT_EQ(attempts.size(), 7u);
  std::vector<std::int64_t> gaps;
  for (std::size_t i = 1; i < attempts.size(); ++i)
    gaps.push_back(duration_cast<milliseconds>(attempts[i] - attempts[i - 1]).count());
  // Each wait is the backoff delay rounded up to the 100 ms sleep steps; after the connection that
  // held for a minute the wait starts over at the first step.
  std::array<unsigned char, 16> r{};
  r[6] = 0x40;
  r[8] = 0x80;
  auto wait = [&](std::uint32_t k) { return (backoff_delay(k, r).count() + 99) / 100 * 100; };
  EXPECT_EQ(gaps, (std::vector<std::int64_t>{wait(0), wait(1), wait(2), 61000 + wait(0), wait(1), wait(2)}));
  EXPECT_GE(wait(0), 750);
  EXPECT_LE(wait(2), 5000);
  EXPECT_EQ(sleeps_after_stop, 0);  // the stop set during the last connection ends the wait at once
  EXPECT_EQ(shared.state.status, "Verbindung verloren");
}

TEST(HardwareId, CreatedOnceAndKeptAsWritten) {
  char tmpl[] = "/tmp/kv77-hwid-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  int n = 0;
  auto uuid = [&] { return "uuid-" + std::to_string(++n); };
  EXPECT_EQ(read_or_create_hardware_id(dir, uuid).value(), "KV77-uuid-1");
  EXPECT_EQ(read_or_create_hardware_id(dir, uuid).value(), "KV77-uuid-1");
  std::ofstream(dir / "hardware-id.txt", std::ios::trunc) << "KV77-own\n";
  EXPECT_EQ(read_or_create_hardware_id(dir, uuid).value(), "KV77-own\n");
  std::ofstream(dir / "hardware-id.txt", std::ios::trunc);  // empty: replaced by a new id
  EXPECT_EQ(read_or_create_hardware_id(dir, uuid).value(), "KV77-uuid-2");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kv77
