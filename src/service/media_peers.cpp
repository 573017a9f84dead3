#include "service/media_peers.hpp"

#include "media/media_stream.hpp"

namespace kv77 {

namespace {

// The media stream of the current connection; used only by the cloud thread.
struct MediaPeerState {
  std::shared_ptr<SharedMediaState> media;
  std::filesystem::path library;
  MediaStarter start;
  std::unique_ptr<MediaHandle> current;
};

}  // namespace

void add_media_peers(TransportPeers& peers, std::shared_ptr<SharedMediaState> media,
                     std::filesystem::path native_library, MediaStarter start) {
  if (!start) {
    start = [](const std::shared_ptr<SharedMediaState>& m, const std::filesystem::path& library, const Json& hello) {
      return start_media_worker(m, library, hello);
    };
  }
  auto state = std::make_shared<MediaPeerState>(
      MediaPeerState{std::move(media), std::move(native_library), std::move(start), nullptr});
  peers.handle_media_command = [state](const Json& message) { return handle_media_command(*state->media, message); };
  peers.start_media_worker = [state](const Json& media_hello) {
    // The new stream starts first; dropping the previous handle then stops the old one.
    auto next = state->start(state->media, state->library, media_hello);
    auto previous = std::move(state->current);
    state->current = std::move(next);
    previous.reset();
  };
  peers.stop_media_worker = [state] { state->current.reset(); };
  peers.refresh_media_token = [state](const std::string& token) {
    if (state->current) refresh_media_token(*state->current, token);
  };
  peers.media_running = true;
}

}  // namespace kv77
