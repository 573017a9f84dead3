// The journal's hot operations on a file with a long history: what one append of a cloud event,
// next_pending_event, outbox_stats and one delivery (send and acknowledgement) cost, measured on
// real files with synchronous FULL. bench/journal_age_bench.py drives it together with the
// "cloud_status" round trips of the real binary; alone it prints the table for 0, 100,000 and
// 1,000,000 rows of history itself.
//
//   bench_journal_age history <journal> <rows> <owner> <board>
//       Adds `rows` finished rows of history in one transaction (one INSERT ... SELECT for the
//       events and one for their delivery times) and prints {"rows","seconds"} as JSON.
//   bench_journal_age measure <journal> <owner> <board> [<journal> <owner> <board> ...]
//       Measures the operations on each journal for its owner and board, interleaved, and prints
//       the figures as a JSON array (median and p95 in microseconds). Everything it stores is
//       acknowledged before it ends, so the journals are left without pending events.
//   bench_journal_age
//       Both, on temporary files ($KV77_BENCH_DIR or the system's temporary folder).
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloud/cloud_events.hpp"
#include "common/clock.hpp"
#include "journal/delivery_stats.hpp"
#include "journal/journal.hpp"

namespace {

using kv77::Event;
using kv77::Journal;
using kv77::Json;
using Clock = std::chrono::steady_clock;

double since_us(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    throw std::runtime_error(sql.substr(0, 60) + ": " + text);
  }
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Finished rows as a year of play leaves them: per dart a local event and an acknowledged cloud
// event of this owner and board (throws, some corrections and removals; mostly applied, some
// rejected, duplicate or board-only), a tenth of the cloud rows of another account, bodies of
// the usual size, delivery times for every row. The journal is opened (and closed) first, so
// the file has the journal's tables and indexes. Returns the seconds the insert took.
double add_history(const std::filesystem::path& path, long rows, const std::string& owner, const std::string& board) {
  if (auto j = kv77::open_journal(path); !j) throw std::runtime_error(j.error().message);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  sqlite3_busy_timeout(db, 3000);
  if (rows <= 0) {
    sqlite3_close(db);
    return 0.0;
  }
  const auto t0 = Clock::now();
  exec(db, "BEGIN IMMEDIATE");
  exec(db,
       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(rows - 1) +
           ") INSERT INTO events SELECT "
           "CASE WHEN i%2=0 THEN 'UNASSIGNED_LOCAL' WHEN i%10=9 THEN 'acct-other' ELSE " + quoted(owner) + " END,"
           "CASE WHEN i%2=0 THEN 'local-preview' WHEN i%10=9 THEN 'board-other' ELSE " + quoted(board) + " END,"
           "CASE WHEN i%2=0 THEN 'run-'||(i/600) ELSE '\"old-'||(i/600)||'\"' END, 'old:'||(i/2), 1,"
           "CASE WHEN i%2=0 THEN 'dart.observed' WHEN i%14=1 THEN 'kv77.throw.correction' WHEN i%14=3 THEN "
           "'kv77.takeout' ELSE 'kv77.throw' END,"
           "'{\"old\":'||i||',\"pad\":\"'||printf('%.330c','x')||'\"}',"
           "CASE WHEN i%2=0 THEN 'local' WHEN i%22=5 THEN 'rejected' WHEN i%26=7 THEN 'duplicate' WHEN i%30=11 THEN "
           "'board_only' ELSE 'applied' END FROM n");
  exec(db,
       "INSERT INTO delivery_times(event_id,queued_ms,first_send_ms,last_send_ms,ack_ms,attempts) "
       "SELECT rowid, 1600000000000+rowid*10, 1600000000000+rowid*10, 1600000000000+rowid*10, "
       "CASE WHEN owner='UNASSIGNED_LOCAL' THEN NULL ELSE 1600000000200+rowid*10 END, 1 FROM events "
       "WHERE rowid NOT IN (SELECT event_id FROM delivery_times)");
  exec(db, "COMMIT");
  const double seconds = since_us(t0) / 1e6;
  sqlite3_close(db);
  return seconds;
}

struct Figures {
  std::vector<double> us;
  Json json() {
    std::sort(us.begin(), us.end());
    const auto at = [&](double p) { return us[std::min(us.size() - 1, static_cast<std::size_t>(p * us.size()))]; };
    return Json{{"n", us.size()}, {"median_us", at(0.5)}, {"p95_us", at(0.95)}};
  }
};

template <class T>
T need(kv77::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message);
  return std::move(*r);
}

// One journal under measurement: its file, the account and board of its history, and the
// figures taken on it.
struct Subject {
  std::filesystem::path path;
  std::string owner;
  std::string board;
  std::optional<Journal> journal;
  kv77::GameContext game;
  int next_dart = 0;
  double open_us = 0;
  Figures append, next_pending, stats, delivery;
  Json last_stats;

  Event throw_event() {
    const int i = next_dart++;
    Event record;
    record.dart_id = "bench:" + std::to_string(i / 3 + 1) + ":" + std::to_string(i % 3 + 1);
    record.revision = 1;
    Json data{{"board_xy_mm", Json::array({12.5, -40.25})},
              {"engineId", record.dart_id},
              {"field", "T20"},
              {"recognition_timing", Json{{"total_ms", 41.7}}},
              {"round", i / 3 + 1},
              {"throw", i % 3 + 1}};
    return kv77::build_cloud_event(record, game, std::move(data), "kv77.throw");
  }
  // Sends and acknowledges the oldest pending event; false when there is none.
  bool deliver(Figures* timed) {
    auto next = need(kv77::next_pending_event(*journal, owner, board));
    if (!next) return false;
    const auto t = Clock::now();
    if (auto st = kv77::record_send_attempt(*journal, *next); !st) throw std::runtime_error(st.error().message);
    if (!need(kv77::acknowledge_event(*journal, *next, "applied"))) throw std::runtime_error("not acknowledged");
    if (timed) timed->us.push_back(since_us(t));
    return true;
  }
};

// The same work on every journal, interleaved call by call so that a busy machine slows all of
// them alike: 150 throws stored and 120 of them delivered (so the statistics have their 100
// samples), then 300 appends of one cloud event each, 2,000 next_pending_event and 2,000
// outbox_stats calls, and at the end every pending event delivered.
Json measure(std::vector<Subject>& subjects) {
  for (Subject& s : subjects) {
    const auto t0 = Clock::now();
    s.journal.emplace(need(kv77::open_journal(s.path)));
    s.open_us = since_us(t0);
    s.game.owner = s.owner;
    s.game.board_id = s.board;
    s.game.game_session_id = "bench-game";
    s.game.turn_id = "t-1";
    std::vector<Event> warm;
    for (int i = 0; i < 150; ++i) warm.push_back(s.throw_event());
    need(kv77::append_events(*s.journal, warm));
    for (int i = 0; i < 120; ++i) s.deliver(nullptr);
  }
  for (int round = 0; round < 300; ++round) {
    for (Subject& s : subjects) {
      const Event e = s.throw_event();
      const auto t0 = Clock::now();
      if (!need(kv77::append_events(*s.journal, std::span<const Event>(&e, 1)))) throw std::runtime_error("not stored");
      s.append.us.push_back(since_us(t0));
    }
  }
  for (int round = 0; round < 2000; ++round) {
    for (Subject& s : subjects) {
      const auto t0 = Clock::now();
      if (!need(kv77::next_pending_event(*s.journal, s.owner, s.board))) throw std::runtime_error("nothing pending");
      s.next_pending.us.push_back(since_us(t0));
    }
  }
  for (int round = 0; round < 2000; ++round) {
    for (Subject& s : subjects) {
      const auto t0 = Clock::now();
      s.last_stats = need(kv77::outbox_stats(*s.journal, s.owner, s.board));
      s.stats.us.push_back(since_us(t0));
    }
  }
  for (bool any = true; any;) {
    any = false;
    for (Subject& s : subjects) any = s.deliver(&s.delivery) || any;
  }
  Json out = Json::array();
  for (Subject& s : subjects) {
    out.push_back(Json{{"journal", s.path.string()},
                       {"open_us", s.open_us},
                       {"append", s.append.json()},
                       {"next_pending_event", s.next_pending.json()},
                       {"outbox_stats", s.stats.json()},
                       {"outbox_stats_result", s.last_stats},
                       {"send_and_acknowledge", s.delivery.json()}});
    s.journal.reset();
  }
  return out;
}

int run_alone() {
  const char* env = std::getenv("KV77_BENCH_DIR");
  std::string templ =
      ((env && *env) ? std::filesystem::path(env) : std::filesystem::temp_directory_path()) / "kv77-age-XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path dir(templ);
  const std::vector<long> sizes{0, 100'000, 1'000'000};
  std::vector<Subject> subjects;
  std::vector<double> built;
  for (long rows : sizes) {
    Subject s;
    s.path = dir / ("journal-" + std::to_string(rows) + ".sqlite");
    s.owner = "acct-1";
    s.board = "board-1";
    built.push_back(add_history(s.path, rows, s.owner, s.board));
    subjects.push_back(std::move(s));
  }
  const Json m = measure(subjects);
  std::printf("median in microseconds\n%9s %10s %10s %12s %12s %12s %12s\n", "history", "built s", "open us",
              "append", "next", "stats", "deliver");
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const Json& r = m[i];
    std::printf("%9ld %10.1f %10.0f %12.1f %12.1f %12.1f %12.1f\n", sizes[i], built[i], r["open_us"].get<double>(),
                r["append"]["median_us"].get<double>(), r["next_pending_event"]["median_us"].get<double>(),
                r["outbox_stats"]["median_us"].get<double>(), r["send_and_acknowledge"]["median_us"].get<double>());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return run_alone();
    if (args[0] == "history" && args.size() == 5) {
      const double seconds = add_history(args[1], std::stol(args[2]), args[3], args[4]);
      std::printf("%s\n", kv77::to_compact(Json{{"rows", std::stol(args[2])}, {"seconds", seconds}}).c_str());
      return 0;
    }
    if (args[0] == "measure" && args.size() >= 4 && (args.size() - 1) % 3 == 0) {
      std::vector<Subject> subjects;
      for (std::size_t i = 1; i < args.size(); i += 3) {
        subjects.emplace_back();
        subjects.back().path = args[i];
        subjects.back().owner = args[i + 1];
        subjects.back().board = args[i + 2];
      }
      std::printf("%s\n", kv77::to_compact(measure(subjects)).c_str());
      return 0;
    }
    std::fprintf(stderr,
                 "usage: %s [history <journal> <rows> <owner> <board> | measure (<journal> <owner> <board>)...]\n",
                 argv[0]);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}
