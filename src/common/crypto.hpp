#pragma once
// Digests, encodings and random identifiers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kv77 {

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// Standard base64 alphabet with padding.
std::string base64_encode(std::string_view bytes);

// Fills the buffer with cryptographically strong random bytes.
Status random_bytes(void* out, std::size_t len);

// A random version-4 UUID, hyphenated lower-case.
std::string uuid_v4();

}  // namespace kv77
