/*
 * Tests the calibration commands as dispatch_command sends them to a simulated runtime: quick and
 * setup snapshots, calibrate with the upload of rejected samples, calibration_save,
 * activate_calibration and manual_calibration, plus the sample-metadata and date helpers. The
 * fixture starts a preview with a small three-camera configuration, marks the board active and
 * replaces start_calibration_upload with a recorder, so uploads are collected instead of started.
 * A snapshot creates a new folder under the profile's calibrations directory that becomes
 * state->calibration_samples.folder. A later rejected calibrate may upload that folder once,
 * depending on the signed-in account's sharing preferences. calibration_save reads the runtime's
 * result, writes native-config.json, prepares the runtime, stores the camera settings and only
 * then points the profile at the new file.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <regex>
#include <system_error>
#include <sstream>

#include "common/crypto.hpp"
#include "preferences/active_config.hpp"
#include "preferences/preferences.hpp"
#include "preferences/profile.hpp"
#include "service/calibration_commands.hpp"
#include "service/dispatcher.hpp"
#include "service_fixture.hpp"
#include "sim_env.hpp"

namespace kv77 {
namespace {

namespace fs = std::filesystem;
using testing::CapturedOutput;
using testing::SimEnv;

// Reads the whole file in binary mode, so the text compared or hashed is byte-for-byte the file's
// content.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One recorded call of the upload hook, holding its three arguments.
struct Upload {
  fs::path data_folder;
  fs::path sample_folder;
  Json metadata;
};

// Fixture with a preview already running, an active board and uploads recorded rather than
// started.
struct CalibrationTest : ::testing::Test {
  CapturedOutput out;
  ManualClock clock;
  std::unique_ptr<testing::OwnedState> state;
  SimEnv& sim = SimEnv::get();
  std::shared_ptr<testing::FakeCloud> cloud = testing::signed_in_cloud("4711");
  std::vector<Upload> uploads;

  // The configuration the board runs with: small pictures, three distinct cameras.
  const Json config = Json::parse(
      R"({"device_bindings":["0 | KV77 Board Camera 1","1 | KV77 Board Camera 2","2 | KV77 Board Camera 3"],
          "fourcc":"MJPG","fps":30,"height":120,"width":160})");

  // preview_start goes straight to the runtime rather than through dispatch, so the fields that a
  // dispatched start would set are set here by hand.
  void SetUp() override {
    state = testing::make_state(KV77_SIM_LIB, out.writer(), clock);
    ASSERT_TRUE(state);
    state->library_path = KV77_SIM_LIB;
    state->cloud = cloud;
    record_uploads();
    ASSERT_TRUE(state->runtime.call(Json{{"command", "preview_start"}, {"config", config}}).has_value());
    state->runtime_config = config;
    state->board_active = true;
  }

  void record_uploads() {
    // Captures this, so uploads land in this fixture's vector; the hook must be installed again
    // after a test replaces or clears it.
    state->start_calibration_upload = [this](fs::path data_folder, fs::path sample_folder, Json metadata) {
      uploads.push_back({std::move(data_folder), std::move(sample_folder), std::move(metadata)});
    };
  }
  std::string sample() const {
    return state->calibration_samples.folder ? state->calibration_samples.folder->string() : "<none>";
  }
  // value() throws when no profile can be formed for the account, for example an empty one.
  fs::path profile(const std::string& account = "4711") const {
    return profile_dir(state->data_folder, account).value();
  }
  void save_prefs(const Json& prefs, const std::string& account = "4711") {
    ASSERT_TRUE(save_preferences(profile(account), prefs).has_value());
  }
  // Uploads need both an accepted legal version and the opt-in; the "older legal terms" case shows
  // that an earlier accepted version is not enough.
  void allow_sharing(const std::string& account = "4711") {
    save_prefs(Json{{"legal_accepted_version", "2026-10-01"}, {"share_calibration_samples", true}}, account);
  }
  // Sets the command and marks the sim before dispatching, like the board-start helpers.
  Result<Json> run(const std::string& command, Json request = Json::object()) {
    request["command"] = command;
    sim.mark();
    return dispatch_command(*state, request, command);
  }
  std::string error_of(const std::string& command, Json request = Json::object()) {
    auto r = run(command, std::move(request));
    return r ? std::string("<ok>") : r.error().message;
  }
  Json last_runtime_request(const std::string& command) const {
    Json found;
    for (const auto& r : sim.requests_since_mark())
      if (r.value("command", "") == command) found = r;
    return found;
  }
  // The runtime rejects the next `times` calibrations with this reply.
  void reject_calibrations(int times, Json camera = 1) {
    sim.control(Json{{"reply",
                      {{"command", "calibrate"},
                       {"times", times},
                       {"with",
                        {{"camera", camera},
                         {"calibration",
                          {{"accepted", false}, {"rejection", "SECTOR20_NOT_FOUND"}, {"geometry_valid", false},
                           {"orientation_required", true}}}}}}}});
  }
  // Returns the new sample folder, or an empty path when there is none.
  fs::path quick_snapshot() {
    auto r = run("quick_snapshot", Json{{"empty_confirmed", true}});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return state->calibration_samples.folder.value_or(fs::path());
  }
};

// ---- snapshots ----

TEST_F(CalibrationTest, SnapshotFoldersAreNewFoldersOfTheProfile) {
  // Folder names are a prefix followed by a random version-4 UUID in lower-case hex, with the
  // variant digit 8, 9, a or b.
  const std::regex quick_name("quick-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex setup_name("setup-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

  // The extra key checks that the whole request is forwarded, not only the keys the command reads.
  auto first = run("quick_snapshot", Json{{"empty_confirmed", true}, {"extra", 5}});
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const Json sent = last_runtime_request("quick_snapshot");
  const fs::path first_folder = sent["folder"].get<std::string>();
  EXPECT_EQ(first_folder.parent_path().string(), (profile() / "calibrations").string());
  EXPECT_TRUE(std::regex_match(first_folder.filename().string(), quick_name)) << first_folder;
  EXPECT_EQ(sent["extra"], 5);  // every key of the request reaches the runtime
  EXPECT_EQ((*first)["status"], "CALIBRATION_FROZEN");
  // The runtime wrote the reference pictures into the folder that the service chose.
  EXPECT_TRUE(fs::is_regular_file(first_folder / "CAM_3.png"));
  EXPECT_EQ(sample(), first_folder.string());

  // A second quick snapshot gets a new folder, and that folder replaces the sample.
  ASSERT_TRUE(run("quick_snapshot", Json{{"empty_confirmed", true}}).has_value());
  const fs::path second_folder = last_runtime_request("quick_snapshot")["folder"].get<std::string>();
  EXPECT_NE(second_folder.string(), first_folder.string());
  EXPECT_EQ(sample(), second_folder.string());

  ASSERT_TRUE(run("calibration_snapshot", Json{{"empty_confirmed", true}}).has_value());
  const fs::path setup_folder = last_runtime_request("calibration_snapshot")["folder"].get<std::string>();
  EXPECT_EQ(setup_folder.parent_path().string(), (profile() / "calibrations").string());
  EXPECT_TRUE(std::regex_match(setup_folder.filename().string(), setup_name)) << setup_folder;
  EXPECT_EQ(sample(), setup_folder.string());

  // A snapshot the runtime fails still becomes the sample folder.
  sim.control(Json{{"reply", {{"command", "quick_snapshot"}, {"with", {{"error", "CAMERA_LOST"}}}}}});
  EXPECT_EQ(error_of("quick_snapshot", Json{{"empty_confirmed", true}}), R"(Runtime: {"error":"CAMERA_LOST"})");
  const fs::path failed_folder = last_runtime_request("quick_snapshot")["folder"].get<std::string>();
  EXPECT_EQ(sample(), failed_folder.string());
}

// Refused snapshots reach no runtime and keep the earlier sample.
TEST_F(CalibrationTest, SnapshotsWithoutAConfirmedEmptyBoardAreRefused) {
  // An existing sample, so the test can show that a refusal does not clear or replace it.
  const std::string before = quick_snapshot().string();
  struct Case {
    const char* command;
    Json request;
    const char* error;
  };
  // Only the boolean true counts as confirmation; the text "true" and the number 1 are refused,
  // and each command has its own message.
  const Case cases[] = {
      {"quick_snapshot", Json::object(), "Schnellkalibrierung bestätigt ein leeres Board. Bitte alle Pfeile entfernen."},
      {"quick_snapshot", Json{{"empty_confirmed", "true"}},
       "Schnellkalibrierung bestätigt ein leeres Board. Bitte alle Pfeile entfernen."},
      {"quick_snapshot", Json{{"empty_confirmed", 1}},
       "Schnellkalibrierung bestätigt ein leeres Board. Bitte alle Pfeile entfernen."},
      {"calibration_snapshot", Json{{"empty_confirmed", false}},
       "Bitte erst alle Pfeile entfernen und das leere Board bestätigen"},
      {"calibration_snapshot", Json{{"empty_confirmed", "true"}, {"seed_saved", true}},
       "Bitte erst alle Pfeile entfernen und das leere Board bestätigen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + to_compact(c.request));
    EXPECT_EQ(error_of(c.command, c.request), c.error);
    // Refusal happens before any runtime request.
    EXPECT_TRUE(sim.requests_since_mark().empty());
    EXPECT_EQ(sample(), before);
  }
  // Without a signed-in account the profile cannot be formed.
  state->cloud = testing::signed_in_cloud("");
  EXPECT_EQ(error_of("quick_snapshot", Json{{"empty_confirmed", true}}), "Bitte zuerst anmelden");
  EXPECT_EQ(sample(), before);
}

// A setup snapshot carries the active saved configuration as seed only when it was made with the
// same cameras.
TEST_F(CalibrationTest, SetupSnapshotIsSeededWithTheSavedCalibrationOfTheSameCameras) {
  const fs::path saved = profile() / "calibrations" / "old" / "native-config.json";
  fs::create_directories(saved.parent_path());
  Json saved_config = config;
  saved_config["calibrations"] = Json::array({1, 2, 3});
  std::ofstream(saved) << to_pretty(saved_config);

  auto seed_sent = [&](Json request) {
    request["empty_confirmed"] = true;
    auto r = run("calibration_snapshot", request);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    const Json sent = last_runtime_request("calibration_snapshot");
    return sent.contains("seed") ? sent["seed"] : Json("<none>");
  };

  // No active calibration yet.
  EXPECT_EQ(seed_sent(Json{{"seed_saved", true}}), "<none>");

  // Points the account at the saved file; from now on a boolean seed_saved sends its content
  // whole.
  ASSERT_TRUE(set_active_config(state->data_folder, "4711", saved.string()).has_value());
  EXPECT_TRUE(json_equal(seed_sent(Json{{"seed_saved", true}}), saved_config));
  // seed_saved must be the boolean true; text or absence means no seed.
  EXPECT_EQ(seed_sent(Json{{"seed_saved", "true"}}), "<none>");
  EXPECT_EQ(seed_sent(Json::object()), "<none>");

  // Made with other cameras (strict comparison: 30.0 is not 30), or not readable as JSON: no seed.
  state->runtime_config["fps"] = 30.0;
  EXPECT_EQ(seed_sent(Json{{"seed_saved", true}}), "<none>");
  state->runtime_config = config;
  // A saved file that no longer parses drops the seed silently instead of failing the snapshot.
  std::ofstream(saved) << "{not json";
  EXPECT_EQ(seed_sent(Json{{"seed_saved", true}}), "<none>");

  // Preferences that cannot be read end the command, but only when a seed is asked for.
  std::ofstream(profile() / "preferences.json") << "[1,";
  auto broken = run("calibration_snapshot", Json{{"empty_confirmed", true}, {"seed_saved", true}});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message, parse_json("[1,").error().message);
  EXPECT_TRUE(sim.requests_since_mark().empty());
  // Without a seed request the preferences are not read, so the broken file does not matter.
  EXPECT_EQ(seed_sent(Json{{"seed_saved", false}}), "<none>");
}

// ---- calibrate and the upload of rejected samples ----

TEST_F(CalibrationTest, RejectedCalibrationUploadsTheSampleOncePerFolder) {
  allow_sharing();
  // Before any snapshot of this run: nothing to upload.
  reject_calibrations(1);
  auto early = run("calibrate", Json{{"camera", 1}});
  ASSERT_TRUE(early.has_value()) << early.error().message;
  EXPECT_EQ((*early)["calibration"]["accepted"], false);
  EXPECT_TRUE(uploads.empty());

  const fs::path folder = quick_snapshot();
  // A fixed wall-clock second makes created_day in the metadata predictable.
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'599)));  // 2025-12-31 23:59:59
  // Two rejections of one folder lead to one upload; the second finds the folder already handled.
  reject_calibrations(2);
  ASSERT_TRUE(run("calibrate", Json{{"camera", 1}}).has_value());
  ASSERT_TRUE(run("calibrate", Json{{"camera", 1}}).has_value());
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].data_folder.string(), state->data_folder.string());
  EXPECT_EQ(uploads[0].sample_folder.string(), folder.string());
  // The metadata's camera is the runtime's index plus one (1 becomes 2); width and height come
  // from the running config; reason, geometry_valid and orientation_required come from the
  // rejection.
  EXPECT_EQ(to_compact(uploads[0].metadata),
            R"({"app_version":"0.55.79","camera":2,"created_day":"2025-12-31","geometry_valid":false,"height":120,)"
            R"("image_space":"RAW_CAPTURE_PNG","orientation_required":true,"reason":"SECTOR20_NOT_FOUND",)"
            R"("schema":"korvane77-calibration-sample-v1","width":160})");

  // A new snapshot is a new sample.
  const fs::path next = quick_snapshot();
  // The new folder is a new sample and uploads again on its first rejection.
  reject_calibrations(1);
  ASSERT_TRUE(run("calibrate", Json{{"camera", 1}}).has_value());
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].sample_folder.string(), next.string());
}

// Upload starts only for a reply with accepted exactly false, no extra "x" key in the request,
// sharing allowed under current terms, readable preferences and an installed hook.
TEST_F(CalibrationTest, UploadStartRule) {
  struct Case {
    const char* what;
    Json request;                          // the calibrate request
    Json reply;                            // the runtime's reply
    std::function<void(CalibrationTest&)> before;
    bool uploads;
  };
  // A reply with accepted set to the boolean false, the only form that counts as rejected.
  const Json rejected = {{"camera", 0}, {"calibration", {{"accepted", false}}}};
  auto none = [](CalibrationTest&) {};
  const Case cases[] = {
      {"rejected", Json{{"camera", 0}}, rejected, none, true},
      {"x key", Json{{"camera", 0}, {"x", nullptr}}, rejected, none, false},
      {"x key false", Json{{"camera", 0}, {"x", false}}, rejected, none, false},
      {"accepted", Json{{"camera", 0}}, Json{{"calibration", {{"accepted", true}}}}, none, false},
      {"accepted missing", Json{{"camera", 0}}, Json{{"calibration", Json::object()}}, none, false},
      {"accepted as text", Json{{"camera", 0}}, Json{{"calibration", {{"accepted", "false"}}}}, none, false},
      {"calibration not an object", Json{{"camera", 0}}, Json{{"calibration", false}}, none, false},
      {"sharing not chosen", Json{{"camera", 0}}, rejected,
       [](CalibrationTest& t) {
         t.save_prefs(Json{{"legal_accepted_version", "2026-10-01"}, {"share_calibration_samples", false}});
       },
       false},
      {"older legal terms", Json{{"camera", 0}}, rejected,
       [](CalibrationTest& t) {
         t.save_prefs(Json{{"legal_accepted_version", "2025-01-01"}, {"share_calibration_samples", true}});
       },
       false},
      {"preferences unreadable", Json{{"camera", 0}}, rejected,
       [](CalibrationTest& t) { std::ofstream(t.profile() / "preferences.json") << "{"; }, false},
      {"no upload hook", Json{{"camera", 0}}, rejected,
       [](CalibrationTest& t) { t.state->start_calibration_upload = nullptr; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh recorder, sharing allowed and a new snapshot, so an earlier case's
    // upload cannot mark this folder as done.
    uploads.clear();
    record_uploads();
    allow_sharing();
    quick_snapshot();
    c.before(*this);
    sim.control(Json{{"reply", {{"command", "calibrate"}, {"with", c.reply}}}});
    auto r = run("calibrate", c.request);
    // Every case succeeds: the upload decision never turns the command into an error, even with
    // unreadable preferences.
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // The reply is passed on unchanged, whether an upload started or not.
    EXPECT_TRUE(json_equal(*r, c.reply));  // the reply is the runtime's, upload or not
    EXPECT_EQ(uploads.size(), c.uploads ? 1u : 0u);
  }

  // A failing runtime call starts nothing.
  uploads.clear();
  record_uploads();
  allow_sharing();
  quick_snapshot();
  // A runtime error ends the command before any upload check.
  sim.control(Json{{"reply", {{"command", "calibrate"}, {"with", {{"error", "NO_FRAME"}}}}}});
  EXPECT_EQ(error_of("calibrate", Json{{"camera", 0}}), R"(Runtime: {"error":"NO_FRAME"})");
  EXPECT_TRUE(uploads.empty());
}

// The sample belongs to the account that took it; another account, or signing out, loses it.
TEST_F(CalibrationTest, AnotherAccountNeverUploadsTheSample) {
  allow_sharing("4711");
  allow_sharing("4712");
  quick_snapshot();

  // Another account signed in: its rejected calibration does not upload the first one's pictures,
  // and the sample is forgotten for good.
  state->cloud = testing::signed_in_cloud("4712");
  reject_calibrations(1);
  ASSERT_TRUE(run("calibrate", Json{{"camera", 1}}).has_value());
  EXPECT_TRUE(uploads.empty());
  // With a different account signed in, the sample is cleared.
  forget_calibration_sample_of_other_account(*state);
  EXPECT_FALSE(state->calibration_samples.folder.has_value());
  // The first account comes back, but the sample was cleared, so nothing is uploaded.
  state->cloud = cloud;
  reject_calibrations(1);
  ASSERT_TRUE(run("calibrate", Json{{"camera", 1}}).has_value());
  EXPECT_TRUE(uploads.empty());

  // Signing out forgets the sample; the same account signing in again does not get it back.
  quick_snapshot();
  // Same account still signed in: the sample is kept.
  forget_calibration_sample_of_other_account(*state);  // still signed in: kept
  EXPECT_TRUE(state->calibration_samples.folder.has_value());
  // A reset cloud counts as signed out, and the sample is cleared.
  state->cloud.reset();
  forget_calibration_sample_of_other_account(*state);
  EXPECT_FALSE(state->calibration_samples.folder.has_value());
  state->cloud = testing::signed_in_cloud("4711");
  reject_calibrations(1);
  ASSERT_TRUE(run("calibrate", Json{{"camera", 1}}).has_value());
  EXPECT_TRUE(uploads.empty());

  // A sample folder outside the account's calibrations is never uploaded.
  state->calibration_samples.folder = state->data_folder / "elsewhere";
  state->calibration_samples.owner = "4711";
  reject_calibrations(1);
  ASSERT_TRUE(run("calibrate", Json{{"camera", 1}}).has_value());
  EXPECT_TRUE(uploads.empty());
}

// A hook that throws does not fail calibrate, and the folder stays pending until one start
// succeeds.
TEST_F(CalibrationTest, UploadThatCannotStartIsTriedAgainLater) {
  allow_sharing();
  const fs::path folder = quick_snapshot();
  int attempts = 0;
  state->start_calibration_upload = [&](fs::path, fs::path sample, Json) {
    // Only the first attempt throws; later ones record the sample.
    if (++attempts == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    uploads.push_back({{}, sample, {}});
  };
  reject_calibrations(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run("calibrate", Json{{"camera", 1}}).has_value());
  // Three rejections give two attempts: the failed one, the one that succeeded, then nothing
  // because the folder is done.
  EXPECT_EQ(attempts, 2);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].sample_folder.string(), folder.string());
}

// The camera number is the integer index plus one; non-integers and values whose sum does not fit
// a signed 64-bit integer become null.
TEST(CalibrationSample, MetadataCameraNumber) {
  struct Case {
    Json camera;
    Json expected;
  };
  // -1 maps to 0; 1.0, text and null are not integers; the int64 maximum and any larger unsigned
  // value have no representable successor, while the int64 minimum does.
  const Case cases[] = {
      {0, 1},
      {2, 3},
      {-1, 0},
      {1.0, nullptr},
      {"1", nullptr},
      {nullptr, nullptr},
      {std::numeric_limits<std::int64_t>::max() - 1, std::numeric_limits<std::int64_t>::max()},
      {std::numeric_limits<std::int64_t>::max(), nullptr},
      {static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), nullptr},
      {std::numeric_limits<std::uint64_t>::max(), nullptr},
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min() + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_compact(c.camera));
    // A null config and a one-letter day isolate the camera field.
    const Json meta = calibration_sample_metadata(Json{{"camera", c.camera}}, nullptr, "d");
    EXPECT_TRUE(json_equal(meta["camera"], c.expected)) << to_compact(meta["camera"]);
  }
  // Absent values are null; nothing of a configuration that is not an object is read.
  const Json meta = calibration_sample_metadata(Json::array(), Json::array({1}), "");
  EXPECT_EQ(to_compact(meta),
            R"({"app_version":"0.55.79","camera":null,"created_day":"","geometry_valid":null,"height":null,)"
            R"("image_space":"RAW_CAPTURE_PNG","orientation_required":null,"reason":null,)"
            R"("schema":"korvane77-calibration-sample-v1","width":null})");
}

TEST(CalibrationSample, CreatedDay) {
  EXPECT_EQ(iso_date_from_unix_seconds(0), "1970-01-01");
  // Times before the epoch clamp to the epoch day, as the one-second-earlier and five-days-earlier
  // cases show.
  EXPECT_EQ(iso_date_from_unix_seconds(-1), "1970-01-01");
  EXPECT_EQ(iso_date_from_unix_seconds(86399), "1970-01-01");
  EXPECT_EQ(iso_date_from_unix_seconds(951782400), "2000-02-29");
  // Century years follow the Gregorian rule, so this date lands on the day after 28 February.
  EXPECT_EQ(iso_date_from_unix_seconds(4107542400), "2100-03-01");  // 2100 is no leap year
  EXPECT_EQ(iso_date_from_unix_seconds(253402300799), "9999-12-31");
  // Years are not limited to four digits.
  EXPECT_EQ(iso_date_from_unix_seconds(253402300800), "10000-01-01");
  EXPECT_EQ(iso_date_from_unix_seconds(std::numeric_limits<std::int64_t>::max() / 1000), "292278994-08-17");

  ManualClock before_1970;
  before_1970.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(-5 * 86400)));
  EXPECT_EQ(today_iso_date(before_1970), "1970-01-01");
}

// ---- calibration_save ----

struct CalibrationSaveTest : CalibrationTest {
  fs::path folder;

  void SetUp() override {
    CalibrationTest::SetUp();
    ASSERT_TRUE(run("calibration_snapshot", Json{{"empty_confirmed", true}}).has_value());
    // value() fails the test if the snapshot left no sample folder.
    folder = state->calibration_samples.folder.value();
    for (int camera = 0; camera < 3; ++camera) ASSERT_TRUE(run("calibrate", Json{{"camera", camera}}).has_value());
  }
  // The active configuration path from the account's preferences; nullopt when the preferences
  // cannot be loaded or hold no such text.
  std::optional<std::string> active() {
    auto prefs = load_preferences(state->data_folder, "4711");
    return prefs ? json_string(*prefs, "active_config") : std::nullopt;
  }
};

TEST_F(CalibrationSaveTest, WritesTheConfigurationPreparesTheRuntimeAndActivatesIt) {
  // A manual save with review confirmed, which is the expected path for a setup snapshot.
  auto r = run("calibration_save", Json{{"reviewed", true}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const fs::path path = folder / "native-config.json";
  EXPECT_EQ(to_compact(*r), to_compact(Json{{"path", path.string()}}));

  // The configuration completes the running one; the runtime is prepared with exactly the file's content.
  auto written = parse_json(read_text(path));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ((*written)["calibration_method"], "KORVANE77_MANUAL_REVIEWED");
  EXPECT_EQ((*written)["width"], 160);
  EXPECT_EQ((*written)["references"][0], (folder / "CAM_1.png").string());
  // The stored digest is the hash of the picture file's actual bytes.
  EXPECT_EQ((*written)["reference_sha256"][0], sha256_hex(read_text(folder / "CAM_1.png")));
  EXPECT_TRUE(fs::is_regular_file(folder / "calibration-quality.json"));
  // Saving asks the runtime for its result and then for a prepared start, with nothing in between.
  EXPECT_EQ(sim.commands_since_mark(), (std::vector<std::string>{"calibration_result", "calibration_prepare_start"}));
  EXPECT_TRUE(json_equal(last_runtime_request("calibration_prepare_start")["config"], *written));

  // The camera keys of the running board became the account's camera settings; the pointer names the file.
  auto prefs = load_preferences(state->data_folder, "4711");
  ASSERT_TRUE(prefs.has_value());
  // The stored camera keys include a backend value that the fixture's config does not contain.
  EXPECT_EQ(to_compact((*prefs)["cameras"]),
            R"({"backend":700,"device_bindings":["0 | KV77 Board Camera 1","1 | KV77 Board Camera 2",)"
            R"("2 | KV77 Board Camera 3"],"fourcc":"MJPG","fps":30,"height":120,"width":160})");
  EXPECT_EQ(active(), path.string());
  // The pointer is both in the preferences and in a text file of the profile.
  EXPECT_EQ(read_text(profile() / "active-config.txt"), path.string());

  // An automatic save with its safety flag goes the same way (the quick path of the runtime).
  auto automatic = run("calibration_save", Json{{"automatic", true}, {"automatic_safe", true}});
  ASSERT_TRUE(automatic.has_value()) << automatic.error().message;
  EXPECT_TRUE(json_equal(*automatic, *r));
}

// Each refusal happens before anything is written, so no file, no temporary file, no prepare
// request and no pointer remain.
TEST_F(CalibrationSaveTest, RefusalsLeaveNoConfigurationBehind) {
  const char* kUnsafe =
      "Schnellkalibrierung benötigt ein bestätigtes Leerbild und drei gültige automatische Kalibrierungen. "
      "Manuelle Änderungen bitte im Einrichtungsassistenten prüfen und speichern.";
  const char* kUnreviewed = "Bitte die Spinnenüberlagerung aller drei Kameras prüfen";
  struct Case {
    const char* what;
    Json request;
    std::function<void(CalibrationSaveTest&)> before;
    std::string error;
  };
  auto none = [](CalibrationSaveTest&) {};
  // The runtime's own result with one change.
  auto result_with = [](std::function<void(Json&)> change) {
    return [change](CalibrationSaveTest& t) {
      auto real = t.state->runtime.call(Json{{"command", "calibration_result"}});
      ASSERT_TRUE(real.has_value());
      change(*real);
      t.sim.control(Json{{"reply", {{"command", "calibration_result"}, {"with", *real}}}});
    };
  };
  // An automatic save without the boolean safety flag is refused even when reviewed; a non-boolean
  // automatic is treated as a manual save that needs review.
  const Case cases[] = {
      {"automatic without its safety flag", Json{{"automatic", true}}, none, kUnsafe},
      {"automatic, safety flag as text", Json{{"automatic", true}, {"automatic_safe", "true"}, {"reviewed", true}},
       none, kUnsafe},
      {"not reviewed", Json::object(), none, kUnreviewed},
      {"reviewed as text", Json{{"reviewed", "true"}}, none, kUnreviewed},
      {"automatic as text is a manual save", Json{{"automatic", "true"}, {"automatic_safe", true}}, none, kUnreviewed},
      {"runtime has no result", Json{{"reviewed", true}},
       [](CalibrationSaveTest& t) {
         t.sim.control(Json{{"reply", {{"command", "calibration_result"}, {"with", {{"error", "CALIBRATION_NOT_FROZEN"}}}}}});
       },
       R"(Runtime: {"error":"CALIBRATION_NOT_FROZEN"})"},
      {"a camera not calibrated", Json{{"reviewed", true}},
       result_with([](Json& r) { r["reports"][1]["accepted"] = false; }), "Drei bestätigte Kalibrierungen erforderlich"},
      {"no folder", Json{{"reviewed", true}}, result_with([](Json& r) { r.erase("folder"); }), "Kalibrierordner fehlt"},
      {"two camera models", Json{{"reviewed", true}}, result_with([](Json& r) { r["camera_models"].erase(0); }),
       "Drei Kameramodelle erforderlich"},
      {"reference picture gone", Json{{"reviewed", true}},
       [](CalibrationSaveTest& t) { fs::rename(t.folder / "CAM_2.png", t.folder / "CAM_2.bak"); },
       std::strerror(ENOENT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before(*this);
    EXPECT_EQ(error_of("calibration_save", c.request), c.error);
    EXPECT_FALSE(fs::exists(folder / "native-config.json"));
    EXPECT_FALSE(fs::exists(folder / "native-config.tmp"));
    EXPECT_EQ(last_runtime_request("calibration_prepare_start"), Json());
    EXPECT_FALSE(active().has_value());
    // Restores the renamed picture so the following cases find all three.
    if (fs::exists(folder / "CAM_2.bak")) fs::rename(folder / "CAM_2.bak", folder / "CAM_2.png");
  }
}

// The configuration file is written first; a later failure keeps it but leaves the active pointer
// on the old file.
TEST_F(CalibrationSaveTest, FailuresAfterWritingKeepTheFilesAndTheOldActiveConfiguration) {
  const fs::path old_config = profile() / "calibrations" / "old" / "native-config.json";
  fs::create_directories(old_config.parent_path());
  std::ofstream(old_config) << to_pretty(config);
  ASSERT_TRUE(set_active_config(state->data_folder, "4711", old_config.string()).has_value());

  // The runtime refuses the prepared configuration: the files stay, nothing else changes.
  sim.control(Json{{"reply", {{"command", "calibration_prepare_start"}, {"with", {{"error", "INVALID_CONFIG"}}}}}});
  EXPECT_EQ(error_of("calibration_save", Json{{"reviewed", true}}), R"(Runtime: {"error":"INVALID_CONFIG"})");
  EXPECT_TRUE(fs::is_regular_file(folder / "native-config.json"));
  EXPECT_EQ(active(), old_config.string());
  EXPECT_FALSE(load_preferences(state->data_folder, "4711")->contains("cameras"));

  // Camera settings that cannot be stored: the pointer stays on the old configuration.
  state->runtime_config.erase("device_bindings");
  EXPECT_EQ(error_of("calibration_save", Json{{"reviewed", true}}), "Drei Kameras erforderlich");
  EXPECT_EQ(active(), old_config.string());
}

// ---- activate_calibration ----

TEST_F(CalibrationTest, ActivateCalibration) {
  const fs::path file = profile() / "calibrations" / "c1" / "native-config.json";
  fs::create_directories(file.parent_path());
  // Truncates each time so a case's content never mixes with the previous one.
  auto write = [&](const std::string& text) { std::ofstream(file, std::ios::trunc) << text; };

  struct Case {
    const char* what;
    Json request;
    std::string content;
    std::string error;
  };
  // The file must parse as a JSON object whose reference_review is exactly "CONFIRMED_EMPTY";
  // every other failure keeps its own message.
  const Case cases[] = {
      {"no path", Json::object(), "", "Kalibrierpfad fehlt"},
      {"path not a text", Json{{"path", 5}}, "", "Kalibrierpfad fehlt"},
      {"missing file", Json{{"path", (file.parent_path() / "nope.json").string()}}, "", std::strerror(ENOENT)},
      {"not JSON", Json{{"path", file.string()}}, "{\"reference_review\":", parse_json("{\"reference_review\":").error().message},
      {"review missing", Json{{"path", file.string()}}, "{}", "Leerbilder zuerst bestätigen"},
      {"review in other case", Json{{"path", file.string()}}, R"({"reference_review":"confirmed_empty"})",
       "Leerbilder zuerst bestätigen"},
      {"not an object", Json{{"path", file.string()}}, R"(["CONFIRMED_EMPTY"])", "Leerbilder zuerst bestätigen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.content);
    EXPECT_EQ(error_of("activate_calibration", c.request), c.error);
    // No refusal creates the pointer file.
    EXPECT_FALSE(fs::exists(profile() / "active-config.txt"));
  }

  // Carried out also while an update is being prepared; the path is stored as given.
  write(R"({"reference_review":"CONFIRMED_EMPTY"})");
  // activate_calibration still runs while an update is being prepared.
  state->update_preparation = true;
  // A path with a "." component shows that the path is stored without normalisation.
  const std::string given = (file.parent_path() / "." / "native-config.json").string();
  auto r = run("activate_calibration", Json{{"path", given}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(to_compact(*r), R"({"saved":true})");
  EXPECT_EQ(read_text(profile() / "active-config.txt"), given);
  // Activation only writes the pointer and never calls the runtime.
  EXPECT_TRUE(sim.requests_since_mark().empty());
  // The other calibration commands wait for the update.
  EXPECT_EQ(error_of("quick_snapshot", Json{{"empty_confirmed", true}}), "Update-Installation wird vorbereitet");
}

// The request is forwarded whole and the runtime's reply is returned.
TEST_F(CalibrationTest, ManualCalibrationIsForwardedWhole) {
  quick_snapshot();
  auto r = run("manual_calibration", Json{{"camera", 2}, {"points", Json::array({1, 2})}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)["camera"], 2);
  EXPECT_EQ(to_compact(last_runtime_request("manual_calibration")),
            R"({"camera":2,"command":"manual_calibration","points":[1,2]})");
  // Without a snapshot the runtime's error is the reply's error.
  ASSERT_TRUE(state->runtime.call(Json{{"command", "stop"}}).has_value());
  EXPECT_EQ(error_of("manual_calibration", Json{{"camera", 0}}), R"(Runtime: {"error":"CALIBRATION_NOT_FROZEN"})");
}

}  // namespace
}  // namespace kv77
