#pragma once
// A cloud session: the signed-in link to the cloud for one account, run on the "kv77-cloud" thread.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "board_status/board_status.hpp"
#include "cloud/cloud_state.hpp"
#include "cloud/session_check.hpp"
#include "common/clock.hpp"
#include "journal/journal.hpp"
#include "net/cloud_http.hpp"
#include "remote_control/board_command_queue.hpp"

namespace kv77 {

struct CloudCredentials {
  std::string username;
  std::string password;
  bool force_desktop_transfer = false;
};

// What one board transport connection is given, fixed for one sign-in.
struct TransportSession {
  SessionCheck& check;
  HeartbeatStarter start_heartbeat;
  std::string transport_session_id;
  const CloudClient& client;
  std::string hardware_id;
  std::filesystem::path data_folder;
  SharedCloudState& shared;
  SharedBoardStatus& board_status;
  Journal& journal;
  std::string owner;
  BoardCommandQueue* board_commands = nullptr;  // the session's remote board command queue
};

// Holds one board transport connection until it ends; nothing once the stop flag ended it.
using BoardTransport = std::function<std::expected<void, CloudCallError>(TransportSession&)>;


// Time, randomness and waiting of a session run, replaceable in tests.
struct CloudSessionEnv {
  const Clock* clock = &system_clock();
  std::function<std::string()> uuid;                           // random version-4 UUID text
  std::function<void(std::chrono::milliseconds)> sleep;        // one wait step
  BoardTransport transport;                                     // one board transport connection
  std::function<CloudClient()> make_client;                     // the HTTPS client of the session
  static CloudSessionEnv real();
};

// The paths a session works with.
struct CloudPaths {
  std::filesystem::path data_folder;
  std::filesystem::path journal;
  std::filesystem::path native_library;
};

// Signs in, then holds the board transport with reconnects until the stop flag is set.
std::expected<void, CloudCallError> run_cloud_session(const std::optional<CloudCredentials>& credentials,
                                                      const CloudPaths& paths,
                                                      std::shared_ptr<SharedCloudState> shared,
                                                      SharedBoardStatus& board_status, const CloudSessionEnv& env,
                                                      BoardCommandQueue* board_commands = nullptr);

// The connection loop of a signed-in session: check the session, connect, wait the backoff,
// until the stop flag is set. An error of the session check ends it.
std::expected<void, CloudCallError> hold_connections(
    SharedCloudState& shared, const CloudSessionEnv& env,
    const std::function<std::expected<void, CloudCallError>()>& poll_check,
    const std::function<std::expected<void, CloudCallError>()>& connect);

// The wait after a connection: k short connections before, r the random number's 16 bytes.
std::chrono::milliseconds backoff_delay(std::uint32_t k, const std::array<unsigned char, 16>& r);

// The offline allowance from a sign-in reply: 0 to 48 hours.
std::chrono::nanoseconds offline_allowance(const Json& reply);

inline constexpr std::string_view kHardwareIdFileName = "hardware-id.txt";
inline constexpr std::string_view kHardwareIdTempName = "hardware-id.tmp";
// Largest hardware id file read.
inline constexpr std::size_t kMaxHardwareIdBytes = 65'536;

// The board id: "hardware-id.txt" of the data folder, used whole and unchanged. A missing or empty
// file gets "KV77-" and a new UUID, written through "hardware-id.tmp" and a replacing rename.
// Reading and creating are serialised within the process. Fails with the file system's text
// (a folder in its place: "Is a directory"; a FIFO or device: "Keine reguläre Datei", without
// blocking) and, for text that is not UTF-8, with "Invalid or incomplete multibyte or wide
// character".
Result<std::string> read_or_create_hardware_id(const std::filesystem::path& data_folder,
                                               const std::function<std::string()>& uuid);

// The account id from "user"."id": a text, or a non-negative integer in decimal.
std::optional<std::string> account_id_of(const Json& reply);

// The handle the main thread owns. Dropping it stops the session; its threads end by themselves.
class CloudSession {
 public:
  ~CloudSession();
  CloudSession(const CloudSession&) = delete;
  CloudSession& operator=(const CloudSession&) = delete;

  SharedCloudState& state() { return *shared_; }
  const SharedCloudState& state() const { return *shared_; }
  SharedBoardStatus& board_status() { return *board_status_; }
  BoardCommandQueue& board_commands() const { return *board_commands_; }
  Json status_json() const;
  // Waits at most `limit` for the cloud thread to end after a stop (it closes its connection).
  bool wait_for_thread_end(std::chrono::milliseconds limit) const;

 private:
  friend std::unique_ptr<CloudSession> start_cloud_session(std::optional<CloudCredentials>, CloudPaths,
                                                           CloudSessionEnv);
  CloudSession();
  std::shared_ptr<SharedCloudState> shared_;
  std::shared_ptr<SharedBoardStatus> board_status_;
  std::shared_ptr<BoardCommandQueue> board_commands_;
  const Clock* clock_ = &system_clock();
};

// Creates the shared parts and starts the "kv77-cloud" thread.
std::unique_ptr<CloudSession> start_cloud_session(std::optional<CloudCredentials> credentials, CloudPaths paths,
                                                  CloudSessionEnv env = CloudSessionEnv::real());

}  // namespace kv77
