/*
 * Checks the camera-settings path. build_camera_settings validates a JSON request and produces the
 * stored form. camera_settings_match compares two stored forms on the camera keys.
 * save_camera_settings writes the built form into the account's preferences, then keeps or clears
 * the active-configuration pointer depending on whether the configuration file still matches. The
 * save tests share a fixture that creates a profile with one configuration, points the pointer at
 * it and seeds preferences, so each test starts from a matching pair on disk. Validation stops at
 * the first failing rule, so each error text also fixes the order of the checks.
 */
#include "preferences/camera_settings.hpp"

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

constexpr std::string_view kAccount = "4711";

Json request(const char* text) { return Json::parse(text); }

TEST(CameraSettingsValidation, FirstFailingRuleGivesItsText) {
  struct Case {
    const char* request;
    const char* error;  // nullptr: valid
  };
  // The rules these cases pin down are as follows. device_bindings must be an array of exactly
  // three entries, each a string, all different by exact text, so "a", "A" and "a " count as three
  // cameras and "" is accepted. Width must be 160..4096, height 120..3072 and fps 5..120, all
  // inclusive and all JSON integers. 162 and 722 fail although they are in range, so width and
  // height must also fall on a step.
  const Case cases[] = {
      {R"({"device_bindings":["a","b","c"],"width":1280,"height":720,"fps":30})", nullptr},
      {R"({"device_bindings":["a","b","c"],"width":4096,"height":3072,"fps":120})", nullptr},
      {R"({"device_bindings":["a","b","c"],"width":160,"height":120,"fps":5})", nullptr},
      {R"({"device_bindings":["","b","c"],"width":160,"height":120,"fps":5})", nullptr},
      {R"({"device_bindings":["a","A","a "],"width":160,"height":120,"fps":5})", nullptr},
      {R"({"device_bindings":["a","b"],"width":1280,"height":720,"fps":30})", "Drei Kameras erforderlich"},
      {R"({"device_bindings":["a","b","c","d"],"width":1280,"height":720,"fps":30})", "Drei Kameras erforderlich"},
      {R"({"device_bindings":"a,b,c","width":1280,"height":720,"fps":30})", "Drei Kameras erforderlich"},
      {R"({"width":1280,"height":720,"fps":30})", "Drei Kameras erforderlich"},
      {R"(null)", "Drei Kameras erforderlich"},
      {R"({"device_bindings":["a",1,"a"],"width":1,"height":720,"fps":30})", "Kamerazuordnung ungültig"},
      {R"({"device_bindings":["a",null,"c"],"width":1280,"height":720,"fps":30})", "Kamerazuordnung ungültig"},
      {R"({"device_bindings":["a","b","a"],"width":1,"height":720,"fps":30})",
       "Drei unterschiedliche Kameras erforderlich"},
      {R"({"device_bindings":["x","x","c"],"width":1280,"height":720,"fps":30})",
       "Drei unterschiedliche Kameras erforderlich"},
      {R"({"device_bindings":["a","b","c"],"width":4100,"height":720,"fps":30})", "Ungültiges Kameraformat"},
      {R"({"device_bindings":["a","b","c"],"width":162,"height":720,"fps":30})", "Ungültiges Kameraformat"},
      {R"({"device_bindings":["a","b","c"],"width":156,"height":720,"fps":30})", "Ungültiges Kameraformat"},
      {R"({"device_bindings":["a","b","c"],"width":1280,"height":3076,"fps":30})", "Ungültiges Kameraformat"},
      {R"({"device_bindings":["a","b","c"],"width":1280,"height":116,"fps":30})", "Ungültiges Kameraformat"},
      {R"({"device_bindings":["a","b","c"],"width":1280,"height":722,"fps":30})", "Ungültiges Kameraformat"},
      {R"({"device_bindings":["a","b","c"],"width":1280,"height":720,"fps":4})", "Ungültiges Kameraformat"},
      {R"({"device_bindings":["a","b","c"],"width":1280,"height":720,"fps":121})", "Ungültiges Kameraformat"},
      {R"({"device_bindings":["a","b","c"],"width":1280.0,"height":720,"fps":30})", "Ungültiges Kameraformat"},
      {R"({"device_bindings":["a","b","c"],"width":1280,"height":720})", "Ungültiges Kameraformat"},
      {R"({"device_bindings":["a","b","c"],"width":"1280","height":720,"fps":30})", "Ungültiges Kameraformat"},
      {R"({"device_bindings":["a","b","c"],"width":-1280,"height":720,"fps":30})", "Ungültiges Kameraformat"},
      {R"({"device_bindings":["a","b","c"],"width":1e3,"height":720,"fps":30})", "Ungültiges Kameraformat"},
      {R"({"device_bindings":["a","b","c"],"width":18446744073709551615,"height":720,"fps":30})",
       "Ungültiges Kameraformat"},
  };
  // Binding errors come before format errors. The rows with width 1 still report the binding text,
  // which is how that order is proven.
  for (const auto& c : cases) {
    // 1280.0 and 1e3 parse as floating-point numbers and are refused even though their values are
    // whole. A string width, a negative width, a missing fps and the largest 64-bit value all give
    // the same format error.
    auto built = build_camera_settings(request(c.request));
    if (c.error == nullptr) {
      // gtest evaluates the streamed message only when the expectation fails, which is exactly
      // when built holds an error, so error() is read only then.
      EXPECT_TRUE(built) << c.request << ": " << built.error().message;
    } else {
      // ASSERT rather than EXPECT, because the next line reads error() and must not run when a
      // value was built.
      ASSERT_FALSE(built) << c.request;
      EXPECT_EQ(built.error().message, c.error) << c.request;
    }
  }
}

TEST(CameraSettingsValidation, StoredFormKeepsBindingsAndFourccAsSent) {
  struct Case {
    const char* fourcc_member;  // the request's "fourcc" part
    Json stored;
  };
  // The stored form keeps width, height, fps and the bindings, adds backend 700, and copies fourcc
  // as whatever JSON value was sent (string, number or object), or null when it is absent. The
  // unknown "extra" key is dropped.
  const Case cases[] = {
      {R"(,"fourcc":"MJPG")", "MJPG"},
      {R"(,"fourcc":0)", 0},
      {R"(,"fourcc":{"x":[1.5]})", Json::parse(R"({"x":[1.5]})")},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"device_bindings":["path=\\\\?\\usb#1"," 0 | Cam","usb=046D:0825"],)") +
                             R"("width":1280,"height":720,"fps":30,"extra":1)" + c.fourcc_member + "}";
    auto built = build_camera_settings(Json::parse(text));
    ASSERT_TRUE(built) << text;
    Json expected = Json::parse(R"({"backend":700,"device_bindings":["path=\\\\?\\usb#1"," 0 | Cam","usb=046D:0825"],)"
                                R"("fps":30,"height":720,"width":1280})");
    // Setting fourcc after parsing lets one expected object serve every case. For the absent
    // member the expected value is null.
    expected["fourcc"] = c.stored;
    EXPECT_TRUE(json_equal(*built, expected)) << built->dump();
  }
}

TEST(CameraSettingsMatch, ComparesTheFiveCameraKeysStrictly) {
  const Json base = Json::parse(
      R"({"backend":700,"device_bindings":["a","b","c"],"width":1280,"height":720,"fps":30,"fourcc":"MJPG"})");
  struct Case {
    const char* other;
    bool match;
  };
  // Only device_bindings, width, height, fps and fourcc count, so lens_pipeline and backend in the
  // other object are ignored. A float width, reordered bindings, a lower-case fourcc or a missing
  // fourcc each break the match.
  const Case cases[] = {
      {R"({"device_bindings":["a","b","c"],"width":1280,"height":720,"fps":30,"fourcc":"MJPG","lens_pipeline":"RAW"})",
       true},
      {R"({"device_bindings":["a","b","c"],"width":1280,"height":720,"fps":25,"fourcc":"MJPG"})", false},
      {R"({"device_bindings":["a","b","c"],"width":1280.0,"height":720,"fps":30,"fourcc":"MJPG"})", false},
      {R"({"device_bindings":["b","a","c"],"width":1280,"height":720,"fps":30,"fourcc":"MJPG"})", false},
      {R"({"device_bindings":["a","b","c"],"width":1280,"height":720,"fps":30,"fourcc":"mjpg"})", false},
      {R"({"device_bindings":["a","b","c"],"width":1280,"height":720,"fps":30})", false},
      {R"({"device_bindings":["a","b","c"],"width":1280,"height":720,"fps":30,"fourcc":"MJPG","backend":0})", true},
      {R"({})", false},
      {R"([1])", false},
  };
  for (const auto& c : cases) {
    // The comparison goes by JSON type as well as value, so 1280.0 differs from 1280. An empty
    // object or a top-level array lacks the values the base holds and fails.
    EXPECT_EQ(camera_settings_match(base, Json::parse(c.other)), c.match) << c.other;
  }
  // An absent key counts as null on either side.
  EXPECT_TRUE(camera_settings_match(Json::parse(R"({"fps":30,"fourcc":null})"), Json::parse(R"({"fps":30})")));
  // All five keys are absent or null on both sides here, so the match holds even though neither
  // object describes a camera.
  EXPECT_TRUE(camera_settings_match(Json::object(), Json::parse(R"({"width":null})")));
}

// Builds a profile whose active pointer names an existing configuration that equals kSame on the
// five camera keys. The configuration also carries a non-camera key, which the match must ignore.
class SaveCameraSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // All three paths sit in the hashed profile folder, which is where the functions under test
    // look, given the data folder and account.
    const fs::path profile = *profile_dir(dir.path(), kAccount);
    config = profile / "calibrations" / "c1" / "native-config.json";
    prefs_file = profile / "preferences.json";
    pointer = profile / "active-config.txt";
    write_text(config, R"({"device_bindings":["a","b","c"],"width":1280,"height":720,"fps":30,"fourcc":"MJPG",)"
                       R"("reference_review":"CONFIRMED_EMPTY"})");
    // A fatal failure inside SetUp makes gtest skip the test body, so no test runs without a valid
    // pointer.
    ASSERT_TRUE(set_active_config(dir.path(), kAccount, config.string()));
    // This unrelated key checks that saving cameras leaves the other preferences alone.
    write_text(prefs_file, R"({"dart_3d":false})");
  }
  // These are the same five camera keys as the configuration written in SetUp, so saving them must
  // keep the pointer.
  static constexpr const char* kSame =
      R"({"device_bindings":["a","b","c"],"width":1280,"height":720,"fps":30,"fourcc":"MJPG"})";
  TestFolder dir;
  fs::path config, prefs_file, pointer;
};

TEST_F(SaveCameraSettingsTest, SameSettingsKeepTheActiveConfiguration) {
  ASSERT_TRUE(save_camera_settings(dir.path(), kAccount, Json::parse(kSame)));
  EXPECT_EQ(read_text(pointer), config.string());
  auto prefs = load_preferences(dir.path(), kAccount);
  ASSERT_TRUE(prefs);
  EXPECT_FALSE((*prefs)["dart_3d"].get<bool>());
  // Preferences record the configuration path and the built stored form, backend included, not the
  // raw request.
  EXPECT_EQ((*prefs)["active_config"], config.string());
  EXPECT_TRUE(json_equal((*prefs)["cameras"], *build_camera_settings(Json::parse(kSame))));
}

TEST_F(SaveCameraSettingsTest, OtherFpsClearsTheActiveConfiguration) {
  ASSERT_TRUE(save_camera_settings(
      dir.path(), kAccount,
      Json::parse(R"({"device_bindings":["a","b","c"],"width":1280,"height":720,"fps":60,"fourcc":"MJPG"})")));
  // A mismatch empties the pointer file rather than deleting it.
  EXPECT_EQ(read_text(pointer), "");
  auto prefs = load_preferences(dir.path(), kAccount);
  ASSERT_TRUE(prefs);
  // active_config is removed from preferences as well, so the pointer and the preferences agree.
  EXPECT_FALSE(prefs->contains("active_config"));
  EXPECT_TRUE(json_equal((*prefs)["cameras"]["fps"], Json(60)));
}

TEST_F(SaveCameraSettingsTest, InvalidRequestWritesNothing) {
  const std::string before = read_text(prefs_file);
  auto st = save_camera_settings(dir.path(), kAccount,
                                 Json::parse(R"({"device_bindings":["a","b","c"],"width":1280,"height":720,"fps":4})"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Ungültiges Kameraformat");
  // Validation fails before either file is touched, so the preferences text and the pointer stay
  // byte for byte.
  EXPECT_EQ(read_text(prefs_file), before);
  EXPECT_EQ(read_text(pointer), config.string());

  // An empty account is refused with the sign-in text even though the request itself is valid.
  auto unsigned_in = save_camera_settings(dir.path(), "", Json::parse(kSame));
  ASSERT_FALSE(unsigned_in);
  EXPECT_EQ(unsigned_in.error().message, "Bitte zuerst anmelden");
}

// The configuration file cut short: its parse error is returned, the new settings stay saved and
// the pointer is left as it was.
TEST_F(SaveCameraSettingsTest, UnreadableConfigurationKeepsSettingsAndPointer) {
  write_text(config, R"({"device_bindings":["a","b")");
  auto st = save_camera_settings(dir.path(), kAccount, Json::parse(kSame));
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().message.empty());
  EXPECT_EQ(read_text(pointer), config.string());
  // The cameras key is present despite the failure, so the preferences are written before the
  // configuration is read and compared. Reordering those steps would change what this test sees.
  EXPECT_TRUE(Json::parse(read_text(prefs_file)).contains("cameras"));
}

TEST_F(SaveCameraSettingsTest, DamagedPreferencesFailBeforeAnythingIsWritten) {
  write_text(prefs_file, R"({"dart_3d":fal)");
  ASSERT_FALSE(save_camera_settings(dir.path(), kAccount, Json::parse(kSame)));
  // The damaged text is left exactly as written, so the call fails while loading preferences,
  // before either file is written.
  EXPECT_EQ(read_text(prefs_file), R"({"dart_3d":fal)");
  EXPECT_EQ(read_text(pointer), config.string());
}

}  // namespace
}  // namespace kv77
