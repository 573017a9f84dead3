#include "preferences/session_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "platform/session_protection.hpp"
#include "test_folder.hpp"

namespace kv77 {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

const std::string kFailed(kSessionProtectionFailed);

class SessionFile : public ::testing::Test {
 protected:
  fs::path data() const { return folder.path() / "data"; }
  fs::path keys() const { return folder.path() / "keys"; }
  fs::path file() const { return data() / "session.dpapi"; }

  Result<std::optional<std::string>> load() const { return load_session(data(), keys()); }
  Status save(std::string_view token) const { return save_session(data(), token, keys()); }

  // Writes a file holding `token` protected with the test key, bypassing the save's checks.
  void store_unchecked(std::string_view token) const {
    auto blob = dpapi_transform(token, ProtectDirection::protect, keys());
    ASSERT_TRUE(blob) << blob.error().display_with_causes();
    write_text(file(), *blob);
  }

  test::TestFolder folder;
};

TEST_F(SessionFile, RoundTripKeepsTokenOutOfTheFile) {
  auto none = load();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  const std::string token = "eyJhbGciOiJIUzI1NiJ9.c2l0enVuZy1ncsO2w59l.Zx9-_Q";
  ASSERT_TRUE(save(token));
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().display_with_causes();
  EXPECT_EQ(loaded->value_or(""), token);

  // Neither the token nor any sizeable piece of it appears in any file of the data folder.
  for (const auto& entry : fs::directory_iterator(data())) {
    const std::string bytes = read_text(entry.path());
    EXPECT_EQ(bytes.find(token), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find(token.substr(10, 12)), std::string::npos) << entry.path();
  }
  EXPECT_FALSE(fs::exists(data() / "session.tmp"));

  // A second save replaces the first.
  ASSERT_TRUE(save("zweites-token"));
  EXPECT_EQ(load()->value_or(""), "zweites-token");
}

TEST_F(SessionFile, SaveCreatesMissingDataFolder) {
  const fs::path nested = folder.path() / "a" / "b" / "data";
  ASSERT_TRUE(save_session(nested, "token", keys()));
  EXPECT_TRUE(fs::is_regular_file(nested / "session.dpapi"));
  EXPECT_EQ(load_session(nested, keys())->value_or(""), "token");
}

TEST_F(SessionFile, TokenLengthLimits) {
  ASSERT_TRUE(save("alt"));
  const std::string old = read_text(file());

  const std::string longest(kMaxSessionTokenBytes, 'a');
  for (const std::string& refused : {std::string(), std::string(kMaxSessionTokenBytes + 1, 'a')}) {
    auto r = save(refused);
    ASSERT_FALSE(r) << refused.size();
    EXPECT_EQ(r.error().message, "Ungültige Sitzung") << refused.size();
    EXPECT_EQ(read_text(file()), old) << refused.size();
  }
  ASSERT_TRUE(save(longest));
  EXPECT_EQ(load()->value_or(""), longest);
}

TEST_F(SessionFile, ControlCharactersAndInvalidUtf8AreRefusedOnSaveAndLoad) {
  struct Case {
    const char* name;
    std::string token;
    bool accepted;
  } cases[] = {
      {"CR LF header injection", "abc\r\nX-Injected: 1", false},
      {"CR", "abc\rdef", false},
      {"LF", "abc\ndef", false},
      {"NUL", std::string("abc\0def", 7), false},
      {"0x01", "abc\x01""def", false},
      {"tab", "abc\tdef", false},
      {"0x1f", "abc\x1f""def", false},
      {"DEL", "abc\x7f""def", false},
      {"invalid UTF-8", "abc\xff""def", false},
      {"lone continuation byte", "abc\x80", false},
      {"space and tilde", "a b~c", true},
      {"umlauts", "Sitzung-\xc3\xa4\xc3\xb6\xc3\xbc", true},
      {"four-byte UTF-8", "\xf0\x9f\x8e\xaf", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save("vorher"));
    const std::string old = read_text(file());
    auto saved = save(c.token);
    EXPECT_EQ(saved.has_value(), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(saved.error().message, "Ungültige Sitzung") << c.name;
      EXPECT_EQ(read_text(file()), old) << c.name;
    }
    // The same token in a file written by other means: the load refuses it as well.
    store_unchecked(c.token);
    auto loaded = load();
    EXPECT_EQ(loaded.has_value(), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(loaded->value_or(""), c.token) << c.name;
    } else {
      EXPECT_EQ(loaded.error().message, "Ungültige Sitzung") << c.name;
    }
  }
}

TEST_F(SessionFile, FileSizeLimit) {
  // The blob's overhead, so that blobs of an exact size can be made.
  auto probe = dpapi_transform("x", ProtectDirection::protect, keys());
  ASSERT_TRUE(probe);
  const std::size_t overhead = probe->size() - 1;

  // Exactly 1,048,575 bytes: read and unprotected (a real blob loads, other bytes fail on content).
  store_unchecked(std::string(kMaxSessionBlobBytes - overhead, 'a'));
  ASSERT_EQ(fs::file_size(file()), 1'048'575u);
  auto at_limit = load();
  ASSERT_TRUE(at_limit) << at_limit.error().display_with_causes();
  EXPECT_EQ(at_limit->value_or("").size(), kMaxSessionBlobBytes - overhead);

  write_text(file(), std::string(1'048'575, 'z'));
  auto junk = load();
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message, kFailed);

  // One byte more: too large, even though the content is a valid blob.
  store_unchecked(std::string(kMaxSessionBlobBytes - overhead + 1, 'a'));
  ASSERT_EQ(fs::file_size(file()), 1'048'576u);
  auto over = load();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Sitzungsdatei zu groß");
}

TEST_F(SessionFile, UnreadableFilesFailWithTheProtectionText) {
  ASSERT_TRUE(save("token"));
  const std::string blob = read_text(file());
  // A blob made for another user's key.
  test::TestFolder other;
  ASSERT_TRUE(save_session(other.path(), "token", other.path() / "keys"));
  const std::string foreign = read_text(other.path() / "session.dpapi");

  for (const std::string& bytes : {std::string(), blob.substr(0, blob.size() / 2), blob.substr(0, blob.size() - 1), foreign}) {
    write_text(file(), bytes);
    auto r = load();
    ASSERT_FALSE(r) << bytes.size();
    EXPECT_EQ(r.error().message, kFailed) << bytes.size();
  }
}

TEST_F(SessionFile, DeleteTwiceSucceeds) {
  ASSERT_TRUE(save("token"));
  ASSERT_TRUE(delete_session(data()));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(load()->has_value());
  EXPECT_TRUE(delete_session(data()));
  EXPECT_TRUE(delete_session(folder.path() / "never-created"));
}

TEST_F(SessionFile, FileSystemErrorsAreReturnedAndKeepTheOldFile) {
  ASSERT_TRUE(save("alt"));
  const std::string old = read_text(file());

  // The temporary sibling cannot be written: the save fails and the old session stays.
  fs::create_directories(data() / "session.tmp" / "blocker");
  auto saved = save("neu");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "Is a directory");  // the file system's own text
  EXPECT_FALSE(saved.error().causes.empty());
  EXPECT_EQ(read_text(file()), old);
  EXPECT_EQ(load()->value_or(""), "alt");

  // A key folder open to others: nothing is written.
  fs::permissions(keys(), fs::perms(0755));
  auto refused = save("neu");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kFailed);
  EXPECT_EQ(read_text(file()), old);
  fs::permissions(keys(), fs::perms(0700));

  // A session file that cannot be deleted (a non-empty folder in its place) is an error.
  const fs::path blocked = folder.path() / "blocked";
  fs::create_directories(blocked / "session.dpapi" / "x");
  auto deleted = delete_session(blocked);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message, "Is a directory");
  ASSERT_EQ(deleted.error().causes.size(), 1u);
  EXPECT_NE(deleted.error().causes[0].find("session.dpapi"), std::string::npos);
}

// What stands in place of "session.dpapi" or of the key: nothing blocks, and each gives the text
// of the session file (the file system's own text, or the protection's fixed text for the key).
TEST_F(SessionFile, WhatStandsInTheFilesPlace) {
  ASSERT_TRUE(save("token"));
  const std::string blob = read_text(file());
  const std::string key = read_text(keys() / "session.key");
  struct Case {
    const char* name;
    std::function<void()> place;
    std::optional<std::string> token;  // loaded, or the error:
    std::string error;
  };
  auto reset = [&] {
    fs::remove_all(file());
    fs::remove_all(keys() / "session.key");
    write_text(keys() / "session.key", key);
    fs::permissions(keys() / "session.key", fs::perms(0600));
  };
  const std::vector<Case> cases = {
      {"session file missing", [&] { fs::remove(file()); }, std::nullopt, ""},
      {"session file a folder", [&] { fs::create_directories(file()); }, std::nullopt, "Is a directory"},
      {"session file a FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, std::nullopt,
       "Keine reguläre Datei"},
      {"session file a device", [&] { fs::create_symlink("/dev/zero", file()); }, std::nullopt,
       "Keine reguläre Datei"},
      {"session file a link to the blob", [&] {
         write_text(folder.path() / "elsewhere", blob);
         fs::create_symlink(folder.path() / "elsewhere", file());
       }, std::string("token"), ""},
      {"session file a link to nothing", [&] { fs::create_symlink(folder.path() / "nothing", file()); },
       std::nullopt, ""},
      {"session file unreadable", [&] { fs::create_symlink("/proc/self/mem", file()); }, std::nullopt,
       "Input/output error"},
      {"key missing", [&] { write_text(file(), blob); fs::remove(keys() / "session.key"); }, std::nullopt, kFailed},
      {"key a folder", [&] {
         write_text(file(), blob);
         fs::remove(keys() / "session.key");
         fs::create_directory(keys() / "session.key");
       }, std::nullopt, kFailed},
      {"key a FIFO", [&] {
         write_text(file(), blob);
         fs::remove(keys() / "session.key");
         ASSERT_EQ(::mkfifo((keys() / "session.key").c_str(), 0600), 0);
       }, std::nullopt, kFailed},
      {"key a link", [&] {
         write_text(file(), blob);
         write_text(folder.path() / "key-elsewhere", key);
         fs::permissions(folder.path() / "key-elsewhere", fs::perms(0600));
         fs::remove(keys() / "session.key");
         fs::create_symlink(folder.path() / "key-elsewhere", keys() / "session.key");
       }, std::nullopt, kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.place();
    const auto loaded = load();
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().display_with_causes();
      EXPECT_EQ(*loaded, c.token);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message, c.error);
    }
  }
  // A FIFO in place of the key does not block a save either.
  reset();
  fs::remove(keys() / "session.key");
  ASSERT_EQ(::mkfifo((keys() / "session.key").c_str(), 0600), 0);
  const auto saved = save("token");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, kFailed);
}

// A link or a file left at "session.tmp" is never written through.
TEST_F(SessionFile, SaveNeverWritesThroughTheTemporaryName) {
  ASSERT_TRUE(save("alt"));
  write_text(folder.path() / "outside", "outside");
  fs::create_symlink(folder.path() / "outside", data() / "session.tmp");
  ASSERT_TRUE(save("neu"));
  EXPECT_EQ(read_text(folder.path() / "outside"), "outside");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
  EXPECT_EQ(load()->value_or(""), "neu");
}

}  // namespace
}  // namespace kv77
