/*
 * Tests session protection. dpapi_transform encrypts or decrypts a blob with a 32-byte key file in
 * a key folder; ensure_session_key prepares that key ahead of use, and default_key_dir picks the
 * folder from the environment. The fixture gives each test its own fresh folder below /tmp and
 * removes it afterwards. The tests check that the key and folder are created with owner-only modes
 * and then reused. Every refusal caused by a damaged blob, a wrong key, or a key or folder with a
 * bad mode, owner, size or type must give the single kFailed message, with details only in its
 * causes.
 */
#include "platform/session_protection.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv77 {
namespace {

namespace fs = std::filesystem;

// Held as std::string so each check compares message text against this one shared failure message.
const std::string kFailed(kSessionProtectionFailed);

class SessionProtection : public ::testing::Test {
 protected:
  SessionProtection() {
    // mkdtemp replaces the X characters to make a new, unique folder for each test.
    char tmpl[] = "/tmp/kv77-protect-XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  ~SessionProtection() override {
    // The error_code overload keeps teardown from throwing, for example when a case has left a
    // folder or file with changed permissions or owner.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  static Result<std::string> protect(std::string_view bytes, const fs::path& dir) {
    return dpapi_transform(bytes, ProtectDirection::protect, dir);
  }
  static Result<std::string> unprotect(std::string_view bytes, const fs::path& dir) {
    return dpapi_transform(bytes, ProtectDirection::unprotect, dir);
  }
  // Masks to permission, setuid, setgid and sticky bits and drops the file type, so a folder
  // compares directly with 0700.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
  }
  static void write_all(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  fs::path root;
};

TEST_F(SessionProtection, RoundTripsAndCreatesPrivateKeyOnFirstProtect) {
  const fs::path keys = root / "config" / "korvane77";
  std::string all_bytes;
  // All 256 byte values, plus an empty text and a token, must each round trip. Non-empty input
  // must not appear verbatim inside its blob.
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  for (const std::string& plain : {std::string("tok-4f2a9c-geheim"), std::string(), all_bytes}) {
    auto blob = protect(plain, keys);
    ASSERT_TRUE(blob) << blob.error().display_with_causes();
    if (!plain.empty()) {
      EXPECT_EQ(blob->find(plain), std::string::npos);
    }
    auto back = unprotect(*blob, keys);
    ASSERT_TRUE(back) << back.error().display_with_causes();
    EXPECT_EQ(*back, plain);
  }
  // Missing parents and the key folder are created 0700, the key 0600 with 32 bytes.
  EXPECT_EQ(mode_of(root / "config"), 0700u);
  EXPECT_EQ(mode_of(keys), 0700u);
  EXPECT_EQ(mode_of(keys / "session.key"), 0600u);
  EXPECT_EQ(fs::file_size(keys / "session.key"), kSessionKeyBytes);
  // The same key is used again: no second key, and a fresh nonce makes each blob different.
  const std::string key = read_all(keys / "session.key");
  // Two blobs of the same input must differ while the key file stays byte-for-byte the same and is
  // the only entry in the folder.
  auto a = protect("same", keys);
  auto b = protect("same", keys);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(read_all(keys / "session.key"), key);
  EXPECT_EQ(std::distance(fs::directory_iterator(keys), fs::directory_iterator()), 1);
}

TEST_F(SessionProtection, EnsuringTheKeyCreatesItOnceAndKeepsIt) {
  const fs::path keys = root / "config" / "korvane77";
  // The key can be created before any protect call, with the same modes. A second call keeps the
  // key, so the earlier blob still reads back.
  ASSERT_TRUE(ensure_session_key(keys));
  EXPECT_EQ(mode_of(root / "config"), 0700u);
  EXPECT_EQ(mode_of(keys), 0700u);
  EXPECT_EQ(mode_of(keys / "session.key"), 0600u);
  const std::string key = read_all(keys / "session.key");
  ASSERT_EQ(key.size(), kSessionKeyBytes);
  auto blob = protect("token", keys);
  ASSERT_TRUE(blob);
  ASSERT_TRUE(ensure_session_key(keys));
  EXPECT_EQ(read_all(keys / "session.key"), key);
  EXPECT_EQ(unprotect(*blob, keys).value(), "token");
}

TEST_F(SessionProtection, UnprotectWithoutKeyFailsAndCreatesNothing) {
  const fs::path keys = root / "keys";
  // Without a key, unprotect fails and creates neither the key nor its folder.
  auto r = unprotect("anything at all, long enough to be a blob", keys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kFailed);
  EXPECT_FALSE(fs::exists(keys));
}

TEST_F(SessionProtection, BlobOfAnotherKeyFails) {
  // Each folder gets its own key, so a blob made with the first key cannot be read with the
  // second.
  auto blob = protect("token", root / "alice");
  ASSERT_TRUE(blob);
  ASSERT_TRUE(protect("other", root / "bob"));
  auto r = unprotect(*blob, root / "bob");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kFailed);
}

TEST_F(SessionProtection, DamagedBlobsFail) {
  const fs::path keys = root / "keys";
  auto made = protect("a session token", keys);
  ASSERT_TRUE(made);
  const std::string blob = *made;
  // Returns a copy of the blob with the lowest bit of one byte toggled.
  auto flipped = [&](std::size_t at) {
    std::string b = blob;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"one byte", blob.substr(0, 1)},
      {"last byte cut", blob.substr(0, blob.size() - 1)},
      {"tag cut", blob.substr(0, blob.size() - 16)},
      {"magic", flipped(0)},
      {"version", flipped(4)},
      {"nonce", flipped(5)},
      {"ciphertext", flipped(20)},
      {"tag", flipped(blob.size() - 1)},
      {"byte appended", blob + "x"},
  };
  // Every damage case must give the same top-level message, with the specific reason only in the
  // non-empty causes.
  for (const auto& c : cases) {
    auto r = unprotect(c.bytes, keys);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, kFailed) << c.name;
    EXPECT_FALSE(r.error().causes.empty()) << c.name;
  }
}

TEST_F(SessionProtection, InputAboveLimitIsTooLargeInBothDirections) {
  const fs::path keys = root / "keys";
  // One byte over kMaxSessionBlobBytes is refused in both directions, while exactly
  // kMaxSessionBlobBytes is accepted for protect.
  const std::string over(kMaxSessionBlobBytes + 1, 'a');
  for (auto dir : {ProtectDirection::protect, ProtectDirection::unprotect}) {
    auto r = dpapi_transform(over, dir, keys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Sitzungsdatei zu groß");
  }
  // No key folder exists afterwards, so the size check comes before any key handling.
  EXPECT_FALSE(fs::exists(keys));
  auto at_limit = protect(std::string(kMaxSessionBlobBytes, 'a'), keys);
  EXPECT_TRUE(at_limit);
}

TEST_F(SessionProtection, KeyFolderAndFileAreCheckedAtEveryUse) {
  // Each case breaks a working key folder in one way; protect and unprotect must both refuse it,
  // and repairing it makes the earlier blob readable again (nothing is cached).
  const bool root_user = ::geteuid() == 0;
  struct Case {
    const char* name;
    void (*breaks)(const fs::path& dir);
    void (*repair)(const fs::path& dir);
    bool needs_root;
  } cases[] = {
      {"key 0644", [](const fs::path& d) { fs::permissions(d / "session.key", fs::perms(0644)); },
       [](const fs::path& d) { fs::permissions(d / "session.key", fs::perms(0600)); }, false},
      {"key 0640", [](const fs::path& d) { fs::permissions(d / "session.key", fs::perms(0640)); },
       [](const fs::path& d) { fs::permissions(d / "session.key", fs::perms(0600)); }, false},
      {"key 0602", [](const fs::path& d) { fs::permissions(d / "session.key", fs::perms(0602)); },
       [](const fs::path& d) { fs::permissions(d / "session.key", fs::perms(0600)); }, false},
      {"folder 0755", [](const fs::path& d) { fs::permissions(d, fs::perms(0755)); },
       [](const fs::path& d) { fs::permissions(d, fs::perms(0700)); }, false},
      {"folder 0701", [](const fs::path& d) { fs::permissions(d, fs::perms(0701)); },
       [](const fs::path& d) { fs::permissions(d, fs::perms(0700)); }, false},
      {"key owned by another user", [](const fs::path& d) { ASSERT_EQ(::chown((d / "session.key").c_str(), 65534, 65534), 0); },
       [](const fs::path& d) { ASSERT_EQ(::chown((d / "session.key").c_str(), ::geteuid(), ::getegid()), 0); }, true},
      {"folder owned by another user", [](const fs::path& d) { ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0); },
       [](const fs::path& d) { ASSERT_EQ(::chown(d.c_str(), ::geteuid(), ::getegid()), 0); }, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (c.needs_root && !root_user) continue;
    // Each case that runs gets its own key folder; n counts only those cases, so skipped root
    // cases leave no gaps.
    const fs::path dir = root / ("case" + std::to_string(n++));
    auto blob = protect("token", dir);
    ASSERT_TRUE(blob) << c.name;
    c.breaks(dir);
    // After the break, both directions must refuse with the shared message and at least one cause.
    for (auto r : {protect("token", dir), unprotect(*blob, dir)}) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, kFailed) << c.name;
      ASSERT_FALSE(r.error().causes.empty()) << c.name;
    }
    // The check before a sign-in refuses it the same way.
    auto ready = ensure_session_key(dir);
    ASSERT_FALSE(ready) << c.name;
    EXPECT_EQ(ready.error().message, kFailed) << c.name;
    // After the repair, the key is accepted again and the earlier blob reads back, so each call
    // checks the key freshly.
    c.repair(dir);
    EXPECT_TRUE(ensure_session_key(dir)) << c.name;
    auto back = unprotect(*blob, dir);
    ASSERT_TRUE(back) << c.name << ": " << back.error().display_with_causes();
    EXPECT_EQ(*back, "token");
  }
}

TEST_F(SessionProtection, KeyOfWrongSizeOrTypeIsRefusedAndNeverReplaced) {
  struct Case {
    const char* name;
    std::string key;
  } cases[] = {
      {"empty", ""},
      {"31 bytes", std::string(31, 'k')},
      {"33 bytes", std::string(33, 'k')},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dir = root / ("case" + std::to_string(n++));
    // The folder and key get modes 0700 and 0600, so size is the only fault. The key must then be
    // left exactly as written, not regenerated.
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms(0700));
    write_all(dir / "session.key", c.key);
    fs::permissions(dir / "session.key", fs::perms(0600));
    auto r = protect("token", dir);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, kFailed) << c.name;
    EXPECT_EQ(read_all(dir / "session.key"), c.key) << c.name;
  }
  // A folder in the key's place is no key either.
  const fs::path dir = root / "folder-key";
  // A folder named session.key with owner-only mode must still be refused as a key.
  fs::create_directories(dir / "session.key");
  fs::permissions(dir, fs::perms(0700));
  fs::permissions(dir / "session.key", fs::perms(0700));
  auto r = protect("token", dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kFailed);
}

TEST_F(SessionProtection, ConcurrentFirstUseAgreesOnOneKey) {
  // Threads race to create the key; whoever loses must use the winner's key, never overwrite it.
  const fs::path keys = root / "keys";
  constexpr int kThreads = 8;
  // Each slot starts as a failed Result, so a thread that never stored its blob shows up as an
  // error.
  std::vector<Result<std::string>> blobs(kThreads, fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes only its own slot of a vector sized up front, so the threads share no
    // element.
    threads.emplace_back([&, i] { blobs[static_cast<std::size_t>(i)] = protect("token-" + std::to_string(i), keys); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    const auto& blob = blobs[static_cast<std::size_t>(i)];
    ASSERT_TRUE(blob) << blob.error().display_with_causes();
    // Every blob must decrypt with the single key left on disk, so no thread encrypted with a key
    // that was later replaced.
    auto back = unprotect(*blob, keys);
    ASSERT_TRUE(back) << i << ": " << back.error().display_with_causes();
    EXPECT_EQ(*back, "token-" + std::to_string(i));
  }
  // No temporary key files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(keys), fs::directory_iterator()), 1);
}

TEST(SessionKeyFolder, DefaultIsXdgConfigHomeElseHomeOfEffectiveUser) {
  // The variable is process-wide, so its old value is saved and restored after the cases.
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  const struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  const fs::path home_default = fs::path(pw->pw_dir) / ".config" / "korvane77";
  struct Case {
    const char* xdg;  // nullptr: unset
    fs::path expected;
  } cases[] = {
      {"/srv/cfg", "/srv/cfg/korvane77"},
      {"relative/cfg", home_default},  // only an absolute path counts
      {"", home_default},
      {nullptr, home_default},
  };
  for (const auto& c : cases) {
    if (c.xdg) {
      ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    auto dir = default_key_dir();
    ASSERT_TRUE(dir) << (c.xdg ? c.xdg : "(unset)");
    EXPECT_EQ(*dir, c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace kv77
