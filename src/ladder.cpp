#include "ladder.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "jsonval.hpp"

namespace bench::ladder {

namespace {

namespace v2 = suite::v2;
using records::read;

double round2(double x) { return jsonval::round_dp(x, 2); }
double round4(double x) { return jsonval::round_dp(x, 4); }

// Every objective's metric name is a figure of the point summary; a misspelt
// name fails the build instead of reading as "absent".
constexpr bool every_primary_metric_is_a_figure() {
  for (const auto o : v2::kObjectives) {
    if (records::figure_named(v2::info(o).primary_metric) == nullptr) return false;
  }
  return true;
}
static_assert(every_primary_metric_is_a_figure());

double completed_of(const PointSummary& s) { return static_cast<double>(s.completed); }

// Goodput counts only where nearly every request was good; the tolerance keeps a
// decimal ratio of 0.99 (16.83 of 17 is 0.9899999999999999) from failing on
// binary rounding.
constexpr double kGoodRatioFloor = v2::kSloGoodFraction - 1e-9;

// Index of the point with the highest present output throughput; the first of
// equal maxima wins.
std::optional<std::size_t> saturation_index(std::span<const LadderPoint> points) {
  std::optional<std::size_t> best;
  double best_tp = 0.0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto tp = read(points[i].summary, &PointSummary::output_throughput);
    if (!tp) continue;
    if (!best || *tp > best_tp) {
      best = i;
      best_tp = *tp;
    }
  }
  return best;
}

const LadderPoint* c1_point(std::span<const LadderPoint> points) {
  for (const auto& p : points) {
    if (p.concurrency == 1) return &p;
  }
  return nullptr;
}

bool has_concurrency(std::span<const LadderPoint> points, std::uint32_t c) {
  return std::any_of(points.begin(), points.end(), [c](const LadderPoint& p) { return p.concurrency == c; });
}

// The goodput of a point that qualifies as a goodput point, else nothing.
std::optional<double> qualifying_goodput(const PointSummary& summary) {
  const auto g = read(summary, &PointSummary::request_goodput);
  const auto r = read(summary, &PointSummary::request_throughput);
  if (!g || !r || !(*r > 0.0)) return std::nullopt;
  if (!(*g / *r >= kGoodRatioFloor)) return std::nullopt;
  return g;
}

// Highest qualifying goodput, first of equal maxima, with its point's index.
std::optional<std::pair<std::size_t, double>> goodput_point(std::span<const LadderPoint> points) {
  std::optional<std::pair<std::size_t, double>> best;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto g = qualifying_goodput(points[i].summary);
    if (g && (!best || *g > best->second)) best = std::pair{i, *g};
  }
  return best;
}

std::optional<double> max_present(std::optional<double> best, std::optional<double> candidate) {
  if (!candidate) return best;
  if (!best || *candidate > *best) return candidate;
  return best;
}

std::optional<double> rounded(std::optional<double> x, double (*round)(double)) {
  if (!x) return std::nullopt;
  return round(*x);
}

// An integral value as decimal digits, without a trailing ".0" or an exponent.
std::string whole_number_text(double x) {
  char buf[512];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (res.ec != std::errc{}) return "null";
  return std::string(buf, res.ptr);
}

std::string ttft_reason(std::string_view shown, double cap, LoadProfile profile) {
  std::string out = "TTFT ";
  out += shown;
  out += " ms exceeds the ";
  out += whole_number_text(cap);
  out += " ms cap for profile ";
  out += v2::name(profile);
  return out;
}

// The search for the SLO's limit along one axis (concurrency or rate), over
// points with a place `at` on it and a verdict. The limit lies between the
// highest place that meets the SLO and the lowest place above it that misses
// it; misses at or below the former are ignored.
template <typename Point, typename T>
std::optional<std::pair<T, T>> limit_bracket(std::span<const Point> points, T Point::*at) {
  std::optional<T> lo;
  for (const auto& p : points) {
    if (p.holds == true && (!lo || p.*at > *lo)) lo = p.*at;
  }
  if (!lo) return std::nullopt;
  std::optional<T> hi;
  for (const auto& p : points) {
    if (p.holds == false && p.*at > *lo && (!hi || p.*at < *hi)) hi = p.*at;
  }
  if (!hi) return std::nullopt;
  return std::pair{*lo, *hi};
}

// The place to measure next: `midpoint(lo, hi)` of the bracket, absent when
// the axis's rule finds the two close enough; never a place outside the
// bracket or one measured already (with or without a verdict).
template <typename Point, typename T, typename Midpoint>
std::optional<T> next_bisection(std::span<const Point> points, T Point::*at, Midpoint midpoint) {
  const auto bracket = limit_bracket(points, at);
  if (!bracket) return std::nullopt;
  const auto [lo, hi] = *bracket;
  const std::optional<T> mid = midpoint(lo, hi);
  if (!mid || !(*mid > lo && *mid < hi)) return std::nullopt;
  const bool measured = std::any_of(points.begin(), points.end(), [&](const Point& p) { return p.*at == *mid; });
  if (measured) return std::nullopt;
  return mid;
}

// The highest place that met the SLO; 0 when every verdict is a miss;
// absent without any verdict.
template <typename Point, typename T>
std::optional<T> slo_max(std::span<const Point> points, T Point::*at) {
  std::optional<T> best;
  bool any_verdict = false;
  for (const auto& p : points) {
    if (!p.holds) continue;
    any_verdict = true;
    if (*p.holds && (!best || p.*at > *best)) best = p.*at;
  }
  if (best) return best;
  if (any_verdict) return T{0};
  return std::nullopt;
}

std::optional<double> coefficient_of_variation(const std::optional<std::vector<double>>& values) {
  if (!values) return std::nullopt;
  std::vector<double> kept;
  std::copy_if(values->begin(), values->end(), std::back_inserter(kept), [](double x) { return std::isfinite(x); });
  if (kept.size() < 2) return std::nullopt;
  double sum = 0.0;
  for (double x : kept) sum += x;
  const double n = static_cast<double>(kept.size());
  const double mean = sum / n;
  if (mean == 0.0) return std::nullopt;
  double squares = 0.0;
  for (double x : kept) squares += (x - mean) * (x - mean);
  const double sd = std::sqrt(squares / (n - 1.0));
  return round4(std::fabs(sd / mean));
}

}  // namespace

// ---------------------------------------------------------------------------
// Point sizing and picks.

double estimate_request_seconds(LoadProfile profile, const std::optional<ProbeResult>& probe) {
  if (!probe || !probe->ttft_ms) return 10.0;
  const double per_token = probe->itl_ms.value_or(30.0);
  const double nominal = static_cast<double>(v2::info(profile).nominal_output_tokens);
  const double seconds = (*probe->ttft_ms + nominal * per_token) / 1000.0;
  if (seconds < 1.0) return 1.0;
  if (seconds > 600.0) return 600.0;
  return seconds;
}

std::uint32_t prompts_for_point(std::uint32_t concurrency, std::optional<std::uint32_t> limit, double request_seconds,
                                double target_seconds) {
  const std::uint32_t floor = concurrency == 1 ? v2::kMinPromptsC1 : v2::kMinPromptsGoodputPoint;
  const std::uint32_t cap = limit ? std::min(*limit, v2::kMaxPromptsPerPoint) : v2::kMaxPromptsPerPoint;
  const double s = (std::isnan(request_seconds) || request_seconds < 0.1) ? 0.1 : request_seconds;
  const double wanted = std::ceil(static_cast<double>(concurrency) / s * target_seconds);
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t n = 0;
  if (wanted >= static_cast<double>(kMax)) {
    n = kMax;
  } else if (wanted > 0.0) {  // NaN and non-positive stay 0 and meet the floor
    n = static_cast<std::uint32_t>(wanted);
  }
  n = std::max(n, floor);
  n = std::min(n, cap);
  return std::max<std::uint32_t>(n, 1);
}

std::optional<double> point_throughput(const PointSummary& summary) {
  if (auto tp = read(summary, &PointSummary::output_throughput)) return tp;
  return read(summary, &PointSummary::total_token_throughput);
}

records::SummaryFigure primary_figure(Objective objective) {
  return records::figure_named(v2::info(objective).primary_metric);
}

std::optional<double> primary_metric_value(Objective objective, const PointSummary* summary,
                                           std::optional<double> avg_power_w) {
  if (summary == nullptr) return std::nullopt;
  const auto& info = v2::info(objective);
  const auto metric = read(*summary, primary_figure(objective));
  if (!metric) return std::nullopt;
  if (!info.per_watt) return metric;
  if (!avg_power_w || !(*avg_power_w > 0.0)) return std::nullopt;
  return *metric / *avg_power_w;
}

std::optional<std::uint32_t> repeat_concurrency(Objective objective, std::span<const LadderPoint> points,
                                                std::optional<std::uint32_t> goodput_concurrency) {
  if (points.empty()) return std::nullopt;
  const auto saturation = [&]() -> std::optional<std::uint32_t> {
    if (const auto i = saturation_index(points)) return points[*i].concurrency;
    return std::nullopt;
  };
  switch (objective) {
    case Objective::interactive:
    case Objective::single_shot: return has_concurrency(points, 1) ? std::optional<std::uint32_t>{1} : std::nullopt;
    case Objective::throughput:
    case Objective::efficiency: return saturation();
    case Objective::serving: return goodput_concurrency ? goodput_concurrency : saturation();
  }
  return std::nullopt;
}

std::optional<double> throughput_at(std::span<const LadderPoint> points, std::uint32_t concurrency) {
  for (const auto& point : points) {
    if (point.concurrency == concurrency) return point_throughput(point.summary);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// SLO and bisection.

std::vector<SloPoint> slo_points(std::span<const LadderPoint> points) {
  std::vector<SloPoint> out;
  out.reserve(points.size());
  for (const auto& p : points) out.push_back({p.concurrency, slo_holds_at(&p.summary)});
  return out;
}

std::optional<std::uint32_t> next_bisection_concurrency(std::span<const SloPoint> points) {
  return next_bisection(points, &SloPoint::concurrency, [](std::uint32_t lo, std::uint32_t hi) {
    // Neighbours bracket the limit already; else floor((lo + hi) / 2), without overflow.
    return hi - lo <= 1 ? std::nullopt : std::optional<std::uint32_t>(lo + (hi - lo) / 2);
  });
}

std::optional<std::uint32_t> compute_c_slo_max(std::span<const SloPoint> points) {
  return slo_max(points, &SloPoint::concurrency);
}

// ---------------------------------------------------------------------------
// Open-loop rates.

std::vector<RateSlo> rate_slo_points(std::span<const RatePoint> points) {
  std::vector<RateSlo> out;
  out.reserve(points.size());
  for (const auto& p : points) out.push_back({p.rate, slo_holds_at(&p.point.summary)});
  return out;
}

double three_digits(double x) {
  if (!(x > 0) || !std::isfinite(x)) return x;
  const int k = 2 - static_cast<int>(std::floor(std::log10(x)));
  // Scaled by an exact power of ten, so a result such as 0.7 is the double
  // nearest to its decimal, not 7 × 0.1.
  if (k >= 0) {
    const double p = std::pow(10.0, k);
    return std::round(x * p) / p;
  }
  const double p = std::pow(10.0, -k);
  return std::round(x / p) * p;
}

std::optional<double> next_bisection_rate(std::span<const RateSlo> points) {
  return next_bisection(points, &RateSlo::rate, [](double lo, double hi) {
    // Within 1 % of the higher one is close enough.
    return hi - lo <= 0.01 * hi ? std::nullopt : std::optional<double>(three_digits(lo + (hi - lo) / 2));
  });
}

std::optional<double> compute_rate_slo_max(std::span<const RateSlo> points) { return slo_max(points, &RateSlo::rate); }

std::optional<double> saturation_request_rate(std::span<const LadderPoint> points) {
  const auto i = saturation_index(points);
  if (!i) return std::nullopt;
  const auto rate = read(points[*i].summary, &PointSummary::request_throughput);
  if (!rate || !(*rate > 0)) return std::nullopt;
  return rate;
}

std::vector<double> derived_rates(double saturation_rate) {
  constexpr double kShares[] = {0.25, 0.5, 0.7, 0.8, 0.9, 1.0, 1.1};
  std::vector<double> out;
  for (const double share : kShares) {
    const double rate = three_digits(share * saturation_rate);
    if (rate > 0 && std::isfinite(rate) && (out.empty() || rate > out.back())) out.push_back(rate);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Ladder summary.

Solidity compute_solidity(std::span<const LadderPoint> points) {
  Solidity out;
  double completed_sum = 0.0;
  double issued_sum = 0.0;
  for (const auto& p : points) {
    if (p.num_prompts == 0) continue;
    const double completed = completed_of(p.summary);
    const double n = static_cast<double>(p.num_prompts);
    const double rate = std::clamp((n - completed) / n, 0.0, 1.0);
    out.error_rate_by_concurrency.emplace_back(p.concurrency, rate);
    out.error_rate_max = max_present(out.error_rate_max, rate);
    completed_sum += completed;
    issued_sum += n;
  }
  if (!out.error_rate_by_concurrency.empty()) out.completion_integrity = completed_sum / issued_sum;
  return out;
}

LadderSummary summarize_ladder(std::span<const LadderPoint> points, const SummaryExtras& extras,
                               std::optional<double> vram_peak_gb) {
  LadderSummary out;

  if (const LadderPoint* c1 = c1_point(points)) {
    const PointSummary& s = c1->summary;
    out.ttft_ms = rounded(read(s, &PointSummary::mean_ttft_ms), round2);
    out.ttft_p50_ms = rounded(read(s, &PointSummary::median_ttft_ms), round2);
    out.ttft_p99_ms = rounded(read(s, &PointSummary::p99_ttft_ms), round2);
    out.itl_p50_ms = rounded(read(s, &PointSummary::median_itl_ms), round2);
    out.itl_p99_ms = rounded(read(s, &PointSummary::p99_itl_ms), round2);
    out.e2e_p50_ms = rounded(read(s, &PointSummary::median_e2el_ms), round2);
    out.e2e_p99_ms = rounded(read(s, &PointSummary::p99_e2el_ms), round2);
    const auto tpot = read(s, &PointSummary::mean_tpot_ms);
    const auto single =
        (tpot && *tpot > 0.0) ? std::optional<double>{1000.0 / *tpot} : read(s, &PointSummary::output_throughput);
    out.tokens_per_sec_single = rounded(single, round2);
  }

  if (const auto sat = saturation_index(points)) {
    out.tokens_per_sec_multi = rounded(read(points[*sat].summary, &PointSummary::output_throughput), round2);
    out.avg_power_w = points[*sat].power.avg_w;
  }

  if (const auto gp = goodput_point(points)) {
    out.goodput_rps = round2(gp->second);
    out.goodput_concurrency = points[gp->first].concurrency;
  } else if (std::any_of(points.begin(), points.end(), [](const LadderPoint& p) {
               return read(p.summary, &PointSummary::request_goodput).has_value();
             })) {
    out.goodput_rps = 0.0;
  }

  // A non-finite reading is no measurement; it must not hide the real peak.
  for (const auto& p : points) {
    const auto w = p.power.max_w;
    if (w && std::isfinite(*w)) out.max_power_w = max_present(out.max_power_w, w);
  }

  const auto verdicts = slo_points(points);
  out.c_slo_max = compute_c_slo_max(verdicts);

  const auto solidity = compute_solidity(points);
  out.error_rate_max = rounded(solidity.error_rate_max, round4);
  out.completion_integrity = rounded(solidity.completion_integrity, round4);

  out.cv_primary = coefficient_of_variation(extras.repeat_values);
  if (extras.kv_capacity) out.kv_capacity = extras.kv_capacity->kv_capacity;
  out.vram_peak_gb = vram_peak_gb;
  return out;
}

// ---------------------------------------------------------------------------
// Disqualification and the optimistic bound.

std::optional<std::string> check_disqualification(LoadProfile profile, const std::optional<ProbeResult>& probe) {
  if (!probe) return std::nullopt;
  const auto& info = v2::info(profile);
  if (probe->timed_out) return ttft_reason("> " + whole_number_text(info.ttft_cap_ms), info.ttft_cap_ms, profile);
  if (probe->ttft_ms && *probe->ttft_ms > info.ttft_cap_ms) {
    return ttft_reason(whole_number_text(std::round(*probe->ttft_ms)), info.ttft_cap_ms, profile);
  }
  if (probe->itl_ms && *probe->itl_ms > info.itl_cap_ms) {
    // One decimal, independent of the process locale.
    char rate[512];
    const auto res = std::to_chars(rate, rate + sizeof rate, 1000.0 / *probe->itl_ms, std::chars_format::fixed, 1);
    std::string out = "mean ITL ";
    out += whole_number_text(std::round(*probe->itl_ms));
    out += " ms exceeds the ";
    out += whole_number_text(info.itl_cap_ms);
    out += " ms cap (\u2248 ";
    out.append(rate, res.ptr);
    out += " tok/s)";
    return out;
  }
  return std::nullopt;
}

std::optional<double> optimistic_bound(Objective objective, std::span<const LadderPoint> points,
                                       std::uint32_t concurrency) {
  const auto highest_throughput = [&]() {
    std::optional<double> best;
    for (const auto& p : points) best = max_present(best, read(p.summary, &PointSummary::output_throughput));
    return best;
  };
  switch (objective) {
    case Objective::interactive:
    case Objective::single_shot: {
      const LadderPoint* c1 = c1_point(points);
      if (c1 == nullptr) return std::nullopt;
      return read(c1->summary, primary_figure(objective));
    }
    case Objective::serving: {
      const bool violated = std::any_of(points.begin(), points.end(), [](const LadderPoint& p) {
        const auto ttft = read(p.summary, &PointSummary::p99_ttft_ms);
        const auto tpot = read(p.summary, &PointSummary::p99_tpot_ms);
        return ttft && tpot && (*ttft > v2::kSloTtftMs || *tpot > v2::kSloItlMs);
      });
      if (!violated) return std::nullopt;  // goodput may still grow
      if (const auto gp = goodput_point(points)) return gp->second;
      return 0.0;
    }
    case Objective::throughput:
      if (!has_concurrency(points, concurrency)) return std::nullopt;
      return highest_throughput();
    case Objective::efficiency: {
      if (!has_concurrency(points, concurrency)) return std::nullopt;
      const auto max_tp = highest_throughput();
      std::optional<double> min_w;
      for (const auto& p : points) {
        const auto w = p.power.avg_w;
        if (w && std::isfinite(*w) && *w > 0.0 && (!min_w || *w < *min_w)) min_w = w;
      }
      if (!max_tp || !min_w) return std::nullopt;
      return *max_tp / *min_w;
    }
  }
  return std::nullopt;
}

std::optional<PruneDecision> pruning_check(const std::map<std::string, double>& bars, double margin,
                                           const std::map<std::string, std::int64_t>& incumbents,
                                           std::span<const LadderPoint> points, std::uint32_t max_parallel) {
  if (bars.empty()) return std::nullopt;

  struct Beaten {
    std::string metric;
    double bar;
    double bound;
    double ratio;
  };
  std::optional<Beaten> widest;
  for (const auto& [metric, bar] : bars) {
    const auto objective = std::find_if(v2::kObjectives.begin(), v2::kObjectives.end(),
                                        [&](Objective o) { return v2::info(o).bar_metric == metric; });
    if (objective == v2::kObjectives.end()) return std::nullopt;
    const auto bound = optimistic_bound(*objective, points, max_parallel);
    if (!bound) return std::nullopt;
    const double u = *bound;
    const bool higher_is_better = v2::info(*objective).higher_is_better;
    // Comparisons with NaN are false, so a NaN never counts as beaten.
    const bool beaten = higher_is_better ? u < (1.0 - margin) * bar : u > (1.0 + margin) * bar;
    if (!beaten) return std::nullopt;
    const double ratio = higher_is_better ? u / bar : bar / u;
    if (!widest || ratio < widest->ratio) widest = Beaten{metric, bar, u, ratio};
  }

  PruneDecision decision;
  decision.bar_metric = widest->metric;
  decision.bar_value = widest->bar;
  decision.bound = widest->bound;
  decision.rung = points.empty() ? 0 : points.back().concurrency;
  if (const auto it = incumbents.find(widest->metric); it != incumbents.end()) {
    decision.incumbent_benchmark_id = it->second;
  }
  return decision;
}

}  // namespace bench::ladder
