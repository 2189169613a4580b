#pragma once
// GPU telemetry: samplers over NVML (loaded at run time), the background
// run monitor that records one sample per period, and each point's energy from
// the GPUs' energy counters read at its edges.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "records.hpp"

namespace bench::power {

using records::Clock;
using records::PointEnergy;
using records::PointPower;
using records::ThrottleReading;

// One GPU's energy counter: the energy it has used since the driver was
// loaded, in millijoules.
struct EnergyCount {
  std::uint32_t gpu = 0;
  std::uint64_t mj = 0;
  friend bool operator==(const EnergyCount&, const EnergyCount&) = default;
};

class GpuSampler {
 public:
  virtual ~GpuSampler() = default;
  virtual std::optional<double> total_watts() = 0;
  virtual std::optional<std::vector<ThrottleReading>> throttle() = 0;
  virtual std::optional<double> vram_used_gb() = 0;
  // The energy counter of each listed GPU that can be addressed, in list
  // order; absent when none can, or when one of them cannot give its counter
  // (a sum without it would not be the GPUs' energy). A sampler without
  // counters gives none.
  virtual std::optional<std::vector<EnergyCount>> energy_counters() { return std::nullopt; }
};

class NullSampler final : public GpuSampler {
 public:
  std::optional<double> total_watts() override { return std::nullopt; }
  std::optional<std::vector<ThrottleReading>> throttle() override { return std::nullopt; }
  std::optional<double> vram_used_gb() override { return std::nullopt; }
  std::optional<std::vector<EnergyCount>> energy_counters() override { return std::nullopt; }
};

class NvmlSampler final : public GpuSampler {
 public:
  // Absent when "libnvidia-ml.so.1" cannot be loaded or initialised.
  static std::shared_ptr<NvmlSampler> try_new(std::vector<std::uint32_t> gpu_ids);
  ~NvmlSampler() override;  // nvmlShutdown, then unload
  NvmlSampler(const NvmlSampler&) = delete;
  NvmlSampler& operator=(const NvmlSampler&) = delete;

  std::optional<double> total_watts() override;
  std::optional<std::vector<ThrottleReading>> throttle() override;
  std::optional<double> vram_used_gb() override;
  std::optional<std::vector<EnergyCount>> energy_counters() override;

  struct Library;  // the loaded library and its bound entry points

 private:
  NvmlSampler(std::unique_ptr<Library> lib, std::vector<std::uint32_t> gpu_ids);
  std::unique_ptr<Library> lib_;
  std::vector<std::uint32_t> gpu_ids_;
};

struct Sample {
  std::optional<double> watts;
  std::optional<double> vram_gb;
  std::vector<ThrottleReading> throttle;
  Clock::time_point at;
};

// All throttle readings of the samples, in sample order then GPU order.
std::vector<ThrottleReading> flatten_throttle(const std::vector<Sample>& samples);

// Average and maximum watts of the samples taken in [start, end] (both ends
// inclusive) that report more than 0 W; with none, the latest sample that has a
// watts figure stands in when it is above 0 W. Rounded to one decimal.
PointPower power_in_window(const std::vector<Sample>& samples, Clock::time_point start, Clock::time_point end);

// The unrounded mean of the same watts figures power_in_window takes its
// average over; absent when it has none.
std::optional<double> mean_watts_in_window(const std::vector<Sample>& samples, Clock::time_point start,
                                           Clock::time_point end);

// Largest VRAM figure of the samples, rounded to two decimals.
std::optional<double> vram_peak(const std::vector<Sample>& samples);

// The GPUs' energy counters at one edge of a point, with the instant they were
// read at (on the run monitor's clock), which is the edge of the point's
// window.
struct EnergyReading {
  Clock::time_point at;
  std::optional<std::vector<EnergyCount>> counters;
};

// The energy over a point's window between two readings. From the counters
// when both readings have them for the same GPUs: the sum of each GPU's
// difference; a counter that went backwards (the driver was reloaded) gives
// no figure at all. Otherwise an estimate, the mean of the window's sampled
// watts (mean_watts_in_window) times the window's length, rounded to the
// millijoule; absent without sampled watts.
std::optional<PointEnergy> energy_in_window(const EnergyReading& start, const EnergyReading& end,
                                            const std::vector<Sample>& samples);

// Where the run monitor reads the time and waits for its ticks: the steady
// clock and Asio timers in the program, a clock moved by hand in tests.
class TimeSource {
 public:
  // One wait at a time, bound to an executor and used only on it.
  class Alarm {
   public:
    virtual ~Alarm() = default;
    // True once `deadline` has been reached (also when it already has been, but
    // never inline), false when cancel() ends the wait first.
    virtual boost::asio::awaitable<bool> wait_until(Clock::time_point deadline) = 0;
    // Ends the pending wait, if any; a later wait is not affected.
    virtual void cancel() = 0;
  };

  virtual ~TimeSource() = default;
  virtual Clock::time_point now() const = 0;
  virtual std::unique_ptr<Alarm> alarm(boost::asio::any_io_executor executor) = 0;
};

// The steady clock, with Asio steady timers for the waits.
std::shared_ptr<TimeSource> steady_time();

// Records one Sample per period on a background task. The executor's
// execution context must outlive the monitor.
class RunMonitor {
 public:
  // Spawns the sampling task on `executor`; its first tick fires at once.
  // Ticks and each sample's `at` come from `time` (the steady clock by default).
  static std::unique_ptr<RunMonitor> start(boost::asio::any_io_executor executor,
                                           std::shared_ptr<GpuSampler> sampler, Clock::duration period);
  static std::unique_ptr<RunMonitor> start(boost::asio::any_io_executor executor,
                                           std::shared_ptr<GpuSampler> sampler, Clock::duration period,
                                           std::shared_ptr<TimeSource> time);
  ~RunMonitor();
  RunMonitor(const RunMonitor&) = delete;
  RunMonitor& operator=(const RunMonitor&) = delete;

  std::vector<Sample> snapshot() const;
  PointPower power_between(Clock::time_point start, Clock::time_point end) const;
  std::optional<double> vram_peak_gb() const;
  // The sampler's energy counters now, read between sampling passes, with the
  // monitor's time; a point takes one at each edge and its window from them.
  // Without a sampler (the task has ended) the reading has no counters.
  EnergyReading energy_reading() const;
  // energy_in_window over the samples so far.
  std::optional<PointEnergy> energy_between(const EnergyReading& start, const EnergyReading& end) const;

  // Sets the stop flag, cancels the task and completes when it has ended.
  // Safe from any thread and more than once; the samples stay readable.
  // Dropping the monitor without awaiting stop() also ends the task, detached.
  boost::asio::awaitable<void> stop();

  struct State;  // shared with the sampling task

 private:
  explicit RunMonitor(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace bench::power
