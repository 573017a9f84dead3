/*
 * Keeps the shared media state of six slots consistent. handle_media_command turns cloud commands
 * into per-slot rates and one-shot requests under the lock and returns the acknowledgement. The
 * media stream reads that state, paces each slot with stream_frame_interval and records each sent
 * picture with record_sent_picture. media_status_json reports the rates and statistics of all six
 * slots, and stop_media_worker calls reset_media_requests while it holds the lock.
 */
#include "media/media_state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace kv77 {

namespace {

using namespace std::chrono;

// "camId": a non-negative integer, above 2 counting as 2; anything else counts as 0.
std::size_t parse_camera(const Json& message) {
  auto it = message.find("camId");
  if (it == message.end()) return 0;
  // camId 7 gives 2, -3 gives 0, and a string gives 0.
  if (it->is_number_unsigned()) return static_cast<std::size_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 2));
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::size_t>(std::min<std::int64_t>(v, 2));
  }
  return 0;
}

// "fps": a non-negative integer clamped to 5 to 30; anything else counts as 20.
std::uint32_t parse_fps(const Json& message) {
  auto it = message.find("fps");
  if (it == message.end()) return 20;
  // fps 60 gives 30, while 0 or 1 give 5; a negative, missing or non-integer value gives 20.
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 5, 30));
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v < 0 ? 20 : static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 5, 30));
  }
  return 20;
}

bool text_is(const Json& message, const char* key, const char* value) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// The larger of two values; a value that is not a number keeps the other.
double larger(double a, double b) {
  // std::max with a NaN operand depends on argument order, so NaN is handled first.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

double smaller(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

// The profile is "surround-v1" only for a warped stream whose camera has the surround flag set.
Json stream_ack(const std::string& type, std::size_t cam, std::uint32_t fps, bool warped, bool surround) {
  return Json{{"adaptive", true},
              {"camId", cam},
              {"command", type},
              {"effectiveFps", nullptr},
              {"fps", fps},
              {"jpegQuality", 88},
              {"profile", warped && surround ? "surround-v1" : "legacy"},
              {"shared", true},
              {"source", "original"},
              {"type", "ack"},
              {"view", warped ? "warped" : "raw"}};
}

}  // namespace

void MediaState::set_request(std::size_t slot, bool on) {
  // Slot 4 sets warped_requests[1], and slot 1 sets raw_requests[1].
  bool& flag = slot_is_warped(slot) ? warped_requests[slot_camera(slot)] : raw_requests[slot_camera(slot)];
  flag = on;
  // Only setting a request raises the serial; clearing one leaves it, so the stream can tell
  // whether a newer request arrived while it worked.
  if (on) ++request_serial[slot];
}

std::size_t MediaState::active_streams() const {
  return static_cast<std::size_t>(std::count_if(fps.begin(), fps.end(), [](std::uint32_t f) { return f != 0; }));
}

std::shared_ptr<SharedMediaState> new_media_state() { return std::make_shared<SharedMediaState>(); }

std::optional<Json> handle_media_command(SharedMediaState& media, const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto type_it = message.find("type");
  if (type_it == message.end() || !type_it->is_string()) return std::nullopt;
  const std::string type = type_it->get<std::string>();
  // The message is parsed before the lock is taken, which keeps the lock short.
  const std::size_t cam = parse_camera(message);
  const std::uint32_t fps = parse_fps(message);
  const bool surround_profile = text_is(message, "profile", "surround-v1");
  const bool raw_view = text_is(message, "view", "raw");

  std::lock_guard lock(media.mutex);
  MediaState& s = media.state;
  // The start_* and stop_* commands clear a whole view, so start_stream leaves one raw stream
  // running; the *_media_stream commands change only their own slot.
  const auto clear_raw = [&] { std::fill(s.fps.begin(), s.fps.begin() + 3, 0u); };
  const auto clear_warped = [&] {
    std::fill(s.fps.begin() + 3, s.fps.end(), 0u);
    s.surround.fill(false);
  };

  // One-shot picture requests change no rates.
  if (type == "get_frame" || type == "get_warped_frame" || type == "snapshot_warped_all") {
    if (type == "get_frame") {
      s.set_request(cam, true);
    } else if (type == "get_warped_frame") {
      s.set_request(3 + cam, true);
    } else {
      for (std::size_t c = 0; c < kMediaCameras; ++c) s.set_request(3 + c, true);
    }
    return Json{{"command", type}, {"type", "ack"}};
  }

  bool warped = false;
  if (type == "start_stream") {
    // With camera 0 streaming, start_stream for camId 1 at 15 fps gives fps[0]=0 and fps[1]=15.
    clear_raw();
    s.fps[cam] = fps;
  } else if (type == "stop_stream") {
    clear_raw();
  } else if (type == "start_warped_stream") {
    warped = true;
    clear_warped();
    s.fps[3 + cam] = fps;
    s.surround[cam] = surround_profile;
  } else if (type == "stop_warped_stream") {
    warped = true;
    clear_warped();
  } else if (type == "start_media_stream") {
    // Any view other than "raw", including a missing one, selects the warped slot.
    warped = !raw_view;
    if (warped) {
      s.fps[3 + cam] = fps;
      s.surround[cam] = surround_profile;
    } else {
      s.fps[cam] = fps;
    }
  } else if (type == "stop_media_stream") {
    warped = !raw_view;
    if (warped) {
      s.fps[3 + cam] = 0;
      s.surround[cam] = false;
    } else {
      s.fps[cam] = 0;
    }
  } else {
    // An unknown type returns before anything in the state changes.
    return std::nullopt;
  }
  // The ack reports the parsed fps even for a stop, which is 20 when the message has none, and the
  // surround flag as it stands after the change.
  return stream_ack(type, cam, fps, warped, s.surround[cam]);
}

Json media_stream_stats(const SlotStats& st, std::size_t slot, std::uint32_t requested_fps, MonoTime now) {
  Json actual = 0.0;
  Json age = nullptr;
  if (st.last_frame) {
    const auto elapsed = now - *st.last_frame;
    const auto whole_seconds = duration_cast<seconds>(elapsed).count();
    // The rate shows 0 only once two whole seconds have passed; at 1.9 s the last measured rate
    // still shows.
    actual = whole_seconds > 1 ? 0.0 : st.actual_fps;
    age = duration_cast<milliseconds>(elapsed).count();
  }
  // The camera is reported from 1: slot 1 and slot 4 both report camera 2.
  return Json{{"actual_fps", actual},
              {"bytes", st.bytes},
              {"camera", slot_is_warped(slot) ? slot - 2 : slot + 1},
              {"encode_ms", st.encode_ms},
              {"frames", st.frames},
              {"last_frame_age_ms", age},
              {"requested_fps", requested_fps},
              {"send_ms", st.send_ms},
              {"view", slot_is_warped(slot) ? "warped" : "raw"}};
}

Json media_status_json(const SharedMediaState& media, MonoTime now) {
  std::lock_guard lock(media.mutex);
  const MediaState& s = media.state;
  Json streams = Json::array();
  for (std::size_t i = 0; i < kMediaSlots; ++i) streams.push_back(media_stream_stats(s.stats[i], i, s.fps[i], now));
  return Json{{"connected", s.connected}, {"streams", std::move(streams)}, {"transport", "cloud-jpeg"}};
}

double stream_frame_interval(std::uint32_t fps, std::size_t active_streams, double encode_ms, double send_ms) {
  // With 20 fps, 3 active streams, 40 ms to encode and 100 ms to send: a=0.05, b=0.48 and c≈0.46,
  // so the interval is 0.48 s. Encoding for all streams then takes at most a quarter of each
  // interval and sending at most 65 %, and the interval is capped at 2 s. A rate of 0 counts as 1
  // fps.
  const double f = std::max<std::uint32_t>(fps, 1);
  const double n = static_cast<double>(std::max<std::size_t>(active_streams, 1));
  const double a = 1.0 / f;
  const double b = encode_ms * n / 250.0;
  const double c = send_ms * n / 650.0;
  return smaller(larger(larger(a, b), c), 2.0);
}

void record_sent_picture(SlotStats& st, double encode_ms, double send_ms, std::size_t jpeg_bytes, MonoTime now) {
  // The first picture seeds the averages; later pictures count with weight 0.2.
  if (st.frames == 0) {
    st.encode_ms = encode_ms;
    st.send_ms = send_ms;
  } else {
    st.encode_ms = 0.8 * st.encode_ms + 0.2 * encode_ms;
    st.send_ms = 0.8 * st.send_ms + 0.2 * send_ms;
  }
  ++st.frames;
  st.bytes += jpeg_bytes;
  ++st.window_count;
  if (!st.window_start) st.window_start = now;
  const auto elapsed = now - *st.window_start;
  // The rate is measured over windows of at least one second, and a window counts its last
  // picture; 12 pictures over 1.2 s give 10 fps.
  if (elapsed >= seconds(1)) {
    st.actual_fps = static_cast<double>(st.window_count) / duration<double>(elapsed).count();
    st.window_count = 0;
    st.window_start = now;
  }
  st.last_frame = now;
}

// The statistics and the request serials stay, so the status keeps showing what was delivered.
void reset_media_requests(MediaState& s) {
  s.fps.fill(0);
  s.raw_requests.fill(false);
  s.warped_requests.fill(false);
  s.surround.fill(false);
  s.connected = false;
  for (auto& f : s.frames) f.reset();
}

}  // namespace kv77
