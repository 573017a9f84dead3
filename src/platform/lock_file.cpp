#include "platform/lock_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/files.hpp"

namespace kv77 {

LockFile::LockFile(LockFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<LockFile> LockFile::acquire(const std::filesystem::path& path) {
  // The system's text is the error's message; what failed and the
  // path are its cause. O_NONBLOCK: whatever stands in the file's place never blocks the start.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return fail(file_error(errno, "Lock-Datei kann nicht geöffnet werden", path));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(file_error(err, "Lock-Datei ist belegt", path));
  }
  return LockFile(fd);
}

std::filesystem::path lock_file_path(const std::filesystem::path& journal) {
  std::filesystem::path p = journal;
  p.replace_extension("service.lock");
  return p;
}

}  // namespace kv77
