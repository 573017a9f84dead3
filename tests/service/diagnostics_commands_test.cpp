/*
 * Tests the diagnostics and diagnostics_export commands through dispatch_command, using the
 * simulated runtime's status reply, a fake signed-in cloud and a thread time source that the test
 * controls. The report combines runtime status, runtime config, last detection and cloud state.
 * Its load part is measured from thread CPU times and reused when asked again within 0.9 seconds.
 * Export writes the report as pretty JSON into the account's profile diagnostics folder and
 * refuses a link or a file in the folder's place. The saved session token, and texts shaped like
 * web tokens, are removed from the reply and the file, while ordinary values stay.
 */
#include "service/diagnostics_commands.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "preferences/profile.hpp"
#include "preferences/session_file.hpp"
#include "service/dispatcher.hpp"
#include "service_fixture.hpp"
#include "sim_env.hpp"

namespace kv77 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SimEnv;

// The session protection key of these tests lives in a temporary folder, set before the
// settings are first read.
const bool kKeyDirReady = [] {
  // mkdtemp fills in the X's. With overwrite 0, setenv keeps a KV77_KEY_DIR that is already set.
  // The lambda runs during static initialization, before any test reads settings.
  char tmpl[] = "/tmp/kv77-diag-keys-XXXXXX";
  if (const char* dir = ::mkdtemp(tmpl)) ::setenv("KV77_KEY_DIR", dir, 0);
  return true;
}();

// Used only as session data, to check that no part of it reaches the report.
const std::string kToken = "dG9rZW4tZnVlci1kaWFnbm9zZS10ZXN0cw.Sitzung_4711-abcdefXYZ";

// A process whose threads the test sets.
class FakeThreads final : public ThreadTimeSource {
 public:
  // CPU time per thread id, in 100 ns units. snapshots counts thread_ids calls, which lets tests
  // see how often the load was measured anew.
  std::map<std::uint32_t, std::uint64_t> totals;
  int snapshots = 0;
  std::optional<std::vector<std::uint32_t>> thread_ids() override {
    ++snapshots;
    std::vector<std::uint32_t> ids;
    for (const auto& [id, t] : totals) ids.push_back(id);
    return ids;
  }
  std::optional<std::uint64_t> cpu_time_100ns(std::uint32_t tid) override { return totals.at(tid); }
  std::optional<std::string> description(std::uint32_t tid) override {
    // Only thread 1 has a description.
    return tid == 1 ? std::optional<std::string>("kv77-dienst-erkennung") : std::nullopt;
  }
  std::uint32_t logical_cores() override { return 2; }
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct DiagnosticsCommandsTest : ::testing::Test {
  testing::CapturedOutput out;
  ManualClock clock;
  std::unique_ptr<testing::OwnedState> state;
  SimEnv& sim = SimEnv::get();
  std::shared_ptr<testing::FakeCloud> cloud = testing::signed_in_cloud("4711");
  FakeThreads threads;

  void SetUp() override {
    (void)kKeyDirReady;
    state = testing::make_state(KV77_SIM_LIB, out.writer(), clock);
    ASSERT_TRUE(state);
    cloud->state.board_id = "KV77-board";
    state->cloud = cloud;
    state->thread_times = &threads;
    // Both threads start at zero CPU time, so any later increase is the load measured.
    threads.totals = {{1, 0}, {2, 0}};
  }
  // Clears any scripted status reply so that later tests get the simulator's normal status.
  void TearDown() override { sim.control(Json{{"reply", {{"command", "status"}, {"clear", true}}}}); }
  Result<Json> run(const char* command, Json request = Json::object()) {
    request["command"] = command;
    // The mark lets commands_since_mark list only the runtime calls that this command made.
    sim.mark();
    return dispatch_command(*state, request, command);
  }
  fs::path diagnostics_folder() const { return profile_dir(state->data_folder, "4711").value() / "diagnostics"; }
};

TEST_F(DiagnosticsCommandsTest, ReportFromRuntimeStatusAndState) {
  // A fixed wall clock makes captured_at_unix_seconds predictable.
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1'760'000'000)));
  state->runtime_config = Json{{"width", 1280}, {"height", 720}, {"fps", 30},
                               {"device_bindings", {"usb#vid_046d&pid_0825#1", "index:1", nullptr}}};
  state->last_detection = Json{{"runtime_timing", {{"detect_ms", 12}}}, {"status", "DETECTION"}};
  auto r = run("diagnostics", Json{{"ui_cpu", 7}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The report needs exactly one runtime status call.
  EXPECT_EQ(sim.commands_since_mark(), (std::vector<std::string>{"status"}));
  const Json& report = *r;
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  // The keys come out in byte order.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "app_version", "cameras", "capture_requested", "captured_at_unix_seconds", "cloud",
                      "darts_detected", "engine_reason", "engine_running", "engine_status", "load", "media",
                      "recognition_timing", "remote_commands", "round_reports", "schema", "transport_timing",
                      "usb_note"}));
  EXPECT_EQ(report["captured_at_unix_seconds"], 1'760'000'000);
  EXPECT_EQ(report["engine_running"], false);  // the simulated board is not started
  EXPECT_EQ(report["cameras"][0]["usb_device"], "USB 046D:0825");
  EXPECT_EQ(report["cameras"][0]["state"], "Gestoppt");
  EXPECT_EQ(report["cameras"][1]["usb_device"], "Gerätetyp nicht gemeldet");
  EXPECT_EQ(to_compact(report["capture_requested"]), R"({"fps":30,"height":720,"width":1280})");
  EXPECT_EQ(to_compact(report["cloud"]), R"({"authenticated":true,"connected":false,"game_connected":false})");
  EXPECT_EQ(to_compact(report["transport_timing"]),
            R"({"ack_p50_ms":null,"ack_p95_ms":null,"oldest_pending_ms":null,"pending":0,"samples":0})");
  EXPECT_TRUE(report["media"].is_null());
  EXPECT_EQ(to_compact(report["remote_commands"]), "[]");
  EXPECT_EQ(to_compact(report["recognition_timing"]), R"({"detect_ms":12})");
  EXPECT_EQ(to_compact(report["round_reports"]), R"({"enabled":false,"folder":null})");
  EXPECT_EQ(report["load"]["engine"]["polls"], 0);
  EXPECT_EQ(report["load"]["ui_percent_of_one_core"], 7.0);
  // The first measurement has no earlier snapshot, so it spans 0 seconds.
  EXPECT_EQ(report["load"]["measured_seconds"], 0.0);
  EXPECT_EQ(report["load"]["thread_count"], 2);
  EXPECT_EQ(report["load"]["logical_cores"], 2);
}

TEST_F(DiagnosticsCommandsTest, TwiceWithinPointNineSecondsSameLoad) {
  auto first = run("diagnostics");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  clock.advance(500ms);
  threads.totals[1] += 2'000'000;
  auto second = run("diagnostics", Json{{"ui_cpu", "12"}});
  ASSERT_TRUE(second.has_value());
  // 500 ms later the load is reused without a new snapshot, so the added CPU time is not seen yet.
  // A text ui_cpu is dropped rather than converted.
  EXPECT_EQ((*second)["load"], (*first)["load"]);
  EXPECT_FALSE((*second)["load"].contains("ui_percent_of_one_core"));  // "ui_cpu" given as a text
  EXPECT_EQ(threads.snapshots, 1);
  // 1.5 s after the first: measured anew, over 1.5 s.
  clock.advance(1s);
  // 1.5 s after the first snapshot, thread 1 used 2,000,000 × 100 ns = 0.2 s, and 0.2 / 1.5 gives
  // 13.33 percent of one core.
  auto third = run("diagnostics", Json{{"ui_cpu", 1.5}});
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(threads.snapshots, 2);
  EXPECT_DOUBLE_EQ((*third)["load"]["measured_seconds"].get<double>(), 1.5);
  EXPECT_EQ(to_compact((*third)["load"]["threads"]),
            R"([{"name":"kv77-dienst-erkennung","percent_of_one_core":13.333333333333334}])");
  EXPECT_EQ((*third)["load"]["ui_percent_of_one_core"], 1.5);
  // The export within 0.9 s of it carries the same load too.
  clock.advance(100ms);
  auto exported = run("diagnostics_export");
  ASSERT_TRUE(exported.has_value()) << exported.error().message;
  auto file = parse_json(read_text((*exported)["path"].get<std::string>()));
  ASSERT_TRUE(file.has_value());
  // The export request had no ui_cpu, so the file's load is the reused load without the UI share.
  Json expected_load = (*third)["load"];
  expected_load.erase("ui_percent_of_one_core");
  EXPECT_EQ((*file)["load"], expected_load);
  EXPECT_EQ(threads.snapshots, 2);
}

TEST_F(DiagnosticsCommandsTest, FailedSnapshotLeavesOnlyEngineUnderLoad) {
  // Every query fails, as if the process could not be listed.
  struct NoSnapshot final : ThreadTimeSource {
    std::optional<std::vector<std::uint32_t>> thread_ids() override { return std::nullopt; }
    std::optional<std::uint64_t> cpu_time_100ns(std::uint32_t) override { return std::nullopt; }
    std::optional<std::string> description(std::uint32_t) override { return std::nullopt; }
    std::uint32_t logical_cores() override { return 1; }
  } none;
  state->thread_times = &none;
  auto r = run("diagnostics", Json{{"ui_cpu", 3}});
  ASSERT_TRUE(r.has_value());
  // Only the engine counters and the UI share remain, and nothing is kept for reuse.
  EXPECT_EQ(to_compact((*r)["load"]), R"({"engine":{"detections":0,"polls":0},"ui_percent_of_one_core":3.0})");
  EXPECT_TRUE(state->cpu_sampler.kept_report.is_null());
}

TEST_F(DiagnosticsCommandsTest, RealThreadSourceOfTheProcess) {
  state->thread_times = &system_thread_time_source();
  auto r = run("diagnostics");
  ASSERT_TRUE(r.has_value());
  // The test expects at least one thread in the process and an empty per-thread list.
  EXPECT_GE((*r)["load"]["thread_count"].get<std::uint64_t>(), 1u);
  EXPECT_EQ((*r)["load"]["threads"], Json::array());
}

TEST_F(DiagnosticsCommandsTest, RuntimeErrorIsTheReplyError) {
  // A status reply with an error key makes the command fail with "Runtime: " followed by that
  // reply in compact form.
  sim.control(Json{{"reply", {{"command", "status"}, {"with", {{"error", "Kamera-Treiber hängt"}}}}}});
  auto r = run("diagnostics_export");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, R"(Runtime: {"error":"Kamera-Treiber hängt"})");
  // The failed export creates no diagnostics folder.
  EXPECT_FALSE(fs::exists(diagnostics_folder()));
}

TEST_F(DiagnosticsCommandsTest, NeedsSignIn) {
  cloud->state.authenticated = false;
  // Both commands are refused without a sign-in.
  EXPECT_EQ(run("diagnostics").error().message, "Bitte zuerst anmelden");
  EXPECT_EQ(run("diagnostics_export").error().message, "Bitte zuerst anmelden");
  // Passes while a remote command runs and during an update preparation.
  cloud->state.authenticated = true;
  // A running remote command and an update preparation do not block diagnostics.
  state->remote_command = RunningRemoteCommand{};
  state->update_preparation = true;
  EXPECT_TRUE(run("diagnostics").has_value());
}

TEST_F(DiagnosticsCommandsTest, ExportWritesTheReportIntoTheProfile) {
  auto r = run("diagnostics_export");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The reply holds only the written file's path.
  ASSERT_EQ(r->size(), 1u);
  const fs::path path = (*r)["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), diagnostics_folder());
  // The file name is a prefix, then a version-4 UUID, then ".json", so each export gets a new
  // name.
  EXPECT_TRUE(std::regex_match(path.filename().string(),
                               std::regex("Korvane77-diagnose-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}\\.json")))
      << path;
  const std::string text = read_text(path);
  auto parsed = parse_json(text);
  ASSERT_TRUE(parsed.has_value());
  // The file's text equals the pretty form of its own parse.
  EXPECT_EQ(text, to_pretty(*parsed));  // two-space indentation, keys in byte order
  EXPECT_EQ((*parsed)["schema"], 1);
  EXPECT_EQ((*parsed)["cameras"].size(), 3u);
  // A second export makes a second file.
  auto again = run("diagnostics_export");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE((*again)["path"], (*r)["path"]);
  EXPECT_EQ(std::distance(fs::directory_iterator(diagnostics_folder()), fs::directory_iterator()), 2);
}

TEST_F(DiagnosticsCommandsTest, ExportNeverThroughALink) {
  const fs::path elsewhere = state->folder / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(diagnostics_folder().parent_path());
  // The diagnostics folder is replaced by a link elsewhere. Export fails with the system's error
  // text and writes nothing through the link.
  fs::create_directory_symlink(elsewhere, diagnostics_folder());
  auto r = run("diagnostics_export");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Too many levels of symbolic links");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // A file in the folder's place.
  fs::remove(diagnostics_folder());
  // A plain file in the folder's place also fails the export, and the file keeps its content.
  std::ofstream(diagnostics_folder()) << "no folder";
  r = run("diagnostics_export");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Not a directory");
  EXPECT_EQ(read_text(diagnostics_folder()), "no folder");
}

TEST_F(DiagnosticsCommandsTest, CraftedStatusNeverCarriesTheSessionToken) {
  ASSERT_TRUE(save_session(state->data_folder, kToken));
  // The saved token becomes the one secret that the cleaning looks for.
  ASSERT_EQ(known_secrets(*state), std::vector<std::string>{kToken});
  // The token appears whole, as a substring, behind prefixes, and as a header value, in every
  // camera text field.
  Json cam{{"running", true},
           {"opened", true},
           {"frame_age_ms", 5},
           {"format_matches_requested", true},
           {"codec", kToken},
           {"backend", kToken.substr(3, 30)},
           {"exposure_lock", "token=" + kToken},
           {"direct_fallback", kToken + " -> MJPG"},
           {"format_before_retry", "Authorization: Bearer " + kToken},
           {"token", kToken}};
  const Json crafted{{"running", true},
                     {"session_token", kToken},
                     {"password", "Geheim-Passwort-123"},
                     {"last_result", {{"status", kToken}, {"reason", kToken}, {"entries", Json::array()}}},
                     {"cameras", {cam, cam, cam}},
                     {"round_reports", {{"folder", "C:/reports/" + kToken}, {"secret", "x-session-secret"}}},
                     {"perf", {{"auth", {{"session_token", kToken}, {"password", "Geheim-Passwort-123"}}},
                               {"echo", kToken.substr(10)}}}};
  // The token is also in the last detection's timing, which the report copies as
  // recognition_timing.
  state->last_detection = Json{{"runtime_timing", {{"note", kToken}}}};
  sim.control(Json{{"reply", {{"command", "status"}, {"with", crafted}, {"times", 2}}}});

  auto shown = run("diagnostics");
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  auto exported = run("diagnostics_export");
  ASSERT_TRUE(exported.has_value()) << exported.error().message;
  const std::string file = read_text((*exported)["path"].get<std::string>());
  for (const std::string& text : {to_compact(*shown), to_pretty(*shown), file}) {
    // Every 12-character window of the token is searched for. This covers partial copies like
    // substr(3, 30) and substr(10) in the compact text, the pretty text and the exported file.
    for (std::size_t i = 0; i + 12 <= kToken.size(); ++i) {
      ASSERT_EQ(text.find(kToken.substr(i, 12)), std::string::npos) << kToken.substr(i, 12) << " in " << text;
    }
    EXPECT_EQ(text.find("Geheim-Passwort"), std::string::npos);
    EXPECT_EQ(text.find("x-session-secret"), std::string::npos);
    EXPECT_EQ(text.find("Bearer"), std::string::npos);
  }
  // The rest of the report is still there.
  EXPECT_EQ((*shown)["cameras"][0]["state"], "Kamera aktiv");
  EXPECT_EQ((*shown)["engine_running"], true);
  // A value under a key named "secret" is replaced with the marker text rather than dropped.
  EXPECT_EQ((*shown)["round_reports"]["secret"], "[entfernt]");
}

// A web token that no file of this board knows, in camera texts whose cleaner drops ":" and quotes
// and so glues the token to the word before it: still removed; an ordinary name stays.
TEST_F(DiagnosticsCommandsTest, GluedWebTokenInCameraTextsIsRemoved) {
  // Token-shaped text that is not a saved secret, so only its shape can get it removed.
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0";
  Json cam{{"running", true},
           {"opened", true},
           {"frame_age_ms", 5},
           {"format_matches_requested", true},
           {"codec", "MJPG"},
           {"exposure_lock", "token:\"" + jwt + ".SflKxwRJSMeKKF2QT4fw\""},
           {"direct_fallback", "auth\"" + jwt + "\" -> MJPG"},
           {"format_before_retry", "greyJpegEncoder.compressFrame failed"}};
  sim.control(Json{{"reply", {{"command", "status"}, {"with", {{"running", true}, {"cameras", {cam, cam, cam}}}}}}});
  auto shown = run("diagnostics");
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  const Json& reported = (*shown)["cameras"][0];
  EXPECT_EQ(reported["exposure_lock"], "[entfernt]");
  EXPECT_EQ(reported["direct_fallback"], "[entfernt]");
  // The text holds the same three letters inside an ordinary word and stays unchanged.
  EXPECT_EQ(reported["format_before_retry"], "greyJpegEncoder.compressFrame failed");
  EXPECT_EQ(to_compact(*shown).find("eyJzdWIi"), std::string::npos);
}

// A session token of one character: the reply and the export keep the whole report; only a value
// that is the token itself is replaced.
TEST_F(DiagnosticsCommandsTest, ShortSessionTokenKeepsTheReport) {
  // The second binding equals the one-character token saved later.
  state->runtime_config = Json{{"device_bindings", {"usb#vid_046d&pid_0825#1", "e"}}, {"width", 1280}};
  const Json status{{"running", true},
                    {"last_result", {{"status", "e"}, {"reason", "NO_DARTS"}, {"entries", Json::array()}}},
                    {"cameras", {Json{{"running", true}, {"frame_age_ms", 5}, {"codec", "MJPG"}}}},
                    {"perf", {{"polls", 3}, {"token_budget", 512}}}};
  sim.control(Json{{"reply", {{"command", "status"}, {"with", status}, {"times", 3}}}});
  auto plain = run("diagnostics");  // no session yet: nothing to remove
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  // Before any session is saved, the status text "e" comes through unchanged.
  ASSERT_EQ((*plain)["engine_status"], "e");

  ASSERT_TRUE(save_session(state->data_folder, "e"));
  auto shown = run("diagnostics");
  ASSERT_TRUE(shown.has_value()) << shown.error().message;
  auto exported = run("diagnostics_export");
  ASSERT_TRUE(exported.has_value()) << exported.error().message;
  auto file = parse_json(read_text((*exported)["path"].get<std::string>()));
  ASSERT_TRUE(file.has_value());

  // The expected report is the plain one with only engine_status replaced. Texts that merely
  // contain the letter e stay as they were.
  Json expected = *plain;
  expected["engine_status"] = "[entfernt]";
  EXPECT_EQ(to_pretty(*shown), to_pretty(expected));
  EXPECT_EQ(to_pretty(*file), to_pretty(expected));
  // A key containing "token" keeps its number, and the runtime's perf values appear under
  // load.engine.
  EXPECT_EQ((*shown)["load"]["engine"]["token_budget"], 512);
}

}  // namespace
}  // namespace kv77
