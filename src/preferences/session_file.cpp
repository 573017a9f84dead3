#include "preferences/session_file.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <unistd.h>

#include <openssl/crypto.h>

#include "platform/files.hpp"
#include "preferences/utf8_text.hpp"

namespace kv77 {

namespace {

namespace fs = std::filesystem;

// A token goes into an HTTP header: CR, LF, NUL, every other byte below 0x20 and DEL would let it
// break out of that header, so such tokens are refused before they reach a file or a header.
bool is_header_safe(std::string_view token) {
  return std::none_of(token.begin(), token.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

bool is_valid_token(std::string_view token) { return is_valid_utf8(token) && is_header_safe(token); }

}  // namespace

Result<std::optional<std::string>> load_session(const fs::path& data_folder, const std::optional<fs::path>& key_dir) {
  const fs::path file = data_folder / kSessionFileName;
  // Opened without blocking and read only when it is a regular file; at most 1,048,575 bytes.
  auto blob = read_regular_file_if_present(file, kMaxSessionBlobBytes);
  if (!blob) {
    if (is_too_large(blob.error())) return fail(std::string(kSessionFileTooLarge));
    // A file whose existence cannot be determined counts as no file.
    std::error_code ec;
    if (!fs::exists(file, ec) || ec) return std::optional<std::string>();
    return fail(std::move(blob.error()));
  }
  if (!*blob) return std::optional<std::string>();
  auto token = dpapi_transform(**blob, ProtectDirection::unprotect, key_dir);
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
    if (ec) return fail(file_error(ec, "Ordner kann nicht angelegt werden", data_folder));
  }
  return replace_file_durably(data_folder / kSessionFileName, data_folder / kSessionTempName, *blob);
}

Status delete_session(const fs::path& data_folder) {
  const fs::path file = data_folder / kSessionFileName;
  if (::unlink(file.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return fail(file_error(errno, "Datei kann nicht gelöscht werden", file));
  }
  // Flush the removal so a signed-out session does not come back after a power cut.
  return sync_folder(data_folder.empty() ? fs::path(".") : data_folder);
}

}  // namespace kv77
