/*
 * Checks the hashing, Base64 and random id helpers against fixed expected texts, and how clock
 * values are clamped to Unix milliseconds.
 */
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <set>

#include "common/clock.hpp"
#include "common/crypto.hpp"

namespace kv77 {
namespace {

TEST(Crypto, Sha256Base64Uuid) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  // A leftover single byte encodes to two characters padded with two "=".
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  // The lower-case version 4 form, in which the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // All 100 ids are distinct.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Clock, UnixMillisSaturate) {
  using namespace std::chrono;
  EXPECT_EQ(saturating_unix_millis(system_clock::duration(0)), 0);
  // Times before the epoch clamp to 0 instead of going negative.
  EXPECT_EQ(saturating_unix_millis(-seconds(1)), 0);
  EXPECT_EQ(saturating_unix_millis(milliseconds(1'700'000'000'123)), 1'700'000'000'123);
  // The largest duration gives its own millisecond count instead of overflowing.
  EXPECT_EQ(saturating_unix_millis(system_clock::duration::max()),
            duration_cast<milliseconds>(system_clock::duration::max()).count());
  ManualClock clock;
  clock.set_wall(system_clock::time_point(-seconds(5)));
  EXPECT_EQ(clock.unix_millis(), 0);
  // Before the epoch the nanosecond form has no value, while the millisecond form clamps.
  EXPECT_FALSE(clock.unix_nanos().has_value());
}

}  // namespace
}  // namespace kv77
