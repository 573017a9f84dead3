#include "net/websocket_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/websocket/error.hpp>
#include <gtest/gtest.h>

#include "net_test_support.hpp"

namespace kv77 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TestPki;

// ws_test_server.py as a child process: WebSocket servers "good" (localhost.*), "otherhost" and
// "foreign" of the test certificates, a silent TCP port, and a log of control frames.
class WsServers {
 public:
  WsServers(const TestPki& pki, const fs::path& folder)
      : log_(folder / "ws.log"),
        child_(test::server_command(pki, "ws_test_server.py", "--wss", {"--log", (folder / "ws.log").string()})),
        ready_(child_.ready()) {}
  WsServers(const WsServers&) = delete;
  WsServers& operator=(const WsServers&) = delete;

  bool ok() const { return ready_.is_object(); }
  int port(const std::string& name) const { return ready_["wss"].value(name, 0); }
  int silent_port() const { return ready_.value("silent", 0); }
  std::string log() const { return test::read_text(log_); }

 private:
  fs::path log_;
  test::ChildServer child_;
  Json ready_;
};

class WsWorld {
 public:
  WsWorld() : dir_(test::make_temp_folder()), pki_(dir_), servers_(pki_, dir_) {}
  ~WsWorld() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  WsWorld(const WsWorld&) = delete;
  WsWorld& operator=(const WsWorld&) = delete;

  bool ok() const { return pki_.ok() && servers_.ok(); }
  const TestPki& pki() const { return pki_; }
  const WsServers& servers() const { return servers_; }

 private:
  fs::path dir_;
  TestPki pki_;
  WsServers servers_;
};

WsWorld& ws_world() {
  static WsWorld world;
  return world;
}

// A loopback port on which nothing listens: bound once, then released.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class WebSocketClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ASSERT_TRUE(world().ok()) << "test certificates or servers did not start";
  }
  static WsWorld& world() { return ws_world(); }

  static TlsTrust trust() {
    TlsTrust t;
    t.extra_anchors = world().pki().ca();
    return t;
  }
  static std::string base_url(const std::string& server = "good") {
    return "https://127.0.0.1:" + std::to_string(world().servers().port(server));
  }
  // A tag that is new for each connection, for its lines in the server's log.
  static std::string new_id() {
    static int next = 0;
    return "c" + std::to_string(++next);
  }
  static std::unique_ptr<CloudSocket> open(const std::string& query) {
    auto socket = connect_cloud_socket(base_url(), "/ws?" + query, trust());
    EXPECT_TRUE(socket.has_value()) << (socket ? "" : socket.error().message);
    return socket ? std::move(*socket) : nullptr;
  }
  // Reads until something other than Nothing arrives, for at most 5 s.
  static Result<WsEvent> next_event(CloudSocket& socket) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      auto event = socket.read();
      if (!event || event->kind != WsEventKind::Nothing || std::chrono::steady_clock::now() > until) return event;
    }
  }
  // Waits (without touching any socket) until the server's log holds `line`, for at most 5 s.
  static bool log_has(const std::string& line) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      if (("\n" + world().servers().log()).find("\n" + line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

void expect_event(const Result<WsEvent>& event, WsEventKind kind, const std::string& data) {
  ASSERT_TRUE(event.has_value()) << event.error().message;
  EXPECT_EQ(event->kind, kind);
  EXPECT_EQ(event->data, data);
}

TEST_F(WebSocketClientTest, ExchangesTextAndBinaryMessages) {
  auto socket = open("id=" + new_id());
  ASSERT_TRUE(socket);
  // Idle: nothing within the read time-out; the read stays pending while the sends run.
  expect_event(socket->read(), WsEventKind::Nothing, "");

  std::string binary("\0\x01\xff", 3);
  const std::string large(512 * 1024, 'b');
  ASSERT_TRUE(socket->send_text("Grüße"));
  ASSERT_TRUE(socket->send_binary(binary));
  ASSERT_TRUE(socket->send_binary(large));
  ASSERT_TRUE(send_json_message(*socket, Json{{"b", 1}, {"a", Json::array({true, nullptr})}}));

  expect_event(next_event(*socket), WsEventKind::Text, "Grüße");
  expect_event(next_event(*socket), WsEventKind::Binary, binary);
  expect_event(next_event(*socket), WsEventKind::Binary, large);
  expect_event(next_event(*socket), WsEventKind::Text, R"({"a":[true,null],"b":1})");
  expect_event(socket->read(), WsEventKind::Nothing, "");
}

TEST_F(WebSocketClientTest, HandshakeCarriesOnlyStandardHeaders) {
  // A trailing slash on the base URL is accepted.
  auto connected = connect_cloud_socket(base_url() + "/", "/ws?headers=1", trust());
  ASSERT_TRUE(connected) << connected.error().message;
  auto event = next_event(**connected);
  ASSERT_TRUE(event && event->kind == WsEventKind::Text);
  auto headers = parse_json(event->data);
  ASSERT_TRUE(headers && headers->is_array());
  std::set<std::string> names;
  for (const auto& h : *headers) {
    std::string name = h[0].get<std::string>();
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.insert(name);
    if (name == "host") {
      EXPECT_EQ(h[1], "127.0.0.1:" + std::to_string(world().servers().port("good")));
    }
    if (name == "sec-websocket-version") {
      EXPECT_EQ(h[1], "13");
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"connection", "host", "sec-websocket-key", "sec-websocket-version",
                                          "upgrade"}));
}

TEST_F(WebSocketClientTest, AnswersPingsBeforeReadReturnsAndReportsControlFrames) {
  const std::string id = new_id();
  auto socket = open("ping=p1&id=" + id);
  ASSERT_TRUE(socket);
  expect_event(next_event(*socket), WsEventKind::Control, "");
  // The Pong is already out: the server logs it while the client does not run at all.
  EXPECT_TRUE(log_has(id + " pong p1"));
  // The server answers with a Pong of its own and a text.
  expect_event(next_event(*socket), WsEventKind::Control, "");
  expect_event(next_event(*socket), WsEventKind::Text, "done");
}

TEST_F(WebSocketClientTest, SendsPingAndCloseWithoutPayload) {
  const std::string id = new_id();
  auto socket = open("id=" + id);
  ASSERT_TRUE(socket);
  ASSERT_TRUE(socket->send_ping());
  EXPECT_TRUE(log_has(id + " ping "));
  socket->send_close();
  EXPECT_TRUE(log_has(id + " close 0"));  // a Close frame without a code
  EXPECT_FALSE(socket->send_text("after close"));
  EXPECT_FALSE(socket->read());
}

TEST_F(WebSocketClientTest, CloseFromTheServerGivesClosedAndEndsTheConnection) {
  auto socket = open("close=1");
  ASSERT_TRUE(socket);
  expect_event(next_event(*socket), WsEventKind::Closed, "");
  EXPECT_FALSE(socket->read());
  EXPECT_FALSE(socket->send_text("x"));
}

// A peer that sends its Close frame and drops the connection at once, before the closing handshake
// is done: still a Close, also when the client was sending meanwhile.
TEST_F(WebSocketClientTest, CloseFollowedAtOnceByADroppedConnectionIsAClose) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    auto socket = open("closedrop=1");
    ASSERT_TRUE(socket);
    if (round % 2 == 1) {
      // Sending while the Close and the reset arrive: the send fails, the read still tells the Close.
      std::this_thread::sleep_for(50ms);
      const std::string chunk(64 * 1024, 's');
      Status sent;
      for (int i = 0; i < 20 && sent; ++i) sent = socket->send_binary(chunk);
    }
    expect_event(next_event(*socket), WsEventKind::Closed, "");
    EXPECT_FALSE(socket->read());
    EXPECT_FALSE(socket->send_text("x"));
  }
}

// The server's Close has arrived and the client's next call is a send: the send fails with the text
// of a Close from the cloud, as every later call does, and the next read still reports the Close.
// Also when the server dropped the connection right after its Close.
TEST_F(WebSocketClientTest, SendThatMeetsTheServersCloseFailsWithTheCloseText) {
  for (const std::string close : {"closewait=1", "closedrop=1"}) {
    SCOPED_TRACE(close);
    const std::string id = new_id();
    auto socket = open(close + "&id=" + id);
    ASSERT_TRUE(socket);
    ASSERT_TRUE(log_has(id + " close sent"));
    auto sent = socket->send_text("x");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message, "Cloud-Verbindung geschlossen");
    expect_event(socket->read(), WsEventKind::Closed, "");
    auto ping = socket->send_ping();
    ASSERT_FALSE(ping.has_value());
    EXPECT_EQ(ping.error().message, "Cloud-Verbindung geschlossen");
  }
}

TEST_F(WebSocketClientTest, TimeOutsChangeOnTheOpenConnection) {
  auto socket = open("id=" + new_id());
  ASSERT_TRUE(socket);
  ASSERT_TRUE(socket->set_timeouts(300ms, 5000ms));
  const auto start = std::chrono::steady_clock::now();
  expect_event(socket->read(), WsEventKind::Nothing, "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_TRUE(socket->set_timeouts(2ms, 250ms));
  const auto quick = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) expect_event(socket->read(), WsEventKind::Nothing, "");
  EXPECT_LT(std::chrono::steady_clock::now() - quick, 3000ms);  // ten reads of the old 300 ms would take longer
  // A binary message larger than the read limit may be sent: the limit is for what arrives.
  const std::string picture(2 * 1024 * 1024, 'j');
  ASSERT_TRUE(socket->set_timeouts(20ms, 5000ms));
  ASSERT_TRUE(socket->send_binary(picture));
  socket->send_close();
  EXPECT_FALSE(socket->set_timeouts(20ms, 5000ms));
}

TEST_F(WebSocketClientTest, MessageOfOneMebibyteIsAccepted) {
  auto socket = open("size=" + std::to_string(1u << 20));
  ASSERT_TRUE(socket);
  expect_event(next_event(*socket), WsEventKind::Binary, std::string(1u << 20, 'x'));
}

// A larger message ends the connection with the read failure, whichever call meets it first: a
// read, a send, or the two in turn as the board transport calls them. The library closes the
// connection on its own after such a message; neither a send meanwhile nor the end of TLS after
// the Close frame may replace the reason.
TEST_F(WebSocketClientTest, MessagesOverOneMebibyteEndTheConnectionWithTheReadFailure) {
  enum class Calls { Reads, Sends, Both };
  const std::string reason =
      "WebSocket read failed: " + make_error_code(boost::beast::websocket::error::message_too_big).message();
  for (const std::size_t size : {(1u << 20) + 1, 2u << 20}) {
    for (const Calls calls : {Calls::Reads, Calls::Sends, Calls::Both}) {
      SCOPED_TRACE(testing::Message() << size << " bytes, calls " << static_cast<int>(calls));
      auto socket = open("size=" + std::to_string(size));
      ASSERT_TRUE(socket);
      std::optional<Error> failure;
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (!failure && std::chrono::steady_clock::now() < until) {
        if (calls != Calls::Sends) {
          auto event = socket->read();
          if (!event) {
            failure = event.error();
            break;
          }
          ASSERT_EQ(event->kind, WsEventKind::Nothing);
        }
        if (calls != Calls::Reads) {
          if (auto sent = socket->send_text("x"); !sent) failure = sent.error();
        }
      }
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->message, reason);
      // Every later call fails with the same reason.
      auto again = socket->read();
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().message, reason);
      auto sent = socket->send_text("x");
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error().message, reason);
    }
  }
}

TEST_F(WebSocketClientTest, RefusesServersThatTheTrustOrTheHostNameDoNotCover) {
  struct Case {
    const char* server;
    bool with_test_ca;
  };
  for (const Case c : {Case{"foreign", true}, Case{"otherhost", true}, Case{"good", false}}) {
    SCOPED_TRACE(c.server);
    const TlsTrust t = c.with_test_ca ? trust() : TlsTrust{};
    auto socket = connect_cloud_socket(base_url(c.server), "/ws", t);
    ASSERT_FALSE(socket.has_value());
    EXPECT_NE(socket.error().message.find("certificate verify failed"), std::string::npos) << socket.error().message;
  }
}

TEST_F(WebSocketClientTest, NoConnectingAddressGivesCloudNotAvailable) {
  // Nothing listening: refused at once.
  auto refused = connect_cloud_socket("https://127.0.0.1:" + std::to_string(closed_port()), "/ws", trust());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Cloud-Verbindung nicht verfügbar");

  // A listener whose accept queue is full drops further connection requests: the connect time-out.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(50ms);
  CloudSocketOptions options;
  options.connect_timeout = 300ms;
  auto timed_out =
      connect_cloud_socket("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "/ws", trust(), options);
  for (const int fd : fillers) ::close(fd);
  ::close(listener);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message, "Cloud-Verbindung nicht verfügbar");
}

TEST_F(WebSocketClientTest, UnansweredHandshakesFailAfterTheHandshakeTimeOut) {
  struct Case {
    std::string url;
    std::string path;
    std::string error;
  };
  CloudSocketOptions options;
  options.handshake_timeout = 300ms;
  for (const Case& c : {Case{"https://127.0.0.1:" + std::to_string(world().servers().silent_port()), "/ws",
                             "TLS handshake with the cloud timed out"},
                        Case{base_url(), "/ws?stall=1", "WebSocket handshake with the cloud timed out"}}) {
    SCOPED_TRACE(c.error);
    auto socket = connect_cloud_socket(c.url, c.path, trust(), options);
    ASSERT_FALSE(socket.has_value());
    EXPECT_EQ(socket.error().message, c.error);
  }
}

TEST_F(WebSocketClientTest, SendingAfterTheServerWentAwayFails) {
  auto socket = open("drop=1");
  ASSERT_TRUE(socket);
  expect_event(next_event(*socket), WsEventKind::Text, "bye");
  Status sent;
  for (int i = 0; i < 200 && sent; ++i) {
    sent = socket->send_text("still there?");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(sent.has_value());
  EXPECT_FALSE(socket->read());
}

TEST_F(WebSocketClientTest, SendsThatCannotBeWrittenFailAfterTheWriteTimeOut) {
  CloudSocketOptions options;
  options.write_timeout = 200ms;
  auto connected = connect_cloud_socket(base_url(), "/ws?hold=1", trust(), options);
  ASSERT_TRUE(connected) << connected.error().message;
  CloudSocket& socket = **connected;
  // The server reads nothing, so the socket buffers fill up within some MiB.
  const std::string chunk(1 << 20, 'w');
  Status sent;
  for (int i = 0; i < 64 && sent; ++i) sent = socket.send_binary(chunk);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message, "WebSocket send timed out");
  EXPECT_FALSE(socket.read());
}

// Refused before any connection is tried, so no server is needed.
TEST(WebSocketClientUrlTest, RefusesBaseUrlsThatAreNotHttpsHostAndPort) {
  for (const std::string url : {"http://127.0.0.1:1", "https://", "https://:443", "https://host:0", "https://host:65536",
                                "https://host:12x", "https://host:", "https://host/path", "https://[::1",
                                "https://user@host"}) {
    auto socket = connect_cloud_socket(url, "/ws", TlsTrust{});
    ASSERT_FALSE(socket.has_value()) << url;
    EXPECT_EQ(socket.error().message, "invalid cloud URL: " + url);
  }
}

}  // namespace
}  // namespace kv77
