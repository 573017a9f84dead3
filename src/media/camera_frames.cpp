/*
 * Builds the main loop's side of the media state. read_media_wants copies the rates and one-shot
 * requests under the lock, so the caller can decide without holding it. store_camera_frames reads
 * the runtime's per-camera reply and replaces a camera's frame record only when its number or
 * timestamp changed. Records are immutable and swapped whole, so a media stream that still holds
 * the old one keeps a consistent frame.
 */
#include "media/camera_frames.hpp"

#include <limits>
#include <string>

namespace kv77 {

namespace {

// "width"/"height" of the configuration when a non-negative integer that fits, else 0.
std::uint32_t config_size(const Json& config, const char* key) {
  // A width of 1920 gives 1920; -1 or 4294967296 gives 0.
  const auto v = json_non_negative_int(config, key);
  return v && *v <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(*v) : 0;
}

// Element `camera` of the configuration's "calibrations" as three rows of three numbers; anything
// missing or not a number counts as 0.
std::array<double, 9> camera_matrix(const Json& config, std::size_t camera) {
  // For example, calibrations[1] = [[1,0,2],[0,1,3]] gives 1,0,2,0,1,3,0,0,0, because the missing
  // third row stays zero.
  std::array<double, 9> m{};
  auto cal = config.find("calibrations");
  if (cal == config.end() || !cal->is_array() || camera >= cal->size()) return m;
  const Json& rows = (*cal)[camera];
  if (!rows.is_array()) return m;
  for (std::size_t r = 0; r < 3 && r < rows.size(); ++r) {
    const Json& row = rows[r];
    if (!row.is_array()) continue;
    for (std::size_t c = 0; c < 3 && c < row.size(); ++c) {
      if (row[c].is_number()) m[r * 3 + c] = row[c].get<double>();
    }
  }
  return m;
}

std::optional<Json> lens_model(const Json& config, std::size_t camera) {
  const auto pipeline = json_string(config, "lens_pipeline");
  // Only these two pipelines carry a lens model; any other pipeline, or none, gives nullopt even
  // when camera_models is present.
  if (pipeline != "OPENCV_LENS_HOMOGRAPHY_V1" && pipeline != "OPENCV_PINHOLE_V1") return std::nullopt;
  auto models = config.find("camera_models");
  if (models == config.end() || !models->is_array() || camera >= models->size()) return std::nullopt;
  const Json& model = (*models)[camera];
  if (!model.is_object()) return std::nullopt;
  return model;
}

}  // namespace

bool MediaWants::any() const {
  for (std::size_t i = 0; i < kMediaSlots; ++i) {
    if (fps[i] != 0 || requests[i]) return true;
  }
  return false;
}

bool MediaWants::wants_camera(std::size_t camera) const {
  // Camera c owns raw slot c and warped slot c+3, so camera must be below 3.
  return fps[camera] != 0 || fps[camera + 3] != 0 || requests[camera] || requests[camera + 3];
}

MediaWants read_media_wants(const SharedMediaState& media) {
  MediaWants wants;
  std::lock_guard lock(media.mutex);
  wants.fps = media.state.fps;
  for (std::size_t i = 0; i < kMediaSlots; ++i) wants.requests[i] = media.state.requested(i);
  return wants;
}

void store_camera_frames(SharedMediaState& media, const MediaWants& wants, const Json& reply, const Json& config,
                         MonoTime now) {
  if (!reply.is_array()) return;
  const Json empty = Json::object();
  const Json& cfg = config.is_object() ? config : empty;
  for (std::size_t i = 0; i < kMediaCameras; ++i) {
    // Reply element i describes camera i; a shorter reply leaves the cameras it lacks unchanged.
    if (!wants.wants_camera(i) || i >= reply.size()) continue;
    const Json& entry = reply[i];
    if (!entry.is_object()) continue;
    auto number_it = entry.find("number");
    auto ts_it = entry.find("timestamp");
    if (number_it == entry.end() || ts_it == entry.end() || !ts_it->is_number()) continue;
    std::int64_t number = 0;
    if (number_it->is_number_unsigned()) {
      const auto u = number_it->get<std::uint64_t>();
      // An unsigned number above the int64 range skips this camera for this reply.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
      number = static_cast<std::int64_t>(u);
    } else if (number_it->is_number_integer()) {
      number = number_it->get<std::int64_t>();
    } else {
      continue;
    }
    // The comparison and the record use the frame number reduced to 32 bits.
    const auto number32 = static_cast<std::uint32_t>(number);
    const double timestamp = ts_it->get<double>();
    {
      std::lock_guard lock(media.mutex);
      const auto& stored = media.state.frames[i];
      // An unchanged frame keeps its old record and captured_at, so the media stream, which
      // compares captured_at, does not resend it to a stream.
      if (stored && stored->number == number32 && stored->timestamp == timestamp) continue;
    }
    // The record is built outside the lock and only swapped in under it, which keeps the lock
    // short.
    auto frame = std::make_shared<CameraFrame>();
    frame->captured_at = now;
    frame->lens = lens_model(cfg, i);
    frame->timestamp = timestamp;
    frame->matrix = camera_matrix(cfg, i);
    frame->number = number32;
    frame->width = config_size(cfg, "width");
    frame->height = config_size(cfg, "height");
    std::lock_guard lock(media.mutex);
    media.state.frames[i] = std::move(frame);
  }
}

}  // namespace kv77
