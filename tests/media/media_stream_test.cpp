/*
 * Runs run_media_stream against a scripted World on a manual clock. In that World, empty socket
 * reads and the environment's sleeps advance the clock and call a per-test hook, and a fake engine
 * returns a small JPEG holding the frame number. From that hook, tests queue grants and messages
 * into the shared inbox, store camera frames, send media commands or set the stop flag. They then
 * check what went out: hellos, pictures with their header byte, socket timeouts, reconnect times
 * and engine lifetime. The last tests check how stop_media_worker and refresh_media_token act on
 * the shared state and the hello.
 */
#include "media/media_stream.hpp"

#include <algorithm>
#include <deque>

#include <gtest/gtest.h>

namespace kv77 {
namespace {

using namespace std::chrono_literals;
using Kind = MediaSocket::Kind;

// A scripted cloud and native library on a clock the test moves: reads that find nothing and
// sleeps advance the clock and call the test's hook, which may change the state or stop the stream.
struct World {
  ManualClock clock;
  // run_media_stream watches this flag. tick sets it after 120 s of clock time, and one test swaps
  // in a handle's flag so that stop_media_worker reaches the run.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SharedMediaState> media = new_media_state();
  std::shared_ptr<MediaHello> hello = std::make_shared<MediaHello>();

  struct Sent {
    int connection;
    MonoTime at;
    std::string data;
  };
  // Raised before each FakeSocket is made, so connection numbers start at 1 and connected_at[i]
  // belongs to connection i + 1.
  int connections = 0;
  std::vector<MonoTime> connected_at;
  std::vector<Json> hellos;
  std::vector<Sent> pictures;
  std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> timeouts;
  std::deque<MediaSocket::Frame> inbox;  // read by whichever connection reads next
  std::vector<JpegRequest> captures;
  int closes = 0;
  int engines_open = 0;
  bool fail_next_send = false;
  // How far an empty read moves the clock. connect resets it to 20 ms, and set_timeouts replaces
  // it with the read timeout the stream asks for.
  std::chrono::milliseconds read_timeout{20};
  std::function<void()> on_tick = [] {};
  std::function<void(const MediaSocket::Frame&)> on_message = [](const MediaSocket::Frame&) {};  // one from the inbox
  std::function<Result<std::optional<std::vector<std::uint8_t>>>(const JpegRequest&)> capture =
      [](const JpegRequest& r) -> Result<std::optional<std::vector<std::uint8_t>>> {
    // Five bytes: a JPEG start marker, the frame number's low byte and an end marker. With the
    // stream's header byte in front, the number sits at byte 3 of a sent picture.
    return std::optional<std::vector<std::uint8_t>>(
        std::vector<std::uint8_t>{0xFF, 0xD8, static_cast<std::uint8_t>(r.frame_number), 0xFF, 0xD9});
  };

  void tick() {
    on_tick();
    if (clock.now() - start_ > 120s) *stop = true;  // a runaway test ends
  }
  // The only grant form the stream accepts in these tests: auth_ok with a non-null
  // boardTransportGrant and an integer version 1.
  void grant() { inbox.push_back({Kind::Text, R"({"boardTransportGrant":"g","boardTransportVersion":1,"type":"auth_ok"})"}); }
  void store_frame(std::size_t camera, std::uint32_t number) {
    // Publishes a frame captured now, with timestamp number/10, a 64×48 size and a matrix and lens
    // set, so warped pictures carry both.
    auto f = std::make_shared<CameraFrame>();
    f->captured_at = clock.now();
    f->number = number;
    f->timestamp = number / 10.0;
    f->width = 64;
    f->height = 48;
    f->matrix[0] = 2.0;
    f->lens = Json{{"K", Json::array()}};
    std::lock_guard lock(media->mutex);
    media->state.frames[camera] = std::move(f);
  }
  void command(const Json& message) { handle_media_command(*media, message); }
  bool connected() const {
    std::lock_guard lock(media->mutex);
    return media->state.connected;
  }

  MediaStreamEnv env();
  void run() {
    // Every connection sends this hello. refresh_media_token changes its token in place, so later
    // connections send the new one.
    hello->value = Json{{"token", "t1"}, {"transportGrant", "g"}, {"type", "auth"}};
    start_ = clock.now();
    run_media_stream("lib.so", stop, hello, media, env());
  }

 private:
  MonoTime start_{};
};

class FakeSocket final : public MediaSocket {
 public:
  FakeSocket(World& w, int number) : w_(w), number_(number) {}
  // Pops the shared inbox, so a message queued while one connection ends is read by the next. The
  // text "!error" makes the read fail. With an empty inbox, the read waits out the timeout on the
  // clock, runs the hook and returns an empty frame.
  Result<Frame> read() override {
    if (!w_.inbox.empty()) {
      Frame f = std::move(w_.inbox.front());
      w_.inbox.pop_front();
      if (f.kind == Kind::Text && f.data == "!error") return fail("WebSocket read failed: reset");
      w_.on_message(f);
      return f;
    }
    w_.clock.advance(w_.read_timeout);
    w_.tick();
    return Frame{};
  }
  Status send_text(std::string_view text) override {
    w_.hellos.push_back(*parse_json(text));
    return {};
  }
  // Records each picture with its connection number and time, at a cost of 1 ms of clock.
  // fail_next_send makes exactly one send fail.
  Status send_binary(std::string_view bytes) override {
    if (w_.fail_next_send) {
      w_.fail_next_send = false;
      return fail("WebSocket send timed out");
    }
    w_.pictures.push_back({number_, w_.clock.now(), std::string(bytes)});
    w_.clock.advance(1ms);
    return {};
  }
  void send_close() override { ++w_.closes; }
  Status set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) override {
    w_.read_timeout = read;
    w_.timeouts.emplace_back(read, write);
    return {};
  }

 private:
  World& w_;
  int number_;
};

class FakeEngine final : public MediaEngine {
 public:
  // engines_open rises and falls with the engine's lifetime, so a test can check that the run
  // released it.
  explicit FakeEngine(World& w) : w_(w) { ++w_.engines_open; }
  ~FakeEngine() override { --w_.engines_open; }
  Result<std::optional<std::vector<std::uint8_t>>> capture_jpeg(const JpegRequest& r) override {
    w_.captures.push_back(r);
    // Each capture costs 3 ms of clock and is answered by the World's capture hook.
    w_.clock.advance(3ms);
    return w_.capture(r);
  }

 private:
  World& w_;
};

MediaStreamEnv World::env() {
  MediaStreamEnv e;
  e.clock = &clock;
  // Sleeps go through the same clock and hook as empty reads, so reconnect waits can be measured
  // and stopped from the hook.
  e.sleep = [this](std::chrono::nanoseconds d) {
    clock.advance(d);
    tick();
  };
  e.connect = [this]() -> Result<std::unique_ptr<MediaSocket>> {
    read_timeout = 20ms;
    connected_at.push_back(clock.now());
    return std::unique_ptr<MediaSocket>(std::make_unique<FakeSocket>(*this, ++connections));
  };
  e.open_engine = [this](const std::filesystem::path&) -> Result<std::unique_ptr<MediaEngine>> {
    return std::unique_ptr<MediaEngine>(std::make_unique<FakeEngine>(*this));
  };
  return e;
}

// Byte 0 of a sent picture is its slot header, and byte 3 is the frame number's low byte placed
// there by the default capture.
std::uint8_t header_of(const World::Sent& s) { return static_cast<std::uint8_t>(s.data[0]); }
std::uint8_t number_of(const World::Sent& s) { return static_cast<std::uint8_t>(s.data[3]); }

TEST(MediaStream, GrantWaitFailsAfterTenSecondsThenReconnectsAndAnyNonNullGrantCounts) {
  World w;
  // First connection: a grant of another version, ignored texts and frames.
  w.inbox.push_back({Kind::Text, R"({"boardTransportGrant":"g","boardTransportVersion":2,"type":"auth_ok"})"});
  w.inbox.push_back({Kind::Text, R"({"boardTransportGrant":null,"boardTransportVersion":1,"type":"auth_ok"})"});
  w.inbox.push_back({Kind::Text, R"({"boardTransportGrant":"g","boardTransportVersion":1.0,"type":"auth_ok"})"});
  w.inbox.push_back({Kind::Other, ""});
  // The second connection gets its grant only after its hello has gone out. That grant is the
  // empty string, which still counts.
  w.on_tick = [&] {
    if (w.connections == 2 && w.inbox.empty() && !w.connected() && w.hellos.size() == 2) {
      w.inbox.push_back({Kind::Text, R"({"boardTransportGrant":"","boardTransportVersion":1,"type":"auth_ok"})"});
    }
    if (w.connected()) *w.stop = true;
  };
  w.run();
  ASSERT_EQ(w.connections, 2);
  // 10 s of grant wait, then 15 waits of 100 ms.
  EXPECT_GE(w.connected_at[1] - w.connected_at[0], 11500ms);
  EXPECT_LE(w.connected_at[1] - w.connected_at[0], 11600ms);
  EXPECT_EQ(w.hellos.size(), 2u);
  EXPECT_EQ(w.hellos[0]["transportGrant"], "g");
  // Only the streaming connection sets timeouts, at 2 ms reads and 250 ms writes. The grant waits
  // keep the 20 ms reads that connect set.
  EXPECT_EQ(w.timeouts, (std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>>{{2ms, 250ms}}));
  EXPECT_EQ(w.engines_open, 0);  // released when the thread ends
  EXPECT_EQ(w.closes, 1);        // the stop ends the streaming connection with a Close
}

TEST(MediaStream, StopDuringTheGrantWaitEndsWithinOneRead) {
  World w;
  int reads_after_stop = 0;
  w.on_tick = [&] {
    if (*w.stop) ++reads_after_stop;
    // The flag is set inside a tick. No later read or sleep may tick with it already set, so the
    // run must check it after every read.
    if (w.clock.now() - w.connected_at[0] > 1s) *w.stop = true;
  };
  w.run();
  EXPECT_EQ(w.connections, 1);
  EXPECT_EQ(reads_after_stop, 0);
  EXPECT_TRUE(w.pictures.empty());
}

TEST(MediaStream, AStreamFasterThanTheFramesSendsEachFrameOnceWithItsHeader) {
  World w;
  w.grant();
  w.command(Json{{"type", "start_stream"}, {"camId", 2}, {"fps", 30}});
  std::uint32_t number = 0;
  MonoTime next_frame{};
  w.on_tick = [&] {
    if (!w.connected()) return;
    // The stream asks for 30 per second but frames come at 10. It must neither repeat a frame nor
    // skip one.
    if (w.clock.now() >= next_frame) {  // the runtime delivers 10 frames a second
      w.store_frame(2, ++number);
      next_frame = w.clock.now() + 100ms;
    }
    if (number > 20) *w.stop = true;
  };
  w.run();
  ASSERT_GE(w.pictures.size(), 19u);
  for (std::size_t i = 0; i < w.pictures.size(); ++i) {
    EXPECT_EQ(header_of(w.pictures[i]), 2);
    EXPECT_EQ(number_of(w.pictures[i]), i + 1) << "each frame exactly once, in order";
    EXPECT_EQ(w.pictures[i].data.substr(1, 2), "\xFF\xD8");
  }
  // A raw picture: no matrix, no lens, the legacy view extent.
  EXPECT_FALSE(w.captures[0].matrix);
  EXPECT_FALSE(w.captures[0].lens);
  EXPECT_EQ(w.captures[0].view_extent, 255.0);
  EXPECT_EQ(w.captures[0].camera, 2u);
  EXPECT_EQ(w.captures[0].width, 64u);
  std::lock_guard lock(w.media->mutex);
  EXPECT_EQ(w.media->state.stats[2].frames, w.pictures.size());
  // Statistics count the JPEG bytes without the header byte: five per picture.
  EXPECT_EQ(w.media->state.stats[2].bytes, 5 * w.pictures.size());
  EXPECT_NEAR(w.media->state.stats[2].actual_fps, 10.0, 1.5);
}

TEST(MediaStream, RatesArePacedByTheIntervalAndRoundsRotateOverTheSlots) {
  World w;
  w.grant();
  // Six streams at 5 per second over fresh frames every round.
  for (int cam = 0; cam < 3; ++cam) {
    w.command(Json{{"type", "start_media_stream"}, {"camId", cam}, {"fps", 5}, {"view", "raw"}});
    w.command(Json{{"type", "start_media_stream"}, {"camId", cam}, {"fps", 5}, {"profile", "surround-v1"}});
  }
  std::uint32_t number = 0;
  MonoTime streaming_since{};
  w.on_tick = [&] {
    if (!w.connected()) return;
    if (streaming_since == MonoTime{}) streaming_since = w.clock.now();
    ++number;
    // Fresh frames for all three cameras on every tick, so only each slot's interval limits how
    // often it is served.
    for (std::size_t cam = 0; cam < 3; ++cam) w.store_frame(cam, number);
    if (w.clock.now() - streaming_since >= 2s) *w.stop = true;
  };
  w.run();
  std::array<int, 32> per_header{};
  for (const auto& p : w.pictures) ++per_header[header_of(p)];
  // Two seconds at 5 per second gives each slot 10 pictures, or 11 when one more falls at the
  // edge.
  for (int h : {0, 1, 2, 16, 17, 18}) EXPECT_GE(per_header[h], 10) << h;
  for (int h : {0, 1, 2, 16, 17, 18}) EXPECT_LE(per_header[h], 11) << h;
  // Warped pictures carry the matrix and lens; the surround profile widens the view.
  const auto warped = std::find_if(w.captures.begin(), w.captures.end(), [](const JpegRequest& r) { return r.matrix; });
  ASSERT_NE(warped, w.captures.end());
  EXPECT_EQ((*warped->matrix)[0], 2.0);
  EXPECT_TRUE(warped->lens);
  EXPECT_EQ(warped->view_extent, 300.0);
  // All six are due in the first round with frames; it serves them in slot order from its rotation.
  ASSERT_GE(w.pictures.size(), 6u);
  // Raw slots 0–2 carry headers 0–2 and warped slots 3–5 carry 16–18. The first six pictures must
  // follow this order from wherever the rotation starts.
  const std::vector<int> order = {0, 1, 2, 16, 17, 18};
  std::vector<int> first_six;
  for (std::size_t i = 0; i < 6; ++i) first_six.push_back(header_of(w.pictures[i]));
  const auto start = std::find(order.begin(), order.end(), first_six[0]);
  ASSERT_NE(start, order.end());
  std::vector<int> rotated(start, order.end());
  rotated.insert(rotated.end(), order.begin(), start);
  EXPECT_EQ(first_six, rotated);
}

TEST(MediaStream, OneShotRequestsWaitForAFreshFrameAndSendItEvenWhenSentBefore) {
  World w;
  w.grant();
  int phase = 0;
  w.on_tick = [&] {
    if (!w.connected()) return;
    switch (phase) {
      case 0:  // no frame yet: the request stays
        w.command(Json{{"type", "get_warped_frame"}, {"camId", 1}});
        phase = 1;
        break;
      case 1: {
        std::lock_guard lock(w.media->mutex);
        EXPECT_TRUE(w.media->state.warped_requests[1]);
        phase = 2;
        break;
      }
      case 2:  // a stale frame is not sent either
        w.store_frame(1, 7);
        // Moving the clock 501 ms past the frame's capture makes it too old to send, so the
        // request waits for frame 8.
        w.clock.advance(501ms);
        phase = 3;
        break;
      case 3:
        EXPECT_TRUE(w.pictures.empty());
        w.store_frame(1, 8);
        phase = 4;
        break;
      case 4:
        if (w.pictures.size() == 1) {
          w.command(Json{{"type", "get_warped_frame"}, {"camId", 1}});  // same frame again
          phase = 5;
        }
        break;
      case 5:
        if (w.pictures.size() == 2) *w.stop = true;
        break;
    }
  };
  w.run();
  ASSERT_EQ(w.pictures.size(), 2u);
  // Header 17 is warped camera 1. Both pictures carry frame 8, and the request is clear once the
  // second is served.
  EXPECT_EQ(header_of(w.pictures[0]), 17);
  EXPECT_EQ(number_of(w.pictures[0]), 8);
  EXPECT_EQ(number_of(w.pictures[1]), 8);
  std::lock_guard lock(w.media->mutex);
  EXPECT_FALSE(w.media->state.warped_requests[1]);
}

// A request that arrives while its slot's picture is being made stays for the next round.
TEST(MediaStream, ARequestArrivingDuringTheCaptureIsKept) {
  World w;
  w.grant();
  w.command(Json{{"type", "get_frame"}, {"camId", 0}});
  bool asked_again = false;
  // The second get_frame arrives inside the first capture. If serving the first cleared the flag
  // afterwards, only one picture would go out.
  w.capture = [&](const JpegRequest& r) -> Result<std::optional<std::vector<std::uint8_t>>> {
    if (!asked_again) {
      asked_again = true;
      w.command(Json{{"type", "get_frame"}, {"camId", 0}});
    }
    return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, static_cast<std::uint8_t>(r.frame_number)});
  };
  w.on_tick = [&] {
    if (!w.connected()) return;
    if (w.pictures.empty()) w.store_frame(0, 3);
    if (w.pictures.size() >= 2) *w.stop = true;
  };
  w.run();
  EXPECT_EQ(w.pictures.size(), 2u);
}

// A frame the library no longer holds, then a failing capture: a stream at 10 per second and a
// one-shot picture (the 1 s interval of a slot without a rate) each wait their slot's interval
// before the next try, over fresh frames every round, and the request stays until it is served.
TEST(MediaStream, CaptureFailuresSkipTheSlotUntilItsNextInterval) {
  struct Case {
    const char* name;
    Json command;
    std::chrono::milliseconds interval;
  };
  const Case cases[] = {
      {"stream", Json{{"type", "start_stream"}, {"camId", 0}, {"fps", 10}}, 100ms},
      {"one-shot", Json{{"type", "get_frame"}, {"camId", 0}}, 1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.grant();
    w.command(c.command);
    std::vector<MonoTime> calls;
    // An empty optional, then an error, then a picture. Neither failure ends the connection, and
    // each retry comes only after the slot's interval.
    w.capture = [&](const JpegRequest&) -> Result<std::optional<std::vector<std::uint8_t>>> {
      calls.push_back(w.clock.now());
      if (calls.size() == 1) return std::optional<std::vector<std::uint8_t>>();  // frame no longer held
      if (calls.size() == 2) return fail("MEDIA_ENCODE_FAILED: -4");
      return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{9});
    };
    std::uint32_t number = 0;
    w.on_tick = [&] {
      if (!w.connected()) return;
      w.store_frame(0, ++number);
      if (!w.pictures.empty()) *w.stop = true;
    };
    w.run();
    ASSERT_EQ(w.connections, 1);
    ASSERT_EQ(w.pictures.size(), 1u);
    ASSERT_EQ(calls.size(), 3u);
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i] - calls[i - 1], c.interval) << i;
    std::lock_guard lock(w.media->mutex);
    EXPECT_FALSE(w.media->state.raw_requests[0]);
  }
}

// The board transport drops the stream in the very read that brings the media grant.
TEST(MediaStream, AStopThatComesWithTheGrantLeavesTheStateNotConnected) {
  World w;
  // The handle's stop flag replaces the World's, so stop_media_worker, called while the grant is
  // read, stops this run.
  MediaHandle handle(w.media, w.hello);
  w.stop = handle.stop_flag();
  w.grant();
  w.on_message = [&](const MediaSocket::Frame&) { stop_media_worker(handle); };
  w.run();
  EXPECT_EQ(w.connections, 1);
  EXPECT_FALSE(w.connected());
  EXPECT_TRUE(w.pictures.empty());
  EXPECT_EQ(w.closes, 1);
}

TEST(MediaStream, ACloudCloseReconnectsAtOnceAnErrorAfterTheWaitWithTheRefreshedToken) {
  World w;
  MediaHandle handle(w.media, w.hello);  // only for the token; dropped after the run
  w.grant();
  w.command(Json{{"type", "start_stream"}, {"camId", 1}, {"fps", 30}});
  std::uint32_t number = 0;
  MonoTime failed_at{};
  bool closed = false;
  bool third_granted = false;
  w.on_tick = [&] {
    // This check comes before the connected test, because the third connection is not connected
    // until it reads this grant.
    if (w.connections == 3 && !third_granted) {  // a grant for the connection after the error
      third_granted = true;
      w.grant();
    }
    if (!w.connected()) return;
    w.store_frame(1, ++number);
    if (w.connections == 1 && w.pictures.size() >= 3 && !closed) {
      closed = true;
      // A Close frame followed by a grant. The inbox is shared, so the grant is read by the
      // connection that replaces this one.
      w.inbox.push_back({Kind::Closed, ""});
      w.grant();
    }
    if (w.connections == 2 && w.pictures.size() >= 6 && failed_at == MonoTime{}) {
      // The token changes before the failing send, so the reconnect after the error sends t2,
      // while the one after the Close sent t1.
      refresh_media_token(handle, "t2");
      w.fail_next_send = true;
      failed_at = w.clock.now();
    }
    if (w.connections == 3) *w.stop = true;
  };
  w.run();
  ASSERT_EQ(w.connections, 3);
  EXPECT_LT(w.connected_at[1] - w.connected_at[0], 1s);  // Close: at once
  EXPECT_GE(w.connected_at[2] - failed_at, 1500ms);      // error: after 15 waits of 100 ms
  EXPECT_LT(w.connected_at[2] - failed_at, 1600ms);
  ASSERT_EQ(w.hellos.size(), 3u);
  EXPECT_EQ(w.hellos[1]["token"], "t1");
  EXPECT_EQ(w.hellos[2]["token"], "t2");
}

TEST(MediaStream, ReadErrorsEndTheConnectionAndAnEngineFailureEndsTheThread) {
  {
    World w;
    w.grant();
    // The failed read ends this connection, and the run opens a second one without the stream
    // having been stopped.
    w.inbox.push_back({Kind::Text, "!error"});
    w.on_tick = [&] {
      if (w.connections == 2) *w.stop = true;
    };
    w.run();
    EXPECT_EQ(w.connections, 2);
    EXPECT_FALSE(w.connected());
  }
  {
    World w;
    MediaStreamEnv env = w.env();
    env.open_engine = [](const std::filesystem::path&) -> Result<std::unique_ptr<MediaEngine>> {
      return fail("Native DLL: lib.so");
    };
    run_media_stream("lib.so", w.stop, w.hello, w.media, env);
    // The engine is opened before any connection, so its failure ends the run with none made.
    EXPECT_EQ(w.connections, 0);
  }
}

TEST(MediaStream, StoppingTheHandleClearsRatesRequestsAndFramesButKeepsStatistics) {
  auto media = new_media_state();
  auto hello = std::make_shared<MediaHello>();
  hello->value = Json{{"token", "a"}};
  MediaHandle handle(media, hello);
  handle_media_command(*media, Json{{"type", "start_warped_stream"}, {"camId", 1}, {"profile", "surround-v1"}});
  // Without a camId this sets the raw request of camera 0.
  handle_media_command(*media, Json{{"type", "get_frame"}});
  {
    std::lock_guard lock(media->mutex);
    media->state.connected = true;
    media->state.frames[0] = std::make_shared<CameraFrame>();
    media->state.stats[4].frames = 3;
  }
  refresh_media_token(handle, "b");
  EXPECT_EQ(hello->value["token"], "b");
  // Sets the handle's stop flag and clears rates, requests, surround flags, the connected flag and
  // frames, but leaves the statistics.
  stop_media_worker(handle);
  EXPECT_TRUE(*handle.stop_flag());
  std::lock_guard lock(media->mutex);
  EXPECT_EQ(media->state.fps, (std::array<std::uint32_t, 6>{}));
  EXPECT_FALSE(media->state.raw_requests[0]);
  EXPECT_FALSE(media->state.surround[1]);
  EXPECT_FALSE(media->state.connected);
  EXPECT_FALSE(media->state.frames[0]);
  EXPECT_EQ(media->state.stats[4].frames, 3u);
}

TEST(MediaStream, HeaderBytes) {
  // Raw slots 0–2 map to headers 0–2, and warped slots 3–5 map to 16–18.
  EXPECT_EQ(picture_header(0), 0);
  EXPECT_EQ(picture_header(2), 2);
  EXPECT_EQ(picture_header(3), 16);
  EXPECT_EQ(picture_header(5), 18);
}

}  // namespace
}  // namespace kv77
