#include <gtest/gtest.h>

#include <set>

#include "common/settings.hpp"
#include "service/dispatcher.hpp"
#include "service_fixture.hpp"

namespace kv77 {
namespace {

using testing::CapturedOutput;
using testing::FakeCloud;
using testing::fixture_library;
using testing::make_state;
using testing::signed_in_cloud;

struct DispatcherTest : ::testing::Test {
  CapturedOutput out;
  ManualClock clock;
  std::unique_ptr<testing::OwnedState> state = make_state(fixture_library("good"), out.writer(), clock);

  Result<Json> run(const std::string& command, Json request = Json::object()) {
    if (!command.empty()) request["command"] = command;
    return dispatch_command(*state, request, command);
  }
  std::string error_of(const std::string& command) {
    auto r = run(command);
    return r ? std::string("<ok>") : r.error().message;
  }
};

TEST_F(DispatcherTest, GatesApplyInOrder) {
  ASSERT_TRUE(state);
  // Without sign-in: only status, stop and surround pass; unknown and empty commands reach the table.
  EXPECT_EQ(error_of("start"), "Bitte zuerst anmelden");
  EXPECT_EQ(error_of("diagnostics"), "Bitte zuerst anmelden");
  EXPECT_EQ(error_of(""), "UNKNOWN_COMMAND");
  EXPECT_EQ(error_of("bogus"), "UNKNOWN_COMMAND");
  EXPECT_EQ(error_of("status"), "<ok>");
  EXPECT_EQ(error_of("stop"), "<ok>");
  EXPECT_EQ(error_of("surround"), "<ok>");

  // A pending sign-in is not enough.
  auto cloud = std::make_shared<FakeCloud>();
  cloud->state.auth_pending = true;
  state->cloud = cloud;
  EXPECT_EQ(error_of("restart"), "Bitte zuerst anmelden");

  // A remote command running: gate 1 comes first, also for unknown and empty commands.
  state->remote_command = RunningRemoteCommand{};
  EXPECT_EQ(error_of(""), "Fernsteuerung arbeitet gerade. Bitte Abschluss abwarten.");
  EXPECT_EQ(error_of("stop"), "Fernsteuerung arbeitet gerade. Bitte Abschluss abwarten.");
  EXPECT_EQ(error_of("reset_all"), "Fernsteuerung arbeitet gerade. Bitte Abschluss abwarten.");
  EXPECT_EQ(error_of("status"), "<ok>");
  EXPECT_EQ(error_of("update_install"), "Bitte zuerst anmelden");  // passes gate 1, refused by gate 2
  state->remote_command.reset();

  // Signed in, not the administrator.
  state->cloud = signed_in_cloud("12345");
  ASSERT_NE(settings().admin_account, "12345");
  EXPECT_EQ(error_of("reset_all"), "Nur für den Admin verfügbar");

  // Update preparation refuses the board commands and unknown ones, not the account commands.
  state->update_preparation = true;
  for (const char* c : {"status", "stop", "surround", "restart", "calibrate", "start", "preview_start",
                        "quick_snapshot", "calibration_save", "manual_calibration", "calibration_snapshot", "",
                        "bogus"}) {
    EXPECT_EQ(error_of(c), "Update-Installation wird vorbereitet") << c;
  }
  for (const char* c : {"update_install", "update_install_cancel", "preferences_load", "wipe_local",
                        "activate_calibration", "diagnostics"}) {
    EXPECT_NE(error_of(c), "Update-Installation wird vorbereitet") << c;
  }
}

TEST_F(DispatcherTest, CommandTableFlags) {
  // The eight commands that pass while a remote command runs.
  const std::set<std::string> busy_ok = {"status",        "diagnostics",    "diagnostics_export",
                                         "update_check",  "round_reports",  "update_install",
                                         "preferences_load", "update_install_cancel"};
  const std::set<std::string> no_sign_in = {"status", "stop", "surround"};
  for (const char* c :
       {"status", "stop", "surround", "restart", "start", "preview_start", "calibrate", "quick_snapshot",
        "calibration_snapshot", "manual_calibration", "calibration_save", "activate_calibration", "reset_all",
        "wipe_local", "legal_accept", "workflow_save", "engine_options_save", "preferences_load",
        "preferences_save", "round_reports", "update_check", "update_download", "update_install",
        "update_install_cancel", "diagnostics", "diagnostics_export"}) {
    const CommandRule* rule = find_command_rule(c);
    ASSERT_NE(rule, nullptr) << c;
    EXPECT_EQ(rule->passes_busy, busy_ok.count(c) == 1) << c;
    EXPECT_EQ(rule->needs_sign_in, no_sign_in.count(c) == 0) << c;
  }
  EXPECT_EQ(find_command_rule("snapshot"), nullptr);  // answered by the loop, not the table
}

TEST_F(DispatcherTest, ForwardedCommandsGoWholeAndChangeState) {
  // The fixture echoes the request, so the result shows exactly what the runtime received.
  Json request = {{"command", "surround"}, {"id", {{"a", 1}}}, {"extra", 2.5}};
  auto r = dispatch_command(*state, request, "surround");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(to_compact(*r), R"({"command":"surround","extra":2.5,"id":{"a":1}})");

  state->board_active = true;
  state->last_detection = Json{{"x", 1}};
  ASSERT_TRUE(run("stop").has_value());
  EXPECT_FALSE(state->board_active);
  EXPECT_TRUE(state->last_detection.is_null());
  EXPECT_EQ(to_compact(state->status_snapshot), R"({"status":"STOPPED"})");

  // restart: active on success, inactive when the runtime fails.
  state->cloud = signed_in_cloud();
  ASSERT_TRUE(run("restart").has_value());
  EXPECT_TRUE(state->board_active);
  auto failed = run("restart", Json{{"marker", "error_null"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, R"(Runtime: {"error":null,"x":1})");
  EXPECT_FALSE(state->board_active);

  // A failing stop leaves the board as it was.
  state->board_active = true;
  EXPECT_FALSE(run("stop", Json{{"marker", "error_null"}}).has_value());
  EXPECT_TRUE(state->board_active);
}

}  // namespace
}  // namespace kv77
