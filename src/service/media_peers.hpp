#pragma once
// Hands the board transport's media messages to the media module: commands to the shared media
// state, grants to a new media stream.
#include <filesystem>
#include <functional>
#include <memory>

#include "cloud/board_transport.hpp"
#include "media/media_state.hpp"

namespace kv77 {

class MediaHandle;

// Starts a media stream (start_media_worker; tests give their own).
using MediaStarter = std::function<std::unique_ptr<MediaHandle>(const std::shared_ptr<SharedMediaState>& media,
                                                                const std::filesystem::path& library,
                                                                const Json& media_hello)>;

// Fills the media peers of the transport (and only those) for one cloud session.
void add_media_peers(TransportPeers& peers, std::shared_ptr<SharedMediaState> media,
                     std::filesystem::path native_library, MediaStarter start = nullptr);

}  // namespace kv77
