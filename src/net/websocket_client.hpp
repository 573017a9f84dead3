#pragma once
// WebSocket client over TLS for the cloud's board and media sockets. Each connection runs its own
// event loop, driven only from inside the calls below, so every call is bounded by its time-out
// and the connection needs no thread of its own. One read stays outstanding across calls; the
// client answers Pings itself while it reads.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "net/tls_trust.hpp"

namespace kv77 {

enum class WsEventKind { Nothing, Text, Binary, Control, Closed };

struct WsEvent {
  WsEventKind kind = WsEventKind::Nothing;
  std::string data;  // text or binary payload
};

// The text of a connection that the cloud ended with its Close frame.
inline constexpr std::string_view kCloudClosedText = "Cloud-Verbindung geschlossen";

struct CloudSocketOptions {  // the defaults are the fixed values of the service; tests may shorten them
  std::chrono::milliseconds connect_timeout{5000}, handshake_timeout{8000}, read_timeout{20}, write_timeout{5000};
  std::size_t max_message = 1 << 20;
};

// One open WebSocket connection. Not thread-safe: one thread uses it at a time.
class CloudSocket {
 public:
  struct Impl;
  explicit CloudSocket(std::unique_ptr<Impl> impl);
  CloudSocket(const CloudSocket&) = delete;
  CloudSocket& operator=(const CloudSocket&) = delete;
  virtual ~CloudSocket();  // closes the socket without a Close frame

  // Waits at most the read time-out for one frame.
  // Nothing: no frame in time. Text/Binary: a whole message. Control: a Ping or Pong arrived (a Ping
  // is answered by the client, the answer written out before read returns). Closed: a Close frame
  // arrived. Error: any other read failure (protocol violation, message over the limit, TLS failure,
  // connection gone). After Closed or an error the connection is over and every call fails.
  // A Close frame counts as Closed also when the peer drops the connection right after it, before
  // the closing handshake is done (and also when a send failed in between). A send that meets the
  // peer's Close fails with kCloudClosedText, as does every call after the Close.
  Result<WsEvent> read();
  Status send_text(std::string_view text);     // one text message, bounded by the write time-out
  Status send_binary(std::string_view bytes);  // one binary message, same bound (no size limit)
  Status send_ping();                           // Ping with an empty payload
  void send_close();                            // Close frame without code or reason; result ignored
  // Changes the read and write time-outs of the open connection; fails once it is over.
  Status set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write);

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects to wss://host:port/path of `base_url` ("https://host[:port]", port 443 by default) with
// the given trust; the host name is checked against the server's certificate.
Result<std::unique_ptr<CloudSocket>> connect_cloud_socket(const std::string& base_url, std::string_view path,
                                                          const TlsTrust& trust, const CloudSocketOptions& options = {});

// The same with the cloud URL and trust of the settings.
Result<std::unique_ptr<CloudSocket>> connect_cloud_socket(std::string_view path);

// The value's compact JSON text as one text message.
Status send_json_message(CloudSocket& socket, const Json& value);

}  // namespace kv77
