#include "cloud/cloud_session.hpp"

#include "cloud/board_transport.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include "common/crypto.hpp"
#include "platform/files.hpp"
#include "platform/thread_names.hpp"
#include "preferences/session_file.hpp"
#include "preferences/utf8_text.hpp"

namespace kv77 {

namespace {

using namespace std::chrono;
using RunResult = std::expected<void, CloudCallError>;

std::unexpected<CloudCallError> run_error(Error e) { return std::unexpected(CloudCallError{std::move(e), std::nullopt}); }
std::unexpected<CloudCallError> run_error(std::string text) { return run_error(Error(std::move(text))); }

bool is_refusal_status(const CloudCallError& e) {
  if (!e.http_failure) return false;
  const auto s = e.http_failure->status;
  return s == 401 || s == 403 || s == 409;
}

std::array<unsigned char, 16> uuid_bytes(const std::string& text) {
  std::array<unsigned char, 16> out{};
  std::size_t i = 0;
  int nibble = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else if (i < out.size()) {
      out[i++] = static_cast<unsigned char>(nibble * 16 + v);
      nibble = -1;
    }
  }
  return out;
}

// The sign-in call with credentials, or the heartbeat with the stored token. Gives the reply and the token.
CloudResult<std::pair<Json, std::string>> sign_in_call(const std::optional<CloudCredentials>& credentials,
                                                       const CloudClient& client, const std::string& hardware_id,
                                                       const std::filesystem::path& data_folder) {
  if (credentials) {
    // A session the cloud issues but this board cannot keep would be lost, and with a takeover
    // the other board's session too: nothing goes out unless the token could be stored.
    if (auto ready = ensure_session_key(); !ready) return run_error(ready.error());
    const Json body{{"app_version", "0.55.79"},
                    {"client_type", "desktop"},
                    {"force_desktop_transfer", credentials->force_desktop_transfer},
                    {"hardware_id", hardware_id},
                    {"password", credentials->password},
                    {"username", credentials->username}};
    auto reply = post_cloud_json(client, "/api/login", body, std::nullopt);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto token = json_string(*reply, "token");
    if (!token || token->empty()) return run_error("Anmeldung ohne Sitzungstoken");
    return std::pair{std::move(*reply), std::move(*token)};
  }
  auto stored = load_session(data_folder);
  if (!stored) return run_error(stored.error());
  if (!*stored) return run_error("Bitte mit deinem Korvane77-Konto anmelden");
  auto reply = post_cloud_json(client, "/api/heartbeat", heartbeat_body(hardware_id), **stored);
  if (!reply) return std::unexpected(std::move(reply.error()));
  std::string token = json_string(*reply, "session_token").value_or(**stored);
  return std::pair{std::move(*reply), std::move(token)};
}

// Shows a session error in the state: "Anmeldung: " and its text, the takeover offer, and the
// deletion of the session file after a refusal while the session still runs.
void show_session_error(const CloudCallError& e, SharedCloudState& shared, const std::filesystem::path& data_folder) {
  std::lock_guard lock(shared.mutex);
  CloudState& s = shared.state;
  s.connected = false;
  s.authenticated = false;
  s.auth_pending = false;
  if (shared.revoked) return;  // the status shows the revocation
  s.status = "Anmeldung: " + e.error.message;
  if (e.http_failure && e.http_failure->status == 409 &&
      e.http_failure->message.find("anderen Board-PC") != std::string::npos) {
    s.takeover = true;
    s.status = kTakeoverText;
  }
  if (!shared.stop && is_refusal_status(e)) (void)delete_session(data_folder);
}

}  // namespace

CloudSessionEnv CloudSessionEnv::real() {
  CloudSessionEnv env;
  env.uuid = [] { return uuid_v4(); };
  env.sleep = [](milliseconds d) { std::this_thread::sleep_for(d); };
  env.make_client = [] { return make_cloud_client(); };
  env.transport = real_board_transport();
  return env;
}

milliseconds backoff_delay(std::uint32_t k, const std::array<unsigned char, 16>& r) {
  const std::uint64_t base = 1000ULL << std::min<std::uint32_t>(k, 5);
  const std::uint64_t m = (base / 2) | 1;
  std::uint64_t rem = 0;
  for (unsigned char b : r) rem = (rem * 256 + b) % m;  // the 128-bit big-endian number mod m
  return milliseconds(std::min<std::uint64_t>(base * 3 / 4 + rem, 30000));
}

nanoseconds offline_allowance(const Json& reply) {
  double h = 0.0;
  const Json* top = reply.is_object() && reply.contains("offline_limit_hours") ? &reply["offline_limit_hours"] : nullptr;
  const Json* user = reply.is_object() && reply.contains("user") && reply["user"].is_object() &&
                             reply["user"].contains("offline_limit_hours")
                         ? &reply["user"]["offline_limit_hours"]
                         : nullptr;
  if (top != nullptr && top->is_number()) {
    h = top->get<double>();
  } else if (user != nullptr && user->is_number()) {
    h = user->get<double>();
  }
  if (!(h > 0.0)) h = 0.0;  // also NaN
  h = std::min(h, 48.0);
  return duration_cast<nanoseconds>(duration<double>(h * 3600.0));
}

std::optional<std::string> account_id_of(const Json& reply) {
  if (!reply.is_object() || !reply.contains("user") || !reply["user"].is_object()) return std::nullopt;
  const Json& user = reply["user"];
  auto it = user.find("id");
  if (it == user.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::to_string(it->get<std::int64_t>());
  return std::nullopt;
}

Result<std::string> read_or_create_hardware_id(const std::filesystem::path& data_folder,
                                               const std::function<std::string()>& uuid) {
  // Two sign-ins may start at once (a "restore_session" right after a start-up with a stored
  // session): reading and creating the id is serialised within the process, so the second one
  // reads the id that the first one made, and both sign in under the one id.
  static std::mutex hardware_id_mutex;
  std::lock_guard lock(hardware_id_mutex);
  const auto path = data_folder / kHardwareIdFileName;
  // Opened without blocking and read only when it is a regular file: a FIFO or a device in its
  // place fails here instead of blocking the cloud thread; a folder is a read error.
  auto text = read_regular_file_if_present(path, kMaxHardwareIdBytes);
  if (!text) return fail(std::move(text.error()));
  if (*text) {
    // The id goes into every sign-in and into the journal as it stands: text that is not UTF-8
    // would reach the cloud and the journal as two different ids, so it ends the run.
    if (!is_valid_utf8(**text)) return fail(file_error(EILSEQ, "Hardware-ID ist kein UTF-8-Text", path));
    // An empty id would make every cloud event invalid: such a file gets a new id.
    if (!(*text)->empty()) return std::move(**text);
  }
  // A missing (or empty) file is created through its temporary sibling and a replacing rename.
  const std::string id = "KV77-" + uuid();
  if (auto st = replace_file_durably(path, data_folder / kHardwareIdTempName, id); !st) return fail(st.error());
  return id;
}

RunResult run_cloud_session(const std::optional<CloudCredentials>& credentials, const CloudPaths& paths,
                            std::shared_ptr<SharedCloudState> shared_ptr, SharedBoardStatus& board_status,
                            const CloudSessionEnv& env, BoardCommandQueue* board_commands) {
  SharedCloudState& shared = *shared_ptr;
  const Clock& clock = *env.clock;
  std::error_code ec;
  std::filesystem::create_directories(paths.data_folder.empty() ? "." : paths.data_folder, ec);
  if (ec) return run_error(file_error(ec, "Datenordner kann nicht angelegt werden", paths.data_folder));
  auto hardware_id = read_or_create_hardware_id(paths.data_folder, env.uuid);
  if (!hardware_id) return run_error(hardware_id.error());
  const CloudClient client = env.make_client();

  const MonoTime t0 = clock.now();
  auto signed_in = sign_in_call(credentials, client, *hardware_id, paths.data_folder);
  if (!signed_in) return std::unexpected(std::move(signed_in.error()));
  auto& [reply, token] = *signed_in;
  {
    std::lock_guard lock(shared.mutex);
    shared.state.server_ms = elapsed_ms(t0, clock.now());
  }
  if (account_refused(reply)) {
    std::lock_guard lock(shared.mutex);
    if (!shared.stop) {
      if (auto st = delete_session(paths.data_folder); !st) return run_error(st.error());
    }
    return run_error("Benutzer ist nicht freigeschaltet");
  }
  const auto owner = account_id_of(reply);
  if (!owner) return run_error("Benutzerkennung fehlt");
  {
    std::lock_guard lock(shared.mutex);
    if (shared.stop) return {};
    if (auto st = save_session(paths.data_folder, token); !st) return run_error(st.error());
    CloudState& s = shared.state;
    s.owner = *owner;
    s.board_id = *hardware_id;
    const Json& user = reply["user"];
    s.username = json_string(user, "username").value_or("");
    s.authenticated = true;
    s.auth_pending = false;
  }
  auto journal = open_journal(paths.journal, clock);
  if (!journal) return run_error(journal.error());
  const std::string transport_session_id = env.uuid();
  SessionCheck check = new_session_check(token, offline_allowance(reply), clock);
  const HeartbeatStarter start_heartbeat =
      heartbeat_thread_starter(client, *hardware_id, paths.data_folder, shared_ptr, clock);

  TransportSession session{check,      start_heartbeat, transport_session_id, client,   *hardware_id,
                           paths.data_folder, shared, board_status,         *journal, *owner,
                           board_commands};
  return hold_connections(
      shared, env, [&] { return poll_session_check(check, shared, clock, start_heartbeat); },
      [&] { return env.transport(session); });
}

RunResult hold_connections(SharedCloudState& shared, const CloudSessionEnv& env,
                           const std::function<RunResult()>& poll_check, const std::function<RunResult()>& connect) {
  const Clock& clock = *env.clock;
  std::uint32_t short_connections = 0;
  while (true) {
    if (shared.stop) return {};
    const MonoTime attempt = clock.now();
    if (auto st = poll_check(); !st) return st;
    {
      std::lock_guard lock(shared.mutex);
      shared.state.connected = false;
      if (!shared.revoked) shared.state.status = kStatusConnecting;
    }
    auto ended = connect();
    {
      std::lock_guard lock(shared.mutex);
      shared.state.connected = false;
      if (!ended && !shared.revoked) shared.state.status = ended.error().error.message;
    }
    if (duration_cast<seconds>(clock.now() - attempt) >= seconds(60)) short_connections = 0;
    const MonoTime deadline = clock.now() + backoff_delay(short_connections, uuid_bytes(env.uuid()));
    if (short_connections < UINT32_MAX) ++short_connections;
    while (clock.now() < deadline && !shared.stop) env.sleep(milliseconds(100));
  }
}

// ---- handle ----

CloudSession::CloudSession()
    : shared_(std::make_shared<SharedCloudState>()),
      board_status_(std::make_shared<SharedBoardStatus>(build_board_state(Json::object(), false))),
      board_commands_(std::make_shared<BoardCommandQueue>()) {}

CloudSession::~CloudSession() { stop_cloud_session(*shared_); }

bool CloudSession::wait_for_thread_end(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!shared_->thread_ended) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

Json CloudSession::status_json() const {
  std::lock_guard lock(shared_->mutex);
  return cloud_status_json(shared_->state, clock_->now());
}

std::unique_ptr<CloudSession> start_cloud_session(std::optional<CloudCredentials> credentials, CloudPaths paths,
                                                  CloudSessionEnv env) {
  std::unique_ptr<CloudSession> session(new CloudSession());
  session->clock_ = env.clock;
  auto shared = session->shared_;
  auto board_status = session->board_status_;
  auto board_commands = session->board_commands_;
  try {
    std::thread([credentials = std::move(credentials), paths = std::move(paths), env = std::move(env), shared,
                 board_status, board_commands] {
      set_thread_name("kv77-cloud");
      auto ended = run_cloud_session(credentials, paths, shared, *board_status, env, board_commands.get());
      if (!ended) show_session_error(ended.error(), *shared, paths.data_folder);
      shared->thread_ended = true;
    }).detach();
  } catch (const std::system_error& e) {
    shared->thread_ended = true;
    show_session_error(CloudCallError{Error("Cloud-Thread kann nicht gestartet werden", {e.what()}), std::nullopt},
                       *shared, paths.data_folder);
  }
  return session;
}

}  // namespace kv77
