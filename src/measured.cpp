/*
 * Judges a point's summary against the suite's SLO and relates a point's GPU energy to its output
 * tokens and good requests; both only read the point's recorded figures.
 */
#include "measured.hpp"

#include <cmath>

#include "suite/v2/mod.hpp"

namespace bench::measured {

std::optional<bool> slo_holds_at(const records::PointSummary* summary) {
  using records::PointSummary;
  if (summary == nullptr) return std::nullopt;
  const auto ttft = records::read(*summary, &PointSummary::p99_ttft_ms);
  if (!ttft) return std::nullopt;
  const auto tpot = records::read(*summary, &PointSummary::p99_tpot_ms);
  if (!tpot) return std::nullopt;
  return *ttft <= suite::v2::kSloTtftMs && *tpot <= suite::v2::kSloItlMs;
}

std::optional<EnergyFigures> energy_figures(const LadderPoint& point) {
  if (!point.energy) return std::nullopt;
  const double joules = point.energy->joules;
  // A zero or NaN divisor fails `under > 0.0`, and an infinite quotient is dropped, so each ratio
  // is finite or absent.
  const auto ratio = [](double over, double under) -> std::optional<double> {
    if (!(under > 0.0)) return std::nullopt;
    const double x = over / under;
    return std::isfinite(x) ? std::optional<double>(x) : std::nullopt;
  };
  EnergyFigures out;
  out.energy = *point.energy;
  out.good_requests = point.summary.good_requests;
  out.j_per_output_token = ratio(joules, static_cast<double>(point.summary.total_output_tokens));
  out.j_per_good_request = ratio(joules, static_cast<double>(out.good_requests));
  // Joules become kilojoules first: 41300 J over 806 good requests gives 19.5 per kJ.
  out.good_requests_per_kj = ratio(static_cast<double>(out.good_requests), joules / 1000.0);
  return out;
}

}  // namespace bench::measured
