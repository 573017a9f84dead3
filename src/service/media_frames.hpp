#pragma once
// Main loop step: asks the runtime for its newest camera frames when a media stream wants them.
#include "service/service_state.hpp"

namespace kv77 {

// With a cloud session whose media state wants some camera: sends {"command":"media_frames"} to the
// runtime (an error counts as an empty reply) and stores the new frames for the media stream.
void request_media_frames(ServiceState& state);

}  // namespace kv77
