#pragma once
// The main loop's side of the media stream: which cameras some stream wants, and the camera frame
// records built from the runtime's "media_frames" reply.
#include <array>
#include <cstdint>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "media/media_state.hpp"

namespace kv77 {

// The six rates and the six one-shot requests, copied under the lock.
struct MediaWants {
  std::array<std::uint32_t, kMediaSlots> fps{};
  std::array<bool, kMediaSlots> requests{};

  bool any() const;
  bool wants_camera(std::size_t camera) const;
};

MediaWants read_media_wants(const SharedMediaState& media);

// Stores, for each wanted camera whose frame number or timestamp changed, a new camera frame record
// (captured at `now`) built from the reply and the runtime configuration. A reply that is not an
// array stores nothing.
void store_camera_frames(SharedMediaState& media, const MediaWants& wants, const Json& reply, const Json& config,
                         MonoTime now);

}  // namespace kv77
