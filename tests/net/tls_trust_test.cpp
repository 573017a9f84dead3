#include "net/tls_trust.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "net_test_support.hpp"

namespace kv77 {
namespace {

using test::NetTest;

// A TLS handshake with a server on 127.0.0.1, set up only through install_trust and
// require_peer_host, as a connection outside the HTTPS client would be.
Status handshake(int port, const TlsTrust& trust, const std::string& host) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  // The trust goes onto the context before SSL_new, so the session created from it carries these
  // verification settings.
  if (auto st = install_trust(ctx.get(), trust); !st) return st;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return fail("connect");
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  SSL_set_fd(ssl.get(), fd);
  Status result;
  // The host check is set before SSL_connect, so a name mismatch fails the handshake as a verify
  // error, whose text is then read below.
  if (auto st = require_peer_host(ssl.get(), host); !st) {
    result = st;
  } else if (SSL_connect(ssl.get()) != 1) {
    result = fail(std::string("handshake: ") + X509_verify_cert_error_string(SSL_get_verify_result(ssl.get())));
  }
  ::close(fd);
  return result;
}

class TlsTrustTest : public NetTest {};

TEST_F(TlsTrustTest, VerifiesTheAuthorityAndTheHostOfTheCertificate) {
  const auto& pki = world().pki();
  const auto& servers = world().servers();
  TlsTrust with_ca;
  with_ca.extra_anchors = pki.ca();
  struct Case {
    const char* name;
    const char* server;
    TlsTrust trust;
    std::string host;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"IP address in the certificate", "good", with_ca, "127.0.0.1", true},
      {"DNS name in the certificate", "good", with_ca, "localhost", true},
      {"certificate for that name only", "otherhost", with_ca, "otherhost", true},
      {"name not in the certificate", "good", with_ca, "otherhost", false},
      {"IP address not in the certificate", "otherhost", with_ca, "127.0.0.1", false},
      {"no partial wildcard or suffix match", "good", with_ca, "host.localhost", false},
      {"another authority", "foreign", with_ca, "localhost", false},
      {"extra anchor not given", "good", TlsTrust{}, "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto st = handshake(servers.port(c.server), c.trust, c.host);
    EXPECT_EQ(st.has_value(), c.accepted) << (st ? "" : st.error().message);
  }
}

TEST_F(TlsTrustTest, AnUnreadableAnchorFileIsAnError) {
  const auto& pki = world().pki();
  const auto garbage = world().dir() / "garbage.pem";
  test::write_text(garbage, "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  // A missing path, a private-key file holding no certificate, and a PEM block that is not base64.
  for (const auto& file : {world().dir() / "missing.pem", pki.key("localhost"), garbage}) {
    SCOPED_TRACE(file.string());
    TlsTrust trust;
    trust.extra_anchors = file;
    const auto st = install_trust(ctx.get(), trust);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message.find(file.string()), std::string::npos);
  }
  // Every certificate of a file counts, not only the first.
  const auto both = world().dir() / "both.pem";
  // The foreign certificate comes first and the test CA second, so "good" passes only if the CA
  // after it is loaded too.
  test::write_text(both, test::read_text(pki.cert("foreign")) + test::read_text(pki.ca()));
  TlsTrust trust;
  trust.extra_anchors = both;
  EXPECT_TRUE(handshake(world().servers().port("good"), trust, "localhost").has_value());
}

}  // namespace
}  // namespace kv77
