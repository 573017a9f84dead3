#pragma once
// The simulated library's control folder and request log for in-process tests. The library
// reads its environment when it is loaded, so the variables are set before main runs.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/json.hpp"

namespace kv77::testing {

class SimEnv {
 public:
  static SimEnv& get() {
    static SimEnv env;
    return env;
  }

  // Writes one control file (an action or an array of actions), renamed in whole.
  void control(const Json& actions) {
    const auto name = std::to_string(++seq_) + ".json";
    const auto tmp = dir_ / ("tmp-" + name);
    std::ofstream(tmp) << to_compact(actions);
    std::filesystem::rename(tmp, control_ / name);
  }

  // Runtime requests logged since the last mark (export calls and control errors left out).
  std::vector<Json> requests_since_mark() const {
    std::vector<Json> out;
    std::ifstream in(log_);
    in.seekg(static_cast<std::streamoff>(mark_));
    std::string line;
    while (std::getline(in, line)) {
      auto v = parse_json(line);
      if (v && v->is_object() && !v->contains("export") && !v->contains("control_error")) out.push_back(*v);
    }
    return out;
  }
  std::vector<std::string> commands_since_mark() const {
    std::vector<std::string> out;
    for (const auto& r : requests_since_mark()) out.push_back(json_string(r, "command").value_or(""));
    return out;
  }
  // Names of the other exports called since the last mark, in order.
  std::vector<std::string> exports_since_mark() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    in.seekg(static_cast<std::streamoff>(mark_));
    std::string line;
    while (std::getline(in, line)) {
      auto v = parse_json(line);
      if (v && v->is_object() && v->contains("export")) out.push_back(json_string(*v, "export").value_or(""));
    }
    return out;
  }
  void mark() {
    std::error_code ec;
    mark_ = std::filesystem::exists(log_) ? std::filesystem::file_size(log_, ec) : 0;
  }

 private:
  SimEnv() {
    char tmpl[] = "/tmp/kv77-sim-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    control_ = dir_ / "control";
    log_ = dir_ / "log.jsonl";
    std::filesystem::create_directories(control_);
    ::setenv("KV77_SIM_CONTROL", control_.c_str(), 1);
    ::setenv("KV77_SIM_LOG", log_.c_str(), 1);
  }
  std::filesystem::path dir_, control_, log_;
  std::uintmax_t mark_ = 0;
  int seq_ = 0;
};

// Sets the variables at static initialisation of the test binary.
inline const bool kSimEnvReady = (SimEnv::get(), true);

}  // namespace kv77::testing
