/*
 * Test helpers that load a private copy of the simulated library through dlopen, call its C
 * exports by name, and drive it through a control folder and a log file. TempDir gives each test a
 * folder that is removed afterwards. SimLib copies the built library into that folder under a
 * fresh name and sets the requested KV77_SIM_ variables only around dlopen. It also creates the
 * runtime handle lazily for its request helpers. ControlledSim combines both with a control folder
 * and log path, and sends actions through write_control, which writes a .tmp file and then renames
 * it to .json.
 */
#pragma once
// Loads a fresh copy of the simulated library with its own environment, so that each test sees
// the library exactly as a newly started process would (it reads the environment when loaded).
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace kv77::simtest {

namespace fs = std::filesystem;

using TextFn = const char* (*)();
using CreateFn = void* (*)();
using DestroyFn = void (*)(void*);
using CallFn = const char* (*)(void*, const char*);
using PreviewFn = std::int32_t (*)(void*, std::uint32_t, std::uint8_t*, std::uint64_t);
using ScaledPreviewFn = std::int32_t (*)(void*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t*,
                                         std::uint64_t);
using BoardPreviewFn = std::int32_t (*)(void*, std::uint32_t, std::uint32_t, std::uint8_t*, std::uint64_t);
using JpegFn = std::int32_t (*)(std::uint64_t, std::int32_t, std::uint32_t, std::uint32_t, double, const double*,
                                const double*, const double*, double, std::uint8_t*, std::uint64_t);

// The thirteen names the tests expect as exports; the build without kv77_call lacks exactly one of
// them.
inline const std::vector<std::string> kExportNames = {
    "kv77_abi_info",          "kv77_create",               "kv77_call",
    "kv77_destroy",           "kv77_capture_enumerate",    "kv77_capture_jpeg_lens",
    "kv77_runtime_create",    "kv77_runtime_call",         "kv77_runtime_destroy",
    "kv77_runtime_preview",   "kv77_runtime_full_preview", "kv77_runtime_scaled_preview",
    "kv77_runtime_board_preview"};

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl becomes the created folder's path.
    std::string tmpl = (fs::temp_directory_path() / "kv77sim-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload lets a failed removal pass silently, so the destructor does not
    // throw.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> lines;
  std::istringstream in(read_text(p));
  // Splits on newline characters; a last line without a newline is still returned.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One loaded copy of the library. Env entries are set (all other KV77_SIM_ variables cleared)
// just before loading.
class SimLib {
 public:
  SimLib(const char* built_path, const fs::path& dir, const std::map<std::string, std::string>& env = {}) {
    // The counter is shared by all SimLib objects, so every copy gets a new file name. dlopen
    // hands back the already loaded object for a path it has open, and a fresh name gives each
    // test its own instance and its own environment read.
    static int counter = 0;
    const fs::path copy = dir / ("sim-copy-" + std::to_string(++counter) + ".so");
    fs::copy_file(built_path, copy, fs::copy_options::overwrite_existing);
    // Clears every listed KV77_SIM_ variable first, so a setting from an earlier load cannot reach
    // this one.
    for (const char* name : {"KV77_SIM_LOG", "KV77_SIM_CONTROL", "KV77_SIM_ABI", "KV77_SIM_ABI_NULL",
                             "KV77_SIM_CREATE_NULL", "KV77_SIM_DEVICES", "KV77_SIM_DEVICES_NULL"}) {
      unsetenv(name);
    }
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // RTLD_NOW resolves all symbols at load time; RTLD_LOCAL keeps this copy's symbols out of
    // lookups made by other copies.
    handle_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
    // The variables are only needed during dlopen and are removed right after it.
    for (const auto& [k, v] : env) unsetenv(k.c_str());
  }
  ~SimLib() {
    // The runtime is destroyed before dlclose because its destroy function lives in the library
    // being unloaded.
    if (runtime_ != nullptr) destroy_runtime();
    dlclose(handle_);
  }
  SimLib(const SimLib&) = delete;
  SimLib& operator=(const SimLib&) = delete;

  void* symbol(const std::string& name) const { return dlsym(handle_, name.c_str()); }
  template <typename Fn>
  Fn fn(const std::string& name) const {
    void* p = symbol(name);
    // Throws rather than returning null, so a missing export fails the test with its name.
    if (p == nullptr) throw std::runtime_error("missing export " + name);
    return reinterpret_cast<Fn>(p);
  }

  // The runtime handle, created on first use.
  void* runtime() {
    if (runtime_ == nullptr) runtime_ = fn<CreateFn>("kv77_runtime_create")();
    return runtime_;
  }
  void destroy_runtime() {
    fn<DestroyFn>("kv77_runtime_destroy")(runtime_);
    runtime_ = nullptr;
  }

  // Sends one request text; the reply text, or "<null>" for a null pointer.
  std::string call_text(const std::string& request) {
    // Passing runtime() creates the runtime on the first request, and that creation shows up in
    // the log before the request.
    const char* r = fn<CallFn>("kv77_runtime_call")(runtime(), request.c_str());
    return r == nullptr ? "<null>" : std::string(r);
  }
  Json call(const Json& request) {
    const std::string text = call_text(to_compact(request));
    auto parsed = parse_json(text);
    // Throws on a reply that is not JSON; tests expecting raw text or a null pointer use call_text
    // instead.
    if (!parsed) throw std::runtime_error("reply is not JSON: " + text);
    return *parsed;
  }
  Json poll() { return call(Json{{"command", "poll"}}); }
  Json status() { return call(Json{{"command", "status"}}); }
  void start(Json config = Json::object()) {
    const Json r = call(Json{{"command", "start"}, {"config", std::move(config)}});
    if (r.contains("error")) throw std::runtime_error("start failed: " + to_compact(r));
  }

 private:
  void* handle_ = nullptr;
  void* runtime_ = nullptr;
};

// Puts an action file into the control folder the way writers must: another name, then rename.
inline void write_control(const fs::path& folder, const std::string& name, const std::string& text) {
  // The library ignores names not ending in .json, so it never reads a half-written file; the
  // rename makes the file appear whole.
  const fs::path tmp = folder / (name + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary);
    out << text;
  }
  fs::rename(tmp, folder / (name + ".json"));
}

inline void write_control(const fs::path& folder, const std::string& name, const Json& actions) {
  write_control(folder, name, to_compact(actions));
}

// A library copy with a control folder and a log in a fresh temporary folder.
struct ControlledSim {
  TempDir dir;
  // Members are initialised in declaration order, so dir exists before control and log are built
  // from its path.
  fs::path control = dir.path() / "control";
  fs::path log = dir.path() / "sim.log";
  std::unique_ptr<SimLib> lib;

  explicit ControlledSim(const char* built_path = KV77_SIM_LIB) {
    fs::create_directories(control);
    // The copy learns the control folder and the log path from its environment at load.
    lib = std::make_unique<SimLib>(built_path, dir.path(),
                                   std::map<std::string, std::string>{{"KV77_SIM_CONTROL", control.string()},
                                                                      {"KV77_SIM_LOG", log.string()}});
  }
  void act(const Json& actions) {
    static int counter = 0;
    // Adding 100000 keeps every name six digits long (act-100001 up to act-999999), so name order
    // matches call order for up to 899999 calls.
    write_control(control, "act-" + std::to_string(100000 + ++counter), actions);
  }
  std::vector<std::string> log_lines() const { return read_lines(log); }
  // Control error lines of the log.
  std::vector<std::string> control_errors() const {
    std::vector<std::string> out;
    for (const auto& line : log_lines()) {
      auto j = parse_json(line);
      // Lines that are not JSON objects, such as raw request texts, are skipped.
      if (j && j->is_object() && j->contains("control_error")) out.push_back((*j)["control_error"].get<std::string>());
    }
    return out;
  }
};

}  // namespace kv77::simtest
