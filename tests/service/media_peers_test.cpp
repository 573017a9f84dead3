#include "service/media_peers.hpp"

#include <gtest/gtest.h>

#include "media/media_stream.hpp"

namespace kv77 {
namespace {

// The board transport's media peers: commands reach the session's media state; a grant starts a
// new stream before the previous one is stopped; the token reaches the current stream's hello.
TEST(MediaPeers, ARepeatedGrantStartsTheNewStreamBeforeStoppingTheOldOne) {
  auto media = new_media_state();
  std::vector<std::shared_ptr<std::atomic<bool>>> stops;
  std::vector<std::shared_ptr<MediaHello>> hellos;
  std::vector<bool> previous_running_at_start;
  TransportPeers peers = TransportPeers::none();
  add_media_peers(peers, media, "lib.so",
                  [&](const std::shared_ptr<SharedMediaState>& m, const std::filesystem::path& library,
                      const Json& hello) {
                    EXPECT_EQ(m, media);
                    EXPECT_EQ(library, "lib.so");
                    previous_running_at_start.push_back(!stops.empty() && !*stops.back());
                    auto h = std::make_shared<MediaHello>();
                    h->value = hello;
                    auto handle = std::make_unique<MediaHandle>(m, h);
                    stops.push_back(handle->stop_flag());
                    hellos.push_back(h);
                    return handle;
                  });

  peers.start_media_worker(Json{{"token", "t1"}, {"transportGrant", "g1"}});
  auto ack = peers.handle_media_command(Json{{"type", "start_stream"}, {"camId", 1}, {"fps", 12}});
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["fps"], 12);
  EXPECT_FALSE(peers.handle_media_command(Json{{"type", "get_state"}}));
  {
    std::lock_guard lock(media->mutex);
    EXPECT_EQ(media->state.fps[1], 12u);
  }

  peers.start_media_worker(Json{{"token", "t1"}, {"transportGrant", "g2"}});
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(previous_running_at_start, (std::vector<bool>{false, true}));
  EXPECT_TRUE(*stops[0]);
  EXPECT_FALSE(*stops[1]);
  {
    std::lock_guard lock(media->mutex);
    EXPECT_EQ(media->state.fps[1], 0u);  // the old stream's end clears what both shared
  }

  peers.refresh_media_token("t2");
  EXPECT_EQ(hellos[1]->value["token"], "t2");
  EXPECT_EQ(hellos[1]->value["transportGrant"], "g2");
  EXPECT_EQ(hellos[0]->value["token"], "t1");

  peers.stop_media_worker();
  EXPECT_TRUE(*stops[1]);
  peers.refresh_media_token("t3");  // no stream: nothing to renew
  EXPECT_EQ(hellos[1]->value["token"], "t2");
}

}  // namespace
}  // namespace kv77
