// Cost of the monitor's queries on a long run: one hour at one sample per 2 s
// (1800 samples) on an 8-GPU machine. power_between copies the list under the
// lock and then scans it; the environment summary flattens every reading.

#include <benchmark/benchmark.h>

#include <vector>

#include "env_validity.hpp"
#include "power.hpp"

namespace {

using bench::power::Clock;
using bench::power::Sample;

std::vector<Sample> hour_of_samples(int gpus) {
  std::vector<Sample> out;
  const Clock::time_point t0{};
  for (int i = 0; i < 1800; ++i) {
    Sample s;
    s.at = t0 + std::chrono::seconds(2 * i);
    s.watts = 300.0 + (i % 17);
    s.vram_gb = 40.0 + (i % 5);
    for (int g = 0; g < gpus; ++g) s.throttle.push_back({static_cast<std::uint64_t>(i % 3 == 0 ? 0x8 : 0x4), 1410.0, static_cast<std::uint32_t>(g)});
    out.push_back(std::move(s));
  }
  return out;
}

void BM_PowerBetweenHourRun(benchmark::State& state) {
  const auto samples = hour_of_samples(8);
  const Clock::time_point t0{};
  for (auto _ : state) {
    auto copy = samples;  // what snapshot() does under the lock
    benchmark::DoNotOptimize(bench::power::power_in_window(copy, t0 + std::chrono::seconds(1000), t0 + std::chrono::seconds(1075)));
  }
}
BENCHMARK(BM_PowerBetweenHourRun);

void BM_EnvSummaryHourRun(benchmark::State& state) {
  const auto samples = hour_of_samples(8);
  for (auto _ : state) {
    bench::env_validity::EnvEvidence ev;
    ev.locked_clock_mhz = 1500.0;
    ev.throttle = bench::power::flatten_throttle(samples);
    const auto warnings = bench::env_validity::decide_env_warnings(ev);
    benchmark::DoNotOptimize(bench::env_validity::summarize_env_warnings(ev, warnings));
  }
}
BENCHMARK(BM_EnvSummaryHourRun);

}  // namespace

BENCHMARK_MAIN();
