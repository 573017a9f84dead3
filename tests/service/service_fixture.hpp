#pragma once
// Shared set-up for service tests: a ServiceState on a real native library and a captured output.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/clock.hpp"
#include "service/cloud_link.hpp"
#include "service/line_protocol.hpp"
#include "service/service_state.hpp"

namespace kv77::testing {

inline std::string fixture_library(const std::string& name) {
  return std::string(KV77_TEST_BIN_DIR) + "/fixtures/fixture_" + name + ".so";
}

class FakeCloud : public CloudLink {
 public:
  CloudStateCopy state;
  Json remote = nullptr;
  bool stopped = false;
  CloudStateCopy copy_state() const override { return state; }
  Json remote_control_state() const override { return remote; }
  void stop() override { stopped = true; }
};

// Output lines land in a temporary file that the test reads back.
class CapturedOutput {
 public:
  CapturedOutput() : file_(std::tmpfile()), writer_(fileno(file_)) {}
  ~CapturedOutput() { std::fclose(file_); }
  LineWriter& writer() { return writer_; }
  std::string text() const {
    std::string out;
    const int fd = fileno(file_);
    char buf[4096];
    off_t pos = 0;
    ssize_t n;
    while ((n = ::pread(fd, buf, sizeof buf, pos)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      pos += n;
    }
    return out;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string t = text();
    std::size_t start = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\n') {
        out.push_back(t.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }

 private:
  std::FILE* file_;
  LineWriter writer_;
};

// A service state on the given library with the board stopped and no cloud session.
inline std::unique_ptr<ServiceState> make_state(const std::string& library, LineWriter& out, const Clock& clock) {
  auto rt = open_native_runtime(library);
  if (!rt) return nullptr;
  auto state = std::make_unique<ServiceState>(std::move(*rt), out, clock);
  state->run_id = "1-2";
  state->session_text = "1-2";
  state->last_status_poll = clock.now() - std::chrono::seconds(1);
  return state;
}

inline std::shared_ptr<FakeCloud> signed_in_cloud(const std::string& owner = "4711") {
  auto cloud = std::make_shared<FakeCloud>();
  cloud->state.owner = owner;
  cloud->state.authenticated = true;
  return cloud;
}

}  // namespace kv77::testing
