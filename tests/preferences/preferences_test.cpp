/*
 * Tests the per-account preference store. load_preferences reads preferences.json from the hashed
 * profile folder. Writers such as save_workflow and accept_legal keep the keys they do not set and
 * write the whole object back, with no preferences.tmp left afterwards. The fixture's load()
 * expects success and returns a null Json on failure, so later comparisons fail visibly instead of
 * dereferencing an empty result. Separate tests cover calibration_sharing_allowed and
 * record_reports_enabled, which work on an already loaded object.
 */
#include "preferences/preferences.hpp"

#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "test_folder.hpp"

namespace kv77 {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TestFolder;
using test::write_text;

constexpr std::string_view kAccount = "4711";

class PreferencesTest : public ::testing::Test {
 protected:
  // Mirrors the layout profiles/<sha256_hex(account)>, so tests can plant files exactly where
  // load_preferences looks.
  fs::path profile() const { return dir.path() / "profiles" / sha256_hex(kAccount); }
  fs::path prefs_file() const { return profile() / "preferences.json"; }
  Json load() {
    auto p = load_preferences(dir.path(), kAccount);
    // The ternary keeps error() from being read when p holds a value.
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
    return p ? *p : Json();
  }
  TestFolder dir;
};

TEST_F(PreferencesTest, MissingFileGivesEmptyObjectAndCreatesNothing) {
  // Loading never writes: a missing file gives {} and not even the profiles folder is created.
  EXPECT_TRUE(json_equal(load(), Json::object()));
  EXPECT_FALSE(fs::exists(dir.path() / "profiles"));

  auto none = load_preferences(dir.path(), "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Bitte zuerst anmelden");
}

TEST_F(PreferencesTest, NullFileCountsAsEmptyObject) {
  // A file holding JSON null reads as {} and writers start from {}. Arrays, strings and numbers
  // are errors instead.
  write_text(prefs_file(), "null");
  EXPECT_TRUE(json_equal(load(), Json::object()));
  ASSERT_TRUE(save_workflow(dir.path(), kAccount, true, false));
  EXPECT_TRUE(json_equal(load(), Json::parse(R"({"auto_start":true,"local_test":false})")));
}

TEST_F(PreferencesTest, SavedFileIsPrettyWithSortedKeysAndNoTrailingNewline) {
  // Out-of-order keys, a nested object, a float 1.0 and a non-ASCII name exercise sorting at every
  // depth, float formatting and raw UTF-8 output.
  const Json prefs = Json::parse(R"({"zeta":1,"auto_start":true,"cameras":{"width":1280,"fourcc":"MJPG",)"
                                 R"("device_bindings":["a","b"]},"ratio":1.0,"name":"Küche"})");
  // save_preferences takes the profile folder itself, not the data folder and account.
  ASSERT_TRUE(save_preferences(profile(), prefs));
  // Two-space indentation, keys sorted at every level, 1.0 kept with its decimal point, ü written
  // as is, and no newline after the closing brace.
  EXPECT_EQ(read_text(prefs_file()),
            "{\n"
            "  \"auto_start\": true,\n"
            "  \"cameras\": {\n"
            "    \"device_bindings\": [\n"
            "      \"a\",\n"
            "      \"b\"\n"
            "    ],\n"
            "    \"fourcc\": \"MJPG\",\n"
            "    \"width\": 1280\n"
            "  },\n"
            "  \"name\": \"Küche\",\n"
            "  \"ratio\": 1.0,\n"
            "  \"zeta\": 1\n"
            "}");
  EXPECT_FALSE(fs::exists(profile() / "preferences.tmp"));
  // Round trip: what was saved loads back equal, numbers keeping their kind.
  EXPECT_TRUE(json_equal(load(), prefs));
}

TEST_F(PreferencesTest, WritersKeepUnknownKeysAndDropAStaleActiveConfig) {
  // active_config names a path that does not exist. Loading drops it and writers do the same, so
  // the next save removes it from the file.
  write_text(prefs_file(), R"({"custom":{"x":[1,2.5]},"active_config":"/nowhere/native-config.json"})");
  EXPECT_FALSE(load().contains("active_config"));

  ASSERT_TRUE(save_workflow(dir.path(), kAccount, false, true));
  const Json stored = Json::parse(read_text(prefs_file()));
  // The custom key survives with its mixed integer and float array, next to the two keys
  // save_workflow sets.
  EXPECT_TRUE(json_equal(stored, Json::parse(R"({"auto_start":false,"custom":{"x":[1,2.5]},"local_test":true})")))
      << stored.dump();
}

TEST_F(PreferencesTest, StaleTempFileFromAnInterruptedWriteIsReplaced) {
  // A leftover partial temp file must not block the save. The writer replaces it and leaves none
  // behind.
  write_text(profile() / "preferences.tmp", "{\"half");
  ASSERT_TRUE(save_workflow(dir.path(), kAccount, true, true));
  EXPECT_FALSE(fs::exists(profile() / "preferences.tmp"));
  EXPECT_TRUE(load()["auto_start"].get<bool>());
}

// A file cut short, or holding a value that is not an object, is an error for every reader and
// writer, and no writer replaces it.
TEST_F(PreferencesTest, DamagedFileFailsEveryOperationAndStaysUntouched) {
  const std::string full = R"({"auto_start":true,"custom":"keep me"})";
  // The contents are a truncated object, a five-character prefix, an empty file, and valid JSON
  // that is an array, a string or a number. Every one is an error.
  for (const std::string& content : {full.substr(0, full.size() - 1), full.substr(0, 5), std::string(),
                                     std::string("[1,2]"), std::string("\"text\""), std::string("7")}) {
    SCOPED_TRACE(content);
    write_text(prefs_file(), content);
    auto loaded = load_preferences(dir.path(), kAccount);
    ASSERT_FALSE(loaded);
    EXPECT_FALSE(loaded.error().message.empty());
    EXPECT_FALSE(save_workflow(dir.path(), kAccount, true, true));
    EXPECT_FALSE(accept_legal(dir.path(), kAccount, true));
    // The writers load first, so they fail on the same content and leave it byte for byte.
    EXPECT_EQ(read_text(prefs_file()), content);
  }
}

TEST_F(PreferencesTest, PreferencesFileThatIsAFolderReadsAsEmptyButCannotBeReplaced) {
  // A folder in the file's place reads as {}, but the writer cannot replace it and the folder
  // remains.
  fs::create_directories(prefs_file());
  EXPECT_TRUE(json_equal(load(), Json::object()));
  EXPECT_FALSE(save_workflow(dir.path(), kAccount, true, true));
  EXPECT_TRUE(fs::is_directory(prefs_file()));
}

TEST_F(PreferencesTest, AcceptLegalStoresVersionTimeAndShareFlag) {
  ManualClock clock;
  // The wall time is 1'760'000'123'999 ms. accept_legal stores whole seconds, truncating to
  // 1'760'000'123.
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'760'000'123'999)));
  ASSERT_TRUE(accept_legal(dir.path(), kAccount, false, clock));
  Json prefs = load();
  EXPECT_EQ(prefs["legal_accepted_version"], "2026-10-01");
  EXPECT_TRUE(json_equal(prefs["legal_accepted_at"], Json(1'760'000'123)));
  // With the third argument false, sharing stays off even though the current version was accepted.
  EXPECT_FALSE(calibration_sharing_allowed(prefs));

  ASSERT_TRUE(accept_legal(dir.path(), kAccount, true, clock));
  EXPECT_TRUE(calibration_sharing_allowed(load()));

  // A time before the epoch is stored as 0, not as a negative count.
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(-30)));
  ASSERT_TRUE(accept_legal(dir.path(), kAccount, true, clock));
  EXPECT_TRUE(json_equal(load()["legal_accepted_at"], Json(0)));
}

TEST(CalibrationSharing, NeedsCurrentVersionAndBooleanTrue) {
  struct Case {
    const char* prefs;
    bool allowed;
  };
  // Sharing needs the exact current version text and a JSON boolean true. The string "true", a
  // trailing space in the version, an older version and a missing key all refuse.
  const Case cases[] = {
      {R"({"legal_accepted_version":"2026-10-01","share_calibration_samples":true})", true},
      {R"({"legal_accepted_version":"2026-10-01","share_calibration_samples":false})", false},
      {R"({"legal_accepted_version":"2026-10-01","share_calibration_samples":"true"})", false},
      {R"({"legal_accepted_version":"2026-10-01"})", false},
      {R"({"legal_accepted_version":"2025-01-01","share_calibration_samples":true})", false},
      {R"({"legal_accepted_version":"2026-10-01 ","share_calibration_samples":true})", false},
      {R"({"share_calibration_samples":true})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calibration_sharing_allowed(Json::parse(c.prefs)), c.allowed) << c.prefs;
  }
}

TEST(RecordReports, OnlyListedAccountsAndTheirStoredChoice) {
  const std::vector<std::string> listed = {"11", "12", "13", "14", "10001"};
  struct Case {
    const char* account;
    const char* prefs;
    bool enabled;
  };
  // The account must equal a listed entry as exact text, so "011" is not "11". Listed accounts
  // default to on and a stored boolean overrides that default. A non-boolean such as the string
  // "false" is ignored, so the default stays. Unlisted accounts are off whatever is stored.
  const Case cases[] = {
      {"11", R"({})", true},
      {"10001", R"({"record_reports":"false"})", true},
      {"12", R"({"record_reports":false})", false},
      {"12", R"({"record_reports":true})", true},
      {"15", R"({"record_reports":true})", false},
      {"1", R"({})", false},
      {"011", R"({})", false},
      {"", R"({})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record_reports_enabled(c.account, Json::parse(c.prefs), listed), c.enabled)
        << c.account << " " << c.prefs;
  }
}

// What stands in place of "preferences.json": anything that is not a regular file is no
// preferences, without blocking; a file whose read fails is its system text; a link
// to a file is read through. A link at "preferences.tmp" is never written through.
TEST_F(PreferencesTest, WhatStandsInTheFilesPlace) {
  fs::create_directories(profile());
  // mkfifo makes a named pipe, and opening it for reading would block. The loader therefore has to
  // check the entry's type before opening it.
  ASSERT_EQ(::mkfifo(prefs_file().c_str(), 0644), 0);
  EXPECT_TRUE(json_equal(load(), Json::object()));
  fs::remove(prefs_file());
  // /dev/zero is a character device with no end. Through the link it is still not a regular file,
  // so it reads as {}.
  fs::create_symlink("/dev/zero", prefs_file());
  EXPECT_TRUE(json_equal(load(), Json::object()));
  fs::remove(prefs_file());
  // /proc/self/mem shows up as a regular file, but reading it from the start fails, so the
  // system's error text comes back.
  fs::create_symlink("/proc/self/mem", prefs_file());
  auto unreadable = load_preferences(dir.path(), kAccount);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "Input/output error");
  fs::remove(prefs_file());
  write_text(dir.path() / "elsewhere.json", R"({"dart_3d":false})");
  fs::create_symlink(dir.path() / "elsewhere.json", prefs_file());
  EXPECT_TRUE(json_equal(load(), Json::parse(R"({"dart_3d":false})")));

  fs::remove(prefs_file());
  write_text(dir.path() / "outside.txt", "outside");
  // A link at the temp name points outside the profile. The writer must replace the link, not
  // write through it, so outside.txt keeps its text.
  fs::create_symlink(dir.path() / "outside.txt", profile() / "preferences.tmp");
  ASSERT_TRUE(save_workflow(dir.path(), kAccount, true, false));
  EXPECT_EQ(read_text(dir.path() / "outside.txt"), "outside");
  // symlink_status inspects the entry itself. preferences.json is now a regular file, and no temp
  // entry remains, not even a dangling link.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(prefs_file())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile() / "preferences.tmp")));
}

}  // namespace
}  // namespace kv77
