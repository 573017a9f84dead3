#pragma once
// The media stream: a thread "kv77-internetbild" per granted board transport connection that holds
// its own WebSocket on the cloud's "/ws/board-media", waits for the cloud's grant there and then, in
// rounds over the six slots, encodes the newest frame of each requested stream as JPEG through its
// own native engine and sends it as one binary message: a header byte (the camera index, plus 16
// for a rectified picture) followed by the JPEG data.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "media/media_state.hpp"
#include "native/native_bridge.hpp"

namespace kv77 {

// The socket as the media stream uses it; the WebSocket client implements it, tests give a fake.
class MediaSocket {
 public:
  enum class Kind { Nothing, Text, Other, Closed };
  struct Frame {
    Kind kind = Kind::Nothing;
    std::string data;
  };
  virtual ~MediaSocket() = default;  // closes the connection without a Close frame
  virtual Result<Frame> read() = 0;  // waits at most the read time-out; Pings are answered inside
  virtual Status send_text(std::string_view text) = 0;
  virtual Status send_binary(std::string_view bytes) = 0;
  virtual void send_close() = 0;
  virtual Status set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) = 0;
};

// The JPEG encoder of the stream's own native engine.
class MediaEngine {
 public:
  virtual ~MediaEngine() = default;  // releases the engine
  virtual Result<std::optional<std::vector<std::uint8_t>>> capture_jpeg(const JpegRequest& request) = 0;
};

// Time, waiting, the connection and the engine of a stream; replaced in tests.
struct MediaStreamEnv {
  const Clock* clock = &system_clock();
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<Result<std::unique_ptr<MediaSocket>>()> connect;  // "/ws/board-media" of the cloud
  std::function<Result<std::unique_ptr<MediaEngine>>(const std::filesystem::path&)> open_engine;
  static MediaStreamEnv real();
};

// The hello of the media connection: the board transport's hello plus "transportGrant"; its token
// may be renewed while the stream runs.
struct MediaHello {
  std::mutex mutex;
  Json value;
};

inline constexpr auto kMediaGrantWait = std::chrono::seconds(9);  // more whole seconds fail
inline constexpr auto kMediaReadTimeout = std::chrono::milliseconds(2);
inline constexpr auto kMediaWriteTimeout = std::chrono::milliseconds(250);
inline constexpr auto kMediaFrameMaxAge = std::chrono::milliseconds(500);
inline constexpr auto kMediaReconnectStep = std::chrono::milliseconds(100);
inline constexpr int kMediaReconnectSteps = 15;

// One running media stream. Dropping it stops the stream (stop_media_worker); the thread is not
// joined and ends at its next check of the stop flag.
class MediaHandle {
 public:
  MediaHandle(std::shared_ptr<SharedMediaState> media, std::shared_ptr<MediaHello> hello)
      : stop_(std::make_shared<std::atomic<bool>>(false)), media_(std::move(media)), hello_(std::move(hello)) {}
  ~MediaHandle();
  MediaHandle(const MediaHandle&) = delete;
  MediaHandle& operator=(const MediaHandle&) = delete;

  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }
  const std::shared_ptr<SharedMediaState>& media() const { return media_; }
  const std::shared_ptr<MediaHello>& hello() const { return hello_; }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<SharedMediaState> media_;
  std::shared_ptr<MediaHello> hello_;
};

// Starts the stream's thread with the hello and gives its handle. A thread that cannot be started
// leaves a handle of a stream that never connects.
std::unique_ptr<MediaHandle> start_media_worker(std::shared_ptr<SharedMediaState> media,
                                                std::filesystem::path library, Json hello,
                                                MediaStreamEnv env = MediaStreamEnv::real());

// Sets the stop flag, then clears the rates, requests, surround flags and connected flag and drops
// the camera frames; the statistics stay. Dropping the handle runs it.
void stop_media_worker(MediaHandle& handle);

// Puts the token into the hello unless it already is that text; a running connection is not touched.
void refresh_media_token(MediaHandle& handle, const std::string& token);

// The thread's body: opens the engine, then holds connections until the stop flag is set.
void run_media_stream(const std::filesystem::path& library, const std::shared_ptr<std::atomic<bool>>& stop,
                      const std::shared_ptr<MediaHello>& hello, const std::shared_ptr<SharedMediaState>& media,
                      const MediaStreamEnv& env);

// The header byte of a slot's pictures: the camera index, plus 16 for rectified pictures.
inline std::uint8_t picture_header(std::size_t slot) {
  return static_cast<std::uint8_t>(slot_camera(slot) + (slot_is_warped(slot) ? 16 : 0));
}

}  // namespace kv77
