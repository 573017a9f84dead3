/*
 * Decodes UTF-8 one code point at a time with decode_at, which checks the lead byte range, the
 * continuation bytes, overlong forms, surrogates and the U+10FFFF ceiling. Validation, lossy
 * repair and trimming all walk the bytes through it. Trimming walks forward from the front, then
 * backward from the end, and tests each decoded code point against the white-space set.
 */
#include "preferences/utf8_text.hpp"

#include <cstdint>
#include <optional>

namespace kv77 {

namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes the sequence starting at `i`; nullopt when it is ill-formed.
std::optional<Decoded> decode_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // 0xC0 and 0xC1 are left out because every two-byte form they start is overlong. Example: C3 A9
  // starts with cp 0x03, then (0x03 << 6) | 0x29 gives 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const std::uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, below min 0x800; ED A0 80
  // decodes to the surrogate 0xD800; F4 90 80 80 decodes to 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, len};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    auto d = decode_at(bytes, i);
    if (!d) return false;
    i += d->length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (auto d = decode_at(bytes, i)) {
      out.append(bytes.substr(i, d->length));
      i += d->length;
    } else {
      out.append("\xEF\xBF\xBD");
      // Advances one byte and tries again, so a truncated sequence such as E2 82 at the end
      // becomes two replacements.
      ++i;
    }
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  // Leading: walk forward code point by code point.
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto d = decode_at(text, begin);
    if (!d || !is_white_space(d->code_point)) break;
    begin += d->length;
  }
  // Trailing: step back to the start of each code point (continuation bytes are 10xxxxxx).
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    auto d = decode_at(text, start);
    // The length check rejects a code point that does not end exactly at end, as when stray
    // continuation bytes were stepped over. Example: for 'a' C2 A0, start goes back to 1, U+00A0
    // decodes with length 2, 1 + 2 equals 3, and end becomes 1.
    if (!d || start + d->length != end || !is_white_space(d->code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace kv77
