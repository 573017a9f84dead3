/*
 * Locates, creates, resets and removes an account's profile folder, which lies at
 * "profiles"/<SHA-256 hex of the account id> inside the data folder. Every operation starts from
 * profile_dir, which rejects only an empty id. create_profile_folder flushes the two parent
 * folders whenever it made new entries. reset_profile moves the account's files into a backup
 * folder named by the second and then writes fresh preferences. delete_profile first confirms with
 * path_within that the computed folder lies below "profiles".
 */
#include "preferences/profile.hpp"

#include <array>
#include <system_error>
#include <vector>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "platform/files.hpp"
#include "preferences/preferences.hpp"
#include "preferences/utf8_text.hpp"

namespace kv77 {

namespace fs = std::filesystem;

namespace {

// The split is lexical only: symlinks are not resolved, "a/./b/../c" gives [a, c], and the empty
// element from a trailing separator is skipped.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p.lexically_normal()) {
    if (!part.empty() && part != ".") out.push_back(part);
  }
  return out;
}

// A profile path with no parent part would give an empty path, so "." stands for the working
// folder.
fs::path folder_or_dot(const fs::path& p) { return p.empty() ? fs::path(".") : p; }

}  // namespace

DataFolder data_folder_of(const fs::path& journal_path) { return journal_path.parent_path(); }

Result<Profile> profile_dir(const DataFolder& data_folder, std::string_view account_id) {
  if (account_id.empty()) return fail(std::string(kSignInFirst));
  return data_folder / "profiles" / sha256_hex(account_id);
}

Status create_profile_folder(const Profile& profile) {
  std::error_code ec;
  const bool created = fs::create_directories(profile, ec);
  if (ec) return fail(file_error(ec, "Ordner kann nicht angelegt werden", profile));
  if (created) {
    // Make the new entries themselves durable, not only the files later written inside.
    const fs::path profiles = profile.parent_path();
    // Syncs "profiles" and then the data folder. Both syncs run only when something was created;
    // an existing profile skips them.
    if (auto st = sync_folder(folder_or_dot(profiles)); !st) return st;
    if (auto st = sync_folder(folder_or_dot(profiles.parent_path())); !st) return st;
  }
  return {};
}

bool path_within(const fs::path& folder, const fs::path& path) {
  const auto base = components(folder);
  const auto full = components(path);
  // Equal paths do not count, because a folder is not strictly below itself.
  if (full.size() <= base.size()) return false;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (base[i] != full[i]) return false;
  }
  // A ".." left after normalisation climbs out of the folder.
  for (std::size_t i = base.size(); i < full.size(); ++i) {
    if (full[i] == "..") return false;
  }
  return true;
}

Result<fs::path> reset_profile(const DataFolder& data_folder, std::string_view account_id, const Clock& clock) {
  auto profile = profile_dir(data_folder, account_id);
  if (!profile) return fail(profile.error());
  // The name has one-second resolution, so two resets in the same second share one backup folder.
  const fs::path backup = *profile / ("reset-backup-" + std::to_string(clock.unix_millis() / 1000));
  // The backup path is stored as text in the new preferences; refuse before anything moves
  // rather than store a path that no longer names the folder.
  if (!is_valid_utf8(backup.string())) {
    return fail("Pfad des Sicherungsordners ist kein gültiger Unicode-Text");
  }
  if (auto st = create_profile_folder(*profile); !st) return fail(st.error());

  std::error_code ec;
  fs::create_directory(backup, ec);  // an existing folder (a reset in the same second) is used as it is
  if (ec) return fail(file_error(ec, "Ordner kann nicht angelegt werden", backup));
  // Flushes the new backup folder entry before anything is moved into it.
  if (auto st = sync_folder(*profile); !st) return fail(st.error());

  static constexpr std::array<std::string_view, 3> kMoved = {"preferences.json", "active-config.txt",
                                                             "calibrations"};
  for (std::string_view name : kMoved) {
    const fs::path from = *profile / name;
    // Uses symlink_status, so an entry that is a symlink is checked and moved as the link itself.
    const auto st = fs::symlink_status(from, ec);
    if (st.type() == fs::file_type::not_found) continue;
    if (ec) return fail(file_error(ec, "Datei kann nicht geprüft werden", from));
    // Never overwrite: whatever an earlier reset put into the same folder stays.
    if (auto moved = rename_no_replace(from, backup / name); !moved) return fail(moved.error());
  }

  Json fresh = Json::object();
  // Stops read_active_config from falling back to the data folder's older global pointer after the
  // reset.
  fresh["legacy_config_ignored"] = true;
  fresh["reset_backup"] = backup.string();
  if (auto st = save_preferences(*profile, fresh); !st) return fail(st.error());
  return backup;
}

Status delete_profile(const DataFolder& data_folder, std::string_view account_id) {
  auto profile = profile_dir(data_folder, account_id);
  if (!profile) return fail(profile.error());
  if (!path_within(data_folder / "profiles", *profile)) return fail(std::string(kProfilePathInvalid));

  std::error_code ec;
  // Uses symlink_status, so a profile that is a symlink is seen as the link, and remove_all
  // removes the link rather than the folder it points to.
  const auto st = fs::symlink_status(*profile, ec);
  if (st.type() == fs::file_type::not_found) return {};
  if (ec) return fail(file_error(ec, "Ordner kann nicht geprüft werden", *profile));
  fs::remove_all(*profile, ec);
  if (ec) return fail(file_error(ec, "Ordner kann nicht entfernt werden", *profile));
  return {};
}

}  // namespace kv77
