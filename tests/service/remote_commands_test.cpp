/*
 * Tests the remote board commands: a command waits in the fake cloud's queue,
 * run_remote_command_step picks one per call through pick_next_board_command, runs it over several
 * turns against the simulated runtime, pushes "running" and final results to the cloud's outbox,
 * and stores each final result in the command store's board_commands table. accept_board_command
 * is the intake the cloud's messages go through; the tests use it to send repeats of ids that are
 * waiting, running or finished. ProbeClock's read hook and an SQLite update hook let a test act as
 * the cloud in the middle of a step. The fixture signs in one account and gives it a reviewed
 * active configuration.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <utility>

#include "preferences/active_config.hpp"
#include "preferences/profile.hpp"
#include "remote_control/command_store.hpp"
#include "service/dispatcher.hpp"
#include "service/main_loop.hpp"
#include "service/remote_commands.hpp"
#include "service_fixture.hpp"
#include "sim_env.hpp"

namespace kv77 {
namespace {

using namespace std::chrono_literals;
using testing::CapturedOutput;
using testing::SimEnv;

// The only signed-in account; commands from any other owner are ended with AUTH_CHANGED.
constexpr const char* kOwner = "4711";

// Commands are confirmed by default, which the quick snapshot forwards as empty_confirmed.
BoardCommand command(std::string id, std::string action, std::uint64_t expires_at, bool confirmed = true) {
  return BoardCommand{kOwner, std::move(id), std::move(action), expires_at, confirmed};
}

TEST(RemoteCommandPick, PrioritiesWhileACommandRuns) {
  auto ids = [](const std::deque<BoardCommand>& q) {
    std::string s;
    for (const auto& c : q) s += c.request_id;
    return s;
  };
  // Queue order: a start, b calibrate, c stop, d reset.
  std::deque<BoardCommand> q{command("a", "start", 0), command("b", "calibrate", 0), command("c", "stop", 0),
                             command("d", "reset", 0)};
  // Nothing running: the oldest.
  EXPECT_EQ(pick_next_board_command(q, std::nullopt)->request_id, "a");
  // A running start: the first stop or reset before a calibrate.
  EXPECT_EQ(pick_next_board_command(q, "start")->request_id, "c");
  // Picked commands leave the queue: a and c are gone, b and d remain in order.
  EXPECT_EQ(ids(q), "bd");
  // While a calibrate runs, the waiting reset d is taken before the older calibrate b.
  EXPECT_EQ(pick_next_board_command(q, "calibrate")->request_id, "d");
  // A calibrate waits while a calibrate or stop runs, and is taken while a start or reset runs.
  EXPECT_FALSE(pick_next_board_command(q, "calibrate"));
  EXPECT_FALSE(pick_next_board_command(q, "stop"));
  EXPECT_EQ(pick_next_board_command(q, "reset")->request_id, "b");
  // The last pick emptied the queue, so there is nothing left even with nothing running.
  EXPECT_FALSE(pick_next_board_command(q, std::nullopt));
}

TEST(RemoteCommandTexts, EngineStartMessage) {
  // A CALIBRATION_REJECTED status in last_result gives the calibration-mismatch text ahead of the
  // pending-check text.
  EXPECT_EQ(engine_start_message(Json{{"startup_pending", true}, {"last_result", {{"status", "CALIBRATION_REJECTED"}}}}),
            "Kalibrierung passt nicht zum Kamerabild. Schnellkalibrieren oder Kameraposition prüfen.");
  EXPECT_EQ(engine_start_message(Json{{"startup_pending", true}, {"last_result", {{"reason", "DARTS_ON_BOARD"}}}}),
            "Engine gestartet; Leerprüfung wartet: DARTS_ON_BOARD. Bei leerem Board Schnellkalibrieren verwenden.");
  // A reason that is not a string is replaced by a generic wording instead of being printed.
  EXPECT_EQ(engine_start_message(Json{{"startup_pending", true}, {"last_result", {{"reason", 4}}}}),
            "Engine gestartet; Leerprüfung wartet: aktuelle Kamerabilder. Bei leerem Board Schnellkalibrieren verwenden.");
  EXPECT_EQ(engine_start_message(Json{{"reset_pending", true}}), "Engine gestartet; Board-Neustart wird abgeschlossen.");
  // A pending flag that is not boolean true does not count as pending, so the plain waiting text
  // is used.
  EXPECT_EQ(engine_start_message(Json{{"startup_pending", "yes"}}),
            "Engine gestartet; warte auf drei aktuelle Kamerabilder.");
}

// The tests' clock, moved by hand. `on_read`, when set, runs at every read of the monotonic time:
// a point inside the main thread's work where a test can act as the cloud would.
class ProbeClock final : public Clock {
 public:
  MonoTime now() const override {
    // The hook runs on every read, before the time is returned, so a test can act at each point
    // where the code under test asks for the time.
    if (on_read) on_read();
    return manual_.now();
  }
  std::chrono::system_clock::time_point wall() const override { return manual_.wall(); }
  void advance(std::chrono::nanoseconds d) { manual_.advance(d); }
  // Left empty, reads behave like the plain manual clock.
  std::function<void()> on_read;

 private:
  ManualClock manual_;
};

struct RemoteCommandTest : ::testing::Test {
  CapturedOutput out;
  ProbeClock clock;
  RequestQueue requests;
  std::unique_ptr<testing::OwnedState> state;
  std::shared_ptr<testing::FakeCloud> cloud;
  SimEnv& sim = SimEnv::get();
  int next_id = 0;

  void SetUp() override {
    state = testing::make_state(KV77_SIM_LIB, out.writer(), clock);
    ASSERT_TRUE(state);
    // The fixture's own pointer stays valid even when a test resets state->cloud.
    cloud = testing::signed_in_cloud(kOwner);
    state->cloud = cloud;
    // The account's active configuration: a reviewed one that needs no reference pictures.
    const auto config = state->folder / "config.json";
    // Marked as reviewed empty with the RAW pipeline, the configuration lets start proceed without
    // reference pictures.
    std::ofstream(config) << R"({"reference_review":"CONFIRMED_EMPTY","lens_pipeline":"RAW","width":320,"height":240})";
    ASSERT_TRUE(set_active_config(state->data_folder, kOwner, config.string()));
    sim.mark();
  }
  // Reply overrides and camera frame ages are put back to defaults, so one test's settings do not
  // reach the next test's runtime.
  void TearDown() override {
    for (const char* c : {"status", "calibrate", "quick_snapshot", "start"}) {
      sim.control(Json{{"reply", {{"command", c}, {"clear", true}}}});
    }
    for (int i = 0; i < 3; ++i) sim.control(Json{{"camera", {{"index", i}, {"frame_age_ms", 33}}}});
    // The state is destroyed last, after the simulator is reset.
    state.reset();
  }

  // Each command expires 60 s after the clock's wall time, in milliseconds, well beyond every
  // test's time span.
  std::uint64_t expiry() const { return static_cast<std::uint64_t>(clock.unix_millis() + 60'000); }
  // Queues a command as the intake would after accepting it.
  std::string send(const std::string& action, std::string id = {}) {
    // Default ids run q-1, q-2 and so on within one test.
    if (id.empty()) id = "q-" + std::to_string(++next_id);
    std::lock_guard lock(cloud->commands.mutex);
    // The command goes straight onto the waiting list, past accept_board_command.
    cloud->commands.contents.waiting.push_back(command(id, action, expiry()));
    return id;
  }
  Status turn() {
    // Each step advances 5 ms, which the deadline tests add to their own advances.
    clock.advance(5ms);
    return run_remote_command_step(*state);
  }
  // A result as a "requestId status message" line.
  static std::string line_of(const Json& m) {
    return m["requestId"].get<std::string>() + " " + m["status"].get<std::string>() + " " +
           m["message"].get<std::string>();
  }
  // The outbox so far, as lines, emptied.
  std::vector<std::string> drain() {
    std::lock_guard lock(cloud->commands.mutex);
    std::vector<std::string> out;
    for (const auto& m : cloud->commands.contents.outbox) out.push_back(line_of(m));
    // Emptied under the lock so the next drain shows only new results.
    cloud->commands.contents.outbox.clear();
    return out;
  }
  // The cloud sends a command message: the intake's answer as "status message", under the queue
  // lock as the board transport takes it.
  std::string offer(const std::string& id, const std::string& action) {
    // The message carries the engine_ prefix, the expiry and an empty confirmation, the form the
    // intake reads.
    const Json message{{"type", "engine_" + action}, {"requestId", id}, {"expiresAt", expiry()}, {"emptyConfirmed", true}};
    std::lock_guard lock(cloud->commands.mutex);
    const auto answer = accept_board_command(cloud->commands.contents, message, kOwner, clock.unix_millis());
    return answer ? (*answer)["status"].get<std::string>() + " " + (*answer)["message"].get<std::string>() : "<none>";
  }
  std::size_t count(const std::string& command) {
    std::size_t n = 0;
    for (const auto& c : sim.commands_since_mark()) n += c == command;
    return n;
  }
  // Runs turns until no command runs (at most n).
  void until_idle(int n = 50) {
    // Stops once nothing runs and nothing waits, or after n steps, so a stuck command fails the
    // test's later checks instead of hanging.
    for (int i = 0; i < n && (state->remote_command || !cloud->commands.contents.waiting.empty()); ++i) {
      ASSERT_TRUE(turn());
    }
  }
  Json stored(const std::string& id) {
    BoardCommand c = command(id, "", 0);
    sqlite3_stmt* stmt = nullptr;
    // Reads the stored result column of the row with this id.
    sqlite3_prepare_v2(state->command_store->connection(), "SELECT result FROM board_commands WHERE id=?1", -1,
                       &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    // "<no row>" marks a command that was never stored; a NULL column becomes JSON null and
    // unparsable text becomes "<bad>".
    Json v = "<no row>";
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      v = t == nullptr ? Json(nullptr) : parse_json(t).value_or(Json("<bad>"));
    }
    sqlite3_finalize(stmt);
    return v;
  }
};

TEST_F(RemoteCommandTest, StartThenStopPreemptsAndEndsTheWaitingCalibrate) {
  const auto start = send("start");
  const auto calibrate = send("calibrate");
  const auto stop = send("stop");
  // Turn 1: "start" is picked (the oldest) and restarts the runtime with the account's configuration.
  ASSERT_TRUE(turn());
  EXPECT_EQ(drain(), std::vector<std::string>{start + " running Befehl wird ausgeführt"});
  EXPECT_EQ(state->remote_command->step, 1);
  EXPECT_TRUE(state->board_active);
  EXPECT_EQ(to_compact(state->status_snapshot), R"({"status":"STARTUP_WAIT_EMPTY"})");
  // The runtime is restarted: a "stop", then a "start" carrying the account's configuration.
  EXPECT_EQ(state->session_text, "1-2-1");
  auto reqs = sim.requests_since_mark();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[1]["command"], "stop");
  EXPECT_EQ(reqs[2]["command"], "start");
  EXPECT_EQ(reqs[2]["config"]["lens_pipeline"], "RAW");
  // Neither field is in the account's file; the start step adds them to the configuration it
  // sends.
  EXPECT_EQ(reqs[2]["config"]["adaptive_threshold"], false);
  EXPECT_EQ(reqs[2]["config"]["settle_ms"], 200);
  // A desktop command is refused while it runs; "status" passes.
  Json req{{"command", "stop"}};
  EXPECT_EQ(dispatch_command(*state, req, "stop").error().message,
            "Fernsteuerung arbeitet gerade. Bitte Abschluss abwarten.");
  Json status{{"command", "status"}};
  EXPECT_TRUE(dispatch_command(*state, status, "status"));

  // Turn 2: "stop" goes before "calibrate", ends it and the running "start".
  ASSERT_TRUE(turn());
  EXPECT_EQ(drain(), (std::vector<std::string>{
                         calibrate + " failed Durch Stopp abgebrochen. Kalibrierung bleibt gespeichert.",
                         start + " failed Durch Stopp abgebrochen. Kalibrierung bleibt gespeichert.",
                         stop + " running Befehl wird ausgeführt",
                         stop + " completed Board gestoppt. Kalibrierung bleibt gespeichert.",
                     }));
  EXPECT_FALSE(state->remote_command);
  EXPECT_FALSE(state->board_active);
  EXPECT_EQ(to_compact(state->status_snapshot), R"({"status":"STOPPED"})");
  // The final result is both pushed and stored, with the same message.
  EXPECT_EQ(stored(start)["message"], "Durch Stopp abgebrochen. Kalibrierung bleibt gespeichert.");
  EXPECT_EQ(stored(calibrate)["status"], "failed");
  EXPECT_EQ(stored(stop)["status"], "completed");
  // With the stop finished, no request id is marked as running in the cloud's queue.
  EXPECT_FALSE(cloud->commands.contents.running_request_id);
  EXPECT_EQ(cloud->remote_control_state()["requestId"], stop);
  // The status poll of the same turn is due.
  EXPECT_LE(state->last_status_poll, clock.now() - 1s);
}

TEST_F(RemoteCommandTest, CalibratePreemptsAStartButLeavesAWaitingStart) {
  const auto start = send("start");
  ASSERT_TRUE(turn());
  const auto calibrate = send("calibrate");
  const auto later_start = send("start");
  ASSERT_TRUE(turn());
  // Turn 1's "running" line for the start was never drained, so it comes first.
  auto lines = drain();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], start + " failed Startprüfung durch Schnellkalibrierung ersetzt.");
  EXPECT_EQ(lines[2], calibrate + " running Befehl wird ausgeführt");
  // The waiting "start" is not ended by a calibrate.
  EXPECT_EQ(cloud->commands.contents.waiting.size(), 1u);
  EXPECT_EQ(cloud->commands.contents.waiting.front().request_id, later_start);
}

TEST_F(RemoteCommandTest, StartWhileTheEngineRunsDoesNotRestartButResetDoes) {
  // The engine already runs before the command arrives.
  ASSERT_TRUE(state->runtime.call(Json{{"command", "start"}, {"config", Json::object()}}));
  sim.mark();
  const auto start = send("start");
  ASSERT_TRUE(turn());
  EXPECT_EQ(drain(), (std::vector<std::string>{start + " running Befehl wird ausgeführt",
                                               start + " completed Board gestartet und bereit."}));
  // A running engine lets start complete in one turn without restarting it.
  EXPECT_EQ(count("start"), 0u);
  EXPECT_EQ(count("stop"), 0u);
  EXPECT_TRUE(state->board_active);

  sim.mark();
  const auto reset = send("reset");
  until_idle();
  // Reset stops and starts the engine once each.
  EXPECT_EQ(count("stop"), 1u);
  EXPECT_EQ(count("start"), 1u);
  EXPECT_EQ(drain().back(),
            reset + " completed Board gestoppt und wieder gestartet. Kalibrierung unverändert; bereit zum Werfen.");
}

TEST_F(RemoteCommandTest, StartNeverReadyFailsAtTheDeadlineWithTheEngineText) {
  // One camera's frames are 5 s old, so the start never gets three current pictures.
  sim.control(Json{{"camera", {{"index", 1}, {"frame_age_ms", 5000}}}});
  const auto start = send("start");
  ASSERT_TRUE(turn());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(turn());
  // The engine text is pushed once, not at every turn.
  EXPECT_EQ(drain(), (std::vector<std::string>{
                         start + " running Befehl wird ausgeführt",
                         start + " running Engine gestartet; warte auf drei aktuelle Kamerabilder.",
                     }));
  // Start began at the first step; after five more steps and 89 s plus 5 ms, about 89.03 s have
  // passed and it still runs. The next 1 s plus 5 ms puts it past 90 s and it fails.
  clock.advance(89s);
  ASSERT_TRUE(turn());
  EXPECT_TRUE(state->remote_command);
  clock.advance(1s);
  ASSERT_TRUE(turn());
  EXPECT_EQ(drain(), std::vector<std::string>{
                         start + " failed BOARD_COMMAND_TIMEOUT: Engine gestartet; warte auf drei aktuelle Kamerabilder."});
  EXPECT_FALSE(state->remote_command);
  EXPECT_TRUE(state->board_active);  // left as the failing step set it
}

TEST_F(RemoteCommandTest, StartFailsWhenTheRuntimeStopsOrTheConfigurationIsMissing) {
  const auto start = send("start");
  ASSERT_TRUE(turn());
  // The override makes the status reply report a stopped runtime while the start waits.
  sim.control(Json{{"reply", {{"command", "status"}, {"with", {{"running", false}}}, {"times", 0}}}});
  ASSERT_TRUE(turn());
  EXPECT_EQ(drain().back(), start + " failed BOARD_STOPPED_DURING_START");

  // An empty path clears the account's active configuration, so the next start finds nothing to
  // run.
  ASSERT_TRUE(set_active_config(state->data_folder, kOwner, ""));
  const auto again = send("start");
  ASSERT_TRUE(turn());
  EXPECT_EQ(drain().back(), again + " failed Zuerst Kameras und Kalibrierung in der Windows-App speichern");
}

TEST_F(RemoteCommandTest, QuickSnapshotWaitsEightSecondsForPictures) {
  ASSERT_TRUE(state->runtime.call(Json{{"command", "start"}, {"config", Json::object()}}));
  state->board_active = true;
  // Camera 2's frames are 900 ms old, too old for the quick snapshot.
  sim.control(Json{{"camera", {{"index", 2}, {"frame_age_ms", 900}}}});
  sim.mark();
  const auto cal = send("calibrate");
  ASSERT_TRUE(turn());
  // 7 s plus two 5 ms steps is under the 8 s wait; the next 1.5 s plus 5 ms passes it.
  clock.advance(7s);
  ASSERT_TRUE(turn());
  EXPECT_TRUE(state->remote_command);
  clock.advance(1500ms);
  ASSERT_TRUE(turn());
  EXPECT_FALSE(state->remote_command);
  EXPECT_EQ(drain().back(), cal + " failed Keine drei aktuellen Kamerabilder. Bitte Kameraverbindung prüfen und "
                                  "Schnellkalibrierung erneut starten.");
  // One quick snapshot per step, three steps in all.
  EXPECT_EQ(count("quick_snapshot"), 3u);
  EXPECT_EQ(count("stop"), 0u);  // still step 0: the runtime keeps running
  EXPECT_TRUE(state->board_active);
  const auto req = sim.requests_since_mark().front();
  // The command's confirmed flag is forwarded, and the pictures go to a folder named after the
  // request id.
  EXPECT_EQ(req["empty_confirmed"], true);
  EXPECT_NE(req["folder"].get<std::string>().find("/calibrations/remote-" + cal), std::string::npos);
}

TEST_F(RemoteCommandTest, CameraTwoRejectedStopsTheRuntime) {
  ASSERT_TRUE(state->runtime.call(Json{{"command", "start"}, {"config", Json::object()}}));
  state->board_active = true;
  // Only the calibrate request for camera 2 gets the rejecting reply; cameras 0 and 1 calibrate
  // normally.
  sim.control(Json{{"reply",
                    {{"command", "calibrate"},
                     {"match", {{"camera", 2}}},
                     {"with", {{"camera", 2}, {"calibration", {{"accepted", false}}}}}}}});
  sim.mark();
  const auto cal = send("calibrate");
  until_idle();
  EXPECT_EQ(drain(), (std::vector<std::string>{
                         cal + " running Befehl wird ausgeführt",
                         cal + " running Kamera 1 von 3 kalibriert",
                         cal + " running Kamera 2 von 3 kalibriert",
                         cal + " failed Kamera 3 nicht sicher kalibriert. Gespeicherte Kalibrierung bleibt erhalten.",
                     }));
  // A rejected camera stops the runtime after the saved calibration is kept.
  EXPECT_EQ(sim.commands_since_mark().back(), "stop");
  EXPECT_FALSE(state->board_active);
  EXPECT_EQ(to_compact(state->status_snapshot), R"({"status":"STOPPED"})");
  // "calibrate" on a stopped board fails without touching the runtime.
  sim.mark();
  const auto again = send("calibrate");
  until_idle();
  EXPECT_EQ(drain().back(), again + " failed Board zuerst starten");
  // The command fails before any runtime call.
  EXPECT_TRUE(sim.commands_since_mark().empty());
}

TEST_F(RemoteCommandTest, CalibrateRunsEveryStepAndStartsWithTheNewConfiguration) {
  const auto start = send("start");
  until_idle();
  const std::uint32_t starts = state->start_counter;
  sim.mark();
  const auto cal = send("calibrate");
  until_idle();
  EXPECT_EQ(drain(), (std::vector<std::string>{
                         start + " running Befehl wird ausgeführt",
                         start + " completed Board gestartet und bereit.",
                         cal + " running Befehl wird ausgeführt",
                         cal + " running Kamera 1 von 3 kalibriert",
                         cal + " running Kamera 2 von 3 kalibriert",
                         cal + " running Kamera 3 von 3 kalibriert",
                         cal + " completed Drei Kameras kalibriert und gespeichert. Board gestartet.",
                     }));
  const auto reqs = sim.requests_since_mark();
  std::vector<std::string> order;
  for (const auto& r : reqs) {
    const std::string c = json_string(r, "command").value_or("");
    // Status polls are left out; the camera index and a +keep mark for
    // preserve_confirmed_calibration are appended to show request order.
    if (c != "status") order.push_back(c + (r.contains("camera") ? std::to_string(r["camera"].get<int>()) : "") +
                                      (json_true(r, "preserve_confirmed_calibration") ? "+keep" : ""));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"quick_snapshot", "calibrate0", "calibrate1", "calibrate2",
                                             "calibration_result", "calibration_prepare_start", "stop+keep",
                                             "start"}));
  // The board runs with the written configuration, which is now the account's active one.
  Json started;
  for (const auto& r : reqs) {
    if (r["command"] == "start") started = r;
  }
  ASSERT_TRUE(started["config"].is_object());
  EXPECT_EQ(started["config"]["reference_review"], "CONFIRMED_EMPTY");
  // One reference hash per camera.
  EXPECT_EQ(started["config"]["reference_sha256"].size(), 3u);
  EXPECT_TRUE(json_equal(state->runtime_config, started["config"]));
  // The account's active configuration now points at the native-config.json written in the
  // command's calibration folder.
  auto prefs_path = read_active_config(state->data_folder, *profile_dir(state->data_folder, kOwner), Json::object());
  ASSERT_TRUE(prefs_path);
  EXPECT_NE(prefs_path->find("/calibrations/remote-" + cal + "/native-config.json"), std::string::npos) << *prefs_path;
  EXPECT_TRUE(state->board_active);
  // The calibrate's own start adds exactly one to the start counter.
  EXPECT_EQ(state->start_counter, starts + 1);
  EXPECT_EQ(to_compact(state->status_snapshot), R"({"status":"READY"})");
  EXPECT_EQ(stored(cal)["status"], "completed");
}

TEST_F(RemoteCommandTest, FinishedRequestReplaysAndAuthOrUpdateEndsWithoutRunning) {
  const auto stop = send("stop");
  until_idle();
  drain();
  sim.mark();
  // A repeat of a finished id is answered from the store without running again.
  send("stop", stop);
  ASSERT_TRUE(turn());
  EXPECT_EQ(drain(), std::vector<std::string>{stop + " completed Board gestoppt. Kalibrierung bleibt gespeichert."});
  EXPECT_EQ(count("stop"), 0u);

  // Another account's command is not begun (no row).
  {
    std::lock_guard lock(cloud->commands.mutex);
    // An owner other than the signed-in account, with request id "other", action "stop", not
    // confirmed.
    cloud->commands.contents.waiting.push_back(BoardCommand{"9999", "other", "stop", expiry(), false});
  }
  ASSERT_TRUE(turn());
  EXPECT_EQ(drain(), std::vector<std::string>{"other failed AUTH_CHANGED"});
  // It is ended without a stored row.
  EXPECT_EQ(stored("other"), "<no row>");
  // After their final results, neither id still counts as running: a repeat is queued again.
  EXPECT_EQ(offer(stop, "stop"), "accepted Am Board empfangen");
  EXPECT_EQ(offer("other", "stop"), "accepted Am Board empfangen");
  // The two accepted repeats are dropped so they do not run in the steps that follow.
  cloud->commands.contents.waiting.clear();

  // During an update preparation a picked command ends at once, stored, and pre-empts nothing.
  sim.control(Json{{"camera", {{"index", 1}, {"frame_age_ms", 5000}}}});  // the start stays unready
  const auto start = send("start");
  ASSERT_TRUE(turn());
  drain();
  // From here a picked command ends at once with UPDATE_INSTALLING.
  state->update_preparation = true;
  const auto stop2 = send("stop");
  ASSERT_TRUE(turn());
  auto lines = drain();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), stop2 + " failed UPDATE_INSTALLING");
  EXPECT_EQ(stored(stop2)["message"], "UPDATE_INSTALLING");
  EXPECT_EQ(offer(stop2, "stop"), "accepted Am Board empfangen");
  ASSERT_TRUE(state->remote_command);
  // The running start is untouched by the command that ended.
  EXPECT_EQ(state->remote_command->command.request_id, start);
}

// Runs the std::function<void()> behind `hook` for every row the command store inserts: a moment
// when the command is off the waiting list and not yet running.
void on_insert(void* hook, int op, const char*, const char* table, sqlite3_int64) {
  // SQLite calls the hook for every row change on the connection; only inserts into board_commands
  // trigger the repeat.
  if (op == SQLITE_INSERT && std::string_view(table) == "board_commands") (*static_cast<std::function<void()>*>(hook))();
}

TEST_F(RemoteCommandTest, ARepeatWhileACommandIsBegunIsAnsweredRunningAndNotQueued) {
  sim.control(Json{{"camera", {{"index", 1}, {"frame_age_ms", 5000}}}});  // the start stays unready
  const auto start = send("start");
  ASSERT_TRUE(turn());
  const auto calibrate = send("calibrate");
  const auto stop = send("stop");
  drain();
  sim.mark();
  // The cloud repeats both ids while the picked "stop" is begun and while it ends the "calibrate".
  std::vector<std::string> answers;
  std::function<void()> repeat = [&] {
    answers.push_back(offer(stop, "stop"));
    answers.push_back(offer(calibrate, "calibrate"));
  };
  // The hook is removed right after the step, since `repeat` captures locals of this test.
  sqlite3_update_hook(state->command_store->connection(), on_insert, &repeat);
  const Status turned = turn();
  sqlite3_update_hook(state->command_store->connection(), nullptr, nullptr);
  ASSERT_TRUE(turned);
  // Each of the two inserts triggers both offers, giving four answers, all "running" and none
  // queued.
  EXPECT_EQ(answers, std::vector<std::string>(4, "running Befehl wird ausgeführt"));
  // One final result each, the command's own; the stop ran once and nothing is left waiting.
  EXPECT_EQ(drain(), (std::vector<std::string>{
                         calibrate + " failed Durch Stopp abgebrochen. Kalibrierung bleibt gespeichert.",
                         start + " failed Durch Stopp abgebrochen. Kalibrierung bleibt gespeichert.",
                         stop + " running Befehl wird ausgeführt",
                         stop + " completed Board gestoppt. Kalibrierung bleibt gespeichert.",
                     }));
  EXPECT_EQ(count("stop"), 1u);
  EXPECT_TRUE(cloud->commands.contents.waiting.empty());

  // Once final, a repeat is queued again and answered from the store.
  EXPECT_EQ(offer(stop, "stop"), "accepted Am Board empfangen");
  EXPECT_EQ(offer(calibrate, "calibrate"), "accepted Am Board empfangen");
  until_idle();
  EXPECT_EQ(drain(), (std::vector<std::string>{
                         stop + " completed Board gestoppt. Kalibrierung bleibt gespeichert.",
                         calibrate + " failed Durch Stopp abgebrochen. Kalibrierung bleibt gespeichert.",
                     }));
  // The replayed stop did not reach the runtime again.
  EXPECT_EQ(count("stop"), 1u);
}

TEST_F(RemoteCommandTest, TheCommandAPickedOneEndsNoLongerCountsAsRunningOnceItsResultIsPushed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"stop", "Durch Stopp abgebrochen. Kalibrierung bleibt gespeichert."},
      {"reset", "Durch Board-Neustart abgebrochen. Kalibrierung bleibt gespeichert."},
      {"calibrate", "Startprüfung durch Schnellkalibrierung ersetzt."},
  };
  for (const auto& [action, ended_text] : cases) {
    SCOPED_TRACE(action);
    ASSERT_TRUE(state->runtime.call(Json{{"command", "stop"}}));  // the start restarts the engine and waits
    const auto start = send("start");
    ASSERT_TRUE(turn());
    drain();
    const auto picked = send(action);
    // The cloud repeats the running start right after its final result was pushed, before the
    // picked command has begun to run.
    const std::string ended = start + " failed " + ended_text;
    std::optional<std::string> answer;
    bool picked_running = false;
    // On every clock read during the step, the outbox is scanned; the start's repeat is offered
    // once, as soon as its ended line is there, and the answer guard keeps it from being offered
    // again.
    clock.on_read = [&] {
      if (answer) return;
      bool ended_pushed = false;
      {
        std::lock_guard lock(cloud->commands.mutex);
        for (const auto& m : cloud->commands.contents.outbox) {
          const std::string line = line_of(m);
          ended_pushed = ended_pushed || line == ended;
          picked_running = picked_running || line == picked + " running Befehl wird ausgeführt";
        }
      }
      if (ended_pushed) answer = offer(start, "start");
    };
    const Status turned = turn();
    clock.on_read = nullptr;
    ASSERT_TRUE(turned);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(picked_running);  // the repeat came between the two pushes
    EXPECT_EQ(*answer, "accepted Am Board empfangen");
    // The repeat waits until the picked command is done and gets the stored result: the cloud's
    // last word on the start is its final result.
    until_idle();
    std::vector<std::string> of_start;
    for (const auto& line : drain()) {
      if (line.rfind(start + " ", 0) == 0) of_start.push_back(line);
    }
    // Two identical lines: the ended result itself and its replay for the accepted repeat.
    EXPECT_EQ(of_start, std::vector<std::string>(2, ended));
    EXPECT_FALSE(cloud->commands.contents.running_request_id);
  }
}

TEST_F(RemoteCommandTest, SignOutEndsTheRunningCommandStoredButNotPushed) {
  const auto start = send("start");
  ASSERT_TRUE(turn());
  drain();
  // Dropping the session stands for a sign-out: the running command is stored as AUTH_CHANGED, and
  // drain, reading the fixture's cloud, finds nothing pushed.
  state->cloud.reset();
  ASSERT_TRUE(turn());
  EXPECT_FALSE(state->remote_command);
  EXPECT_EQ(stored(start)["message"], "AUTH_CHANGED");
  EXPECT_TRUE(drain().empty());
}

TEST_F(RemoteCommandTest, UpdateInstallEndsTheCommandAlsoWhenStoringFails) {
  sim.control(Json{{"camera", {{"index", 1}, {"frame_age_ms", 5000}}}});  // starts stay unready
  const auto start = send("start");
  ASSERT_TRUE(turn());
  drain();
  // The command is ended with the update text, pushed and stored.
  ASSERT_TRUE(end_remote_command_for_update(*state));
  EXPECT_FALSE(state->remote_command);
  EXPECT_EQ(drain(), std::vector<std::string>{start + " failed Durch Update-Installation beendet."});
  EXPECT_EQ(stored(start)["message"], "Durch Update-Installation beendet.");
  EXPECT_FALSE(cloud->commands.contents.running_request_id);
  EXPECT_TRUE(end_remote_command_for_update(*state));  // nothing running: nothing happens
  EXPECT_TRUE(drain().empty());

  // Storing fails (the table is gone): the error comes back, yet the cloud gets the result and
  // the running request id is cleared.
  const auto second = send("start");
  ASSERT_TRUE(turn());
  ASSERT_TRUE(state->remote_command);
  drain();
  // Dropping the table makes the next store fail with an error naming it.
  ASSERT_EQ(sqlite3_exec(state->command_store->connection(), "DROP TABLE board_commands", nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto st = end_remote_command_for_update(*state);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("board_commands"), std::string::npos) << st.error().message;
  EXPECT_FALSE(state->remote_command);
  EXPECT_EQ(drain(), std::vector<std::string>{second + " failed Durch Update-Installation beendet."});
  EXPECT_FALSE(cloud->commands.contents.running_request_id);
}

TEST_F(RemoteCommandTest, AStoreFailureOfAFinalResultIsFatal) {
  send("start");
  ASSERT_TRUE(turn());
  // With status answering an error and the table gone, the step returns an error because a final
  // result cannot be stored.
  sim.control(Json{{"reply", {{"command", "status"}, {"with", {{"error", "GONE"}}}}}});
  ASSERT_EQ(sqlite3_exec(state->command_store->connection(), "DROP TABLE board_commands", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_FALSE(turn());
}

}  // namespace
}  // namespace kv77
