/*
 * Adapts a running CloudSession to the CloudLink interface that the main thread uses. State reads
 * copy the session's shared state, either whole or inside a step under its mutex. The queue,
 * status, stop and board status calls go straight to the session. The event builders are handed
 * the session's clock, so their time stamps come from the same clock as the session.
 * start_cloud_link builds the session environment, creates one media state that the transport's
 * media peers and the link share, and then starts the session.
 */
#include "service/cloud_adapter.hpp"

#include "cloud/board_transport.hpp"
#include "cloud/cloud_events.hpp"
#include "cloud/takeout_events.hpp"
#include "service/media_peers.hpp"

namespace kv77 {

namespace {

class SessionLink final : public CloudLink {
 public:
  SessionLink(std::unique_ptr<CloudSession> session, const Clock& clock, std::shared_ptr<SharedMediaState> media)
      : session_(std::move(session)), clock_(clock), media_(std::move(media)) {}

  // Copies the state field by field into the plain struct, so callers never hold a reference into
  // the shared state.
  CloudStateCopy copy_state() const override {
    const CloudState s = session_->state().copy();
    return CloudStateCopy{s.owner,     s.board_id,      s.username,     s.status,
                          s.connected, s.authenticated, s.auth_pending, s.takeover};
  }
  // The step runs while shared.mutex is held, the same mutex that game_context_snapshot takes, so
  // the step sees one consistent state.
  void with_locked_state(const std::function<void(const CloudStateCopy&)>& step) const override {
    const SharedCloudState& shared = session_->state();
    std::lock_guard lock(shared.mutex);
    const CloudState& s = shared.state;
    step(CloudStateCopy{s.owner, s.board_id, s.username, s.status, s.connected, s.authenticated, s.auth_pending,
                        s.takeover});
  }
  BoardCommandQueue& board_commands() const override { return session_->board_commands(); }
  void stop() override { stop_cloud_session(session_->state()); }
  // The session's answer about whether the thread ended within the limit is discarded.
  void wait_for_thread_end(std::chrono::milliseconds limit) const override {
    (void)session_->wait_for_thread_end(limit);
  }
  Json status_json() const override { return session_->status_json(); }
  void store_board_status(BoardStatus pair) override { session_->board_status().replace(std::move(pair)); }
  std::shared_ptr<SharedMediaState> media_state() const override { return media_; }

  std::optional<GameContext> game_context_snapshot(const std::optional<GameContext>& turn,
                                                   bool suppress) const override {
    const SharedCloudState& shared = session_->state();
    std::lock_guard lock(shared.mutex);
    return kv77::game_context_snapshot(shared.state, turn, suppress, clock_.now());
  }

  Result<Event> build_throw_event(const Event& local, const GameContext& context, const Json& entry,
                                  const Json& recognition_timing) const override {
    return kv77::build_throw_event(local, context, entry, recognition_timing, clock_);
  }

  Status start_takeout(Journal& journal, const GameContext& turn,
                       std::optional<std::string>& held_takeout_id) const override {
    return kv77::start_takeout(journal, turn, held_takeout_id, clock_);
  }

  Result<Event> build_takeout_finished_event(const Event& local_removal, const GameContext& turn) const override {
    return kv77::build_takeout_finished_event(local_removal, turn, clock_);
  }

 private:
  std::unique_ptr<CloudSession> session_;
  const Clock& clock_;  // the session's own clock
  std::shared_ptr<SharedMediaState> media_;
};

}  // namespace

std::shared_ptr<CloudLink> start_cloud_link(std::optional<CloudCredentials> credentials, CloudPaths paths) {
  CloudSessionEnv env = CloudSessionEnv::real();
  // The clock is read before env is moved into the session; the link keeps this reference for its
  // event builders.
  const Clock& clock = *env.clock;
  auto media = new_media_state();
  TransportPeers peers = TransportPeers::none();
  // The same media state goes to the transport peers and into the link, so both work on one
  // object.
  add_media_peers(peers, media, paths.native_library);
  env.transport = real_board_transport(std::move(peers));
  return std::make_shared<SessionLink>(start_cloud_session(std::move(credentials), std::move(paths), std::move(env)),
                                       clock, std::move(media));
}

}  // namespace kv77
