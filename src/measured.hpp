#pragma once
// Measured points as the phases keep them and the analysis, the records file
// and the operator's notes read them: a closed-loop point (`LadderPoint`), an
// open-loop point (`RatePoint`), and the suite's SLO verdict on a point's
// summary. Pure data and the one comparison.

#include <cstdint>
#include <optional>

#include "records.hpp"

namespace bench::measured {

struct LadderPoint {
  std::uint32_t concurrency = 0;  // an open-loop point's in-flight cap
  std::uint32_t num_prompts = 0;
  records::PointSummary summary;  // the point reduction
  records::PointPower power;
  bool bisection = false;
  // Why requests failed; shown to the operator, never written to a protocol line.
  records::FailureBreakdown failures;
  // How the point's bytes were read: the operator's notes and the records file only.
  records::ReadTiming timing;
  // Requests sent again on a fresh connection (PointResult::resends): the
  // operator's notes and the records file only.
  std::uint64_t resends = 0;
  // The GPUs' energy over the point's window; absent without NVML or when
  // neither the counters nor the sampled power give a figure. The records
  // file and the operator's notes only.
  std::optional<records::PointEnergy> energy;
};

// An open-loop point: measured like a ladder point, with the in-flight cap as
// its concurrency, and judged by the same SLO.
struct RatePoint {
  double rate = 0.0;  // the asked requests per second
  LadderPoint point;
  records::RateFigures figures;
};

// A point's energy against what it delivered: per output token, per good
// request (one within both per-request limits of the SLO,
// `PointSummary::good_requests`) and good requests per kilojoule. Each ratio
// is absent where its divisor is 0.
struct EnergyFigures {
  records::PointEnergy energy;
  std::uint64_t good_requests = 0;
  std::optional<double> j_per_output_token;
  std::optional<double> j_per_good_request;
  std::optional<double> good_requests_per_kj;
};

// Absent when the point has no energy figure.
std::optional<EnergyFigures> energy_figures(const LadderPoint& point);

// Whether the summary meets the suite's SLO: p99 TTFT and p99 TPOT each at or
// below its limit. Absent without a summary or without either figure.
std::optional<bool> slo_holds_at(const records::PointSummary* summary);

}  // namespace bench::measured
