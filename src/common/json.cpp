/*
 * Implements the service's JSON helpers over nlohmann::json: an equality by type and value,
 * compact and pretty writers that replace invalid UTF-8, a parser that screens text for NUL bytes
 * and excess nesting before handing it to the library, and typed field readers that give nullopt
 * or false on any mismatch.
 */
#include "common/json.hpp"

#include <limits>

namespace kv77 {

namespace {

bool is_int(const Json& v) { return v.is_number_integer(); }  // signed or unsigned

bool int_equal(const Json& a, const Json& b) {
  if (a.is_number_unsigned() && b.is_number_unsigned())
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  // Mixed signed and unsigned: a negative signed value never matches, so -1 does not equal
  // 18446744073709551615.
  if (a.is_number_unsigned() != b.is_number_unsigned()) {
    const Json& u = a.is_number_unsigned() ? a : b;
    const Json& s = a.is_number_unsigned() ? b : a;
    const auto sv = s.get<std::int64_t>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  return a.get<std::int64_t>() == b.get<std::int64_t>();
}

}  // namespace

bool json_equal(const Json& a, const Json& b) {
  // Integers are handled first, so 1 and 1.0 compare unequal before any float comparison.
  if (is_int(a) || is_int(b)) {
    return is_int(a) && is_int(b) && int_equal(a, b);
  }
  if (a.is_number_float() || b.is_number_float()) {
    return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case Json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::binary:
      return a.get_binary() == b.get_binary();
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!json_equal(a[i], b[i])) return false;
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Equal sizes plus every key of a found in b with an equal value means the key sets match.
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_equal(it.value(), *other)) return false;
      }
      return true;
    }
    default:
      // Remaining types, such as discarded values, never compare equal.
      return false;
  }
}

std::string to_compact(const Json& value) {
  // Invalid UTF-8 can only come from our own code (parsed input is valid); replace rather than throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

bool exceeds_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        // An escaped character is skipped, so \" inside a string does not end it.
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // With limit 256, the 257th unclosed bracket returns true at once.
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        // A stray closer never takes depth below zero.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

Result<Json> parse_json(std::string_view text) {
  // The reader stops at a NUL byte as if the text ended there; raw NUL is never valid JSON.
  if (text.find('\0') != std::string_view::npos) return fail("JSON text holds a NUL byte");
  if (exceeds_depth(text)) {
    return fail("JSON nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  try {
    // Library parse errors arrive as exceptions and become the error text.
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

std::optional<std::string> json_string(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  // A present key with a non-string value, such as 5, reads as absent.
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool json_true(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::uint64_t> json_non_negative_int(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A float, even 3.0, and a negative integer both give nullopt.
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

}  // namespace kv77
