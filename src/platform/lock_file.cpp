#include "platform/lock_file.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return fail(Error("Lock-Datei kann nicht geöffnet werden: " + path.string(), {std::strerror(errno)}));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error("Lock-Datei ist belegt: " + path.string(), {std::strerror(err)}));
  }
  return LockFile(fd);
}

std::filesystem::path lock_file_path(const std::filesystem::path& journal) {
  std::filesystem::path p = journal;
  p.replace_extension("service.lock");
  return p;
}

}  // namespace kv77
