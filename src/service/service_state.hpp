#pragma once
// The main thread's state, created at start-up and released at shut-down.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "diagnostics/cpu_load.hpp"
#include "native/native_bridge.hpp"
#include "service/cloud_link.hpp"
#include "service/line_protocol.hpp"

namespace kv77 {

class Journal;
class BoardCommandStore;

// What the dart event pipeline remembers between poll replies.
struct DartMemory {
  struct Signed {
    std::int64_t revision = 0;
    Json signature;
  };
  std::map<std::string, Signed> signatures;                       // by dart key
  std::map<std::string, std::optional<GameContext>> contexts;     // decided once per dart key
  std::optional<GameContext> turn_context;
  bool no_context_latch = false;
  std::optional<std::string> held_takeout_id;
  bool takeout_after_start = false;

  void clear() { *this = DartMemory(); }
};

struct ServiceState {
  ServiceState(NativeRuntime rt, LineWriter& out, const Clock& clk) : runtime(std::move(rt)), output(out), clock(clk) {}

  NativeRuntime runtime;
  LineWriter& output;
  const Clock& clock;

  Journal* journal = nullptr;              // the main thread's own connection
  BoardCommandStore* command_store = nullptr;
  std::filesystem::path data_folder;
  std::filesystem::path journal_path;
  std::filesystem::path library_path;

  std::shared_ptr<CloudLink> cloud;  // present while a cloud session exists

  bool board_active = false;
  bool local_test = false;
  std::uint32_t start_counter = 0;
  std::string run_id;
  std::string session_text;
  Json runtime_config = nullptr;
  Json status_snapshot = Json{{"status", "STOPPED"}};
  Json last_detection = nullptr;
  bool remote_command_running = false;
  bool update_preparation = false;
  DartMemory darts;

  MonoTime last_update_check{};
  MonoTime last_status_poll{};
  MonoTime last_media_request{};

  CpuSampler cpu_sampler;                                       // kept between diagnostics requests
  ThreadTimeSource* thread_times = &system_thread_time_source();  // tests give a synthetic one
};

inline Json status_code(const char* code) { return Json{{"status", code}}; }

}  // namespace kv77
