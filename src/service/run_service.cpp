#include "service/run_service.hpp"

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <thread>

#include <unistd.h>

#include "cloud/calibration_upload.hpp"
#include "common/clock.hpp"
#include "journal/journal.hpp"
#include "platform/library.hpp"
#include "platform/lock_file.hpp"
#include "platform/standard_streams.hpp"
#include "platform/thread_names.hpp"
#include "preferences/profile.hpp"
#include "remote_control/command_store.hpp"
#include "net/https_client.hpp"
#include "service/cloud_adapter.hpp"
#include "service/line_protocol.hpp"
#include "service/main_loop.hpp"
#include "service/request_queue.hpp"
#include "service/service_state.hpp"
#include "updates/update_files.hpp"

namespace kv77 {

namespace {

using namespace std::chrono_literals;

// Orderly release in reverse order of acquisition; the runtime "stop" is the caller's.
struct Running {
  std::shared_ptr<RequestQueue> queue;
  std::unique_ptr<ServiceState> state;
  std::optional<BoardCommandStore> store;
  std::optional<Journal> journal;

  void release() {
    if (queue) queue->close_receiver();
    if (state && state->cloud) {
      state->cloud->stop();
      // The cloud thread is not joined; a short bounded wait lets it send its Close frame.
      state->cloud->wait_for_thread_end(std::chrono::milliseconds(500));
      state->cloud.reset();
    }
    store.reset();
    journal.reset();
    state.reset();  // destroys the runtime handle, then unloads the library
    queue.reset();
  }
};

}  // namespace

Status run_service(const std::filesystem::path& journal_path, const std::filesystem::path& library_path) {
  // A standard output closed at start ends the run before the data folder is touched; a file
  // opened below would otherwise take its descriptor and receive the protocol.
  if (auto st = check_output_open(STDOUT_FILENO); !st) return st;

  // The HTTPS library is set up once, before any thread starts.
  if (auto st = https_global_init(); !st) return st;

  // 1. Exclusive lock file beside the journal.
  auto lock = LockFile::acquire(lock_file_path(journal_path));
  if (!lock) return fail(lock.error());

  // 2. Native library and runtime.
  auto runtime = open_native_runtime(library_path);
  if (!runtime) return fail(runtime.error());

  static LineWriter stdout_writer(STDOUT_FILENO);
  Running run;
  run.state = std::make_unique<ServiceState>(std::move(*runtime), stdout_writer, system_clock());
  ServiceState& state = *run.state;

  // 3. Journal.
  auto journal = open_journal(journal_path);
  if (!journal) return fail(journal.error());
  run.journal.emplace(std::move(*journal));
  state.journal = &*run.journal;

  // 4. Data folder and the remote board command store.
  state.data_folder = data_folder_of(journal_path);
  state.journal_path = journal_path;
  state.library_path = library_path;
  auto store = open_board_command_store(journal_path);
  if (!store) {
    run.release();
    return fail(store.error());
  }
  run.store.emplace(std::move(*store));
  state.command_store = &*run.store;

  // 5. A stored session signs in again without credentials.
  std::error_code ec;
  if (std::filesystem::is_regular_file(state.data_folder / "session.dpapi", ec)) {
    state.cloud = start_cloud_link(std::nullopt, CloudPaths{state.data_folder, journal_path, library_path});
  }
  // 6. The updater of the data folder. Part files that a service ended during a download left
  // are removed first: no download of this run is writing yet.
  remove_stale_part_files(state.data_folder);
  state.updater = create_updater(state.data_folder);

  // A rejected calibration's sample is uploaded by a detached thread of its own, for the account
  // that took it.
  state.start_calibration_upload = [&state](std::filesystem::path data_folder, std::filesystem::path sample_folder,
                                            Json metadata) {
    std::thread(calibration_upload_thread_for_account, std::move(data_folder), state.calibration_samples.owner,
                std::move(sample_folder), std::move(metadata))
        .detach();
  };

  // 7. Timers: the first update check and status poll fall due at once.
  const MonoTime now = state.clock.now();
  state.last_update_check = now - 60s;
  state.last_status_poll = now - 1s;

  // 8. Run id: process id and nanoseconds since 1970.
  auto nanos = state.clock.unix_nanos();
  if (!nanos) {
    run.release();
    return fail("Systemuhr steht vor 1970");
  }
  state.run_id = std::to_string(::getpid()) + "-" + std::to_string(*nanos);

  // 9. Request queue and stdin reader.
  run.queue = std::make_shared<RequestQueue>();
  if (auto st = start_stdin_reader(STDIN_FILENO, run.queue); !st) {
    run.release();
    return st;
  }

  // 10. ServiceReady first.
  const Json ready{{"cloud_connected", false}, {"protocol", 1}, {"run_id", state.run_id}, {"type", "service_ready"}};
  if (auto st = state.output.emit_json_line(ready); !st) {
    run.release();
    return st;
  }

  // 11.-12. Remaining state, thread name, main loop.
  state.session_text = state.run_id;
  state.last_media_request = state.clock.now();
  state.status_snapshot = status_code("STOPPED");
  set_thread_name("kv77-dienst-erkennung");

  if (auto st = run_main_loop(state, *run.queue); !st) {
    run.release();
    return st;
  }

  // Orderly shut-down: stop the runtime, then release everything.
  if (auto r = state.runtime.call(Json{{"command", "stop"}}); !r) {
    run.release();
    return fail(r.error());
  }
  run.release();
  return {};
}

namespace {
// Ends the process without running static destructors or exit handlers: detached worker threads
// (a heartbeat call, a stopping cloud thread) may still use the TLS and HTTP libraries, whose
// global clean-up must not run underneath them. Output is written unbuffered, so nothing is lost.
[[noreturn]] void end_process(int status) {
  std::fflush(stderr);
  std::_Exit(status);
}

// The fatal "Error: " text on standard error.
void print_error(const Error& error) { std::fprintf(stderr, "Error: %s\n", error.display_with_causes().c_str()); }
}  // namespace

int service_main(int argc, char** argv) {
  // A closed standard output must be a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  if (auto st = fill_closed_input_and_error_streams(); !st) {
    print_error(st.error());
    return 1;
  }
  if (argc < 2) {
    std::fprintf(stderr, "Error: %s\n", kUsage);
    return 1;
  }
  const std::filesystem::path journal = argv[1];
  std::filesystem::path library;
  if (argc >= 3) {
    library = argv[2];
  } else {
    auto folder = executable_folder();
    if (!folder) {
      print_error(folder.error());
      return 1;
    }
    library = *folder / kDefaultLibraryName;
  }
  if (auto st = run_service(journal, library); !st) {
    print_error(st.error());
    end_process(1);
  }
  end_process(0);
}

}  // namespace kv77
