// The reply body of a request that only wants the status (discard_body): never read, so neither
// its size nor its pace matters.
#include <gtest/gtest.h>

#include <chrono>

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

}  // namespace
}  // namespace kv77
