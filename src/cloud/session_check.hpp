#pragma once
// Session checks: a heartbeat every 30 s on a short-lived thread, tolerated failures within the
// offline allowance, revocation when the cloud refuses the session.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "cloud/cloud_state.hpp"
#include "common/clock.hpp"
#include "net/cloud_http.hpp"

namespace kv77 {

inline constexpr std::chrono::seconds kCheckInterval{30};
inline constexpr std::chrono::seconds kRetryAfterFailure{2};
inline constexpr std::string_view kSessionLocked = "Desktop-Sitzung gesperrt";

struct SessionCheck {
  std::optional<std::shared_future<CloudResult<std::string>>> pending;
  std::string token;
  MonoTime last_check;
  MonoTime last_success;
  std::chrono::nanoseconds offline_limit{0};
};

// Starts one heartbeat with the token; its result arrives through the returned future.
using HeartbeatStarter = std::function<std::shared_future<CloudResult<std::string>>(const std::string& token)>;

SessionCheck new_session_check(std::string token, std::chrono::nanoseconds offline_limit, const Clock& clock);

// Takes a finished check's result without waiting and starts the next check when one is due.
// An error ends the session: a refused check, one beyond the offline allowance, or a check
// thread that ended without a result.
std::expected<void, CloudCallError> poll_session_check(SessionCheck& check, SharedCloudState& shared,
                                                       const Clock& clock, const HeartbeatStarter& start);

// One heartbeat call: the new token, or the error. Refusals revoke the session.
CloudResult<std::string> send_heartbeat(const CloudClient& client, const std::string& token,
                                        const std::string& hardware_id, const std::filesystem::path& data_folder,
                                        SharedCloudState& shared, const Clock& clock);

// Clears the flags, sets the stop flag and deletes the session file, unless already stopped. The
// status becomes `reason`, the failed check's text (or the deletion's error when it fails), and
// stays: no later status text of the session replaces it.
Status revoke_session(const std::filesystem::path& data_folder, SharedCloudState& shared, std::string_view reason);

// Runs send_heartbeat on a new unnamed thread.
HeartbeatStarter heartbeat_thread_starter(const CloudClient& client, std::string hardware_id,
                                          std::filesystem::path data_folder, std::shared_ptr<SharedCloudState> shared,
                                          const Clock& clock);

// The body of the heartbeat and the stored-session sign-in.
Json heartbeat_body(const std::string& hardware_id);

// Round trip in whole milliseconds since `start`.
std::uint64_t elapsed_ms(MonoTime start, MonoTime now);

// True when the reply refuses the session: "locked" is true or "user"."status" is not "active".
bool account_refused(const Json& reply);

}  // namespace kv77
