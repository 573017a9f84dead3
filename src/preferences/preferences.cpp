/*
 * Reads and writes the account's "preferences.json" object and layers small updates on it. Each
 * updater loads through load_preferences, sets its own keys and writes the whole object back with
 * save_preferences, so keys it does not touch are kept. The "active_config" key is never taken
 * from disk: each load replaces it with the value derived from the active pointer.
 */
#include "preferences/preferences.hpp"

#include <algorithm>
#include <system_error>

#include "platform/files.hpp"
#include "preferences/active_config.hpp"

namespace kv77 {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotAnObject = "preferences.json enthält kein JSON-Objekt";

Result<Preferences> read_stored(const fs::path& file) {
  std::error_code ec;
  const auto st = fs::status(file, ec);
  // Checked before the error code, so a missing file gives {} rather than a failure.
  if (st.type() == fs::file_type::not_found) return Json::object();
  if (ec) return fail(file_error(ec, "Datei kann nicht gelesen werden", file));
  // Anything but a regular file (a folder, a FIFO, a device) counts as no preferences.
  if (!fs::is_regular_file(st)) return Json::object();

  // Opened without blocking and read only while it is still a regular file.
  auto text = read_regular_file(file);
  if (!text) return fail(text.error());
  auto parsed = parse_json(*text);
  if (!parsed) return fail(parsed.error());
  // A file holding JSON null is treated like a missing one.
  if (parsed->is_null()) return Json::object();
  // Anything else that is not an object is refused rather than overwritten by the next writer.
  if (!parsed->is_object()) return fail(std::string(kNotAnObject));
  return std::move(*parsed);
}

}  // namespace

Result<Preferences> load_preferences(const DataFolder& data_folder, std::string_view account_id) {
  auto profile = profile_dir(data_folder, account_id);
  if (!profile) return fail(profile.error());
  auto prefs = read_stored(*profile / "preferences.json");
  if (!prefs) return prefs;
  // Dropped first, so a pointer that no longer names a regular file leaves no "active_config"
  // behind.
  prefs->erase("active_config");
  // Updaters that save this object write the derived path into the file; the next load discards it
  // again.
  if (auto active = read_active_config(data_folder, *profile, *prefs)) (*prefs)["active_config"] = *active;
  return prefs;
}

Status save_preferences(const Profile& profile, const Preferences& preferences) {
  // Refused here as well as in read_stored, so a non-object value never reaches disk.
  if (!preferences.is_object()) return fail(std::string(kNotAnObject));
  if (auto st = create_profile_folder(profile); !st) return st;
  return replace_file_durably(profile / "preferences.json", profile / "preferences.tmp", to_pretty(preferences));
}

Status accept_legal(const DataFolder& data_folder, std::string_view account_id, bool share_samples,
                    const Clock& clock) {
  auto profile = profile_dir(data_folder, account_id);
  if (!profile) return fail(profile.error());
  auto prefs = load_preferences(data_folder, account_id);
  if (!prefs) return fail(prefs.error());
  (*prefs)["legal_accepted_version"] = std::string(kLegalVersion);
  (*prefs)["legal_accepted_at"] = clock.unix_millis() / 1000;
  (*prefs)["share_calibration_samples"] = share_samples;
  return save_preferences(*profile, *prefs);
}

Status save_workflow(const DataFolder& data_folder, std::string_view account_id, bool auto_start,
                     bool local_test) {
  auto profile = profile_dir(data_folder, account_id);
  if (!profile) return fail(profile.error());
  auto prefs = load_preferences(data_folder, account_id);
  if (!prefs) return fail(prefs.error());
  (*prefs)["auto_start"] = auto_start;
  (*prefs)["local_test"] = local_test;
  return save_preferences(*profile, *prefs);
}

bool calibration_sharing_allowed(const Preferences& preferences) {
  // Acceptance of any other version, or of none, denies sharing even when the share flag is true.
  if (json_string(preferences, "legal_accepted_version") != kLegalVersion) return false;
  return json_true(preferences, "share_calibration_samples");
}

bool record_reports_enabled(std::string_view account_id, const Preferences& preferences,
                            const std::vector<std::string>& report_accounts) {
  if (std::find(report_accounts.begin(), report_accounts.end(), account_id) == report_accounts.end()) return false;
  // A listed account whose preferences are not an object, or that has no boolean "record_reports",
  // defaults to recording.
  if (!preferences.is_object()) return true;
  auto it = preferences.find("record_reports");
  if (it == preferences.end() || !it->is_boolean()) return true;
  return it->get<bool>();
}

}  // namespace kv77
