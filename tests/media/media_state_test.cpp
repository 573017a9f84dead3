/*
 * Drives handle_media_command with JSON commands and checks the acknowledgement it returns and the
 * six rates it leaves in the shared state. As the expected arrays show, slots 0–2 hold raw cameras
 * 0–2 and slots 3–5 the warped ones. Mistyped or out-of-range fields fall back to clamped or
 * default values, and unknown types get no answer. The status tests check the per-stream JSON
 * before and after pictures, the averages and windowed rate kept by record_sent_picture, the
 * pacing of stream_frame_interval, and that reset_media_requests clears requests and frames but
 * keeps statistics.
 */
#include "media/media_state.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kv77 {
namespace {

using namespace std::chrono_literals;

Json command(const std::string& text) { return *parse_json(text); }

// Copies the six slot rates under the state's mutex.
std::array<std::uint32_t, 6> rates(const SharedMediaState& m) {
  std::lock_guard lock(m.mutex);
  return m.state.fps;
}

// The acknowledgement expected from any stream command. The fields after fallback are the command,
// camera, rate, view and profile; the rest are fixed, and effectiveFps stays null.
Json stream_ack(const std::string& type, int cam, int fps, const std::string& view, const std::string& profile) {
  return Json{{"adaptive", true},      {"camId", cam},         {"command", type},  {"effectiveFps", nullptr},
              {"fps", fps},            {"jpegQuality", 88},    {"profile", profile}, {"shared", true},
              {"source", "original"},  {"type", "ack"},        {"view", view}};
}

TEST(MediaCommands, StreamCommandsSetRatesAndAnswerWithTheirAcknowledgement) {
  struct Case {
    const char* message;
    Json ack;
    std::array<std::uint32_t, 6> fps;
  };
  // Camera 7 is held to 2 and rate 100 to 30, rate 2 is raised to 5, and a missing rate gives 20.
  // start_media_stream without a view is warped, so camera 1 lands in slot 4. The stops answer
  // with the camera and rate they were given, or 0 and 20 when both are missing, and leave every
  // rate zero.
  const Case cases[] = {
      {R"({"type":"start_stream","camId":7,"fps":100})", stream_ack("start_stream", 2, 30, "raw", "legacy"),
       {0, 0, 30, 0, 0, 0}},
      {R"({"type":"start_stream","camId":1,"fps":2})", stream_ack("start_stream", 1, 5, "raw", "legacy"),
       {0, 5, 0, 0, 0, 0}},
      {R"({"type":"start_stream","camId":0})", stream_ack("start_stream", 0, 20, "raw", "legacy"), {20, 0, 0, 0, 0, 0}},
      {R"({"type":"start_media_stream","camId":1,"fps":12})", stream_ack("start_media_stream", 1, 12, "warped", "legacy"),
       {0, 0, 0, 0, 12, 0}},
      {R"({"type":"start_warped_stream","camId":2,"fps":9,"profile":"surround-v1"})",
       stream_ack("start_warped_stream", 2, 9, "warped", "surround-v1"), {0, 0, 0, 0, 0, 9}},
      {R"({"type":"stop_warped_stream"})", stream_ack("stop_warped_stream", 0, 20, "warped", "legacy"),
       {0, 0, 0, 0, 0, 0}},
      {R"({"type":"stop_stream","camId":2,"fps":6})", stream_ack("stop_stream", 2, 6, "raw", "legacy"),
       {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto media = new_media_state();
    auto ack = handle_media_command(*media, command(c.message));
    ASSERT_TRUE(ack);
    EXPECT_EQ(to_compact(*ack), to_compact(c.ack));
    EXPECT_EQ(rates(*media), c.fps);
  }
}

TEST(MediaCommands, StreamFormsAllowOneCameraPerViewWhileMediaStreamFormsAddAndRemove) {
  auto media = new_media_state();
  handle_media_command(*media, command(R"({"type":"start_stream","camId":0,"fps":10})"));
  // The start_stream form keeps one camera per view, so camera 1 replaces camera 0's raw stream.
  handle_media_command(*media, command(R"({"type":"start_stream","camId":1,"fps":10})"));
  EXPECT_EQ(rates(*media), (std::array<std::uint32_t, 6>{0, 10, 0, 0, 0, 0}));

  // The start_media_stream form adds a camera to the view beside those already running, and its
  // stop removes only the named one.
  handle_media_command(*media, command(R"({"type":"start_media_stream","camId":0,"fps":15,"view":"raw"})"));
  handle_media_command(*media, command(R"({"type":"start_media_stream","camId":2,"fps":25,"view":"raw"})"));
  EXPECT_EQ(rates(*media), (std::array<std::uint32_t, 6>{15, 10, 25, 0, 0, 0}));
  handle_media_command(*media, command(R"({"type":"stop_media_stream","camId":1,"view":"raw"})"));
  EXPECT_EQ(rates(*media), (std::array<std::uint32_t, 6>{15, 0, 25, 0, 0, 0}));

  // Warped: one surround profile is cleared by the next "start_warped_stream" without a profile.
  auto ack = handle_media_command(*media, command(R"({"type":"start_warped_stream","camId":0,"profile":"surround-v1"})"));
  EXPECT_EQ((*ack)["profile"], "surround-v1");
  // Without a profile the answer is legacy and the surround flag set for camera 0 is cleared. As a
  // start_stream form, this command also replaces camera 0's warped stream with camera 1's at the
  // default 20.
  ack = handle_media_command(*media, command(R"({"type":"start_warped_stream","camId":1})"));
  EXPECT_EQ((*ack)["profile"], "legacy");
  {
    std::lock_guard lock(media->mutex);
    EXPECT_EQ(media->state.surround, (std::array<bool, 3>{false, false, false}));
  }
  // With no view this is warped camera 2 in slot 5. Stopping it answers legacy and leaves camera
  // 1's warped stream at 20 in slot 4.
  ack = handle_media_command(*media, command(R"({"type":"start_media_stream","camId":2,"profile":"surround-v1"})"));
  EXPECT_EQ((*ack)["profile"], "surround-v1");
  ack = handle_media_command(*media, command(R"({"type":"stop_media_stream","camId":2})"));
  EXPECT_EQ((*ack)["profile"], "legacy");
  EXPECT_EQ(rates(*media), (std::array<std::uint32_t, 6>{15, 0, 25, 0, 20, 0}));
}

TEST(MediaCommands, OneShotRequestsAreAcknowledgedAndKept) {
  auto media = new_media_state();
  // A one-shot request is answered with only the command and type, and it sets the flag of its
  // camera in its view.
  EXPECT_EQ(to_compact(*handle_media_command(*media, command(R"({"type":"get_frame","camId":2})"))),
            R"({"command":"get_frame","type":"ack"})");
  EXPECT_EQ(to_compact(*handle_media_command(*media, command(R"({"type":"get_warped_frame","camId":1})"))),
            R"({"command":"get_warped_frame","type":"ack"})");
  {
    std::lock_guard lock(media->mutex);
    EXPECT_EQ(media->state.raw_requests, (std::array<bool, 3>{false, false, true}));
    EXPECT_EQ(media->state.warped_requests, (std::array<bool, 3>{false, true, false}));
    // Cleared by hand, so the next check shows that snapshot_warped_all sets every warped request
    // whatever its camId, and leaves the raw ones alone.
    media->state.warped_requests.fill(false);
  }
  EXPECT_EQ(to_compact(*handle_media_command(*media, command(R"({"type":"snapshot_warped_all","camId":1})"))),
            R"({"command":"snapshot_warped_all","type":"ack"})");
  std::lock_guard lock(media->mutex);
  EXPECT_EQ(media->state.warped_requests, (std::array<bool, 3>{true, true, true}));
  EXPECT_EQ(media->state.raw_requests, (std::array<bool, 3>{false, false, true}));
}

// Bad fields fall back as the rules say, and a command for one camera never touches another
// camera's stream; other types get no answer at all.
TEST(MediaCommands, BadFieldsFallBackAndNeverDisturbAnotherCamerasStream) {
  // The cases pin these fallbacks. A camId that is not a non-negative integer (a string, -1, 1.0,
  // null or an array) means camera 0, and one above 2 means 2, even the largest 64-bit value. An
  // fps that is negative, fractional or a string means 20, while 0 is raised to 5 and the largest
  // 64-bit value is held to 30. Any view other than exactly "raw" means warped, so "RAW" for
  // camera 0 writes slot 3.
  struct Case {
    const char* message;
    std::optional<std::pair<int, int>> cam_fps;  // in the acknowledgement; none: no answer
    std::array<std::uint32_t, 6> fps;           // after the command, from the streams below
  };
  // Before each case: raw camera 1 at 10, warped camera 2 at 12.
  const Case cases[] = {
      {R"({"type":"start_media_stream","camId":"1","fps":8,"view":"raw"})", {{0, 8}}, {8, 10, 0, 0, 0, 12}},
      {R"({"type":"start_media_stream","camId":-1,"fps":8,"view":"raw"})", {{0, 8}}, {8, 10, 0, 0, 0, 12}},
      {R"({"type":"start_media_stream","camId":1.0,"fps":8,"view":"raw"})", {{0, 8}}, {8, 10, 0, 0, 0, 12}},
      {R"({"type":"start_media_stream","camId":null,"fps":-3,"view":"raw"})", {{0, 20}}, {20, 10, 0, 0, 0, 12}},
      {R"({"type":"start_media_stream","camId":0,"fps":10.0,"view":"raw"})", {{0, 20}}, {20, 10, 0, 0, 0, 12}},
      {R"({"type":"start_media_stream","camId":0,"fps":"30","view":"raw"})", {{0, 20}}, {20, 10, 0, 0, 0, 12}},
      {R"({"type":"start_media_stream","camId":0,"fps":0,"view":"RAW"})", {{0, 5}}, {0, 10, 0, 5, 0, 12}},
      {R"({"type":"start_media_stream","camId":0,"fps":18446744073709551615,"view":7})", {{0, 30}},
       {0, 10, 0, 30, 0, 12}},
      {R"({"type":"stop_media_stream","camId":99,"view":"raw"})", {{2, 20}}, {0, 10, 0, 0, 0, 12}},
      {R"({"type":"stop_media_stream","camId":18446744073709551615})", {{2, 20}}, {0, 10, 0, 0, 0, 0}},
      {R"({"type":"stop_media_stream","camId":[1],"view":"raw"})", {{0, 20}}, {0, 10, 0, 0, 0, 12}},
      {R"({"type":"get_frame","camId":"x"})", std::nullopt, {0, 10, 0, 0, 0, 12}},
      {R"({"type":"start_streams","camId":0})", std::nullopt, {0, 10, 0, 0, 0, 12}},
      {R"({"type":"START_STREAM","camId":0})", std::nullopt, {0, 10, 0, 0, 0, 12}},
      {R"({"type":["start_stream"],"camId":0})", std::nullopt, {0, 10, 0, 0, 0, 12}},
      {R"({"camId":0,"fps":9})", std::nullopt, {0, 10, 0, 0, 0, 12}},
      {R"(["start_stream"])", std::nullopt, {0, 10, 0, 0, 0, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto media = new_media_state();
    // Each case starts from the same two streams, so a wrong camera fallback would show up as a
    // change to slot 1 or slot 5.
    handle_media_command(*media, command(R"({"type":"start_media_stream","camId":1,"fps":10,"view":"raw"})"));
    handle_media_command(*media, command(R"({"type":"start_media_stream","camId":2,"fps":12})"));
    const Json message = command(c.message);
    auto ack = handle_media_command(*media, message);
    // get_frame is the only case that gets the bare one-shot acknowledgement, so it is checked
    // through the raw request it sets and not through a camera and rate.
    const bool one_shot = json_string(message, "type") == std::optional<std::string>("get_frame");
    if (one_shot) {
      ASSERT_TRUE(ack);
      EXPECT_EQ(to_compact(*ack), R"({"command":"get_frame","type":"ack"})");
      std::lock_guard lock(media->mutex);
      EXPECT_EQ(media->state.raw_requests, (std::array<bool, 3>{true, false, false}));  // "x" counts as 0
    } else if (c.cam_fps) {
      ASSERT_TRUE(ack);
      EXPECT_EQ((*ack)["camId"], c.cam_fps->first);
      EXPECT_EQ((*ack)["fps"], c.cam_fps->second);
    } else {
      // Miscased, misspelt or non-string types, a missing type and a non-object message all get no
      // acknowledgement and change no rate.
      EXPECT_FALSE(ack);
    }
    EXPECT_EQ(rates(*media), c.fps);
  }
}

TEST(MediaStatus, EntriesBeforeAndAfterPictures) {
  auto media = new_media_state();
  const MonoTime t0 = MonoTime{} + std::chrono::hours(5);
  // Before any picture the status has six entries and is disconnected. The entries are not in slot
  // order: entry 0 is raw camera 1 and entry 4 is warped camera 2. An entry without pictures has
  // zero counts and a null age.
  Json status = media_status_json(*media, t0);
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["transport"], "cloud-jpeg");
  ASSERT_EQ(status["streams"].size(), 6u);
  EXPECT_EQ(to_compact(status["streams"][4]),
            R"({"actual_fps":0.0,"bytes":0,"camera":2,"encode_ms":0.0,"frames":0,"last_frame_age_ms":null,)"
            R"("requested_fps":0,"send_ms":0.0,"view":"warped"})");
  EXPECT_EQ(status["streams"][0]["camera"], 1);
  EXPECT_EQ(status["streams"][0]["view"], "raw");

  // Ten pictures over one second: the window closes at the eleventh with 11 / 1.0 s.
  SlotStats st;
  for (int i = 0; i <= 10; ++i) record_sent_picture(st, i == 0 ? 20.0 : 10.0, 4.0, 1000, t0 + i * 100ms);
  EXPECT_EQ(st.frames, 11u);
  EXPECT_EQ(st.bytes, 11000u);
  EXPECT_DOUBLE_EQ(st.actual_fps, 11.0);
  EXPECT_EQ(st.window_count, 0u);
  // The first picture's 20 ms encode seeds the average, and each later 10 ms sample moves it a
  // fifth of the way. After ten of them it is 10 + 10·0.8^10. Send times are all 4 ms, so that
  // average stays 4.
  EXPECT_NEAR(st.encode_ms, 10.0 + 10.0 * std::pow(0.8, 10), 1e-9);
  EXPECT_DOUBLE_EQ(st.send_ms, 4.0);

  const MonoTime last = t0 + 1000ms;
  // The measured rate is reported up to 1999 ms after the last picture. At 2000 ms it reads 0,
  // while the age keeps counting from the last picture.
  Json entry = media_stream_stats(st, 1, 12, last + 1999ms);
  EXPECT_EQ(entry["actual_fps"], 11.0);
  EXPECT_EQ(entry["last_frame_age_ms"], 1999);
  EXPECT_EQ(entry["requested_fps"], 12);
  entry = media_stream_stats(st, 1, 12, last + 2000ms);
  EXPECT_EQ(entry["actual_fps"], 0.0);
  EXPECT_EQ(entry["last_frame_age_ms"], 2000);
}

TEST(MediaStatus, FrameInterval) {
  // Worked results, in seconds. Rate 20 with these costs gives 0.24, longer than 1/20. A zero rate
  // gives the 1 s of a slot without one. Large costs are held to 2 s. Small or NaN costs leave the
  // plain 1/fps.
  EXPECT_NEAR(stream_frame_interval(20, 2, 30.0, 0.0), 0.24, 1e-12);
  EXPECT_DOUBLE_EQ(stream_frame_interval(0, 0, 0.0, 0.0), 1.0);
  EXPECT_DOUBLE_EQ(stream_frame_interval(30, 6, 1000.0, 0.0), 2.0);
  EXPECT_NEAR(stream_frame_interval(30, 3, 100.0, 0.0), 1.2, 1e-12);
  EXPECT_NEAR(stream_frame_interval(30, 2, 0.0, 650.0 / 4), 0.5, 1e-12);
  EXPECT_NEAR(stream_frame_interval(10, 1, 1.0, 1.0), 0.1, 1e-12);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NEAR(stream_frame_interval(10, 1, nan, nan), 0.1, 1e-12);
}

TEST(MediaStatus, ResetClearsRequestsAndFramesButKeepsStatistics) {
  MediaState s;
  s.fps = {1, 2, 3, 4, 5, 6};
  s.raw_requests = {true, true, true};
  s.warped_requests = {true, false, true};
  s.surround = {true, true, false};
  s.connected = true;
  s.frames[1] = std::make_shared<CameraFrame>();
  s.stats[2].frames = 7;
  // Rates, requests, surround flags, the connected flag and stored frames are cleared, but the
  // per-slot statistics stay.
  reset_media_requests(s);
  EXPECT_EQ(s.fps, (std::array<std::uint32_t, 6>{}));
  EXPECT_EQ(s.raw_requests, (std::array<bool, 3>{}));
  EXPECT_EQ(s.warped_requests, (std::array<bool, 3>{}));
  EXPECT_EQ(s.surround, (std::array<bool, 3>{}));
  EXPECT_FALSE(s.connected);
  EXPECT_FALSE(s.frames[1]);
  EXPECT_EQ(s.stats[2].frames, 7u);
}

}  // namespace
}  // namespace kv77
