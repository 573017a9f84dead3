/*
 * Builds the status object reported for the cloud session from a copy of its state, and stops the
 * session under the shared lock.
 */
#include "cloud/cloud_state.hpp"

namespace kv77 {

Json cloud_status_json(const CloudState& s, MonoTime now) {
  using namespace std::chrono;
  // A game context counts as fresh for 5 s after context_at: set at t, it is fresh at t+5 s and
  // stale at t+6 s, and an absent one is stale.
  const bool fresh = s.context_at.has_value() && now - *s.context_at <= seconds(5);
  const bool game_connected =
      s.connected && s.authenticated && !s.game_session_id.is_null() && !s.turn_id.is_null() && fresh;
  return Json{{"auth_pending", s.auth_pending},
              {"authenticated", s.authenticated},
              {"board_id", s.board_id},
              {"connected", s.connected},
              {"game_connected", game_connected},
              {"last_delivery", s.last_delivery},
              {"owner", s.owner},
              {"server_ms", s.server_ms ? Json(*s.server_ms) : Json(nullptr)},
              {"status", s.status},
              {"takeover_available", s.takeover && !s.authenticated},
              {"username", s.username}};
}

void stop_cloud_session(SharedCloudState& shared) {
  std::lock_guard lock(shared.mutex);
  shared.stop = true;
  shared.state.connected = false;
  shared.state.authenticated = false;
}

}  // namespace kv77
