#include "service/cloud_adapter.hpp"

namespace kv77 {

namespace {

class SessionLink final : public CloudLink {
 public:
  explicit SessionLink(std::unique_ptr<CloudSession> session) : session_(std::move(session)) {}

  CloudStateCopy copy_state() const override {
    const CloudState s = session_->state().copy();
    return CloudStateCopy{s.owner,     s.board_id,      s.username,     s.status,
                          s.connected, s.authenticated, s.auth_pending, s.takeover};
  }
  Json remote_control_state() const override { return nullptr; }  // no remote commands in this version
  void stop() override { stop_cloud_session(session_->state()); }
  Json status_json() const override { return session_->status_json(); }
  void store_board_status(BoardStatus pair) override { session_->board_status().replace(std::move(pair)); }

  // The board transport does not exist in this version: no game context ever arrives, so no
  // dart is tied to a cloud game and none of the cloud events below is ever asked for.
  std::optional<GameContext> game_context_snapshot(const std::optional<GameContext>&, bool) const override {
    return std::nullopt;
  }
  Result<Event> build_throw_event(const Event&, const GameContext&, const Json&, const Json&) const override {
    return fail("Cloud-Spiele sind in dieser Version noch nicht verfügbar");
  }
  Status start_takeout(Journal&, const GameContext&, std::optional<std::string>&) const override {
    return fail("Cloud-Spiele sind in dieser Version noch nicht verfügbar");
  }
  Result<Event> build_takeout_finished_event(const Event&, const GameContext&) const override {
    return fail("Cloud-Spiele sind in dieser Version noch nicht verfügbar");
  }

 private:
  std::unique_ptr<CloudSession> session_;
};

}  // namespace

std::shared_ptr<CloudLink> start_cloud_link(std::optional<CloudCredentials> credentials, CloudPaths paths) {
  return std::make_shared<SessionLink>(start_cloud_session(std::move(credentials), std::move(paths)));
}

}  // namespace kv77
