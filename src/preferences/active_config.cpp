#include "preferences/active_config.hpp"

#include <system_error>

#include "platform/files.hpp"
#include "preferences/utf8_text.hpp"

namespace kv77 {

namespace fs = std::filesystem;

namespace {

// The pointer holds one path; a longer file is not a pointer.
constexpr std::size_t kMaxPointerBytes = std::size_t{1} << 20;

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

}  // namespace

Status set_active_config(const DataFolder& data_folder, std::string_view account_id, std::string_view path_text) {
  // A pointer holding a NUL could never be read back (see read_active_config): refused, so the
  // active configuration stays as it was.
  if (auto st = check_path_text(path_text); !st) return st;
  auto profile = profile_dir(data_folder, account_id);
  if (!profile) return fail(profile.error());
  if (auto st = create_profile_folder(*profile); !st) return st;
  return replace_file_durably(*profile / "active-config.txt", *profile / "active-config.tmp",
                              utf8_lossy(path_text));
}

std::optional<std::string> read_active_config(const DataFolder& data_folder, const Profile& profile,
                                              const Json& preferences) {
  fs::path pointer = profile / "active-config.txt";
  if (!is_regular(pointer) && !json_true(preferences, "legacy_config_ignored")) {
    pointer = data_folder / "active-config.txt";
  }
  // Only regular files are read: a pipe or device here must not block or flood the main thread.
  if (!is_regular(pointer)) return std::nullopt;
  auto bytes = read_regular_file(pointer, kMaxPointerBytes);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;

  const std::string_view text = trim_white_space(*bytes);
  // The text is used whole as a path; a NUL would cut it short and name another file.
  if (text.empty() || !check_path_text(text)) return std::nullopt;
  const std::string target(text);
  if (!is_regular(target)) return std::nullopt;
  return target;
}

}  // namespace kv77
