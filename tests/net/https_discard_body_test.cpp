// The reply body of a request that only wants the status (discard_body): never read, so neither
// its size nor its pace matters.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "net/https_client.hpp"
#include "net_test_support.hpp"

namespace kv77 {
namespace {

using test::NetTest;

class HttpsDiscardBodyTest : public NetTest {};

TEST_F(HttpsDiscardBodyTest, OnlyTheStatusComesBack) {
  HttpsClientOptions options;
  options.trust.extra_anchors = world().pki().ca();
  const HttpsClient client(options);
  for (const char* query : {"status=201&fill=3000000&chunked=1", "status=413&fill=2000000", "status=200&body=ok"}) {
    SCOPED_TRACE(query);
    HttpRequest r;
    r.method = HttpMethod::Post;
    r.url = world().url("good", std::string("/reply?") + query);
    r.body = std::string(100'000, '\x01');
    r.headers = {{"Content-Type", "application/octet-stream"}};
    r.max_body = 16;
    r.discard_body = true;
    const auto reply = client.send(r);
    ASSERT_TRUE(reply.has_value()) << reply.error().error.message;
    EXPECT_TRUE(reply->body.empty());
    EXPECT_EQ(reply->status, std::stoi(std::string(query).substr(7, 3)));  // "status=NNN&..."
  }
}

// A body that trickles for far longer than the call's time-out: the call is done with the head.
TEST_F(HttpsDiscardBodyTest, DoneOnceTheHeadArrived) {
  HttpsClientOptions options;
  options.trust.extra_anchors = world().pki().ca();
  options.timeout = std::chrono::seconds(20);
  const HttpsClient client(options);
  for (const char* query : {"status=202&fill=1000&trickle=600&header=X-Upload:kept",
                            "status=413&fill=1000&trickle=600&header=X-Upload:kept"}) {
    SCOPED_TRACE(query);
    HttpRequest r;
    r.method = HttpMethod::Post;
    r.url = world().url("good", std::string("/reply?") + query);
    r.body = "sample";
    r.discard_body = true;
    const auto reply = client.send(r);
    ASSERT_TRUE(reply.has_value()) << reply.error().error.message;
    EXPECT_EQ(reply->status, std::stoi(std::string(query).substr(7, 3)));
    EXPECT_EQ(reply->header("X-Upload"), "kept");
    EXPECT_TRUE(reply->body.empty());
  }
}

// A reply that comes right after the request's head, before the server reads the body: a 2xx one
// ends the call only once the whole body was sent, also while the reply's own body trickles; a
// 2xx reply that closes the connection before the body was sent whole is no success; an error
// status may end the call at once.
TEST_F(HttpsDiscardBodyTest, AnEarlyReplyEndsTheCallOnlyAfterTheWholeBody) {
  HttpsClientOptions options;
  options.trust.extra_anchors = world().pki().ca();
  options.timeout = std::chrono::seconds(60);
  const HttpsClient client(options);
  // Far more than the socket buffers take up before the server starts reading.
  const std::string body(16'000'000, '\x02');
  enum class Outcome { WholeBody, CutShort, Refused };
  const struct {
    const char* query;
    std::uint16_t status;
    Outcome outcome;
  } cases[] = {
      {"status=200&body=ok", 200, Outcome::WholeBody},
      // Reply bytes keep coming while the body's tail is still queued: ending the connection
      // before the server acknowledged that tail would reset it and lose the tail.
      {"status=202&fill=100000&trickle=600", 202, Outcome::WholeBody},
      {"status=200&body=ok&close=1", 200, Outcome::CutShort},
      {"status=413&body=too+large&close=1", 413, Outcome::Refused},
  };
  int tag = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string tag_text = "early-" + std::to_string(++tag);
    HttpRequest r;
    r.method = HttpMethod::Post;
    r.url = world().url("good", "/early?tag=" + tag_text + "&" + c.query);
    r.body = body;
    r.discard_body = true;
    const auto reply = client.send(r);

    HttpRequest count;
    count.url = world().url("good", "/received?tag=" + tag_text);
    const auto received = client.send(count);
    ASSERT_TRUE(received.has_value()) << received.error().error.message;
    ASSERT_EQ(received->status, 200) << "the server's read of the body did not end";

    switch (c.outcome) {
      case Outcome::WholeBody:
        ASSERT_TRUE(reply.has_value()) << reply.error().error.message;
        EXPECT_EQ(reply->status, c.status);
        EXPECT_TRUE(reply->body.empty());
        EXPECT_EQ(received->body, std::to_string(body.size()));
        break;
      case Outcome::CutShort:
        ASSERT_FALSE(reply.has_value()) << "status " << reply->status;
        EXPECT_TRUE(reply.error().got_reply);
        EXPECT_NE(received->body, std::to_string(body.size()));
        break;
      case Outcome::Refused:
        ASSERT_TRUE(reply.has_value()) << reply.error().error.message;
        EXPECT_EQ(reply->status, c.status);
        break;
    }
  }
}

}  // namespace
}  // namespace kv77
