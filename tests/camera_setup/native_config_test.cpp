/*
 * Tests build_native_config, which takes a base configuration and a calibration reply. It refuses
 * a reply without three accepted reports, a text folder, readable reference pictures or three
 * camera models. Otherwise it writes native-config.json and calibration-quality.json into the
 * reply's folder. Each test gets a fresh temporary folder holding CAM_1.png to CAM_3.png with
 * known contents, so the reference digests are fixed. The written files are compared byte for byte
 * with pretty-printed text: sorted keys, two-space indent, no trailing newline. Refusal and
 * blocked-write cases check which old files survive.
 */
#include "camera_setup/native_config.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace kv77 {
namespace {

namespace fs = std::filesystem;

// SHA-256 of "picture of camera 1" to "3", as sha256sum prints them.
const char* kDigests[] = {"d5ce97e4dfc381e764e48df53ae351de2b3100fedfe22b5b87d16d56be977edb",
                          "1f51180e293f86d65b6cc53542b820049d2f0a3713ff67630431dd3ca754271d",
                          "75d0d7b4e4320b4d12f2f75998d4ec16c49364b94c9ef08783f351cc8016c969"};

// The file is read in binary mode, so the byte-for-byte comparisons see the exact line endings.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary ofstream creates or truncates the file and closes it at the end of the statement,
// so the text is on disk before the next call.
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class NativeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX of the template and creates the folder, so each test gets its
    // own folder and files.
    char tmpl[] = "/tmp/kv77-native-config-XXXXXX";
    folder = ::mkdtemp(tmpl);
    for (int i = 1; i <= 3; ++i) {
      // These three contents are what the digests in kDigests hash, in camera order.
      write_text(folder / ("CAM_" + std::to_string(i) + ".png"), "picture of camera " + std::to_string(i));
    }
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload of remove_all keeps teardown from throwing if the folder is already
    // gone.
    fs::remove_all(folder, ec);
  }

  // Extra keys such as error_px and note ride along. kQuality shows the quality file is this array
  // pretty-printed with the keys kept.
  Json reports() const {
    return Json::parse(R"([{"accepted":true,"camera":0,"error_px":0.25},{"accepted":true,"camera":1},
                           {"accepted":true,"camera":2,"note":"ok"}])");
  }
  // With no lens argument, the reply carries no "lens_pipeline", which selects the plain branch.
  // folder points at the test folder, so the outputs land there.
  Json reply(const Json& lens = nullptr) const {
    Json r = {{"reports", reports()},
              {"folder", folder.string()},
              {"calibrations", Json::parse("[[1,0,0],[0,1,0],[0,0,1.5]]")},
              {"camera_models", Json::parse(R"([{"f":1.5},{"f":2.5},{"f":3.5}])")}};
    if (!lens.is_null()) r["lens_pipeline"] = lens;
    return r;
  }
  // Text of the three reference entries as the pretty writer lays them out.
  std::string references_block() const {
    // Both branches write this same block: review CONFIRMED_EMPTY, the picture digests and the
    // picture paths in camera order. Sorted keys place it between miss_radius_mm and ring_radii.
    return "  \"reference_review\": \"CONFIRMED_EMPTY\",\n"
           "  \"reference_sha256\": [\n"
           "    \"" + std::string(kDigests[0]) + "\",\n"
           "    \"" + std::string(kDigests[1]) + "\",\n"
           "    \"" + std::string(kDigests[2]) + "\"\n"
           "  ],\n"
           "  \"references\": [\n"
           "    \"" + (folder / "CAM_1.png").string() + "\",\n"
           "    \"" + (folder / "CAM_2.png").string() + "\",\n"
           "    \"" + (folder / "CAM_3.png").string() + "\"\n"
           "  ],\n";
  }
  // The reply's calibrations are copied as they are. The float 1.5 stays 1.5 while the integers
  // stay integers.
  static constexpr const char* kCalibrations =
      "  \"calibrations\": [\n"
      "    [\n      1,\n      0,\n      0\n    ],\n"
      "    [\n      0,\n      1,\n      0\n    ],\n"
      "    [\n      0,\n      0,\n      1.5\n    ]\n"
      "  ],\n";
  // The exact bytes of calibration-quality.json: the reply's reports array, indented by two
  // spaces.
  static constexpr const char* kQuality =
      "[\n"
      "  {\n    \"accepted\": true,\n    \"camera\": 0,\n    \"error_px\": 0.25\n  },\n"
      "  {\n    \"accepted\": true,\n    \"camera\": 1\n  },\n"
      "  {\n    \"accepted\": true,\n    \"camera\": 2,\n    \"note\": \"ok\"\n  }\n"
      "]";

  fs::path folder;
};

// Without "lens_pipeline", the method is NATIVE_AUTO_WITH_SECTOR20, the pipeline RAW and the first
// set of ring radii is used. Base keys merge in sorted order, and both temporary files are gone
// afterwards.
TEST_F(NativeConfigTest, PlainBranchWritesBothFilesByteForByte) {
  // The base's own keys stay, its "camera_models" included; the reply's models are not copied.
  const Json base = Json::parse(
      R"({"camera_models":"kept","device_bindings":["a","b","c"],"fps":30,"height":720,"surround_enabled":false,"width":1280})");
  auto path = build_native_config(base, reply());
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_EQ(*path, folder / "native-config.json");

  const std::string expected = std::string("{\n  \"calibration_method\": \"NATIVE_AUTO_WITH_SECTOR20\",\n") +
                               kCalibrations +
                               "  \"camera_models\": \"kept\",\n"
                               "  \"device_bindings\": [\n    \"a\",\n    \"b\",\n    \"c\"\n  ],\n"
                               "  \"fps\": 30,\n"
                               "  \"height\": 720,\n"
                               "  \"lens_pipeline\": \"RAW\",\n"
                               "  \"miss_radius_mm\": 300.0,\n" +
                               references_block() +
                               "  \"ring_radii\": [\n    6.0,\n    16.75,\n    96.5,\n    106.5,\n    160.0,\n    170.0\n  ],\n"
                               "  \"surround_enabled\": false,\n"
                               "  \"width\": 1280\n"
                               "}";
  EXPECT_EQ(read_text(*path), expected);
  EXPECT_EQ(read_text(folder / "calibration-quality.json"), kQuality);
  EXPECT_FALSE(fs::exists(folder / "native-config.tmp"));
  EXPECT_FALSE(fs::exists(folder / "calibration-quality.tmp"));
}

// A lens branch copies the reply's camera_models and uses the second set of ring radii. A base
// without surround_enabled gets true.
TEST_F(NativeConfigTest, LensBranchWritesBothFilesByteForByte) {
  // A base without "surround_enabled" (here a null base) gets true.
  auto path = build_native_config(nullptr, reply("OPENCV_LENS_HOMOGRAPHY_V1"));
  ASSERT_TRUE(path.has_value()) << path.error().message;

  const std::string expected = std::string("{\n  \"calibration_method\": \"KORVANE77_MANUAL_REVIEWED\",\n") +
                               kCalibrations +
                               "  \"camera_models\": [\n"
                               "    {\n      \"f\": 1.5\n    },\n"
                               "    {\n      \"f\": 2.5\n    },\n"
                               "    {\n      \"f\": 3.5\n    }\n"
                               "  ],\n"
                               "  \"lens_pipeline\": \"OPENCV_LENS_HOMOGRAPHY_V1\",\n"
                               "  \"miss_radius_mm\": 300.0,\n" +
                               references_block() +
                               "  \"ring_radii\": [\n    6.35,\n    15.9,\n    99.0,\n    107.0,\n    162.0,\n    170.0\n  ],\n"
                               "  \"surround_enabled\": true\n"
                               "}";
  EXPECT_EQ(read_text(*path), expected);
  EXPECT_EQ(read_text(folder / "calibration-quality.json"), kQuality);
}

// The rows show that only exact, case-matching names select a lens branch. "RAW" or a non-text
// value falls back to the plain branch. A boolean surround_enabled in the base is kept, while a
// text "false" or a missing key gives true. Camera models are copied only in lens branches.
TEST_F(NativeConfigTest, LensPipelineSelectsMethodAndBranch) {
  struct Case {
    Json lens;
    Json base_surround;
    const char* method;
    const char* pipeline;
    bool models_copied;
    bool surround;
  };
  const Case cases[] = {
      {"OPENCV_PINHOLE_V1", true, "KORVANE77_VISION_V1", "OPENCV_PINHOLE_V1", true, true},
      {"opencv_pinhole_v1", "false", "NATIVE_AUTO_WITH_SECTOR20", "RAW", false, true},  // case matters
      {"RAW", false, "NATIVE_AUTO_WITH_SECTOR20", "RAW", false, false},
      {7, nullptr, "NATIVE_AUTO_WITH_SECTOR20", "RAW", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_compact(c.lens));
    Json base = Json::object();
    // A null base_surround means the key is left out of the base entirely.
    if (!c.base_surround.is_null()) base["surround_enabled"] = c.base_surround;
    auto path = build_native_config(base, reply(c.lens));
    ASSERT_TRUE(path.has_value()) << path.error().message;
    const Json config = Json::parse(read_text(*path));
    EXPECT_EQ(config["calibration_method"], c.method);
    EXPECT_EQ(config["lens_pipeline"], c.pipeline);
    EXPECT_EQ(config.contains("camera_models"), c.models_copied);
    EXPECT_EQ(config["surround_enabled"], c.surround);
  }
}

// Every refusal leaves the existing native-config.json and calibration-quality.json untouched and
// leaves no temporary file. A non-object reply reports the reports error, the first check the rows
// reach.
TEST_F(NativeConfigTest, RefusalsLeaveBothFilesAsTheyWere) {
  write_text(folder / "native-config.json", "old config");
  write_text(folder / "calibration-quality.json", "old quality");

  // Each row starts from a valid pinhole reply and makes one change, so exactly one rule fails.
  auto with = [&](auto change) {
    Json r = reply("OPENCV_PINHOLE_V1");
    change(r);
    return r;
  };
  struct Case {
    const char* what;
    Json reply;
    std::string error;
  };
  const Case cases[] = {
      {"reply not an object", Json::array(), "Drei bestätigte Kalibrierungen erforderlich"},
      {"no reports", with([](Json& r) { r.erase("reports"); }), "Drei bestätigte Kalibrierungen erforderlich"},
      {"four reports", with([](Json& r) { r["reports"].push_back(Json{{"accepted", true}}); }),
       "Drei bestätigte Kalibrierungen erforderlich"},
      {"accepted as text", with([](Json& r) { r["reports"][1]["accepted"] = "true"; }),
       "Drei bestätigte Kalibrierungen erforderlich"},
      {"one rejected", with([](Json& r) { r["reports"][2]["accepted"] = false; }),
       "Drei bestätigte Kalibrierungen erforderlich"},
      {"report not an object", with([](Json& r) { r["reports"][0] = true; }),
       "Drei bestätigte Kalibrierungen erforderlich"},
      {"no folder", with([](Json& r) { r.erase("folder"); }), "Kalibrierordner fehlt"},
      {"folder not a text", with([](Json& r) { r["folder"] = 5; }), "Kalibrierordner fehlt"},
      {"two camera models", with([](Json& r) { r["camera_models"].erase(2); }), "Drei Kameramodelle erforderlich"},
      {"models not an array", with([](Json& r) { r["camera_models"] = Json::object(); }),
       "Drei Kameramodelle erforderlich"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = build_native_config(Json::object(), c.reply);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.error);
  }

  // A reference picture that cannot be read: the system's own text, checked before the models.
  fs::remove(folder / "CAM_2.png");
  Json no_models = reply("OPENCV_PINHOLE_V1");
  no_models.erase("camera_models");
  auto missing = build_native_config(Json::object(), no_models);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, std::strerror(ENOENT));

  EXPECT_EQ(read_text(folder / "native-config.json"), "old config");
  EXPECT_EQ(read_text(folder / "calibration-quality.json"), "old quality");
  EXPECT_FALSE(fs::exists(folder / "native-config.tmp"));
}

// A directory named native-config.tmp makes the temporary write fail. The text may be EISDIR or
// EEXIST depending on how the open fails. The quality file already holds kQuality, so it is
// written before the configuration, which stays "old config".
TEST_F(NativeConfigTest, ReplacesThroughTheTemporaryFileAndKeepsTheOldOnFailure) {
  // A second calibration replaces both files whole.
  write_text(folder / "native-config.json", "old config");
  ASSERT_TRUE(build_native_config(Json::object(), reply()).has_value());
  EXPECT_EQ(Json::parse(read_text(folder / "native-config.json"))["lens_pipeline"], "RAW");

  // The configuration goes through "native-config.tmp": when that cannot be written the old
  // configuration survives whole beside the new quality file, and the error is the system's text.
  write_text(folder / "native-config.json", "old config");
  write_text(folder / "calibration-quality.json", "old quality");
  fs::create_directory(folder / "native-config.tmp");
  auto blocked = build_native_config(Json::object(), reply());
  ASSERT_FALSE(blocked.has_value());
  const std::string& text = blocked.error().message;
  EXPECT_TRUE(text == std::strerror(EISDIR) || text == std::strerror(EEXIST)) << text;
  EXPECT_EQ(read_text(folder / "native-config.json"), "old config");
  EXPECT_EQ(read_text(folder / "calibration-quality.json"), kQuality);
}

// reference_image_paths gives CAM_1 to CAM_3 in camera order. hash_reference_files returns their
// digests in the same order, and it fails as a whole with the ENOENT text when any one file is
// missing.
TEST_F(NativeConfigTest, ReferenceHelpers) {
  const auto paths = reference_image_paths(folder);
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], folder / "CAM_1.png");
  EXPECT_EQ(paths[2], folder / "CAM_3.png");

  auto digests = hash_reference_files(paths);
  ASSERT_TRUE(digests.has_value());
  EXPECT_EQ(*digests, (std::vector<std::string>{kDigests[0], kDigests[1], kDigests[2]}));

  auto missing = hash_reference_files({paths[0], folder / "CAM_9.png", paths[2]});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, std::strerror(ENOENT));
}

}  // namespace
}  // namespace kv77
