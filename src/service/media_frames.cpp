/*
 * Asks the runtime for camera frames only when the cloud session's media state wants at least one,
 * and stores whatever comes back.
 */
#include "service/media_frames.hpp"

#include "media/camera_frames.hpp"

namespace kv77 {

void request_media_frames(ServiceState& state) {
  if (!state.cloud) return;
  const auto media = state.cloud->media_state();
  if (!media) return;
  const MediaWants wants = read_media_wants(*media);
  if (!wants.any()) return;
  auto reply = state.runtime.call(Json{{"command", "media_frames"}});
  // A failed call passes a default Json, so the frames are still stored with the current
  // configuration and time.
  store_camera_frames(*media, wants, reply ? *reply : Json(), state.runtime_config, state.clock.now());
}

}  // namespace kv77
