// The NVML sampler against the stand-in libraries, loaded through the dynamic
// loader. Each suite runs with one stand-in's directory on LD_LIBRARY_PATH
// (see cmake/power.cmake); NvmlAbsent runs with none.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "power.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::power::EnergyCount;
using bench::power::NullSampler;
using bench::power::NvmlSampler;
using bench::power::ThrottleReading;
using Readings = std::vector<ThrottleReading>;
using Counts = std::vector<EnergyCount>;

// A private directory holding the stand-in's config and call log; the config
// is replaced by rename so a call never reads half a file.
class StubFiles {
 public:
  StubFiles() {
    dir_ = fs::temp_directory_path() /
           ("nvml-stub-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    ::setenv("NVML_STUB_CONFIG", config().c_str(), 1);
    ::setenv("NVML_STUB_LOG", log().c_str(), 1);
    write("");
  }
  ~StubFiles() {
    ::unsetenv("NVML_STUB_CONFIG");
    ::unsetenv("NVML_STUB_LOG");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  StubFiles(const StubFiles&) = delete;
  StubFiles& operator=(const StubFiles&) = delete;

  void write(const std::string& text) const {
    const fs::path tmp = dir_ / "config.tmp";
    std::ofstream(tmp) << text;
    fs::rename(tmp, config());
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  fs::path config() const { return dir_ / "config"; }
  fs::path log() const { return dir_ / "calls.log"; }

 private:
  fs::path dir_;
};

std::shared_ptr<NvmlSampler> load(std::vector<std::uint32_t> ids) {
  auto sampler = NvmlSampler::try_new(std::move(ids));
  EXPECT_NE(sampler, nullptr) << "stand-in not loaded: is its directory on LD_LIBRARY_PATH?";
  return sampler;
}

// One row of a sampler table: a stand-in config, the job's GPU list, the answer.
template <class T>
struct Case {
  const char* name;
  const char* config;
  std::vector<std::uint32_t> ids;
  T want;
};

template <class T, class Query>
void check_cases(const std::vector<Case<T>>& cases, Query query) {
  StubFiles files;
  for (const auto& c : cases) {
    files.write(c.config);
    auto sampler = load(c.ids);
    ASSERT_NE(sampler, nullptr);
    EXPECT_EQ(query(*sampler), c.want) << c.name;
  }
}

TEST(NvmlStub, TotalWatts) {
  const std::vector<Case<std::optional<double>>> cases = {
      {"two GPUs summed", "gpus 2\npower_mw 0 150000\npower_mw 1 212500\n", {0, 1}, 362.5},
      {"0 W everywhere is no figure", "gpus 2\npower_mw * 0\n", {0, 1}, std::nullopt},
      {"unknown index skipped", "gpus 4\npower_mw * 100000\n", {7, 2, 3}, 200.0},
      {"failed read skipped", "gpus 2\npower_mw * 100000\nfail nvmlDeviceGetPowerUsage 1\n", {0, 1}, 100.0},
      {"failed handle skipped", "gpus 2\npower_mw * 100000\nfail nvmlDeviceGetHandleByIndex_v2 0\n", {0, 1}, 100.0},
      {"nobody answers", "gpus 2\npower_mw * 100000\nfail nvmlDeviceGetPowerUsage\n", {0, 1}, std::nullopt},
      {"empty list", "gpus 2\npower_mw * 100000\n", {}, std::nullopt},
      {"huge milliwatts", "gpus 2\npower_mw * 0xFFFFFFFF\n", {0, 1}, 2 * 4294967.295},
  };
  check_cases(cases, [](NvmlSampler& s) { return s.total_watts(); });
}

TEST(NvmlStub, VramUsedGb) {
  const std::vector<Case<std::optional<double>>> cases = {
      {"two GPUs with 40 GiB", "gpus 2\nused_bytes * 42949672960\n", {0, 1}, 80.0},
      {"0 bytes is 0.0, not absent", "gpus 2\n", {0, 1}, 0.0},
      {"unknown index skipped", "gpus 1\nused_bytes * 1073741824\n", {0, 9}, 1.0},
      {"failed read skipped", "gpus 2\nused_bytes * 1073741824\nfail nvmlDeviceGetMemoryInfo_v2 0\n", {0, 1}, 1.0},
      {"nobody answers", "gpus 2\nfail nvmlDeviceGetMemoryInfo_v2\n", {0, 1}, std::nullopt},
      {"empty list", "gpus 2\n", {}, std::nullopt},
  };
  check_cases(cases, [](NvmlSampler& s) { return s.vram_used_gb(); });
}

TEST(NvmlStub, Throttle) {
  const std::vector<Case<std::optional<Readings>>> cases = {
      {"reasons keep bits 0..8", "gpus 1\nreasons 0 0x10000000000000E8\nsm_clock 0 1500\n", {0}, Readings{{0xE8, 1500.0, 0}}},
      {"failed reasons read still reads the clock",
       "gpus 1\nreasons 0 0x8\nsm_clock 0 1410\nfail nvmlDeviceGetCurrentClocksThrottleReasons\n", {0},
       Readings{{0, 1410.0, 0}}},
      {"failed clock read gives 0.0", "gpus 1\nreasons 0 0x20\nsm_clock 0 1410\nfail nvmlDeviceGetClockInfo\n", {0},
       Readings{{0x20, 0.0, 0}}},
      {"job order, unknown index gives no reading",
       "gpus 4\nreasons * 0xFFFFFFFFFFFFFFFF\nsm_clock 1 1200\nsm_clock 3 0\n", {3, 7, 1},
       Readings{{0x1FF, 0.0, 3}, {0x1FF, 1200.0, 1}}},
      {"no handle anywhere", "gpus 2\nfail nvmlDeviceGetHandleByIndex_v2\n", {0, 1}, std::nullopt},
      {"empty list", "gpus 2\n", {}, std::nullopt},
  };
  check_cases(cases, [](NvmlSampler& s) { return s.throttle(); });
}

TEST(NvmlStub, EnergyCounters) {
  const std::vector<Case<std::optional<Counts>>> cases = {
      {"each GPU in job order",
       "gpus 2\nenergy_mj 0 1000\nenergy_mj 1 0xFFFFFFFFFFFFFFFF\n",
       {1, 0},
       Counts{{1, 0xFFFFFFFFFFFFFFFF}, {0, 1000}}},
      {"unknown index skipped", "gpus 1\nenergy_mj * 5\n", {0, 7}, Counts{{0, 5}}},
      {"failed handle skipped",
       "gpus 2\nenergy_mj * 5\nfail nvmlDeviceGetHandleByIndex_v2 0\n",
       {0, 1},
       Counts{{1, 5}}},
      {"one GPU without the counter: none",
       "gpus 2\nenergy_mj * 5\nunsupported nvmlDeviceGetTotalEnergyConsumption 1\n",
       {0, 1},
       std::nullopt},
      {"a failing read: none",
       "gpus 2\nenergy_mj * 5\nfail nvmlDeviceGetTotalEnergyConsumption 0\n",
       {0, 1},
       std::nullopt},
      {"no GPU can be addressed", "gpus 1\nenergy_mj * 5\n", {4}, std::nullopt},
      {"empty list", "gpus 2\nenergy_mj * 5\n", {}, std::nullopt},
  };
  check_cases(cases, [](NvmlSampler& s) { return s.energy_counters(); });
}

// The stand-in's counter: a script of readings, one per call, the last
// repeated, from the first again after each init; plus a steady draw over the
// monotonic clock.
TEST(NvmlStub, EnergyCounterScriptAndDraw) {
  StubFiles files;
  files.write("gpus 2\nenergy_mj 0 100 250 90\nenergy_mj 1 7\n");
  auto sampler = load({0, 1});
  ASSERT_NE(sampler, nullptr);
  EXPECT_EQ(sampler->energy_counters(), (Counts{{0, 100}, {1, 7}}));
  EXPECT_EQ(sampler->energy_counters(), (Counts{{0, 250}, {1, 7}}));
  EXPECT_EQ(sampler->energy_counters(), (Counts{{0, 90}, {1, 7}})) << "a script may go backwards";
  EXPECT_EQ(sampler->energy_counters(), (Counts{{0, 90}, {1, 7}}));
  sampler.reset();
  sampler = load({0});
  ASSERT_NE(sampler, nullptr);
  EXPECT_EQ(sampler->energy_counters(), (Counts{{0, 100}}));

  // 300 W: 300 mJ per ms of the monotonic clock, on top of the script's 1000 mJ.
  files.write("gpus 1\nenergy_mj 0 1000\nenergy_mw 0 300000\n");
  const auto mono_ms = [] {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  };
  const auto before = mono_ms();
  const auto counts = sampler->energy_counters();
  const auto after = mono_ms();
  ASSERT_TRUE(counts.has_value());
  EXPECT_GE((*counts)[0].mj, 1000 + 300 * before);
  EXPECT_LE((*counts)[0].mj, 1000 + 300 * (after + 1));
}

TEST(NvmlStub, EveryCallFailingLeavesFiguresAbsent) {
  StubFiles files;
  files.write("gpus 2\npower_mw * 1000\n");
  auto sampler = load({0, 1});
  ASSERT_NE(sampler, nullptr);
  fs::remove(files.config());  // from now on the stand-in fails every call
  EXPECT_EQ(sampler->total_watts(), std::nullopt);
  EXPECT_EQ(sampler->vram_used_gb(), std::nullopt);
  EXPECT_EQ(sampler->throttle(), std::nullopt);
  EXPECT_EQ(sampler->energy_counters(), std::nullopt);
}

TEST(NvmlStub, InitOnceShutdownOnRelease) {
  StubFiles files;
  files.write("gpus 1\npower_mw 0 1000\n");
  auto sampler = load({0});
  ASSERT_NE(sampler, nullptr);
  EXPECT_EQ(files.calls(), std::vector<std::string>{"nvmlInit_v2"}) << "no device is addressed yet";
  EXPECT_EQ(sampler->total_watts(), 1.0);
  sampler.reset();
  const auto calls = files.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "nvmlShutdown");
}

TEST(NvmlStub, FailingInitGivesNoSamplerAndNoShutdown) {
  StubFiles files;
  files.write("gpus 1\nfail nvmlInit_v2\n");
  EXPECT_EQ(NvmlSampler::try_new({0}), nullptr);
  EXPECT_EQ(files.calls(), std::vector<std::string>{"nvmlInit_v2"});
}

TEST(NvmlStub, MonitorSeesValuesChangeDuringARun) {
  StubFiles files;
  files.write("gpus 2\npower_mw * 50000\nused_bytes * 1073741824\nreasons * 0x4\nsm_clock * 1980\n");
  auto sampler = load({0, 1});
  ASSERT_NE(sampler, nullptr);

  boost::asio::io_context ioc;
  auto guard = boost::asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  auto monitor = bench::power::RunMonitor::start(ioc.get_executor(), sampler, 5ms);
  const auto wait_for = [&](auto pred) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& s : monitor->snapshot())
        if (pred(s)) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  };
  EXPECT_TRUE(wait_for([](const auto& s) { return s.watts == 100.0; }));
  files.write("gpus 2\npower_mw * 150000\nused_bytes * 3221225472\nreasons * 0x48\nsm_clock * 1100\n");
  EXPECT_TRUE(wait_for([](const auto& s) { return s.watts == 300.0; }));

  auto stopped = boost::asio::co_spawn(ioc, monitor->stop(), boost::asio::use_future);
  EXPECT_EQ(stopped.wait_for(3s), std::future_status::ready);
  guard.reset();
  runner.join();

  EXPECT_EQ(monitor->vram_peak_gb(), 6.0);
  const auto readings = bench::power::flatten_throttle(monitor->snapshot());
  EXPECT_NE(std::find(readings.begin(), readings.end(), ThrottleReading{0x48, 1100.0, 1}), readings.end());
  const auto snap = monitor->snapshot();
  EXPECT_EQ(monitor->power_between(snap.front().at, snap.back().at).max_w, 300.0);
}

TEST(NvmlNoPower, MissingEntryPointFailsOnlyItsFigure) {
  StubFiles files;
  files.write("gpus 1\npower_mw 0 100000\nused_bytes 0 1073741824\nreasons 0 0x8\nsm_clock 0 1410\n");
  auto sampler = load({0});
  ASSERT_NE(sampler, nullptr);
  EXPECT_EQ(sampler->total_watts(), std::nullopt);
  EXPECT_EQ(sampler->vram_used_gb(), 1.0);
  EXPECT_EQ(sampler->throttle(), (Readings{{0x8, 1410.0, 0}}));
}

TEST(NvmlNoEnergy, MissingCounterLeavesThePowerFigures) {
  StubFiles files;
  files.write("gpus 1\npower_mw 0 100000\nenergy_mj 0 5\n");
  auto sampler = load({0});
  ASSERT_NE(sampler, nullptr);
  EXPECT_EQ(sampler->energy_counters(), std::nullopt);
  EXPECT_EQ(sampler->total_watts(), 100.0);
}

TEST(NvmlLifecycleOnly, NoDeviceCallsMeansNoFigures) {
  StubFiles files;
  files.write("gpus 2\npower_mw * 100000\n");
  auto sampler = load({0, 1});
  ASSERT_NE(sampler, nullptr);
  EXPECT_EQ(sampler->total_watts(), std::nullopt);
  EXPECT_EQ(sampler->vram_used_gb(), std::nullopt);
  EXPECT_EQ(sampler->throttle(), std::nullopt);
  EXPECT_EQ(sampler->energy_counters(), std::nullopt);
  sampler.reset();
  EXPECT_EQ(files.calls(), (std::vector<std::string>{"nvmlInit_v2", "nvmlShutdown"}));
}

TEST(NvmlNoInit, LibraryWithoutInitIsRejected) {
  StubFiles files;
  files.write("gpus 1\n");
  EXPECT_EQ(NvmlSampler::try_new({0}), nullptr);
  EXPECT_TRUE(files.calls().empty()) << "nothing may be called without init";
}

TEST(NvmlAbsent, NoLibraryMeansNoSampler) {
  if (void* real = ::dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL)) {
    ::dlclose(real);
    GTEST_SKIP() << "this machine has an NVML library";
  }
  EXPECT_EQ(NvmlSampler::try_new({0, 1}), nullptr);
  NullSampler null;
  EXPECT_EQ(null.total_watts(), std::nullopt);
  EXPECT_EQ(null.vram_used_gb(), std::nullopt);
  EXPECT_EQ(null.throttle(), std::nullopt);
  EXPECT_EQ(null.energy_counters(), std::nullopt);
}

}  // namespace
