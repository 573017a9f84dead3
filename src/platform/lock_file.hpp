#pragma once
// Exclusive lock file held for the whole run; never written or deleted.
#include <filesystem>
#include <memory>

#include "common/error.hpp"

namespace kv77 {

class LockFile {
 public:
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  ~LockFile();

  // Opens (creating when missing, never truncating) and locks the file exclusively without waiting.
  static Result<LockFile> acquire(const std::filesystem::path& path);

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The journal path with its last extension replaced by "service.lock" (added when there is none).
std::filesystem::path lock_file_path(const std::filesystem::path& journal);

}  // namespace kv77
