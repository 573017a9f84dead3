/*
 * Serves the calibration commands of the dispatcher. The snapshot commands put a fresh folder
 * under the account's profile into the request and remember it, with its owner, as the current
 * sample. "calibrate" passes the request to the runtime and, when the runtime rejects the
 * calibration, may hand that remembered folder to an upload hook. Save and activate write the
 * account's active configuration. The remembered sample (folder, owner and uploaded set) lives in
 * ServiceState and is dropped by forget_calibration_sample_of_other_account when the account
 * changes; the file also holds the date helper and the upload metadata builder.
 */
#include "service/calibration_commands.hpp"

#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <limits>

#include "camera_setup/native_config.hpp"
#include "common/crypto.hpp"
#include "platform/files.hpp"
#include "preferences/active_config.hpp"
#include "preferences/camera_settings.hpp"
#include "preferences/preferences.hpp"
#include "preferences/profile.hpp"

namespace kv77 {

namespace fs = std::filesystem;

namespace {

// These texts are returned unchanged as the command's failure when the request lacks a required
// flag or key.
constexpr std::string_view kQuickNeedsEmpty = "Schnellkalibrierung bestätigt ein leeres Board. Bitte alle Pfeile entfernen.";
constexpr std::string_view kSetupNeedsEmpty = "Bitte erst alle Pfeile entfernen und das leere Board bestätigen";
constexpr std::string_view kAutomaticUnsafe =
    "Schnellkalibrierung benötigt ein bestätigtes Leerbild und drei gültige automatische Kalibrierungen. "
    "Manuelle Änderungen bitte im Einrichtungsassistenten prüfen und speichern.";
constexpr std::string_view kNotReviewed = "Bitte die Spinnenüberlagerung aller drei Kameras prüfen";
constexpr std::string_view kPathMissing = "Kalibrierpfad fehlt";
constexpr std::string_view kNotConfirmedEmpty = "Leerbilder zuerst bestätigen";

// Looks up a key without throwing: a non-object or a missing key yields one shared static null, so
// chains like member(member(reply, ...), ...) stay valid for any reply shape.
const Json& member(const Json& obj, std::string_view key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}


// A read error is passed on as it is; otherwise the result is whatever parse_json gives for the
// text, including its parse failure.
Result<Json> read_json_file(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return fail(text.error());
  return parse_json(*text);
}

Result<Json> forward(ServiceState& state, const Json& request) { return state.runtime.call(request); }

// The folder of the profile where the account's calibrations lie.
Result<fs::path> calibrations_folder(const ServiceState& state, const std::string& account) {
  auto profile = profile_dir(state.data_folder, account);
  if (!profile) return fail(profile.error());
  return *profile / "calibrations";
}

// A new snapshot folder ("quick-" or "setup-" and a new UUID) becomes the request's "folder" and
// the calibration sample folder of this run, before the runtime is asked.
Result<Json> take_snapshot(ServiceState& state, Json& request, const std::string& account, const char* prefix) {
  auto calibrations = calibrations_folder(state, account);
  if (!calibrations) return fail(calibrations.error());
  // Joining the prefix and uuid_v4() gives each snapshot its own folder, so earlier snapshots are
  // not overwritten.
  const fs::path folder = *calibrations / (prefix + uuid_v4());
  request["folder"] = folder.string();
  // Folder and owner are recorded before the runtime call, so they stay remembered whatever the
  // runtime replies; a later rejected "calibrate" uses them.
  state.calibration_samples.folder = folder;
  state.calibration_samples.owner = account;
  return forward(state, request);
}

Result<Json> quick_snapshot(ServiceState& state, Json& request, const std::string& account) {
  // Without a true empty_confirmed no folder is made, and the remembered sample stays as it was.
  if (!json_true(request, "empty_confirmed")) return fail(std::string(kQuickNeedsEmpty));
  return take_snapshot(state, request, account, "quick-");
}

Result<Json> calibration_snapshot(ServiceState& state, Json& request, const std::string& account) {
  // The seed is looked up before the empty check, so failing to load the preferences fails the
  // command even when empty_confirmed is missing.
  if (json_true(request, "seed_saved")) {
    auto prefs = load_preferences(state.data_folder, account);
    if (!prefs) return fail(prefs.error());
    // The saved calibration seeds the wizard only while it was made with the cameras in use.
    if (auto active = json_string(*prefs, "active_config")) {
      // An unreadable seed file, or one made for other camera settings, is skipped silently, and
      // the snapshot then runs without a seed.
      auto seed = read_json_file(*active);
      if (seed && camera_settings_match(state.runtime_config, *seed)) request["seed"] = std::move(*seed);
    }
  }
  if (!json_true(request, "empty_confirmed")) return fail(std::string(kSetupNeedsEmpty));
  return take_snapshot(state, request, account, "setup-");
}

// Starts the upload of the remembered sample after a calibration the runtime rejected, once per
// folder and run, when the account shares calibration samples.
void maybe_start_sample_upload(ServiceState& state, const Json& request, const Json& reply,
                               const std::string& account) {
  // A request carrying an "x" key never starts an upload.
  if (request.is_object() && request.contains("x")) return;
  const Json& accepted = member(member(reply, "calibration"), "accepted");
  // Only an explicit false counts as rejected; a missing, non-boolean or true "accepted" returns
  // here.
  if (!accepted.is_boolean() || accepted.get<bool>()) return;
  auto& samples = state.calibration_samples;
  if (!samples.folder) return;
  // Only a sample the signed-in account took, inside its own profile, is ever uploaded.
  if (samples.owner != account) return;
  auto calibrations = calibrations_folder(state, account);
  if (!calibrations || !path_within(*calibrations, *samples.folder)) return;
  auto prefs = load_preferences(state.data_folder, account);
  if (!prefs || !calibration_sharing_allowed(*prefs)) return;
  // The uploaded set allows one start per folder, and it is not cleared when the sample is
  // forgotten.
  if (samples.uploaded.contains(*samples.folder)) return;
  // Without an upload hook nothing happens, and the folder is not marked.
  if (!state.start_calibration_upload) return;

  const fs::path folder = *samples.folder;
  // The folder is marked before the hook runs, so a second rejected calibration of the same folder
  // cannot start it again; the catch below unmarks it.
  samples.uploaded.insert(folder);
  Json metadata = calibration_sample_metadata(reply, state.runtime_config, today_iso_date(state.clock));
  try {
    state.start_calibration_upload(state.data_folder, folder, std::move(metadata));
  } catch (const std::exception&) {
    // The upload could not be started (no thread to be had): the reply does not depend on it,
    // and a later rejected calibration may try this folder again.
    samples.uploaded.erase(folder);
  }
}

// The upload check runs only on a successful runtime reply; the reply is returned unchanged either
// way.
Result<Json> calibrate(ServiceState& state, const Json& request, const std::string& account) {
  auto reply = forward(state, request);
  if (reply) maybe_start_sample_upload(state, request, *reply, account);
  return reply;
}

Result<Json> calibration_save(ServiceState& state, const Json& request, const std::string& account) {
  // The runtime is asked for its result before the review flags are checked, so a runtime failure
  // is reported first.
  auto result = state.runtime.call(Json{{"command", "calibration_result"}});
  if (!result) return fail(result.error());

  // With "automatic" true only automatic_safe matters; otherwise "reviewed" must be true.
  if (json_true(request, "automatic")) {
    if (!json_true(request, "automatic_safe")) return fail(std::string(kAutomaticUnsafe));
  } else if (!json_true(request, "reviewed")) {
    return fail(std::string(kNotReviewed));
  }

  auto path = build_native_config(state.runtime_config, *result);
  if (!path) return fail(path.error());
  auto config = read_json_file(*path);
  if (!config) return fail(config.error());

  // The runtime must accept the built config before anything is written for the account; if it
  // refuses, the camera settings and the active config stay as they were.
  if (auto prepared = state.runtime.call(Json{{"command", "calibration_prepare_start"}, {"config", *config}});
      !prepared) {
    return fail(prepared.error());
  }
  if (auto st = save_camera_settings(state.data_folder, account, state.runtime_config); !st) return fail(st.error());
  // This runs after the camera settings were saved, so if it fails, the new settings stay saved
  // while the active config still names the earlier file.
  if (auto st = set_active_config(state.data_folder, account, path->string()); !st) return fail(st.error());
  return Json{{"path", path->string()}};
}

Result<Json> activate_calibration(ServiceState& state, const Json& request, const std::string& account) {
  const auto path = json_string(request, "path");
  if (!path) return fail(std::string(kPathMissing));
  auto config = read_json_file(*path);
  if (!config) return fail(config.error());
  // A missing or non-string reference_review gives an empty optional, which also fails here.
  if (json_string(*config, "reference_review") != std::optional<std::string>("CONFIRMED_EMPTY")) {
    return fail(std::string(kNotConfirmedEmpty));
  }
  if (auto st = set_active_config(state.data_folder, account, *path); !st) return fail(st.error());
  return Json{{"saved", true}};
}

}  // namespace

// A linear search over the six names that run_calibration_command dispatches.
bool is_calibration_command(const std::string& command) {
  static constexpr std::array<std::string_view, 6> kNames{"quick_snapshot",     "calibration_snapshot",
                                                          "manual_calibration", "calibrate",
                                                          "calibration_save",   "activate_calibration"};
  for (auto n : kNames)
    if (n == command) return true;
  return false;
}

Result<Json> run_calibration_command(ServiceState& state, Json& request, const std::string& command,
                                     const CloudStateCopy& cloud) {
  // Without a cloud session the copy is empty, so the account is the empty string.
  const std::string& account = cloud.owner;
  if (command == "quick_snapshot") return quick_snapshot(state, request, account);
  if (command == "calibration_snapshot") return calibration_snapshot(state, request, account);
  if (command == "manual_calibration") return forward(state, request);
  if (command == "calibrate") return calibrate(state, request, account);
  if (command == "calibration_save") return calibration_save(state, request, account);
  if (command == "activate_calibration") return activate_calibration(state, request, account);
  // Reached only for a name outside the six of is_calibration_command.
  return fail("UNKNOWN_COMMAND");
}

std::string iso_date_from_unix_seconds(std::int64_t seconds) {
  // Days since 1970 turned into a proleptic Gregorian date (eras of 400 years from 0000-03-01).
  const std::int64_t days = seconds < 0 ? 0 : seconds / 86400;
  // Traced for 0 seconds: days 0, z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, day 1,
  // month 1, year 369 + 1600 + 1 = 1970, giving "1970-01-01".
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March: 0 to 9 become March to December, and 10 and 11 become January and
  // February of the following year, hence the +1 for the year below.
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld", static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day));
  return text;
}

// Integer division drops the milliseconds before the date is formed.
std::string today_iso_date(const Clock& clock) { return iso_date_from_unix_seconds(clock.unix_millis() / 1000); }

Json calibration_sample_metadata(const Json& calibrate_reply, const Json& runtime_config,
                                 const std::string& created_day) {
  // The runtime counts cameras from 0, the sample from 1; a number that cannot take the 1 is null.
  Json camera = nullptr;
  const Json& reported = member(calibrate_reply, "camera");
  // The unsigned case is checked first. 0 becomes 1 and 2 becomes 3; a value at or above the int64
  // maximum, a float, a string or a missing camera stays null.
  if (reported.is_number_unsigned()) {
    const auto v = reported.get<std::uint64_t>();
    if (v < static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      camera = static_cast<std::int64_t>(v) + 1;
    }
  } else if (reported.is_number_integer()) {
    const auto v = reported.get<std::int64_t>();
    if (v < std::numeric_limits<std::int64_t>::max()) camera = v + 1;
  }
  const Json& calibration = member(calibrate_reply, "calibration");
  // Members missing from the reply or the runtime config appear as nulls under their keys, so the
  // object always has the same ten keys.
  return Json{{"app_version", "0.55.79"},
              {"camera", camera},
              {"created_day", created_day},
              {"geometry_valid", member(calibration, "geometry_valid")},
              {"height", member(runtime_config, "height")},
              {"image_space", "RAW_CAPTURE_PNG"},
              {"orientation_required", member(calibration, "orientation_required")},
              {"reason", member(calibration, "rejection")},
              {"schema", "korvane77-calibration-sample-v1"},
              {"width", member(runtime_config, "width")}};
}

void forget_calibration_sample_of_other_account(ServiceState& state) {
  auto& samples = state.calibration_samples;
  if (!samples.folder) return;
  // Without a cloud link the copy is empty, so the sample counts as signed out and is dropped.
  const CloudStateCopy cloud = state.cloud ? state.cloud->copy_state() : CloudStateCopy{};
  // While a sign-in is pending but not yet authenticated, the sample is kept.
  const bool signed_out = !cloud.authenticated && !cloud.auth_pending;
  const bool other_account = cloud.authenticated && cloud.owner != samples.owner;
  if (signed_out || other_account) {
    // Only the folder and the owner are cleared; the uploaded set keeps its folders.
    samples.folder.reset();
    samples.owner.clear();
  }
}

}  // namespace kv77
