#pragma once
// The job file: decoding into RawJob (JobJson errors carry "at line L column C"),
// then validation into Job.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrivals.hpp"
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

// The open-loop points a job asks for, as decoded.
struct RawArrivals {
  std::optional<std::string> process;        // "poisson" (default) or "constant"
  std::optional<std::vector<double>> rates;  // requests per second; absent: derived from the ladder
  std::optional<double> seconds;             // target length of each rate point
  std::optional<std::uint32_t> maxInFlight;
  friend bool operator==(const RawArrivals&, const RawArrivals&) = default;
};

// The open-loop points as validated: rates ascending, each once (empty: the
// rates are derived from the saturation rate the ladder measured).
struct Arrivals {
  arrivals::Process process = arrivals::Process::poisson;
  std::vector<double> rates;
  double seconds = 75.0;
  std::uint32_t maxInFlight = 1024;  // at least 1
  friend bool operator==(const Arrivals&, const Arrivals&) = default;
};

// The length of a rate point when the job does not name one, and the lowest
// in-flight cap it gets unless it names one.
inline constexpr double kDefaultArrivalSeconds = 75.0;
inline constexpr std::uint32_t kMinDefaultInFlight = 1024;

// A key the decoder passed over: the record it was found in ("" for the job
// itself, "pruning") and its name as written.
struct UnknownKey {
  std::string record;
  std::string name;
  friend bool operator==(const UnknownKey&, const UnknownKey&) = default;
};

// What validation passes on unchanged: RawJob and Job both hold these.
struct JobCommon {
  std::string model;
  std::optional<RawPruning> pruning;
  std::vector<std::uint32_t> gpuIds;
  std::optional<std::string> corpusDir;
  std::optional<double> lockedClockMhz;
  std::optional<std::uint32_t> cpuPhysicalCores;
  std::optional<std::uint32_t> pcieNewErrors;
  std::optional<std::uint32_t> pcieMinGen;
  std::optional<std::uint32_t> pcieMinWidth;
  std::optional<double> pcieBandwidthGbps;
  std::vector<UnknownKey> unknown_keys;  // the first 32, in the order met; accepted and otherwise ignored
};

// The job as decoded: one member per key (these and the common ones), the
// defaults applied.
struct RawJob : JobCommon {
  std::string baseUrl;
  std::string profile;
  std::optional<std::string> objective;
  std::uint32_t maxParallel = 4;
  std::optional<std::string> suite;
  std::optional<RawArrivals> arrivals;
};

// Decodes the job text (object or array form). Errors are kind JobJson.
Result<RawJob> decode_raw(std::string_view text);

// The job as validated; `suite` was checked and dropped.
struct Job : JobCommon {
  std::string baseUrl;  // trailing '/' removed
  LoadProfile profile = LoadProfile::balanced;
  std::optional<Objective> objective;
  std::uint32_t maxParallel = 4;     // at least 1
  std::optional<Arrivals> arrivals;  // open-loop rate points after the closed-loop phases

  static Result<Job> parse_json(std::string_view text);
  static Result<Job> from_raw(RawJob raw);
};

// The known key of `record` ("", "pruning" or "arrivals") that `name` most likely meant:
// the same ignoring case, '_' and '-', else the nearest within two edits
// (one for keys of four letters or fewer). Absent when none is that close.
std::optional<std::string_view> closest_key(std::string_view record, std::string_view name);

// "unknown key `NAME` ignored", and " — did you mean `KEY`?" when a known
// key is close; keys inside a record are named "pruning.NAME".
std::string unknown_key_note(const UnknownKey& key);

}  // namespace bench::job
