/*
 * Tests the diagnostics report builder, which turns engine status, capture configuration and cloud
 * status JSON into a report with a fixed set of keys. A field counts only when it has the expected
 * JSON kind: flags must be real booleans, numbers are copied only when numeric, and texts are
 * filtered to allowed characters and capped in length. Camera entries are built over a range of
 * camera indices. Each gets a state text chosen by a fixed rule order and a USB id read from the
 * configured device bindings. add_dispatcher_keys then adds load, timing and command keys to a
 * report.
 */
#include "diagnostics/diagnostics_report.hpp"

#include <gtest/gtest.h>

#include "diagnostics/secret_redaction.hpp"

namespace kv77 {
namespace {

// A camera entry that is well in every respect.
Json good_camera() {
  // A frame age of 40 ms and 30 of 30 requested fps pass every check, so each test below changes
  // one field at a time.
  return Json{{"opened", true},         {"running", true},       {"frame_age_ms", 40},
              {"requested_fps", 30},    {"recent_fps", 30.0},    {"actual_fps", 29.5},
              {"format_matches_requested", true},                {"reconnecting", false},
              {"frames", 1200},         {"codec", "MJPG"},       {"reported_width", 1280}};
}

Json status_with(Json cameras, bool running = true) {
  return Json{{"running", running}, {"cameras", std::move(cameras)}};
}

Json camera_of(const Json& cam, bool running = true) {
  // Builds the entry for the one camera in the range 0 to 1, numbered 1, with no configuration.
  return build_camera_diagnostics(0, 1, status_with(Json::array({cam}), running), nullptr)[0];
}

struct ReportTest : ::testing::Test {
  ManualClock clock;
};

TEST_F(ReportTest, FixedKeysAndFallbacks) {
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'760'000'123'999)));
  const Json report = build_diagnostics_report(Json{{"running", true}}, nullptr, Json::object(), clock);
  EXPECT_EQ(report["schema"], 1);
  // The wall time lies 999 ms past a whole second, and the report drops those milliseconds rather
  // than rounding them.
  EXPECT_EQ(report["captured_at_unix_seconds"], 1'760'000'123);
  EXPECT_EQ(report["app_version"], "0.55.79");
  EXPECT_EQ(report["engine_running"], true);
  // No "last_result": "UNKNOWN", the empty reason, no darts.
  EXPECT_EQ(report["engine_status"], "UNKNOWN");
  EXPECT_EQ(report["engine_reason"], "");
  EXPECT_EQ(report["darts_detected"], 0);
  // There are three camera entries even though the status lists no cameras.
  EXPECT_EQ(report["cameras"].size(), 3u);
  // An empty cloud object gives all three flags false.
  EXPECT_EQ(to_compact(report["cloud"]), R"({"authenticated":false,"connected":false,"game_connected":false})");
  EXPECT_TRUE(report["transport_timing"].is_null());
  EXPECT_TRUE(report["media"].is_null());
  EXPECT_EQ(to_compact(report["capture_requested"]), R"({"fps":null,"height":null,"width":null})");
  EXPECT_EQ(report["usb_note"],
            "USB-Typ aus Gerätekennung; Bildrate und Fehler werden gemessen. USB-Port-Geschwindigkeit und "
            "Hub-Bandbreite werden nicht ermittelt.");
  // Exactly the keys of build_diagnostics_report; the dispatcher's four come later.
  std::vector<std::string> keys;
  // Object keys iterate in sorted order, which is the order listed below.
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "cameras", "capture_requested", "captured_at_unix_seconds",
                                            "cloud", "darts_detected", "engine_reason", "engine_running",
                                            "engine_status", "media", "schema", "transport_timing", "usb_note"}));
}

TEST_F(ReportTest, ClockBefore1970GivesZero) {
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  // A null status, configuration and cloud still build a report.
  EXPECT_EQ(build_diagnostics_report(nullptr, nullptr, nullptr, clock)["captured_at_unix_seconds"], 0);
}

TEST_F(ReportTest, EngineFieldsFromLastResult) {
  Json status{{"running", 1},  // not the boolean true
              {"last_result",
               {{"status", ""}, {"reason", "kamera 2: NO_frame ÄÖ-äö " + std::string(80, 'X')}, {"entries", {1, 2, 3}}}}};
  // In the reason, 2 and NO_ pass, while lower-case letters, umlauts, blanks and punctuation go;
  // 56 of the 80 X then fill the 60 allowed characters.
  Json report = build_diagnostics_report(status, nullptr, Json::object(), clock);
  // running is 1 rather than true, so the engine counts as not running.
  EXPECT_EQ(report["engine_running"], false);
  EXPECT_EQ(report["engine_status"], "");  // an empty text stays empty
  // Only upper-case ASCII letters, digits and "_", at most 60 of them.
  EXPECT_EQ(report["engine_reason"], "2NO_" + std::string(56, 'X'));
  // The count of entries in the last result.
  EXPECT_EQ(report["darts_detected"], 3);

  status["last_result"] = Json{{"status", 7}, {"reason", 5}, {"entries", "3"}};
  report = build_diagnostics_report(status, nullptr, Json::object(), clock);
  // Fields of the wrong kind fall back to UNKNOWN, the empty reason and 0 darts.
  EXPECT_EQ(report["engine_status"], "UNKNOWN");
  EXPECT_EQ(report["engine_reason"], "");
  EXPECT_EQ(report["darts_detected"], 0);
}

TEST_F(ReportTest, CloudFlagsTransportMediaAndCapture) {
  const Json cloud{{"authenticated", true},  {"connected", "true"},          {"game_connected", 1},
                   {"transport", {{"pending", 2}}}, {"media", {{"connected", false}}}, {"owner", "4711"}};
  const Json config{{"width", 1280}, {"height", 720.0}, {"fps", "30"}};
  const Json report = build_diagnostics_report(Json::object(), config, cloud, clock);
  // Only the boolean true counts, so the text "true" and the number 1 give false, and other cloud
  // fields such as owner are left out.
  EXPECT_EQ(to_compact(report["cloud"]), R"({"authenticated":true,"connected":false,"game_connected":false})");
  // The transport and media objects are copied as they are.
  EXPECT_EQ(to_compact(report["transport_timing"]), R"({"pending":2})");
  EXPECT_EQ(to_compact(report["media"]), R"({"connected":false})");
  // Requested capture values are copied whatever their kind.
  EXPECT_EQ(to_compact(report["capture_requested"]), R"({"fps":"30","height":720.0,"width":1280})");
}

TEST(CameraDiagnostics, HealthyCameraAtFrameAgeLimits) {
  Json cam = good_camera();
  cam["frame_age_ms"] = 500;
  Json d = camera_of(cam);
  EXPECT_EQ(d["state"], "Kamera aktiv");
  // 500 ms still counts as fresh.
  EXPECT_EQ(d["healthy"], true);
  EXPECT_EQ(d["delivering"], true);

  cam["frame_age_ms"] = 750;
  d = camera_of(cam);
  // 750 ms is stale, yet the camera still counts as delivering.
  EXPECT_EQ(d["state"], "Kein aktuelles Bild");
  EXPECT_EQ(d["healthy"], false);
  EXPECT_EQ(d["delivering"], true);

  cam["frame_age_ms"] = 1000;
  EXPECT_EQ(camera_of(cam)["delivering"], true);
  cam["frame_age_ms"] = 1200;
  // Delivering holds at 1000 ms and has ended by 1200 ms.
  EXPECT_EQ(camera_of(cam)["delivering"], false);
  cam["frame_age_ms"] = -1;
  EXPECT_EQ(camera_of(cam)["state"], "Kein aktuelles Bild");
  // A negative age counts as no current frame.
  EXPECT_EQ(camera_of(cam)["delivering"], false);
  cam["frame_age_ms"] = "40";  // not a number: age -1
  EXPECT_EQ(camera_of(cam)["state"], "Kein aktuelles Bild");
  // A non-numeric age is not copied into the entry.
  EXPECT_FALSE(camera_of(cam).contains("frame_age_ms"));
}

TEST(CameraDiagnostics, FrameRateTest) {
  Json cam = good_camera();
  cam["requested_fps"] = 30;
  cam["recent_fps"] = 24;
  EXPECT_EQ(camera_of(cam)["state"], "Kamera aktiv");  // 24 is not below 24
  cam["recent_fps"] = 23.9;
  // 23.9 is below the limit for 30 requested, so the camera is not healthy.
  EXPECT_EQ(camera_of(cam)["state"], "Bildrate unter Soll");
  EXPECT_EQ(camera_of(cam)["healthy"], false);
  // requested 0 or missing: no frame-rate test.
  cam["recent_fps"] = 0;
  cam["requested_fps"] = 0;
  // With nothing requested there is no limit, so a recent rate of 0 passes.
  EXPECT_EQ(camera_of(cam)["state"], "Kamera aktiv");
  cam.erase("requested_fps");
  EXPECT_EQ(camera_of(cam)["state"], "Kamera aktiv");
  cam["requested_fps"] = "30";
  EXPECT_EQ(camera_of(cam)["state"], "Kamera aktiv");
}

TEST(CameraDiagnostics, StateRuleOrder) {
  Json cam = good_camera();
  // A stopped engine outranks every camera field.
  EXPECT_EQ(camera_of(cam, false)["state"], "Gestoppt");
  EXPECT_EQ(camera_of(cam, false)["delivering"], false);
  cam["reconnecting"] = true;
  cam["format_matches_requested"] = false;
  cam["recent_fps"] = 1;
  // Reconnecting comes before a format mismatch and a low frame rate.
  EXPECT_EQ(camera_of(cam)["state"], "Verbindet neu");
  EXPECT_EQ(camera_of(cam)["delivering"], false);
  cam["reconnecting"] = "true";  // only the boolean counts
  // With reconnecting ignored, the format mismatch is the next rule.
  EXPECT_EQ(camera_of(cam)["state"], "Aufnahmeformat abweichend");
  EXPECT_EQ(camera_of(cam)["reconnecting"], false);
  cam["format_matches_requested"] = true;
  // With the format matching, the low frame rate decides.
  EXPECT_EQ(camera_of(cam)["state"], "Bildrate unter Soll");
  cam["running"] = false;
  // A camera that is not running comes before the frame-rate check.
  EXPECT_EQ(camera_of(cam)["state"], "Kein aktuelles Bild");
}

TEST(CameraDiagnostics, NumbersCopiedOnlyWhenNumbers) {
  Json cam = good_camera();
  cam["frames"] = "1200";
  cam["read_failures"] = 2;
  cam["open_ms"] = 12.5;
  cam["reconnects"] = nullptr;
  cam["padded_frames"] = std::uint64_t{18'000'000'000'000'000'000u};
  const Json d = camera_of(cam);
  EXPECT_FALSE(d.contains("frames"));  // a text, digits or not
  EXPECT_FALSE(d.contains("reconnects"));
  EXPECT_EQ(to_compact(d["read_failures"]), "2");
  EXPECT_EQ(to_compact(d["open_ms"]), "12.5");
  EXPECT_EQ(to_compact(d["recent_fps"]), "30.0");  // kinds kept
  // An unsigned value above the signed 64-bit range is kept exactly.
  EXPECT_EQ(to_compact(d["padded_frames"]), "18000000000000000000");
  // Camera numbers start at 1.
  EXPECT_EQ(d["camera"], 1);
}

TEST(CameraDiagnostics, TextsSanitized) {
  Json cam = good_camera();
  cam["codec"] = std::string(80, 'M');
  cam["backend"] = "äöü;";
  cam["direct_fallback"] = "YUY2 1280x720 -> MJPG: (30 fps), <fallback>";
  cam["format_before_retry"] = 5;
  cam["exposure_lock"] = "auto=off; value=-6 (manual) #1";
  const Json d = camera_of(cam);
  // Texts are capped at 60 characters.
  EXPECT_EQ(d["codec"], std::string(60, 'M'));
  // The umlauts and the semicolon are dropped, leaving nothing.
  EXPECT_EQ(d["backend"], "");
  // Letters, digits, blanks and - > : ( ) , stay, while < is dropped.
  EXPECT_EQ(d["direct_fallback"], "YUY2 1280x720 -> MJPG: (30 fps), fallback>");
  // A value that is not a text becomes the empty text.
  EXPECT_EQ(d["format_before_retry"], "");
  // The semicolon and # are dropped, while = and - stay.
  EXPECT_EQ(d["exposure_lock"], "auto=off value=-6 (manual) 1");
}

TEST(CameraDiagnostics, TwoCamerasReported) {
  const Json status = status_with(Json::array({good_camera(), good_camera()}));
  // The range asks for three cameras while the status lists two.
  const Json cams = build_camera_diagnostics(0, 3, status, nullptr);
  ASSERT_EQ(cams.size(), 3u);
  const Json& third = cams[2];
  EXPECT_EQ(third["camera"], 3);
  // The third camera has no status entry, so it gets defaults: every flag false, numeric keys
  // absent and empty texts.
  EXPECT_EQ(third["state"], "Kein aktuelles Bild");
  for (const char* flag : {"opened", "running", "format_matches_requested", "direct_graph", "reconnecting"}) {
    EXPECT_EQ(third[flag], false) << flag;
  }
  for (const char* number : {"reported_width", "frames", "frame_age_ms", "recent_fps"}) {
    EXPECT_FALSE(third.contains(number)) << number;
  }
  EXPECT_EQ(third["codec"], "");
  EXPECT_EQ(third["usb_device"], "Gerätetyp nicht gemeldet");
  Json stopped = status;
  stopped["running"] = false;
  // With the engine stopped, the same camera reads Gestoppt.
  EXPECT_EQ(build_camera_diagnostics(0, 3, stopped, nullptr)[2]["state"], "Gestoppt");
  // "cameras" not an array: every camera as the third above.
  EXPECT_EQ(build_camera_diagnostics(0, 3, Json{{"running", true}, {"cameras", {{"0", 1}}}}, nullptr)[0]["state"],
            "Kein aktuelles Bild");
}

TEST(CameraDiagnostics, CameraKeysAlwaysPresent) {
  // The range 1 to 2 gives one entry, numbered 2; even without any status all 15 of these keys are
  // present, while numeric keys appear only when given.
  const Json d = build_camera_diagnostics(1, 2, nullptr, nullptr)[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"backend", "camera", "codec", "delivering", "direct_fallback",
                                            "direct_graph", "exposure_lock", "format_before_retry",
                                            "format_matches_requested", "healthy", "opened", "reconnecting",
                                            "running", "state", "usb_device"}));
  EXPECT_EQ(d["camera"], 2);
}

TEST(UsbDevice, FromBindingTexts) {
  // VID_ and PID_ are found after upper-casing, each followed by four hex digits, and are shown as
  // USB VVVV:PPPP in capitals.
  EXPECT_EQ(describe_usb_device(R"(\\?\usb#vid_046d&pid_0825&mi_00#6&1a2b3c&0&0000#{65e8773d})"), "USB 046D:0825");
  EXPECT_EQ(describe_usb_device("VID_1BCF:PID_2C99"), "USB 1BCF:2C99");
  // The vendor-and-product and the index forms carry no tag.
  EXPECT_EQ(describe_usb_device("046d:0825"), "Gerätetyp nicht gemeldet");
  EXPECT_EQ(describe_usb_device("index:2"), "Gerätetyp nicht gemeldet");
  EXPECT_EQ(describe_usb_device(""), "Gerätetyp nicht gemeldet");
  // Only the first "VID_" counts, even when a valid one follows.
  EXPECT_EQ(describe_usb_device("vid_04zz vid_046d pid_0825"), "Gerätetyp nicht gemeldet");
  // Too short at the end of the text.
  EXPECT_EQ(describe_usb_device("pid_0825 vid_046"), "Gerätetyp nicht gemeldet");
  // A product id of only two digits also fails.
  EXPECT_EQ(describe_usb_device("vid_046d pid_08"), "Gerätetyp nicht gemeldet");

  // The tag may appear anywhere in the text.
  EXPECT_EQ(find_usb_id("XVID_ABCD", "VID_"), "ABCD");
  EXPECT_EQ(find_usb_id("VID_abcd", "VID_"), std::nullopt);  // the caller upper-cases
  // A non-hex digit fails.
  EXPECT_EQ(find_usb_id("VID_12G4", "VID_"), std::nullopt);
  // Nothing after the tag fails.
  EXPECT_EQ(find_usb_id("PID_", "PID_"), std::nullopt);
}

TEST(UsbDevice, FromConfigurationBindings) {
  // Bindings are read by camera index, and only a text binding is parsed; the number and the null
  // give the default text.
  const Json config{{"device_bindings", {"usb#vid_046d&pid_0825#x", 3, nullptr}}};
  const Json cams = build_camera_diagnostics(0, 3, Json::object(), config);
  EXPECT_EQ(cams[0]["usb_device"], "USB 046D:0825");
  EXPECT_EQ(cams[1]["usb_device"], "Gerätetyp nicht gemeldet");
  EXPECT_EQ(cams[2]["usb_device"], "Gerätetyp nicht gemeldet");
}

TEST(DispatcherKeys, LoadEngineUiAndTiming) {
  const Json status{{"round_reports", {{"enabled", true}}}, {"perf", {{"polls", 3}}}};
  Json report = Json::object();
  DiagnosticsExtras extras;
  extras.cpu_load = Json{{"thread_count", 4}};
  extras.ui_cpu = 12;
  extras.last_detection = Json{{"runtime_timing", {{"total_ms", 8}}}};
  extras.remote_commands = Json::array({Json{{"action", "stop"}}});
  // round_reports and perf come from the status, and the CPU report's fields are merged into load
  // next to engine. A numeric ui_cpu becomes ui_percent_of_one_core as a double, and the last
  // detection's runtime_timing becomes recognition_timing.
  add_dispatcher_keys(report, status, extras);
  EXPECT_EQ(to_compact(report["round_reports"]), R"({"enabled":true})");
  EXPECT_EQ(to_compact(report["load"]), R"({"engine":{"polls":3},"thread_count":4,"ui_percent_of_one_core":12.0})");
  EXPECT_EQ(to_compact(report["recognition_timing"]), R"({"total_ms":8})");
  EXPECT_EQ(to_compact(report["remote_commands"]), R"([{"action":"stop"}])");

  // "ui_cpu" as a text, no CPU report, no detection, no perf or round reports.
  report = Json::object();
  DiagnosticsExtras none;
  none.ui_cpu = "12";
  add_dispatcher_keys(report, Json::object(), none);
  // A text ui_cpu and no CPU report leave only the engine entry, which is null without perf.
  EXPECT_EQ(to_compact(report["load"]), R"({"engine":null})");
  EXPECT_TRUE(report["round_reports"].is_null());
  EXPECT_TRUE(report["recognition_timing"].is_null());
  // Remote commands default to an empty array.
  EXPECT_EQ(to_compact(report["remote_commands"]), "[]");
}

}  // namespace
}  // namespace kv77
