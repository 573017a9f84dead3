/*
 * Holds the SQLite side of the journal: the Connection's statement cache, transactions, opening
 * the file, and the outbox operations. Each event is stored once per six-field key, together with
 * its compact body. A NULL receipt marks a cloud event as pending, and each event gets a
 * delivery_times row keyed by its rowid. append_events inserts, next_pending_event and
 * record_send_attempt drive delivery, and acknowledge_event sets a final receipt only if the
 * stored body still decodes to the caller's event. Every write runs inside a WriteTransaction.
 */
#include "journal/journal.hpp"

#include <string>

#include "journal/connection.hpp"

namespace kv77 {

namespace journal_detail {

// All cached statements are finalized before the handle is closed.
Connection::~Connection() {
  for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
  if (db) sqlite3_close_v2(db);
}

// A null db means the open could not allocate a handle, hence the fixed message.
Error Connection::error() const { return Error(db ? sqlite3_errmsg(db) : "out of memory"); }

Result<sqlite3_stmt*> Connection::prepare(const char* sql) {
  // The cache is keyed by pointer, not by text, so equal SQL at two different addresses gets two
  // cached statements.
  if (auto it = statements.find(sql); it != statements.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  // On failure, stmt is finalized in case SQLite set it, and nothing is cached, so the next call
  // retries the prepare.
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error());
  }
  statements.emplace(sql, stmt);
  return stmt;
}

namespace {
constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";

// Steps once and ignores rows; used for BEGIN, COMMIT and ROLLBACK. The Query resets the statement
// as it leaves scope.
Status run(Connection& c, const char* sql) {
  auto stmt = c.prepare(sql);
  if (!stmt) return fail(stmt.error());
  Query q(c, *stmt);
  auto r = q.step();
  if (!r) return fail(r.error());
  return {};
}
}  // namespace

Result<WriteTransaction> WriteTransaction::begin(Connection& c) {
  if (auto st = run(c, kBegin); !st) return fail(st.error());
  return WriteTransaction(c);
}

// A committed or moved-from transaction has a null c_ and does nothing.
WriteTransaction::~WriteTransaction() {
  // A failed statement may already have ended the transaction; roll back only an open one.
  if (c_ && !sqlite3_get_autocommit(c_->db)) (void)run(*c_, kRollback);
}

Status WriteTransaction::commit() {
  // On failure c_ stays set, so the destructor still rolls back if the transaction remains open.
  if (auto st = run(*c_, kCommit); !st) return st;
  c_ = nullptr;
  return {};
}

}  // namespace journal_detail

using journal_detail::Connection;
using journal_detail::Query;
using journal_detail::WriteTransaction;

Journal::Journal(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
Journal::Journal(Journal&&) noexcept = default;
Journal& Journal::operator=(Journal&&) noexcept = default;
Journal::~Journal() = default;

namespace {

constexpr const char* kPragmas = "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;PRAGMA foreign_keys=ON;";

// The final UPDATE runs at every open. It marks any still-pending row of the local owner as
// 'local', so such rows never enter the outbox.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS events (owner TEXT NOT NULL, board TEXT NOT NULL, session TEXT NOT NULL, "
    "dart_id TEXT NOT NULL, revision INTEGER NOT NULL, kind TEXT NOT NULL, body TEXT NOT NULL, receipt TEXT, "
    "PRIMARY KEY(owner,board,session,dart_id,revision,kind));"
    "CREATE TABLE IF NOT EXISTS delivery_times (event_id INTEGER PRIMARY KEY, queued_ms INTEGER NOT NULL, "
    "first_send_ms INTEGER, last_send_ms INTEGER, ack_ms INTEGER, attempts INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS events_pending ON events(owner,board,receipt);"
    "UPDATE events SET receipt='local' WHERE owner='UNASSIGNED_LOCAL' AND receipt IS NULL;";

// Nothing is ever deleted, so the file grows for ever; these indexes keep every statement that
// runs per dart, per delivery or per status request independent of the file's age. They are
// created after the batch above at every open (an older file gains them there), and a version
// that does not know them still reads and writes the file, since SQLite keeps them up to date.
//   events_outbox: only the pending rows, for the pending count of every append and the
//     marking of local rows at open.
//   events_acknowledged: the acknowledged rows of an owner and board in insertion order, so
//     the newest acknowledgement delays are read from the end without sorting the history.
// Never run ANALYZE on the journal: statistics can turn these searches into scans.
constexpr const char* kAgeIndexes =
    "CREATE INDEX IF NOT EXISTS events_outbox ON events(receipt,owner) WHERE receipt IS NULL;"
    "CREATE INDEX IF NOT EXISTS events_acknowledged ON events(owner,board) WHERE receipt IN "
    "('applied','duplicate');";

constexpr const char* kSelectBody =
    "SELECT body FROM events WHERE owner=?1 AND board=?2 AND session=?3 AND dart_id=?4 AND revision=?5 AND "
    "kind=?6";
constexpr const char* kCountPending = "SELECT count(*) FROM events WHERE receipt IS NULL";
constexpr const char* kInsertEvent =
    "INSERT INTO events(owner,board,session,dart_id,revision,kind,body,receipt) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)";
constexpr const char* kInsertTimes = "INSERT INTO delivery_times(event_id,queued_ms) VALUES(?1,?2)";
constexpr const char* kNextPending =
    "SELECT body FROM events WHERE owner=?1 AND board=?2 AND receipt IS NULL AND kind LIKE 'kv77.%' "
    "ORDER BY rowid LIMIT 1";
// COALESCE keeps the first send time once it is set. The subquery only matches pending rows, so an
// attempt recorded after acknowledgement changes nothing.
constexpr const char* kSendAttempt =
    "UPDATE delivery_times SET first_send_ms=COALESCE(first_send_ms,?7),last_send_ms=?7,attempts=attempts+1 "
    "WHERE event_id=(SELECT rowid FROM events WHERE owner=?1 AND board=?2 AND session=?3 AND dart_id=?4 AND "
    "revision=?5 AND kind=?6 AND receipt IS NULL)";
constexpr const char* kSelectPendingBody =
    "SELECT body FROM events WHERE owner=?1 AND board=?2 AND session=?3 AND dart_id=?4 AND revision=?5 AND "
    "kind=?6 AND receipt IS NULL";
// Acts as a compare-and-set: the row changes only while it is still pending and its body equals
// the one read earlier.
constexpr const char* kSetReceipt =
    "UPDATE events SET receipt=?7 WHERE owner=?1 AND board=?2 AND session=?3 AND dart_id=?4 AND revision=?5 AND "
    "kind=?6 AND receipt IS NULL AND body=?8";
constexpr const char* kSetAckTime =
    "UPDATE delivery_times SET ack_ms=?7 WHERE event_id=(SELECT rowid FROM events WHERE owner=?1 AND board=?2 "
    "AND session=?3 AND dart_id=?4 AND revision=?5 AND kind=?6)";
// A stored event with no receipt is reported as 'pending'.
constexpr const char* kReceipt =
    "SELECT COALESCE(receipt,'pending') FROM events WHERE owner=?1 AND board=?2 AND session=?3 AND dart_id=?4 "
    "AND revision=?5 AND kind=?6";

// Rejects stray continuation bytes, truncated sequences, overlong forms, surrogates and values
// above U+10FFFF. For example, C0 80 decodes to 0 with length 2, which is below 0x80 and therefore
// overlong.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char c = byte(i);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte (10xxxxxx) or a byte of the form 11111xxx cannot start a sequence.
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Binds the six key fields as ?1 to ?6.
Query& bind_key(Query& q, std::string_view owner, std::string_view board, std::string_view session,
                std::string_view dart_id, std::int64_t revision, std::string_view kind) {
  return q.text(1, owner).text(2, board).text(3, session).text(4, dart_id).integer(5, revision).text(6, kind);
}

Query& bind_key(Query& q, const Event& e) { return bind_key(q, e.owner, e.board, e.session, e.dart_id, e.revision, e.kind); }

// Empty key strings and negative revisions are refused before anything is written.
bool valid_identity(const Event& e) {
  return !e.owner.empty() && !e.board.empty() && !e.session.empty() && !e.dart_id.empty() && !e.kind.empty() &&
         e.revision >= 0;
}

// Only these four receipts end delivery; acknowledge_event refuses any other.
bool final_receipt(std::string_view r) {
  return r == "applied" || r == "rejected" || r == "duplicate" || r == "board_only";
}

Status exec_batch(Connection& c, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(c.db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // sqlite3_exec's own message is preferred over the handle's, and it is freed with
    // sqlite3_free.
    Error e(message ? message : sqlite3_errmsg(c.db));
    sqlite3_free(message);
    return fail(std::move(e));
  }
  return {};
}

}  // namespace

Result<Journal> open_journal(const std::filesystem::path& path, const Clock& clock) {
  const std::string& name = path.native();
  // An embedded NUL would cut the name short at c_str() and open a different file.
  if (name.find('\0') != std::string::npos) return fail("Journal path contains a NUL character");
  if (!valid_utf8(name)) return fail("Journal path is not valid UTF-8");

  auto c = std::make_unique<Connection>();
  c->clock = &clock;
  // NOMUTEX gives the connection no internal locking, so one Journal must not be used from two
  // threads at once.
  const int rc = sqlite3_open_v2(name.c_str(), &c->db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  // On failure the Connection still owns any handle SQLite returned, and its destructor closes it.
  if (rc != SQLITE_OK) return fail(c->error());
  // Lock waits of up to 3000 ms are retried before a statement fails as busy.
  if (sqlite3_busy_timeout(c->db, 3000) != SQLITE_OK) return fail(c->error());
  // The journal mode cannot change inside a transaction; the schema and the marking of local
  // rows run in one write transaction.
  if (auto st = exec_batch(*c, kPragmas); !st) return fail(st.error());
  {
    auto tx = WriteTransaction::begin(*c);
    if (!tx) return fail(tx.error());
    // If any step fails, tx leaves scope uncommitted and rolls back the schema changes.
    if (auto st = exec_batch(*c, kSchema); !st) return fail(st.error());
    if (auto st = exec_batch(*c, kAgeIndexes); !st) return fail(st.error());
    if (auto st = tx->commit(); !st) return fail(st.error());
  }
  return Journal(std::move(c));
}

Result<bool> append_events(Journal& journal, std::span<const Event> events) {
  Connection& c = journal.connection();
  // An empty batch returns false without opening a transaction.
  if (events.empty()) return false;
  auto tx = WriteTransaction::begin(c);
  if (!tx) return fail(tx.error());

  auto select_body = c.prepare(kSelectBody);
  auto count_pending = c.prepare(kCountPending);
  auto insert_event = c.prepare(kInsertEvent);
  auto insert_times = c.prepare(kInsertTimes);
  for (auto* p : {&select_body, &count_pending, &insert_event, &insert_times})
    if (!*p) return fail(p->error());

  bool inserted = false;
  // Pending rows of the whole file, counted once per batch (the write lock is held, so only
  // this batch's own cloud inserts change it); local events never need it.
  std::optional<std::int64_t> pending;
  for (const Event& event : events) {
    // One invalid event fails the whole batch; the transaction rolls back the events already
    // inserted by it.
    if (!valid_identity(event)) return fail("INVALID_EVENT_IDENTITY");
    std::string body = event_body(event);
    {
      Query q(c, *select_body);
      bind_key(q, event);
      auto row = q.step();
      if (!row) return fail(row.error());
      if (*row) {
        // Bodies are deterministic, so an identical resend is skipped and appends stay idempotent.
        // The same key with a different body is a conflict.
        if (q.column_text(0) == body) continue;
        return fail("REVISION_CONTENT_CONFLICT");
      }
    }
    const bool local = event.owner == kLocalOwner;
    if (!local) {
      if (!pending) {
        Query q(c, *count_pending);
        auto row = q.step();
        if (!row) return fail(row.error());
        pending = *row ? q.column_int(0) : 0;
      }
      // A cloud event is refused once the file's pending count reaches OUTBOX_LIMIT, which fails
      // and rolls back the batch. Local events skip this check.
      if (*pending >= OUTBOX_LIMIT) return fail("OUTBOX_FULL_REQUIRES_RECONCILIATION");
    }
    {
      Query q(c, *insert_event);
      bind_key(q, event).text(7, body);
      // Local rows get the receipt 'local' at insert, so they are never pending.
      if (local) {
        q.text(8, "local");
      } else {
        q.null(8);
      }
      if (auto r = q.step(); !r) return fail(r.error());
    }
    // The rowid of the row just inserted becomes the key of its delivery_times row.
    const std::int64_t rowid = sqlite3_last_insert_rowid(c.db);
    {
      Query q(c, *insert_times);
      q.integer(1, rowid).integer(2, c.now_ms());
      if (auto r = q.step(); !r) return fail(r.error());
    }
    // The count grows with this batch, so a later event in the same batch sees earlier inserts. If
    // the count starts at one below the limit, only one more cloud event fits.
    if (!local) ++*pending;
    inserted = true;
  }
  if (auto st = tx->commit(); !st) return fail(st.error());
  // This is false when every event in the batch was already stored.
  return inserted;
}

// Returns the oldest pending event by rowid, limited to kinds starting with "kv77."; its stored
// body is parsed back into an Event.
Result<std::optional<Event>> next_pending_event(Journal& journal, std::string_view owner, std::string_view board) {
  Connection& c = journal.connection();
  auto stmt = c.prepare(kNextPending);
  if (!stmt) return fail(stmt.error());
  Query q(c, *stmt);
  q.text(1, owner).text(2, board);
  auto row = q.step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Event>();
  auto event = deserialize_event(q.column_text(0));
  if (!event) return fail(event.error());
  return std::optional<Event>(std::move(*event));
}

// An attempt for an event that is not pending updates no row and still commits.
Status record_send_attempt(Journal& journal, const Event& event) {
  Connection& c = journal.connection();
  auto stmt = c.prepare(kSendAttempt);
  if (!stmt) return fail(stmt.error());
  auto tx = WriteTransaction::begin(c);
  if (!tx) return fail(tx.error());
  {
    Query q(c, *stmt);
    bind_key(q, event).integer(7, c.now_ms());
    if (auto r = q.step(); !r) return fail(r.error());
  }
  return tx->commit();
}

Result<bool> acknowledge_event(Journal& journal, const Event& event, std::string_view receipt) {
  // Both checks run before any statement is prepared or any transaction begins.
  if (event.revision < 0) return fail("INVALID_EVENT_REVISION");
  if (!final_receipt(receipt)) return fail("NON_FINAL_ACK");
  Connection& c = journal.connection();
  auto select_body = c.prepare(kSelectPendingBody);
  auto set_receipt = c.prepare(kSetReceipt);
  auto set_ack = c.prepare(kSetAckTime);
  for (auto* p : {&select_body, &set_receipt, &set_ack})
    if (!*p) return fail(p->error());

  auto tx = WriteTransaction::begin(c);
  if (!tx) return fail(tx.error());
  std::string body;
  {
    Query q(c, *select_body);
    bind_key(q, event);
    auto row = q.step();
    if (!row) return fail(row.error());
    // No pending row for the key, whether unknown or already acknowledged, returns false.
    if (!*row) return false;
    body = std::string(q.column_text(0));
  }
  auto stored = deserialize_event(body);
  if (!stored) return fail(stored.error());
  // Compares decoded events, not bytes, so the payload is matched by strict JSON equality.
  if (!(*stored == event)) return false;
  int changed = 0;
  {
    Query q(c, *set_receipt);
    bind_key(q, event).text(7, receipt).text(8, body);
    if (auto r = q.step(); !r) return fail(r.error());
    // sqlite3_changes counts this UPDATE's rows; the result is 1 only if the row was still pending
    // with the same body.
    changed = sqlite3_changes(c.db);
  }
  // The acknowledgement time is written only when this call set the receipt.
  if (changed == 1) {
    Query q(c, *set_ack);
    bind_key(q, event).integer(7, c.now_ms());
    if (auto r = q.step(); !r) return fail(r.error());
  }
  if (auto st = tx->commit(); !st) return fail(st.error());
  return changed == 1;
}

// Returns nullopt for an unknown key, the stored receipt otherwise, or 'pending' when the receipt
// is NULL.
Result<std::optional<std::string>> event_receipt(Journal& journal, std::string_view owner, std::string_view board,
                                                 std::string_view session, std::string_view dart_id,
                                                 std::int64_t revision, std::string_view kind) {
  Connection& c = journal.connection();
  auto stmt = c.prepare(kReceipt);
  if (!stmt) return fail(stmt.error());
  Query q(c, *stmt);
  bind_key(q, owner, board, session, dart_id, revision, kind);
  auto row = q.step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(q.column_text(0)));
}

}  // namespace kv77
