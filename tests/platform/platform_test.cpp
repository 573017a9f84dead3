/*
 * Tests several platform helpers, each in isolation: the lock file path rule, a lock held across
 * processes, durable file replacement and no-replace creation and rename, shared library loading
 * failures with the executable folder lookup, and the thread name registry. Test files live in a
 * TempDir that is removed afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/files.hpp"
#include "platform/library.hpp"
#include "platform/lock_file.hpp"
#include "platform/thread_names.hpp"

#include "temp_dir.hpp"

namespace kv77 {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// The last extension is replaced by .service.lock, or the suffix is appended when there is none;
// a.b.sqlite keeps a.b because only the final extension goes.
TEST(LockFilePath, ReplacesOrAddsExtension) {
  struct Case {
    const char* journal;
    const char* lock;
  } cases[] = {
      {"/data/journal.sqlite", "/data/journal.service.lock"},
      {"/data/journal", "/data/journal.service.lock"},
      {"journal.sqlite", "journal.service.lock"},
      {"journal", "journal.service.lock"},
      {"/data/a.b.sqlite", "/data/a.b.service.lock"},
  };
  for (const auto& c : cases) EXPECT_EQ(lock_file_path(c.journal).string(), c.lock) << c.journal;
}

TEST(LockFile, SecondHolderInAnotherProcessFails) {
  TempDir dir;
  const fs::path lock = dir.path / "j.service.lock";
  auto first = LockFile::acquire(lock);
  ASSERT_TRUE(first.has_value());
  // flock is per open file description: another process must be refused.
  pid_t child = ::fork();
  if (child == 0) {
    auto second = LockFile::acquire(lock);
    ::_exit(second.has_value() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The file is never written.
  EXPECT_EQ(fs::file_size(lock), 0u);
}

TEST(Files, DurableReplaceAndNoReplaceRename) {
  TempDir dir;
  const fs::path target = dir.path / "preferences.json";
  const fs::path temp = dir.path / "preferences.tmp";
  // The second call must replace the first content, and the temporary sibling must be gone after
  // each call.
  ASSERT_TRUE(replace_file_durably(target, temp, "one").has_value());
  ASSERT_TRUE(replace_file_durably(target, temp, "two").has_value());
  EXPECT_EQ(read_file(target).value(), "two");
  EXPECT_FALSE(fs::exists(temp));

  // A temporary sibling that cannot be written leaves the old file in place.
  const fs::path missing_dir_temp = dir.path / "nope" / "x.tmp";
  // The temporary lies in a missing folder, so writing it fails before the target is touched, and
  // "two" remains.
  EXPECT_FALSE(replace_file_durably(target, missing_dir_temp, "three").has_value());
  EXPECT_EQ(read_file(target).value(), "two");

  ASSERT_TRUE(create_file_durably(dir.path / "new.txt", "x").has_value());
  // create_file_durably refuses an existing path and keeps its first content.
  EXPECT_FALSE(create_file_durably(dir.path / "new.txt", "y").has_value());
  EXPECT_EQ(read_file(dir.path / "new.txt").value(), "x");

  // rename_no_replace fails when the destination exists and leaves it unchanged. On success the
  // source name no longer reads.
  EXPECT_FALSE(rename_no_replace(dir.path / "new.txt", target).has_value());
  EXPECT_EQ(read_file(target).value(), "two");
  ASSERT_TRUE(rename_no_replace(dir.path / "new.txt", dir.path / "moved.txt").has_value());
  EXPECT_EQ(read_file(dir.path / "moved.txt").value(), "x");
  EXPECT_FALSE(read_file(dir.path / "new.txt").has_value());
}

TEST(Library, LoadFailuresCarryLoaderError) {
  // A missing absolute path fails with exactly one cause, and that cause names the file.
  auto missing = SharedLibrary::load("/nonexistent/libnothing.so");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "LoadLibraryExW failed");
  ASSERT_EQ(missing.error().causes.size(), 1u);
  EXPECT_NE(missing.error().causes[0].find("libnothing.so"), std::string::npos);

  // A bare file name is never looked up on the search path.
  auto bare = SharedLibrary::load("libc.so.6");
  EXPECT_FALSE(bare.has_value());

  // The folder of the running test executable must resolve to an existing directory.
  auto folder = executable_folder();
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(fs::is_directory(*folder));
}

TEST(ThreadNames, RegistryKeepsFullNameUntilThreadEnds) {
  // The name is longer than the 15 characters Linux keeps as a thread's own name, so finding it
  // whole shows the registry holds the full text.
  const std::string name = "kv77-a-very-long-thread-name";
  std::thread([&] {
    set_thread_name(name);
    bool found = false;
    for (const auto& [tid, n] : named_threads()) found = found || n == name;
    EXPECT_TRUE(found);
  }).join();
  // After join no entry carries the name, so the thread's entry was dropped when it ended.
  for (const auto& [tid, n] : named_threads()) EXPECT_NE(n, name);
}

}  // namespace
}  // namespace kv77
