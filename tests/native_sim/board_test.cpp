// The simulated board: darts, corrections, removals, cameras, snapshots, calibration, autoplay.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sim_test_support.hpp"

namespace kv77::simtest {
namespace {

// Builds one throw action; field may be null, and x and y are board millimetres, as the entry's
// board_xy_nominal_mm echoes them.
Json throw_action(const Json& field, double x, double y) { return Json{{"throw", {{"field", field}, {"x", x}, {"y", y}}}}; }

// Each throw is reported by exactly one poll, which carries all of the session's entries so far;
// the following poll is back to WAIT_NEW_FRAMES.
TEST(NativeSimBoard, ThrowsAreReportedOnceAndNumbered) {
  ControlledSim sim;
  SimLib& lib = *sim.lib;
  lib.start();
  EXPECT_EQ(lib.poll()["status"], "WAIT_NEW_FRAMES");

  // The estimated action comes before the throw in the same batch and marks only that dart.
  sim.act(Json::array({Json{{"estimated", true}}, throw_action("T20", 0.0, 103.0)}));
  Json r = lib.poll();
  ASSERT_EQ(r["status"], "DETECTION");
  EXPECT_EQ(r["hand_confirmed"], false);
  ASSERT_EQ(r["result"]["entries"].size(), 1u);
  const Json& e = r["result"]["entries"][0];
  EXPECT_TRUE(json_equal(e["id"], Json(1)));
  EXPECT_TRUE(json_equal(e["round"], Json(1)));
  EXPECT_TRUE(json_equal(e["event"], Json(1)));
  EXPECT_EQ(e["field"], (Json{{"selected_field", "T20"}, {"nominal_field", "T20"}}));
  EXPECT_TRUE(json_equal(e["board_xy_nominal_mm"], Json::array({0.0, 103.0})));
  EXPECT_EQ(e["estimated"], true);
  EXPECT_TRUE(r["result"]["runtime_timing"].is_object());
  // Polling again without a new throw does not repeat the detection.
  EXPECT_EQ(lib.poll()["status"], "WAIT_NEW_FRAMES");

  // A null field gives neither field text; "estimated" applied to one dart only.
  sim.act(throw_action(nullptr, 5.0, -200.0));
  r = lib.poll();
  ASSERT_EQ(r["status"], "DETECTION");
  ASSERT_EQ(r["result"]["entries"].size(), 2u);
  const Json& second = r["result"]["entries"][1];
  EXPECT_TRUE(json_equal(second["id"], Json(2)));
  EXPECT_TRUE(json_equal(second["event"], Json(2)));
  EXPECT_TRUE(second["field"]["selected_field"].is_null());
  EXPECT_TRUE(second["field"]["nominal_field"].is_null());
  EXPECT_EQ(second["estimated"], false);
  // status() keeps the latest result, with both entries.
  EXPECT_EQ(lib.status()["last_result"]["entries"].size(), 2u);

  // A new start begins a new session: numbering from 1 again, empty board.
  lib.start();
  sim.act(throw_action("S1", 20.0, 80.0));
  r = lib.poll();
  ASSERT_EQ(r["result"]["entries"].size(), 1u);
  EXPECT_TRUE(json_equal(r["result"]["entries"][0]["id"], Json(1)));
}

// Correction indices are zero-based: dart 1 is the second throw (S5), which becomes T5 in both
// texts while keeping id 2, and the change arrives as a fresh DETECTION.
TEST(NativeSimBoard, CorrectionChangesBothFieldTexts) {
  ControlledSim sim;
  SimLib& lib = *sim.lib;
  lib.start();
  sim.act(Json::array({throw_action("S20", 0.0, 60.0), throw_action("S5", -30.0, 60.0)}));
  ASSERT_EQ(lib.poll()["status"], "DETECTION");
  sim.act(Json{{"correct", {{"dart", 1}, {"field", "T5"}}}});
  const Json r = lib.poll();
  ASSERT_EQ(r["status"], "DETECTION");
  const Json& entries = r["result"]["entries"];
  EXPECT_EQ(entries[0]["field"]["selected_field"], "S20");
  EXPECT_EQ(entries[1]["field"], (Json{{"selected_field", "T5"}, {"nominal_field", "T5"}}));
  EXPECT_TRUE(json_equal(entries[1]["id"], Json(2)));
  EXPECT_EQ(lib.poll()["status"], "WAIT_NEW_FRAMES");

  // No dart at that index: a control error and no change.
  sim.act(Json{{"correct", {{"dart", 2}, {"field", "T1"}}}});
  EXPECT_EQ(lib.poll()["status"], "WAIT_NEW_FRAMES");
  // The failure shows up in sim.control_errors(), not in the poll reply.
  ASSERT_EQ(sim.control_errors().size(), 1u);
  EXPECT_NE(sim.control_errors()[0].find("no dart at index 2"), std::string::npos);
}

// Removal is reported over three polls: DART_REMOVED with the old entries and hand_confirmed true,
// then EMPTY_PENDING with none, then EMPTY_RESET, still round 1, with hand_confirmed cleared.
// status() mirrors each step.
TEST(NativeSimBoard, TakeoutRunsOverThreePollsAndStartsTheNextRound) {
  ControlledSim sim;
  SimLib& lib = *sim.lib;
  lib.start();
  sim.act(Json::array({throw_action("S20", 0.0, 60.0), throw_action("S1", 20.0, 60.0)}));
  ASSERT_EQ(lib.poll()["status"], "DETECTION");
  // A throw ordered during the removal lands after it.
  sim.act(Json::array({Json{{"takeout", true}}, throw_action("D3", 60.0, -150.0)}));

  Json r = lib.poll();
  ASSERT_EQ(r["status"], "DETECTION");
  EXPECT_EQ(r["hand_confirmed"], true);
  EXPECT_EQ(r["result"]["status"], "DART_REMOVED");
  EXPECT_EQ(r["result"]["entries"].size(), 2u);
  Json s = lib.status();
  EXPECT_EQ(s["hand_confirmed"], true);
  EXPECT_EQ(s["last_result"]["status"], "DART_REMOVED");

  r = lib.poll();
  ASSERT_EQ(r["status"], "DETECTION");
  EXPECT_EQ(r["result"]["status"], "EMPTY_PENDING");
  EXPECT_TRUE(r["result"]["entries"].empty());
  EXPECT_EQ(lib.status()["last_result"]["status"], "EMPTY_PENDING");

  r = lib.poll();
  ASSERT_EQ(r["status"], "DETECTION");
  EXPECT_EQ(r["result"]["status"], "EMPTY_RESET");
  EXPECT_TRUE(r["result"]["entries"].empty());
  EXPECT_TRUE(json_equal(r["result"]["round"], Json(1)));
  s = lib.status();
  EXPECT_EQ(s["hand_confirmed"], false);
  EXPECT_EQ(s["last_result"]["status"], "EMPTY_RESET");

  // The held-back throw: round 2, first of its round, third dart of the session.
  r = lib.poll();
  ASSERT_EQ(r["status"], "DETECTION");
  ASSERT_EQ(r["result"]["entries"].size(), 1u);
  const Json& e = r["result"]["entries"][0];
  EXPECT_TRUE(json_equal(e["round"], Json(2)));
  EXPECT_TRUE(json_equal(e["event"], Json(1)));
  // Ids keep counting across rounds within the session, while event restarts at 1.
  EXPECT_TRUE(json_equal(e["id"], Json(3)));
  EXPECT_EQ(lib.poll()["status"], "WAIT_NEW_FRAMES");
}

// Three cameras are listed even before start, all closed; after start each is opened and running
// with a numeric frame_age_ms.
TEST(NativeSimBoard, CameraChangesShowInStatusAndStopSnapshots) {
  ControlledSim sim;
  SimLib& lib = *sim.lib;
  Json s = lib.status();
  EXPECT_EQ(s["running"], false);
  ASSERT_EQ(s["cameras"].size(), 3u);
  EXPECT_EQ(s["cameras"][0]["opened"], false);

  lib.start(Json{{"width", 160}, {"height", 120}});
  s = lib.status();
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["setup_only"], false);
  for (const Json& cam : s["cameras"]) {
    EXPECT_EQ(cam["opened"], true);
    EXPECT_EQ(cam["running"], true);
    EXPECT_TRUE(cam["frame_age_ms"].is_number());
  }

  sim.act(Json{{"camera", {{"index", 2}, {"frame_age_ms", 750.5}}}});
  s = lib.status();
  EXPECT_TRUE(json_equal(s["cameras"][2]["frame_age_ms"], Json(750.5)));
  EXPECT_EQ(s["cameras"][2]["opened"], true);  // absent keys keep their values
  EXPECT_EQ(s["cameras"][1]["frame_age_ms"], s["cameras"][0]["frame_age_ms"]);
  TempDir folder;
  const Json snap = Json{{"command", "quick_snapshot"}, {"empty_confirmed", true}, {"folder", folder.path().string()}};
  // With camera 2's frame 750.5 ms old, the snapshot does not proceed and answers
  // WAIT_CAMERA_FRAMES.
  EXPECT_EQ(lib.call(snap)["status"], "WAIT_CAMERA_FRAMES");

  sim.act(Json{{"camera", {{"index", 2}, {"frame_age_ms", 20}, {"running", false}, {"opened", false}}}});
  s = lib.status();
  EXPECT_EQ(s["cameras"][2]["running"], false);
  EXPECT_EQ(s["cameras"][2]["opened"], false);
  EXPECT_TRUE(json_equal(s["cameras"][2]["frame_age_ms"], Json(20)));
  // A camera that does not run delivers no new frames.
  const Json a = lib.call(Json{{"command", "media_frames"}});
  const Json b = lib.call(Json{{"command", "media_frames"}});
  EXPECT_EQ(a[2]["number"], b[2]["number"]);
  EXPECT_NE(a[0]["number"], b[0]["number"]);
  // A camera with a frame rate gets a new frame only when its frame time has passed.
  sim.act(Json{{"camera", {{"index", 1}, {"fps", 0.5}}}});
  const Json c = lib.call(Json{{"command", "media_frames"}});
  const Json d = lib.call(Json{{"command", "media_frames"}});
  EXPECT_EQ(c[1]["number"], d[1]["number"]);
  EXPECT_NE(c[0]["number"], d[0]["number"]);

  // Preview mode runs for calibration only.
  lib.call(Json{{"command", "preview_start"}, {"config", Json::object()}});
  EXPECT_EQ(lib.status()["setup_only"], true);
  // stop clears running in preview mode as well.
  lib.call(Json{{"command", "stop"}});
  EXPECT_EQ(lib.status()["running"], false);
}

// Width and height from a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& data) {
  // A PNG starts with an 8-byte signature followed by the IHDR chunk's 4-byte length and 4-byte
  // type, so width sits at offset 16 and height at 20, both big-endian; the caller checks that the
  // data holds more than 24 bytes.
  auto be32 = [&](std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 3]));
  };
  return {be32(16), be32(20)};
}

// A snapshot needs running cameras: before start it answers WAIT_CAMERA_FRAMES, creates no folder,
// and calibrate fails. In preview mode at 200 by 150 it freezes calibration and writes one PNG per
// camera at that size.
TEST(NativeSimBoard, SnapshotWritesPngsAndCalibrationReportsOnThem) {
  ControlledSim sim;
  SimLib& lib = *sim.lib;
  TempDir base;
  const fs::path folder = base.path() / "calibrations" / "quick-1";
  const Json snap = Json{{"command", "quick_snapshot"}, {"empty_confirmed", true}, {"folder", folder.string()}};
  // Not running: no camera frames, nothing written.
  EXPECT_EQ(lib.call(snap)["status"], "WAIT_CAMERA_FRAMES");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(lib.call(Json{{"command", "calibrate"}, {"camera", 0}}).contains("error"));

  lib.call(Json{{"command", "preview_start"}, {"config", {{"width", 200}, {"height", 150}}}});
  EXPECT_EQ(lib.call(snap)["status"], "CALIBRATION_FROZEN");
  // Files are named CAM_1 to CAM_3, while calibrate takes camera indices 0 to 2.
  for (int cam = 1; cam <= 3; ++cam) {
    const std::string png = read_text(folder / ("CAM_" + std::to_string(cam) + ".png"));
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png_size(png), (std::pair<std::uint32_t, std::uint32_t>{200, 150}));
  }

  for (int cam = 0; cam < 3; ++cam) {
    const Json r = lib.call(Json{{"command", "calibrate"}, {"camera", cam}});
    EXPECT_EQ(r["calibration"]["accepted"], true);
    EXPECT_TRUE(json_equal(r["camera"], Json(cam)));
    for (const char* key : {"rejection", "geometry_valid", "orientation_required"}) {
      EXPECT_TRUE(r["calibration"].contains(key)) << key;
    }
  }
  // The collected result holds one report and one 3-by-3 matrix per camera, and each camera model
  // has the nine K and five dist values that capture_jpeg_lens reads from a lens.
  const Json result = lib.call(Json{{"command", "calibration_result"}});
  ASSERT_EQ(result["reports"].size(), 3u);
  for (const Json& report : result["reports"]) EXPECT_EQ(report["accepted"], true);
  EXPECT_EQ(result["folder"], folder.string());
  ASSERT_EQ(result["calibrations"].size(), 3u);
  EXPECT_EQ(result["calibrations"][0].size(), 3u);
  EXPECT_EQ(result["calibrations"][0][0].size(), 3u);
  EXPECT_EQ(result["lens_pipeline"], "OPENCV_LENS_HOMOGRAPHY_V1");
  ASSERT_EQ(result["camera_models"].size(), 3u);
  EXPECT_EQ(result["camera_models"][1]["K"].size(), 9u);
  EXPECT_EQ(result["camera_models"][1]["dist"].size(), 5u);
  // Three automatically calibrated, accepted cameras make the result both automatic and
  // automatic_safe.
  EXPECT_EQ(result["automatic"], true);
  EXPECT_EQ(result["automatic_safe"], true);

  // A wizard snapshot with a manual calibration is not automatic; an uncalibrated camera is not accepted.
  lib.call(Json{{"command", "calibration_snapshot"}, {"empty_confirmed", true}, {"folder", folder.string()}});
  lib.call(Json{{"command", "manual_calibration"}, {"camera", 0}});
  const Json partial = lib.call(Json{{"command", "calibration_result"}});
  // Camera 1 was accepted before, so the new snapshot discards earlier calibrations and only
  // camera 0's manual one remains.
  EXPECT_EQ(partial["reports"][0]["accepted"], true);
  EXPECT_EQ(partial["reports"][1]["accepted"], false);
  EXPECT_EQ(partial["automatic"], false);
  EXPECT_EQ(partial["automatic_safe"], false);
}

// Each bad request gets an object with an "error" key rather than a failed call: an unknown
// command, a non-object request, text that is not JSON ("{{"), and a start whose config is not an
// object, which also leaves the board stopped.
TEST(NativeSimBoard, UnknownCommandsAndBadRequestsAreErrors) {
  ControlledSim sim;
  SimLib& lib = *sim.lib;
  EXPECT_EQ(lib.call(Json{{"command", "fly"}}), (Json{{"error", "UNKNOWN_COMMAND"}}));
  EXPECT_TRUE(lib.call(Json::array({1})).contains("error"));
  EXPECT_TRUE(parse_json(lib.call_text("{{"))->contains("error"));
  EXPECT_TRUE(lib.call(Json{{"command", "start"}, {"config", 5}}).contains("error"));
  EXPECT_EQ(lib.status()["running"], false);
}

// Polls until a detection shows up or `limit` passes; the detection reply, or null.
Json poll_for_detection(SimLib& lib, std::chrono::milliseconds limit) {
  // The deadline uses steady_clock, so clock changes cannot shorten or stretch the wait; between
  // polls it sleeps 20 ms, and on timeout it returns null, which callers test with is_object or
  // is_null.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    Json r = lib.poll();
    if (r["status"] == "DETECTION") return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

// SimLib is built directly on a fresh temporary folder, and with no control input the board throws
// by itself within 5 s. The field must be MISS, BULL, 25, or S, D or T with a number from 1 to 20.
TEST(NativeSimBoard, BoardPlaysByItselfWithoutControlFolder) {
  TempDir dir;
  SimLib lib(KV77_SIM_LIB, dir.path());
  lib.start();
  const Json r = poll_for_detection(lib, std::chrono::seconds(5));
  ASSERT_TRUE(r.is_object());
  ASSERT_EQ(r["result"]["entries"].size(), 1u);
  const Json& e = r["result"]["entries"][0];
  const std::string field = e["field"]["selected_field"].get<std::string>();
  EXPECT_TRUE(field == "MISS" || field == "BULL" || field == "25" ||
              ((field[0] == 'S' || field[0] == 'D' || field[0] == 'T') && std::stoi(field.substr(1)) >= 1 &&
               std::stoi(field.substr(1)) <= 20))
      << field;
  EXPECT_EQ(e["board_xy_nominal_mm"].size(), 2u);
}

// Under ControlledSim no dart appears for 1.8 s; once autoplay is switched on, a detection shows
// within 5 s.
TEST(NativeSimBoard, AutoplayIsOffWithControlFolderUntilSwitchedOn) {
  ControlledSim sim;
  SimLib& lib = *sim.lib;
  lib.start();
  EXPECT_TRUE(poll_for_detection(lib, std::chrono::milliseconds(1800)).is_null());
  sim.act(Json{{"autoplay", true}});
  EXPECT_TRUE(poll_for_detection(lib, std::chrono::seconds(5)).is_object());
}

}  // namespace
}  // namespace kv77::simtest
