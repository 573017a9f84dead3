#pragma once
// Where an account's files lie: the data folder, the account's profile folder, and the
// reset and removal of a profile.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"

namespace kv77 {

// The folder of the journal file (empty: the working folder). Holds "profiles" and the
// older global "active-config.txt".
using DataFolder = std::filesystem::path;

// "profiles" / the SHA-256 hex of the account id, inside the data folder.
using Profile = std::filesystem::path;

inline constexpr std::string_view kSignInFirst = "Bitte zuerst anmelden";
inline constexpr std::string_view kProfilePathInvalid = "Profilpfad ungültig";

// The data folder of a journal path: its folder part, empty when it has none.
DataFolder data_folder_of(const std::filesystem::path& journal_path);

// The account's profile folder (not created). Fails with "Bitte zuerst anmelden" for an empty id.
Result<Profile> profile_dir(const DataFolder& data_folder, std::string_view account_id);

// Creates the profile folder with all missing parents; new folder entries are flushed to disk.
Status create_profile_folder(const Profile& profile);

// True when `path` lies strictly below `folder`, compared by whole components after
// lexical normalisation ("profiles/x" is below "profiles", "profilesx/y" is not).
bool path_within(const std::filesystem::path& folder, const std::filesystem::path& path);

// Moves the account's "preferences.json", "active-config.txt" and "calibrations" into a new
// "reset-backup-<unix seconds>" folder of the profile (never overwriting anything there) and
// writes fresh preferences that ignore the older global pointer. Returns the backup folder.
Result<std::filesystem::path> reset_profile(const DataFolder& data_folder, std::string_view account_id,
                                            const Clock& clock = system_clock());

// Removes the account's profile folder with everything in it; done when there is none.
Status delete_profile(const DataFolder& data_folder, std::string_view account_id);

}  // namespace kv77
