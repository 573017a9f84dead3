#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <sys/stat.h>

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

struct HwidDir {
  std::filesystem::path path;
  HwidDir() {
    char tmpl[] = "/tmp/kv77-hwid-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~HwidDir() { std::filesystem::remove_all(path); }
};

// What stands in place of "hardware-id.txt": a read error with the system's text (nothing blocks,
// nothing is created), or a new id written through "hardware-id.tmp".
TEST(HardwareId, WhatStandsInTheFilesPlace) {
  namespace fs = std::filesystem;
  auto uuid = [] { return std::string("new"); };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;
    std::string result;  // the id, or the error's message
    bool ok;
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}, "KV77-new", true},
      {"folder", [](const fs::path& f) { fs::create_directory(f); }, std::strerror(EISDIR), false},
      {"FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }, "Keine reguläre Datei", false},
      {"link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, "Keine reguläre Datei",
       false},
      {"link to a file", [](const fs::path& f) {
         std::ofstream(f.parent_path() / "elsewhere") << "KV77-elsewhere";
         fs::create_symlink(f.parent_path() / "elsewhere", f);
       }, "KV77-elsewhere", true},
      {"unreadable", [](const fs::path& f) { fs::create_symlink("/proc/self/mem", f); }, std::strerror(EIO), false},
      {"not UTF-8", [](const fs::path& f) { std::ofstream(f) << "KV77-\xff\xfe"; }, std::strerror(EILSEQ), false},
      {"overlong UTF-8", [](const fs::path& f) { std::ofstream(f) << "KV77-\xc0\xaf"; }, std::strerror(EILSEQ), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HwidDir dir;
    const fs::path file = dir.path / "hardware-id.txt";
    c.place(file);
    const auto before = fs::symlink_status(file).type();
    const auto id = read_or_create_hardware_id(dir.path, uuid);
    if (c.ok) {
      ASSERT_TRUE(id.has_value()) << id.error().display_with_causes();
      EXPECT_EQ(*id, c.result);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().message, c.result);
      ASSERT_EQ(id.error().causes.size(), 1u);
      EXPECT_NE(id.error().causes[0].find(file.string()), std::string::npos);
      EXPECT_EQ(fs::symlink_status(file).type(), before);  // left as it was
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / "hardware-id.tmp")));
  }
}

// A missing id is created through "hardware-id.tmp": whatever was left there is not written
// through, and the id file ends as a regular file.
TEST(HardwareId, CreatedThroughAFreshTemporaryFile) {
  namespace fs = std::filesystem;
  HwidDir dir;
  std::ofstream(dir.path / "outside") << "outside";
  fs::create_symlink(dir.path / "outside", dir.path / "hardware-id.tmp");
  const auto id = read_or_create_hardware_id(dir.path, [] { return std::string("u"); });
  ASSERT_TRUE(id.has_value()) << id.error().display_with_causes();
  EXPECT_EQ(*id, "KV77-u");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path / "hardware-id.txt")));
  std::ifstream outside(dir.path / "outside");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), {}), "outside");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / "hardware-id.tmp")));
}

// Sign-ins that start at once all get the one id that is in the file.
TEST(HardwareId, SignInsStartingAtOnceShareOneId) {
  for (int round = 0; round < 20; ++round) {
    HwidDir dir;
    std::atomic<int> next{0};
    std::atomic<bool> go{false};
    std::mutex m;
    std::vector<std::string> ids;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        auto id = read_or_create_hardware_id(dir.path, [&] { return "u" + std::to_string(++next); });
        std::lock_guard lock(m);
        ids.push_back(id ? *id : "error: " + id.error().message);
      });
    }
    go = true;
    for (auto& th : threads) th.join();
    std::ifstream in(dir.path / "hardware-id.txt");
    const std::string stored(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), std::set<std::string>{stored}) << round;
    EXPECT_EQ(next.load(), 1) << round;
  }
}

// A revocation writes the failed check's text as the status itself; nothing later replaces it,
// whichever thread sees the stop flag first.
TEST(Revocation, StatusIsTheFailedChecksTextAndStays) {
  HwidDir dir;
  std::ofstream(dir.path / "session.dpapi") << "blob";
  ManualClock clock;
  SharedCloudState shared;
  shared.state.authenticated = true;
  shared.state.connected = true;
  shared.state.status = "Mit Web-Spiel verbunden";
  ASSERT_TRUE(revoke_session(dir.path, shared, "Sitzung beendet (HTTP 401)").has_value());
  EXPECT_TRUE(shared.stop);
  EXPECT_FALSE(shared.state.authenticated);
  EXPECT_FALSE(shared.state.connected);
  EXPECT_EQ(shared.state.status, "Sitzung beendet (HTTP 401)");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "session.dpapi"));
  // A second revocation of a stopped session changes nothing.
  ASSERT_TRUE(revoke_session(dir.path, shared, "Desktop-Sitzung gesperrt").has_value());
  EXPECT_EQ(shared.state.status, "Sitzung beendet (HTTP 401)");

  // The connection ends (quietly, or with an error of its own at the same moment): the status stays.
  CloudSessionEnv env;
  env.clock = &clock;
  env.uuid = [] { return std::string("00000000-0000-4000-8000-000000000000"); };
  env.sleep = [&](milliseconds d) { clock.advance(d); };
  for (bool with_error : {false, true}) {
    shared.stop = false;  // as if the flag had not been seen yet at the top of the loop
    int connections = 0;
    auto connect = [&]() -> std::expected<void, CloudCallError> {
      ++connections;
      shared.stop = true;
      if (with_error) return std::unexpected(CloudCallError{Error("Cloud antwortet nicht"), std::nullopt});
      return {};
    };
    ASSERT_TRUE(hold_connections(shared, env, [] { return std::expected<void, CloudCallError>(); }, connect));
    EXPECT_EQ(connections, 1);
    EXPECT_EQ(shared.state.status, "Sitzung beendet (HTTP 401)");
  }

  // A revocation whose deletion fails shows the deletion's error.
  SharedCloudState other;
  HwidDir folder_dir;
  std::filesystem::create_directories(folder_dir.path / "session.dpapi" / "inside");
  auto failed = revoke_session(folder_dir.path, other, "Desktop-Sitzung gesperrt");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, std::strerror(EISDIR));
  EXPECT_EQ(other.state.status, std::strerror(EISDIR));
  EXPECT_TRUE(other.stop);
}

}  // namespace
}  // namespace kv77
