#pragma once
// The board transport: one WebSocket connection to the cloud's "/ws/board" at a time, which
// delivers the journal's cloud events until the cloud acknowledges them.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/cloud_session.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"

namespace kv77 {

// The socket as the transport uses it; the WebSocket client implements it, tests give a fake.
class TransportSocket {
 public:
  enum class Kind { Nothing, Text, Binary, Control, Closed };
  struct Frame {
    Kind kind = Kind::Nothing;
    std::string data;
  };
  virtual ~TransportSocket() = default;
  virtual Result<Frame> read() = 0;  // waits at most the read time-out
  virtual Status send_text(std::string_view text) = 0;
  virtual Status send_ping() = 0;
  virtual void send_close() = 0;
};

// The parts of the session the transport hands messages to. A peer left empty takes nothing and
// answers nothing; the remote board command peers come from attach_board_command_peers.
struct TransportPeers {
  // Sends the waiting remote command results, oldest first, while holding the queue's lock.
  std::function<Status(const std::function<Status(const Json&)>& send)> drain_outbox;
  // Offers a message to the remote board command intake; an answer is sent under the queue's lock.
  std::function<Status(const Json& message, const std::string& owner, const std::function<Status(const Json&)>& send)>
      accept_board_command;
  // A media command; its acknowledgement when it is one.
  std::function<std::optional<Json>(const Json& message)> handle_media_command;
  // Starts a media stream with the hello, then stops the previous one.
  std::function<void(const Json& media_hello)> start_media_worker;
  std::function<void()> stop_media_worker;
  std::function<void(const std::string& token)> refresh_media_token;
  bool media_running = false;

  static TransportPeers none();
};

struct BoardTransportContext {
  TransportSession& session;
  const Clock& clock;
  std::function<Result<std::unique_ptr<TransportSocket>>()> connect;  // "/ws/board" of the cloud
  TransportPeers peers = TransportPeers::none();
};

inline constexpr auto kGrantTimeout = std::chrono::seconds(10);
inline constexpr auto kContextInterval = std::chrono::seconds(1);
inline constexpr auto kPingInterval = std::chrono::seconds(10);
inline constexpr auto kSilenceLimit = std::chrono::seconds(30);
inline constexpr auto kResendInterval = std::chrono::milliseconds(1500);
inline constexpr auto kAckDeadline = std::chrono::seconds(15);
inline constexpr auto kStatePushInterval = std::chrono::seconds(1);

// One connection: nothing when the stop flag ended it, otherwise the error that ended it.
std::expected<void, CloudCallError> run_board_transport(BoardTransportContext& context);

// The hello: the session token, the capabilities and this sign-in's transport session id.
Json transport_hello(const std::string& token, const std::string& transport_session_id);

// The board transport over the real WebSocket client, for the cloud session.
BoardTransport real_board_transport();
// The same with the given peers (each connection gets a copy).
BoardTransport real_board_transport(TransportPeers peers);

}  // namespace kv77
