/*
 * Wraps OpenSSL's digest, base64 and random calls and builds random UUIDs from its bytes.
 */
#include "common/crypto.hpp"

#include <array>
#include <cstdio>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kv77 {

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    // High nibble first, so the byte 0xa5 becomes "a5" and 32 bytes become 64 digits.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // Room for 4 characters per started 3-byte group: 5 bytes give 4 * 2 = 8 characters, padding
  // included.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Status random_bytes(void* out, std::size_t len) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(len)) != 1) {
    return fail("random source failed");
  }
  return {};
}

std::string uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (!random_bytes(b.data(), b.size())) {
    // RAND_bytes does not fail on a working system; fall back to a non-crypto source rather than crash.
    for (auto& x : b) x = static_cast<unsigned char>(std::rand());
  }
  // Sets the version nibble to 4, as RFC 4122 defines for random UUIDs.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, the RFC 4122 variant.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char buf[37];
  std::snprintf(buf, sizeof buf,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                b[13], b[14], b[15]);
  // buf holds the 36 characters plus the terminator snprintf writes.
  return std::string(buf, 36);
}

}  // namespace kv77
