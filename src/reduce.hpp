#pragma once
// The result line's payloads: the metrics blob and the 24 result columns.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jsonval.hpp"
#include "ladder.hpp"
#include "records.hpp"
#include "suite/v2/mod.hpp"

namespace bench::reduce {

struct MetricsInputs {
  std::optional<double> vram_peak_gb;
  std::optional<Json> env_quality;
  std::vector<ladder::LadderPoint> points;
  std::vector<std::string> env_warnings;
  std::optional<ladder::KvCapacity> capacity;
  std::optional<std::vector<double>> repeat_values;
  std::optional<suite::v2::Objective> objective;
  std::optional<records::ProbeResult> probe;
  std::optional<std::string> truncated;
  std::optional<std::string> disqualified_reason;
  std::optional<ladder::PruneDecision> pruning;
  std::uint32_t max_parallel_requests = 0;
  bool sampled_output_lens = false;
  suite::v2::LoadProfile profile = suite::v2::LoadProfile::balanced;
};

Json build_metrics_blob(const MetricsInputs& inputs);
Json power_json(const records::PointPower& power);
// A point's summary as the object under "result" in the blob's ladder: every
// figure by its key, absent ones as null, counts as integers.
Json summary_json(const records::PointSummary& summary);
Json columns_json(const ladder::LadderSummary& summary, const ladder::PruneDecision* pruning);

}  // namespace bench::reduce
