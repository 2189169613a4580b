// Run monitor: window rules, peak VRAM, and the sampling task's schedule,
// ordering and shutdown on simulated time; two wiring checks on the steady clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "power.hpp"
#include "support/manual_time.hpp"

namespace {

using namespace std::chrono_literals;
using bench::power::Clock;
using bench::power::EnergyCount;
using bench::power::EnergyReading;
using bench::power::GpuSampler;
using bench::power::NullSampler;
using bench::power::PointEnergy;
using bench::power::PointPower;
using bench::power::RunMonitor;
using bench::power::Sample;
using bench::power::ThrottleReading;
using bench::power::TimeSource;
using bench::testing::ManualTime;

// A two-thread runtime like the program's; stops and joins on destruction.
struct Runtime {
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ioc.get_executor()};
  std::vector<std::thread> threads;
  Runtime() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  ~Runtime() {
    guard.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }
};

// Awaits monitor.stop() from a foreign thread; false if it did not end in time.
bool stop_within(Runtime& rt, RunMonitor& monitor, std::chrono::milliseconds limit) {
  auto done = boost::asio::co_spawn(rt.ioc, monitor.stop(), boost::asio::use_future);
  if (done.wait_for(limit) != std::future_status::ready) return false;
  done.get();
  return true;
}

// Polls until the monitor holds at least n samples or the limit passes.
std::vector<Sample> wait_for_samples(const RunMonitor& monitor, std::size_t n, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    auto snap = monitor.snapshot();
    if (snap.size() >= n || Clock::now() > until) return snap;
    std::this_thread::sleep_for(2ms);
  }
}

Sample at(Clock::time_point t, std::optional<double> watts, std::optional<double> vram = std::nullopt) {
  Sample s;
  s.at = t;
  s.watts = watts;
  s.vram_gb = vram;
  return s;
}

const Clock::time_point t0{};
constexpr auto ms = [](int n) { return t0 + std::chrono::milliseconds(n); };

TEST(PowerWindow, Rules) {
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    int from_ms, to_ms;
    PointPower want;
  };
  const std::vector<Case> cases = {
      // A point from 2.5 s to 3.7 s asked at 3.7 s: the 4 s sample does not exist yet.
      {"no sample in window falls back to the latest", {at(ms(0), 100.0), at(ms(2000), 250.0)}, 2500, 3700, {250.0, 250.0}},
      {"halves round away from zero on the binary value",
       {at(ms(0), 300.04), at(ms(1000), 300.06), at(ms(2000), std::nullopt)}, 0, 2000, {300.1, 300.1}},
      {"both ends inclusive", {at(ms(0), 100.0), at(ms(1000), 200.0), at(ms(2000), 600.0)}, 0, 1000, {150.0, 200.0}},
      {"0 W in window ignored, fallback applies", {at(ms(0), 50.0), at(ms(1000), 0.0), at(ms(2000), 123.44)}, 900, 1100,
       {123.4, 123.4}},
      {"0 W ignored beside real figures", {at(ms(0), 0.0), at(ms(1000), 100.0)}, 0, 1000, {100.0, 100.0}},
      {"latest with watts is 0 W", {at(ms(0), 0.0), at(ms(1000), std::nullopt)}, 2000, 3000, {}},
      {"fallback skips samples without watts", {at(ms(0), 90.0), at(ms(1000), std::nullopt)}, 2000, 3000, {90.0, 90.0}},
      {"no watts anywhere", {at(ms(0), std::nullopt)}, 0, 1000, {}},
      {"no samples", {}, 0, 1000, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bench::power::power_in_window(c.samples, ms(c.from_ms), ms(c.to_ms)), c.want) << c.name;
  }
}

TEST(EnergyWindow, Rules) {
  using bench::records::EnergySource;
  using Counts = std::vector<EnergyCount>;
  const auto reading = [](int at_ms, std::optional<Counts> counters) { return EnergyReading{ms(at_ms), counters}; };
  // 250 W throughout, sampled every second: the estimate's watts.
  const std::vector<Sample> steady = {at(ms(0), 250.0), at(ms(1000), 250.0), at(ms(2000), 250.0)};
  struct Case {
    const char* name;
    EnergyReading start, end;
    std::vector<Sample> samples;
    std::optional<PointEnergy> want;
  };
  const std::vector<Case> cases = {
      {"each GPU's difference, summed to the millijoule", reading(0, Counts{{0, 1000}, {1, 5000}}),
       reading(2000, Counts{{0, 51234}, {1, 6001}}), steady, PointEnergy{51.235, EnergySource::counter}},
      {"the counter, not the samples, when both are there", reading(0, Counts{{3, 7}}), reading(2000, Counts{{3, 7}}),
       steady, PointEnergy{0.0, EnergySource::counter}},
      {"a counter that went backwards gives no figure, not an estimate", reading(0, Counts{{0, 1000}, {1, 900000}}),
       reading(2000, Counts{{0, 2000}, {1, 12}}), steady, std::nullopt},
      {"no counter at the end: the mean watts times the window", reading(0, Counts{{0, 1000}}),
       reading(1500, std::nullopt), steady, PointEnergy{375.0, EnergySource::estimate}},
      {"other GPUs at the end: an estimate", reading(0, Counts{{0, 1}, {1, 1}}), reading(2000, Counts{{0, 9}}), steady,
       PointEnergy{500.0, EnergySource::estimate}},
      // The mean 300.05 W, not avg_w's 300.1, over 1.234 s: 370.2617 J.
      {"the unrounded mean, the result rounded to the millijoule",
       reading(0, std::nullopt),
       reading(1234, std::nullopt),
       {at(ms(0), 300.04), at(ms(1000), 300.06)},
       PointEnergy{370.262, EnergySource::estimate}},
      {"a point shorter than a period: the latest watts stand in", reading(2100, std::nullopt),
       reading(2600, std::nullopt), steady, PointEnergy{125.0, EnergySource::estimate}},
      {"no counters and no watts: no figure",
       reading(0, std::nullopt),
       reading(2000, std::nullopt),
       {at(ms(0), std::nullopt)},
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bench::power::energy_in_window(c.start, c.end, c.samples), c.want) << c.name;
  }
}

TEST(PowerWindow, VramPeak) {
  EXPECT_EQ(bench::power::vram_peak({at(ms(0), {}, 10.123), at(ms(1), {}, 35.555), at(ms(2), {}, {})}), 35.56);
  EXPECT_EQ(bench::power::vram_peak({at(ms(0), {}, 0.0)}), 0.0);
  EXPECT_EQ(bench::power::vram_peak({at(ms(0), 1.0, {})}), std::nullopt);
  EXPECT_EQ(bench::power::vram_peak({}), std::nullopt);
}

TEST(PowerWindow, FlattenKeepsSampleThenGpuOrder) {
  Sample a = at(ms(0), {}), b = at(ms(1), {});
  a.throttle = {{0x8, 1400.0, 0}, {0x0, 1500.0, 1}};
  b.throttle = {{0x20, 1300.0, 0}};
  const std::vector<ThrottleReading> want = {{0x8, 1400.0, 0}, {0x0, 1500.0, 1}, {0x20, 1300.0, 0}};
  EXPECT_EQ(bench::power::flatten_throttle({a, Sample{}, b}), want);
}

const Clock::time_point s0 = t0 + 1h;
constexpr auto sec = [](double n) {
  return s0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(n));
};

// Handlers run on the test's thread, only when it settles the runtime, and the
// time moves only when the test advances it: the task's schedule is exact.
struct SimRuntime {
  boost::asio::io_context ioc;
  std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(s0);

  // Runs every ready handler, and those they make ready, until none is left.
  void settle() {
    ioc.restart();
    ioc.poll();
  }
  void advance(Clock::duration by) {
    time->advance(by);
    settle();
  }
  std::unique_ptr<RunMonitor> start(std::shared_ptr<GpuSampler> sampler, Clock::duration period) {
    auto monitor = RunMonitor::start(ioc.get_executor(), std::move(sampler), period, time);
    settle();
    return monitor;
  }
  // Launches stop(); true once it has completed.
  std::shared_ptr<bool> launch_stop(RunMonitor& monitor) {
    auto done = std::make_shared<bool>(false);
    boost::asio::co_spawn(ioc, monitor.stop(), [done](std::exception_ptr e) { *done = (e == nullptr); });
    return done;
  }
};

std::vector<Clock::time_point> instants(const std::vector<Sample>& samples) {
  std::vector<Clock::time_point> out;
  for (const auto& s : samples) out.push_back(s.at);
  return out;
}

// Scripted answers and a log of the simulated time at which each call began.
// Every call takes `call_cost` of simulated time; the first pass takes
// `first_pass_extra` more inside total_watts.
class ScriptedSampler final : public GpuSampler {
 public:
  explicit ScriptedSampler(std::shared_ptr<ManualTime> time) : time_(std::move(time)) {}

  std::vector<std::optional<double>> watts_script;
  Clock::duration call_cost{0};
  Clock::duration first_pass_extra{0};
  std::vector<std::pair<char, Clock::time_point>> calls;

  std::optional<double> total_watts() override {
    const std::size_t n = watts_calls_++;
    record('w');
    if (n == 0) time_->advance(first_pass_extra);
    return n < watts_script.size() ? watts_script[n] : std::nullopt;
  }
  std::optional<double> vram_used_gb() override {
    record('v');
    return 12.5;
  }
  std::optional<std::vector<ThrottleReading>> throttle() override {
    record('t');
    return std::vector<ThrottleReading>{{0x4, 1410.0, 3}};
  }
  // GPU 3 draws `draw_mw` from s0 on; read as it was when the call began.
  std::uint64_t draw_mw = 250000;
  std::optional<std::vector<EnergyCount>> energy_counters() override {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time_->now() - s0).count();
    record('e');
    return std::vector<EnergyCount>{{3, draw_mw * static_cast<std::uint64_t>(ns) / 1000000000u}};
  }

 private:
  void record(char c) {
    calls.push_back({c, time_->now()});
    time_->advance(call_cost);
  }
  std::shared_ptr<ManualTime> time_;
  std::size_t watts_calls_ = 0;
};

TEST(RunMonitorSim, FirstTickAtOnceThenOnePerPeriod) {
  SimRuntime rt;
  auto monitor = rt.start(std::make_shared<NullSampler>(), 2s);
  EXPECT_EQ(instants(monitor->snapshot()), std::vector{sec(0)});
  EXPECT_EQ(rt.time->waiting_for(), sec(2));

  rt.advance(2s - 1ns);
  EXPECT_EQ(monitor->snapshot().size(), 1u) << "a tick fires at its deadline, not before";
  rt.advance(1ns);
  for (int i = 0; i < 4; ++i) rt.advance(2s);
  // After 10 s: ticks at 0, 2, 4, 6, 8 and 10 s, all without figures.
  const auto snap = monitor->snapshot();
  EXPECT_EQ(instants(snap), (std::vector{sec(0), sec(2), sec(4), sec(6), sec(8), sec(10)}));
  for (const auto& s : snap) {
    EXPECT_EQ(s.watts, std::nullopt);
    EXPECT_EQ(s.vram_gb, std::nullopt);
    EXPECT_TRUE(s.throttle.empty());
  }
  EXPECT_EQ(monitor->power_between(sec(0), sec(10)), PointPower{});
  EXPECT_EQ(monitor->vram_peak_gb(), std::nullopt);
  EXPECT_EQ(rt.time->waiting_for(), sec(12));
}

TEST(RunMonitorSim, CallsInOrderWithTimeTakenFirst) {
  SimRuntime rt;
  auto sampler = std::make_shared<ScriptedSampler>(rt.time);
  sampler->watts_script = {300.04, 300.06, std::nullopt};
  sampler->call_cost = 1ms;  // a late `at` would show as +1 ms or more
  auto monitor = rt.start(sampler, 1s);
  rt.advance(1s - 3ms);  // each pass took 3 ms
  rt.advance(1s - 3ms);

  const auto snap = monitor->snapshot();
  EXPECT_EQ(instants(snap), (std::vector{sec(0), sec(1), sec(2)}));
  ASSERT_EQ(sampler->calls.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    const auto pass = static_cast<double>(i / 3);
    EXPECT_EQ(sampler->calls[i].first, "wvt"[i % 3]) << i;
    EXPECT_EQ(sampler->calls[i].second, sec(pass) + (i % 3) * 1ms) << i;
  }
  EXPECT_EQ(snap[0].throttle, (std::vector<ThrottleReading>{{0x4, 1410.0, 3}}));
  EXPECT_EQ(monitor->power_between(sec(0), sec(2)), (PointPower{300.1, 300.1}));
  EXPECT_EQ(monitor->vram_peak_gb(), 12.5);
}

TEST(RunMonitorSim, EnergyReadingsTakeTheMonitorsClockFirst) {
  SimRuntime rt;
  auto sampler = std::make_shared<ScriptedSampler>(rt.time);
  sampler->call_cost = 1ms;  // a late `at` would show as +1 ms
  auto monitor = rt.start(sampler, 1h);
  rt.advance(500ms);
  const auto first = monitor->energy_reading();
  rt.advance(12s);
  const auto last = monitor->energy_reading();

  EXPECT_EQ(first.at, s0 + 503ms) << "after the first pass's three calls and the 500 ms";
  EXPECT_EQ(last.at, s0 + 12504ms);
  EXPECT_EQ(first.counters, (std::vector<EnergyCount>{{3, 125750}}));
  // 250 W over the 12.001 s between the two reads.
  EXPECT_EQ(monitor->energy_between(first, last), (PointEnergy{3000.25, bench::records::EnergySource::counter}));

  const auto stopped = rt.launch_stop(*monitor);
  rt.settle();
  ASSERT_TRUE(*stopped);
  EXPECT_EQ(monitor->energy_reading().counters, std::nullopt) << "a stopped monitor has let go of the sampler";
}

TEST(RunMonitorSim, MissedTicksFireBackToBackOnTheOldSchedule) {
  constexpr auto period = 2s;
  {
    // A sampling pass of 6.5 periods: ticks 1..6 are overdue when it ends.
    SimRuntime rt;
    auto sampler = std::make_shared<ScriptedSampler>(rt.time);
    sampler->first_pass_extra = 6 * period + period / 2;
    auto monitor = rt.start(sampler, period);
    std::vector want{sec(0)};
    want.insert(want.end(), 6, sec(13));  // none skipped, each taken when it ran
    EXPECT_EQ(instants(monitor->snapshot()), want);
    EXPECT_EQ(rt.time->waiting_for(), sec(14)) << "the schedule stays on multiples of the period";
    rt.advance(1s);
    want.push_back(sec(14));
    EXPECT_EQ(instants(monitor->snapshot()), want);
  }
  {
    // A runtime that did not run the task for 5.5 periods.
    SimRuntime rt;
    auto monitor = rt.start(std::make_shared<NullSampler>(), period);
    rt.time->advance(5 * period + period / 2);
    rt.settle();
    std::vector want{sec(0)};
    want.insert(want.end(), 5, sec(11));
    EXPECT_EQ(instants(monitor->snapshot()), want);
    EXPECT_EQ(rt.time->waiting_for(), sec(12));
  }
}

TEST(RunMonitorSim, StopEndsTheWaitAtOnceAndMayBeRepeated) {
  SimRuntime rt;
  auto sampler = std::make_shared<ScriptedSampler>(rt.time);
  auto monitor = rt.start(sampler, 1h);
  ASSERT_EQ(rt.time->waiting_for(), s0 + 1h);

  // Two stops in flight at once, then a third: no simulated time passes.
  const auto first = rt.launch_stop(*monitor);
  const auto second = rt.launch_stop(*monitor);
  rt.settle();
  EXPECT_TRUE(*first);
  EXPECT_TRUE(*second);
  const auto third = rt.launch_stop(*monitor);
  rt.settle();
  EXPECT_TRUE(*third);
  EXPECT_EQ(rt.time->now(), s0);
  EXPECT_EQ(rt.time->waiting_for(), std::nullopt);
  EXPECT_EQ(sampler.use_count(), 1) << "a stopped monitor keeps no reference to the sampler";

  rt.advance(3h);
  EXPECT_EQ(instants(monitor->snapshot()), std::vector{s0}) << "no sample after stop; samples stay readable";
  EXPECT_EQ(monitor->vram_peak_gb(), 12.5);
}

TEST(RunMonitorSim, DroppedMonitorEndsItsTask) {
  {
    SimRuntime rt;
    auto sampler = std::make_shared<ScriptedSampler>(rt.time);
    auto monitor = rt.start(sampler, 1s);
    rt.advance(1s);
    monitor.reset();
    rt.settle();
    EXPECT_EQ(sampler.use_count(), 1);
    EXPECT_EQ(rt.time->waiting_for(), std::nullopt);
    rt.advance(5s);
    EXPECT_EQ(sampler->calls.size(), 6u) << "two passes, none after the drop";
  }
  // A runtime that never ran the task: dropping must not hang, and the
  // sampler is released with the runtime.
  auto sampler = std::make_shared<NullSampler>();
  {
    boost::asio::io_context idle;
    auto monitor = RunMonitor::start(idle.get_executor(), sampler, 10ms, std::make_shared<ManualTime>(s0));
    monitor.reset();
  }
  EXPECT_EQ(sampler.use_count(), 1);
}

// Wiring checks on the steady clock and a two-thread runtime. The time limits
// below only keep a broken build from hanging; they measure nothing.
constexpr auto kHangGuard = 30s;

TEST(RunMonitorSteady, RealTimerTicksAndStops) {
  Runtime rt;
  auto monitor = RunMonitor::start(rt.ioc.get_executor(), std::make_shared<NullSampler>(), 5ms);
  const auto snap = wait_for_samples(*monitor, 3, kHangGuard);
  ASSERT_GE(snap.size(), 3u);
  EXPECT_TRUE(std::is_sorted(snap.begin(), snap.end(), [](const Sample& a, const Sample& b) { return a.at < b.at; }));
  ASSERT_TRUE(stop_within(rt, *monitor, kHangGuard));
  const auto n = monitor->snapshot().size();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(monitor->snapshot().size(), n) << "no sample after stop";
}

// Notes when two of its calls run at once; each call lasts a little while,
// so two threads calling without an order overlap soon enough.
class OverlapSampler final : public GpuSampler {
 public:
  std::atomic<int> overlaps{0};
  std::atomic<int> passes{0};
  std::optional<double> total_watts() override {
    call();
    passes.fetch_add(1);
    return 100.0;
  }
  std::optional<double> vram_used_gb() override { return call(), std::nullopt; }
  std::optional<std::vector<ThrottleReading>> throttle() override { return call(), std::nullopt; }
  std::optional<std::vector<EnergyCount>> energy_counters() override {
    call();
    return std::vector<EnergyCount>{{0, 1}};
  }

 private:
  void call() {
    if (inside_.fetch_add(1) != 0) overlaps.fetch_add(1);
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
    inside_.fetch_sub(1);
  }
  std::atomic<int> inside_{0};
};

TEST(RunMonitorSteady, EnergyReadingsNeverOverlapASamplingPass) {
  Runtime rt;
  auto sampler = std::make_shared<OverlapSampler>();
  // A period of 0: one pass after the other on a runtime thread, while this
  // thread reads the counters as a point's edges do.
  auto monitor = RunMonitor::start(rt.ioc.get_executor(), sampler, Clock::duration::zero());
  ASSERT_FALSE(wait_for_samples(*monitor, 1, kHangGuard).empty());
  const int passes_before = sampler->passes.load();
  const auto until = Clock::now() + kHangGuard;
  int readings = 0;
  while ((readings < 500 || sampler->passes.load() < passes_before + 100) && Clock::now() < until) {
    EXPECT_TRUE(monitor->energy_reading().counters.has_value());
    ++readings;
  }
  ASSERT_TRUE(stop_within(rt, *monitor, kHangGuard));
  EXPECT_GE(sampler->passes.load(), passes_before + 100);
  EXPECT_EQ(sampler->overlaps.load(), 0);
}

TEST(RunMonitorSteady, StopFromSeveralThreadsDoesNotWaitForTheTick) {
  Runtime rt;
  // The next tick is an hour away, so a stop that waited for it would hit the guard.
  auto monitor = RunMonitor::start(rt.ioc.get_executor(), std::make_shared<NullSampler>(), 1h);
  ASSERT_EQ(wait_for_samples(*monitor, 1, kHangGuard).size(), 1u);
  auto a = std::async(std::launch::async, [&] { return stop_within(rt, *monitor, kHangGuard); });
  auto b = std::async(std::launch::async, [&] { return stop_within(rt, *monitor, kHangGuard); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_TRUE(stop_within(rt, *monitor, kHangGuard));
  EXPECT_EQ(monitor->snapshot().size(), 1u);
}

}  // namespace
