// Latency histograms of the /metrics page: fixed bucket bounds, lock-free
// observation, rendered as Prometheus text only when the page is asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine_sim {

// vLLM's default bucket bounds, in seconds, so that a reader tuned to vLLM
// sees the same resolution here.
inline constexpr double kTtftBuckets[] = {0.001, 0.005, 0.01, 0.02, 0.04, 0.06,  0.08,  0.1,
                                          0.25,  0.5,   0.75, 1.0,  2.5,  5.0,   7.5,   10.0,
                                          20.0,  40.0,  80.0, 160.0, 640.0, 2560.0};
inline constexpr double kItlBuckets[] = {0.01, 0.025, 0.05, 0.075, 0.1,  0.15, 0.2,  0.3,  0.4, 0.5,
                                         0.75, 1.0,   2.5,  5.0,   7.5,  10.0, 20.0, 40.0, 80.0};
inline constexpr double kRequestBuckets[] = {0.3,  0.5,  0.8,  1.0,  1.5,   2.0,   2.5,   5.0,   10.0,   15.0,  20.0,
                                             30.0, 40.0, 50.0, 60.0, 120.0, 240.0, 480.0, 960.0, 1920.0, 7680.0};

// A histogram of durations in nanoseconds. An observation lands in the first
// bucket whose upper bound it does not exceed (bounds are inclusive); the sum
// is kept in whole nanoseconds, so counts and sum are exact.
class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds_s);

  // Adds `n` observations of total_ns / n each (all in one bucket): a write
  // that carries several tokens spreads its gap over them.
  void observe(std::int64_t total_ns, std::uint64_t n = 1);

  // Appends HELP, TYPE, the cumulative `_bucket` series (`le` last, "+Inf"
  // closing), `_count` and `_sum`. `labels` is the label list without braces,
  // e.g. model_name="m".
  void render(std::string& out, std::string_view name, std::string_view help, std::string_view labels) const;

 private:
  std::vector<double> bounds_s_;
  std::vector<std::int64_t> bounds_ns_;
  // Per bucket, not cumulative; the last one is above every bound.
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<std::uint64_t> sum_ns_{0};
};

// A sample value the way the page writes numbers: integers with ".0",
// anything else in the shortest form that reads back to the same double.
std::string prom_value(double v);

}  // namespace engine_sim
