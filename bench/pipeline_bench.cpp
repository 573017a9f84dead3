// The dart event pipeline on a real journal (synchronous FULL) with the simulated runtime:
//   BM_DartToLocalEvent: one poll reply with a new dart per iteration, from the reply to its
//     LocalEvent line written (the reply is fetched outside the timing).
//   BM_UnchangedDart: the same dart again: no journal work, one lookup and one comparison.
//   BM_AppendLocalEventOnly: the commit alone, the floor the pipeline is compared with.
// Files go to $KV77_BENCH_DIR, else the system's temporary folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "journal/journal.hpp"
#include "service/dart_pipeline.hpp"

namespace {

using namespace kv77;

std::filesystem::path fresh_folder() {
  const char* env = std::getenv("KV77_BENCH_DIR");
  std::string templ =
      ((env && *env) ? std::filesystem::path(env) : std::filesystem::temp_directory_path()) / "kv77-pipe-XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  return templ;
}

struct Bench {
  std::filesystem::path folder = fresh_folder();
  int devnull = ::open("/dev/null", O_WRONLY);
  LineWriter out{devnull};
  std::optional<Journal> journal;
  std::unique_ptr<ServiceState> state;

  Bench() {
    auto rt = open_native_runtime(KV77_SIM_LIB);
    if (!rt) throw std::runtime_error(rt.error().message);
    state = std::make_unique<ServiceState>(std::move(*rt), out, system_clock());
    auto j = open_journal(folder / "journal.sqlite");
    if (!j) throw std::runtime_error(j.error().message);
    journal.emplace(std::move(*j));
    state->journal = &*journal;
    state->session_text = "bench-1";
    state->board_active = true;
  }
  ~Bench() {
    state.reset();
    journal.reset();
    ::close(devnull);
    std::filesystem::remove_all(folder);
  }
};

Json poll_reply(int n) {
  Json entry = {{"id", n},
                {"round", n / 3 + 1},
                {"event", n % 3 + 1},
                {"field", {{"selected_field", "T20"}, {"nominal_field", "T20"}}},
                {"board_xy_nominal_mm", Json::array({1.25, 99.5})},
                {"estimated", false}};
  return Json{{"status", "DETECTION"},
              {"result", {{"status", "DART_DETECTED"}, {"entries", Json::array({entry})}, {"round", n / 3 + 1},
                          {"runtime_timing", {{"detect_ms", 12.5}}}}}};
}

void BM_DartToLocalEvent(benchmark::State& st) {
  Bench b;
  int n = 0;
  for (auto _ : st) {
    st.PauseTiming();
    Json reply = poll_reply(n++);
    b.state->darts.signatures.clear();  // keep the map small; keys are new anyway
    st.ResumeTiming();
    if (!handle_detection_result(*b.state, reply)) st.SkipWithError("pipeline failed");
  }
}
BENCHMARK(BM_DartToLocalEvent)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_UnchangedDart(benchmark::State& st) {
  Bench b;
  const Json reply = poll_reply(1);
  (void)handle_detection_result(*b.state, reply);
  for (auto _ : st) {
    if (!handle_detection_result(*b.state, reply)) st.SkipWithError("pipeline failed");
  }
}
BENCHMARK(BM_UnchangedDart)->Unit(benchmark::kMicrosecond);

void BM_AppendLocalEventOnly(benchmark::State& st) {
  Bench b;
  int n = 0;
  for (auto _ : st) {
    const Event e{"UNASSIGNED_LOCAL", "local-preview", "bench-1", "bench-1:" + std::to_string(n++), 1,
                  "dart.observed", Json{{"field", "T20"}}};
    if (!append_events(*b.journal, std::span<const Event>(&e, 1))) st.SkipWithError("append failed");
  }
}
BENCHMARK(BM_AppendLocalEventOnly)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
