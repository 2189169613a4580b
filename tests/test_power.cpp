// Run monitor: window rules, peak VRAM, and the sampling task's schedule,
// ordering and shutdown on a real multi-threaded io_context.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "power.hpp"

namespace {

using namespace std::chrono_literals;
using bench::power::Clock;
using bench::power::GpuSampler;
using bench::power::NullSampler;
using bench::power::PointPower;
using bench::power::RunMonitor;
using bench::power::Sample;
using bench::power::ThrottleReading;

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

// Scripted answers, with a log of when each call began.
class ScriptedSampler final : public GpuSampler {
 public:
  std::vector<std::optional<double>> watts_script;
  std::chrono::milliseconds first_pass_delay{0};

  std::optional<double> total_watts() override {
    std::size_t n;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({'w', Clock::now()});
      n = watts_calls_++;
    }
    if (n == 0) std::this_thread::sleep_for(first_pass_delay);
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
  std::vector<std::pair<char, Clock::time_point>> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(char c) {
    std::lock_guard lock(mu_);
    calls_.push_back({c, Clock::now()});
  }
  mutable std::mutex mu_;
  std::vector<std::pair<char, Clock::time_point>> calls_;
  std::size_t watts_calls_ = 0;
};

TEST(RunMonitor, FirstTickAtOnceAndStopIsPromptMidPeriod) {
  Runtime rt;
  const auto before = Clock::now();
  auto monitor = RunMonitor::start(rt.ioc.get_executor(), std::make_shared<NullSampler>(), 10s);
  auto snap = wait_for_samples(*monitor, 1, 5s);
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_LT(snap[0].at - before, 2s);
  ASSERT_TRUE(stop_within(rt, *monitor, 3s));
  EXPECT_LT(Clock::now() - before, 8s);  // far short of the 10 s tick
  snap = monitor->snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].watts, std::nullopt);
  EXPECT_EQ(snap[0].vram_gb, std::nullopt);
  EXPECT_TRUE(snap[0].throttle.empty());
  EXPECT_EQ(monitor->power_between(before, Clock::now()), PointPower{});
  EXPECT_EQ(monitor->vram_peak_gb(), std::nullopt);
}

TEST(RunMonitor, CallsInOrderWithTimeTakenFirst) {
  Runtime rt;
  auto sampler = std::make_shared<ScriptedSampler>();
  sampler->watts_script = {300.04, 300.06, std::nullopt};
  sampler->first_pass_delay = 20ms;  // so a late `at` would show
  auto monitor = RunMonitor::start(rt.ioc.get_executor(), sampler, 5ms);
  const auto snap = wait_for_samples(*monitor, 3, 5s);
  ASSERT_TRUE(stop_within(rt, *monitor, 3s));
  ASSERT_GE(snap.size(), 3u);

  const auto calls = sampler->calls();
  ASSERT_GE(calls.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(calls[i].first, "wvt"[i % 3]) << i;
  EXPECT_LE(snap[0].at, calls[0].second);
  EXPECT_GE(snap[1].at - snap[0].at, 20ms);

  EXPECT_EQ(snap[0].throttle, (std::vector<ThrottleReading>{{0x4, 1410.0, 3}}));
  EXPECT_EQ(monitor->power_between(snap[0].at, snap[2].at), (PointPower{300.1, 300.1}));
  EXPECT_EQ(monitor->vram_peak_gb(), 12.5);
  EXPECT_EQ(sampler.use_count(), 1) << "a stopped monitor keeps no reference to the sampler";
}

TEST(RunMonitor, MissedTicksFireBackToBack) {
  Runtime rt;
  auto sampler = std::make_shared<ScriptedSampler>();
  constexpr auto period = 50ms;
  sampler->first_pass_delay = 6 * period;  // ticks 1..6 are all overdue afterwards
  auto monitor = RunMonitor::start(rt.ioc.get_executor(), sampler, period);
  const auto snap = wait_for_samples(*monitor, 7, 10s);
  ASSERT_TRUE(stop_within(rt, *monitor, 3s));
  ASSERT_GE(snap.size(), 7u);
  // None skipped: six catch-up samples right after the slow pass, not one per period.
  EXPECT_LT(snap[6].at - snap[1].at, 2 * period);
  EXPECT_GE(snap[1].at - snap[0].at, 6 * period);
}

TEST(RunMonitor, SampleCountFollowsThePeriod) {
  Runtime rt;
  constexpr auto period = 20ms;
  const auto started = Clock::now();
  auto monitor = RunMonitor::start(rt.ioc.get_executor(), std::make_shared<NullSampler>(), period);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(stop_within(rt, *monitor, 3s));
  const auto elapsed = Clock::now() - started;
  const auto n = monitor->snapshot().size();
  // Ticks at 0, 20, 40 ... ms: never more than elapsed / period + 1, and a
  // loaded machine still catches up on every tick it missed before the stop.
  const auto most = static_cast<std::size_t>(elapsed / period) + 1;
  EXPECT_LE(n, most);
  EXPECT_GE(n, static_cast<std::size_t>(300ms / period / 2));
  EXPECT_EQ(monitor->snapshot().size(), n) << "no sample after stop";
}

TEST(RunMonitor, StopTwiceAndFromSeveralThreads) {
  Runtime rt;
  auto monitor = RunMonitor::start(rt.ioc.get_executor(), std::make_shared<NullSampler>(), 1s);
  wait_for_samples(*monitor, 1, 5s);
  auto a = std::async(std::launch::async, [&] { return stop_within(rt, *monitor, 3s); });
  auto b = std::async(std::launch::async, [&] { return stop_within(rt, *monitor, 3s); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_TRUE(stop_within(rt, *monitor, 3s));
}

TEST(RunMonitor, DroppedWithoutStopEndsTheTask) {
  auto sampler = std::make_shared<ScriptedSampler>();
  {
    Runtime rt;
    auto monitor = RunMonitor::start(rt.ioc.get_executor(), sampler, 10ms);
    wait_for_samples(*monitor, 2, 5s);
    monitor.reset();
    // The task lets go of the sampler once it has seen the stop.
    const auto until = Clock::now() + 5s;
    while (sampler.use_count() > 1 && Clock::now() < until) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(sampler.use_count(), 1);
  }
  // Dropping a monitor whose runtime never ran the task must not hang either.
  boost::asio::io_context idle;
  auto monitor = RunMonitor::start(idle.get_executor(), sampler, 10ms);
  monitor.reset();
}

}  // namespace
