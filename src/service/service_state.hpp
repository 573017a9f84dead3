#pragma once
// The main thread's state, created at start-up and released at shut-down.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "diagnostics/cpu_load.hpp"
#include "native/native_bridge.hpp"
#include "service/cloud_link.hpp"
#include "service/line_protocol.hpp"
#include "updates/updater.hpp"
#include "service/running_remote_command.hpp"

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

// The calibration sample of this run: the folder of the last snapshot with the account that took
// it, and the folders whose upload was started (each at most once per run).
struct CalibrationSamples {
  std::optional<std::filesystem::path> folder;
  std::string owner;
  std::set<std::filesystem::path> uploaded;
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
  Updater updater;                   // replaced at start-up, on an account change, "logout", "wipe_local"
  std::string last_seen_account;     // the account the current Updater was made for

  bool board_active = false;
  bool local_test = false;
  std::uint32_t start_counter = 0;
  std::string run_id;
  std::string session_text;
  Json runtime_config = nullptr;
  Json status_snapshot = Json{{"status", "STOPPED"}};
  Json last_detection = nullptr;
  std::optional<RunningRemoteCommand> remote_command;  // the remote board command being executed
  bool update_preparation = false;
  DartMemory darts;
  CalibrationSamples calibration_samples;
  // Starts the upload of a rejected calibration's sample beside the main loop; empty: none.
  std::function<void(std::filesystem::path data_folder, std::filesystem::path sample_folder, Json metadata)>
      start_calibration_upload;

  MonoTime last_update_check{};
  MonoTime last_status_poll{};
  MonoTime last_media_request{};

  CpuSampler cpu_sampler;                                       // kept between diagnostics requests
  ThreadTimeSource* thread_times = &system_thread_time_source();  // tests give a synthetic one
};

inline Json status_code(const char* code) { return Json{{"status", code}}; }

}  // namespace kv77
