#pragma once
// The account's settings object in "preferences.json": loading, saving, legal acceptance,
// workflow flags and the rules derived from it.
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/settings.hpp"
#include "preferences/profile.hpp"

namespace kv77 {

// Always a JSON object. Keys this service does not know survive every write.
using Preferences = Json;

// The legal terms version the account must have accepted.
inline constexpr std::string_view kLegalVersion = "2026-10-01";

// Reads the account's preferences ({} when there is no file; a file holding null counts as {}).
// A stored "active_config" is dropped and derived afresh from the active configuration pointer.
// Fails on a read or parse error and when the file holds a value that is not an object.
// Never creates a folder or a file.
Result<Preferences> load_preferences(const DataFolder& data_folder, std::string_view account_id);

// Writes the whole object pretty-printed to "preferences.tmp" and renames it over
// "preferences.json" (durably), creating the profile folder first.
Status save_preferences(const Profile& profile, const Preferences& preferences);

// Records acceptance of the current legal terms at the clock's Unix seconds and the share flag.
Status accept_legal(const DataFolder& data_folder, std::string_view account_id, bool share_samples,
                    const Clock& clock = system_clock());

// Stores the "auto_start" and "local_test" flags.
Status save_workflow(const DataFolder& data_folder, std::string_view account_id, bool auto_start,
                     bool local_test);

// True only when the current legal terms are accepted and sharing was chosen.
bool calibration_sharing_allowed(const Preferences& preferences);

// False for accounts not on the round-report list; for listed accounts the stored
// "record_reports" boolean, true when there is none.
bool record_reports_enabled(std::string_view account_id, const Preferences& preferences,
                            const std::vector<std::string>& report_accounts = settings().report_accounts);

}  // namespace kv77
