#include "measured.hpp"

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

}  // namespace bench::measured
