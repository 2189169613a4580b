#pragma once
// The result line's payloads: the metrics blob and the 24 result columns
// (25 for jobs with open-loop rate points); and the summary of a point line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capacity.hpp"
#include "jsonval.hpp"
#include "ladder.hpp"
#include "measured.hpp"
#include "records.hpp"
#include "suite/v2/mod.hpp"

namespace bench::reduce {

// The open-loop part of a job's result: how its rate points were asked for,
// the points in measurement order, and the highest rate that met the SLO.
struct ArrivalsInputs {
  std::string process;        // "poisson" or "constant"
  std::vector<double> rates;  // the rates the "rates" phase walked, ascending; empty when it did not run
  double seconds = 0.0;
  std::uint32_t max_in_flight = 0;
  std::vector<measured::RatePoint> points;
  std::optional<double> rate_slo_max;
};

struct MetricsInputs {
  std::optional<double> vram_peak_gb;
  std::optional<Json> env_quality;
  std::vector<measured::LadderPoint> points;
  std::vector<std::string> env_warnings;
  std::optional<bench::capacity::KvCapacity> capacity;
  std::optional<std::vector<double>> repeat_values;
  std::optional<suite::v2::Objective> objective;
  std::optional<records::ProbeResult> probe;
  std::optional<std::string> truncated;
  std::optional<std::string> disqualified_reason;
  std::optional<ladder::PruneDecision> pruning;
  std::uint32_t max_parallel_requests = 0;
  bool sampled_output_lens = false;
  suite::v2::LoadProfile profile = suite::v2::LoadProfile::balanced;
  // Only jobs that ask for rate points have it, and only they get the member.
  std::optional<ArrivalsInputs> arrivals;
};

Json build_metrics_blob(const MetricsInputs& inputs);
Json power_json(const records::PointPower& power);
// A point's summary as the object under "result" in the blob's ladder: every
// figure by its key, absent ones as null, counts as integers.
Json summary_json(const records::PointSummary& summary);
// A rate point's full summary: summary_json and its rate figures.
Json rate_summary_json(const records::PointSummary& summary, const records::RateFigures& figures);
// The seven-member summary of a protocol point line, every figure as a float
// (the count included, 48.0) or null.
Json point_line_summary(const measured::LadderPoint& point);
// An open-loop point's: the seven members and its achieved rate, peak in
// flight and 99th-percentile schedule lag.
Json rate_point_line_summary(const measured::LadderPoint& point, const records::RateFigures& figures);
// With `arrivals` (jobs that ask for rate points) the columns gain `rate_slo_max_rps`.
Json columns_json(const ladder::LadderSummary& summary, const ladder::PruneDecision* pruning,
                  const ArrivalsInputs* arrivals = nullptr);

}  // namespace bench::reduce
