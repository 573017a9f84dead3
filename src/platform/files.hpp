#pragma once
// Durable file operations: whole-file replacement that survives a power cut, no-replace moves.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kv77 {

// Writes `bytes` to `temp` (a sibling of `target`), flushes it to disk, renames it over `target`
// and flushes the folder. The old or the new file survives; never a torn one.
Status replace_file_durably(const std::filesystem::path& target, const std::filesystem::path& temp,
                            std::string_view bytes);

// Creates `path` with `bytes` (failing when it exists), flushed to disk with its folder.
Status create_file_durably(const std::filesystem::path& path, std::string_view bytes);

// Moves `from` to `to` and fails when `to` exists (never overwrites).
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a folder's entries to disk.
Status sync_folder(const std::filesystem::path& folder);

// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace kv77
