// The platform's file helpers: whole-file reads that never block or run without end, and durable
// replacements whose temporary file is always created fresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/files.hpp"

#include "temp_dir.hpp"

namespace kv77 {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A listening Unix socket at `path`, closed with the object.
struct UnixSocket {
  int fd = -1;
  explicit UnixSocket(const fs::path& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << std::strerror(errno);
  }
  ~UnixSocket() { ::close(fd); }
};

std::string sys(int err) { return std::strerror(err); }

// What stands in a file's place, and what reading it whole gives: the content, or the error's
// message (the system's own text). Nothing blocks.
TEST(ReadRegularFile, WhatStandsInTheFilesPlace) {
  TempDir dir;
  const fs::path regular = dir.path / "regular.json";
  write_text(regular, std::string("{\"a\":1}\0\xff", 9));
  fs::create_directory(dir.path / "folder");
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0644), 0);
  UnixSocket socket(dir.path / "socket");
  fs::create_symlink(regular, dir.path / "link");
  fs::create_symlink(dir.path / "nowhere", dir.path / "dangling");
  fs::create_symlink("/dev/zero", dir.path / "link-to-zero");
  fs::create_symlink(dir.path / "fifo", dir.path / "link-to-fifo");
  write_text(dir.path / "empty", "");

  struct Case {
    const char* name;
    fs::path path;
    std::optional<std::string> content;  // or the error's message:
    std::string error;
  };
  const std::vector<Case> cases = {
      {"regular file, bytes as they are", regular, std::string("{\"a\":1}\0\xff", 9), ""},
      {"empty file", dir.path / "empty", std::string(), ""},
      {"missing", dir.path / "missing", std::nullopt, sys(ENOENT)},
      {"folder", dir.path / "folder", std::nullopt, sys(EISDIR)},
      {"FIFO without a writer", dir.path / "fifo", std::nullopt, std::string(kNotARegularFile)},
      {"link to a FIFO", dir.path / "link-to-fifo", std::nullopt, std::string(kNotARegularFile)},
      // A socket cannot be opened at all: the system's text.
      {"socket", dir.path / "socket", std::nullopt, sys(ENXIO)},
      {"device /dev/zero", "/dev/zero", std::nullopt, std::string(kNotARegularFile)},
      {"link to /dev/zero", dir.path / "link-to-zero", std::nullopt, std::string(kNotARegularFile)},
      {"device /dev/null", "/dev/null", std::nullopt, std::string(kNotARegularFile)},
      {"link to a regular file", dir.path / "link", std::string("{\"a\":1}\0\xff", 9), ""},
      {"link to nothing", dir.path / "dangling", std::nullopt, sys(ENOENT)},
      // A regular file whose read fails (also for root): the process's memory at address 0.
      {"read fails", "/proc/self/mem", std::nullopt, sys(EIO)},
      {"part of the path is a file", regular / "x", std::nullopt, sys(ENOTDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_regular_file(c.path);  // a FIFO or device that blocked would hang here
    if (c.content) {
      ASSERT_TRUE(read.has_value()) << read.error().display_with_causes();
      EXPECT_EQ(*read, *c.content);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message, c.error);
      EXPECT_EQ(read.error().causes, std::vector<std::string>{"Datei kann nicht gelesen werden: " + c.path.string()});
    }
  }
}

TEST(ReadRegularFile, LinksAreRefusedOnRequest) {
  TempDir dir;
  write_text(dir.path / "key", "secret");
  fs::create_symlink(dir.path / "key", dir.path / "link");
  EXPECT_EQ(read_regular_file(dir.path / "key", 100, LinkPolicy::refuse).value(), "secret");
  const auto refused = read_regular_file(dir.path / "link", 100, LinkPolicy::refuse);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, sys(ELOOP));
  EXPECT_EQ(read_regular_file(dir.path / "link", 100, LinkPolicy::follow).value(), "secret");
}

TEST(ReadRegularFile, SizeLimit) {
  TempDir dir;
  write_text(dir.path / "ten", "0123456789");
  EXPECT_EQ(read_regular_file(dir.path / "ten", 10).value(), "0123456789");
  const auto over = read_regular_file(dir.path / "ten", 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, sys(EFBIG));
  EXPECT_TRUE(is_too_large(over.error()));
  EXPECT_FALSE(is_too_large(read_regular_file(dir.path / "missing").error()));

  // A file whose size says 0 (as in /proc) is read to its end, and held to the limit as it is read.
  const auto status = read_regular_file("/proc/self/status");
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_NE(status->find("Name:"), std::string::npos);
  const auto status_over = read_regular_file("/proc/self/status", 16);
  ASSERT_FALSE(status_over.has_value());
  EXPECT_TRUE(is_too_large(status_over.error()));

  // A sparse file far over the limit is refused before anything is read.
  {
    std::ofstream big(dir.path / "sparse", std::ios::binary);
  }
  fs::resize_file(dir.path / "sparse", std::uintmax_t{1} << 36);
  EXPECT_TRUE(is_too_large(read_regular_file(dir.path / "sparse").error()));
}

TEST(ReadRegularFileIfPresent, MissingIsNothingEverythingElseAsReadRegularFile) {
  TempDir dir;
  write_text(dir.path / "id", "KV77-x");
  fs::create_directory(dir.path / "folder");
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0644), 0);
  fs::create_symlink(dir.path / "nowhere", dir.path / "dangling");

  EXPECT_EQ(read_regular_file_if_present(dir.path / "id").value(), std::optional<std::string>("KV77-x"));
  EXPECT_EQ(read_regular_file_if_present(dir.path / "missing").value(), std::nullopt);
  EXPECT_EQ(read_regular_file_if_present(dir.path / "dangling").value(), std::nullopt);
  EXPECT_EQ(read_regular_file_if_present(dir.path / "id" / "below").value(), std::nullopt);
  EXPECT_EQ(read_regular_file_if_present(dir.path / "folder").error().message, sys(EISDIR));
  EXPECT_EQ(read_regular_file_if_present(dir.path / "fifo").error().message, kNotARegularFile);
  EXPECT_EQ(read_regular_file_if_present("/proc/self/mem").error().message, sys(EIO));
  EXPECT_TRUE(is_too_large(read_regular_file_if_present(dir.path / "id", 3).error()));
  // The older name reads the same way.
  EXPECT_EQ(read_file(dir.path / "fifo").error().message, kNotARegularFile);
}

TEST(FileError, SystemTextIsTheMessage) {
  const Error e = file_error(ENOENT, "Datei kann nicht gelesen werden", "/x/y");
  EXPECT_EQ(e.message, "No such file or directory");
  EXPECT_EQ(e.causes, std::vector<std::string>{"Datei kann nicht gelesen werden: /x/y"});
  const Error ec = file_error(std::make_error_code(std::errc::permission_denied), "Ordner", "/z");
  EXPECT_EQ(ec.message, "Permission denied");
  EXPECT_EQ(ec.causes, std::vector<std::string>{"Ordner: /z"});
}

// What stands at the temporary name before a durable replacement: never written through, and the
// target ends as a regular file with the new bytes (or untouched when the replacement fails).
TEST(ReplaceFileDurably, TemporaryFileIsAlwaysCreatedFresh) {
  TempDir dir;
  const fs::path target = dir.path / "preferences.json";
  const fs::path temp = dir.path / "preferences.tmp";
  const fs::path outside = dir.path / "outside.txt";

  struct Case {
    const char* name;
    std::function<void()> place;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}},
      {"a leftover file", [&] { write_text(temp, "leftover, longer than the new text"); }},
      {"a link to a file outside", [&] { fs::create_symlink(outside, temp); }},
      {"a link to nothing", [&] { fs::create_symlink(dir.path / "new-outside.txt", temp); }},
      {"a hard link to a file outside", [&] { fs::create_hard_link(outside, temp); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(temp.c_str(), 0644), 0); }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(outside, "outside");
    c.place();
    const std::string bytes = "{\n  \"round\": " + std::to_string(++round) + "\n}";
    ASSERT_TRUE(replace_file_durably(target, temp, bytes).has_value());
    EXPECT_EQ(text_of(target), bytes);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    EXPECT_EQ(text_of(outside), "outside");
    EXPECT_FALSE(fs::exists(dir.path / "new-outside.txt"));
    EXPECT_EQ(fs::hard_link_count(outside), 1u);
  }
}

TEST(ReplaceFileDurably, FailuresLeaveTheTargetAndCarryTheSystemText) {
  TempDir dir;
  const fs::path target = dir.path / "session.dpapi";
  const fs::path temp = dir.path / "session.tmp";
  ASSERT_TRUE(replace_file_durably(target, temp, "one").has_value());

  // A folder at the temporary name cannot be removed: "Is a directory", the target stays.
  fs::create_directory(temp);
  auto folder = replace_file_durably(target, temp, "two");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message, sys(EISDIR));
  EXPECT_EQ(text_of(target), "one");
  fs::remove(temp);

  // A target that is a folder: the rename fails, the temporary file is removed.
  fs::create_directory(dir.path / "folder");
  auto onto_folder = replace_file_durably(dir.path / "folder", temp, "x");
  ASSERT_FALSE(onto_folder.has_value());
  EXPECT_EQ(onto_folder.error().message, sys(EISDIR));
  EXPECT_FALSE(fs::exists(temp));

  // A missing folder.
  auto missing = replace_file_durably(dir.path / "nope" / "x", dir.path / "nope" / "x.tmp", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, sys(ENOENT));

  // A link at the target is replaced, the file it named stays as it was.
  write_text(dir.path / "elsewhere", "elsewhere");
  fs::remove(target);
  fs::create_symlink(dir.path / "elsewhere", target);
  ASSERT_TRUE(replace_file_durably(target, temp, "three").has_value());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
  EXPECT_EQ(text_of(target), "three");
  EXPECT_EQ(text_of(dir.path / "elsewhere"), "elsewhere");
}

// Threads that replace the same file through the same temporary name at once: every replacement
// succeeds and the target always holds one of them whole.
TEST(ReplaceFileDurably, ConcurrentReplacementsThroughOneTemporaryName) {
  TempDir dir;
  const fs::path target = dir.path / "hardware-id.txt";
  const fs::path temp = dir.path / "hardware-id.tmp";
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  std::vector<std::string> texts;
  for (int t = 0; t < 8; ++t) texts.push_back(std::string(1000 + t, static_cast<char>('a' + t)));
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (!replace_file_durably(target, temp, texts[t])) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string final_text = text_of(target);
  EXPECT_NE(std::find(texts.begin(), texts.end(), final_text), texts.end());
  EXPECT_FALSE(fs::exists(temp));
}

TEST(CreateFileDurably, NeverOverAnythingThatIsThere) {
  TempDir dir;
  ASSERT_TRUE(create_file_durably(dir.path / "new.txt", "x").has_value());
  EXPECT_EQ(text_of(dir.path / "new.txt"), "x");
  const auto again = create_file_durably(dir.path / "new.txt", "y");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, sys(EEXIST));
  EXPECT_EQ(text_of(dir.path / "new.txt"), "x");

  fs::create_symlink(dir.path / "outside", dir.path / "link");
  EXPECT_EQ(create_file_durably(dir.path / "link", "y").error().message, sys(EEXIST));
  EXPECT_FALSE(fs::exists(dir.path / "outside"));
}

template <typename T>
Status status_of(const Result<T>& result) {
  if (!result) return fail(result.error());
  return {};
}

// A path holding a NUL names, for the system, only the part before it: every operation refuses
// it before anything is opened, and the file that the part before the NUL names stays as it was.
TEST(FilePaths, HoldingANulAreRefusedByEveryOperation) {
  TempDir dir;
  const fs::path good = dir.path / "native-config.json";
  const fs::path cut(good.string() + std::string("\0/x", 3));
  const fs::path other = dir.path / "other.json";

  struct Case {
    const char* name;
    std::function<Status()> run;
  };
  const std::vector<Case> cases = {
      {"read", [&] { return status_of(read_regular_file(cut)); }},
      {"read if present", [&] { return status_of(read_regular_file_if_present(cut)); }},
      {"replace the target", [&] { return replace_file_durably(cut, dir.path / "x.tmp", "new"); }},
      {"replace through the temporary name", [&] { return replace_file_durably(other, cut, "new"); }},
      {"create", [&] { return create_file_durably(cut, "new"); }},
      {"rename from", [&] { return rename_no_replace(cut, dir.path / "moved"); }},
      {"rename to", [&] { return rename_no_replace(other, cut); }},
      {"flush a folder", [&] { return sync_folder(fs::path(dir.path.string() + std::string("\0x", 2))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(good, "good");
    write_text(other, "other");
    const Status st = c.run();
    EXPECT_FALSE(st.has_value());
    if (!st) {
      EXPECT_EQ(st.error().message, "Ungültiger Pfad: enthält ein NUL-Zeichen");
    }
    EXPECT_EQ(text_of(good), "good");
    EXPECT_EQ(text_of(other), "other");
    EXPECT_FALSE(fs::exists(dir.path / "moved"));
    EXPECT_FALSE(fs::exists(dir.path / "x.tmp"));
    fs::remove(dir.path / "moved");
    fs::remove(dir.path / "x.tmp");
  }
  // The cause shows the whole path, the NUL written out.
  EXPECT_EQ(read_regular_file(cut).error().causes, std::vector<std::string>{"Pfad: " + good.string() + "\\0/x"});
}

}  // namespace
}  // namespace kv77
