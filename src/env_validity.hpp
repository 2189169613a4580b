#pragma once
// Environment warnings from the job's environment figures and the recorded
// throttle readings.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jsonval.hpp"
#include "records.hpp"

namespace bench::env_validity {

struct EnvEvidence {
  std::optional<double> locked_clock_mhz;
  std::optional<double> pcie_bandwidth_gbps;
  std::vector<records::ThrottleReading> throttle;
  std::optional<std::uint32_t> cpu_physical_cores;
  std::optional<std::uint32_t> pcie_new_errors;
  std::optional<std::uint32_t> pcie_min_gen;
  std::optional<std::uint32_t> pcie_min_width;
};

std::vector<std::string> decide_env_warnings(const EnvEvidence& evidence);
Json summarize_env_warnings(const EnvEvidence& evidence, const std::vector<std::string>& warnings);

}  // namespace bench::env_validity
