/*
 * Tests runtime options in both directions. save_runtime_options merges a patch into the account's
 * preferences and returns only the keys it applied. start_runtime_options turns a loaded
 * preferences object into a RuntimeOptions value, filling in defaults. The save fixture seeds a
 * custom key and settle_ms 200, so unknown keys and the old settle time can be seen surviving.
 * Saving accepts settle_ms only as 100 or 200, while starting takes any stored unsigned integer.
 */
#include "preferences/runtime_options.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "preferences/preferences.hpp"
#include "test_folder.hpp"

namespace kv77 {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TestFolder;
using test::write_text;

constexpr std::string_view kAccount = "4711";

class SaveRuntimeOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefs_file = *profile_dir(dir.path(), kAccount) / "preferences.json";
    write_text(prefs_file, R"({"custom":"x","settle_ms":200})");
  }
  Json stored() const { return Json::parse(read_text(prefs_file)); }
  TestFolder dir;
  fs::path prefs_file;
};

TEST_F(SaveRuntimeOptionsTest, AppliesOnlyBooleansAndAValidSettleTime) {
  struct Case {
    const char* patch;
    const char* applied;
    const char* stored;
  };
  // Keys that are not options (command, id, unknown) are dropped. Known option keys apply only
  // when their value is a JSON boolean. settle_ms is ignored when it is not a non-negative
  // integer, so "100", -100 and 100.0 leave it at 200 without an error.
  const Case cases[] = {
      {R"({"settle_ms":100})", R"({"settle_ms":100})", R"({"custom":"x","settle_ms":100})"},
      {R"({"settle_ms":"100"})", R"({})", R"({"custom":"x","settle_ms":200})"},
      {R"({"settle_ms":-100,"dart_3d":"false"})", R"({})", R"({"custom":"x","settle_ms":200})"},
      {R"({"settle_ms":100.0})", R"({})", R"({"custom":"x","settle_ms":200})"},
      {R"({"command":"engine_options_save","id":7,"dart_3d":false,"adaptive_threshold":true,"plant_mode":true,)"
       R"("auto_realign":false,"lock_camera":false,"share_calibration_samples":true,"record_reports":false,)"
       R"("unknown":true})",
       R"({"adaptive_threshold":true,"auto_realign":false,"dart_3d":false,"lock_camera":false,"plant_mode":true,)"
       R"("record_reports":false,"share_calibration_samples":true})",
       R"({"adaptive_threshold":true,"auto_realign":false,"custom":"x","dart_3d":false,"lock_camera":false,)"
       R"("plant_mode":true,"record_reports":false,"settle_ms":200,"share_calibration_samples":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    // The file is reseeded for each case so every patch starts from the same stored object.
    write_text(prefs_file, R"({"custom":"x","settle_ms":200})");
    auto applied = save_runtime_options(dir.path(), kAccount, Json::parse(c.patch));
    ASSERT_TRUE(applied) << applied.error().message;
    // applied holds only the accepted keys and none of the ignored ones.
    EXPECT_TRUE(json_equal(*applied, Json::parse(c.applied))) << applied->dump();
    EXPECT_TRUE(json_equal(stored(), Json::parse(c.stored))) << stored().dump();
  }
}

TEST_F(SaveRuntimeOptionsTest, NothingAppliedStillRewritesTheFile) {
  write_text(prefs_file, R"({"dart_3d":true})");
  auto applied = save_runtime_options(dir.path(), kAccount, Json::parse(R"({"dart_3d":"false"})"));
  ASSERT_TRUE(applied);
  EXPECT_TRUE(json_equal(*applied, Json::object()));
  // Even with nothing applied the file is written again, now pretty-printed, which is how the test
  // sees the write.
  EXPECT_EQ(read_text(prefs_file), "{\n  \"dart_3d\": true\n}");
}

TEST_F(SaveRuntimeOptionsTest, SettleTimeOutsideTheTwoValuesFailsAndStoresNothing) {
  // An integer settle_ms other than 100 or 200 fails the whole patch, so dart_3d false in the
  // first patch is not stored either.
  for (const char* patch : {R"({"settle_ms":150,"dart_3d":false})", R"({"settle_ms":0})", R"({"settle_ms":300})"}) {
    auto applied = save_runtime_options(dir.path(), kAccount, Json::parse(patch));
    ASSERT_FALSE(applied) << patch;
    EXPECT_EQ(applied.error().message, "Ruhezeit nur 100 oder 200 ms");
    EXPECT_EQ(read_text(prefs_file), R"({"custom":"x","settle_ms":200})");
  }
}

TEST_F(SaveRuntimeOptionsTest, DamagedOrMissingAccount) {
  // With truncated preferences the save fails and the text stays as it was.
  write_text(prefs_file, R"({"custom":)");
  EXPECT_FALSE(save_runtime_options(dir.path(), kAccount, Json::parse(R"({"dart_3d":false})")));
  EXPECT_EQ(read_text(prefs_file), R"({"custom":)");
  // An empty account is refused even with an empty patch.
  auto none = save_runtime_options(dir.path(), "", Json::object());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Bitte zuerst anmelden");
}

TEST(StartRuntimeOptions, DefaultsTypesAndTheAdministratorRule) {
  const std::string admin = "10001";
  const Json all_set = Json::parse(
      R"({"dart_3d":false,"lock_camera":false,"auto_realign":false,"plant_mode":true,"adaptive_threshold":true,)"
      R"("settle_ms":100})");

  // The account equals the administrator text, so only the defaults decide each field here.
  const RuntimeOptions defaults = start_runtime_options(Json::object(), admin, admin);
  EXPECT_TRUE(defaults.dart_3d);
  EXPECT_TRUE(defaults.lock_camera);
  EXPECT_TRUE(defaults.auto_realign);
  EXPECT_FALSE(defaults.plant_mode);
  EXPECT_FALSE(defaults.adaptive_threshold);
  EXPECT_EQ(defaults.settle_ms, 200u);

  const RuntimeOptions stored = start_runtime_options(all_set, admin, admin);
  EXPECT_FALSE(stored.dart_3d);
  EXPECT_FALSE(stored.lock_camera);
  EXPECT_FALSE(stored.auto_realign);
  EXPECT_TRUE(stored.plant_mode);
  EXPECT_TRUE(stored.adaptive_threshold);
  EXPECT_EQ(stored.settle_ms, 100u);

  // Everyone but the administrator (compared as exact text) starts with false.
  for (const char* account : {"11", "10002", "010001", "10001 ", ""}) {
    EXPECT_FALSE(start_runtime_options(all_set, account, admin).adaptive_threshold) << account;
    EXPECT_TRUE(start_runtime_options(all_set, account, admin).plant_mode) << account;  // not restricted
  }
  // Both texts empty still gives false, so an empty administrator matches no one, not even an
  // empty account.
  EXPECT_FALSE(start_runtime_options(all_set, "", "").adaptive_threshold);

  struct Case {
    const char* prefs;
    std::uint64_t settle_ms;
    bool dart_3d;
  };
  // A stored value of the wrong type falls back to the default: a negative, fractional or string
  // settle_ms gives 200, and a non-boolean dart_3d gives true. An unsigned 150 is taken as is,
  // though saving would refuse it. A non-object gives all defaults.
  const Case typed[] = {
      {R"({"settle_ms":-5,"dart_3d":"false"})", 200, true},
      {R"({"settle_ms":150.5,"dart_3d":0})", 200, true},
      {R"({"settle_ms":"100","dart_3d":null})", 200, true},
      {R"({"settle_ms":150})", 150, true},
      {R"([1,2])", 200, true},
  };
  for (const auto& c : typed) {
    const RuntimeOptions o = start_runtime_options(Json::parse(c.prefs), admin, admin);
    EXPECT_EQ(o.settle_ms, c.settle_ms) << c.prefs;
    EXPECT_EQ(o.dart_3d, c.dart_3d) << c.prefs;
  }
}

}  // namespace
}  // namespace kv77
