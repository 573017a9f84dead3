#include "journal/delivery_stats.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "journal_test_util.hpp"

namespace kv77 {
namespace {

using namespace std::chrono_literals;
using test::cloud_event;
using test::local_event;

class DeliveryStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto j = open_journal(dir.path() / "journal.sqlite", clock);
    ASSERT_TRUE(j.has_value()) << j.error().message;
    journal.emplace(std::move(*j));
  }
  void store(const Event& e) {
    auto r = append_events(*journal, std::span<const Event>(&e, 1));
    ASSERT_TRUE(r.has_value() && *r) << (r ? "not inserted" : r.error().message);
  }
  void ack(const Event& e, const char* receipt) {
    auto r = acknowledge_event(*journal, e, receipt);
    ASSERT_TRUE(r.has_value() && *r) << (r ? "not acknowledged" : r.error().message);
  }
  std::string timing(const Event& e) {
    auto t = event_delivery_timing(*journal, e.owner, e.board, e.session, e.dart_id, e.revision, e.kind);
    EXPECT_TRUE(t.has_value()) << t.error().message;
    return t ? to_compact(*t) : "";
  }
  std::string stats(const std::string& owner = "acct-1", const std::string& board = "board-1") {
    auto s = outbox_stats(*journal, owner, board);
    EXPECT_TRUE(s.has_value()) << s.error().message;
    return s ? to_compact(*s) : "";
  }

  test::TempDir dir;
  ManualClock clock;
  std::optional<Journal> journal;
};

TEST_F(DeliveryStatsTest, TimingOfOneEventThroughItsLife) {
  const Event e = cloud_event("d1");
  EXPECT_EQ(timing(e), "null");
  store(e);
  clock.advance(250ms);
  EXPECT_EQ(timing(e), R"({"attempts":0,"cloud_ack_ms":null,"queue_ms":null,"waiting_ms":250})");
  ASSERT_TRUE(record_send_attempt(*journal, e).has_value());
  clock.advance(1500ms);
  ASSERT_TRUE(record_send_attempt(*journal, e).has_value());
  EXPECT_EQ(timing(e), R"({"attempts":2,"cloud_ack_ms":null,"queue_ms":250,"waiting_ms":1750})");
  // A wall clock set back behind the queue time gives 0, never a negative wait.
  clock.set_wall(clock.wall() - 1h);
  EXPECT_EQ(timing(e), R"({"attempts":2,"cloud_ack_ms":null,"queue_ms":250,"waiting_ms":0})");
  clock.set_wall(clock.wall() + 1h + 100ms);
  ack(e, "applied");
  clock.advance(10s);
  EXPECT_EQ(timing(e), R"({"attempts":2,"cloud_ack_ms":1850,"queue_ms":250,"waiting_ms":null})");
}

TEST_F(DeliveryStatsTest, AcknowledgedBeforeQueueTimeGivesZeroDelay) {
  const Event e = cloud_event("d1");
  store(e);
  clock.set_wall(clock.wall() - 5s);
  ASSERT_TRUE(record_send_attempt(*journal, e).has_value());
  ack(e, "duplicate");
  EXPECT_EQ(timing(e), R"({"attempts":1,"cloud_ack_ms":0,"queue_ms":0,"waiting_ms":null})");
  EXPECT_EQ(stats(), R"({"ack_p50_ms":0,"ack_p95_ms":0,"oldest_pending_ms":null,"pending":0,"samples":1})");
}

TEST_F(DeliveryStatsTest, EmptyOwnerOrBoardGivesZeroStatistics) {
  store(cloud_event("d1"));
  const std::string empty =
      R"({"ack_p50_ms":null,"ack_p95_ms":null,"oldest_pending_ms":null,"pending":0,"samples":0})";
  EXPECT_EQ(stats("acct-2", "board-1"), empty);
  EXPECT_EQ(stats("acct-1", ""), empty);
  EXPECT_EQ(stats("", ""), empty);
}

TEST_F(DeliveryStatsTest, OnlyAcknowledgedThrowsOfOwnerAndBoardEnterTheDelays) {
  // Delays in milliseconds by what happens to each event; only the 'applied' and 'duplicate'
  // throws and throw corrections of acct-1/board-1 may count.
  struct Row {
    Event event;
    const char* receipt;  // nullptr: stays pending
    bool counts;
  };
  const std::vector<Row> rows = {
      {cloud_event("t1"), "applied", true},
      {cloud_event("t1", 2, "kv77.throw.correction"), "duplicate", true},
      {cloud_event("t2"), "rejected", false},
      {cloud_event("t3"), "board_only", false},
      {cloud_event("k1", 1, "kv77.takeout"), "applied", false},
      {cloud_event("x1", 1, "kv77.throw", "acct-2"), "applied", false},
      {cloud_event("x2", 1, "kv77.throw", "acct-1", "board-2"), "applied", false},
      {cloud_event("p1", 1, "kv77.takeout"), nullptr, false},
      {cloud_event("p2"), nullptr, false},
      {cloud_event("p3", 1, "kv77_throw"), nullptr, false},  // not a kv77. kind: never pending for delivery
  };
  store(local_event("l1"));
  for (const auto& r : rows) {
    store(r.event);
    clock.advance(10ms);
  }
  std::int64_t step = 100;
  for (const auto& r : rows) {
    if (!r.receipt) continue;
    clock.advance(std::chrono::milliseconds(step));
    step *= 2;
    ack(r.event, r.receipt);
  }
  // Queued 10 ms apart from t0 (t1 at t0, its correction at t0+10); acknowledged at t0+200 and
  // t0+400: delays 200 and 390. The rest are acknowledged up to t0+12800.
  clock.advance(1s);
  // Oldest pending (p1) was queued at t0+70; now is t0+13800.
  EXPECT_EQ(stats(), R"({"ack_p50_ms":200,"ack_p95_ms":390,"oldest_pending_ms":13730,"pending":2,"samples":2})");
}

TEST_F(DeliveryStatsTest, PercentilesTakeTheNewestHundredThrows) {
  // 150 throws, acknowledged with delays 1, 2, ... 150 ms in insertion order.
  std::vector<Event> throws;
  for (int i = 1; i <= 150; ++i) throws.push_back(cloud_event("d" + std::to_string(i)));
  ASSERT_EQ(append_events(*journal, throws), true);
  const auto t0 = clock.wall();
  for (int i = 1; i <= 150; ++i) {
    clock.set_wall(t0 + std::chrono::milliseconds(i));
    ack(throws[i - 1], i % 2 ? "applied" : "duplicate");
  }
  // The newest 100 are delays 51..150: p50 = 51 + 49, p95 = 51 + 94.
  EXPECT_EQ(stats(), R"({"ack_p50_ms":100,"ack_p95_ms":145,"oldest_pending_ms":null,"pending":0,"samples":100})");
}

TEST(NearestRankPercentile, WorkedValues) {
  struct Case {
    std::size_t n;
    std::size_t p50_index;
    std::size_t p95_index;
  };
  const Case cases[] = {{1, 0, 0}, {2, 0, 1}, {3, 1, 2}, {4, 1, 3}, {10, 4, 9}, {19, 9, 18},
                        {20, 9, 18}, {21, 10, 19}, {99, 49, 94}, {100, 49, 94}};
  for (const auto& c : cases) {
    std::vector<std::int64_t> sorted(c.n);
    std::iota(sorted.begin(), sorted.end(), 1000);  // value = 1000 + index
    EXPECT_EQ(nearest_rank_percentile(sorted, 50), 1000 + static_cast<std::int64_t>(c.p50_index)) << c.n;
    EXPECT_EQ(nearest_rank_percentile(sorted, 95), 1000 + static_cast<std::int64_t>(c.p95_index)) << c.n;
  }
  EXPECT_EQ(nearest_rank_percentile({}, 50), std::nullopt);
}

}  // namespace
}  // namespace kv77
