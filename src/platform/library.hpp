#pragma once
// Loading a shared library and looking up its exports.
#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace kv77 {

// One loaded module reference; unloaded when dropped.
class SharedLibrary {
 public:
  SharedLibrary() = default;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  ~SharedLibrary();

  // Loads the file; a path without "/" is made explicit so the search path is never used.
  // Fails with "LoadLibraryExW failed" and the loader's error as cause.
  static Result<SharedLibrary> load(const std::filesystem::path& path);

  // Looks up an export; fails with "GetProcAddress failed" and the loader's error as cause.
  Result<void*> symbol(const char* name) const;

  bool loaded() const { return handle_ != nullptr; }

 private:
  explicit SharedLibrary(void* h) : handle_(h) {}
  void* handle_ = nullptr;
};

// The folder that holds the running executable.
Result<std::filesystem::path> executable_folder();

}  // namespace kv77
