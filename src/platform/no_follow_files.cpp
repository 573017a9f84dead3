/*
 * Walks down from the base folder by descriptor: each named folder is opened relative to the one
 * before it and created when missing. The file is then created exclusively in the last folder,
 * written and flushed, and removed again when writing or closing it fails. Fd owns every
 * descriptor, so each early return closes them. Each new folder entry and the new file entry are
 * flushed through their parent's descriptor.
 */
#include "platform/no_follow_files.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv77 {

namespace {

// Turns an errno value into a failure whose message is the system's text for it.
std::unexpected<Error> sys_fail(int err) { return fail(std::strerror(err)); }

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Closes the descriptor it holds before taking over the other one, which is left at -1. This is
  // what closes each parent folder as the walk moves down.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Accepts only a single entry name, so a part can never climb out (".."), stay in place ("."), or
// reach into another folder ("/"). An embedded NUL would make c_str() name a shorter entry.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The folder `name` inside `parent`, created when missing; never a link.
Result<int> open_or_make_folder(int parent, const std::string& name) {
  // Two rounds. If the first round makes the folder, the second opens it. If another process makes
  // it meanwhile, the second round opens or refuses that one. If it vanishes again, the result is
  // ENOENT.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == ENOTDIR) {
      // With O_DIRECTORY a link is refused as "not a directory"; name it for what it is.
      struct stat st {};
      if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return sys_fail(ELOOP);
      }
      return sys_fail(ENOTDIR);
    }
    if (errno != ENOENT) return sys_fail(errno);
    if (::mkdirat(parent, name.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;  // made by someone else meanwhile: open it (or refuse it) above
      return sys_fail(errno);
    }
    // Flushes the parent so the new folder entry survives a crash before anything is created in
    // it.
    if (::fsync(parent) != 0) return sys_fail(errno);
  }
  return sys_fail(ENOENT);
}

// Retries on EINTR and continues after short writes. The file is flushed even when `bytes` is
// empty.
Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return sys_fail(errno);
  return {};
}

}  // namespace

Status create_new_file_below(const std::filesystem::path& base, const std::vector<std::string>& folders,
                             const std::string& name, std::string_view bytes) {
  if (!plain_name(name)) return sys_fail(EINVAL);
  const std::filesystem::path start = base.empty() ? std::filesystem::path(".") : base;
  // The base is opened without O_NOFOLLOW, so only the base itself may be reached through a link.
  Fd folder(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return sys_fail(errno);
  for (const auto& part : folders) {
    if (!plain_name(part)) return sys_fail(EINVAL);
    auto next = open_or_make_folder(folder.get(), part);
    if (!next) return fail(next.error());
    folder = Fd(*next);
  }
  Fd file(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) return sys_fail(errno);
  auto written = write_all(file.get(), bytes);
  // Closed explicitly so a close error is seen. It replaces only a success, so an earlier write
  // error is kept.
  const int fd = file.release();
  if (::close(fd) != 0 && written) written = sys_fail(errno);
  if (!written) {
    ::unlinkat(folder.get(), name.c_str(), 0);
    return written;
  }
  // Makes the new file entry itself durable. A failure here leaves the complete file in place.
  if (::fsync(folder.get()) != 0) return sys_fail(errno);
  return {};
}

}  // namespace kv77
