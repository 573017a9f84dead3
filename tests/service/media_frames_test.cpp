/*
 * Tests the main loop's camera frame step, which asks the runtime for "media_frames" and stores
 * each frame for the cameras a stream wants. MediaCloud hands the main loop and the test one
 * SharedMediaState; handle_media_command marks a camera as wanted in it, and the turn writes
 * CameraFrame objects into its per-camera slots under its mutex. turn_at places each turn at a
 * given offset from the stored last media request, so the 33 ms threshold can be hit exactly. Each
 * frame takes its matrix, size and lens flag from the runtime configuration set in SetUp.
 */
#include <gtest/gtest.h>

#include "media/media_state.hpp"
#include "service/main_loop.hpp"
#include "service_fixture.hpp"
#include "sim_env.hpp"

namespace kv77 {
namespace {

using namespace std::chrono_literals;
using testing::CapturedOutput;
using testing::SimEnv;

// Overriding media_state makes the main loop write into the same state object the test reads.
struct MediaCloud : testing::FakeCloud {
  std::shared_ptr<SharedMediaState> media = new_media_state();
  std::shared_ptr<SharedMediaState> media_state() const override { return media; }
};

// The main loop's camera frame step: "media_frames" only when a stream wants a camera, more than
// 33 ms after the last request, with a cloud session and a calibrated configuration.
struct MediaFramesTest : ::testing::Test {
  CapturedOutput out;
  ManualClock clock;
  RequestQueue queue;
  std::unique_ptr<testing::OwnedState> state;
  std::shared_ptr<MediaCloud> cloud = std::make_shared<MediaCloud>();
  SimEnv& sim = SimEnv::get();

  void SetUp() override {
    state = testing::make_state(KV77_SIM_LIB, out.writer(), clock);
    ASSERT_TRUE(state);
    // The owner and sign-in flag are set directly on the fake cloud's state instead of through
    // signed_in_cloud.
    cloud->state.owner = "4711";
    cloud->state.authenticated = true;
    state->cloud = cloud;
    // The simulated runtime is started before board_active is set, so the turn works on a running
    // board.
    ASSERT_TRUE(state->runtime.call(Json{{"command", "start"}, {"config", Json::object()}}).has_value());
    state->board_active = true;
    // Camera 0 gets one calibration whose first row is 2, 0, 0; the frame's matrix takes its
    // elements from it, so matrix[0] becomes 2. RAW as the lens pipeline leaves frames without a
    // lens.
    state->runtime_config = Json{{"calibrations", Json::array({Json::array({Json::array({2, 0, 0})})})},
                                 {"width", 640},
                                 {"height", 480},
                                 {"lens_pipeline", "RAW"}};
    // Offsets passed to turn_at count from here until run_turn stores a newer request time.
    state->last_media_request = clock.now();
    sim.mark();
  }
  // One turn `after` the last media request.
  void turn_at(std::chrono::nanoseconds after) {
    // The step is taken from the stored request time, so the turn lands exactly `after` past the
    // last request wherever the clock stood.
    clock.advance(state->last_media_request + after - clock.now());
    ASSERT_TRUE(run_turn(*state, queue).has_value());
  }
  std::size_t asked() {
    std::size_t n = 0;
    for (const auto& c : sim.commands_since_mark()) n += c == "media_frames";
    return n;
  }
  std::shared_ptr<const CameraFrame> frame(std::size_t camera) {
    // Frames are read under the same mutex the writers hold; the shared_ptr copy stays valid after
    // the lock is released.
    std::lock_guard lock(cloud->media->mutex);
    return cloud->media->state.frames[camera];
  }
};

TEST_F(MediaFramesTest, AsksOnlyWhenWantedAndStoresFramesOfWantedCameras) {
  turn_at(50ms);
  EXPECT_EQ(asked(), 0u);  // nothing wanted
  // Asking for a warped frame of camera 0 marks that camera as wanted.
  handle_media_command(*cloud->media, Json{{"type", "get_warped_frame"}, {"camId", 0}});
  turn_at(33ms);
  EXPECT_EQ(asked(), 0u);  // 33 ms exactly is not enough
  turn_at(34ms);
  EXPECT_EQ(asked(), 1u);
  // The request carries only its command name.
  EXPECT_EQ(to_compact(sim.requests_since_mark().back()), R"({"command":"media_frames"})");
  auto f = frame(0);
  ASSERT_TRUE(f);
  // A frame is stamped with the time of the turn that fetched it.
  EXPECT_EQ(f->captured_at, clock.now());
  EXPECT_EQ(f->width, 640u);
  EXPECT_EQ(f->matrix[0], 2.0);
  // RAW as the lens pipeline gives a frame without a lens.
  EXPECT_FALSE(f->lens);
  // Cameras 1 and 2 were never wanted, so their slots stay empty.
  EXPECT_FALSE(frame(1));
  EXPECT_FALSE(frame(2));

  // The next frame replaces it; an object instead of an array changes nothing.
  turn_at(40ms);
  ASSERT_TRUE(frame(0));
  // A new frame is a new object, not an in-place update, so pointer inequality shows the
  // replacement.
  EXPECT_NE(frame(0), f);
  f = frame(0);
  sim.control(Json{{"reply", {{"command", "media_frames"}, {"with", {{"camera", 0}, {"number", 99}}}}}});
  turn_at(40ms);
  EXPECT_EQ(frame(0), f);
  sim.control(Json{{"reply", {{"command", "media_frames"}, {"with", {{"error", "NO_FRAMES"}}}}}});
  turn_at(40ms);
  EXPECT_EQ(frame(0), f);
  // Four requests, at 34 ms and three times at 40 ms, including the two whose replies were
  // ignored.
  EXPECT_EQ(asked(), 4u);
}

TEST_F(MediaFramesTest, NothingWithoutCalibrationsAndMissingMatrixElementsCountAsZero) {
  // Starting a stream for camera 2 makes that camera wanted.
  handle_media_command(*cloud->media, Json{{"type", "start_stream"}, {"camId", 2}});
  // Without a "calibrations" key the configuration counts as uncalibrated and no frames are asked
  // for.
  state->runtime_config.erase("calibrations");
  turn_at(50ms);
  EXPECT_EQ(asked(), 0u);
  // An empty list is enough to ask; camera 2 then has no calibration, so all nine matrix elements
  // are zero.
  state->runtime_config["calibrations"] = Json::array();
  turn_at(50ms);
  EXPECT_EQ(asked(), 1u);
  ASSERT_TRUE(frame(2));
  EXPECT_EQ(frame(2)->matrix, (std::array<double, 9>{}));
}

}  // namespace
}  // namespace kv77
