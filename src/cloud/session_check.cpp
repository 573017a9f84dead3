/*
 * Runs the periodic session heartbeat. The owner calls poll_session_check repeatedly: it collects
 * a finished heartbeat without blocking, keeps the new token, schedules a quick retry or ends the
 * session, then starts the next heartbeat through the HeartbeatStarter when one is due.
 * heartbeat_thread_starter runs send_heartbeat on a detached thread that reports through a shared
 * future. Stopping, revoking and saving the token all take the shared lock.
 */
#include "cloud/session_check.hpp"

#include <thread>

#include "preferences/session_file.hpp"

namespace kv77 {

namespace {

bool is_refusal(const CloudCallError& e) {
  // Only an HTTP answer counts as a refusal; a failure without one, such as a lost connection,
  // falls to the offline allowance in poll_session_check.
  if (!e.http_failure) return false;
  const auto s = e.http_failure->status;
  return s == 401 || s == 403 || s == 409;
}

CloudCallError plain(Error e) { return CloudCallError{std::move(e), std::nullopt}; }

}  // namespace

Json heartbeat_body(const std::string& hardware_id) {
  return Json{{"app_version", "0.55.79"}, {"client_type", "desktop"}, {"hardware_id", hardware_id}};
}

std::uint64_t elapsed_ms(MonoTime start, MonoTime now) {
  const auto d = now - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool account_refused(const Json& reply) {
  const bool locked = json_true(reply, "locked");
  // A reply without a "user" object, such as {}, is refused.
  const Json* user = reply.is_object() && reply.contains("user") ? &reply["user"] : nullptr;
  const bool active = user != nullptr && json_string(*user, "status") == std::optional<std::string>("active");
  return locked || !active;
}

SessionCheck new_session_check(std::string token, std::chrono::nanoseconds offline_limit, const Clock& clock) {
  SessionCheck c;
  c.token = std::move(token);
  // The first heartbeat is due one interval after creation, and the offline allowance also counts
  // from now.
  c.last_check = clock.now();
  c.last_success = c.last_check;
  c.offline_limit = offline_limit;
  return c;
}

std::expected<void, CloudCallError> poll_session_check(SessionCheck& check, SharedCloudState& shared,
                                                       const Clock& clock, const HeartbeatStarter& start) {
  if (check.pending) {
    auto& fut = *check.pending;
    if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return {};
    std::optional<CloudResult<std::string>> taken;
    try {
      taken = fut.get();
    } catch (const std::future_error&) {
      // The check thread ended without a result; the check stays pending, so this repeats.
      return std::unexpected(plain(Error("Sitzungsprüfung unterbrochen")));
    }
    CloudResult<std::string> result = std::move(*taken);
    check.pending.reset();
    if (result) {
      check.token = std::move(*result);
      check.last_success = clock.now();
    } else if (!shared.stop && clock.now() - check.last_success <= check.offline_limit) {
      check.last_check = clock.now() - (kCheckInterval - kRetryAfterFailure);
    } else {
      {
        std::lock_guard lock(shared.mutex);
        shared.state.connected = false;
        shared.state.authenticated = false;
        shared.stop = true;
      }
      return std::unexpected(std::move(result.error()));
    }
  }
  using namespace std::chrono;
  // Truncated to whole seconds, so 29.9 s is not yet due.
  if (!check.pending && duration_cast<seconds>(clock.now() - check.last_check) >= kCheckInterval && !shared.stop) {
    check.last_check = clock.now();
    check.pending = start(check.token);
  }
  return {};
}

Status revoke_session(const std::filesystem::path& data_folder, SharedCloudState& shared, std::string_view reason) {
  std::lock_guard lock(shared.mutex);
  // Only the first stop writes the status and deletes the file; later calls return success and
  // change nothing.
  if (shared.stop) return {};
  shared.state.connected = false;
  shared.state.authenticated = false;
  shared.stop = true;
  // The status is the failed check's text: written here, under the same lock as the
  // stop flag, so that it does not depend on which thread sees the flag first.
  shared.revoked = true;
  shared.state.status = std::string(reason);
  // The deletion runs under the lock, so the save in send_heartbeat, which checks the stop flag
  // under the same lock, cannot recreate the file afterwards.
  auto deleted = delete_session(data_folder);
  if (!deleted) shared.state.status = deleted.error().message;
  return deleted;
}

CloudResult<std::string> send_heartbeat(const CloudClient& client, const std::string& token,
                                        const std::string& hardware_id, const std::filesystem::path& data_folder,
                                        SharedCloudState& shared, const Clock& clock) {
  const MonoTime start = clock.now();
  auto reply = post_cloud_json(client, "/api/heartbeat", heartbeat_body(hardware_id), token);
  if (!reply) {
    if (is_refusal(reply.error())) {
      if (auto st = revoke_session(data_folder, shared, reply.error().error.message); !st) {
        return std::unexpected(plain(st.error()));
      }
    }
    return std::unexpected(std::move(reply.error()));
  }
  {
    std::lock_guard lock(shared.mutex);
    shared.state.server_ms = elapsed_ms(start, clock.now());
  }
  if (account_refused(*reply)) {
    if (auto st = revoke_session(data_folder, shared, kSessionLocked); !st) return std::unexpected(plain(st.error()));
    return std::unexpected(plain(Error(std::string(kSessionLocked))));
  }
  std::string next = json_string(*reply, "session_token").value_or(token);
  std::lock_guard lock(shared.mutex);
  // The stop check and the save share one lock hold; once stopped, the token is still returned but
  // not stored.
  if (!shared.stop) {
    if (auto st = save_session(data_folder, next); !st) return std::unexpected(plain(st.error()));
  }
  return next;
}

HeartbeatStarter heartbeat_thread_starter(const CloudClient& client, std::string hardware_id,
                                          std::filesystem::path data_folder, std::shared_ptr<SharedCloudState> shared,
                                          const Clock& clock) {
  return [client, hardware_id, data_folder, shared, &clock](const std::string& token) {
    // The promise sits in a shared_ptr so the detached thread owns it; the clock is captured by
    // reference and must outlive every heartbeat thread.
    auto promise = std::make_shared<std::promise<CloudResult<std::string>>>();
    auto future = promise->get_future().share();
    try {
      std::thread([=, &clock] {
        promise->set_value(send_heartbeat(client, token, hardware_id, data_folder, *shared, clock));
      }).detach();
    } catch (const std::system_error&) {
      // No thread: the promise is dropped, so the check reads as interrupted.
    }
    return future;
  };
}

}  // namespace kv77
