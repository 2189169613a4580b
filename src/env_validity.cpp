#include "env_validity.hpp"

#include <algorithm>
#include <cmath>

namespace bench::env_validity {

namespace {

// Hardware slowdown, software and hardware thermal slowdown, power brake.
// Idle, application clocks, power cap, sync boost and display clock are normal.
constexpr std::uint64_t kThrottledMask = 0xE8;
constexpr std::uint32_t kCpuFloor = 4;
constexpr double kClockFloorFraction = 0.95;

bool throttled(const records::ThrottleReading& r) { return (r.reasons & kThrottledMask) != 0; }

std::optional<double> usable_locked_clock(const EnvEvidence& ev) {
  if (ev.locked_clock_mhz && *ev.locked_clock_mhz > 0.0) return ev.locked_clock_mhz;
  return std::nullopt;
}

Json unsigned_or_null(std::optional<std::uint32_t> x) { return x ? Json(*x) : Json(nullptr); }

}  // namespace

std::vector<std::string> decide_env_warnings(const EnvEvidence& ev) {
  std::vector<std::string> warnings;

  if (std::any_of(ev.throttle.begin(), ev.throttle.end(), throttled)) {
    std::size_t below = 0;
    if (const auto locked = usable_locked_clock(ev)) {
      // Compared against the unrounded floor; the rounded one is for display.
      const double floor = *locked * kClockFloorFraction;
      below = static_cast<std::size_t>(std::count_if(ev.throttle.begin(), ev.throttle.end(), [&](const auto& r) {
        return throttled(r) && r.sm_clock_mhz > 0.0 && r.sm_clock_mhz < floor;
      }));
    }
    warnings.emplace_back(below >= 2 ? "clock_below_bucket" : "thermal_throttle");
  }

  if (ev.pcie_new_errors && *ev.pcie_new_errors != 0) warnings.emplace_back("pcie_errors");

  const bool slow_gen = ev.pcie_min_gen && (*ev.pcie_min_gen == 1 || *ev.pcie_min_gen == 2);
  const bool narrow = ev.pcie_min_width && *ev.pcie_min_width >= 1 && *ev.pcie_min_width <= 7;
  const bool low_bw = ev.pcie_bandwidth_gbps && *ev.pcie_bandwidth_gbps > 0.0 && *ev.pcie_bandwidth_gbps < 5.0;
  if (slow_gen || narrow || low_bw) warnings.emplace_back("pcie_bandwidth_low");

  if (ev.cpu_physical_cores && *ev.cpu_physical_cores >= 1 && *ev.cpu_physical_cores < kCpuFloor) {
    warnings.emplace_back("cpu_below_floor");
  }
  return warnings;
}

Json summarize_env_warnings(const EnvEvidence& ev, const std::vector<std::string>& warnings) {
  std::optional<double> clock_floor;
  if (const auto locked = usable_locked_clock(ev)) clock_floor = std::round(*locked * kClockFloorFraction);

  std::optional<double> min_clock;
  for (const auto& r : ev.throttle) {
    if (r.sm_clock_mhz > 0.0 && (!min_clock || r.sm_clock_mhz < *min_clock)) min_clock = r.sm_clock_mhz;
  }

  Json out = Json::object();
  out["clock_floor_mhz"] = jsonval::number_or_null(clock_floor);
  out["cpu_floor"] = kCpuFloor;
  out["cpu_physical_cores"] = unsigned_or_null(ev.cpu_physical_cores);
  out["min_sm_clock_mhz"] = jsonval::number_or_null(min_clock);
  out["pcie_bandwidth_gbps"] = jsonval::number_or_null(ev.pcie_bandwidth_gbps);
  out["pcie_min_gen"] = unsigned_or_null(ev.pcie_min_gen);
  out["pcie_min_width"] = unsigned_or_null(ev.pcie_min_width);
  out["pcie_new_errors"] = unsigned_or_null(ev.pcie_new_errors);
  out["samples"] = static_cast<std::uint64_t>(ev.throttle.size());
  out["thermal_throttled"] = std::any_of(ev.throttle.begin(), ev.throttle.end(), throttled);
  out["warnings"] = warnings;
  return out;
}

}  // namespace bench::env_validity
