#pragma once
// Creating a new file below a trusted folder without ever following a symbolic link on the way:
// each folder below the base is opened relative to its parent with O_NOFOLLOW, and the file is
// created with O_EXCL | O_NOFOLLOW, so a link or any other kind of entry in its place is refused.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kv77 {

// Creates the file `name` in base / folders[0] / folders[1] / ... with `bytes`, creating the
// missing folders (each new folder entry flushed to disk), and flushes the file and its folder.
// The base itself may be reached through links; nothing below it is. Fails with the system's
// text (strerror) when a folder or the file cannot be made: a link in place of a folder or the
// file ("Too many levels of symbolic links"), a file in place of a folder ("Not a directory"),
// an existing file ("File exists"). A file that cannot be written whole is removed again.
Status create_new_file_below(const std::filesystem::path& base, const std::vector<std::string>& folders,
                             const std::string& name, std::string_view bytes);

}  // namespace kv77
