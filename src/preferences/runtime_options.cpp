/*
 * Merges a patch of runtime options into the stored preferences, and derives the options a board
 * start uses. save_runtime_options copies only boolean values of the listed keys and a "settle_ms"
 * of 100 or 200, then saves. start_runtime_options reads the stored values back, filling in
 * defaults.
 */
#include "preferences/runtime_options.hpp"

#include <array>

#include "preferences/preferences.hpp"

namespace kv77 {

namespace {

// Only these keys are copied from a patch; every other key in it is ignored.
// "share_calibration_samples" and "record_reports" are accepted here but not read by
// start_runtime_options.
constexpr std::array<std::string_view, 7> kBooleanOptions = {
    "dart_3d",     "adaptive_threshold", "plant_mode", "auto_realign", "lock_camera", "share_calibration_samples",
    "record_reports"};

bool stored_bool(const Json& prefs, std::string_view key, bool fallback) {
  if (!prefs.is_object()) return fallback;
  auto it = prefs.find(key);
  return it != prefs.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

Result<Json> save_runtime_options(const DataFolder& data_folder, std::string_view account_id, const Json& patch) {
  auto profile = profile_dir(data_folder, account_id);
  if (!profile) return fail(profile.error());
  auto prefs = load_preferences(data_folder, account_id);
  if (!prefs) return fail(prefs.error());

  Json applied = Json::object();
  if (patch.is_object()) {
    for (std::string_view key : kBooleanOptions) {
      auto it = patch.find(key);
      if (it != patch.end() && it->is_boolean()) {
        (*prefs)[std::string(key)] = *it;
        applied[std::string(key)] = *it;
      }
    }
  }
  // A negative or non-integer "settle_ms" is skipped silently. When a bad value fails, booleans
  // already set in *prefs are discarded, because the return comes before save_preferences.
  if (auto settle = json_non_negative_int(patch, "settle_ms")) {
    if (*settle != 100 && *settle != 200) return fail("Ruhezeit nur 100 oder 200 ms");
    (*prefs)["settle_ms"] = *settle;
    applied["settle_ms"] = *settle;
  }

  // The file is saved even when the patch applied nothing, which rewrites it as it was loaded.
  if (auto st = save_preferences(*profile, *prefs); !st) return fail(st.error());
  return applied;
}

RuntimeOptions start_runtime_options(const Json& preferences, std::string_view account_id,
                                     std::string_view admin_account) {
  RuntimeOptions o;
  o.dart_3d = stored_bool(preferences, "dart_3d", true);
  o.lock_camera = stored_bool(preferences, "lock_camera", true);
  o.auto_realign = stored_bool(preferences, "auto_realign", true);
  o.plant_mode = stored_bool(preferences, "plant_mode", false);
  // An empty account id never qualifies, even when admin_account is empty too.
  o.adaptive_threshold = !account_id.empty() && account_id == admin_account &&
                         stored_bool(preferences, "adaptive_threshold", false);
  // Stored values are not checked again: a hand-edited 150 passes through, and only a missing or
  // non-integer value gives 200.
  o.settle_ms = json_non_negative_int(preferences, "settle_ms").value_or(200);
  return o;
}

}  // namespace kv77
