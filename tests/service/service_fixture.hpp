#pragma once
// Shared set-up for service tests: a ServiceState on a real native library and a captured output.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/clock.hpp"
#include "journal/journal.hpp"
#include "remote_control/command_store.hpp"
#include "service/cloud_link.hpp"
#include "service/line_protocol.hpp"
#include "service/service_state.hpp"

namespace kv77::testing {

inline std::string fixture_library(const std::string& name) {
  return std::string(KV77_TEST_BIN_DIR) + "/fixtures/fixture_" + name + ".so";
}

// A cloud session double: its state is set by the test; a game is running while `game` is set.
// Its cloud events are simple stand-ins that carry what the pipeline decided.
class FakeCloud : public CloudLink {
 public:
  CloudStateCopy state;
  mutable BoardCommandQueue commands;
  bool stopped = false;
  std::optional<GameContext> game;

  CloudStateCopy copy_state() const override { return state; }
  BoardCommandQueue& board_commands() const override { return commands; }
  void stop() override { stopped = true; }
  Json status_json() const override { return Json{{"authenticated", state.authenticated}, {"owner", state.owner}}; }
  void store_board_status(BoardStatus pair) override { stored_status.push_back(std::move(pair)); }
  std::vector<BoardStatus> stored_status;

  std::optional<GameContext> game_context_snapshot(const std::optional<GameContext>& turn,
                                                   bool suppress) const override {
    if (suppress) return std::nullopt;
    if (turn) return turn;
    return game;
  }
  Result<Event> build_throw_event(const Event& local, const GameContext& context, const Json& entry,
                                  const Json& timing) const override {
    if (!local.payload["field"].is_string()) return fail("Treffer noch unbestimmt");
    return Event{context.owner, context.board_id, to_compact(context.game_session_id), local.dart_id,
                 local.revision, local.revision == 1 ? "kv77.throw" : "kv77.throw.correction",
                 Json{{"field", local.payload["field"]}, {"turnId", context.turn_id}, {"timing", timing},
                      {"id", entry.value("id", Json())}}};
  }
  Status start_takeout(Journal& journal, const GameContext& turn,
                       std::optional<std::string>& held) const override {
    if (held) return {};
    const std::string id = "takeout:started-" + std::to_string(++takeouts_started);
    const Event started{turn.owner, turn.board_id, to_compact(turn.game_session_id), id, 1, "kv77.takeout",
                        Json{{"event", "started"}}};
    auto r = append_events(journal, std::span<const Event>(&started, 1));
    if (!r) return fail(r.error());
    held = id;
    return {};
  }
  // Like the real envelope's time stamp, every build differs, so building a stored event again conflicts.
  Result<Event> build_takeout_finished_event(const Event& local, const GameContext& turn) const override {
    return Event{turn.owner, turn.board_id, to_compact(turn.game_session_id), local.dart_id, 2, "kv77.takeout",
                 Json{{"event", "finished"}, {"build", ++finished_builds}}};
  }
  mutable int takeouts_started = 0;
  mutable int finished_builds = 0;
};

// The game context a signed-in board's cloud state holds during a game.
inline GameContext game_context(std::string owner, std::string board_id, Json game_session_id, Json turn_id) {
  GameContext context;
  context.owner = std::move(owner);
  context.board_id = std::move(board_id);
  context.game_session_id = std::move(game_session_id);
  context.turn_id = std::move(turn_id);
  context.connected = true;
  context.authenticated = true;
  context.auth_pending = false;
  return context;
}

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

// A service state that owns its journal, on a fresh file in its own temporary folder.
struct OwnedState : ServiceState {
  OwnedState(NativeRuntime rt, LineWriter& out, const Clock& clock) : ServiceState(std::move(rt), out, clock) {
    char tmpl[] = "/tmp/kv77-service-XXXXXX";
    folder = ::mkdtemp(tmpl);
    data_folder = folder;
    journal_path = folder / "journal.sqlite";
    auto j = open_journal(journal_path, clock);
    if (j) {
      own_journal.emplace(std::move(*j));
      journal = &*own_journal;
    }
    // The remote board command store: its own connection on the same file.
    if (auto s = open_board_command_store(journal_path)) {
      own_store.emplace(std::move(*s));
      command_store = &*own_store;
    }
  }
  ~OwnedState() {
    command_store = nullptr;
    own_store.reset();
    journal = nullptr;
    own_journal.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  std::filesystem::path folder;
  std::optional<Journal> own_journal;
  std::optional<BoardCommandStore> own_store;
};

// A service state on the given library with the board stopped and no cloud session.
inline std::unique_ptr<OwnedState> make_state(const std::string& library, LineWriter& out, const Clock& clock) {
  auto rt = open_native_runtime(library);
  if (!rt) return nullptr;
  auto state = std::make_unique<OwnedState>(std::move(*rt), out, clock);
  if (state->journal == nullptr || state->command_store == nullptr) return nullptr;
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
