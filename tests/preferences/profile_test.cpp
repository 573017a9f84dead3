/*
 * Tests the profile layout and the operations on a whole profile. profile_dir maps a data folder
 * and an account to profiles/<hash>. path_within decides containment by whole path components.
 * reset_profile moves a profile's contents into a backup folder named after the wall clock and
 * writes fresh preferences. delete_profile removes one account's folder. ResetTest uses a
 * ManualClock so backup names are predictable, and a second reset in the same second shows that a
 * backup is never overwritten.
 */
#include "preferences/profile.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "preferences/active_config.hpp"
#include "preferences/preferences.hpp"
#include "test_folder.hpp"

namespace kv77 {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TestFolder;
using test::write_text;

TEST(ProfileDir, HashedAccountFolderUnderProfiles) {
  auto p = profile_dir("/data", "4711");
  ASSERT_TRUE(p);
  // SHA-256 of the UTF-8 bytes of "4711", lower-case hex.
  EXPECT_EQ(*p, fs::path("/data/profiles/de650d61f5bd166a91f8ccec3158297db18b9d50eaedca238cd29dc3a214a916"));
  // Different accounts give different folders.
  EXPECT_NE(*profile_dir("/data", "4712"), *p);

  // Texts that would climb or jump out as a path stay one hashed component.
  for (const char* hostile : {"../../etc", "/etc/passwd", "a/b", ".."}) {
    auto q = profile_dir("data", hostile);
    ASSERT_TRUE(q);
    // The parent must be exactly data/profiles, so a single component was added whatever the text
    // held.
    EXPECT_EQ(q->parent_path(), fs::path("data/profiles"));
    EXPECT_TRUE(path_within("data/profiles", *q));
  }

  // An empty data folder gives a relative path with the same hashed component.
  EXPECT_EQ(*profile_dir("", "4711"), fs::path("profiles") / p->filename());
  ASSERT_FALSE(profile_dir("/data", ""));
  EXPECT_EQ(profile_dir("/data", "").error().message, "Bitte zuerst anmelden");
}

TEST(ProfileDir, DataFolderIsTheJournalsFolder) {
  EXPECT_EQ(data_folder_of("/var/kv/journal.sqlite"), fs::path("/var/kv"));
  // A bare file name has an empty parent, and profile_dir then yields the relative profiles folder
  // seen above.
  EXPECT_EQ(data_folder_of("journal.sqlite"), fs::path());
}

TEST(PathWithin, ComparesWholeComponents) {
  struct Case {
    const char* folder;
    const char* path;
    bool inside;
  };
  // Containment is lexical on normalized components, so "." is dropped and ".." climbs, which puts
  // d/profiles/abc/../.. outside. The folder itself is not within itself, with or without a
  // trailing slash. "profilesx" shares a prefix but not a component. An absolute path and a
  // relative path never count as within each other.
  const Case cases[] = {
      {"d/profiles", "d/profiles/abc", true},
      {"d/profiles", "d/profiles/abc/def", true},
      {"d/profiles", "d/./profiles/abc", true},
      {"profiles", "profiles/abc", true},
      {"/d/profiles/", "/d/profiles/abc", true},
      {"d/profiles", "d/profiles", false},
      {"d/profiles", "d/profiles/", false},
      {"d/profiles", "d/profilesx/abc", false},
      {"d/profiles", "d/profiles/../abc", false},
      {"d/profiles", "d/profiles/abc/../..", false},
      {"d/profiles", "e/profiles/abc", false},
      {"/d/profiles", "d/profiles/abc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_within(c.folder, c.path), c.inside) << c.folder << " " << c.path;
  }
}

class ResetTest : public ::testing::Test {
 protected:
  // The profile folder does not exist until a test writes into it.
  fs::path profile() const { return *profile_dir(dir.path(), "10001"); }
  TestFolder dir;
  ManualClock clock;  // wall clock at 1'700'000'000 s
};

TEST_F(ResetTest, MovesEverythingAsideAndWritesFreshPreferences) {
  write_text(profile() / "preferences.json", R"({"dart_3d":false})");
  write_text(profile() / "calibrations" / "c1" / "native-config.json", "{}");
  // set_active_config writes active-config.txt inside the profile, and the reset must move that
  // file into the backup.
  ASSERT_TRUE(set_active_config(dir.path(), "10001", (profile() / "calibrations/c1/native-config.json").string()));
  write_text(dir.path() / "active-config.txt", (profile() / "calibrations/c1/native-config.json").string());

  auto backup = reset_profile(dir.path(), "10001", clock);
  ASSERT_TRUE(backup) << backup.error().message;
  // The backup name is reset-backup- followed by the wall seconds, and it sits inside the profile
  // itself.
  EXPECT_EQ(*backup, profile() / "reset-backup-1700000000");
  EXPECT_EQ(read_text(*backup / "preferences.json"), R"({"dart_3d":false})");
  EXPECT_TRUE(fs::exists(*backup / "active-config.txt"));
  EXPECT_TRUE(fs::exists(*backup / "calibrations" / "c1" / "native-config.json"));
  // The contents are moved, not copied, so the originals are gone from the profile.
  EXPECT_FALSE(fs::exists(profile() / "calibrations"));
  EXPECT_FALSE(fs::exists(profile() / "active-config.txt"));

  // Only the two reset keys remain, and the older global pointer no longer applies.
  auto prefs = load_preferences(dir.path(), "10001");
  ASSERT_TRUE(prefs);
  // The expected object is built key by key so that the reset_backup string comes from the path
  // the reset returned.
  Json expected = Json::object();
  expected["legacy_config_ignored"] = true;
  expected["reset_backup"] = backup->string();
  EXPECT_TRUE(json_equal(*prefs, expected)) << prefs->dump();
}

TEST_F(ResetTest, ProfileWithOnlyCalibrations) {
  write_text(profile() / "calibrations" / "c1" / "CAM_1.png", "png");
  auto backup = reset_profile(dir.path(), "10001", clock);
  ASSERT_TRUE(backup);
  EXPECT_TRUE(fs::exists(*backup / "calibrations" / "c1" / "CAM_1.png"));
  // Only entries that exist are moved, so the backup has no preferences.json, while fresh
  // preferences appear in the profile.
  EXPECT_FALSE(fs::exists(*backup / "preferences.json"));
  EXPECT_TRUE(fs::exists(profile() / "preferences.json"));
}

TEST_F(ResetTest, NoProfileYetCreatesOneWithFreshPreferences) {
  auto backup = reset_profile(dir.path(), "10001", clock);
  ASSERT_TRUE(backup);
  EXPECT_TRUE(fs::is_directory(*backup));
  // With nothing to move, the backup folder is still created, and it is empty.
  EXPECT_TRUE(fs::is_empty(*backup));
  EXPECT_TRUE(json_true(Json::parse(read_text(profile() / "preferences.json")), "legacy_config_ignored"));
  ASSERT_FALSE(reset_profile(dir.path(), "", clock));
}

// A second reset in the same second finds the first one's backup folder: it overwrites nothing
// there and fails at the first name already taken.
TEST_F(ResetTest, SecondResetInTheSameSecondLosesNothing) {
  write_text(profile() / "preferences.json", R"({"first":true})");
  write_text(profile() / "calibrations" / "c1" / "native-config.json", R"({"first":true})");
  auto first = reset_profile(dir.path(), "10001", clock);
  ASSERT_TRUE(first);
  write_text(profile() / "calibrations" / "c2" / "native-config.json", R"({"second":true})");

  auto second = reset_profile(dir.path(), "10001", clock);
  // The second reset fails on the taken name, and the checks below show it moved neither the new
  // c2 nor the fresh preferences.
  ASSERT_FALSE(second);
  EXPECT_EQ(read_text(*first / "preferences.json"), R"({"first":true})");
  EXPECT_EQ(read_text(*first / "calibrations" / "c1" / "native-config.json"), R"({"first":true})");
  EXPECT_TRUE(fs::exists(profile() / "calibrations" / "c2" / "native-config.json"));
  EXPECT_TRUE(fs::exists(profile() / "preferences.json"));

  // One second later the name is free, so the third reset takes c2 and the preferences the first
  // reset wrote.
  clock.advance(std::chrono::seconds(1));
  auto third = reset_profile(dir.path(), "10001", clock);
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(third->filename(), "reset-backup-1700000001");
  EXPECT_TRUE(fs::exists(*third / "calibrations" / "c2" / "native-config.json"));
  EXPECT_TRUE(fs::exists(*third / "preferences.json"));
}

TEST(DeleteProfile, RemovesOnlyThatAccountsFolder) {
  TestFolder dir;
  const fs::path mine = *profile_dir(dir.path(), "11");
  const fs::path other = *profile_dir(dir.path(), "12");
  write_text(mine / "calibrations" / "c1" / "native-config.json", "{}");
  write_text(mine / "preferences.json", "{}");
  write_text(other / "preferences.json", "{}");

  ASSERT_TRUE(delete_profile(dir.path(), "11"));
  EXPECT_FALSE(fs::exists(mine));
  // Another account's folder under the same profiles folder is untouched.
  EXPECT_TRUE(fs::exists(other / "preferences.json"));

  // Nothing there: done.
  EXPECT_TRUE(delete_profile(dir.path(), "11"));
  // An account that never had a folder also succeeds.
  EXPECT_TRUE(delete_profile(dir.path(), "13"));
  auto refused = delete_profile(dir.path(), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Bitte zuerst anmelden");
}

TEST(DeleteProfile, ProfileThatIsALinkRemovesOnlyTheLink) {
  TestFolder dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  write_text(elsewhere / "keep.txt", "x");
  const fs::path mine = *profile_dir(dir.path(), "11");
  fs::create_directories(mine.parent_path());
  // The profile entry is a directory link to a folder outside profiles.
  fs::create_directory_symlink(elsewhere, mine);

  ASSERT_TRUE(delete_profile(dir.path(), "11"));
  // symlink_status confirms that the link itself is gone, while the file in the target folder is
  // still readable.
  EXPECT_FALSE(fs::exists(fs::symlink_status(mine)));
  EXPECT_EQ(read_text(elsewhere / "keep.txt"), "x");
}

}  // namespace
}  // namespace kv77
