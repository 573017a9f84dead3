#pragma once
// HTTPS client on libcurl: one request per call, no redirects followed, every HTTP status handed
// back as a reply, reply bodies limited while they are read, gzip replies decoded, the proxy
// chosen from the environment, TLS verified against TlsTrust with host names checked.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "net/proxy.hpp"
#include "net/tls_trust.hpp"

namespace kv77 {

// Largest reply body read by default: 1 MiB.
inline constexpr std::size_t kDefaultMaxReplyBody = 1'048'576;

struct HttpHeader {
  std::string name;
  std::string value;
};

enum class HttpMethod { Get, Head, Post };

struct HttpReply {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // of the final reply, in arrival order
  std::string body;                 // decoded (gzip) bytes; empty when the body went to a sink

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// Where a streamed reply goes instead of into HttpReply::body: `head` is called once the final
// reply's status and headers are complete (before any body byte), then `block` for each piece
// of the decoded body, at most kStreamBlockSize bytes each. An error of either ends the call at
// once; the call then fails with that error (got_reply true).
struct HttpBodySink {
  std::function<Status(const HttpReply& head)> head;
  std::function<Status(std::string_view block)> block;
};

// Largest block handed to a sink.
inline constexpr std::size_t kStreamBlockSize = 65'536;
// Receive buffer of a streamed call: fewer, larger reads from the connection, handed on in blocks.
inline constexpr long kStreamReceiveBuffer = 262'144;

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;                  // "https://host[:port]/path?query"
  std::vector<HttpHeader> headers;  // sent as given; CR, LF and NUL are refused
  std::string body;                 // bytes sent with a POST
  std::size_t max_body = kDefaultMaxReplyBody;  // not applied to a body that goes to a sink
  const HttpBodySink* sink = nullptr;           // when set, the body is streamed to it, never kept
  // Only the status and headers count: the reply body is never read, so neither its size nor its
  // pace matters. The call gives the final reply (empty body) once its head has arrived: at once
  // for a status outside 200 to 299; for a 2xx one (which a server may send before it read the
  // request body) only once the whole request body was sent and the peer acknowledged it.
  bool discard_body = false;
};

// Why a call brought no usable reply. `got_reply` is false when no reply arrived (name
// resolution, connection, TLS, time-out, sending, or receiving before the reply's headers were
// complete); true when the headers arrived but the body could not be read (too long, broken off,
// or still arriving when the time-out passed), or when a 2xx reply ended the request before its
// body was sent whole. `timed_out`: the call's time-out passed, before or after the headers (a
// reply whose body trickles past it).
struct HttpCallError {
  bool got_reply = false;
  Error error;
  bool timed_out = false;
};

struct HttpsClientOptions {
  std::chrono::milliseconds timeout{10'000};  // for each whole call, until the end of the body
  TlsTrust trust = TlsTrust::from_settings();
  ProxyChoice proxy = proxy_from_environment();
};

// Immutable after construction; one client may be used by several threads at once.
class HttpsClient {
 public:
  explicit HttpsClient(HttpsClientOptions options = {});

  std::expected<HttpReply, HttpCallError> send(const HttpRequest& request) const;

  const HttpsClientOptions& options() const { return options_; }

 private:
  HttpsClientOptions options_;
};

// Initialises libcurl for the process (idempotent). Call once at start-up, before threads start;
// HttpsClient calls it as well.
Status https_global_init();

}  // namespace kv77
