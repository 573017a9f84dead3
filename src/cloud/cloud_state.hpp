#pragma once
// The cloud session's shared state: one record under one lock, and the stop flag.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/json.hpp"

namespace kv77 {

inline constexpr const char* kStatusChecking = "Sitzung wird geprüft …";
inline constexpr const char* kStatusConnecting = "Cloud wird verbunden …";
inline constexpr const char* kTakeoverText =
    "Korvane77 ist noch auf einem anderen Board-PC oder Gerät angemeldet. Du kannst die Sitzung dort beenden und "
    "dich hier anmelden.";

struct CloudState {
  std::string owner;
  std::string board_id;
  Json game_session_id = nullptr;
  Json turn_id = nullptr;
  bool connected = false;
  bool authenticated = false;
  bool auth_pending = true;
  std::string status = kStatusChecking;
  std::string username;
  std::string last_delivery;
  std::optional<MonoTime> context_at;
  bool takeover = false;
  std::optional<std::uint64_t> server_ms;
};

// The game a throw or takeout event is tied to: a whole copy of the cloud state, taken under its
// lock. Its owner, board_id, game_session_id and turn_id name the game.
using GameContext = CloudState;

// The state and the stop flag, shared by the main thread and the cloud threads. The flag is read
// without the lock but set only while the lock is held.
struct SharedCloudState {
  mutable std::mutex mutex;
  CloudState state;
  std::atomic<bool> stop{false};
  // Guarded by the lock. Set by a revocation, which writes the failed check's text
  // as the status itself: no later status text of this session replaces it, whichever thread
  // sees the stop flag first.
  bool revoked = false;
  std::atomic<bool> thread_ended{false};  // set by the cloud thread as its last step

  CloudState copy() const {
    std::lock_guard lock(mutex);
    return state;
  }
};

// The cloud status object: connection flags, identity, status texts, game connection and round trip.
Json cloud_status_json(const CloudState& state, MonoTime now);

// Sets the stop flag and clears connected and authenticated, under the lock.
void stop_cloud_session(SharedCloudState& shared);

}  // namespace kv77
