#pragma once
// What the cloud asked to see of the cameras, the newest camera frames and what the media stream
// delivered: six picture streams (slots 0 to 2 raw pictures of cameras 0 to 2, slots 3 to 5
// rectified ones), shared under one lock by the board transport, the main loop and the media stream.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/clock.hpp"
#include "common/json.hpp"

namespace kv77 {

inline constexpr std::size_t kMediaSlots = 6;
inline constexpr std::size_t kMediaCameras = 3;

inline constexpr std::size_t slot_camera(std::size_t slot) { return slot % kMediaCameras; }
inline constexpr bool slot_is_warped(std::size_t slot) { return slot >= kMediaCameras; }

// The newest frame of one camera as the runtime reported it; it holds no pixels, only what names a
// frame the native library keeps and how to rectify it. Read-only once stored.
struct CameraFrame {
  MonoTime captured_at{};
  std::optional<Json> lens;  // lens model object, only with a lens pipeline that has one
  double timestamp = 0.0;
  std::array<double, 9> matrix{};  // rows in order
  std::uint32_t number = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What one slot delivered.
struct SlotStats {
  std::optional<MonoTime> window_start;
  std::optional<MonoTime> last_frame;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;  // JPEG bytes, the header byte not counted
  double encode_ms = 0.0;
  double send_ms = 0.0;
  double actual_fps = 0.0;
  std::uint32_t window_count = 0;
};

struct MediaState {
  std::array<SlotStats, kMediaSlots> stats{};
  std::array<std::shared_ptr<const CameraFrame>, kMediaCameras> frames{};
  std::array<std::uint32_t, kMediaSlots> fps{};  // requested pictures per second; 0 = off
  std::array<bool, kMediaCameras> raw_requests{};
  std::array<bool, kMediaCameras> warped_requests{};
  std::array<bool, kMediaCameras> surround{};  // "surround-v1" profile, else "legacy"
  bool connected = false;
  // Counts every one-shot request per slot, so that a request that arrives while the stream serves
  // an earlier one is not cleared with it.
  std::array<std::uint64_t, kMediaSlots> request_serial{};

  bool requested(std::size_t slot) const {
    return slot_is_warped(slot) ? warped_requests[slot_camera(slot)] : raw_requests[slot_camera(slot)];
  }
  void set_request(std::size_t slot, bool on);
  std::size_t active_streams() const;
};

// The state under its lock.
struct SharedMediaState {
  mutable std::mutex mutex;
  MediaState state;
};

// A new state: no streams, no requests, no frames, not connected.
std::shared_ptr<SharedMediaState> new_media_state();

// The acknowledgement of a media command, or nothing when the message is not one.
std::optional<Json> handle_media_command(SharedMediaState& media, const Json& message);

// {"connected","streams":[six entries],"transport":"cloud-jpeg"}, taken under the lock.
Json media_status_json(const SharedMediaState& media, MonoTime now);

// One "streams" entry for a slot.
Json media_stream_stats(const SlotStats& stats, std::size_t slot, std::uint32_t requested_fps, MonoTime now);

// The shortest time between two pictures of one slot, in seconds.
double stream_frame_interval(std::uint32_t fps, std::size_t active_streams, double encode_ms, double send_ms);

// Records one sent picture in the slot's statistics.
void record_sent_picture(SlotStats& stats, double encode_ms, double send_ms, std::size_t jpeg_bytes, MonoTime now);

// Ends a media stream's claim on the state: rates 0, requests, surround and connected cleared,
// camera frames dropped; the statistics stay.
void reset_media_requests(MediaState& state);

}  // namespace kv77
