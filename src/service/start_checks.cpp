/*
 * Three checks on a start configuration, each returning its first failure as text and succeeding
 * when its inputs are absent. Device resolution opens a native engine just to list the cameras and
 * writes the matched bindings into "devices". The digest check re-hashes each of three reference
 * pictures and compares the result with the stored digests. The review check requires a review on
 * an empty board and a known lens pipeline.
 */
#include "service/start_checks.hpp"

#include "camera_setup/native_config.hpp"
#include "native/native_bridge.hpp"
#include "preferences/camera_binding.hpp"

namespace kv77 {

Status resolve_devices(const std::filesystem::path& library_path, Json& config) {
  auto bindings = config.find("device_bindings");
  // Missing or non-array bindings leave the configuration unchanged and succeed.
  if (bindings == config.end() || !bindings->is_array()) return {};
  auto engine = open_native_engine(library_path);
  if (!engine) return fail(engine.error());
  auto devices = engine->enumerate_capture_devices();
  if (!devices) return fail(devices.error());
  auto resolved = resolve_camera_bindings(*devices, *bindings);
  if (!resolved) return fail(resolved.error());
  config["devices"] = std::move(*resolved);
  return {};
}

Status check_reference_digests(const Json& config) {
  auto digests = config.find("reference_sha256");
  if (digests == config.end() || !digests->is_array()) return {};
  // Exactly three digests are required, so two digests fail here before any file is read.
  if (digests->size() != 3) return fail("REFERENCE_HASHES_INVALID");
  auto references = config.find("references");
  for (std::size_t i = 0; i < 3; ++i) {
    const Json* path = nullptr;
    if (references != config.end() && references->is_array() && i < references->size()) path = &(*references)[i];
    if (path == nullptr || !path->is_string()) return fail("REFERENCE_PATH_MISSING");
    // One picture at a time, so that a missing path later in the list is reported in its turn.
    auto digest = hash_reference_files({path->get<std::string>()});
    if (!digest) return fail(digest.error());
    const Json& expected = (*digests)[i];
    if (!expected.is_string() || expected.get_ref<const std::string&>() != digest->front()) {
      return fail("REFERENCE_CHANGED_AFTER_REVIEW");
    }
  }
  return {};
}

Status check_review_and_lens(const Json& config) {
  const auto review = json_string(config, "reference_review");
  const auto lens = json_string(config, "lens_pipeline");
  // A missing "reference_review" gives nullopt, which never equals the engaged optional, so it
  // counts as unreviewed.
  const bool reviewed = review == std::optional<std::string>("CONFIRMED_EMPTY");
  const bool lens_ok = lens && (*lens == "RAW" || *lens == "OPENCV_PINHOLE_V1" || *lens == "OPENCV_LENS_HOMOGRAPHY_V1");
  if (!reviewed || !lens_ok) return fail("REFERENCE_OR_LENS_NOT_SUPPORTED");
  return {};
}

}  // namespace kv77
