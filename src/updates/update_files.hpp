#pragma once
// Files of the update component: a streaming SHA-256, the "updates" folder opened as a real
// folder (never through a link), part files created exclusively, the verified move to the
// installer name, the removal of part files left by earlier runs, the re-verification of an
// installer and the compact-attempt marker.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kv77 {

// Block size for reading and hashing files.
inline constexpr std::size_t kUpdateBlockSize = 65'536;

// SHA-256 fed block by block.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void add(std::string_view bytes);
  std::string hex();  // 64 lower-case hex digits; ends the stream

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The SHA-256 of an open file descriptor read from its current position to the end in blocks of
// kUpdateBlockSize; a read failure gives the operating system's text.
Result<std::string> sha256_of_fd(int fd);

// The SHA-256 of a file; open and read failures give the operating system's text.
Result<std::string> sha256_of_file(const std::filesystem::path& path);

// The "updates" folder of a data folder, opened as a folder. Every file operation goes through
// this handle with names checked by check_update_file_name, so nothing the cloud sends can
// reach a path outside it, and a link put in the folder's place is refused.
class UpdatesFolder {
 public:
  // Opens the folder; with `create` it is made first with any missing parents. Fails with the
  // operating system's text (a link or a file in its place: "Not a directory").
  static Result<UpdatesFolder> open(const std::filesystem::path& data_folder, bool create);

  UpdatesFolder(UpdatesFolder&& other) noexcept;
  UpdatesFolder& operator=(UpdatesFolder&& other) noexcept;
  UpdatesFolder(const UpdatesFolder&) = delete;
  UpdatesFolder& operator=(const UpdatesFolder&) = delete;
  ~UpdatesFolder();

  const std::filesystem::path& path() const { return path_; }

  // Creates a new file for writing (never an existing one, never through a link).
  Result<int> create_exclusive(std::string_view name) const;
  // Opens an existing regular file for reading, not through a link.
  Result<int> open_for_reading(std::string_view name) const;
  // Renames within the folder, replacing a file of the new name; then flushes the folder.
  Status rename_replacing(std::string_view from, std::string_view to) const;
  // Removes a file; errors are ignored.
  void remove(std::string_view name) const;
  // True when an entry of that name exists (any kind, links not followed).
  bool exists(std::string_view name) const;
  // Writes a small file directly (created or emptied, never through a link).
  Status write_small(std::string_view name, std::string_view bytes) const;
  // Removes the part files directly in the folder (names accepted by is_part_file_name): regular
  // files, and links themselves, never what they point to. Folders and other kinds of entry of
  // such a name and all other names stay; a removal that fails is ignored.
  void remove_part_files() const;

 private:
  UpdatesFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

// Removes the part files that downloads of earlier runs left in the "updates" folder (a service
// ended during a download). Called at start-up, before this run starts any download: later on, a
// download of a replaced Updater may still be writing its part file. Never fails.
void remove_stale_part_files(const std::filesystem::path& data_folder);

// Whether the installer at `path` (inside the "updates" folder) is still exactly the file of the
// offer: its size equals "file_size" and its SHA-256 "file_hash" (ASCII case ignored), else
// "Update-Datei geändert". Open and read failures give the operating system's text.
Status verify_update_file(const std::filesystem::path& path, const Json& offer);

// Writes the compact-attempt marker (the single byte "1").
Status write_compact_attempt_marker(const std::filesystem::path& data_folder, std::string_view version);

// The operating system's text for an errno value.
std::string os_error_text(int err);

}  // namespace kv77
