/*
 * Tests the start and preview_start commands as they pass through dispatch_command to a simulated
 * runtime library, with a fake cloud account signed in. SetUp writes three reference pictures into
 * the state's folder and records the SHA-256 of each picture's text, so good_config() yields a
 * configuration that passes every check. Each case alters one key and expects one exact error
 * text. sim.mark() before every dispatch limits the helpers to the runtime requests and library
 * exports of that one command. The tests also check what a start changes in the state:
 * board_active, start_counter, session_text, the status snapshot and runtime_config.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/crypto.hpp"
#include "platform/files.hpp"
#include "preferences/preferences.hpp"
#include "preferences/profile.hpp"
#include "service/dispatcher.hpp"
#include "service_fixture.hpp"
#include "sim_env.hpp"

namespace kv77 {
namespace {

using testing::CapturedOutput;
using testing::SimEnv;

// The simulated library's three cameras: same USB model, named "KV77 Board Camera 1" to "3".
const char* kBindings[] = {"path=\\\\?\\USB#VID_4B37&PID_0077&MI_00#7&2C5D1E0&0&0000#{6A3F1C20-77B0-4D2E-9C11-0B7700000001}\\GLOBAL",
                           "1 | KV77 Board Camera 2", "2 | KV77 Board Camera 3"};

// Fixture for one board-start test: a state bound to the simulated library, a manual clock,
// captured output and a signed-in fake cloud.
struct BoardStartTest : ::testing::Test {
  CapturedOutput out;
  ManualClock clock;
  std::unique_ptr<testing::OwnedState> state;
  SimEnv& sim = SimEnv::get();
  // Account "4711" is the cloud's state.owner, which picks the profile directory that save_prefs
  // writes to and the start reads from.
  std::shared_ptr<testing::FakeCloud> cloud = testing::signed_in_cloud("4711");
  // references and digests share one order: digest i is the hash of the exact text written to
  // CAM_i.png, so the two lists in good_config() agree.
  std::vector<std::filesystem::path> references;
  Json digests = Json::array();

  // An ASSERT failure in SetUp ends the test before its body runs, so no test works with a null
  // state.
  void SetUp() override {
    state = testing::make_state(KV77_SIM_LIB, out.writer(), clock);
    ASSERT_TRUE(state);
    state->library_path = KV77_SIM_LIB;
    state->cloud = cloud;
    for (int i = 1; i <= 3; ++i) {
      const auto path = state->folder / ("CAM_" + std::to_string(i) + ".png");
      // The temporary stream is destroyed at the end of the statement, which flushes and closes
      // the file before any command reads it.
      std::ofstream(path) << "picture " << i;
      references.push_back(path);
      digests.push_back(sha256_hex("picture " + std::to_string(i)));
    }
  }

  // Configuration that passes every start check: three hashes and three paths in the same order,
  // and the exact upper-case review and lens values that the cases below reject in other forms.
  Json good_config() const {
    Json refs = Json::array();
    for (const auto& r : references) refs.push_back(r.string());
    return Json{{"width", 1280},      {"height", 720},          {"fps", 30},
                {"fourcc", "MJPG"},   {"reference_sha256", digests}, {"references", refs},
                {"reference_review", "CONFIRMED_EMPTY"}, {"lens_pipeline", "RAW"}};
  }
  // value() throws when the current owner yields no profile directory, so callers must have an
  // account signed in.
  void save_prefs(const Json& prefs) {
    ASSERT_TRUE(save_preferences(profile_dir(state->data_folder, cloud->state.owner).value(), prefs).has_value());
  }
  // Sets the command key itself, so a request never carries a stale command; mark() runs before
  // the dispatch so the sim's logs hold only this command.
  Result<Json> start(Json request, const char* command = "start") {
    request["command"] = command;
    sim.mark();
    return dispatch_command(*state, request, command);
  }
  // Maps success to the sentinel "<ok>", so a case that wrongly succeeds fails the comparison with
  // a readable value.
  std::string error_of(Json request, const char* command = "start") {
    auto r = start(std::move(request), command);
    return r ? std::string("<ok>") : r.error().message;
  }
  // Returns the last matching request since the mark, or a null Json when the runtime never saw
  // that command; tests use is_null() to prove a refused start never reached the runtime.
  Json last_runtime_request(const char* command) {
    Json found;
    for (const auto& r : sim.requests_since_mark())
      if (r.value("command", "") == command) found = r;
    return found;
  }
};

// Without local_test the web connection check fails first, even though the configuration is
// otherwise valid.
TEST_F(BoardStartTest, ChecksInOrderWithTheirTexts) {
  Json base = {{"config", good_config()}};
  // Not connected and not a local test.
  EXPECT_EQ(error_of(base), "Web-Verbindung noch nicht bereit. Bitte einen Moment warten und erneut starten.");
  base["local_test"] = true;

  // Each case names itself for the failure message, changes one thing in a copy of the config and
  // gives the exact expected error.
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string error;
  } cases[] = {
      {"two digests", [](Json& c) { c["reference_sha256"].erase(1); }, "REFERENCE_HASHES_INVALID"},
      {"path missing", [](Json& c) { c["references"][1] = 5; }, "REFERENCE_PATH_MISSING"},
      {"no references", [](Json& c) { c.erase("references"); }, "REFERENCE_PATH_MISSING"},
      {"upper-case digest",
       [](Json& c) {
         // Upper-casing one digest yields a hex string equal except for case; the expected error
         // shows the digest comparison is case-sensitive.
         std::string d = c["reference_sha256"][2];
         for (auto& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         c["reference_sha256"][2] = d;
       },
       "REFERENCE_CHANGED_AFTER_REVIEW"},
      {"digest not a text", [](Json& c) { c["reference_sha256"][0] = 1; }, "REFERENCE_CHANGED_AFTER_REVIEW"},
      {"not reviewed", [](Json& c) { c["reference_review"] = "PENDING"; }, "REFERENCE_OR_LENS_NOT_SUPPORTED"},
      {"lens lower case", [](Json& c) { c["lens_pipeline"] = "raw"; }, "REFERENCE_OR_LENS_NOT_SUPPORTED"},
      {"no digests, not reviewed",
       [](Json& c) {
         // With both the digest list and the review removed, the expected error is the review/lens
         // error rather than a digest error.
         c.erase("reference_sha256");
         c.erase("reference_review");
       },
       "REFERENCE_OR_LENS_NOT_SUPPORTED"},
      {"unknown camera", [](Json& c) { c["device_bindings"] = Json::array({"0 | Other Camera"}); },
       "Gespeicherte Kamera fehlt oder ist nicht eindeutig: 0 | Other Camera"},
      {"ambiguous usb model", [](Json& c) { c["device_bindings"] = Json::array({"usb=4B37:0077"}); },
       "Gespeicherte Kamera fehlt oder ist nicht eindeutig: usb=4B37:0077"},
      {"binding not a text", [](Json& c) { c["device_bindings"] = Json::array({7}); }, "Ungültige Kamerazuordnung"},
  };
  // Each case starts from a fresh copy of base, so changes never add up from one case to the next.
  for (const auto& c : cases) {
    Json request = base;
    c.change(request["config"]);
    EXPECT_EQ(error_of(request), c.error) << c.what;
    // A refused check must stop the command before it sends start to the runtime.
    EXPECT_TRUE(last_runtime_request("start").is_null()) << c.what;
  }
  // After all refusals the start state is unchanged: not active, counter at zero, session text
  // still at its value from before any start.
  EXPECT_FALSE(state->board_active);
  EXPECT_EQ(state->start_counter, 0u);
  EXPECT_EQ(state->session_text, "1-2");

  // Stored camera settings must match the configuration.
  save_prefs(Json{{"cameras", {{"device_bindings", Json::array({"a", "b", "c"})}, {"width", 1280}}}});
  // Stored camera settings (bindings a, b, c) differ from the config's cameras, so the start asks
  // for a new calibration instead of running.
  EXPECT_EQ(error_of(base), "Kameraeinstellungen geändert. Bitte mit den gespeicherten Einstellungen neu kalibrieren.");
}

// A start that passes every check sends the completed configuration and opens a new session.
TEST_F(BoardStartTest, SuccessfulStartCompletesConfigAndStartsANewSession) {
  // adaptive_threshold is saved as true here, but the sent config holds false because this account
  // is not the administrator.
  save_prefs(Json{{"settle_ms", 100}, {"adaptive_threshold", true}, {"plant_mode", true}, {"lock_camera", false}});
  Json config = good_config();
  config["device_bindings"] = Json::array({kBindings[0], kBindings[1], kBindings[2]});
  // A leftover dart signature, which a successful start must clear.
  state->darts.signatures["old"] = {};
  auto reply = start(Json{{"id", 9}, {"local_test", true}, {"config", config}});
  ASSERT_TRUE(reply.has_value()) << reply.error().message;

  const Json sent = last_runtime_request("start");
  ASSERT_TRUE(sent.is_object());
  EXPECT_EQ(sent["id"], 9);
  EXPECT_EQ(sent["local_test"], true);
  const Json& c = sent["config"];
  // Each binding resolves to a device index of the simulated library, sent as text in binding
  // order.
  EXPECT_EQ(to_compact(c["devices"]), R"(["0","1","2"])");
  EXPECT_EQ(c["lock_camera"], false);
  EXPECT_EQ(c["settle_ms"], 100);
  EXPECT_EQ(c["plant_mode"], true);
  // dart_3d and auto_realign are not in the preferences or the request; the start adds them.
  EXPECT_EQ(c["dart_3d"], true);
  EXPECT_EQ(c["auto_realign"], true);
  EXPECT_EQ(c["adaptive_threshold"], false);  // not the administrator
  EXPECT_FALSE(c.contains("report_folder"));   // not a reporting account

  EXPECT_TRUE(state->board_active);
  EXPECT_TRUE(state->local_test);
  EXPECT_EQ(state->start_counter, 1u);
  // The new counter value is appended to the session text: "1-2" with counter 1 gives "1-2-1".
  EXPECT_EQ(state->session_text, "1-2-1");
  EXPECT_TRUE(state->darts.signatures.empty());
  EXPECT_EQ(to_compact(state->status_snapshot), R"({"status":"READY"})");
  // The state keeps exactly the config that was sent to the runtime.
  EXPECT_TRUE(json_equal(state->runtime_config, c));
  // The engine used for the device list was opened and released again.
  EXPECT_EQ(sim.exports_since_mark(),
            (std::vector<std::string>{"kv77_abi_info", "kv77_create", "kv77_capture_enumerate", "kv77_destroy"}));
}

// One account runs as administrator, the other not; both get a report folder under their own
// profile.
TEST_F(BoardStartTest, AdministratorAndReportingAccounts) {
  for (const char* account : {"10001", "11"}) {
    // Preferences are saved after the owner changes, because the profile directory depends on the
    // owner.
    cloud->state.owner = account;
    save_prefs(Json{{"adaptive_threshold", true}});
    auto reply = start(Json{{"local_test", true}, {"config", good_config()}});
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    const Json c = last_runtime_request("start")["config"];
    // Only "10001" keeps adaptive_threshold true; for "11" it is forced to false.
    EXPECT_EQ(c["adaptive_threshold"], std::string(account) == "10001") << account;
    EXPECT_EQ(c["report_folder"],
              (profile_dir(state->data_folder, account).value() / "round-reports").string())
        << account;
  }
}

// preview_start runs without the detection checks and keeps the session numbering.
TEST_F(BoardStartTest, PreviewStartSkipsTheDetectionChecks) {
  // A counter and session text set beforehand show that a preview neither increments nor rewrites
  // them.
  state->start_counter = 4;
  state->session_text = "1-2-4";
  auto reply = start(Json{{"config", nullptr}}, "preview_start");
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  const Json sent = last_runtime_request("preview_start");
  // A null config is replaced by a config holding only lock_camera set to true.
  EXPECT_EQ(to_compact(sent["config"]), R"({"lock_camera":true})");
  EXPECT_EQ(to_compact(state->status_snapshot), R"({"status":"PREVIEW_ONLY"})");
  EXPECT_TRUE(state->board_active);
  EXPECT_EQ(state->session_text, "1-2-4");
}

// A refused or failed start leaves board_active and the session text as they were.
TEST_F(BoardStartTest, RuntimeRefusalAndBrokenPreferencesChangeNothing) {
  // The sim answers the next start with an error object; the reply's error is "Runtime: " plus the
  // compact JSON.
  sim.control(Json{{"reply", {{"command", "start"}, {"with", {{"error", "NO_CAMERA"}}}}}});
  EXPECT_EQ(error_of(Json{{"local_test", true}, {"config", good_config()}}), R"(Runtime: {"error":"NO_CAMERA"})");
  EXPECT_FALSE(state->board_active);
  EXPECT_EQ(state->session_text, "1-2");

  // A preferences file cut short is the reply's error, for both commands.
  const auto profile = profile_dir(state->data_folder, "4711").value();
  std::filesystem::create_directories(profile);
  // A truncated JSON document, which cannot be parsed.
  std::ofstream(profile / "preferences.json") << "{\"lock_camera\": tr";
  // Only failure is checked here; the exact text depends on the parser's message.
  EXPECT_NE(error_of(Json{{"local_test", true}, {"config", good_config()}}), "<ok>");
  EXPECT_NE(error_of(Json{{"config", good_config()}}, "preview_start"), "<ok>");
  EXPECT_FALSE(state->board_active);
}

}  // namespace
}  // namespace kv77
