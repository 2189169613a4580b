#pragma once
// The job file: decoding into RawJob (JobJson errors carry "at line L column C"),
// then validation into Job.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "suite/v2/mod.hpp"

namespace bench::job {

using suite::v2::LoadProfile;
using suite::v2::Objective;

struct RawPruning {
  double margin = 0.0;
  std::map<std::string, std::int64_t> incumbents;
  std::map<std::string, double> bars;
  friend bool operator==(const RawPruning&, const RawPruning&) = default;
};

struct RawJob {
  std::string baseUrl;
  std::string model;
  std::string profile;
  std::optional<std::string> objective;
  std::optional<RawPruning> pruning;
  std::uint32_t maxParallel = 4;
  std::vector<std::uint32_t> gpuIds;
  std::optional<std::string> suite;
  std::optional<std::string> corpusDir;
  std::optional<double> lockedClockMhz;
  std::optional<std::uint32_t> cpuPhysicalCores;
  std::optional<std::uint32_t> pcieNewErrors;
  std::optional<std::uint32_t> pcieMinGen;
  std::optional<std::uint32_t> pcieMinWidth;
  std::optional<double> pcieBandwidthGbps;
};

// Decodes the job text (object or array form). Errors are kind JobJson.
Result<RawJob> decode_raw(std::string_view text);

struct Job {
  std::string baseUrl;  // trailing '/' removed
  std::string model;
  LoadProfile profile = LoadProfile::balanced;
  std::optional<Objective> objective;
  std::optional<RawPruning> pruning;
  std::uint32_t maxParallel = 4;  // at least 1
  std::vector<std::uint32_t> gpuIds;
  std::optional<std::string> corpusDir;
  std::optional<double> lockedClockMhz;
  std::optional<double> pcieBandwidthGbps;
  std::optional<std::uint32_t> cpuPhysicalCores;
  std::optional<std::uint32_t> pcieNewErrors;
  std::optional<std::uint32_t> pcieMinGen;
  std::optional<std::uint32_t> pcieMinWidth;

  static Result<Job> parse_json(std::string_view text);
  static Result<Job> from_raw(RawJob raw);
};

}  // namespace bench::job
