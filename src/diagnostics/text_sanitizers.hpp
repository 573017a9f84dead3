#pragma once
// The sanitizers of the diagnostics report: each keeps the characters of its set, in
// order, and stops once it has kept `limit` of them. Every character outside ASCII is dropped.
#include <cstddef>
#include <string>
#include <string_view>

namespace kv77 {

// ASCII letters, digits, space, "_", "-": "codec", "backend".
std::string sanitize_name_text(std::string_view text, std::size_t limit);
// ASCII letters, digits and " _-=(),.": "exposure_lock".
std::string sanitize_setting_text(std::string_view text, std::size_t limit);
// ASCII letters, digits and " _-=(),.:>x": "direct_fallback", "format_before_retry".
std::string sanitize_format_text(std::string_view text, std::size_t limit);
// ASCII letters, digits, "-": thread names of the CPU load report.
std::string sanitize_thread_name(std::string_view text, std::size_t limit);
// Upper-case ASCII letters, digits, "_": "engine_reason".
std::string sanitize_reason_code(std::string_view text, std::size_t limit);

}  // namespace kv77
