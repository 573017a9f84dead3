#include "platform/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv77 {

namespace {

Error sys_error(const std::string& what, const std::filesystem::path& path, int err) {
  return Error(what + ": " + path.string(), {std::strerror(err)});
}

std::filesystem::path folder_of(const std::filesystem::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

Status write_all_and_sync(int fd, std::string_view bytes, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error("Datei kann nicht geschrieben werden", path, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(sys_error("Datei kann nicht geschrieben werden", path, errno));
  return {};
}

Status write_new(const std::filesystem::path& path, std::string_view bytes, int extra_flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, 0644);
  if (fd < 0) return fail(sys_error("Datei kann nicht geschrieben werden", path, errno));
  auto st = write_all_and_sync(fd, bytes, path);
  if (::close(fd) != 0 && st) st = fail(sys_error("Datei kann nicht geschrieben werden", path, errno));
  return st;
}

}  // namespace

Status sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sys_error("Ordner kann nicht geöffnet werden", folder, errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(sys_error("Ordner kann nicht gesichert werden", folder, err));
  return {};
}

Status replace_file_durably(const std::filesystem::path& target, const std::filesystem::path& temp,
                            std::string_view bytes) {
  if (auto st = write_new(temp, bytes, O_TRUNC); !st) {
    ::unlink(temp.c_str());
    return st;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(sys_error("Datei kann nicht ersetzt werden", target, err));
  }
  return sync_folder(folder_of(target));
}

Status create_file_durably(const std::filesystem::path& path, std::string_view bytes) {
  if (auto st = write_new(path, bytes, O_EXCL); !st) return st;
  return sync_folder(folder_of(path));
}

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(sys_error("Verschieben nicht möglich", to, errno));
  }
  if (auto st = sync_folder(folder_of(to)); !st) return st;
  if (folder_of(from) != folder_of(to)) return sync_folder(folder_of(from));
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(sys_error("Datei kann nicht gelesen werden", path, errno ? errno : ENOENT));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return fail(sys_error("Datei kann nicht gelesen werden", path, EIO));
  return buf.str();
}

}  // namespace kv77
