// Journal throughput and latency on real files with synchronous FULL.
//   BM_Append/<prefill rows>/<events per append>: one append_events call per iteration, each a
//     new dart (1: its cloud event only; 2: local and cloud event, as the dart pipeline stores
//     them). Counters: appends per second and the median / p99 latency of one call.
//   BM_NextPendingEvent, BM_OutboxStats: with 10,000 pending cloud events of one owner and board
//     (and 100 acknowledged throws for the percentiles).
// Files go to $KV77_BENCH_DIR, else the system's temporary folder.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "journal/delivery_stats.hpp"
#include "journal/journal.hpp"

namespace {

using kv77::Event;
using kv77::Journal;
using kv77::Json;

std::filesystem::path bench_root() {
  static const std::filesystem::path root = [] {
    const char* env = std::getenv("KV77_BENCH_DIR");
    std::string templ =
        ((env && *env) ? std::filesystem::path(env) : std::filesystem::temp_directory_path()) / "kv77-bench-XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    return std::filesystem::path(templ);
  }();
  return root;
}

Journal open_fresh(const std::string& name) {
  const auto path = bench_root() / name;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  auto j = kv77::open_journal(path);
  if (!j) throw std::runtime_error(j.error().message);
  return std::move(*j);
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// Inserts `rows` finished rows (half local, half acknowledged cloud throws with 100 ms delays)
// through a second connection in one transaction.
void prefill(const std::filesystem::path& path, int rows, const char* owner = "acct-old", const char* session = "s-old") {
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db);
  check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* ev = nullptr;
  sqlite3_stmt* dt = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO events VALUES(?1,?2,?7,?3,1,?4,?5,?6)", -1, &ev, nullptr), db);
  check(sqlite3_prepare_v2(db, "INSERT INTO delivery_times(event_id,queued_ms,first_send_ms,last_send_ms,ack_ms,attempts) "
                               "VALUES(?1,?2,?2,?2,?2+100,1)",
                           -1, &dt, nullptr),
        db);
  const std::string body(300, 'x');
  for (int i = 0; i < rows; ++i) {
    const bool local = i % 2 == 0;
    const std::string dart = "d" + std::to_string(i);
    sqlite3_bind_text(ev, 1, local ? "UNASSIGNED_LOCAL" : owner, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ev, 2, local ? "local-preview" : "board-1", -1, SQLITE_STATIC);
    sqlite3_bind_text(ev, 7, session, -1, SQLITE_STATIC);
    sqlite3_bind_text(ev, 3, dart.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ev, 4, local ? "dart.observed" : "kv77.throw", -1, SQLITE_STATIC);
    sqlite3_bind_text(ev, 5, body.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(ev, 6, local ? "local" : "applied", -1, SQLITE_STATIC);
    check(sqlite3_step(ev), db);
    sqlite3_reset(ev);
    sqlite3_bind_int64(dt, 1, sqlite3_last_insert_rowid(db));
    sqlite3_bind_int64(dt, 2, 1'700'000'000'000 + i);
    check(sqlite3_step(dt), db);
    sqlite3_reset(dt);
  }
  sqlite3_finalize(ev);
  sqlite3_finalize(dt);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
}

Json dart_payload(int i) {
  return Json{{"board_xy_mm", Json::array({12.5, -40.25})},
              {"event", i % 3 + 1},
              {"field", "T20"},
              {"id", i},
              {"recognition_timing", Json{{"total_ms", 41.7}}},
              {"round", i / 3 + 1},
              {"estimated", false}};
}

Event dart_event(bool local, int i) {
  const std::string key = "run-1:" + std::to_string(i / 3 + 1) + ":" + std::to_string(i % 3 + 1);
  if (local) return Event{"UNASSIGNED_LOCAL", "local-preview", "run-1", key, 1, "dart.observed", dart_payload(i)};
  return Event{"acct-1", "board-1", "\"g-1\"", key, 1, "kv77.throw",
               Json{{"data", dart_payload(i)}, {"kind", "throw"}, {"ts", 1'700'000'000'000 + i}, {"v", 1}}};
}

std::int64_t percentile(std::vector<std::int64_t>& v, double p) {
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::max(1.0, std::ceil(p / 100.0 * static_cast<double>(v.size()))));
  return v[rank - 1];
}

void BM_Append(benchmark::State& state) {
  const int prefill_rows = static_cast<int>(state.range(0));
  const bool pair = state.range(1) == 2;
  const std::string name = "append-" + std::to_string(prefill_rows) + "-" + std::to_string(state.range(1)) + ".sqlite";
  Journal journal = open_fresh(name);
  if (prefill_rows > 0) prefill(bench_root() / name, prefill_rows);

  std::vector<std::int64_t> latencies_ns;
  latencies_ns.reserve(static_cast<std::size_t>(state.max_iterations));
  int i = 0;
  for (auto _ : state) {
    std::vector<Event> events;
    if (pair) events.push_back(dart_event(true, i));
    events.push_back(dart_event(false, i));
    ++i;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = kv77::append_events(journal, events);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r || !*r) {
      state.SkipWithError(r ? "nothing inserted" : r.error().message.c_str());
      break;
    }
    latencies_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
  }
  if (latencies_ns.empty()) return;
  // Rate over the wall time spent inside append_events (the CPU-time rate would hide the fsync waits).
  double total_ns = 0;
  for (auto ns : latencies_ns) total_ns += static_cast<double>(ns);
  state.counters["appends_per_s"] = static_cast<double>(latencies_ns.size()) / (total_ns / 1e9);
  state.counters["p50_us"] = static_cast<double>(percentile(latencies_ns, 50)) / 1000.0;
  state.counters["p99_us"] = static_cast<double>(percentile(latencies_ns, 99)) / 1000.0;
  state.counters["max_us"] = static_cast<double>(latencies_ns.back()) / 1000.0;
}
// 1,000 appends per run keep the outbox below its limit.
BENCHMARK(BM_Append)->Args({0, 1})->Args({0, 2})->Args({100'000, 1})->Args({100'000, 2})->Iterations(1000)->Unit(benchmark::kMicrosecond);

// A journal with 10,000 pending cloud events of acct-1/board-1, 100 acknowledged throws of the
// same owner and board before them, and 100,000 older finished rows of another account.
Journal& outbox_journal() {
  static Journal journal = [] {
    const std::string name = "outbox.sqlite";
    Journal j = open_fresh(name);
    prefill(bench_root() / name, 100'000);
    prefill(bench_root() / name, 200, "acct-1", "s-recent");  // 100 acknowledged throws, 100 local rows
    std::vector<Event> pending;
    for (int i = 0; i < kv77::OUTBOX_LIMIT; ++i) pending.push_back(dart_event(false, 1'000'000 + i));
    auto r = kv77::append_events(j, pending);
    if (!r) throw std::runtime_error(r.error().message);
    return j;
  }();
  return journal;
}

void BM_NextPendingEvent(benchmark::State& state) {
  Journal& journal = outbox_journal();
  for (auto _ : state) {
    auto e = kv77::next_pending_event(journal, "acct-1", "board-1");
    if (!e || !*e) {
      state.SkipWithError("no pending event");
      break;
    }
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_NextPendingEvent)->Unit(benchmark::kMicrosecond);

void BM_OutboxStats(benchmark::State& state) {
  Journal& journal = outbox_journal();
  for (auto _ : state) {
    auto s = kv77::outbox_stats(journal, "acct-1", "board-1");
    if (!s || (*s)["pending"] != kv77::OUTBOX_LIMIT || (*s)["samples"] != 100) {
      state.SkipWithError(s ? ("unexpected " + kv77::to_compact(*s)).c_str() : s.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_OutboxStats)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(bench_root(), ec);
  return 0;
}
