#include "power.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "jsonval.hpp"

namespace bench::power {

namespace {

// The few NVML types the sampler needs, declared from the library's published
// C interface: return codes are C enums (0 = success), devices are opaque.
using NvmlReturn = int;
struct NvmlDeviceOpaque;
using NvmlDevice = NvmlDeviceOpaque*;

constexpr NvmlReturn kNvmlSuccess = 0;
constexpr int kNvmlClockSm = 1;

// nvmlMemory_v2_t: a 32-bit version word, then four 64-bit byte counts.
struct NvmlMemoryV2 {
  unsigned int version;
  unsigned long long total;
  unsigned long long reserved;
  unsigned long long free;
  unsigned long long used;
};
static_assert(sizeof(NvmlMemoryV2) == 40);
static_assert(offsetof(NvmlMemoryV2, used) == 32);
// NVML's versioned-struct convention: structure size | version << 24.
constexpr unsigned int kNvmlMemoryV2Version = static_cast<unsigned int>(sizeof(NvmlMemoryV2)) | (2U << 24);
static_assert(kNvmlMemoryV2Version == 0x2000028);

constexpr std::uint64_t kReasonMask = 0x1FF;
constexpr double kBytesPerGib = 1073741824.0;

}  // namespace

struct NvmlSampler::Library {
  using InitFn = NvmlReturn (*)();
  using HandleFn = NvmlReturn (*)(unsigned int, NvmlDevice*);
  using PowerFn = NvmlReturn (*)(NvmlDevice, unsigned int*);
  using MemoryFn = NvmlReturn (*)(NvmlDevice, NvmlMemoryV2*);
  using ReasonsFn = NvmlReturn (*)(NvmlDevice, unsigned long long*);
  using ClockFn = NvmlReturn (*)(NvmlDevice, int, unsigned int*);
  using EnergyFn = NvmlReturn (*)(NvmlDevice, unsigned long long*);
  using ShutdownFn = NvmlReturn (*)();

  void* dl = nullptr;
  bool initialised = false;
  InitFn init = nullptr;
  HandleFn handle_by_index = nullptr;
  PowerFn power_usage = nullptr;
  MemoryFn memory_info = nullptr;
  ReasonsFn throttle_reasons = nullptr;
  ClockFn clock_info = nullptr;
  EnergyFn total_energy = nullptr;  // millijoules since the driver was loaded
  ShutdownFn shutdown = nullptr;

  Library() = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() {
    if (initialised && shutdown != nullptr) shutdown();
    if (dl != nullptr) dlclose(dl);
  }

  template <class Fn>
  void bind(Fn& fn, const char* name) {
    // dlsym hands back an object pointer; POSIX guarantees it converts to a
    // function pointer of the symbol's real type.
    fn = reinterpret_cast<Fn>(dlsym(dl, name));
  }

  std::optional<NvmlDevice> device(std::uint32_t index) const {
    if (handle_by_index == nullptr) return std::nullopt;
    NvmlDevice dev = nullptr;
    if (handle_by_index(index, &dev) != kNvmlSuccess) return std::nullopt;
    return dev;
  }
};

std::shared_ptr<NvmlSampler> NvmlSampler::try_new(std::vector<std::uint32_t> gpu_ids) {
  auto lib = std::make_unique<Library>();
  lib->dl = dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
  if (lib->dl == nullptr) return nullptr;
  lib->bind(lib->init, "nvmlInit_v2");
  lib->bind(lib->handle_by_index, "nvmlDeviceGetHandleByIndex_v2");
  lib->bind(lib->power_usage, "nvmlDeviceGetPowerUsage");
  lib->bind(lib->memory_info, "nvmlDeviceGetMemoryInfo_v2");
  lib->bind(lib->throttle_reasons, "nvmlDeviceGetCurrentClocksThrottleReasons");
  lib->bind(lib->clock_info, "nvmlDeviceGetClockInfo");
  lib->bind(lib->total_energy, "nvmlDeviceGetTotalEnergyConsumption");
  lib->bind(lib->shutdown, "nvmlShutdown");
  if (lib->init == nullptr || lib->init() != kNvmlSuccess) return nullptr;  // unloads
  lib->initialised = true;
  return std::shared_ptr<NvmlSampler>(new NvmlSampler(std::move(lib), std::move(gpu_ids)));
}

NvmlSampler::NvmlSampler(std::unique_ptr<Library> lib, std::vector<std::uint32_t> gpu_ids)
    : lib_(std::move(lib)), gpu_ids_(std::move(gpu_ids)) {}

NvmlSampler::~NvmlSampler() = default;

std::optional<double> NvmlSampler::total_watts() {
  if (gpu_ids_.empty()) return std::nullopt;
  double sum = 0.0;
  bool answered = false;
  for (std::uint32_t id : gpu_ids_) {
    const auto dev = lib_->device(id);
    if (!dev || lib_->power_usage == nullptr) continue;
    unsigned int milliwatts = 0;
    if (lib_->power_usage(*dev, &milliwatts) != kNvmlSuccess) continue;
    sum += static_cast<double>(milliwatts) / 1000.0;
    answered = true;
  }
  // A total of exactly 0 W is a reading the GPUs cannot really give.
  if (!answered || !(sum > 0.0)) return std::nullopt;
  return sum;
}

std::optional<double> NvmlSampler::vram_used_gb() {
  if (gpu_ids_.empty()) return std::nullopt;
  std::uint64_t total = 0;
  bool answered = false;
  for (std::uint32_t id : gpu_ids_) {
    const auto dev = lib_->device(id);
    if (!dev || lib_->memory_info == nullptr) continue;
    NvmlMemoryV2 memory{};
    memory.version = kNvmlMemoryV2Version;
    if (lib_->memory_info(*dev, &memory) != kNvmlSuccess) continue;
    total += memory.used;
    answered = true;
  }
  if (!answered) return std::nullopt;
  return static_cast<double>(total) / kBytesPerGib;
}

std::optional<std::vector<ThrottleReading>> NvmlSampler::throttle() {
  if (gpu_ids_.empty()) return std::nullopt;
  std::vector<ThrottleReading> readings;
  for (std::uint32_t id : gpu_ids_) {
    const auto dev = lib_->device(id);
    if (!dev) continue;
    ThrottleReading reading;
    reading.gpu = id;
    unsigned long long reasons = 0;
    if (lib_->throttle_reasons != nullptr && lib_->throttle_reasons(*dev, &reasons) == kNvmlSuccess) {
      reading.reasons = static_cast<std::uint64_t>(reasons) & kReasonMask;
    }
    unsigned int clock = 0;
    if (lib_->clock_info != nullptr && lib_->clock_info(*dev, kNvmlClockSm, &clock) == kNvmlSuccess) {
      reading.sm_clock_mhz = static_cast<double>(clock);
    }
    readings.push_back(reading);
  }
  if (readings.empty()) return std::nullopt;
  return readings;
}

std::optional<std::vector<EnergyCount>> NvmlSampler::energy_counters() {
  if (gpu_ids_.empty()) return std::nullopt;
  std::vector<EnergyCount> counts;
  for (std::uint32_t id : gpu_ids_) {
    const auto dev = lib_->device(id);
    if (!dev) continue;  // as for power: a GPU that cannot be addressed is left out
    // Missing, not supported on this GPU (before Volta), or failing: none of
    // the counters stands for the GPUs' energy then.
    unsigned long long mj = 0;
    if (lib_->total_energy == nullptr || lib_->total_energy(*dev, &mj) != kNvmlSuccess) return std::nullopt;
    counts.push_back({id, static_cast<std::uint64_t>(mj)});
  }
  if (counts.empty()) return std::nullopt;
  return counts;
}

std::vector<ThrottleReading> flatten_throttle(const std::vector<Sample>& samples) {
  std::vector<ThrottleReading> out;
  for (const Sample& s : samples) out.insert(out.end(), s.throttle.begin(), s.throttle.end());
  return out;
}

namespace {

// The watts figures of a point's window: the samples in [start, end] that
// report more than 0 W, or else the latest figure when it is above 0 W.
std::vector<double> window_watts(const std::vector<Sample>& samples, Clock::time_point start, Clock::time_point end) {
  std::vector<double> watts;
  for (const Sample& s : samples) {
    if (s.at >= start && s.at <= end && s.watts && *s.watts > 0.0) watts.push_back(*s.watts);
  }
  if (watts.empty()) {
    // A point shorter than one period: the latest figure stands in for it.
    const auto latest = std::find_if(samples.rbegin(), samples.rend(), [](const Sample& s) { return s.watts.has_value(); });
    if (latest != samples.rend() && *latest->watts > 0.0) watts.push_back(*latest->watts);
  }
  return watts;
}

}  // namespace

std::optional<double> mean_watts_in_window(const std::vector<Sample>& samples, Clock::time_point start,
                                           Clock::time_point end) {
  return jsonval::mean(window_watts(samples, start, end));
}

std::optional<PointEnergy> energy_in_window(const EnergyReading& start, const EnergyReading& end,
                                            const std::vector<Sample>& samples) {
  const auto same_gpus = [&] {
    return std::equal(start.counters->begin(), start.counters->end(), end.counters->begin(), end.counters->end(),
                      [](const EnergyCount& a, const EnergyCount& b) { return a.gpu == b.gpu; });
  };
  if (start.counters && end.counters && same_gpus()) {
    std::uint64_t mj = 0;
    for (std::size_t i = 0; i < start.counters->size(); ++i) {
      const auto from = (*start.counters)[i].mj;
      const auto to = (*end.counters)[i].mj;
      if (to < from) return std::nullopt;  // the counter restarted: no figure, never a negative one
      mj += to - from;
    }
    return PointEnergy{static_cast<double>(mj) / 1000.0, records::EnergySource::counter};
  }
  const auto watts = mean_watts_in_window(samples, start.at, end.at);
  const double seconds = std::chrono::duration<double>(end.at - start.at).count();
  if (!watts || !(seconds >= 0.0)) return std::nullopt;
  const double joules = jsonval::round_dp(*watts * seconds, 3);
  if (!std::isfinite(joules)) return std::nullopt;
  return PointEnergy{joules, records::EnergySource::estimate};
}

PointPower power_in_window(const std::vector<Sample>& samples, Clock::time_point start, Clock::time_point end) {
  const std::vector<double> watts = window_watts(samples, start, end);
  if (watts.empty()) return {};
  const auto avg = jsonval::mean(watts);
  if (!avg) return {};
  const double max = *std::max_element(watts.begin(), watts.end());
  return {jsonval::round_dp(*avg, 1), jsonval::round_dp(max, 1)};
}

std::optional<double> vram_peak(const std::vector<Sample>& samples) {
  std::optional<double> peak;
  for (const Sample& s : samples) {
    if (s.vram_gb && (!peak || *s.vram_gb > *peak)) peak = s.vram_gb;
  }
  if (!peak) return std::nullopt;
  return jsonval::round_dp(*peak, 2);
}

namespace {

class SteadyAlarm final : public TimeSource::Alarm {
 public:
  explicit SteadyAlarm(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}

  boost::asio::awaitable<bool> wait_until(Clock::time_point deadline) override {
    timer_.expires_at(deadline);
    boost::system::error_code ec;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return !ec;
  }
  void cancel() override { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

class SteadyTime final : public TimeSource {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  std::unique_ptr<Alarm> alarm(boost::asio::any_io_executor executor) override {
    return std::make_unique<SteadyAlarm>(std::move(executor));
  }
};

}  // namespace

std::shared_ptr<TimeSource> steady_time() { return std::make_shared<SteadyTime>(); }

// Everything the sampling task touches; the task holds its own reference, so
// the state outlives a monitor that was dropped without stop().
struct RunMonitor::State {
  State(boost::asio::any_io_executor executor, std::shared_ptr<GpuSampler> s, Clock::duration p,
        std::shared_ptr<TimeSource> t)
      : strand(boost::asio::make_strand(std::move(executor))),
        sampler(std::move(s)),
        period(p),
        time(std::move(t)),
        tick(time->alarm(strand)),
        ended_signal(strand, boost::asio::steady_timer::time_point::max()) {}

  // The tick alarm, the ended flag and its signal are touched only on the strand.
  boost::asio::strand<boost::asio::any_io_executor> strand;
  // Held around every use of the sampler: a sampling pass, a point's energy
  // reading from the driver, and the task letting go of it, so the sampler is
  // never called twice at once, whatever threads run the two.
  std::mutex sampler_mu;
  std::shared_ptr<GpuSampler> sampler;
  Clock::duration period;
  std::atomic<bool> stop_requested{false};
  std::shared_ptr<TimeSource> time;
  std::unique_ptr<TimeSource::Alarm> tick;
  bool ended = false;
  boost::asio::steady_timer ended_signal;  // cancelled when the task ends

  mutable std::mutex mu;
  std::vector<Sample> samples;

  std::vector<Sample> copy() const {
    std::lock_guard lock(mu);
    return samples;
  }
};

namespace {

boost::asio::awaitable<void> sampling_loop(std::shared_ptr<RunMonitor::State> st) {
  Clock::time_point deadline = st->time->now();  // the first tick fires at once
  while (!st->stop_requested.load(std::memory_order_relaxed)) {
    const bool reached = co_await st->tick->wait_until(deadline);
    if (st->stop_requested.load(std::memory_order_relaxed)) break;
    if (!reached) continue;  // cancelled without a stop request: wait for the same tick again
    // Next deadline from the previous one, so late passes catch up tick by tick.
    deadline += st->period;
    Sample sample;
    {
      std::lock_guard calls(st->sampler_mu);
      sample.at = st->time->now();
      sample.watts = st->sampler->total_watts();
      sample.vram_gb = st->sampler->vram_used_gb();
      if (auto readings = st->sampler->throttle()) sample.throttle = std::move(*readings);
    }
    std::lock_guard lock(st->mu);
    st->samples.push_back(std::move(sample));
  }
}

boost::asio::awaitable<void> sampling_task(std::shared_ptr<RunMonitor::State> st) {
  try {
    co_await sampling_loop(st);
  } catch (const std::exception&) {
    // Telemetry is an annotation: a failing pass ends sampling, never the run.
  }
  {
    std::lock_guard calls(st->sampler_mu);
    st->sampler.reset();  // NVML may shut down once the owner lets go
  }
  st->ended = true;
  st->ended_signal.cancel();
}

// Runs on the strand, so it is ordered with every step of the sampling task.
boost::asio::awaitable<void> stop_on_strand(std::shared_ptr<RunMonitor::State> st) {
  st->stop_requested.store(true, std::memory_order_relaxed);
  st->tick->cancel();
  while (!st->ended) {
    boost::system::error_code ec;
    co_await st->ended_signal.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

}  // namespace

RunMonitor::RunMonitor(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<RunMonitor> RunMonitor::start(boost::asio::any_io_executor executor,
                                              std::shared_ptr<GpuSampler> sampler, Clock::duration period) {
  return start(std::move(executor), std::move(sampler), period, steady_time());
}

std::unique_ptr<RunMonitor> RunMonitor::start(boost::asio::any_io_executor executor,
                                              std::shared_ptr<GpuSampler> sampler, Clock::duration period,
                                              std::shared_ptr<TimeSource> time) {
  auto st = std::make_shared<State>(std::move(executor), std::move(sampler), period, std::move(time));
  boost::asio::co_spawn(st->strand, sampling_task(st), boost::asio::detached);
  return std::unique_ptr<RunMonitor>(new RunMonitor(std::move(st)));
}

RunMonitor::~RunMonitor() {
  if (!state_) return;
  state_->stop_requested.store(true, std::memory_order_relaxed);
  boost::asio::post(state_->strand, [st = state_] { st->tick->cancel(); });
}

std::vector<Sample> RunMonitor::snapshot() const { return state_->copy(); }

PointPower RunMonitor::power_between(Clock::time_point start, Clock::time_point end) const {
  return power_in_window(state_->copy(), start, end);
}

std::optional<double> RunMonitor::vram_peak_gb() const { return vram_peak(state_->copy()); }

EnergyReading RunMonitor::energy_reading() const {
  std::lock_guard calls(state_->sampler_mu);
  EnergyReading reading;
  reading.at = state_->time->now();
  if (state_->sampler) reading.counters = state_->sampler->energy_counters();
  return reading;
}

std::optional<PointEnergy> RunMonitor::energy_between(const EnergyReading& start, const EnergyReading& end) const {
  return energy_in_window(start, end, state_->copy());
}

boost::asio::awaitable<void> RunMonitor::stop() {
  auto st = state_;  // the caller may drop the monitor once this completes
  co_await boost::asio::co_spawn(st->strand, stop_on_strand(st), boost::asio::use_awaitable);
}

}  // namespace bench::power
