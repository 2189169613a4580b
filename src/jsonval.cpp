/*
 * Percentile, mean and member lookups share one rule: non-finite numbers are dropped first, and
 * when nothing finite is left the answer is an empty optional rather than a NaN. The rounding
 * helper and the JSON writer turn those optionals into rounded values or JSON numbers and nulls.
 */
#include "jsonval.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace bench::jsonval {

std::optional<double> percentile(std::span<const double> values, double p) {
  std::vector<double> kept;
  kept.reserve(values.size());
  for (double v : values) {
    if (std::isfinite(v)) kept.push_back(v);
  }
  if (kept.empty()) return std::nullopt;
  // A single finite value is the answer for every p, even a NaN p, because this return comes
  // before the NaN test.
  if (kept.size() == 1) return kept.front();
  // Callers pass p in [0, 100]; anything else is pinned to the nearest end so an
  // index can never leave the list, and a NaN p has no answer.
  if (std::isnan(p)) return std::nullopt;
  p = std::clamp(p, 0.0, 100.0);
  std::stable_sort(kept.begin(), kept.end());
  // With sorted values {10, 20, 30, 40} and p = 50, the rank is 0.5 × 3 = 1.5, so lo = 1, hi = 2,
  // frac = 0.5, and the result is 20 + 0.5 × 10 = 25.
  const double rank = (p / 100.0) * static_cast<double>(kept.size() - 1);
  const double lo_d = std::floor(rank);
  const double hi_d = std::ceil(rank);
  const auto lo = static_cast<std::size_t>(lo_d);
  const auto hi = static_cast<std::size_t>(hi_d);
  if (lo == hi) return kept[lo];
  const double frac = rank - lo_d;
  const double diff = kept[hi] - kept[lo];
  return kept[lo] + frac * diff;
}

std::optional<double> mean(std::span<const double> values) {
  // Starting from -0.0 keeps the sign when every value is -0.0; a start of 0.0 would turn that sum
  // into +0.0.
  double sum = -0.0;
  std::size_t n = 0;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    sum += v;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

std::optional<double> num(const Json* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  const auto it = value->find(key);
  if (it == value->end() || !it->is_number()) return std::nullopt;
  const double x = it->get<double>();
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

double round_dp(double x, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(x * scale) / scale;
}

Json number_or_null(std::optional<double> x) {
  if (x && std::isfinite(*x)) return Json(*x);
  return Json(nullptr);
}

}  // namespace bench::jsonval
