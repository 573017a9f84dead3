/*
 * Reads delivery timing rows through the journal's cached statements and turns them into JSON. One
 * function reports a single event's queue, acknowledgement and waiting times. The other reports an
 * owner and board's pending count and oldest pending age, plus nearest-rank percentiles of recent
 * acknowledgement delays. Each Query lives in its own scope, so its statement is reset before the
 * next statement steps or the function returns. Every difference of two millisecond stamps goes
 * through non_negative_diff.
 */
#include "journal/delivery_stats.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "journal/connection.hpp"

namespace kv77 {

using journal_detail::Connection;
using journal_detail::Query;

namespace {

constexpr const char* kTiming =
    "SELECT t.queued_ms,t.first_send_ms,t.ack_ms,t.attempts FROM delivery_times t JOIN events e ON "
    "e.rowid=t.event_id WHERE owner=?1 AND board=?2 AND session=?3 AND dart_id=?4 AND revision=?5 AND kind=?6";
constexpr const char* kPending =
    "SELECT count(*),min(t.queued_ms) FROM events e LEFT JOIN delivery_times t ON e.rowid=t.event_id WHERE "
    "owner=?1 AND board=?2 AND receipt IS NULL AND kind LIKE 'kv77.%'";
// Only the newest 100 acknowledged throw events are read, in descending rowid order. A negative
// ack-minus-queue difference is clamped to 0 in SQL by max(0, ...).
constexpr const char* kAckDelays =
    "SELECT max(0,t.ack_ms-t.queued_ms) FROM events e JOIN delivery_times t ON e.rowid=t.event_id WHERE "
    "owner=?1 AND board=?2 AND kind LIKE 'kv77.throw%' AND receipt IN ('applied','duplicate') AND t.ack_ms IS "
    "NOT NULL ORDER BY e.rowid DESC LIMIT 100";

// a - b, at least 0, without signed overflow.
std::int64_t non_negative_diff(std::int64_t a, std::int64_t b) {
  std::int64_t d = 0;
  // On overflow the true difference lies outside int64. If a > b it is hugely positive and
  // saturates to the maximum; otherwise it is hugely negative and clamps to 0.
  if (__builtin_sub_overflow(a, b, &d)) return a > b ? std::numeric_limits<std::int64_t>::max() : 0;
  return std::max<std::int64_t>(d, 0);
}

Json opt(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// One step of the delay query: the next delay, nullopt when done, or the row's error.
Result<std::optional<std::int64_t>> next_ack_sample(Query& q) {
  auto row = q.step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(q.column_int(0));
}

}  // namespace

std::optional<std::int64_t> nearest_rank_percentile(std::span<const std::int64_t> sorted, int p) {
  if (sorted.empty()) return std::nullopt;
  const std::size_t n = sorted.size();
  // This is the ceiling of n*p/100. For n=7 and p=95, (665+99)/100 = 7, the last element. For n=7
  // and p=50, (350+99)/100 = 4, the fourth element. For p=0 the rank is 0, which the max below
  // lifts to 1.
  const std::size_t rank = (n * static_cast<std::size_t>(p) + 99) / 100;
  return sorted[std::max<std::size_t>(rank, 1) - 1];
}

Result<DeliveryTiming> event_delivery_timing(Journal& journal, std::string_view owner, std::string_view board,
                                             std::string_view session, std::string_view dart_id,
                                             std::int64_t revision, std::string_view kind) {
  Connection& c = journal.connection();
  auto stmt = c.prepare(kTiming);
  if (!stmt) return fail(stmt.error());
  Query q(c, *stmt);
  q.text(1, owner).text(2, board).text(3, session).text(4, dart_id).integer(5, revision).text(6, kind);
  auto row = q.step();
  if (!row) return fail(row.error());
  // An unknown key yields JSON null rather than an error.
  if (!*row) return Json(nullptr);
  const std::int64_t queued = q.column_int(0);
  const auto first_send = q.column_opt_int(1);
  const auto ack = q.column_opt_int(2);
  const std::int64_t attempts = q.column_int(3);

  Json out = Json::object();
  out["attempts"] = attempts;
  // If the event was never sent, first_send_ms is NULL and queue_ms is null.
  out["queue_ms"] = first_send ? Json(non_negative_diff(*first_send, queued)) : Json(nullptr);
  out["cloud_ack_ms"] = ack ? Json(non_negative_diff(*ack, queued)) : Json(nullptr);
  // waiting_ms measures the event's age against the clock now, only while ack_ms is unset. Once
  // acknowledged it is null and cloud_ack_ms carries the time.
  out["waiting_ms"] = ack ? Json(nullptr) : Json(non_negative_diff(c.now_ms(), queued));
  return out;
}

Result<OutboxStats> outbox_stats(Journal& journal, std::string_view owner, std::string_view board) {
  Connection& c = journal.connection();
  auto pending_stmt = c.prepare(kPending);
  if (!pending_stmt) return fail(pending_stmt.error());
  auto delays_stmt = c.prepare(kAckDelays);
  if (!delays_stmt) return fail(delays_stmt.error());

  std::int64_t pending = 0;
  std::optional<std::int64_t> oldest_queued;
  {
    Query q(c, *pending_stmt);
    q.text(1, owner).text(2, board);
    auto row = q.step();
    if (!row) return fail(row.error());
    if (*row) {
      pending = q.column_int(0);
      // count(*) always yields one row. min() is NULL when nothing is pending, which leaves
      // oldest_queued empty and oldest_pending_ms null.
      oldest_queued = q.column_opt_int(1);
    }
  }
  std::vector<std::int64_t> delays;
  {
    Query q(c, *delays_stmt);
    q.text(1, owner).text(2, board);
    for (;;) {
      auto sample = next_ack_sample(q);
      if (!sample) return fail(sample.error());
      if (!*sample) break;
      delays.push_back(**sample);
    }
  }
  // The rows arrive newest first, not ordered by delay, and nearest_rank_percentile needs
  // ascending values.
  std::sort(delays.begin(), delays.end());
  const std::int64_t now = c.now_ms();

  Json out = Json::object();
  out["pending"] = pending;
  out["oldest_pending_ms"] = oldest_queued ? Json(non_negative_diff(now, *oldest_queued)) : Json(nullptr);
  out["samples"] = static_cast<std::int64_t>(delays.size());
  // With no samples, both percentiles become JSON null.
  out["ack_p50_ms"] = opt(nearest_rank_percentile(delays, 50));
  out["ack_p95_ms"] = opt(nearest_rank_percentile(delays, 95));
  return out;
}

}  // namespace kv77
