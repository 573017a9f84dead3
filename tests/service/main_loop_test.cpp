/*
 * Tests one turn of the service's main loop, run_turn, and its wait time, request_wait, against
 * the simulated runtime library that SimEnv records. The fixture builds the service state on a
 * manual clock, and each turn() moves that clock 10 ms before running one turn, so each timing
 * check counts that step. The tests cover when the runtime is polled for detections and status,
 * which runtime failures end the service, how a lost sign-in stops the board, how queued requests
 * and shutdown are answered, when update checks start, and when reported calibrations are kept.
 */
#include <thread>

#include <gtest/gtest.h>

#include "service/main_loop.hpp"
#include "service_fixture.hpp"
#include "sim_env.hpp"

namespace kv77 {
namespace {

using namespace std::chrono_literals;
using testing::CapturedOutput;
using testing::SimEnv;

// Each test gets a fresh state; the simulator is reached by reference, and its command log is read
// only from the last mark() onward.
struct MainLoopTest : ::testing::Test {
  CapturedOutput out;
  ManualClock clock;
  RequestQueue queue;
  std::unique_ptr<testing::OwnedState> state;
  // SimEnv::get returns a reference the fixture does not own, so tests compare against a mark
  // instead of an empty log.
  SimEnv& sim = SimEnv::get();

  void SetUp() override {
    // The state loads the simulated runtime library and writes its replies to the captured output;
    // a null state aborts the test in SetUp.
    state = testing::make_state(KV77_SIM_LIB, out.writer(), clock);
    ASSERT_TRUE(state);
    // Marked after the state is built, so commands sent while it was set up are not counted.
    sim.mark();
  }

  Result<RequestOutcome> turn() {
    // Moving time first means a turn right after SetUp already sees 10 ms elapsed, and a test's
    // own advance adds to these steps.
    clock.advance(10ms);
    return run_turn(*state, queue);
  }
  std::size_t count(const std::string& command) {
    std::size_t n = 0;
    // The comparison adds 1 for each matching command and 0 otherwise.
    for (const auto& c : sim.commands_since_mark()) n += c == command;
    return n;
  }
};

TEST_F(MainLoopTest, InactiveBoardWaitsLongAndNeverPolls) {
  // The wait depends on board_active: 100 ms while inactive, 5 ms once it is set.
  EXPECT_EQ(request_wait(*state), 100ms);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(turn().value(), RequestOutcome::Continue);
  // Without a cloud session neither "poll" nor "status" goes to the runtime.
  EXPECT_TRUE(sim.commands_since_mark().empty());
  state->board_active = true;
  EXPECT_EQ(request_wait(*state), 5ms);
}

TEST_F(MainLoopTest, ActiveBoardPollsEveryTurnAndKeepsDetections) {
  state->cloud = testing::signed_in_cloud();
  state->board_active = true;
  ASSERT_TRUE(state->runtime.call(Json{{"command", "start"}, {"config", Json::object()}}).has_value());
  sim.mark();
  // The simulator is told to report one throw, which the next poll returns as a detection with a
  // single entry.
  sim.control(Json{{"throw", {{"field", "T20"}, {"x", 0.0}, {"y", 100.0}}}});
  for (int i = 0; i < 4; ++i) ASSERT_EQ(turn().value(), RequestOutcome::Continue);
  // Four turns give exactly four polls: one per turn, with none skipped or repeated.
  EXPECT_EQ(count("poll"), 4u);
  // The detection is kept and the snapshot is the poll reply with it attached.
  ASSERT_TRUE(state->last_detection.is_object());
  EXPECT_EQ(state->status_snapshot["status"], "DETECTION");
  EXPECT_TRUE(json_equal(state->status_snapshot["last_detection"], state->last_detection));
  ASSERT_TRUE(state->last_detection["entries"].is_array());
  EXPECT_EQ(state->last_detection["entries"].size(), 1u);
}

TEST_F(MainLoopTest, FailingPollIsFatal) {
  state->cloud = testing::signed_in_cloud();
  state->board_active = true;
  // The override makes the runtime answer "poll" with an error object; the turn turns it into an
  // error whose text is "Runtime: " followed by the compact reply.
  sim.control(Json{{"reply", {{"command", "poll"}, {"with", {{"error", "CAMERA_LOST"}}}}}});
  auto r = turn();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, R"(Runtime: {"error":"CAMERA_LOST"})");
}

TEST_F(MainLoopTest, LostSignInStopsTheBoardOnce) {
  state->board_active = true;  // no cloud session
  // A marker field shows that stopping the board leaves the last detection untouched.
  state->last_detection = Json{{"kept", true}};
  ASSERT_EQ(turn().value(), RequestOutcome::Continue);
  ASSERT_EQ(turn().value(), RequestOutcome::Continue);
  // Only one "stop" in two turns: the first clears board_active, so the second has nothing to
  // stop.
  EXPECT_EQ(sim.commands_since_mark(), std::vector<std::string>{"stop"});
  EXPECT_FALSE(state->board_active);
  EXPECT_EQ(to_compact(state->status_snapshot), R"({"status":"AUTH_REQUIRED"})");
  EXPECT_EQ(state->last_detection["kept"], true);

  // A failing stop there ends the service.
  state->board_active = true;
  // The override makes "stop" fail, and the same path then makes run_turn return an error.
  sim.control(Json{{"reply", {{"command", "stop"}, {"with", {{"error", "x"}}}}}});
  EXPECT_FALSE(turn().has_value());
}

TEST_F(MainLoopTest, StatusPollWithCloudSessionEvery250ms) {
  // FakeCloud is signed out by default; the status poll needs only a session object, not a
  // sign-in.
  state->cloud = std::make_shared<testing::FakeCloud>();  // signed out, but a session exists
  // With no earlier poll, the first turn is due at once.
  ASSERT_TRUE(turn().has_value());  // due at once
  EXPECT_EQ(count("status"), 1u);
  clock.advance(200ms);
  ASSERT_TRUE(turn().has_value());  // 210 ms later: not yet
  EXPECT_EQ(count("status"), 1u);
  clock.advance(30ms);
  // Exactly 250 ms since the last poll counts as due, so the interval check includes its bound.
  ASSERT_TRUE(turn().has_value());  // 250 ms after the last: due
  EXPECT_EQ(count("status"), 2u);
  // A failing status call is ignored.
  sim.control(Json{{"reply", {{"command", "status"}, {"with", {{"error", "x"}}}}}});
  // 300 ms plus the turn's 10 ms puts the poll past due, so the failing status reply is met and
  // the turn still succeeds.
  clock.advance(300ms);
  EXPECT_TRUE(turn().has_value());
}

TEST_F(MainLoopTest, RequestsAreAnsweredAndShutdownEndsTheLoop) {
  queue.push(Json{{"id", 1}, {"command", "snapshot"}});
  queue.push(Json{{"id", 2}, {"command", "shutdown"}});
  queue.push(Json{{"id", 3}, {"command", "snapshot"}});
  // One request per turn: the first turn answers id 1, the second answers the shutdown and ends
  // the loop, so id 3 gets no reply.
  EXPECT_EQ(turn().value(), RequestOutcome::Continue);
  EXPECT_EQ(turn().value(), RequestOutcome::Shutdown);
  // The snapshot reply carries the board status, STOPPED here because the board was never started.
  EXPECT_EQ(out.lines(), (std::vector<std::string>{
                             R"({"id":1,"ok":true,"result":{"status":"STOPPED"},"type":"reply"})",
                             R"({"id":2,"ok":true,"type":"reply"})"}));
  // A closed queue with nothing left shuts down too.
  RequestQueue closed;
  // With the sender closed and nothing queued, run_turn returns Shutdown.
  closed.close_sender();
  EXPECT_EQ(run_turn(*state, closed).value(), RequestOutcome::Shutdown);
}

TEST_F(MainLoopTest, UpdateCheckStartsInTheFirstSignedInTurnThenAfterMoreThan60s) {
  // The check ran when its worker left its text: without a session file it fails at once.
  auto check_ran = [this] {
    for (int i = 0; i < 2000; ++i) {
      if (build_update_status(state->updater)["status"] == "Update-Prüfung: Bitte anmelden") return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  // The owner id is kept so the test can later switch accounts through the same fake cloud.
  auto cloud = testing::signed_in_cloud("4711");
  state->cloud = cloud;
  ASSERT_TRUE(turn().has_value());
  // last_update_check takes the turn's clock time, showing the check started in the first
  // signed-in turn.
  EXPECT_EQ(state->last_update_check, clock.now());
  EXPECT_TRUE(check_ran());

  // 60 s after the attempt is not enough; the next turn, past it, starts the next check.
  const MonoTime first = clock.now();
  // 60 s minus 10 ms plus the turn's 10 ms is exactly 60 s after the first check, which is not
  // more than 60 s; the next turn's 10 ms makes it 60.01 s, so that turn starts the check.
  clock.advance(60s - 10ms);
  ASSERT_TRUE(turn().has_value());
  EXPECT_EQ(state->last_update_check, first);
  ASSERT_TRUE(turn().has_value());
  EXPECT_EQ(state->last_update_check, clock.now());

  // Another account gets a new Updater whose check also starts in the same turn.
  EXPECT_TRUE(check_ran());
  // Changing the owner makes the next turn see another account; last_seen_account then follows the
  // new owner.
  cloud->state.owner = "4712";
  ASSERT_TRUE(turn().has_value());
  EXPECT_EQ(state->last_update_check, clock.now());
  EXPECT_EQ(state->last_seen_account, "4712");
  EXPECT_TRUE(check_ran());
}

TEST_F(MainLoopTest, CalibrationsKeptOnStartupReadyOrRefresh) {
  // Each case starts from an empty calibration list, so a size of three afterwards shows the
  // reported calibrations were copied in.
  state->runtime_config = Json{{"calibrations", Json::array()}, {"width", 1280}};
  // Three calibrations, one per camera, each a one-element array.
  const Json three = Json::array({Json::array({1}), Json::array({2}), Json::array({3})});
  // Cases: STARTUP_READY with three calibrations is kept, and so is any status with
  // restart_reference_refreshed set to true; DETECTION without that flag, only two calibrations,
  // or a flag that is 1 rather than true is not kept.
  struct Case {
    Json result;
    bool kept;
  } cases[] = {
      {{{"status", "STARTUP_READY"}, {"calibrations", three}}, true},
      {{{"status", "DETECTION"}, {"restart_reference_refreshed", true}, {"calibrations", three}}, true},
      {{{"status", "DETECTION"}, {"calibrations", three}}, false},
      {{{"status", "STARTUP_READY"}, {"calibrations", Json::array({1, 2})}}, false},
      {{{"status", "STARTUP_READY"}, {"restart_reference_refreshed", 1}}, false},
  };
  for (const auto& c : cases) {
    // Reset before each case so a kept list from an earlier case cannot pass a later one.
    state->runtime_config["calibrations"] = Json::array();
    // The function reads the runtime reply as a whole and takes the calibrations from its "result"
    // field.
    keep_reported_calibrations(*state, Json{{"result", c.result}});
    // The streamed result names the failing case in the test output.
    EXPECT_EQ(state->runtime_config["calibrations"].size() == 3, c.kept) << to_compact(c.result);
  }
}

}  // namespace
}  // namespace kv77
