#pragma once
// JSON conventions of the service: objects with keys in byte order (std::map),
// strict equality, compact and two-space pretty writers, parsing with a depth limit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace kv77 {

using Json = nlohmann::json;

// Deepest nesting of arrays and objects a parsed text may have.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Strict equality: same type and value; integers (signed or unsigned) compare by value,
// an integer never equals a floating-point number, objects compare as key sets.
bool json_equal(const Json& a, const Json& b);

// Compact text: no whitespace, keys in byte order, doubles in shortest form with ".0" on whole values.
std::string to_compact(const Json& value);

// Two-space indented text, as files are written.
std::string to_pretty(const Json& value);

// Parses one JSON value (surrounding whitespace allowed). Fails with the reader's message,
// or when arrays and objects nest deeper than kMaxJsonDepth. Duplicate keys keep the last value.
Result<Json> parse_json(std::string_view text);

// True when the text nests arrays/objects deeper than `limit` (strings are skipped).
bool exceeds_depth(std::string_view text, std::size_t limit = kMaxJsonDepth);

// Small typed readers used by request handlers.
std::optional<std::string> json_string(const Json& obj, std::string_view key);
bool json_true(const Json& obj, std::string_view key);  // true only for the boolean true
// A non-negative integer (signed or unsigned JSON integer), else nullopt.
std::optional<std::uint64_t> json_non_negative_int(const Json& obj, std::string_view key);

}  // namespace kv77
