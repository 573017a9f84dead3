/*
 * File work for updates: SHA-256 hashing of descriptors and files, an "updates" folder held open
 * by descriptor, and the checks and markers built on it. UpdatesFolder opens its folder once
 * without following a link. It then creates, reads, renames, removes and stats entries relative to
 * that descriptor, after checking each name with check_update_file_name. verify_update_file
 * compares an installer's size and digest with an offer. remove_stale_part_files and
 * write_compact_attempt_marker each open the folder for a single operation. Errors carry the
 * system's error text.
 */
#include "updates/update_files.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "updates/update_offer.hpp"

namespace kv77 {

namespace {

// Turns an errno value into a failure carrying strerror's text.
std::unexpected<Error> os_fail(int err) { return fail(os_error_text(err)); }

int open_folder_fd(const std::filesystem::path& folder) {
  // O_DIRECTORY rejects a non-folder and O_NOFOLLOW rejects a symbolic link as the last component;
  // O_CLOEXEC keeps the descriptor out of child processes.
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

std::string os_error_text(int err) { return std::strerror(err); }

struct Sha256Stream::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  // A null context is kept rather than reported; add then skips every block.
  if (impl_->ctx != nullptr) EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256Stream::add(std::string_view bytes) {
  if (impl_->ctx != nullptr) EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

std::string Sha256Stream::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A context that could not be made gives an empty text, which matches no digest.
  if (impl_->ctx == nullptr || EVP_DigestFinal_ex(impl_->ctx, digest, &len) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // Each byte becomes two lowercase hex digits, high nibble first, so the byte 0xA7 gives "a7".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

Result<std::string> sha256_of_fd(int fd) {
  Sha256Stream sha;
  std::vector<char> buffer(kUpdateBlockSize);
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // An interrupted read transferred nothing, so the read is simply repeated; any other error
      // fails.
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    // A return of 0 is end of file, so an empty file hashes to the digest of no bytes.
    if (n == 0) break;
    sha.add(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return sha.hex();
}

Result<std::string> sha256_of_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_fail(errno);
  // The descriptor is closed on both outcomes, because the digest result is returned only after
  // the close.
  auto digest = sha256_of_fd(fd);
  ::close(fd);
  return digest;
}

Result<UpdatesFolder> UpdatesFolder::open(const std::filesystem::path& data_folder, bool create) {
  // An empty data folder means the current directory, giving "./updates".
  const std::filesystem::path folder = (data_folder.empty() ? std::filesystem::path(".") : data_folder) / "updates";
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // An existing entry that is not a folder shows at the open below with its own text.
    if (ec && ec != std::errc::file_exists && ec != std::errc::not_a_directory) return fail(ec.message());
  }
  const int fd = open_folder_fd(folder);
  if (fd < 0) return os_fail(errno);
  return UpdatesFolder(folder, fd);
}

UpdatesFolder::UpdatesFolder(UpdatesFolder&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

UpdatesFolder& UpdatesFolder::operator=(UpdatesFolder&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed before the other's is taken over, so it is not leaked.
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UpdatesFolder::~UpdatesFolder() {
  if (fd_ >= 0) ::close(fd_);
}

Result<int> UpdatesFolder::create_exclusive(std::string_view name) const {
  if (auto st = check_update_file_name(name); !st) return fail(st.error());
  const std::string n(name);
  // O_EXCL makes an existing name fail, even a dangling link, rather than reuse it; mode 0644 is
  // further narrowed by the umask.
  const int fd = ::openat(fd_, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return os_fail(errno);
  return fd;
}

Result<int> UpdatesFolder::open_for_reading(std::string_view name) const {
  if (auto st = check_update_file_name(name); !st) return fail(st.error());
  const std::string n(name);
  const int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_fail(errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return os_fail(err);
  }
  // Only regular files are handed out: a folder gives EISDIR, and anything else, such as a FIFO,
  // gives EINVAL.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return os_fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  return fd;
}

Status UpdatesFolder::rename_replacing(std::string_view from, std::string_view to) const {
  if (auto st = check_update_file_name(from); !st) return st;
  if (auto st = check_update_file_name(to); !st) return st;
  const std::string f(from), t(to);
  if (::renameat(fd_, f.c_str(), fd_, t.c_str()) != 0) return os_fail(errno);
  // The folder is synced so that the rename itself is on disk before success is reported.
  if (::fsync(fd_) != 0) return os_fail(errno);
  return {};
}

void UpdatesFolder::remove(std::string_view name) const {
  // Invalid names and unlink failures are ignored without a report.
  if (!check_update_file_name(name)) return;
  const std::string n(name);
  (void)::unlinkat(fd_, n.c_str(), 0);
}

bool UpdatesFolder::exists(std::string_view name) const {
  if (!check_update_file_name(name)) return false;
  const std::string n(name);
  struct stat st{};
  // The entry itself is examined, so a dangling link still counts as existing.
  return ::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void UpdatesFolder::remove_part_files() const {
  // The listing goes through a descriptor of its own, so the folder's stays untouched.
  const int list_fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return;
  }
  std::vector<std::string> names;
  // Names are gathered first and removed only after closedir, so deleting entries never runs while
  // the listing is open.
  while (const dirent* entry = ::readdir(dir)) {
    if (is_part_file_name(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    struct stat st{};
    // Each entry is checked again relative to the folder, and an entry that has gone since the
    // listing is skipped.
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // unlinkat without AT_REMOVEDIR removes a link itself and never a folder.
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) (void)::unlinkat(fd_, name.c_str(), 0);
  }
}

Status UpdatesFolder::write_small(std::string_view name, std::string_view bytes) const {
  if (auto st = check_update_file_name(name); !st) return st;
  const std::string n(name);
  const int fd = ::openat(fd_, n.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return os_fail(errno);
  std::size_t done = 0;
  // The loop continues because a write may take fewer bytes than asked; O_TRUNC has already
  // dropped the earlier content.
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return os_fail(err);
    }
    done += static_cast<std::size_t>(w);
  }
  // The close result is checked, so a write error that only shows at close still fails the call.
  if (::close(fd) != 0) return os_fail(errno);
  return {};
}

Status verify_update_file(const std::filesystem::path& path, const Json& offer) {
  // The installer is opened through its folder, neither of them through a link.
  const int dir = open_folder_fd(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
  if (dir < 0) return os_fail(errno);
  const std::string name = path.filename().string();
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // errno is saved before close(dir), which could overwrite it.
  const int open_err = errno;
  ::close(dir);
  if (fd < 0) return os_fail(open_err);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return os_fail(err);
  }
  // A folder fails with its own error text; any other non-regular file falls through to the
  // changed-file error below.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return os_fail(EISDIR);
  }
  const auto size = json_non_negative_int(offer, "file_size");
  // The size is compared before hashing, so a file of the wrong size is rejected unread: an offer
  // of 1000 bytes against a 999-byte file fails here. A missing or negative "file_size" fails the
  // same way.
  if (!S_ISREG(st.st_mode) || !size || static_cast<std::uint64_t>(st.st_size) != *size) {
    ::close(fd);
    return fail("Update-Datei geändert");
  }
  auto digest = sha256_of_fd(fd);
  ::close(fd);
  if (!digest) return fail(digest.error());
  const auto expected = json_string(offer, "file_hash");
  // A missing "file_hash" fails exactly like a mismatch, and digest_matches decides the
  // comparison.
  if (!expected || !digest_matches(*digest, *expected)) return fail("Update-Datei geändert");
  return {};
}

void remove_stale_part_files(const std::filesystem::path& data_folder) {
  // Without create, a missing updates folder simply leaves nothing to clean.
  if (auto folder = UpdatesFolder::open(data_folder, false)) folder->remove_part_files();
}

Status write_compact_attempt_marker(const std::filesystem::path& data_folder, std::string_view version) {
  auto folder = UpdatesFolder::open(data_folder, true);
  if (!folder) return fail(folder.error());
  // The marker holds "1" under the name compact_marker_name gives for the version, and write_small
  // truncates any earlier one.
  return folder->write_small(compact_marker_name(version), "1");
}

}  // namespace kv77
