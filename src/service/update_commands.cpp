#include "service/update_commands.hpp"

#include <array>
#include <chrono>

#include "service/remote_commands.hpp"

namespace kv77 {

namespace {

using namespace std::chrono_literals;

Result<Json> update_install(ServiceState& state) {
  // 1. The installer is verified again and the runtime stopped; a failure changes nothing.
  auto prepared = begin_update_install(state.updater, state.runtime);
  if (!prepared) return fail(prepared.error());

  // 2. The board is stopped and update preparation begins.
  state.board_active = false;
  state.last_detection = nullptr;
  state.status_snapshot = status_code("STOPPED");
  state.update_preparation = true;

  // 3. A running remote board command ends "failed" with "Durch Update-Installation beendet.":
  //    stored with the command store, then (with a cloud session, under the queue's lock) the
  //    running request id cleared and the result pushed, also when storing failed.
  //    A store failure becomes this reply's error; the changes above stay.
  if (auto st = end_remote_command_for_update(state); !st) return fail(st.error());

  // 4. The main loop polls the runtime status on its next turn.
  state.last_status_poll = state.clock.now() - 1s;

  // 5. The PreparedUpdate.
  return prepared;
}

}  // namespace

bool is_update_command(const std::string& command) {
  static constexpr std::array<std::string_view, 4> kNames{"update_check", "update_download", "update_install",
                                                          "update_install_cancel"};
  for (auto n : kNames)
    if (n == command) return true;
  return false;
}

Result<Json> begin_update_install(const Updater& updater, NativeRuntime& runtime) {
  auto prepared = prepare_update_install(updater);
  if (!prepared) return fail(prepared.error());
  // A compact-attempt marker written above stays when the stop fails.
  if (auto r = runtime.call(Json{{"command", "stop"}}); !r) return fail(r.error());
  return prepared;
}

Result<Json> run_update_command(ServiceState& state, const Json&, const std::string& command) {
  if (command == "update_check") {
    start_update_check(state.updater);
    return build_update_status(state.updater);
  }
  if (command == "update_download") {
    if (auto st = start_update_download(state.updater); !st) return fail(st.error());
    return build_update_status(state.updater);
  }
  if (command == "update_install") return update_install(state);
  if (command == "update_install_cancel") {
    state.update_preparation = false;
    return status_code("STOPPED");
  }
  return fail("UNKNOWN_COMMAND");
}

void run_update_schedule(ServiceState& state) {
  if (!state.cloud) return;
  // The cloud state's lock is held for the whole step.
  state.cloud->with_locked_state([&state](const CloudStateCopy& cloud) {
    if (!cloud.authenticated) return;
    const MonoTime now = state.clock.now();
    // A new account's check is due in this very turn: its timer lies exactly 60 s back, which
    // the strict comparison below alone would not count as due until the next turn.
    bool due_now = false;
    if (cloud.owner != state.last_seen_account) {
      state.updater = create_updater(state.data_folder);
      state.last_seen_account = cloud.owner;
      state.last_update_check = now - 60s;
      due_now = true;
    }
    if (due_now || now - state.last_update_check > 60s) {
      start_update_check(state.updater);
      state.last_update_check = now;
    }
  });
}

void replace_updater(ServiceState& state) {
  state.updater = create_updater(state.data_folder);
  state.last_seen_account.clear();
}

}  // namespace kv77
