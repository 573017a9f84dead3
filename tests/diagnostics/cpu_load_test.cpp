/*
 * Drives the CPU load sampler with a synthetic thread source and a manual clock. A measurement
 * reads each thread's CPU time in 100 ns units and compares it with the totals kept from the
 * previous measurement over the elapsed wall time. It then reports percentages per thread name,
 * with names lacking the kv77- prefix gathered under sonstige. The sampler keeps the totals, the
 * time of the last measurement and the last report. current_cpu_load returns that report unchanged
 * within 0.9 s, while measure_cpu_load measures on every call. The last test runs against the
 * process's real threads.
 */
#include "diagnostics/cpu_load.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/thread_names.hpp"

namespace kv77 {
namespace {

using namespace std::chrono_literals;

// 100 ns units of one second of CPU time.
constexpr std::uint64_t kSecond = 10'000'000;

// A synthetic process: threads with CPU times and names set by the test.
class FakeThreads final : public ThreadTimeSource {
 public:
  struct Thread {
    std::optional<std::uint64_t> total;  // nothing: cannot be read
    std::optional<std::string> name;
  };
  // Ordered by id, so thread_ids lists ids in rising order.
  std::map<std::uint32_t, Thread> threads;
  // When set, thread_ids fails as a whole rather than per thread.
  bool snapshot_fails = false;
  std::uint32_t cores = 4;
  // Every id whose description was requested, in order, so tests can see which threads were looked
  // up by name.
  std::vector<std::uint32_t> described;

  std::optional<std::vector<std::uint32_t>> thread_ids() override {
    if (snapshot_fails) return std::nullopt;
    std::vector<std::uint32_t> ids;
    for (const auto& [id, t] : threads) ids.push_back(id);
    return ids;
  }
  std::optional<std::uint64_t> cpu_time_100ns(std::uint32_t tid) override { return threads.at(tid).total; }
  std::optional<std::string> description(std::uint32_t tid) override {
    described.push_back(tid);
    return threads.at(tid).name;
  }
  std::uint32_t logical_cores() override { return cores; }

  // Replaces any earlier entry for the same id.
  void add(std::uint32_t tid, std::optional<std::string> name, std::uint64_t total = 0) {
    threads[tid] = Thread{total, std::move(name)};
  }
  // Adds CPU time (in 100 ns units) to a thread.
  void run(std::uint32_t tid, std::uint64_t units) { *threads.at(tid).total += units; }
};

struct CpuLoadTest : ::testing::Test {
  ManualClock clock;
  FakeThreads threads;
  CpuSampler sampler;

  // Measures directly on the sampler's totals and time, skipping the reuse check.
  Json measure() { return measure_cpu_load(sampler.thread_totals, sampler.last_measurement, threads, clock); }
  // Goes through the 0.9 s reuse rule, so it may return the kept report.
  Json request() { return current_cpu_load(sampler, threads, clock); }
  // First measurement, then `elapsed` later a second one after `work` ran.
  template <typename Work>
  Json second_after(std::chrono::nanoseconds elapsed, Work work) {
    measure();
    clock.advance(elapsed);
    work();
    return measure();
  }
};

TEST_F(CpuLoadTest, FirstMeasurementCarriesCountsOnly) {
  threads.add(1, "kv77-dienst-erkennung", 5 * kSecond);
  threads.add(2, "kv77-cloud", kSecond);
  threads.add(3, std::nullopt, 7);
  // With no earlier totals the percentages are zero and no thread is listed, but the count, cores
  // and totals are still recorded.
  const Json r = request();
  EXPECT_EQ(to_compact(r), R"({"logical_cores":4,"measured_seconds":0.0,"service_percent_of_one_core":0.0,)"
                           R"("service_percent_of_pc":0.0,"thread_count":3,"threads":[]})");
  EXPECT_TRUE(threads.described.empty());  // descriptions only for threads that count
  EXPECT_EQ(sampler.thread_totals.size(), 3u);
  EXPECT_EQ(sampler.thread_totals[1], 5 * kSecond);
  EXPECT_EQ(sampler.last_measurement, clock.now());
  // The returned report is kept for reuse.
  EXPECT_EQ(sampler.kept_report, r);
}

TEST_F(CpuLoadTest, ReuseWithinPointNineSeconds) {
  threads.add(1, "kv77-cloud");
  const Json first = request();
  clock.advance(500ms);
  threads.run(1, kSecond / 2);
  EXPECT_EQ(request(), first);  // unchanged, not measured
  clock.advance(399ms);
  EXPECT_EQ(request(), first);
  clock.advance(1ms);  // 0.9 s: measured anew, over 0.9 s
  const Json second = request();
  EXPECT_DOUBLE_EQ(second["measured_seconds"].get<double>(), 0.9);
  // Half a second of CPU over 0.9 s gives 50 / 0.9, about 55.6 percent of one core.
  EXPECT_NEAR(second["service_percent_of_one_core"].get<double>(), 50.0 / 0.9, 1e-9);
  // 1.5 s later: over about 1.5 s.
  clock.advance(1500ms);
  threads.run(1, kSecond * 3 / 4);
  const Json third = request();
  EXPECT_DOUBLE_EQ(third["measured_seconds"].get<double>(), 1.5);
  EXPECT_EQ(to_compact(third["threads"]), R"([{"name":"kv77-cloud","percent_of_one_core":50.0}])");
  // Three quarters of a second over 1.5 s is 50 percent of one core, which over four cores is 12.5
  // percent of the PC.
  EXPECT_DOUBLE_EQ(third["service_percent_of_pc"].get<double>(), 12.5);
}

TEST_F(CpuLoadTest, MeasuredSecondsKeepNanoseconds) {
  threads.add(1, "kv77-cloud");
  // The interval is taken in nanoseconds and is not rounded to milliseconds.
  const Json r = second_after(1'234'567'891ns, [] {});
  EXPECT_DOUBLE_EQ(r["measured_seconds"].get<double>(), 1.234567891);
}

TEST_F(CpuLoadTest, SameNamesSummedOthersUnderSonstige) {
  threads.add(1, "kv77-cloud");
  threads.add(2, "kv77-cloud");
  threads.add(3, std::nullopt);
  threads.add(4, "korvane77-servi");
  threads.add(5, "");
  const Json r = second_after(1s, [&] {
    threads.run(1, kSecond / 10);
    threads.run(2, kSecond / 5);
    threads.run(3, kSecond / 100);
    threads.run(4, kSecond / 100);
    threads.run(5, kSecond / 100);
  });
  // Threads 1 and 2 share a name and add up to 10 + 20 = 30 percent; the unnamed thread, the one
  // with another prefix and the empty name are 1 percent each, 3 under sonstige.
  ASSERT_EQ(r["threads"].size(), 2u);
  EXPECT_EQ(r["threads"][0]["name"], "kv77-cloud");
  EXPECT_NEAR(r["threads"][0]["percent_of_one_core"].get<double>(), 30.0, 1e-9);
  EXPECT_EQ(r["threads"][1]["name"], "sonstige");
  EXPECT_NEAR(r["threads"][1]["percent_of_one_core"].get<double>(), 3.0, 1e-9);
  EXPECT_NEAR(r["service_percent_of_one_core"].get<double>(), 33.0, 1e-9);
  // All five threads are counted, whatever their name.
  EXPECT_EQ(r["thread_count"], 5);
}

TEST_F(CpuLoadTest, PrefixTestIsExactAndAfterSanitizing) {
  // The prefix test is case-sensitive and needs the hyphen.
  EXPECT_EQ(thread_load_name("KV77-cloud"), "sonstige");
  EXPECT_EQ(thread_load_name("kv77_cloud"), "sonstige");
  // Blanks are removed before the prefix test, so these names pass.
  EXPECT_EQ(thread_load_name("kv77 -cloud"), "kv77-cloud");
  EXPECT_EQ(thread_load_name("kv77-internet bild"), "kv77-internetbild");
  EXPECT_EQ(thread_load_name(" kv77-x"), "kv77-x");
  EXPECT_EQ(thread_load_name("kv77-"), "kv77-");
  EXPECT_EQ(thread_load_name(std::nullopt), "sonstige");
  // At most 40 characters are kept.
  EXPECT_EQ(thread_load_name("kv77-" + std::string(50, 'a')), "kv77-" + std::string(35, 'a'));
  // Only the first 64 UTF-16 units of the description are read: 60 umlauts (one unit each),
  // then "kv77-abc" of which only "kv77" fits; and a name after 61 dropped characters.
  std::string umlauts;
  // These are 59 two-byte umlauts, each one UTF-16 unit; with the five units of kv77- they fill
  // all 64, so abc is cut off, and sanitizing drops the umlauts.
  for (int i = 0; i < 59; ++i) umlauts += "\xC3\xA4";
  EXPECT_EQ(thread_load_name("kv77-" + umlauts + "abc"), "kv77-");
  // 58 umlauts leave room for one more unit, so a survives.
  EXPECT_EQ(thread_load_name("kv77-" + umlauts.substr(2) + "abc"), "kv77-a");
  // A character outside the basic plane takes two units.
  EXPECT_EQ(thread_load_name("kv77-" + umlauts.substr(4) + "\xF0\x9F\x98\x80" "ab"), "kv77-");
  // A NUL ends the description.
  EXPECT_EQ(thread_load_name(std::string("kv77-a\0b", 8)), "kv77-a");
}

TEST_F(CpuLoadTest, HalfPercentThreshold) {
  threads.add(1, "kv77-a");
  threads.add(2, "kv77-b");
  const Json r = second_after(1s, [&] {
    threads.run(1, 49'000);  // 0.49 percent
    threads.run(2, 50'000);  // 0.5 percent
  });
  // 49,000 units in 1 s are 0.49 percent, below the 0.5 percent listing threshold; 50,000 units
  // are exactly 0.5 percent and are listed.
  EXPECT_EQ(to_compact(r["threads"]), R"([{"name":"kv77-b","percent_of_one_core":0.5}])");
  EXPECT_NEAR(r["service_percent_of_one_core"].get<double>(), 0.99, 1e-12);  // the sum counts both
}

TEST_F(CpuLoadTest, EqualPercentagesInNameOrder) {
  // Index 0 of the name vector is unused, so thread 1 is kv77-z, 2 is kv77-b, 3 is kv77-m and 4 is
  // kv77-a.
  for (std::uint32_t tid : {1u, 2u, 3u, 4u}) threads.add(tid, std::vector<std::string>{"", "kv77-z", "kv77-b", "kv77-m", "kv77-a"}[tid]);
  const Json r = second_after(2s, [&] {
    threads.run(1, kSecond / 5);
    threads.run(2, kSecond / 5);
    threads.run(3, kSecond);
    threads.run(4, kSecond / 5);
  });
  std::vector<std::string> names;
  for (const auto& t : r["threads"]) names.push_back(t["name"]);
  // Over 2 s thread 3 has 50 percent and leads; the other three have 10 percent each and follow in
  // name order.
  EXPECT_EQ(names, (std::vector<std::string>{"kv77-m", "kv77-a", "kv77-b", "kv77-z"}));
}

TEST_F(CpuLoadTest, ReusedThreadIdWithSmallerTotalCountsZero) {
  threads.add(1, "kv77-cloud", 5 * kSecond);
  // A total below the kept one counts as zero CPU time.
  const Json r = second_after(1s, [&] { threads.threads[1].total = kSecond; });
  EXPECT_EQ(r["service_percent_of_one_core"], 0.0);
  EXPECT_TRUE(r["threads"].empty());
  EXPECT_EQ(sampler.thread_totals[1], kSecond);  // the new total is kept
}

TEST_F(CpuLoadTest, EightCoresAndNoCores) {
  threads.cores = 8;
  threads.add(1, "kv77-cloud");
  Json r = second_after(1s, [&] { threads.run(1, kSecond * 2); });
  // Two seconds of CPU in one second is 200 percent of one core, which divided over 8 cores is 25
  // percent of the PC.
  EXPECT_DOUBLE_EQ(r["service_percent_of_one_core"].get<double>(), 200.0);
  EXPECT_DOUBLE_EQ(r["service_percent_of_pc"].get<double>(), 25.0);
  EXPECT_EQ(r["logical_cores"], 8);
  threads.cores = 0;
  // Zero reported cores are shown as 1.
  EXPECT_EQ(measure()["logical_cores"], 1);
}

TEST_F(CpuLoadTest, NewAndEndedThreads) {
  threads.add(1, "kv77-cloud");
  threads.add(2, "kv77-ended");
  const Json r = second_after(1s, [&] {
    threads.threads.erase(2);
    threads.add(3, "kv77-new", 4 * kSecond);  // no previous total: no percent
    threads.run(1, kSecond / 10);
  });
  EXPECT_EQ(to_compact(r["threads"]), R"([{"name":"kv77-cloud","percent_of_one_core":10.0}])");
  // Thread 2 has ended and thread 3 is new, so two threads are counted.
  EXPECT_EQ(r["thread_count"], 2);
  // Totals of ended threads are dropped, and new ones are recorded for the next measurement.
  EXPECT_EQ(sampler.thread_totals.count(2), 0u);
  EXPECT_EQ(sampler.thread_totals[3], 4 * kSecond);
}

TEST_F(CpuLoadTest, UnreadableThreadLeftOut) {
  threads.add(1, "kv77-cloud");
  threads.add(2, "kv77-other");
  const Json r = second_after(1s, [&] {
    threads.run(1, kSecond / 10);
    // Thread 2's time can no longer be read.
    threads.threads[2].total = std::nullopt;
  });
  EXPECT_EQ(r["thread_count"], 1);
  EXPECT_EQ(sampler.thread_totals.count(2), 0u);
  // The unreadable thread is not counted, loses its kept total and is not asked for a name.
  EXPECT_EQ(threads.described, (std::vector<std::uint32_t>{1}));
}

TEST_F(CpuLoadTest, ShortIntervalGivesNoPercentages) {
  threads.add(1, "kv77-cloud");
  // 199 ms is below the 0.2 s needed for percentages.
  const Json r = second_after(199ms, [&] { threads.run(1, kSecond); });
  EXPECT_EQ(r["service_percent_of_one_core"], 0.0);
  EXPECT_TRUE(r["threads"].empty());
  EXPECT_DOUBLE_EQ(r["measured_seconds"].get<double>(), 0.199);
  // The totals moved on: the next measurement counts from here.
  clock.advance(1s);
  threads.run(1, kSecond / 2);
  // Only the half second after the short interval counts, because the earlier full second was
  // taken into the totals.
  EXPECT_DOUBLE_EQ(measure()["service_percent_of_one_core"].get<double>(), 50.0);
}

TEST_F(CpuLoadTest, FailedSnapshotKeepsTotalsAndStoresNull) {
  threads.add(1, "kv77-cloud");
  const Json first = request();
  const auto at = sampler.last_measurement;
  clock.advance(2s);
  threads.run(1, kSecond);
  threads.snapshot_fails = true;
  // A failed snapshot returns null and keeps null as the report, but leaves the time and the
  // totals unchanged.
  EXPECT_TRUE(request().is_null());
  EXPECT_TRUE(sampler.kept_report.is_null());
  EXPECT_EQ(sampler.last_measurement, at);
  EXPECT_EQ(sampler.thread_totals[1], 0u);
  // The next request measures again, against the old totals, over the whole time.
  clock.advance(100ms);
  threads.snapshot_fails = false;
  const Json r = request();
  EXPECT_DOUBLE_EQ(r["measured_seconds"].get<double>(), 2.1);
  // One second of CPU over the whole 2.1 s is about 47.6 percent.
  EXPECT_NEAR(r["service_percent_of_one_core"].get<double>(), 100.0 / 2.1, 1e-9);
}

TEST(ThreadLoads, BusySortAndEntries) {
  const std::map<std::string, double> per_name{{"b", 0.5}, {"a", 0.49}, {"c", 3.0}, {"d", 0.5}, {"e", -0.0}};
  // Only loads of at least 0.5 percent stay, in name order, so a at 0.49 and e at negative zero
  // are dropped.
  auto loads = busy_thread_loads(per_name);
  ASSERT_EQ(loads.size(), 3u);
  EXPECT_EQ(loads[0].first, "b");
  EXPECT_EQ(loads[1].first, "c");
  EXPECT_EQ(loads[2].first, "d");
  // Sorts by falling percent, with equal percentages ordered by name.
  sort_thread_loads(loads);
  EXPECT_EQ(to_compact(build_thread_load_entries(loads)),
            R"([{"name":"c","percent_of_one_core":3.0},{"name":"b","percent_of_one_core":0.5},)"
            R"({"name":"d","percent_of_one_core":0.5}])");
  // Longer lists keep equal percentages in their order too.
  std::vector<std::pair<std::string, double>> many;
  // Percentages 0, 1 and 2 repeat with names in rising order, so there are many ties.
  for (int i = 0; i < 50; ++i) many.emplace_back("t" + std::to_string(100 + i), static_cast<double>(i % 3));
  sort_thread_loads(many);
  for (std::size_t i = 1; i < many.size(); ++i) {
    ASSERT_GE(many[i - 1].second, many[i].second);
    if (many[i - 1].second == many[i].second) {
      EXPECT_LT(many[i - 1].first, many[i].first);
    }
  }
}

// The real source: the process's own threads, named by the service's registry.
TEST(SystemThreadTimes, SeesNamedBusyThread) {
  std::atomic<bool> stop{false};
  std::atomic<bool> named{false};
  // The worker names itself and then spins, so a name with the service's prefix gathers measurable
  // CPU time.
  std::thread worker([&] {
    set_thread_name("kv77-test-rechner-mit-langem-namen");
    named = true;
    volatile std::uint64_t x = 0;
    while (!stop) x = x + 1;
  });
  while (!named) std::this_thread::yield();
  CpuSampler sampler;
  ThreadTimeSource& source = system_thread_time_source();
  const Json first = current_cpu_load(sampler, source, system_clock());
  ASSERT_TRUE(first.is_object());
  // At least the calling thread and the worker.
  EXPECT_GE(first["thread_count"].get<std::uint64_t>(), 2u);
  EXPECT_GE(first["logical_cores"].get<std::uint64_t>(), 1u);
  // Long enough for percentages (at least 0.2 s) and for the busy thread to gather clock ticks.
  std::this_thread::sleep_for(300ms);
  // Measured directly, because current_cpu_load would return the kept report within 0.9 s.
  const Json second = measure_cpu_load(sampler.thread_totals, sampler.last_measurement, source, system_clock());
  stop = true;
  worker.join();
  bool found = false;
  for (const auto& t : second["threads"]) found = found || t["name"] == "kv77-test-rechner-mit-langem-namen";
  EXPECT_TRUE(found) << to_compact(second);
  EXPECT_GT(second["service_percent_of_one_core"].get<double>(), 0.0);
}

}  // namespace
}  // namespace kv77
