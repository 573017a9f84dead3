/*
 * Wraps dlopen and dlsym in a move-only SharedLibrary that owns one handle and closes it when
 * dropped or overwritten. It also finds the executable's folder through /proc/self/exe. Failures
 * become Errors through loader_error, and each call clears dlerror before acting, so a message
 * left by an earlier call is not reported.
 */
#include "platform/library.hpp"

#include <dlfcn.h>

namespace kv77 {

namespace {
// The loader's last error, or the wording for a failure the system did not explain.
Error loader_error(const char* what) {
  // dlerror gives the last message and clears it. nullptr means nothing was recorded since the
  // last clear.
  const char* err = dlerror();
  if (err == nullptr) return Error(std::string(what) + ", but system did not report the error");
  return Error(what, {err});
}
}  // namespace

// The source's handle is set to null, so only one object ever closes it.
SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    // The old handle is closed before the new one is taken, so assignment loses no loaded module.
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

Result<SharedLibrary> SharedLibrary::load(const std::filesystem::path& path) {
  std::string p = path.string();
  // A bare "lib.so" becomes "./lib.so", which dlopen treats as a path relative to the current
  // folder.
  if (p.find('/') == std::string::npos) p = "./" + p;
  dlerror();
  // RTLD_NOW resolves every symbol at load, so an unresolved one fails here and not at first use.
  void* h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return fail(loader_error("LoadLibraryExW failed"));
  return SharedLibrary(h);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
  // A default-constructed or moved-from object has a null handle.
  if (handle_ == nullptr) return fail(Error("GetProcAddress failed, but system did not report the error"));
  dlerror();
  void* s = dlsym(handle_, name);
  if (s == nullptr) return fail(loader_error("GetProcAddress failed"));
  return s;
}

Result<std::filesystem::path> executable_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error("Programmordner nicht gefunden", {ec.message()}));
  return exe.parent_path();
}

}  // namespace kv77
