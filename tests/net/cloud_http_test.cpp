/*
 * Tests the cloud JSON POST helper against local HTTPS test servers from NetTest. It covers the
 * request form, the bearer header, how status and body map to a value, an HttpFailure or a read
 * error, the reply size cap, and failures to get any reply. CloudHttpTest builds a CloudClient
 * that trusts the test authority, uses any proxy from the environment, and points at the good
 * server or a given port. The /echo path reports the request it received, and /reply builds its
 * answer from the query string.
 */
#include "net/cloud_http.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net_test_support.hpp"

namespace kv77 {
namespace {

using namespace std::chrono_literals;
using test::NetTest;

class CloudHttpTest : public NetTest {
 protected:
  // Port 0 means the good server; the timeout defaults to kCloudCallTimeout.
  CloudClient client(std::chrono::milliseconds timeout = kCloudCallTimeout, int port = 0) const {
    HttpsClientOptions o;
    o.timeout = timeout;
    // The test CA is added as an extra anchor, so the good server is accepted while the foreign
    // and otherhost servers still fail.
    o.trust.extra_anchors = world().pki().ca();
    o.proxy = proxy_from_environment();
    const int p = port != 0 ? port : world().servers().port("good");
    return CloudClient{"https://127.0.0.1:" + std::to_string(p), HttpsClient(std::move(o))};
  }
};

// Percent-encodes every byte except ASCII letters and digits, e.g. '{' (0x7B) becomes %7B and a
// space becomes %20, so bodies pass through the query string unchanged.
std::string url_encoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

TEST_F(CloudHttpTest, SendsCompactJsonWithTheBearerHeaderOnlyWhenATokenIsGiven) {
  const auto cloud = client();
  const Json body = {{"username", "anna"}, {"app_version", "0.55.79"}, {"force_desktop_transfer", false},
                     {"n", 1.0}};

  const auto signin = post_cloud_json(cloud, "/echo", body, std::nullopt);
  ASSERT_TRUE(signin.has_value()) << signin.error().error.display_with_causes();
  EXPECT_EQ((*signin)["method"], "POST");
  EXPECT_EQ((*signin)["path"], "/echo");
  // Keys come out sorted and 1.0 keeps its decimal point.
  EXPECT_EQ((*signin)["body"], R"({"app_version":"0.55.79","force_desktop_transfer":false,"n":1.0,"username":"anna"})");
  EXPECT_EQ((*signin)["headers"]["content-type"], "application/json; charset=utf-8");
  // Without a token, no Authorization header is sent at all.
  EXPECT_FALSE((*signin)["headers"].contains("authorization"));

  const auto heartbeat = post_cloud_json(cloud, "/echo", body, std::string("tok-42.abc"));
  ASSERT_TRUE(heartbeat.has_value());
  EXPECT_EQ((*heartbeat)["headers"]["authorization"], "Bearer tok-42.abc");
}

TEST_F(CloudHttpTest, TokensWithControlCharactersNeverReachAHeader) {
  const auto cloud = client();
  // CR LF, NUL (built with length 3 to keep the zero byte), DEL and tab are each rejected with the
  // session error and no HttpFailure.
  for (const std::string& token : std::vector<std::string>{"a\r\nX-Injected: 1", std::string("a\0b", 3), "a\x7f", "a\tb"}) {
    const auto reply = post_cloud_json(cloud, "/echo", Json::object(), token);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().error.message, "Ungültige Sitzung");
    EXPECT_FALSE(reply.error().http_failure.has_value());
  }
  EXPECT_EQ(bearer_header("abc")->value, "Bearer abc");
  EXPECT_EQ(bearer_header("abc")->name, "Authorization");
}

TEST_F(CloudHttpTest, StatusAndBodyDecideTheResult) {
  const auto cloud = client();
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<Json> value;                // a success with this value
    std::optional<HttpFailure> failure;       // else an HttpFailure
    // else the JSON reader's error (neither a value nor an HttpFailure)
  };
  // The fallback message for an error status whose body has no text "error" field.
  const std::string refused = "Anmeldung oder Freigabe abgelehnt";
  // Any 2xx with JSON is a success, including null and a body with surrounding spaces. Other
  // statuses give an HttpFailure carrying the text error field, or else the fallback (error 5, no
  // error, an array). A body that is not JSON gives the reader's error at any status.
  const std::vector<Case> cases = {
      {"200 object", 200, R"({"token":"t","user":{"id":42}})", Json::parse(R"({"token":"t","user":{"id":42}})"), {}},
      {"201 null", 201, "null", Json(nullptr), {}},
      {"200 array", 200, "[1,2]", Json::parse("[1,2]"), {}},
      {"299 with spaces", 299, " {} ", Json::object(), {}},
      {"403 with an error text", 403, R"({"error":"Konto gesperrt"})", {}, HttpFailure{403, "Konto gesperrt"}},
      {"409 with an empty error text", 409, R"({"error":""})", {}, HttpFailure{409, ""}},
      {"401 with an error number", 401, R"({"error":5})", {}, HttpFailure{401, refused}},
      {"500 without error", 500, R"({"detail":"x"})", {}, HttpFailure{500, refused}},
      {"400 with an array", 400, "[]", {}, HttpFailure{400, refused}},
      {"302 is not followed", 302, R"({"error":"moved"})", {}, HttpFailure{302, "moved"}},
      {"401 with an empty body", 401, "", {}, {}},
      {"401 with an HTML page", 401, "<html><body>Unauthorized</body></html>", {}, {}},
      {"200 that is not JSON", 200, "{\"a\":", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/reply?status=" + std::to_string(c.status) + "&body=" + url_encoded(c.body);
    // The location points at /echo, so a followed redirect would succeed; the expected failure
    // shows it is not followed.
    if (c.status == 302) path += "&location=/echo";
    const auto reply = post_cloud_json(cloud, path, Json::object(), std::string("t"));
    if (c.value) {
      ASSERT_TRUE(reply.has_value()) << reply.error().error.message;
      EXPECT_TRUE(json_equal(*reply, *c.value)) << reply->dump();
    } else if (c.failure) {
      ASSERT_FALSE(reply.has_value());
      ASSERT_TRUE(reply.error().http_failure.has_value()) << reply.error().error.message;
      EXPECT_EQ(reply.error().http_failure->status, c.failure->status);
      EXPECT_EQ(reply.error().http_failure->message, c.failure->message);
      // The error message is the failure's display form, e.g. "Konto gesperrt (HTTP 403)".
      EXPECT_EQ(reply.error().error.message, c.failure->display());
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_FALSE(reply.error().http_failure.has_value());
      // The reader's error must differ from the no-reply message.
      EXPECT_NE(reply.error().error.message, "Server nicht erreichbar");
      EXPECT_FALSE(reply.error().error.message.empty());
    }
  }
}

// display appends " (HTTP n)" even to an empty message; debug quotes the message with its quotes
// escaped.
TEST(HttpFailure, DisplayAndDebugForms) {
  EXPECT_EQ((HttpFailure{409, "Board ist an einem anderen Board-PC angemeldet"}.display()),
            "Board ist an einem anderen Board-PC angemeldet (HTTP 409)");
  EXPECT_EQ((HttpFailure{409, ""}.display()), " (HTTP 409)");
  EXPECT_EQ((HttpFailure{401, "nein \"so\""}.debug()), R"(HttpFailure { status: 401, message: "nein \"so\"" })");
}

TEST_F(CloudHttpTest, RepliesOverOneMebibyteAreReadErrorsWhateverTheStatus) {
  const auto cloud = client();
  // 1048577 is one byte over 1 MiB. The cap holds alike for a chunked body, a 401 status and a
  // gzip-coded 3000000-byte body.
  for (const std::string query : {"fill=1048577&chunked=1", "status=401&fill=1048577", "fill=3000000&gzip=1"}) {
    SCOPED_TRACE(query);
    const auto reply = post_cloud_json(cloud, "/reply?" + query, Json::object(), std::nullopt);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().error.message, "reply body longer than 1048576 bytes");
    EXPECT_FALSE(reply.error().http_failure.has_value());
  }
  const auto at_limit = post_cloud_json(cloud, "/reply?fill=1048576", Json::object(), std::nullopt);
  ASSERT_TRUE(at_limit.has_value());
  // Exactly 1048576 bytes pass. The body is a JSON string, so the two quotes leave 1048574
  // characters.
  EXPECT_EQ(at_limit->get<std::string>().size(), 1'048'574u);
}

TEST_F(CloudHttpTest, NoReplyIsServerNichtErreichbarWithTheClientErrorAsCause) {
  struct Case {
    const char* name;
    CloudClient cloud;
    std::string path;
  };
  // A port that was just free: nothing listens there.
  int closed_port = 0;
  {
    // Binding to port 0 lets the kernel pick a free port; once the socket is closed nothing
    // listens there, so connecting is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    closed_port = ntohs(a.sin_port);
    ::close(fd);
  }
  std::vector<Case> cases;
  // The reply comes later than the 300 ms limit.
  cases.push_back({"reply after the time-out", client(300ms), "/reply?delay=3&body=%7B%7D"});
  // The headers come at once, the body one byte at a time past the time-out.
  cases.push_back({"body trickling past the time-out", client(1000ms), "/reply?trickle=6&fill=40"});
  cases.push_back({"connection refused", client(kCloudCallTimeout, closed_port), "/api/login"});
  // A rejected certificate is reported the same as no reply.
  cases.push_back({"certificate of another authority", client(kCloudCallTimeout, world().servers().port("foreign")),
                   "/echo"});
  cases.push_back({"certificate for another host", client(kCloudCallTimeout, world().servers().port("otherhost")),
                   "/echo"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = post_cloud_json(c.cloud, c.path, Json::object(), std::nullopt);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().error.message, "Server nicht erreichbar");
    EXPECT_FALSE(reply.error().http_failure.has_value());
    // The underlying client error is kept as a non-empty first cause.
    ASSERT_FALSE(reply.error().error.causes.empty());
    EXPECT_FALSE(reply.error().error.causes.front().empty());
  }
}

}  // namespace
}  // namespace kv77
