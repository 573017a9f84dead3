#include "diagnostics/text_sanitizers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kv77 {
namespace {

TEST(TextSanitizers, EachKeepsItsOwnSet) {
  const std::string all = "aZ09 _-=(),.:>x/\\\"'!;#ÄöüßЖ€\t\n";
  EXPECT_EQ(sanitize_name_text(all, 100), "aZ09 _-x");
  EXPECT_EQ(sanitize_setting_text(all, 100), "aZ09 _-=(),.x");
  EXPECT_EQ(sanitize_format_text(all, 100), "aZ09 _-=(),.:>x");
  EXPECT_EQ(sanitize_thread_name(all, 100), "aZ09-x");
  EXPECT_EQ(sanitize_reason_code(all, 100), "Z09_");
}

TEST(TextSanitizers, LimitCountsKeptCharacters) {
  // Dropped characters do not count towards the limit.
  EXPECT_EQ(sanitize_name_text("ä.b.c.d", 3), "bcd");
  EXPECT_EQ(sanitize_reason_code("no_Such REASON", 5), "_SREA");
  EXPECT_EQ(sanitize_name_text("abc", 0), "");
  EXPECT_EQ(sanitize_format_text("", 240), "");
  // A codec of 80 allowed characters is cut to its first 60.
  const std::string codec(80, 'M');
  EXPECT_EQ(sanitize_name_text(codec, 60), std::string(60, 'M'));
  // Only disallowed characters: the empty text.
  EXPECT_EQ(sanitize_name_text("äöü.,;:", 60), "");
}

TEST(TextSanitizers, NonAsciiDroppedWhole) {
  // Multi-byte sequences never leave a stray byte behind, and invalid bytes are dropped too.
  EXPECT_EQ(sanitize_name_text("A\xC3\x84" "B\xF0\x9F\x98\x80" "C\xFF" "D", 60), "ABCD");
}

}  // namespace
}  // namespace kv77
