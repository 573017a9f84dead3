/*
 * Encrypts and decrypts session bytes with AES-256-GCM, using a 32-byte key kept in a file of the
 * user's key folder. dpapi_transform and ensure_session_key resolve the folder (configured or
 * default), then read_key opens it and checks it, then opens the key file and checks it, creating
 * both when asked. protect and unprotect then build or check the blob. The key lives in a Key that
 * wipes itself, and the cipher context and descriptors are freed on every return path. All errors
 * carry kSessionProtectionFailed as the message and the specific reason as causes.
 */
#include "platform/session_protection.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/crypto.hpp"

namespace kv77 {

namespace {

namespace fs = std::filesystem;

// Blob layout: magic (4) | version (1) | nonce (12) | ciphertext | tag (16).
// Magic and version are authenticated as additional data.
constexpr std::array<unsigned char, 4> kMagic = {'K', 'V', 'S', 'K'};
constexpr unsigned char kVersion = 1;
constexpr std::size_t kHeaderBytes = kMagic.size() + 1;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// 4 + 1 + 12 + 16 = 33 bytes. A 10-byte plaintext gives a 43-byte blob.
constexpr std::size_t kOverheadBytes = kHeaderBytes + kNonceBytes + kTagBytes;

Error protection_error(std::vector<std::string> causes) {
  return Error(std::string(kSessionProtectionFailed), std::move(causes));
}

// The cause list holds two entries: the step and path, then the system's text for `err`.
Error protection_error(const std::string& what, const fs::path& path, int err) {
  return protection_error({what + ": " + path.string(), std::strerror(err)});
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  // Moves leave the source at -1, so only one object ever closes a descriptor.
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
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

// The key in memory, wiped when it goes out of scope.
struct Key {
  std::array<unsigned char, kSessionKeyBytes> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherCtx {
  // May be null when allocation fails; protect and unprotect check this before use.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

void wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

std::string mode_text(mode_t mode) {
  char buf[8];
  // Keeps permission bits only, e.g. a regular file's mode 0100640 gives "0640".
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Folder and key file must belong to the effective user and be closed to group and others.
Status check_private(const struct stat& st, const fs::path& path, bool folder) {
  const char* what = folder ? "Schlüsselordner" : "Schlüsseldatei";
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return fail(protection_error({std::string(what) + " hat den falschen Typ: " + path.string()}));
  }
  // Compares against the effective uid, the same user the key folder is resolved for.
  if (st.st_uid != ::geteuid()) {
    return fail(protection_error({std::string(what) + " gehört einem anderen Benutzer (uid " +
                                  std::to_string(st.st_uid) + "): " + path.string()}));
  }
  // Any group or other bit fails, e.g. mode 0750 or 0604.
  if ((st.st_mode & 077) != 0) {
    return fail(protection_error({std::string(what) + " ist für andere zugänglich (Modus " + mode_text(st.st_mode) +
                                  "): " + path.string()}));
  }
  return {};
}

// Creates `dir` and its missing parents, each with mode 0700.
Status make_private_folders(const fs::path& dir) {
  // An existing entry of any type counts as done; open_key_folder checks its type afterwards. On
  // ENOENT the parent is made first, recursively, and the mkdir is tried once more. For "a/b/c"
  // with only "a" missing, this makes "a", then "a/b", then "a/b/c".
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  if (errno == ENOENT && dir.has_relative_path() && dir.parent_path() != dir) {
    if (auto st = make_private_folders(dir.parent_path()); !st) return st;
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  }
  // errno here comes from the last failed mkdir of `dir` itself.
  return fail(protection_error("Schlüsselordner kann nicht angelegt werden", dir, errno));
}

Result<UniqueFd> open_key_folder(const fs::path& dir, bool create) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 && errno == ENOENT && create) {
    if (auto st = make_private_folders(dir); !st) return fail(st.error());
    fd = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (fd.get() < 0) return fail(protection_error("Schlüsselordner kann nicht geöffnet werden", dir, errno));
  struct stat st {};
  // The checks use the opened descriptor, so they describe the folder actually opened even if the
  // path changes afterwards.
  if (::fstat(fd.get(), &st) != 0) {
    return fail(protection_error("Schlüsselordner kann nicht geprüft werden", dir, errno));
  }
  if (auto ok = check_private(st, dir, true); !ok) return fail(ok.error());
  return fd;
}

// Retries on EINTR and continues after short writes. It does not flush; create_key does that.
Status write_all(int fd, const unsigned char* data, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd, data + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error(std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Writes a fresh random key to a temporary file of its own (O_EXCL, 0600, flushed) and links it
// in as the key file. A link never replaces: when another process got there first, its key stays
// and is the one used.
Status create_key(int dir_fd, const fs::path& dir) {
  Key key;
  if (auto st = random_bytes(key.bytes.data(), key.bytes.size()); !st) {
    return fail(protection_error({"Zufallsquelle für den Schlüssel fehlt", st.error().message}));
  }
  // A dot-prefixed name with a fresh uuid, so concurrent creators each write their own temporary
  // file.
  const std::string temp = "." + std::string(kSessionKeyFileName) + "-" + uuid_v4();
  const fs::path temp_path = dir / temp;
  UniqueFd fd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(protection_error("Schlüsseldatei kann nicht angelegt werden", temp_path, errno));
  Status written = write_all(fd.get(), key.bytes.data(), key.bytes.size());
  // The creation mode is reduced by the umask; fchmod sets exactly 0600 regardless.
  if (written && ::fchmod(fd.get(), 0600) != 0) written = fail(Error(std::strerror(errno)));
  if (written && ::fsync(fd.get()) != 0) written = fail(Error(std::strerror(errno)));
  // Released before closing so a close error is reported. On earlier failures the descriptor stays
  // owned and is closed on return.
  if (written && ::close(fd.release()) != 0) written = fail(Error(std::strerror(errno)));
  if (!written) {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return fail(protection_error({"Schlüsseldatei kann nicht geschrieben werden: " + temp_path.string(),
                                  written.error().message}));
  }
  const std::string name(kSessionKeyFileName);
  // linkat never overwrites, so if another process has already linked its key, this fails with
  // EEXIST. That case is accepted, and read_key then opens the existing key. The temporary name is
  // removed in every case.
  const int linked = ::linkat(dir_fd, temp.c_str(), dir_fd, name.c_str(), 0);
  const int link_err = errno;
  ::unlinkat(dir_fd, temp.c_str(), 0);
  if (linked != 0 && link_err != EEXIST) {
    return fail(protection_error("Schlüsseldatei kann nicht angelegt werden", dir / name, link_err));
  }
  // Makes the new key entry durable before the key is used for protecting.
  if (::fsync(dir_fd) != 0) return fail(protection_error("Schlüsselordner kann nicht gesichert werden", dir, errno));
  return {};
}

// Reads the user's key from `dir`, checking folder and file; with `create`, a missing folder or
// key is created first.
Status read_key(const fs::path& dir, bool create, Key& key) {
  auto dir_fd = open_key_folder(dir, create);
  if (!dir_fd) return fail(dir_fd.error());
  const std::string name(kSessionKeyFileName);
  const fs::path path = dir / name;
  // O_NOFOLLOW refuses a link. O_NONBLOCK keeps a FIFO in its place from blocking the open. The
  // type check below then refuses anything that is not a regular file.
  UniqueFd fd(::openat(dir_fd->get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0 && errno == ENOENT && create) {
    if (auto st = create_key(dir_fd->get(), dir); !st) return st;
    // Reopened by name, so the key read is whichever key won the link race in create_key.
    fd = UniqueFd(::openat(dir_fd->get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  }
  if (fd.get() < 0) return fail(protection_error("Schlüsseldatei kann nicht geöffnet werden", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(protection_error("Schlüsseldatei kann nicht geprüft werden", path, errno));
  if (auto ok = check_private(st, path, false); !ok) return ok;
  // The size must be exactly kSessionKeyBytes; a longer or shorter file is refused before any
  // read.
  if (st.st_size != static_cast<off_t>(kSessionKeyBytes)) {
    return fail(protection_error({"Schlüsseldatei hat die falsche Größe (" + std::to_string(st.st_size) +
                                  " Bytes): " + path.string()}));
  }
  std::size_t done = 0;
  while (done < key.bytes.size()) {
    const ssize_t n = ::read(fd.get(), key.bytes.data() + done, key.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(protection_error("Schlüsseldatei kann nicht gelesen werden", path, errno));
    // End of file before 32 bytes were read, e.g. because the file shrank after the size check.
    if (n == 0) return fail(protection_error({"Schlüsseldatei ist zu kurz: " + path.string()}));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Error cipher_error(const char* step) {
  // Empties OpenSSL's error queue so a later OpenSSL call does not see this stale error.
  ERR_clear_error();
  return protection_error({std::string("AES-256-GCM: ") + step});
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

Result<std::string> protect(std::string_view plain, const Key& key) {
  std::string blob(kOverheadBytes + plain.size(), '\0');
  unsigned char* out = bytes_of(blob);
  std::memcpy(out, kMagic.data(), kMagic.size());
  out[kMagic.size()] = kVersion;
  // The nonce is fresh random bytes for every blob; the key is reused across blobs.
  unsigned char* nonce = out + kHeaderBytes;
  if (auto st = random_bytes(nonce, kNonceBytes); !st) {
    return fail(protection_error({"Zufallsquelle für die Nonce fehlt", st.error().message}));
  }
  unsigned char* cipher = nonce + kNonceBytes;
  unsigned char* tag = cipher + plain.size();

  CipherCtx c;
  int len = 0;
  if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.bytes.data(), nonce) != 1) {
    return fail(cipher_error("Initialisierung fehlgeschlagen"));
  }
  // A null output buffer passes the magic and version as additional authenticated data only.
  if (EVP_EncryptUpdate(c.ctx, nullptr, &len, out, static_cast<int>(kHeaderBytes)) != 1) {
    return fail(cipher_error("Verschlüsselung fehlgeschlagen"));
  }
  // Empty input skips the update; the blob is then the bare 33 overhead bytes.
  if (!plain.empty() &&
      (EVP_EncryptUpdate(c.ctx, cipher, &len, bytes_of(plain), static_cast<int>(plain.size())) != 1 ||
       static_cast<std::size_t>(len) != plain.size())) {
    return fail(cipher_error("Verschlüsselung fehlgeschlagen"));
  }
  // GCM's final step emits no bytes, so `tag` only serves as a valid output address before GET_TAG
  // writes the 16 tag bytes there.
  if (EVP_EncryptFinal_ex(c.ctx, tag, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) != 1) {
    return fail(cipher_error("Verschlüsselung fehlgeschlagen"));
  }
  return blob;
}

Result<std::string> unprotect(std::string_view blob, const Key& key) {
  // Anything under 33 bytes cannot hold a header, a nonce and a tag, including an empty input.
  if (blob.size() < kOverheadBytes) {
    return fail(protection_error({"Sitzungsdaten zu kurz (" + std::to_string(blob.size()) + " Bytes)"}));
  }
  const unsigned char* in = bytes_of(blob);
  if (std::memcmp(in, kMagic.data(), kMagic.size()) != 0) {
    return fail(protection_error({"Sitzungsdaten in unbekanntem Format"}));
  }
  if (in[kMagic.size()] != kVersion) {
    return fail(protection_error({"Sitzungsdaten in unbekannter Version " + std::to_string(in[kMagic.size()])}));
  }
  const unsigned char* nonce = in + kHeaderBytes;
  const unsigned char* cipher = nonce + kNonceBytes;
  // Everything between the nonce and the last 16 bytes, e.g. a 43-byte blob has 10 ciphertext
  // bytes.
  const std::size_t cipher_len = blob.size() - kOverheadBytes;
  std::array<unsigned char, kTagBytes> tag{};
  std::memcpy(tag.data(), cipher + cipher_len, kTagBytes);

  std::string plain(cipher_len, '\0');
  CipherCtx c;
  int len = 0;
  if (c.ctx == nullptr || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.bytes.data(), nonce) != 1) {
    return fail(cipher_error("Initialisierung fehlgeschlagen"));
  }
  bool ok = EVP_DecryptUpdate(c.ctx, nullptr, &len, in, static_cast<int>(kHeaderBytes)) == 1;
  if (ok && cipher_len > 0) {
    ok = EVP_DecryptUpdate(c.ctx, bytes_of(plain), &len, cipher, static_cast<int>(cipher_len)) == 1 &&
         static_cast<std::size_t>(len) == cipher_len;
  }
  // The expected tag must be set before the final step, which compares it.
  ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1;
  // The tag is checked here; decrypted bytes are released only when it matches.
  ok = ok && EVP_DecryptFinal_ex(c.ctx, bytes_of(plain) + cipher_len, &len) == 1;
  if (!ok) {
    // The buffer may already hold decrypted bytes, so they are overwritten before it is dropped.
    wipe(plain);
    ERR_clear_error();
    return fail(protection_error({"Sitzungsdaten beschädigt oder mit einem anderen Schlüssel geschützt"}));
  }
  return plain;
}

}  // namespace

std::optional<fs::path> configured_key_dir() {
  const auto& dir = settings().key_dir;
  if (!dir) return std::nullopt;
  return fs::path(*dir);
}

Result<fs::path> default_key_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored.
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / "korvane77";
  // The home folder of the effective user, not whatever $HOME says.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may report no limit (-1); 16384 bytes is used then.
  std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = 0;
  // On ERANGE the buffer doubles until it reaches 1 MiB (1u << 20), e.g. 16384, 32768, and so on.
  while ((rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  // The home folder must be an absolute path, so the key folder never depends on the working
  // directory.
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return fail(protection_error({"Benutzerordner des Benutzers (uid " + std::to_string(::geteuid()) +
                                  ") nicht gefunden"}));
  }
  return fs::path(found->pw_dir) / ".config" / "korvane77";
}

namespace {

Result<fs::path> key_folder(const std::optional<fs::path>& key_dir) {
  if (key_dir) return *key_dir;
  return default_key_dir();
}

}  // namespace

Result<std::string> dpapi_transform(std::string_view input, ProtectDirection direction,
                                    const std::optional<fs::path>& key_dir) {
  // Checked before any folder or key file is touched, so oversized input never creates a key.
  if (input.size() > kMaxSessionBlobBytes) return fail(std::string(kSessionFileTooLarge));
  auto dir = key_folder(key_dir);
  if (!dir) return fail(dir.error());
  Key key;
  // Only protecting may create the folder and key. Unprotecting with a missing key fails instead
  // of making a new key that could not decrypt anything.
  if (auto st = read_key(*dir, direction == ProtectDirection::protect, key); !st) return fail(st.error());
  return direction == ProtectDirection::protect ? protect(input, key) : unprotect(input, key);
}

Status ensure_session_key(const std::optional<fs::path>& key_dir) {
  auto dir = key_folder(key_dir);
  if (!dir) return fail(dir.error());
  Key key;
  // The key read here is discarded; only the checks and the creation matter.
  return read_key(*dir, true, key);
}

}  // namespace kv77
