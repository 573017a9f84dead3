/*
 * Exercises HttpsClient end to end against the loopback HTTPS servers, CONNECT proxies and
 * certificates that NetTest starts once per process. The behaviours covered are certificate and
 * host-name checks, replies returned as sent, request bodies and headers, reply size limits,
 * time-outs, proxy choice from the environment, and streaming into an HttpBodySink. Each test
 * builds a client with options_trusting and sends requests made by get. A failed send carries
 * got_reply, timed_out and a message, which the cases check one by one. The ChooseProxy tests call
 * choose_proxy with a lookup function in place of the environment, so they need no servers.
 */
#include "net/https_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net_test_support.hpp"

namespace kv77 {
namespace {

using namespace std::chrono_literals;
using test::NetTest;

// Builds client options for a time-out and an optional extra trust anchor file; nullopt leaves
// only the system roots, as the "system roots only" case relies on.
HttpsClientOptions options_trusting(std::optional<std::filesystem::path> extra, std::chrono::milliseconds timeout = 10s) {
  HttpsClientOptions o;
  o.timeout = timeout;
  o.trust.extra_anchors = std::move(extra);
  // The proxy is read from the environment here, when the options are built, so a test must set
  // its variables before calling this.
  o.proxy = proxy_from_environment();
  return o;
}

// A GET for url whose reply body may be at most max_body bytes; every other field keeps
// HttpRequest's own initial value.
HttpRequest get(std::string url, std::size_t max_body = kDefaultMaxReplyBody) {
  HttpRequest r;
  r.url = std::move(url);
  r.max_body = max_body;
  return r;
}

// A loopback socket that accepts connections (through the kernel's backlog) and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listener";
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }
  // Stops listening: later connections are refused.
  void close() {
    ::close(fd_);
    // The port number is kept, so a later connect to it finds nothing listening there.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class HttpsClientTest : public NetTest {};

TEST_F(HttpsClientTest, TrustsOnlyCertificatesOfTheTrustAnchorsIssuedForTheHost) {
  const auto& pki = world().pki();
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::filesystem::path> extra;
    bool accepted;
  };
  // Only certificates issued by ca.pem for the name or IP in the URL pass. pki.key names a PEM
  // file holding just a private key, so that anchor file contains no certificate.
  const std::vector<Case> cases = {
      {"extra anchor, IP address", world().url("good", "/echo"), pki.ca(), true},
      {"extra anchor, DNS name", world().url("good", "/echo", "localhost"), pki.ca(), true},
      {"system roots only", world().url("good", "/echo"), std::nullopt, false},
      {"another authority", world().url("foreign", "/echo"), pki.ca(), false},
      {"host name does not match", world().url("otherhost", "/echo"), pki.ca(), false},
      {"host name does not match (DNS)", world().url("otherhost", "/echo", "localhost"), pki.ca(), false},
      {"anchor file missing", world().url("good", "/echo"), world().dir() / "missing.pem", false},
      {"anchor file without certificate", world().url("good", "/echo"), pki.key("localhost"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpsClient client(options_trusting(c.extra));
    const auto reply = client.send(get(c.url));
    if (c.accepted) {
      ASSERT_TRUE(reply.has_value()) << reply.error().error.display_with_causes();
      EXPECT_EQ(reply->status, 200);
    } else {
      ASSERT_FALSE(reply.has_value());
      // A refused certificate or anchor file fails before any HTTP reply, so got_reply stays
      // false.
      EXPECT_FALSE(reply.error().got_reply);
      EXPECT_FALSE(reply.error().error.message.empty());
    }
  }
}

TEST_F(HttpsClientTest, RepliesComeBackAsTheyAreWithoutFollowingRedirects) {
  const HttpsClient client(options_trusting(world().pki().ca()));

  // The query tells the test server which status, headers and body to answer with; the client must
  // hand back the 302 itself rather than fetch /echo.
  auto redirect = client.send(get(world().url("good", "/reply?status=302&location=/echo&body=moved")));
  ASSERT_TRUE(redirect.has_value()) << redirect.error().error.message;
  EXPECT_EQ(redirect->status, 302);
  // Asked for as LOCATION, so header lookup must ignore case.
  EXPECT_EQ(redirect->header("LOCATION"), "/echo");
  EXPECT_EQ(redirect->body, "moved");

  auto server_error = client.send(get(world().url("good", "/reply?status=503&body=busy")));
  ASSERT_TRUE(server_error.has_value());
  EXPECT_EQ(server_error->status, 503);
  EXPECT_EQ(server_error->body, "busy");

  auto gzipped = client.send(get(world().url("good", "/reply?gzip=1&body=%7B%22a%22%3A1%7D")));
  ASSERT_TRUE(gzipped.has_value());
  // The body arrives gzip-encoded and comes back decoded, while the content-encoding header stays
  // in the reply.
  EXPECT_EQ(gzipped->header("content-encoding"), "gzip");
  EXPECT_EQ(gzipped->body, R"({"a":1})");

  HttpRequest head = get(world().url("good", "/reply?header=X-File:attachment;%20filename=a.bin&body=abc"));
  head.method = HttpMethod::Head;
  auto headed = client.send(head);
  ASSERT_TRUE(headed.has_value());
  EXPECT_EQ(headed->status, 200);
  EXPECT_EQ(headed->header("x-file"), "attachment; filename=a.bin");
  // For HEAD the server announces the 3-byte length it would send, yet no body is read.
  EXPECT_EQ(headed->header("content-length"), "3");
  EXPECT_EQ(headed->body, "");
}

TEST_F(HttpsClientTest, PostSendsTheBodyBytesAndHeadersAsGiven) {
  const HttpsClient client(options_trusting(world().pki().ca()));
  HttpRequest post = get(world().url("good", "/echo"));
  post.method = HttpMethod::Post;
  // A leading NUL byte and 70,003 bytes in all, so a body cut at the first zero byte or truncated
  // anywhere would not match the echo.
  post.body = std::string("a\0b", 3) + std::string(70'000, 'x');
  post.headers = {{"Content-Type", "application/octet-stream"}, {"X-Report-Path", "Y2FsaWI="}};
  auto reply = client.send(post);
  ASSERT_TRUE(reply.has_value()) << reply.error().error.message;
  // /echo answers with a JSON description of the request it received.
  const auto echo = parse_json(reply->body);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ((*echo)["method"], "POST");
  EXPECT_EQ((*echo)["body"], post.body);
  EXPECT_EQ((*echo)["headers"]["content-type"], "application/octet-stream");
  EXPECT_EQ((*echo)["headers"]["x-report-path"], "Y2FsaWI=");
  // The client adds accept-encoding: gzip by itself, but neither an Expect header nor an
  // authorization header.
  EXPECT_EQ((*echo)["headers"]["accept-encoding"], "gzip");
  EXPECT_FALSE((*echo)["headers"].contains("expect"));
  EXPECT_FALSE((*echo)["headers"].contains("authorization"));
}

TEST_F(HttpsClientTest, HeadersWithLineBreaksAreRefusedBeforeAnythingIsSent) {
  const HttpsClient client(options_trusting(world().pki().ca()));
  // Four bad headers: CR LF inside a value, LF in a name, a NUL in a value, and a colon inside a
  // name.
  for (const HttpHeader& bad : {HttpHeader{"X-A", "1\r\nX-Injected: 2"}, HttpHeader{"X-A\n", "1"},
                                HttpHeader{"X-A", std::string("1\0", 2)}, HttpHeader{"X:A", "1"}}) {
    HttpRequest r = get(world().url("good", "/echo"));
    r.headers = {bad};
    const auto reply = client.send(r);
    ASSERT_FALSE(reply.has_value()) << bad.name;
    // got_reply stays false, so the refusal happened before any reply came back.
    EXPECT_FALSE(reply.error().got_reply);
  }
}

TEST_F(HttpsClientTest, ReplyBodiesAreLimitedWhileTheyAreRead) {
  const HttpsClient client(options_trusting(world().pki().ca()));
  struct Case {
    const char* name;
    std::string query;
    std::size_t limit;
    bool fits;
  };
  // fill=N asks for an N-byte body. Where a case fits, fill equals the limit, since the check
  // below expects the body size to equal the limit.
  const std::vector<Case> cases = {
      {"exactly the limit", "fill=1048576", kDefaultMaxReplyBody, true},
      {"one byte over, announced length", "fill=1048577", kDefaultMaxReplyBody, false},
      {"one byte over, chunked", "fill=1048577&chunked=1", kDefaultMaxReplyBody, false},
      {"over, error status", "status=500&fill=2000000&chunked=1", kDefaultMaxReplyBody, false},
      {"small gzip that decodes over the limit", "fill=5000000&gzip=1", kDefaultMaxReplyBody, false},
      {"a smaller limit", "fill=65537&chunked=1", 65'536, false},
      {"exactly a smaller limit", "fill=65536&chunked=1", 65'536, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit travels in the request's max_body; the first five cases use the default.
    const auto reply = client.send(get(world().url("good", "/reply?" + c.query), c.limit));
    if (c.fits) {
      ASSERT_TRUE(reply.has_value()) << reply.error().error.message;
      EXPECT_EQ(reply->body.size(), c.limit);
    } else {
      ASSERT_FALSE(reply.has_value());
      // Going over the limit happens after the reply began, so got_reply is true. The message
      // names the limit, e.g. "reply body longer than 65536 bytes" for the smaller-limit case.
      EXPECT_TRUE(reply.error().got_reply);
      EXPECT_EQ(reply.error().error.message, "reply body longer than " + std::to_string(c.limit) + " bytes");
    }
  }
}

TEST_F(HttpsClientTest, NoReplyWhenTheServerIsSilentSlowOrGone) {
  // 300 ms makes each case below run into a time-out or an immediate error quickly.
  const HttpsClient client(options_trusting(world().pki().ca(), 300ms));
  SilentListener silent;
  SilentListener gone;
  gone.close();
  struct Case {
    const char* name;
    std::string url;
  };
  // delay=3 holds the reply for well over 300 ms; the silent listener completes TCP but never
  // answers TLS; the closed one refuses the connection.
  const std::vector<Case> cases = {
      {"reply later than the time-out", world().url("good", "/reply?delay=3&body=%7B%7D")},
      {"no TLS handshake", "https://127.0.0.1:" + std::to_string(silent.port()) + "/echo"},
      {"connection refused", "https://127.0.0.1:" + std::to_string(gone.port()) + "/echo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = client.send(get(c.url));
    ASSERT_FALSE(reply.has_value());
    EXPECT_FALSE(reply.error().got_reply);
    EXPECT_FALSE(reply.error().error.message.empty());
  }
}

// The time-out spans the whole call: a body that trickles past it ends the call as timed out,
// although the headers had arrived.
TEST_F(HttpsClientTest, BodyTricklingPastTheTimeOutIsATimeOut) {
  // 3 s leave room for the handshake on a loaded machine; the body takes 12 s.
  const HttpsClient client(options_trusting(world().pki().ca(), 3000ms));
  // The head arrives in time but the trickling body does not, so the error must show both
  // got_reply and timed_out.
  const auto reply = client.send(get(world().url("good", "/reply?trickle=12&fill=40")));
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().got_reply) << reply.error().error.message;
  EXPECT_TRUE(reply.error().timed_out) << reply.error().error.message;

  // delay=6 holds back the whole reply, so the time-out strikes before any reply: got_reply false,
  // timed_out true.
  const auto slow = client.send(get(world().url("good", "/reply?delay=6&body=%7B%7D")));
  ASSERT_FALSE(slow.has_value());
  EXPECT_FALSE(slow.error().got_reply);
  EXPECT_TRUE(slow.error().timed_out);
  // A body that trickles but ends in time is a reply.
  const HttpsClient patient(options_trusting(world().pki().ca(), 10'000ms));
  const auto fine = patient.send(get(world().url("good", "/reply?trickle=0.3&fill=10")));
  ASSERT_TRUE(fine.has_value()) << fine.error().error.message;
  // fill=10 yields this 10-byte body, eight characters between two quotes.
  EXPECT_EQ(fine->body, "\"aaaaaaaa\"");
}

// The proxy of the environment: the first set variable in a fixed order, whatever libcurl's own
// rules would pick, and NO_PROXY exempting hosts.
TEST_F(HttpsClientTest, GoesThroughTheProxyChosenFromTheEnvironment) {
  const auto& servers = world().servers();
  const std::string proxy0 = "http://127.0.0.1:" + std::to_string(servers.proxy_port(0));
  const std::string proxy1 = "http://127.0.0.1:" + std::to_string(servers.proxy_port(1));
  // The client asks for localhost by name, so a proxy logs a CONNECT to localhost and the good
  // server's port.
  const std::string target = "localhost:" + std::to_string(servers.port("good"));
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    int proxy;  // index of the proxy that must see the CONNECT; -1: none
  };
  const std::vector<Case> cases = {
      {"ALL_PROXY before HTTPS_PROXY", {{"HTTPS_PROXY", proxy1}, {"ALL_PROXY", proxy0}}, 0},
      {"all_proxy before https_proxy", {{"https_proxy", proxy1}, {"all_proxy", proxy0}}, 0},
      {"https_proxy before HTTP_PROXY", {{"HTTP_PROXY", proxy1}, {"https_proxy", proxy0}}, 0},
      {"HTTP_PROXY alone serves https", {{"HTTP_PROXY", proxy1}}, 1},
      {"http_proxy alone serves https", {{"http_proxy", proxy0}}, 0},
      {"empty ALL_PROXY counts as unset", {{"ALL_PROXY", ""}, {"http_proxy", proxy1}}, 1},
      {"NO_PROXY exempts the host", {{"ALL_PROXY", proxy0}, {"NO_PROXY", "localhost"}}, -1},
      {"no_proxy exempts the host", {{"https_proxy", proxy0}, {"no_proxy", "example.org,localhost"}}, -1},
      {"NO_PROXY naming another host", {{"ALL_PROXY", proxy1}, {"NO_PROXY", "example.org"}}, 1},
      {"no variable", {}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log_before = servers.proxy_log();
    {
      // Clears all eight proxy variables, including the NO_PROXY that SetUp set, and restores them
      // when this block ends, so each case sees only its own variables.
      test::ProxyEnvGuard guard;
      for (const auto& [name, value] : c.env) ::setenv(name, value.c_str(), 1);
      // Built after the variables are set, because options_trusting reads the proxy when it builds
      // the options.
      const HttpsClient client(options_trusting(world().pki().ca()));
      const auto reply = client.send(get(world().url("good", "/echo", "localhost")));
      ASSERT_TRUE(reply.has_value()) << reply.error().error.message;
      EXPECT_EQ(reply->status, 200);
    }
    // The log keeps growing across cases; only the lines written during this case are compared.
    const std::string added = servers.proxy_log().substr(log_before.size());
    if (c.proxy < 0) {
      EXPECT_EQ(added, "");
    } else {
      // E.g. with proxy 0 the added text is "0 localhost:<port>" followed by a newline.
      EXPECT_EQ(added, std::to_string(c.proxy) + " " + target + "\n");
    }
  }
}

TEST(ChooseProxy, TakesTheFirstSetVariableInOrder) {
  const std::vector<std::string> order = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                          "https_proxy", "HTTP_PROXY", "http_proxy"};
  // With the variables from position i on all set, the one at i wins.
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    // The lookup answers only names from position i on; at i = 2, for example, both ALL_PROXY
    // variants are unset and HTTPS_PROXY must win.
    const auto choice = choose_proxy([&](const char* name) -> std::optional<std::string> {
      for (std::size_t j = i; j < order.size(); ++j) {
        if (order[j] == name) return "http://" + order[j] + ":1";
      }
      return std::nullopt;
    });
    EXPECT_EQ(choice.proxy, "http://" + order[i] + ":1");
    // No NO_PROXY variable is offered, so no exemptions come back.
    EXPECT_EQ(choice.no_proxy, "");
  }
}

TEST(ChooseProxy, ExemptionsComeFromNoProxyThenLowerCase) {
  auto with = [](std::vector<std::pair<std::string, std::string>> vars) {
    return choose_proxy([vars](const char* name) -> std::optional<std::string> {
      for (const auto& [k, v] : vars) {
        if (k == name) return v;
      }
      return std::nullopt;
    });
  };
  // NO_PROXY wins over no_proxy when set, while an empty NO_PROXY falls through to no_proxy.
  EXPECT_EQ(with({{"http_proxy", "p"}, {"NO_PROXY", "a"}, {"no_proxy", "b"}}).no_proxy, "a");
  EXPECT_EQ(with({{"http_proxy", "p"}, {"NO_PROXY", ""}, {"no_proxy", "b"}}).no_proxy, "b");
  // With no proxy variable set there is no proxy, and no exemptions are reported even though
  // NO_PROXY is set.
  const auto none = with({{"NO_PROXY", "a"}});
  EXPECT_EQ(none.proxy, "");
  EXPECT_EQ(none.no_proxy, "");
}

}  // namespace
}  // namespace kv77

namespace kv77 {
namespace {

class HttpsStreamTest : public test::NetTest {};

TEST_F(HttpsStreamTest, StreamedBodiesGoToTheSinkInBoundedBlocksAfterTheHead) {
  const HttpsClient client(options_trusting(world().pki().ca()));
  struct Case {
    const char* name;
    std::string query;
    std::size_t size;
  };
  // Far beyond the default reply limit, with and without an announced length, and gzip-encoded.
  const std::vector<Case> cases = {
      {"announced length", "fill=3000000&header=Content-Disposition:attachment;%20filename=x.exe", 3'000'000},
      {"chunked", "fill=3000000&chunked=1&header=Content-Disposition:attachment;%20filename=x.exe", 3'000'000},
      {"gzip", "fill=2000000&gzip=1&header=Content-Disposition:attachment;%20filename=x.exe", 2'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> order;
    std::size_t total = 0, largest = 0;
    HttpBodySink sink;
    sink.head = [&](const HttpReply& head) -> Status {
      // value_or("-") marks a head without Content-Disposition, so a missing header shows up in
      // the order check.
      order.push_back("head " + std::to_string(head.status) + " " + head.header("content-disposition").value_or("-"));
      return {};
    };
    sink.block = [&](std::string_view block) -> Status {
      // "body" is recorded once, at the first block after the head; a block arriving before the
      // head would leave it out and fail the order check.
      if (order.size() == 1) order.push_back("body");
      total += block.size();
      largest = std::max(largest, block.size());
      return {};
    };
    HttpRequest r = get(world().url("good", "/reply?" + c.query));
    // The request points at the sink, so the sink must outlive send.
    r.sink = &sink;
    const auto reply = client.send(r);
    ASSERT_TRUE(reply.has_value()) << reply.error().error.message;
    // With a sink, body bytes reach only the block callback and the reply's body stays empty.
    EXPECT_TRUE(reply->body.empty());
    EXPECT_EQ(order, (std::vector<std::string>{"head 200 attachment; filename=x.exe", "body"}));
    EXPECT_EQ(total, c.size);
    // Each block is bounded by kStreamBlockSize, including the decoded gzip case.
    EXPECT_LE(largest, kStreamBlockSize);
  }
}

TEST_F(HttpsStreamTest, ASinkThatRefusesEndsTheCallWithItsError) {
  const HttpsClient client(options_trusting(world().pki().ca()));
  std::size_t blocks = 0;
  HttpBodySink refuse_head{[](const HttpReply& head) -> Status {
                             // The Status made by fail ends the call, and its message becomes the
                             // call's error message.
                             return fail("status " + std::to_string(head.status));
                           },
                           [&](std::string_view) -> Status {
                             ++blocks;
                             return {};
                           }};
  HttpRequest r = get(world().url("good", "/reply?status=404&fill=500000"));
  r.sink = &refuse_head;
  auto reply = client.send(r);
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().got_reply);
  EXPECT_EQ(reply.error().error.message, "status 404");
  // The head is refused before any body byte is passed on, so no block is delivered.
  EXPECT_EQ(blocks, 0u);

  // A null head callback is allowed. The first block is refused and no further block follows, so
  // blocks goes from 0 to 1.
  HttpBodySink refuse_block{nullptr, [&](std::string_view) -> Status {
                              ++blocks;
                              return fail("disk full");
                            }};
  r = get(world().url("good", "/reply?fill=500000"));
  r.sink = &refuse_block;
  reply = client.send(r);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error.message, "disk full");
  EXPECT_EQ(blocks, 1u);

  // A HEAD reply has no body; its head still reaches the sink.
  std::optional<std::string> disposition;
  HttpBodySink head_only{[&](const HttpReply& head) -> Status {
                           disposition = head.header("Content-Disposition");
                           return {};
                         },
                         nullptr};
  r = get(world().url("good", "/reply?fill=500000&header=Content-Disposition:inline"));
  r.method = HttpMethod::Head;
  r.sink = &head_only;
  reply = client.send(r);
  ASSERT_TRUE(reply.has_value()) << reply.error().error.message;
  EXPECT_EQ(disposition, std::optional<std::string>("inline"));
}

}  // namespace
}  // namespace kv77
