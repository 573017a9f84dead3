#include "media/camera_frames.hpp"

#include <gtest/gtest.h>

namespace kv77 {
namespace {

using namespace std::chrono_literals;

const MonoTime kNow = MonoTime{} + std::chrono::hours(3);

Json frames_reply(std::int64_t base) {
  Json r = Json::array();
  for (int i = 0; i < 3; ++i) r.push_back(Json{{"camera", i}, {"number", base + i}, {"timestamp", 1.5 + i}});
  return r;
}

Json config(const char* pipeline) {
  return Json{{"calibrations", *parse_json(R"([[[1,2,3],[4,5,6],[7,8,9]],[[1,"x"],null,[7,8,9.5,10]],7])")},
              {"camera_models", *parse_json(R"([{"K":[1],"dist":[2]},{"K":[3]},"not an object"])")},
              {"lens_pipeline", pipeline},
              {"width", 640},
              {"height", 480}};
}

MediaWants wanting(std::initializer_list<std::size_t> slots, std::initializer_list<std::size_t> requests = {}) {
  MediaWants w;
  for (auto s : slots) w.fps[s] = 10;
  for (auto s : requests) w.requests[s] = true;
  return w;
}

std::shared_ptr<const CameraFrame> frame_of(const SharedMediaState& m, std::size_t camera) {
  std::lock_guard lock(m.mutex);
  return m.state.frames[camera];
}

TEST(CameraFrames, WantedCamerasGetRecordsFromTheReplyAndTheConfiguration) {
  auto media = new_media_state();
  // Camera 0 by its warped rate, camera 2 by a raw request; camera 1 is not wanted.
  store_camera_frames(*media, wanting({3}, {2}), frames_reply(41), config("OPENCV_LENS_HOMOGRAPHY_V1"), kNow);
  auto f0 = frame_of(*media, 0);
  ASSERT_TRUE(f0);
  EXPECT_EQ(f0->number, 41u);
  EXPECT_EQ(f0->timestamp, 1.5);
  EXPECT_EQ(f0->captured_at, kNow);
  EXPECT_EQ(f0->matrix, (std::array<double, 9>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  ASSERT_TRUE(f0->lens);
  EXPECT_EQ(to_compact(*f0->lens), R"({"K":[1],"dist":[2]})");
  EXPECT_EQ(f0->width, 640u);
  EXPECT_EQ(f0->height, 480u);
  EXPECT_FALSE(frame_of(*media, 1));
  auto f2 = frame_of(*media, 2);
  ASSERT_TRUE(f2);
  EXPECT_EQ(f2->matrix, (std::array<double, 9>{}));  // not an array of rows
  EXPECT_FALSE(f2->lens);                            // not an object

  // Camera 1 with missing and non-numeric matrix elements; a pinhole pipeline keeps the model.
  store_camera_frames(*media, wanting({1}), frames_reply(41), config("OPENCV_PINHOLE_V1"), kNow);
  auto f1 = frame_of(*media, 1);
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->matrix, (std::array<double, 9>{1, 0, 0, 0, 0, 0, 7, 8, 9.5}));
  ASSERT_TRUE(f1->lens);

  // Without a lens pipeline that has models there is no lens model.
  auto other = new_media_state();
  store_camera_frames(*other, wanting({0}), frames_reply(1), config("RAW"), kNow);
  ASSERT_TRUE(frame_of(*other, 0));
  EXPECT_FALSE(frame_of(*other, 0)->lens);
}

TEST(CameraFrames, UnchangedOrUnusableFramesAreNotStored) {
  auto media = new_media_state();
  const MediaWants all = wanting({0, 1, 2});
  store_camera_frames(*media, all, frames_reply(10), config("RAW"), kNow);
  auto before = frame_of(*media, 0);
  ASSERT_TRUE(before);

  // Same number and timestamp: kept as it is; a new timestamp alone replaces it.
  store_camera_frames(*media, all, frames_reply(10), config("RAW"), kNow + 40ms);
  EXPECT_EQ(frame_of(*media, 0), before);
  Json changed = frames_reply(10);
  changed[0]["timestamp"] = 9.0;
  store_camera_frames(*media, all, changed, config("RAW"), kNow + 80ms);
  EXPECT_NE(frame_of(*media, 0), before);
  EXPECT_EQ(frame_of(*media, 0)->captured_at, kNow + 80ms);

  // An object instead of an array, and entries that do not name a frame, store nothing.
  auto fresh = new_media_state();
  store_camera_frames(*fresh, all, Json{{"camera", 0}, {"number", 1}, {"timestamp", 1.0}}, config("RAW"), kNow);
  store_camera_frames(*fresh, all,
                      *parse_json(R"([{"number":1.0,"timestamp":1},{"number":18446744073709551615,"timestamp":1},)"
                                  R"({"number":3,"timestamp":"1"}])"),
                      config("RAW"), kNow);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(frame_of(*fresh, i)) << i;

  // A number beyond 32 bits is cut to them; a negative one too.
  store_camera_frames(*fresh, all, *parse_json(R"([{"number":4294967302,"timestamp":0},{"number":-1,"timestamp":0}])"),
                      config("RAW"), kNow);
  EXPECT_EQ(frame_of(*fresh, 0)->number, 6u);
  EXPECT_EQ(frame_of(*fresh, 1)->number, 4294967295u);
}

TEST(CameraFrames, WantsCountRatesAndRequestsOfBothViews) {
  auto media = new_media_state();
  EXPECT_FALSE(read_media_wants(*media).any());
  handle_media_command(*media, Json{{"type", "get_warped_frame"}, {"camId", 1}});
  MediaWants w = read_media_wants(*media);
  EXPECT_TRUE(w.any());
  EXPECT_FALSE(w.wants_camera(0));
  EXPECT_TRUE(w.wants_camera(1));
  handle_media_command(*media, Json{{"type", "start_stream"}, {"camId", 2}});
  w = read_media_wants(*media);
  EXPECT_TRUE(w.wants_camera(2));
  EXPECT_EQ(w.fps[2], 20u);
}

}  // namespace
}  // namespace kv77
