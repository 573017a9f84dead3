/*
 * Turns a runtime calibration reply into the native configuration and writes it, together with the
 * calibration reports, into the calibration folder. build_native_config first checks that there
 * are three accepted reports and a folder text. It then hashes the three reference pictures named
 * by reference_image_paths and merges the fixed ring geometry into the base configuration. A
 * recognised lens pipeline switches the geometry and method and requires three camera models. Any
 * failed check, read or write returns its error, and the steps after it do not run.
 */
#include "camera_setup/native_config.hpp"

#include <array>
#include <string_view>

#include "common/crypto.hpp"
#include "platform/files.hpp"

namespace kv77 {

namespace fs = std::filesystem;

namespace {

// Error texts returned as the failure of build_native_config.
constexpr std::string_view kReportsRequired = "Drei bestätigte Kalibrierungen erforderlich";
constexpr std::string_view kFolderMissing = "Kalibrierordner fehlt";
constexpr std::string_view kModelsRequired = "Drei Kameramodelle erforderlich";

// Board ring radii in millimetres, innermost first.
constexpr std::array<double, 6> kPlainRingRadii = {6.0, 16.75, 96.5, 106.5, 160.0, 170.0};
// Used instead of kPlainRingRadii only when the reply names a recognised lens pipeline.
constexpr std::array<double, 6> kLensRingRadii = {6.35, 15.9, 99.0, 107.0, 162.0, 170.0};
constexpr double kMissRadiusMm = 300.0;


// Gives a shared null for a non-object or a missing key, so callers can test the type without
// checking for the key first.
const Json& member(const Json& obj, std::string_view key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// True only for exactly three reports, each with a boolean "accepted" that is true; a missing or
// non-boolean flag counts as not accepted.
bool three_accepted(const Json& reports) {
  if (!reports.is_array() || reports.size() != 3) return false;
  for (const auto& report : reports) {
    const Json& accepted = member(report, "accepted");
    if (!accepted.is_boolean() || !accepted.get<bool>()) return false;
  }
  return true;
}

// The calibration method that goes with a lens pipeline, or nullptr for the plain branch.
const char* lens_method(const Json& lens_pipeline) {
  // Any other text, or a non-text value, keeps the RAW branch that build_native_config writes
  // first.
  if (!lens_pipeline.is_string()) return nullptr;
  const auto& text = lens_pipeline.get_ref<const std::string&>();
  if (text == "OPENCV_LENS_HOMOGRAPHY_V1") return "KORVANE77_MANUAL_REVIEWED";
  if (text == "OPENCV_PINHOLE_V1") return "KORVANE77_VISION_V1";
  return nullptr;
}

Json radii(const std::array<double, 6>& values) {
  Json out = Json::array();
  for (double v : values) out.push_back(v);
  return out;
}

}  // namespace

std::vector<fs::path> reference_image_paths(const fs::path& folder) {
  std::vector<fs::path> paths;
  for (int camera = 1; camera <= 3; ++camera) paths.push_back(folder / ("CAM_" + std::to_string(camera) + ".png"));
  return paths;
}

Result<std::vector<std::string>> hash_reference_files(const std::vector<fs::path>& paths) {
  std::vector<std::string> digests;
  for (const auto& path : paths) {
    auto bytes = read_file(path);
    if (!bytes) return fail(bytes.error());
    digests.push_back(sha256_hex(*bytes));
  }
  return digests;
}

Result<fs::path> build_native_config(const Json& base_config, const Json& calibration_reply) {
  const Json& reports = member(calibration_reply, "reports");
  if (!three_accepted(reports)) return fail(std::string(kReportsRequired));
  const Json& folder_value = member(calibration_reply, "folder");
  if (!folder_value.is_string()) return fail(std::string(kFolderMissing));
  const fs::path folder = folder_value.get<std::string>();

  // A base that is not an object carries no keys to keep.
  Json config = base_config.is_object() ? base_config : Json::object();

  // The digests come back in the same order as these paths, so "references" and "reference_sha256"
  // line up entry by entry.
  const auto references = reference_image_paths(folder);
  auto digests = hash_reference_files(references);
  if (!digests) return fail(digests.error());

  Json reference_texts = Json::array();
  for (const auto& path : references) reference_texts.push_back(path.string());
  config["references"] = std::move(reference_texts);
  config["reference_sha256"] = *digests;
  // Copied as it stands; a missing key stores null.
  config["calibrations"] = member(calibration_reply, "calibrations");
  config["ring_radii"] = radii(kPlainRingRadii);
  config["miss_radius_mm"] = kMissRadiusMm;
  // Read from the copied base, so a boolean from the base survives and anything else becomes true.
  const Json& surround = member(config, "surround_enabled");
  config["surround_enabled"] = surround.is_boolean() ? surround.get<bool>() : true;
  config["reference_review"] = "CONFIRMED_EMPTY";
  config["lens_pipeline"] = "RAW";
  config["calibration_method"] = "NATIVE_AUTO_WITH_SECTOR20";

  const Json& lens_pipeline = member(calibration_reply, "lens_pipeline");
  // For example "OPENCV_PINHOLE_V1" gives method "KORVANE77_VISION_V1", copies the models and
  // pipeline, and replaces the plain radii with the lens radii.
  if (const char* method = lens_method(lens_pipeline)) {
    const Json& models = member(calibration_reply, "camera_models");
    if (!models.is_array() || models.size() != 3) return fail(std::string(kModelsRequired));
    config["camera_models"] = models;
    config["lens_pipeline"] = lens_pipeline;
    config["calibration_method"] = method;
    config["ring_radii"] = radii(kLensRingRadii);
  }

  // Both files are replaced whole through a temporary sibling, so a power cut leaves the old or
  // the new file, never a torn one.
  if (auto st = replace_file_durably(folder / "calibration-quality.json", folder / "calibration-quality.tmp",
                                     to_pretty(reports));
      !st) {
    // The quality file is written first; if the configuration write below fails, the new quality
    // file stays in place.
    return fail(st.error());
  }
  const fs::path target = folder / "native-config.json";
  if (auto st = replace_file_durably(target, folder / "native-config.tmp", to_pretty(config)); !st) {
    return fail(st.error());
  }
  return target;
}

}  // namespace kv77
