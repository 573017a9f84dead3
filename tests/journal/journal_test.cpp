/*
 * Exercises the SQLite-backed journal end to end. Opening creates the schema in WAL mode, and
 * append_events stores a batch all or nothing with a delivery_times row for each event.
 * next_pending_event and acknowledge_event move cloud events of one owner and board through
 * delivery, and record_send_attempt stamps send times from an injected ManualClock. Tests reach
 * the same file through a second raw connection to read the schema, tamper with rows or hold the
 * write lock from another thread. One test kills a forked writer to check that only whole batches
 * survive.
 */
#include "journal/journal.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "journal_test_util.hpp"

namespace kv77 {
namespace {

using namespace std::chrono_literals;
using test::cloud_event;
using test::local_event;

// Members initialize in declaration order: dir comes before path because path is built from
// dir.path(), and clock is the ManualClock handed to every open.
class JournalTest : public ::testing::Test {
 protected:
  // Throws instead of asserting, because ASSERT macros cannot be used in a function that returns a
  // Journal; gtest reports the exception as a test failure.
  Journal open() {
    auto j = open_journal(path, clock);
    if (!j) throw std::runtime_error("open_journal: " + j.error().message);
    return std::move(*j);
  }
  static Result<bool> append(Journal& j, const std::vector<Event>& events) { return append_events(j, events); }
  // Opens a fresh raw connection for each query, so it sees only committed rows; RawDb::integer
  // yields -1 for NULL or no row.
  std::int64_t count(const std::string& sql) { return test::RawDb(path).integer(sql); }
  std::optional<std::string> receipt(Journal& j, const Event& e) {
    // As the tests show, the value is the stored receipt, "pending" for a cloud row whose receipt
    // column is NULL, and nullopt for an event not stored.
    auto r = event_receipt(j, e.owner, e.board, e.session, e.dart_id, e.revision, e.kind);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(std::nullopt);
  }
  // `n` pending cloud events of another owner, stored in one batch.
  void fill_pending(Journal& j, int n) {
    std::vector<Event> events;
    // Owner acct-fill keeps the filler out of acct-1's delivery queue, yet it still counts toward
    // the outbox limit, which spans all owners.
    for (int i = 0; i < n; ++i) events.push_back(cloud_event("fill-" + std::to_string(i), 1, "kv77.throw", "acct-fill"));
    auto r = append(j, events);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }

  test::TempDir dir;
  std::filesystem::path path = dir.path() / "journal.sqlite";
  ManualClock clock;
};

TEST_F(JournalTest, OpenCreatesTheSchemaAndReopenKeepsRowsAndMarksLocalOnes) {
  {
    Journal j = open();
    ASSERT_TRUE(append(j, {local_event("d1"), cloud_event("d1")}).has_value());
  }
  test::RawDb raw(path);
  // The WAL setting persists in the file, so a fresh connection reads it back.
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
  // The exact schema text is pinned, so any change to the columns, primary key or index shows up
  // here.
  EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name='events'"),
            "CREATE TABLE events (owner TEXT NOT NULL, board TEXT NOT NULL, session TEXT NOT NULL, dart_id TEXT NOT "
            "NULL, revision INTEGER NOT NULL, kind TEXT NOT NULL, body TEXT NOT NULL, receipt TEXT, "
            "PRIMARY KEY(owner,board,session,dart_id,revision,kind))");
  EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name='delivery_times'"),
            "CREATE TABLE delivery_times (event_id INTEGER PRIMARY KEY, queued_ms INTEGER NOT NULL, first_send_ms "
            "INTEGER, last_send_ms INTEGER, ack_ms INTEGER, attempts INTEGER NOT NULL DEFAULT 0)");
  EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name='events_pending'"),
            "CREATE INDEX events_pending ON events(owner,board,receipt)");

  // Rows written by someone else without a receipt: only the local one is marked at the next open.
  raw.exec("INSERT INTO events VALUES('UNASSIGNED_LOCAL','local-preview','s','x',1,'dart.observed','{}',NULL)");
  raw.exec("INSERT INTO events VALUES('acct-1','board-1','s','y',1,'kv77.throw','{}',NULL)");
  {
    Journal j = open();
    // Rows the journal wrote itself keep their receipts: "local" for the local owner and pending
    // for a cloud event.
    EXPECT_EQ(receipt(j, local_event("d1")), "local");
    EXPECT_EQ(receipt(j, cloud_event("d1")), "pending");
  }
  // The raw local row gained the receipt "local" at open, while the raw cloud row keeps NULL.
  EXPECT_EQ(raw.text("SELECT receipt FROM events WHERE dart_id='x'"), "local");
  EXPECT_EQ(raw.text("SELECT receipt FROM events WHERE dart_id='y'"), std::nullopt);
  // Four rows in all: the two appended and the two inserted raw.
  EXPECT_EQ(raw.integer("SELECT count(*) FROM events"), 4);
}

TEST_F(JournalTest, OpenRejectsPathsSqliteCannotTakeAndAcceptsUris) {
  const std::string base = (dir.path() / "a").string();
  // The two-argument string constructor embeds a NUL byte that a C-string API would cut off; open
  // refuses the path instead of opening the shorter one.
  auto nul = open_journal(std::filesystem::path(base + std::string("\0b", 2)), clock);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message, "Journal path contains a NUL character");
  auto bad = open_journal(std::filesystem::path(base + "\xff.sqlite"), clock);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "Journal path is not valid UTF-8");
  // Neither rejected path created any file in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  auto missing_dir = open_journal(dir.path() / "no" / "such" / "j.sqlite", clock);
  ASSERT_FALSE(missing_dir.has_value());
  // SQLite's own message comes through when the parent folder is missing.
  EXPECT_EQ(missing_dir.error().message, "unable to open database file");

  // The file: prefix and ?mode=rwc are read as a URI rather than as part of the name, because the
  // plain path exists afterwards.
  auto uri = open_journal("file:" + path.string() + "?mode=rwc", clock);
  ASSERT_TRUE(uri.has_value()) << uri.error().message;
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(JournalTest, AppendIsIdempotentByBodyAndAllOrNothing) {
  Journal j = open();
  // An empty list stores nothing and returns false; true means at least one new row was written.
  EXPECT_EQ(append(j, {}), false);
  EXPECT_EQ(append(j, {cloud_event("d1")}), true);
  EXPECT_EQ(append(j, {cloud_event("d1")}), false);
  // A list mixing a stored event and a new one returns true and adds only d2.
  EXPECT_EQ(append(j, {cloud_event("d1"), cloud_event("d2")}), true);
  EXPECT_EQ(count("SELECT count(*) FROM events"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM delivery_times"), 2);
  // Each event has its own delivery_times row, joined on the event's rowid.
  EXPECT_EQ(count("SELECT count(*) FROM events e JOIN delivery_times t ON t.event_id=e.rowid"), 2);

  // Same key, other content (1 and 1.0 are different bytes): refused, and the new event that
  // came before it in the list is rolled back with it.
  Event changed = cloud_event("d1");
  changed.payload["v"] = 1.0;
  auto conflict = append(j, {cloud_event("d3"), changed});
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().message, "REVISION_CONTENT_CONFLICT");
  EXPECT_EQ(receipt(j, cloud_event("d3")), std::nullopt);
  EXPECT_EQ(count("SELECT count(*) FROM events"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM delivery_times"), 2);
}

TEST_F(JournalTest, AppendRefusesIncompleteIdentitiesAndStoresNothingOfTheList) {
  Journal j = open();
  const auto with = [](auto change) {
    Event e = cloud_event("d9");
    change(e);
    return e;
  };
  const Event invalid[] = {
      with([](Event& e) { e.owner.clear(); }),   with([](Event& e) { e.board.clear(); }),
      with([](Event& e) { e.session.clear(); }), with([](Event& e) { e.dart_id.clear(); }),
      with([](Event& e) { e.kind.clear(); }),    with([](Event& e) { e.revision = -1; }),
  };
  for (const Event& bad : invalid) {
    // The bad event comes second, after a valid local one, so the refusal must also undo the
    // earlier row.
    auto r = append(j, {local_event("d9"), bad});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "INVALID_EVENT_IDENTITY");
  }
  EXPECT_EQ(count("SELECT count(*) FROM events"), 0);
  // Revision 0 is accepted; only negative revisions are refused.
  EXPECT_EQ(append(j, {with([](Event& e) { e.revision = 0; })}), true);
}

TEST_F(JournalTest, OutboxLimitCountsAllPendingCloudEventsButNeverLocalOnes) {
  Journal j = open();
  fill_pending(j, OUTBOX_LIMIT - 1);
  // 9,999 pending: one more cloud event fits, but not two in one list (the first counts).
  auto two = append(j, {local_event("l0"), cloud_event("a"), cloud_event("b")});
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message, "OUTBOX_FULL_REQUIRES_RECONCILIATION");
  // The local event at the head of the refused list was rolled back with the rest.
  EXPECT_EQ(receipt(j, local_event("l0")), std::nullopt);

  // Reaching exactly OUTBOX_LIMIT pending events is allowed; the limit refuses only the event that
  // would go past it.
  EXPECT_EQ(append(j, {cloud_event("a")}), true);
  auto full = append(j, {cloud_event("b")});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message, "OUTBOX_FULL_REQUIRES_RECONCILIATION");
  // Local events are not counted, so they are still stored while the outbox is full.
  EXPECT_EQ(append(j, {local_event("l1")}), true);
  EXPECT_EQ(append(j, {cloud_event("a")}), false);  // already stored: no room needed
  // Exactly OUTBOX_LIMIT rows have a NULL receipt: the filler plus a.
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE receipt IS NULL"), OUTBOX_LIMIT);

  // An acknowledgement makes room for one.
  EXPECT_EQ(acknowledge_event(j, cloud_event("a"), "applied"), true);
  EXPECT_EQ(append(j, {cloud_event("b")}), true);
  // The outbox is full again after b, so c is refused.
  EXPECT_FALSE(append(j, {cloud_event("c")}).has_value());
}

TEST_F(JournalTest, NextPendingEventTakesOldestCloudEventOfOwnerAndBoard) {
  Journal j = open();
  // Only d1 and d2 qualify. d0 is local, x has another owner and y another board, while d2's kind
  // differs but still starts with kv77.
  ASSERT_TRUE(append(j, {local_event("d0"), cloud_event("d1"), cloud_event("x", 1, "kv77.throw", "acct-2"),
                         cloud_event("y", 1, "kv77.throw", "acct-1", "board-2"), cloud_event("d2", 1, "kv77.takeout")})
                  .has_value());
  std::vector<std::string> delivered;
  for (;;) {
    auto next = next_pending_event(j, "acct-1", "board-1");
    ASSERT_TRUE(next.has_value()) << next.error().message;
    if (!*next) break;
    delivered.push_back((*next)->dart_id);
    // Acknowledging each returned event takes it out of pending, so the next call moves on.
    ASSERT_EQ(acknowledge_event(j, **next, "applied"), true);
  }
  // d1 comes before d2, the order in which they were appended.
  EXPECT_EQ(delivered, (std::vector<std::string>{"d1", "d2"}));
  // Local events are never offered for delivery, even when the local owner and board are asked for
  // directly.
  EXPECT_EQ(next_pending_event(j, "UNASSIGNED_LOCAL", "local-preview").value(), std::nullopt);
}

// The kind filter is the fixed pattern 'kv77.%': no caller text reaches it, and '%' or '_'
// inside a stored kind is data, not a wildcard. LIKE ignores ASCII case.
TEST_F(JournalTest, DeliveryKindFilterMatchesTheKv77PrefixOnly) {
  Journal j = open();
  const std::pair<const char*, bool> kinds[] = {
      {"kv77.throw", true},  {"KV77.Takeout", true}, {"kv77.", true},        {"kv77_throw", false},
      {"kv77%throw", false}, {"kv77", false},        {"kv77x.throw", false}, {"dart.observed", false},
      {"_v77.throw", false}, {"%", false},
  };
  for (const auto& [kind, taken] : kinds) {
    // A separate owner for each kind keeps each lookup on its own event, since earlier events are
    // never acknowledged.
    const std::string owner = std::string("acct-") + kind;
    ASSERT_EQ(append(j, {cloud_event("d", 1, kind, owner)}), true);
    auto next = next_pending_event(j, owner, "board-1");
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->has_value(), taken) << kind;
  }
}

TEST_F(JournalTest, UnreadableStoredBodyFailsDeliveryAndStaysPending) {
  Journal j = open();
  ASSERT_EQ(append(j, {cloud_event("d1")}), true);
  // Cutting the stored body short stands for a damaged row written outside the journal.
  test::RawDb(path).exec("UPDATE events SET body='{\"owner\":\"acct-1\"' WHERE dart_id='d1'");
  auto next = next_pending_event(j, "acct-1", "board-1");
  ASSERT_FALSE(next.has_value());
  // The delivery error is the event parser's message, produced while reading the stored body back.
  EXPECT_EQ(next.error().message, "EOF while parsing an object at line 1 column 18");
  auto ack = acknowledge_event(j, cloud_event("d1"), "applied");
  ASSERT_FALSE(ack.has_value());
  // Acknowledgement reads the stored body too and fails with the same message.
  EXPECT_EQ(ack.error().message, next.error().message);
  // Neither failure changed the receipt.
  EXPECT_EQ(receipt(j, cloud_event("d1")), "pending");
}

TEST_F(JournalTest, SendAttemptsAreCountedWhilePendingOnly) {
  Journal j = open();
  const std::int64_t t0 = clock.unix_millis();
  ASSERT_EQ(append(j, {cloud_event("d1")}), true);
  clock.advance(100ms);
  ASSERT_TRUE(record_send_attempt(j, cloud_event("d1")).has_value());
  clock.advance(1500ms);
  ASSERT_TRUE(record_send_attempt(j, cloud_event("d1")).has_value());
  const std::string row = "SELECT queued_ms||','||first_send_ms||','||last_send_ms||','||attempts FROM delivery_times";
  // Queued at t0, first send at t0+100 and last send at t0+100+1500 = t0+1600, after 2 attempts.
  const auto expect = std::to_string(t0) + "," + std::to_string(t0 + 100) + "," + std::to_string(t0 + 1600) + ",2";
  EXPECT_EQ(test::RawDb(path).text(row), expect);

  // After a final receipt, further attempts change nothing, and an attempt for an event that was
  // never stored succeeds without effect.
  ASSERT_EQ(acknowledge_event(j, cloud_event("d1"), "duplicate"), true);
  clock.advance(1s);
  EXPECT_TRUE(record_send_attempt(j, cloud_event("d1")).has_value());
  EXPECT_TRUE(record_send_attempt(j, cloud_event("never-stored")).has_value());
  EXPECT_EQ(test::RawDb(path).text(row), expect);
}

TEST_F(JournalTest, AcknowledgeValidatesThenStoresOneFinalReceipt) {
  Journal j = open();
  ASSERT_EQ(append(j, {local_event("d1"), cloud_event("d1")}), true);

  // The revision is checked before the receipt value, so -1 gives INVALID_EVENT_REVISION with a
  // valid receipt and with a non-final one alike.
  Event negative = cloud_event("d1", -1);
  for (const char* r : {"accepted", "applied"}) {
    auto a = acknowledge_event(j, negative, r);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().message, "INVALID_EVENT_REVISION");
  }
  // Only exact final receipt strings pass. "accepted", the empty string, a different case, and the
  // stored states "pending" and "local" are all NON_FINAL_ACK.
  for (const char* r : {"accepted", "", "Applied", "pending", "local"}) {
    auto a = acknowledge_event(j, cloud_event("d1"), r);
    ASSERT_FALSE(a.has_value()) << r;
    EXPECT_EQ(a.error().message, "NON_FINAL_ACK");
  }

  // A record that differs from the stored one (here 1 against 1.0) is not acknowledged.
  Event other_payload = cloud_event("d1");
  other_payload.payload["v"] = 1.0;
  // A mismatched record, an unknown event and the local event all return false without error, and
  // d1 stays pending.
  EXPECT_EQ(acknowledge_event(j, other_payload, "applied"), false);
  EXPECT_EQ(acknowledge_event(j, cloud_event("unknown"), "applied"), false);
  EXPECT_EQ(acknowledge_event(j, local_event("d1"), "applied"), false);
  EXPECT_EQ(receipt(j, cloud_event("d1")), "pending");
  EXPECT_EQ(count("SELECT count(*) FROM delivery_times WHERE ack_ms IS NOT NULL"), 0);

  clock.advance(250ms);
  const std::int64_t acked_at = clock.unix_millis();
  // "board_only" counts as a final receipt, and ack_ms records the clock time of this first
  // acknowledgement.
  EXPECT_EQ(acknowledge_event(j, cloud_event("d1"), "board_only"), true);
  clock.advance(5s);
  // A second acknowledgement returns false, even with another final value, and keeps the first
  // receipt and time.
  EXPECT_EQ(acknowledge_event(j, cloud_event("d1"), "applied"), false);
  EXPECT_EQ(receipt(j, cloud_event("d1")), "board_only");
  EXPECT_EQ(receipt(j, local_event("d1")), "local");
  // The count helper simply returns the first column's integer, here the stored ack_ms.
  EXPECT_EQ(count("SELECT ack_ms FROM delivery_times t JOIN events e ON e.rowid=t.event_id WHERE e.owner='acct-1'"),
            acked_at);
  EXPECT_EQ(count("SELECT count(*) FROM delivery_times WHERE ack_ms IS NOT NULL"), 1);
}

// Another connection holds the write lock for `hold` (or until the append returns).
class WriteLockHolder {
 public:
  // The constructor returns only once the other connection holds the write lock, because it waits
  // on locked_. BEGIN IMMEDIATE takes the lock at once, and the insert leaves an uncommitted
  // write.
  WriteLockHolder(const std::filesystem::path& path, std::chrono::milliseconds hold)
      : thread_([this, path, hold] {
          test::RawDb other(path);
          other.exec("BEGIN IMMEDIATE");
          other.exec("INSERT INTO delivery_times(event_id,queued_ms) VALUES(999999,1)");
          locked_.set_value();
          // Waits until hold elapses or release() sets stop_. releasing_ is set just before the
          // rollback, so a test can tell whether the lock was given up on its own before its call
          // returned.
          stop_.get_future().wait_for(hold);
          releasing_ = true;
          other.exec("ROLLBACK");
        }) {
    locked_.get_future().wait();
  }
  ~WriteLockHolder() { release(); }
  // joinable() turns false after the join, so stop_ is set only once, even though both the test
  // and the destructor call release.
  void release() {
    if (thread_.joinable()) {
      stop_.set_value();
      thread_.join();
    }
  }
  bool releasing() const { return releasing_; }

 private:
  std::promise<void> locked_;
  std::promise<void> stop_;
  // Atomic because the holder thread writes it while the test thread reads it.
  std::atomic<bool> releasing_{false};
  std::thread thread_;
};

TEST_F(JournalTest, AppendWaitsForAnotherWriterWithinTheBusyTimeout) {
  Journal j = open();
  // One second must be within the journal's busy timeout, so the append waits for the lock instead
  // of failing.
  WriteLockHolder holder(path, 1s);
  auto r = append(j, {cloud_event("d1")});
  const bool other_was_done = holder.releasing();
  holder.release();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(*r);
  // The append succeeded only after the other writer had begun releasing.
  EXPECT_TRUE(other_was_done);
  EXPECT_EQ(receipt(j, cloud_event("d1")), "pending");
}

TEST_F(JournalTest, AppendFailsWhenAnotherWriterHoldsTheLockBeyondTheBusyTimeout) {
  Journal j = open();
  ASSERT_EQ(append(j, {cloud_event("d0")}), true);
  {
    WriteLockHolder holder(path, 20s);  // released as soon as the append has given up
    auto r = append(j, {local_event("d1"), cloud_event("d1")});
    const bool other_was_done = holder.releasing();
    holder.release();
    ASSERT_FALSE(r.has_value());
    // This is SQLite's busy message once the journal's timeout runs out. other_was_done being
    // false shows the append gave up before the 20-second hold ended.
    EXPECT_EQ(r.error().message, "database is locked");
    EXPECT_FALSE(other_was_done);
    auto ack = acknowledge_event(j, cloud_event("d0"), "applied");
    EXPECT_TRUE(ack.has_value());  // the lock is gone again
  }
  // The failed batch left no rows, and the same batch succeeds once the lock is gone.
  EXPECT_EQ(count("SELECT count(*) FROM events"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM delivery_times"), 1);
  EXPECT_EQ(append(j, {local_event("d1"), cloud_event("d1")}), true);
}

// A writer process killed at an arbitrary moment: every batch it reported as committed is
// whole after reopening, and no batch is there in part.
TEST_F(JournalTest, KilledWriterLeavesOnlyWholeBatches) {
  constexpr int kBatchSize = 4;
  std::int64_t next_batch = 0;
  for (int round = 0; round < 3; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The child opens its own connection after fork and appends batches forever, writing each
    // committed batch number to the pipe. It leaves only through _exit or the kill.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      auto j = open_journal(path);
      if (!j) _exit(2);
      for (std::int64_t batch = next_batch;; ++batch) {
        std::vector<Event> events;
        for (int k = 0; k < kBatchSize; ++k) {
          // Each batch holds two local and two cloud events. The batch number goes into session,
          // so every batch has distinct keys and can be counted.
          Event e = k % 2 ? cloud_event("d" + std::to_string(k)) : local_event("d" + std::to_string(k));
          e.session = std::to_string(batch);
          e.payload = Json{{"batch", batch}, {"k", k}, {"pad", std::string(200, 'x')}};
          events.push_back(std::move(e));
        }
        if (!append_events(*j, events)) _exit(3);
        if (write(fds[1], &batch, sizeof batch) != sizeof batch) _exit(4);
      }
    }
    close(fds[1]);
    std::int64_t reported = -1;
    // Waits for 30, 70 and then 110 reports in the three rounds, so each round continues from the
    // batches the previous one left.
    for (int i = 0; i < 30 + 40 * round; ++i) ASSERT_EQ(read(fds[0], &reported, sizeof reported), sizeof reported);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::int64_t more = 0;
    while (read(fds[0], &more, sizeof more) == sizeof more) reported = more;
    close(fds[0]);

    Journal j = open();  // recovers the write-ahead log
    test::RawDb raw(path);
    EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
    // Sessions are batch numbers, so the maximum is the newest committed batch.
    const std::int64_t last = raw.integer("SELECT max(CAST(session AS INTEGER)) FROM events");
    EXPECT_GE(last, reported);
    EXPECT_LE(last, reported + 1);  // the batch in flight may have committed unreported
    // Batches 0 to last are all present and complete. For example, last 29 gives 30 sessions and
    // 120 events, each with its delivery row.
    EXPECT_EQ(raw.integer("SELECT count(DISTINCT session) FROM events"), last + 1);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM events"), (last + 1) * kBatchSize);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM events e JOIN delivery_times t ON t.event_id=e.rowid"),
              (last + 1) * kBatchSize);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM delivery_times"), (last + 1) * kBatchSize);
    // The next child continues numbering after the last committed batch, so its keys do not
    // collide with stored ones.
    next_batch = last + 1;
  }
}

}  // namespace
}  // namespace kv77
