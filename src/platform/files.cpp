/*
 * Reads whole regular files and writes whole files with POSIX calls. A read goes through
 * open_regular, which opens without blocking and refuses anything but a regular file, then through
 * read_opened, which takes over the descriptor and reads up to a byte limit. A write goes through
 * write_new, which creates a file that must not exist, writes all of it and fsyncs it.
 * replace_file_durably and create_file_durably build on write_new and then flush the folder with
 * sync_folder. Each public entry first checks its path texts for a NUL, and each failure is an
 * Error with the system's text as its message.
 */
#include "platform/files.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv77 {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCannotRead = "Datei kann nicht gelesen werden";
constexpr std::string_view kCannotWrite = "Datei kann nicht geschrieben werden";

// A bare name such as "data.json" has an empty parent, so "." is given and sync_folder opens the
// current folder instead of an empty path.
fs::path folder_of(const fs::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Owns one descriptor and closes it when destroyed. A negative value owns nothing, so the result
// of a failed open can be wrapped as it is.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and gives close's errno (0 on success).
  int close_now() {
    // The field is cleared before close, so the destructor never closes this number a second time,
    // even when close fails.
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Replacements through the same temporary name are serialised within the process, so two threads
// never remove or rename each other's temporary file. A fixed set of locks, chosen by the name.
std::mutex& temp_lock(const fs::path& temp) {
  static std::array<std::mutex, 32> locks;
  // The name is normalised before hashing, so "a/./t.tmp" and "a/t.tmp" share a lock. Two
  // different names may also land on the same lock, which only serialises more than needed.
  return locks[std::hash<std::string>{}(temp.lexically_normal().string()) % locks.size()];
}

// Opens `path` for reading without blocking and checks that it is a regular file; gives the open
// file and its size, or the errno of the failure (-1: not a regular file).
struct Opened {
  int fd = -1;
  int err = 0;
  std::uint64_t size = 0;
};

Opened open_regular(const fs::path& path, LinkPolicy links) {
  // O_NONBLOCK keeps open from waiting on a FIFO that has no writer. fstat on the open descriptor
  // checks the very file that will be read, not whatever the path names later.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (links == LinkPolicy::refuse) flags |= O_NOFOLLOW;
  Opened out;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    out.err = errno;
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.err = errno;
    ::close(fd);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    // A folder gets EISDIR, so it carries the system's text. Any other kind gets -1, which
    // open_error turns into kNotARegularFile. Only a returned fd >= 0 belongs to the caller.
    out.err = S_ISDIR(st.st_mode) ? EISDIR : -1;
    ::close(fd);
    return out;
  }
  out.fd = fd;
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

Error open_error(int err, const fs::path& path) {
  if (err == -1) return Error(std::string(kNotARegularFile), {std::string(kCannotRead) + ": " + path.string()});
  return file_error(err, kCannotRead, path);
}

Result<std::string> read_opened(const Opened& opened, const fs::path& path, std::size_t max_bytes) {
  // Fd takes the descriptor first, so it is closed on every return below, the size check included.
  Fd fd(opened.fd);
  if (opened.size > max_bytes) return fail(file_error(EFBIG, kCannotRead, path));
  std::string bytes;
  // One byte more than the limit shows a file that grew past it while it was read.
  const std::size_t cap = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  // The first size is the stat size plus one, up to cap. For example, 1000 bytes with the default
  // limit gives a 1001-byte buffer, and the spare byte shows a file that grew. A file whose stat
  // size is 0 starts at 1 byte, then grows to 4096, 8192 and so on, never past cap.
  bytes.resize(std::min<std::uint64_t>(opened.size + 1, cap));
  std::size_t done = 0;
  while (true) {
    if (done == bytes.size()) {
      if (bytes.size() >= cap) break;
      bytes.resize(std::min<std::size_t>(std::max<std::size_t>(bytes.size() * 2, 4096), cap));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(file_error(errno, kCannotRead, path));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // done can exceed max_bytes only by reaching cap. With max 10 and a file that grew to 15 bytes,
  // reading stops at 11 and fails with EFBIG.
  if (done > max_bytes) return fail(file_error(EFBIG, kCannotRead, path));
  bytes.resize(done);
  return bytes;
}

Status write_all_and_sync(int fd, std::string_view bytes, const fs::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so the loop goes on from the offset reached, and
    // EINTR is retried. The fsync below puts the data on disk before a rename can expose it.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(file_error(errno, kCannotWrite, path));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(file_error(errno, kCannotWrite, path));
  return {};
}

// Creates `path` fresh (nothing, not even a link, may be there), writes and flushes it. A file
// that this call created is removed again when writing it fails; anything that was there stays.
Status write_new(const fs::path& path, std::string_view bytes) {
  // O_CREAT | O_EXCL fails when anything exists at the name, and O_NOFOLLOW also refuses a link
  // there, so only a file made by this open is ever written.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
  if (fd.get() < 0) return fail(file_error(errno, kCannotWrite, path));
  Status st = write_all_and_sync(fd.get(), bytes, path);
  // A close error is reported only when writing succeeded, so the first failure is the one kept.
  if (const int err = fd.close_now(); err != 0 && st) st = fail(file_error(err, kCannotWrite, path));
  // This runs only after the open succeeded, so the file removed is always the one this call
  // created.
  if (!st) ::unlink(path.c_str());
  return st;
}

}  // namespace

Error file_error(int err, std::string_view what, const fs::path& path) {
  return Error(std::strerror(err), {std::string(what) + ": " + path.string()});
}

Error file_error(const std::error_code& ec, std::string_view what, const fs::path& path) {
  return Error(ec.message(), {std::string(what) + ": " + path.string()});
}

Status check_path_text(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return {};
  std::string shown;
  // Each NUL becomes the two characters "\0" in the cause, so "a", NUL, "b" is shown as a\0b.
  for (const char c : path) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return fail(Error(std::string(kPathHoldsNul), {"Pfad: " + shown}));
}

Result<std::string> read_regular_file(const fs::path& path, std::size_t max_bytes, LinkPolicy links) {
  if (auto st = check_path_text(path.native()); !st) return fail(st.error());
  const Opened opened = open_regular(path, links);
  if (opened.fd < 0) return fail(open_error(opened.err, path));
  return read_opened(opened, path, max_bytes);
}

Result<std::optional<std::string>> read_regular_file_if_present(const fs::path& path, std::size_t max_bytes,
                                                                LinkPolicy links) {
  if (auto st = check_path_text(path.native()); !st) return fail(st.error());
  const Opened opened = open_regular(path, links);
  if (opened.fd < 0) {
    // Only a missing path gives nothing. EACCES, a FIFO or a folder still fail.
    if (opened.err == ENOENT || opened.err == ENOTDIR) return std::optional<std::string>();
    return fail(open_error(opened.err, path));
  }
  auto bytes = read_opened(opened, path, max_bytes);
  if (!bytes) return fail(std::move(bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

// Compares message texts, so it is true for any Error whose message is the EFBIG text.
bool is_too_large(const Error& error) { return error.message == std::strerror(EFBIG); }

Result<std::string> read_file(const fs::path& path) { return read_regular_file(path); }

Status sync_folder(const fs::path& folder) {
  if (auto st = check_path_text(folder.native()); !st) return st;
  // O_DIRECTORY makes the open fail with ENOTDIR when the path is not a folder.
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(file_error(errno, "Ordner kann nicht geöffnet werden", folder));
  if (::fsync(fd.get()) != 0) return fail(file_error(errno, "Ordner kann nicht gesichert werden", folder));
  return {};
}

Status replace_file_durably(const fs::path& target, const fs::path& temp, std::string_view bytes) {
  if (auto st = check_path_text(target.native()); !st) return st;
  if (auto st = check_path_text(temp.native()); !st) return st;
  // The lock is held through unlink, create and rename, so another thread cannot remove or rename
  // this temp in between.
  std::lock_guard lock(temp_lock(temp));
  // A leftover of an earlier failed write, or anything placed there, is removed first: the
  // temporary file is always one this call created.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail(file_error(errno, kCannotWrite, temp));
  if (auto st = write_new(temp, bytes); !st) return st;
  // rename replaces target in one step. errno is saved before unlink, which may change it.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(file_error(err, "Datei kann nicht ersetzt werden", target));
  }
  // Flushing the folder makes the rename itself durable. When this fails, target already holds the
  // new bytes, yet an error is returned.
  return sync_folder(folder_of(target));
}

Status create_file_durably(const fs::path& path, std::string_view bytes) {
  if (auto st = check_path_text(path.native()); !st) return st;
  if (auto st = write_new(path, bytes); !st) return st;
  return sync_folder(folder_of(path));
}

Status rename_no_replace(const fs::path& from, const fs::path& to) {
  if (auto st = check_path_text(from.native()); !st) return st;
  if (auto st = check_path_text(to.native()); !st) return st;
  // RENAME_NOREPLACE makes the existence check and the move one step, failing with EEXIST when
  // `to` exists.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(file_error(errno, "Verschieben nicht möglich", to));
  }
  if (auto st = sync_folder(folder_of(to)); !st) return st;
  // A move between folders changes both folders' entries, so both are flushed.
  if (folder_of(from) != folder_of(to)) return sync_folder(folder_of(from));
  return {};
}

}  // namespace kv77
