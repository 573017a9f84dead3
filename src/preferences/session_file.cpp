#include "preferences/session_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "platform/files.hpp"
#include "preferences/utf8_text.hpp"

namespace kv77 {

namespace {

namespace fs = std::filesystem;

Error fs_error(const char* what, const fs::path& path, int err) {
  return Error(std::string(what) + ": " + path.string(), {std::strerror(err)});
}

// A token goes into an HTTP header: CR, LF, NUL, every other byte below 0x20 and DEL would let it
// break out of that header, so such tokens are refused before they reach a file or a header.
bool is_header_safe(std::string_view token) {
  return std::none_of(token.begin(), token.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

bool is_valid_token(std::string_view token) { return is_valid_utf8(token) && is_header_safe(token); }

// Reads at most kMaxSessionBlobBytes + 1 bytes, so a file that grew after its size was taken is
// still caught as too large without reading all of it.
Result<std::string> read_bounded(const fs::path& path, std::uintmax_t expected) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fs_error("Datei kann nicht gelesen werden", path, errno));
  std::string bytes(static_cast<std::size_t>(expected) + 1, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(fs_error("Datei kann nicht gelesen werden", path, err));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done > kMaxSessionBlobBytes) return fail(std::string(kSessionFileTooLarge));
  bytes.resize(done);
  return bytes;
}

}  // namespace

Result<std::optional<std::string>> load_session(const fs::path& data_folder, const std::optional<fs::path>& key_dir) {
  const fs::path file = data_folder / kSessionFileName;
  std::error_code ec;
  if (!fs::exists(file, ec) || ec) return std::optional<std::string>();
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return fail(Error("Dateigröße kann nicht gelesen werden: " + file.string(), {ec.message()}));
  if (size > kMaxSessionBlobBytes) return fail(std::string(kSessionFileTooLarge));
  auto blob = read_bounded(file, size);
  if (!blob) return fail(blob.error());
  auto token = dpapi_transform(*blob, ProtectDirection::unprotect, key_dir);
  if (!token) return fail(token.error());
  if (!is_valid_token(*token)) {
    OPENSSL_cleanse(token->data(), token->size());
    return fail(std::string(kInvalidSession));
  }
  return std::optional<std::string>(std::move(*token));
}

Status save_session(const fs::path& data_folder, std::string_view token, const std::optional<fs::path>& key_dir) {
  if (token.empty() || token.size() > kMaxSessionTokenBytes || !is_valid_token(token)) {
    return fail(std::string(kInvalidSession));
  }
  auto blob = dpapi_transform(token, ProtectDirection::protect, key_dir);
  if (!blob) return fail(blob.error());
  if (!data_folder.empty()) {
    std::error_code ec;
    fs::create_directories(data_folder, ec);
    if (ec) return fail(Error("Ordner kann nicht angelegt werden: " + data_folder.string(), {ec.message()}));
  }
  return replace_file_durably(data_folder / kSessionFileName, data_folder / kSessionTempName, *blob);
}

Status delete_session(const fs::path& data_folder) {
  const fs::path file = data_folder / kSessionFileName;
  if (::unlink(file.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return fail(fs_error("Datei kann nicht gelöscht werden", file, errno));
  }
  // Flush the removal so a signed-out session does not come back after a power cut.
  return sync_folder(data_folder.empty() ? fs::path(".") : data_folder);
}

}  // namespace kv77
