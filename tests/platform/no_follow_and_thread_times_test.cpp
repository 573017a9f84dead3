/*
 * Tests two kinds of platform helper: create_new_file_below, which creates a chain of folders
 * below a base folder and then a new file in the last one, and the thread CPU time and thread id
 * helpers. Each file test sets up one obstacle in a fresh TempDir, such as an existing file, a
 * link, a FIFO, a plain file where a folder should be, or a read-only folder. It then checks the
 * exact system error text and that nothing was written where the obstacle led. The timing tests
 * feed stat lines to the parser, then time the test's own thread.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/no_follow_files.hpp"
#include "platform/thread_times.hpp"

#include "temp_dir.hpp"

namespace kv77 {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// Reads the whole file as raw bytes, so the checks compare exact content with no newline handling.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(NoFollowFiles, CreatesFoldersAndNewFile) {
  TempDir f;
  // The folder list is walked level by level, so this one call creates profiles, abc and
  // diagnostics below f.path before it writes r.json.
  ASSERT_TRUE(create_new_file_below(f.path, {"profiles", "abc", "diagnostics"}, "r.json", "{}"));
  EXPECT_EQ(read(f.path / "profiles/abc/diagnostics/r.json"), "{}");
  // Existing folders are used; an existing file is never replaced.
  ASSERT_TRUE(create_new_file_below(f.path, {"profiles", "abc", "diagnostics"}, "s.json", "x"));
  auto again = create_new_file_below(f.path, {"profiles", "abc", "diagnostics"}, "r.json", "new");
  ASSERT_FALSE(again);
  // The message is the system text for EEXIST, so the refusal comes from the file already existing
  // and not from some other failure.
  EXPECT_EQ(again.error().message, "File exists");
  EXPECT_EQ(read(f.path / "profiles/abc/diagnostics/r.json"), "{}");
}

TEST(NoFollowFiles, NeverThroughALink) {
  TempDir f;
  const fs::path elsewhere = f.path / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(f.path / "profiles/abc");
  // The last folder a link to another folder.
  fs::create_directory_symlink(elsewhere, f.path / "profiles/abc/diagnostics");
  // A link as the last level must fail with the ELOOP text, and the empty target folder shows
  // nothing was created through the link.
  auto r = create_new_file_below(f.path, {"profiles", "abc", "diagnostics"}, "r.json", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Too many levels of symbolic links");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // A folder higher up a link.
  fs::remove(f.path / "profiles/abc/diagnostics");
  // The real folder is moved aside and a link takes its name, so the link now sits at the first
  // level instead of the last.
  fs::rename(f.path / "profiles", f.path / "real-profiles");
  fs::create_directory_symlink(f.path / "real-profiles", f.path / "profiles");
  r = create_new_file_below(f.path, {"profiles", "abc", "diagnostics"}, "r.json", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Too many levels of symbolic links");
  // abc still exists inside real-profiles, so a missing diagnostics there shows the walk stopped
  // at the linked first level.
  EXPECT_FALSE(fs::exists(f.path / "real-profiles/abc/diagnostics"));
}

TEST(NoFollowFiles, LinkOrOtherEntryInPlaceOfTheFile) {
  TempDir f;
  fs::create_directories(f.path / "d");
  const fs::path target = f.path / "target.txt";
  std::ofstream(target) << "keep";
  // The link has the file's own name and points at an existing file; the call must fail as with
  // any existing entry and leave the target's "keep" untouched.
  fs::create_symlink(target, f.path / "d/r.json");
  auto r = create_new_file_below(f.path, {"d"}, "r.json", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "File exists");
  EXPECT_EQ(read(target), "keep");
  // A dangling link: still not followed (O_CREAT would otherwise create its target).
  fs::create_symlink(f.path / "missing.txt", f.path / "d/s.json");
  EXPECT_FALSE(create_new_file_below(f.path, {"d"}, "s.json", "{}"));
  EXPECT_FALSE(fs::exists(f.path / "missing.txt"));
  // A FIFO in the file's place: refused at once, no waiting for a reader.
  ASSERT_EQ(::mkfifo((f.path / "d/p.json").c_str(), 0600), 0);
  EXPECT_FALSE(create_new_file_below(f.path, {"d"}, "p.json", "{}"));
  // A file in place of a folder.
  std::ofstream(f.path / "d/sub") << "x";
  // sub is a regular file, so descending into it as a folder must fail with the ENOTDIR text.
  r = create_new_file_below(f.path, {"d", "sub"}, "r.json", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Not a directory");
  // Names that would climb out are refused.
  EXPECT_FALSE(create_new_file_below(f.path, {".."}, "r.json", "{}"));
  EXPECT_FALSE(create_new_file_below(f.path, {"d"}, "../r.json", "{}"));
}

TEST(NoFollowFiles, MissingBaseAndReadOnlyFolder) {
  TempDir f;
  auto r = create_new_file_below(f.path / "nope", {"a"}, "r.json", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory");
  // The effective root user ignores permission bits, so the read-only case could not fail there
  // and is skipped.
  if (::geteuid() != 0) {
    fs::create_directories(f.path / "ro");
    // Read and search only: the walk can enter ro but cannot create diagnostics inside it.
    fs::permissions(f.path / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    r = create_new_file_below(f.path, {"ro", "diagnostics"}, "r.json", "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Permission denied");
    // Write access is restored so TempDir can remove the folder afterwards.
    fs::permissions(f.path / "ro", fs::perms::owner_all);
  }
}

// The process name holds its own parentheses and spaces, so fields must be counted after the
// name's closing parenthesis. After it come S, ten fields, then utime 150 and stime 50: 200 ticks
// at 100 per second is 2 s, or 20,000,000 units of 100 ns.
TEST(ThreadTimes, ParsesStatLines) {
  // utime 150 and stime 50 ticks at 100 ticks per second: 2 s.
  const char* line = "1234 (kv77 (x) y) S 1 2 3 4 5 6 7 8 9 10 150 50 0 0 20 0 1 0 100 0 0";
  EXPECT_EQ(parse_thread_stat_100ns(line, 100), 20'000'000u);
  // 3 ticks at 1000 ticks per second is 3 ms, which is 30,000 units of 100 ns.
  EXPECT_EQ(parse_thread_stat_100ns("1 (a) S 1 2 3 4 5 6 7 8 9 10 3 0", 1000), 30'000u);
  // Too few fields, no parenthesis, a non-numeric utime and a tick rate of zero each give nullopt
  // rather than a number.
  EXPECT_EQ(parse_thread_stat_100ns("1 (a) S 1 2 3", 100), std::nullopt);
  EXPECT_EQ(parse_thread_stat_100ns("no parenthesis", 100), std::nullopt);
  EXPECT_EQ(parse_thread_stat_100ns("1 (a) S 1 2 3 4 5 6 7 8 9 10 x 0", 100), std::nullopt);
  EXPECT_EQ(parse_thread_stat_100ns("1 (a) S 1 2 3 4 5 6 7 8 9 10 1 0", 0), std::nullopt);
}

TEST(ThreadTimes, OwnThreads) {
  // The listed ids must include the calling thread's kernel id as reported by gettid.
  const auto ids = process_thread_ids();
  ASSERT_TRUE(ids.has_value());
  const auto self = static_cast<std::uint32_t>(::gettid());
  EXPECT_NE(std::find(ids->begin(), ids->end(), self), ids->end());
  // A busy loop makes the thread's time grow (in clock ticks, so it may take a moment).
  const auto before = thread_cpu_time_100ns(self);
  ASSERT_TRUE(before.has_value());
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::optional<std::uint64_t> after;
  // volatile keeps the busy loop from being optimised away; the 30 s limit bounds the wait if the
  // tick count never moves.
  volatile std::uint64_t x = 0;
  do {
    for (int i = 0; i < 1'000'000; ++i) x = x + 1;
    after = thread_cpu_time_100ns(self);
    ASSERT_TRUE(after.has_value());
  } while (*after == *before && std::chrono::steady_clock::now() < give_up);
  EXPECT_GT(*after, *before);
  // Thread id 0 is rejected with nullopt.
  EXPECT_EQ(thread_cpu_time_100ns(0), std::nullopt);
  EXPECT_GE(logical_processor_count(), 1u);
}

}  // namespace
}  // namespace kv77
