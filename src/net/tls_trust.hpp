#pragma once
// Which certificates the service trusts for its TLS connections to the cloud: the system's root
// certificates plus an optional extra trust anchor file (a private cloud, the tests). Peer
// verification is always on; there is no way to turn it off.
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

// OpenSSL's types, declared so that users of this header need not include OpenSSL.
struct ssl_ctx_st;
struct ssl_st;

namespace kv77 {

struct TlsTrust {
  // Debian's bundle of public root certificates; skipped when the file does not exist.
  std::filesystem::path system_roots = "/etc/ssl/certs/ca-certificates.crt";
  // PEM file whose certificates are trusted in addition; must hold at least one certificate.
  std::optional<std::filesystem::path> extra_anchors;

  // The system roots plus the file of the setting KV77_CLOUD_CA_FILE, if any.
  static TlsTrust from_settings();
};

// Gives the context a fresh certificate store holding the trusted certificates and requires
// the peer's certificate to verify against it. Fails when a named file cannot be read.
Status install_trust(ssl_ctx_st* ctx, const TlsTrust& trust);

// Requires the peer's certificate to be issued for `host` (a DNS name, or an IPv4/IPv6 address
// without brackets) and sends the name as SNI when it is a DNS name. For connections that do not
// go through the HTTPS client, which checks host names itself.
Status require_peer_host(ssl_st* ssl, const std::string& host);

}  // namespace kv77
