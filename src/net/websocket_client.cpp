#include "net/websocket_client.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/settings.hpp"

namespace kv77 {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kSocketBufferBytes = 128 * 1024;

// Host and port of "https://host[:port]"; the host without IPv6 brackets.
struct CloudAddress {
  std::string host;
  std::uint16_t port = 443;
  bool ipv6 = false;
};

Result<CloudAddress> parse_base_url(const std::string& url) {
  const auto invalid = [&] { return fail("invalid cloud URL: " + url); };
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size() ||
      !std::equal(scheme.begin(), scheme.end(), url.begin(),
                  [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); })) {
    return invalid();
  }
  std::string_view rest = std::string_view(url).substr(scheme.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#@") != std::string_view::npos) return invalid();
  CloudAddress address;
  std::string_view port_text;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return invalid();
    address.host = std::string(rest.substr(1, close - 1));
    address.ipv6 = true;
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return invalid();
      port_text = rest.substr(1);
      if (port_text.empty()) return invalid();
    }
  } else {
    const auto colon = rest.find(':');
    address.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = rest.substr(colon + 1);
      if (port_text.empty()) return invalid();
    }
  }
  if (address.host.empty()) return invalid();
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return invalid();
    }
    address.port = static_cast<std::uint16_t>(value);
  }
  return address;
}

// Writes started and not yet finished on the TCP socket, so that a call can wait until a frame
// written by the library on its own (the answer to a Ping, a Close) has left the process.
struct WriteCounter {
  int in_flight = 0;
  std::uint64_t started = 0;
};

struct SocketInit {
  asio::io_context& io;
  WriteCounter* counter;
};

// A TCP socket that counts its writes; the layer under TLS.
class CountingSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit CountingSocket(SocketInit init) : socket_(init.io), counter_(init.counter) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() noexcept { return socket_; }
  lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto done, const Buffers& data) {
          ++counter_->in_flight;
          ++counter_->started;
          socket_.async_write_some(data, [counter = counter_, done = std::move(done)](error_code ec,
                                                                                      std::size_t n) mutable {
            --counter->in_flight;
            std::move(done)(ec, n);
          });
        },
        handler, buffers);
  }

 private:
  tcp::socket socket_;
  WriteCounter* counter_;
};

// The end of a connection after the closing handshake, found by the library through ADL: the
// plain TCP socket's teardown.
template <class Handler>
void async_teardown(beast::role_type role, CountingSocket& socket, Handler&& handler) {
  beast::websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

// The end of TLS after a Close frame that the library sends on its own: after the peer's Close, or
// after a read failure such as a message over the limit. The TLS shutdown and the TCP teardown run
// as usual, but their failures are dropped (a peer that answers the Close frame after the TLS close
// notification gives "application data after close notify"), so that the pending read reports the
// reason the library closed for.
template <class Handler>
void async_teardown(beast::role_type role, asio::ssl::stream<CountingSocket>& stream, Handler&& handler) {
  beast::async_teardown(role, stream, [handler = std::forward<Handler>(handler)](error_code) mutable {
    std::move(handler)(error_code{});
  });
}

using WsStream = websocket::stream<asio::ssl::stream<CountingSocket>>;

std::string tls_failure_text(const error_code& ec, asio::ssl::stream<CountingSocket>& tls) {
  std::string text = "TLS handshake with the cloud failed: " + ec.message();
  const long verify = SSL_get_verify_result(tls.native_handle());
  if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  return text;
}

}  // namespace

struct CloudSocket::Impl {
  // Completion of an operation the calls wait for; set by its handler.
  struct Completion {
    bool done = false;
    error_code ec;
  };

  explicit Impl(const CloudSocketOptions& opts) : options(opts) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ~Impl() {
    if (ws) {
      close_socket();
      ws.reset();
    }
  }

  CloudSocketOptions options;
  // Declared before the streams, which hold references into it.
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  WriteCounter writes;
  beast::flat_buffer buffer;
  std::optional<WsStream> ws;

  bool read_pending = false;
  std::optional<error_code> read_result;  // a finished read not yet reported
  bool read_was_text = false;
  bool control_seen = false;
  bool close_received = false;  // the peer's Close frame arrived
  bool report_closed = false;   // a send failed after it: the next read reports Closed
  std::optional<Error> over;  // why the connection is over; every call fails with it
  Completion write_op, close_op;

  tcp::socket& socket() { return ws->next_layer().next_layer().next_layer(); }

  // Runs handlers until `done()` holds or the deadline passes; true when done.
  template <class Done>
  bool run_until(Done done, SteadyClock::time_point deadline) {
    while (!done()) {
      if (io.stopped()) io.restart();
      if (io.run_one_until(deadline) == 0) {
        if (done()) return true;
        // Past the deadline, or nothing left that could ever finish the wait.
        if (SteadyClock::now() >= deadline || io.stopped()) return false;
      }
    }
    return true;
  }

  bool run_for(Completion& op, std::chrono::milliseconds limit) {
    return run_until([&] { return op.done; }, SteadyClock::now() + limit);
  }

  // Closes the TCP socket (no Close frame, no TLS shutdown) and lets the cancelled operations finish.
  void close_socket() {
    error_code ignored;
    socket().close(ignored);
    for (;;) {
      io.restart();
      if (io.poll() == 0) break;
    }
  }

  // Ends the connection with `text` and returns the error.
  Error end(std::string text) {
    Error e(std::move(text));
    over = e;
    close_socket();
    return e;
  }

  void start_read() {
    read_pending = true;
    ws->async_read(buffer, [this](error_code ec, std::size_t) {
      read_pending = false;
      read_result = ec;
      read_was_text = ws->got_text();
    });
  }

  // Before a write: a Close frame that has already arrived is taken first, so that a peer that
  // closed and dropped the connection is seen as closed rather than as a failed send.
  Status before_write() {
    if (over) return fail(*over);
    if (!read_pending && !read_result) start_read();
    io.restart();
    io.poll();
    return read_side_ended();
  }

  // The connection ended on the read side before a send could go out: the peer's Close frame
  // arrived, or a read failed (the library then refuses every write). That first failure, not the
  // refused send, ends the connection.
  Status read_side_ended() {
    if (close_received) {
      report_closed = true;
      return fail(end(std::string(kCloudClosedText)));
    }
    if (read_result && *read_result) return fail(read_failure(*read_result));
    return {};
  }

  Error read_failure(const error_code& ec) { return end("WebSocket read failed: " + ec.message()); }

  Status write_message(bool text, std::string_view data) {
    if (auto st = before_write(); !st) return st;
    ws->text(text);
    write_op = {};
    ws->async_write(asio::const_buffer(data.data(), data.size()), [this](error_code ec, std::size_t) {
      write_op = {true, ec};
    });
    return finish_write();
  }

  Status finish_write() {
    if (!run_for(write_op, options.write_timeout)) return fail(end("WebSocket send timed out"));
    if (write_op.ec) {
      // The peer's Close frame arrived during the write (and the peer dropped the connection), or
      // the pending read failed while the write waited for the library's own Close.
      if (auto st = read_side_ended(); !st) return st;
      return fail(end("WebSocket send failed: " + write_op.ec.message()));
    }
    return {};
  }
};

CloudSocket::CloudSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CloudSocket::~CloudSocket() = default;

Result<WsEvent> CloudSocket::read() {
  Impl& s = *impl_;
  if (s.report_closed) {
    s.report_closed = false;
    return WsEvent{WsEventKind::Closed, {}};
  }
  if (s.over) return fail(*s.over);
  if (!s.read_result && !s.read_pending) s.start_read();
  s.run_until([&] { return s.read_result.has_value() || s.control_seen; },
              SteadyClock::now() + s.options.read_timeout);
  if (s.control_seen) {
    s.control_seen = false;
    // The library answers a Ping from inside the pending read; the answer has to be out before
    // this call returns.
    if (!s.run_until([&] { return s.writes.in_flight == 0; }, SteadyClock::now() + s.options.write_timeout)) {
      return fail(s.end("WebSocket send timed out"));
    }
    // A message that finished with it waits for the next call; a failure is reported at once.
    if (!s.read_result || !*s.read_result) return WsEvent{WsEventKind::Control, {}};
  }
  if (!s.read_result) return WsEvent{};
  const error_code ec = *s.read_result;
  s.read_result.reset();
  // After the peer's Close frame, answering it or ending TLS may fail when the peer has already
  // dropped the connection ("Transport endpoint is not connected", "Broken pipe"): still a Close.
  if (ec == websocket::error::closed || (ec && s.close_received)) {
    if (ec != websocket::error::closed) s.close_socket();
    s.over = Error(std::string(kCloudClosedText));
    return WsEvent{WsEventKind::Closed, {}};
  }
  if (ec) return fail(s.read_failure(ec));
  WsEvent event{s.read_was_text ? WsEventKind::Text : WsEventKind::Binary, beast::buffers_to_string(s.buffer.data())};
  s.buffer.consume(s.buffer.size());
  return event;
}

Status CloudSocket::send_text(std::string_view text) { return impl_->write_message(true, text); }

Status CloudSocket::send_binary(std::string_view bytes) { return impl_->write_message(false, bytes); }

Status CloudSocket::send_ping() {
  Impl& s = *impl_;
  if (auto st = s.before_write(); !st) return st;
  s.write_op = {};
  s.ws->async_ping({}, [&s](error_code ec) { s.write_op = {true, ec}; });
  return s.finish_write();
}

Status CloudSocket::set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) {
  Impl& s = *impl_;
  if (s.over) return fail(*s.over);
  s.options.read_timeout = read;
  s.options.write_timeout = write;
  return {};
}

void CloudSocket::send_close() {
  Impl& s = *impl_;
  if (s.over) return;
  s.close_op = {};
  const std::uint64_t before = s.writes.started;
  s.ws->async_close(websocket::close_reason{}, [&s](error_code ec) { s.close_op = {true, ec}; });
  // Waits until the Close frame is written; the server's answer is not awaited.
  s.run_until([&] { return s.close_op.done || (s.writes.started > before && s.writes.in_flight == 0); },
              SteadyClock::now() + s.options.write_timeout);
  s.over = Error("WebSocket connection closed");
}

Result<std::unique_ptr<CloudSocket>> connect_cloud_socket(const std::string& base_url, std::string_view path,
                                                          const TlsTrust& trust, const CloudSocketOptions& options) {
  auto address = parse_base_url(base_url);
  if (!address) return std::unexpected(address.error());
  auto impl = std::make_unique<CloudSocket::Impl>(options);
  CloudSocket::Impl& s = *impl;

  if (auto st = install_trust(s.tls.native_handle(), trust); !st) return std::unexpected(st.error());
  SSL_CTX_set_min_proto_version(s.tls.native_handle(), TLS1_2_VERSION);

  // 1. Resolution.
  tcp::resolver resolver(s.io);
  error_code ec;
  const auto endpoints = resolver.resolve(address->host, std::to_string(address->port),
                                          tcp::resolver::numeric_service, ec);
  if (ec) return fail("cannot resolve the cloud host " + address->host + ": " + ec.message());

  // 2. The addresses in the resolver's order, each with its own connect time-out.
  s.ws.emplace(SocketInit{s.io, &s.writes}, s.tls);
  tcp::socket& socket = s.socket();
  bool connected = false;
  for (const auto& entry : endpoints) {
    CloudSocket::Impl::Completion attempt;
    socket.async_connect(entry.endpoint(), [&attempt](error_code e) { attempt = {true, e}; });
    if (s.run_for(attempt, options.connect_timeout) && !attempt.ec) {
      connected = true;
      break;
    }
    s.close_socket();  // also finishes the cancelled attempt
  }
  if (!connected) return fail("Cloud-Verbindung nicht verfügbar");

  // 3. Socket options.
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) return fail("cannot set up the cloud socket: " + ec.message());

  // 4. TLS with the host name checked, then the WebSocket handshake.
  auto& tls_stream = s.ws->next_layer();
  if (auto st = require_peer_host(tls_stream.native_handle(), address->host); !st) {
    return std::unexpected(st.error());
  }
  CloudSocket::Impl::Completion tls_done;
  tls_stream.async_handshake(asio::ssl::stream_base::client, [&tls_done](error_code e) { tls_done = {true, e}; });
  if (!s.run_for(tls_done, options.handshake_timeout)) {
    s.close_socket();
    return fail("TLS handshake with the cloud timed out");
  }
  if (tls_done.ec) return fail(tls_failure_text(tls_done.ec, tls_stream));

  WsStream& ws = *s.ws;
  // The library's own timers stay off: every call bounds its wait itself. Without a decorator and
  // without compression, the upgrade request carries only the standard WebSocket headers.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws.read_message_max(options.max_message);  // also bounds every single frame
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kSocketBufferBytes);
  s.buffer.reserve(kSocketBufferBytes);
  ws.control_callback([&s](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) {
      s.close_received = true;
    } else {
      s.control_seen = true;
    }
  });

  std::string host_header = address->ipv6 ? "[" + address->host + "]" : address->host;
  if (address->port != 443) host_header += ":" + std::to_string(address->port);
  websocket::response_type response;
  CloudSocket::Impl::Completion ws_done;
  ws.async_handshake(response, host_header, std::string(path), [&ws_done](error_code e) { ws_done = {true, e}; });
  if (!s.run_for(ws_done, options.handshake_timeout)) {
    s.close_socket();
    return fail("WebSocket handshake with the cloud timed out");
  }
  if (ws_done.ec) {
    std::string text = "WebSocket handshake with the cloud failed: " + ws_done.ec.message();
    if (response.result_int() != 0) text += " (HTTP " + std::to_string(response.result_int()) + ")";
    return fail(std::move(text));
  }

  // 5. From here on each read waits at most the short read time-out.
  return std::make_unique<CloudSocket>(std::move(impl));
}

Result<std::unique_ptr<CloudSocket>> connect_cloud_socket(std::string_view path) {
  return connect_cloud_socket(settings().cloud_url, path, TlsTrust::from_settings());
}

Status send_json_message(CloudSocket& socket, const Json& value) { return socket.send_text(to_compact(value)); }

}  // namespace kv77
