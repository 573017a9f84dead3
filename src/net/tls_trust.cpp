#include "net/tls_trust.hpp"

#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "common/settings.hpp"
#include "platform/files.hpp"

namespace kv77 {

namespace {

// Largest trust anchor file read (Debian's whole bundle is about 200 KiB).
constexpr std::size_t kMaxTrustAnchorFileBytes = std::size_t{16} << 20;

// The oldest error of this thread's OpenSSL queue as text; empties the queue.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

Status add_pem_certificates(X509_STORE* store, const std::filesystem::path& file) {
  // Read through the platform's reader: a FIFO or a device named here never blocks a thread.
  auto pem = read_regular_file(file, kMaxTrustAnchorFileBytes);
  if (!pem) return fail(Error("cannot read trust anchors from " + file.string(), {pem.error().message}));
  ERR_clear_error();
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  if (!bio) return fail(Error("cannot read trust anchors from " + file.string(), {openssl_error_text()}));
  int added = 0;
  for (;;) {
    std::unique_ptr<X509, X509Deleter> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      return fail(Error("cannot read trust anchors from " + file.string(), {openssl_error_text()}));
    }
    ++added;
  }
  // The loop ends with "no start line" at the end of the file; anything else is a broken file.
  const unsigned long last = ERR_peek_last_error();
  if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    return fail(Error("cannot read trust anchors from " + file.string(), {openssl_error_text()}));
  }
  ERR_clear_error();
  if (added == 0) return fail("no certificate in trust anchor file " + file.string());
  return {};
}

}  // namespace

TlsTrust TlsTrust::from_settings() {
  TlsTrust trust;
  if (const auto& file = settings().cloud_ca_file) trust.extra_anchors = std::filesystem::path(*file);
  return trust;
}

Status install_trust(ssl_ctx_st* ctx, const TlsTrust& trust) {
  std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
  if (!store) return fail(Error("cannot create a TLS certificate store", {openssl_error_text()}));
  std::error_code ec;
  if (std::filesystem::exists(trust.system_roots, ec)) {
    if (auto st = add_pem_certificates(store.get(), trust.system_roots); !st) return st;
  }
  if (trust.extra_anchors) {
    if (auto st = add_pem_certificates(store.get(), *trust.extra_anchors); !st) return st;
  }
  SSL_CTX_set_cert_store(ctx, store.release());  // the context owns the store now
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

Status require_peer_host(ssl_st* ssl, const std::string& host) {
  if (host.empty() || host.find('\0') != std::string::npos) return fail("invalid host name");
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    // A DNS name: checked against the certificate and announced as SNI.
    if (SSL_set1_host(ssl, host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
      return fail(Error("invalid host name", {openssl_error_text()}));
    }
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return {};
}

}  // namespace kv77
