#pragma once
// What the main thread reads of a running cloud session. The cloud session implements it;
// tests give a fake one.
#include <string>

#include "common/json.hpp"

namespace kv77 {

// A copy of the cloud state taken under its lock; empty without a cloud session.
struct CloudStateCopy {
  std::string owner;
  std::string board_id;
  std::string username;
  std::string status;
  bool connected = false;
  bool authenticated = false;
  bool auth_pending = false;
  bool takeover = false;
};

class CloudLink {
 public:
  virtual ~CloudLink() = default;
  virtual CloudStateCopy copy_state() const = 0;
  bool is_authenticated() const { return copy_state().authenticated; }
  bool is_authenticated_or_pending() const {
    const auto s = copy_state();
    return s.authenticated || s.auth_pending;
  }
  // The last remote-control result pushed (null before any).
  virtual Json remote_control_state() const = 0;
  // Sets the stop flag; the cloud threads end at their next turn.
  virtual void stop() = 0;
};

}  // namespace kv77
