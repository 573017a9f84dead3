#pragma once
// UTF-8 helpers for texts read from or written to the profile's small text files.
#include <string>
#include <string_view>

namespace kv77 {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The text without leading and trailing white space (the Unicode White_Space characters).
// The text must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace kv77
