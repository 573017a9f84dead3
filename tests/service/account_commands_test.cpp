/*
 * Tests the service dispatcher's account commands against a simulated runtime and a fake cloud
 * signed in as 4711. Each run call sets the command name, marks the simulator so that only
 * requests sent during that call are inspected, and dispatches. Outcomes are checked in the
 * replies, in the state and in the preferences and files left in the data folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "preferences/preferences.hpp"
#include "preferences/profile.hpp"
#include "service/dispatcher.hpp"
#include "service_fixture.hpp"
#include "sim_env.hpp"

namespace kv77 {
namespace {

using testing::SimEnv;

struct AccountCommandsTest : ::testing::Test {
  testing::CapturedOutput out;
  ManualClock clock;
  std::unique_ptr<testing::OwnedState> state;
  SimEnv& sim = SimEnv::get();
  // The fake cloud decides the account, and profile and stored_prefs read account 4711's data.
  std::shared_ptr<testing::FakeCloud> cloud = testing::signed_in_cloud("4711");

  void SetUp() override {
    state = testing::make_state(KV77_SIM_LIB, out.writer(), clock);
    ASSERT_TRUE(state);
    state->cloud = cloud;
  }
  Result<Json> run(const char* command, Json request = Json::object()) {
    request["command"] = command;
    sim.mark();
    return dispatch_command(*state, request, command);
  }
  std::filesystem::path profile() const { return profile_dir(state->data_folder, "4711").value(); }
  Json stored_prefs() const { return load_preferences(state->data_folder, "4711").value(); }
};

TEST_F(AccountCommandsTest, EngineOptionsSaveInactiveAndLive) {
  auto saved = run("engine_options_save", Json{{"dart_3d", false}, {"settle_ms", 100}});
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ((*saved)["applied_live"], false);
  EXPECT_EQ((*saved)["saved"], true);
  // While the board is inactive, options are only saved and nothing reaches the runtime.
  EXPECT_TRUE(sim.requests_since_mark().empty());
  EXPECT_EQ(stored_prefs()["settle_ms"], 100);

  // settle_ms takes only 100 or 200; a refused value leaves the stored 100 untouched.
  EXPECT_EQ(run("engine_options_save", Json{{"settle_ms", 150}}).error().message, "Ruhezeit nur 100 oder 200 ms");
  EXPECT_EQ(stored_prefs()["settle_ms"], 100);

  state->board_active = true;
  state->runtime_config = Json{{"width", 1280}};
  // With the board active, the options go out in one options request. lock_camera is kept out of
  // that request yet merged into runtime_config with plant_mode, and the existing width stays.
  auto live = run("engine_options_save", Json{{"plant_mode", true}, {"lock_camera", false}});
  ASSERT_TRUE(live.has_value()) << live.error().message;
  EXPECT_EQ((*live)["applied_live"], true);
  const auto sent = sim.requests_since_mark();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["command"], "options");
  EXPECT_EQ(sent[0]["plant_mode"], true);
  EXPECT_FALSE(sent[0].contains("lock_camera"));
  EXPECT_EQ(state->runtime_config["lock_camera"], false);
  EXPECT_EQ(state->runtime_config["plant_mode"], true);
  EXPECT_EQ(state->runtime_config["width"], 1280);

  // A runtime refusal is the reply's error; the preferences stay saved.
  sim.control(Json{{"reply", {{"command", "options"}, {"with", {{"error", "BUSY"}}}}}});
  EXPECT_EQ(run("engine_options_save", Json{{"auto_realign", false}}).error().message, R"(Runtime: {"error":"BUSY"})");
  EXPECT_EQ(stored_prefs()["auto_realign"], false);
}

TEST_F(AccountCommandsTest, LegalWorkflowAndPreferences) {
  // The string "true" is saved but does not allow calibration sharing; the next call shows that
  // the JSON boolean does.
  ASSERT_EQ(to_compact(run("legal_accept", Json{{"share_calibration_samples", "true"}}).value()),
            R"({"saved":true,"version":"2026-10-01"})");
  EXPECT_FALSE(calibration_sharing_allowed(stored_prefs()));
  ASSERT_TRUE(run("legal_accept", Json{{"share_calibration_samples", true}}).has_value());
  EXPECT_TRUE(calibration_sharing_allowed(stored_prefs()));

  ASSERT_EQ(to_compact(run("workflow_save", Json{{"auto_start", true}, {"local_test", 1}}).value()),
            R"({"saved":true})");
  auto loaded = run("preferences_load");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ((*loaded)["profile_root"], profile().string());

  state->board_active = true;
  // Preferences cannot be saved while the board is active.
  EXPECT_EQ(run("preferences_save", Json{{"config", Json::object()}}).error().message, "Kameras zuerst stoppen");
}

TEST_F(AccountCommandsTest, ResetWipeAndRoundReports) {
  ASSERT_TRUE(save_preferences(profile(), Json{{"dart_3d", false}}).has_value());
  state->board_active = true;
  auto reset = run("reset_all");
  // Account 4711 is refused; after the cloud's owner becomes 10001, reset_all succeeds.
  EXPECT_EQ(reset.error().message, "Nur für den Admin verfügbar");
  cloud->state.owner = "10001";
  ASSERT_TRUE(save_preferences(profile_dir(state->data_folder, "10001").value(), Json{{"x", 1}}).has_value());
  reset = run("reset_all");
  ASSERT_TRUE(reset.has_value()) << reset.error().message;
  EXPECT_EQ((*reset)["reset"], true);
  // The reply names a backup folder that contains a preferences.json.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path((*reset)["backup"].get<std::string>()) / "preferences.json"));
  EXPECT_FALSE(state->board_active);
  // Reset also stops the active board, sending exactly one stop command.
  EXPECT_EQ(sim.commands_since_mark(), std::vector<std::string>{"stop"});

  auto reports = run("round_reports");
  ASSERT_TRUE(reports.has_value());
  EXPECT_TRUE(std::filesystem::is_directory((*reports)["path"].get<std::string>()));
  EXPECT_TRUE(reports->contains("recorder"));

  // A session file is placed first, so its removal by wipe_local can be seen.
  std::ofstream(state->data_folder / "session.dpapi") << "blob";
  ASSERT_EQ(to_compact(run("wipe_local").value()), R"({"wipe":true})");
  EXPECT_TRUE(cloud->stopped);
  // wipe_local stops the cloud and drops it from the state, then removes the session file and the
  // current owner's profile.
  EXPECT_FALSE(state->cloud);
  EXPECT_FALSE(std::filesystem::exists(state->data_folder / "session.dpapi"));
  EXPECT_FALSE(std::filesystem::exists(profile_dir(state->data_folder, "10001").value()));
  EXPECT_TRUE(std::filesystem::exists(profile()));  // another account's profile stays
}

}  // namespace
}  // namespace kv77
