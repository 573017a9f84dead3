/*
 * Gives each test its own folder, made by mkdtemp under TMPDIR, or under /tmp when TMPDIR is unset
 * or empty, and removes it with everything inside when the object goes. write_text and read_text
 * move raw bytes in binary mode, with no newline translation.
 */
#pragma once
// A fresh temporary folder per test, removed afterwards, with small file helpers.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kv77::test {

class TestFolder {
 public:
  TestFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kv77-prefs-XXXXXX";
    // ADD_FAILURE marks the test failed without leaving the constructor, since an ASSERT cannot
    // return from a constructor.
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TestFolder() {
    // The error_code overload keeps a removal failure from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& p, std::string_view bytes) {
  // Parent folders are made first, so a test can write deep paths whose folders do not exist yet.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // An ASSERT here returns only from write_text, not from the calling test.
  ASSERT_TRUE(out.good()) << p;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace kv77::test
