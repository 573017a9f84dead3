/*
 * Filters report text byte by byte through one template, keep_chars. Each public function passes
 * it a predicate for its allowed set. Bytes at or above 0x80 are dropped before the predicate is
 * asked. Kept characters stay in order, and output stops once `limit` of them are kept.
 */
#include "diagnostics/text_sanitizers.hpp"

namespace kv77 {

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Bytes of multi-byte UTF-8 sequences are all >= 0x80, so a byte-wise walk drops every
// character outside ASCII whole.
template <typename Keep>
std::string keep_chars(std::string_view text, std::size_t limit, Keep keep) {
  std::string out;
  // A zero limit must return here. The size check after each push_back only runs once the size is
  // at least 1, so it would never equal 0 and the whole text would be copied.
  if (limit == 0) return out;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80 || !keep(c)) continue;
    out.push_back(c);
    // Example: input "a!b c" with limit 2 keeps "a", drops "!", keeps "b" and stops there.
    if (out.size() == limit) break;
  }
  return out;
}

bool one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

}  // namespace

std::string sanitize_name_text(std::string_view text, std::size_t limit) {
  return keep_chars(text, limit, [](char c) { return ascii_alnum(c) || one_of(c, " _-"); });
}

std::string sanitize_setting_text(std::string_view text, std::size_t limit) {
  return keep_chars(text, limit, [](char c) { return ascii_alnum(c) || one_of(c, " _-=(),."); });
}

std::string sanitize_format_text(std::string_view text, std::size_t limit) {
  return keep_chars(text, limit, [](char c) { return ascii_alnum(c) || one_of(c, " _-=(),.:>x"); });
}

std::string sanitize_thread_name(std::string_view text, std::size_t limit) {
  return keep_chars(text, limit, [](char c) { return ascii_alnum(c) || c == '-'; });
}

// Lower-case letters are dropped, not upper-cased, so "Ab_1" gives "A_1".
std::string sanitize_reason_code(std::string_view text, std::size_t limit) {
  return keep_chars(text, limit,
                    [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace kv77
