/*
 * Tests how the active configuration is resolved by load_preferences and written by
 * set_active_config. SetUp writes an empty JSON config inside the account's profile folder, which
 * is named by the SHA-256 hex of the account id. The account's active-config.txt pointer decides
 * when it exists, even when empty; otherwise a global pointer at the folder root is used, unless
 * the profile's preferences set legacy_config_ignored to JSON true. A pointer counts only when its
 * trimmed text names an existing regular file.
 */
#include "preferences/active_config.hpp"

#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "preferences/preferences.hpp"
#include "test_folder.hpp"

namespace kv77 {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TestFolder;
using test::write_text;

constexpr std::string_view kAccount = "4711";

class ActiveConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The config file must exist as a regular file, because pointers naming anything else resolve
    // to null.
    config = (dir.path() / "profiles" / sha256_hex(kAccount) / "calibrations" / "c1" / "native-config.json").string();
    write_text(config, "{}");
  }
  fs::path profile() const { return dir.path() / "profiles" / sha256_hex(kAccount); }
  fs::path pointer() const { return profile() / "active-config.txt"; }
  fs::path global_pointer() const { return dir.path() / "active-config.txt"; }
  // Returns the active_config value, or null when it is absent or loading failed; a failed load
  // also records a test failure.
  Json active() {
    auto p = load_preferences(dir.path(), kAccount);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
    if (!p) return nullptr;
    return p->contains("active_config") ? (*p)["active_config"] : Json();
  }
  TestFolder dir;
  std::string config;
};

TEST_F(ActiveConfigTest, PointerTextIsTrimmedAndMustNameAnExistingRegularFile) {
  struct Case {
    std::string text;
    bool found;
  };
  const Case cases[] = {
      {config, true},
      {config + "\n", true},
      {"  \t" + config + "\r\n", true},
      {"\u00A0" + config + "\u3000\u2029", true},  // non-ASCII white space trims too
      {config + "x", false},                       // missing file
      {fs::path(config).parent_path().string(), false},  // a folder
      {config.substr(0, config.size() - 3), false},      // cut short
      {"", false},
      {"\n", false},
      {config + std::string("\0x", 2), false},  // a NUL would cut the path short
      {config + "\xC3", false},                 // ill-formed UTF-8
  };
  // Every case rewrites the same pointer file, so each result depends only on that case's text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(pointer(), c.text);
    if (c.found) {
      EXPECT_EQ(active(), config);
    } else {
      EXPECT_TRUE(active().is_null());
    }
  }
}

TEST_F(ActiveConfigTest, StoredActiveConfigNeedsThePointerToConfirmIt) {
  // An active_config stored only in preferences.json is not trusted until the pointer names the
  // same file.
  write_text(profile() / "preferences.json", "{\"active_config\":\"" + config + "\"}");
  EXPECT_TRUE(active().is_null());
  write_text(pointer(), config);
  EXPECT_EQ(active(), config);
}

TEST_F(ActiveConfigTest, GlobalPointerIsTheFallbackUnlessLegacyIgnored) {
  write_text(global_pointer(), config + "\n");
  EXPECT_EQ(active(), config);

  // The account's own pointer wins, even when it names nothing.
  write_text(pointer(), "");
  EXPECT_TRUE(active().is_null());
  fs::remove(pointer());

  // Only the JSON boolean true disables the global fallback; the string "true" leaves it active.
  write_text(profile() / "preferences.json", R"({"legacy_config_ignored":true})");
  EXPECT_TRUE(active().is_null());
  write_text(profile() / "preferences.json", R"({"legacy_config_ignored":"true"})");
  EXPECT_EQ(active(), config);
}

TEST_F(ActiveConfigTest, SetAndClear) {
  // The pointer holds the path exactly, with no trailing newline, and no active-config.tmp is left
  // behind.
  ASSERT_TRUE(set_active_config(dir.path(), kAccount, config));
  EXPECT_EQ(read_text(pointer()), config);
  EXPECT_FALSE(fs::exists(profile() / "active-config.tmp"));
  EXPECT_EQ(active(), config);

  // Clearing leaves an empty pointer, which also shadows the global one.
  write_text(global_pointer(), config);
  // An empty path clears the pointer to empty text, which still shadows the global pointer that
  // names a valid file.
  ASSERT_TRUE(set_active_config(dir.path(), kAccount, ""));
  EXPECT_EQ(read_text(pointer()), "");
  EXPECT_TRUE(active().is_null());

  // An empty account id is refused before anything is written.
  auto refused = set_active_config(dir.path(), "", config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Bitte zuerst anmelden");
}

// A path text holding a NUL would be stored whole and never read back: refused, the pointer kept.
TEST_F(ActiveConfigTest, PathHoldingANulIsRefusedAndThePointerKept) {
  ASSERT_TRUE(set_active_config(dir.path(), kAccount, config));
  auto refused = set_active_config(dir.path(), kAccount, config + std::string("\0/x", 3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Ungültiger Pfad: enthält ein NUL-Zeichen");
  EXPECT_EQ(read_text(pointer()), config);
  EXPECT_EQ(active(), config);
}

TEST_F(ActiveConfigTest, IllFormedTextIsStoredWithReplacementCharacters) {
  // The invalid byte 0xFF is stored as the three-byte replacement character, and the bytes around
  // it are kept.
  ASSERT_TRUE(set_active_config(dir.path(), kAccount, "/a/\xFF" "b"));
  EXPECT_EQ(read_text(pointer()), "/a/\xEF\xBF\xBD" "b");
}

// A pointer file (or its target) that is a pipe is never opened: reading it would block the service.
TEST_F(ActiveConfigTest, PipesAreNotRead) {
  // A FIFO as the global pointer must resolve to null without blocking on the open.
  ASSERT_EQ(::mkfifo(global_pointer().c_str(), 0600), 0);
  EXPECT_TRUE(active().is_null());

  // Turning off the global fallback leaves only the account's pointer, which is itself made a
  // FIFO.
  write_text(profile() / "preferences.json", R"({"legacy_config_ignored":true})");
  ASSERT_EQ(::mkfifo(pointer().c_str(), 0600), 0);
  EXPECT_TRUE(active().is_null());
  fs::remove(pointer());

  const fs::path pipe = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Here the pointer is a normal file, but its target is a FIFO, which must not be opened either.
  write_text(pointer(), pipe.string());
  EXPECT_TRUE(active().is_null());
}

}  // namespace
}  // namespace kv77
