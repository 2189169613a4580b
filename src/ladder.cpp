/*
 * Turns the point summaries of a concurrency ladder into decisions and headline figures. Most
 * figures are read through `read`, which yields an optional. The file sizes each point and picks
 * the concurrency to repeat. It computes SLO verdicts, which drive bisection over concurrency or
 * open-loop rate and the highest passing value. It parses server metrics and props into KV-cache
 * capacity, summarizes the ladder, and tests disqualification and pruning against optimistic
 * bounds. Every function works only on its arguments and keeps no state, but some outputs are
 * meant as inputs to others, such as `slo_points` for the bisection and maximum functions.
 */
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

// Plain functions, so `rounded` can take them as function pointers.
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

// As a double for the error-rate and integrity arithmetic in `compute_solidity`.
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
    // The `!best` test lets the first present value win even if it is zero or negative; later
    // values must be strictly greater, so equal maxima keep the earliest index.
    if (!best || *tp > best_tp) {
      best = i;
      best_tp = *tp;
    }
  }
  return best;
}

// Only the first point at concurrency 1 is used; any later one at 1 is ignored.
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
  // The negated comparison also turns away a NaN request throughput, so a zero, negative or NaN
  // rate never qualifies.
  if (!g || !r || !(*r > 0.0)) return std::nullopt;
  // Written negated so a NaN ratio fails too; 16.83 good of 17 requests gives 0.98999…, which
  // still clears the floor.
  if (!(*g / *r >= kGoodRatioFloor)) return std::nullopt;
  return g;
}

// Highest qualifying goodput, first of equal maxima, with its point's index.
std::optional<std::pair<std::size_t, double>> goodput_point(std::span<const LadderPoint> points) {
  std::optional<std::pair<std::size_t, double>> best;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto g = qualifying_goodput(points[i].summary);
    // Strictly greater, so a tie keeps the earlier point.
    if (g && (!best || *g > best->second)) best = std::pair{i, *g};
  }
  return best;
}

// An absent candidate never replaces `best`; an absent `best` takes any present candidate.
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
  // Room for the longest shortest-round-trip double in fixed notation, a little over 300 digits.
  // An integral value such as 2000.0 comes out as "2000".
  char buf[512];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (res.ec != std::errc{}) return "null";
  return std::string(buf, res.ptr);
}

// With shown "1234", cap 1000 and some profile, this gives "TTFT 1234 ms exceeds the 1000 ms cap
// for profile " followed by the profile's name.
std::string ttft_reason(std::string_view shown, double cap, LoadProfile profile) {
  std::string out = "TTFT ";
  out += shown;
  out += " ms exceeds the ";
  out += whole_number_text(cap);
  out += " ms cap for profile ";
  out += v2::name(profile);
  return out;
}

// The text of a label value: a plain decimal number, finite and above zero.
std::optional<double> parse_positive(std::string_view text) {
  // `from_chars` rejects a leading '+', so one is stripped here; a second '+' then fails, and a
  // '-' parses but fails the positive test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The whole text must be the number, so "12abc" is rejected; the general format takes exponents
  // such as "1e3", and "inf" or "nan" fall to the finiteness test.
  if (res.ec != std::errc{} || res.ptr != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(value) || !(value > 0.0)) return std::nullopt;
  return value;
}

std::optional<double> label_value(std::string_view line, std::string_view label) {
  // The label must follow '{' or ',', so a longer label ending in the same name cannot match. Only
  // the first occurrence for each separator is tried, and an unparsable value there falls through
  // to the comma form. In `name{block_size="16",num_gpu_blocks="2048"} 1`, "num_gpu_blocks" is
  // found after the comma and reads 2048.
  for (const char sep : {'{', ','}) {
    std::string needle(1, sep);
    needle += label;
    needle += "=\"";
    const auto at = line.find(needle);
    if (at == std::string_view::npos) continue;
    const auto start = at + needle.size();
    const auto end = line.find('"', start);
    if (end == std::string_view::npos) continue;
    if (auto value = parse_positive(line.substr(start, end - start))) return value;
  }
  return std::nullopt;
}

// The sample standard deviation (divided by n − 1) over the absolute mean, rounded to four places.
// For {9, 11} the mean is 10 and sd = √2 ≈ 1.414, giving 0.1414. Fewer than two finite values, or
// a mean of exactly zero, gives nothing.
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
  // Without a probe or its TTFT, a request is taken to last 10 s. A missing ITL counts as 30 ms
  // per token. With TTFT 200 ms, 256 nominal tokens and ITL 20 ms, the estimate is (200 + 5120) /
  // 1000 = 5.32 s. Results are pinned to [1, 600] s.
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
  // A limit can only lower the cap, and the cap is applied after the floor, so it wins when the
  // limit is below the floor.
  const std::uint32_t cap = limit ? std::min(*limit, v2::kMaxPromptsPerPoint) : v2::kMaxPromptsPerPoint;
  const double s = (std::isnan(request_seconds) || request_seconds < 0.1) ? 0.1 : request_seconds;
  // Enough prompts to keep `concurrency` requests busy for the target time: concurrency 8, 4 s per
  // request and a 60 s target give ceil(2 × 60) = 120.
  const double wanted = std::ceil(static_cast<double>(concurrency) / s * target_seconds);
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t n = 0;
  // Values at or above the 32-bit maximum, including an infinite target, saturate instead of
  // overflowing the cast.
  if (wanted >= static_cast<double>(kMax)) {
    n = kMax;
  } else if (wanted > 0.0) {  // NaN and non-positive stay 0 and meet the floor
    n = static_cast<std::uint32_t>(wanted);
  }
  n = std::max(n, floor);
  n = std::min(n, cap);
  // A limit of 0 would leave 0; at least one prompt is always returned.
  return std::max<std::uint32_t>(n, 1);
}

std::optional<double> point_throughput(const PointSummary& summary) {
  // Output throughput when present, else total token throughput.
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
  // Per-watt objectives divide by average power; absent, zero, negative or NaN power yields
  // nothing rather than an infinite or NaN value.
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
  // Interactive and single_shot repeat at concurrency 1 only when a point was run there;
  // throughput and efficiency repeat at the saturation point; serving uses the goodput concurrency
  // the caller passes, else saturation.
  switch (objective) {
    case Objective::interactive:
    case Objective::single_shot: return has_concurrency(points, 1) ? std::optional<std::uint32_t>{1} : std::nullopt;
    case Objective::throughput:
    case Objective::efficiency: return saturation();
    case Objective::serving: return goodput_concurrency ? goodput_concurrency : saturation();
  }
  // Reached only for a value outside the listed enumerators.
  return std::nullopt;
}

// Only the first point at this concurrency is looked at, even when its throughput is absent.
std::optional<double> throughput_at(std::span<const LadderPoint> points, std::uint32_t concurrency) {
  for (const auto& point : points) {
    if (point.concurrency == concurrency) return point_throughput(point.summary);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// SLO and bisection.

std::optional<bool> slo_holds_at(const PointSummary* summary) {
  // Three-valued: nothing when the summary or either p99 figure is missing, true only when p99
  // TTFT and p99 TPOT are both at or under their limits.
  if (summary == nullptr) return std::nullopt;
  const auto ttft = read(*summary, &PointSummary::p99_ttft_ms);
  if (!ttft) return std::nullopt;
  const auto tpot = read(*summary, &PointSummary::p99_tpot_ms);
  if (!tpot) return std::nullopt;
  return *ttft <= v2::kSloTtftMs && *tpot <= v2::kSloItlMs;
}

std::vector<SloPoint> slo_points(std::span<const LadderPoint> points) {
  std::vector<SloPoint> out;
  out.reserve(points.size());
  for (const auto& p : points) out.push_back({p.concurrency, slo_holds_at(&p.summary)});
  return out;
}

// `lo` is the highest passing concurrency and `hi` the lowest failing one above it. Points without
// a verdict never set either bound but still count as measured. With a pass at 4 and a failure at
// 16 the next probe is 10. Bisection ends when the two are adjacent, when no failure lies above
// `lo`, or when the midpoint was already run.
std::optional<std::uint32_t> next_bisection_concurrency(std::span<const SloPoint> points) {
  std::optional<std::uint32_t> lo;
  for (const auto& p : points) {
    // An optional<bool> equals true only when it holds true; an empty verdict never matches.
    if (p.holds == true && (!lo || p.concurrency > *lo)) lo = p.concurrency;
  }
  if (!lo) return std::nullopt;
  std::optional<std::uint32_t> hi;
  for (const auto& p : points) {
    if (p.holds == false && p.concurrency > *lo && (!hi || p.concurrency < *hi)) hi = p.concurrency;
  }
  if (!hi || *hi - *lo <= 1) return std::nullopt;
  const std::uint32_t mid = *lo + (*hi - *lo) / 2;  // floor((lo + hi) / 2) without overflow
  const bool measured =
      std::any_of(points.begin(), points.end(), [mid](const SloPoint& p) { return p.concurrency == mid; });
  if (measured) return std::nullopt;
  return mid;
}

// The highest passing concurrency; 0 when verdicts exist but none passes, nothing when no point
// has a verdict.
std::optional<std::uint32_t> compute_c_slo_max(std::span<const SloPoint> points) {
  std::optional<std::uint32_t> best;
  bool any_verdict = false;
  for (const auto& p : points) {
    if (!p.holds) continue;
    any_verdict = true;
    if (*p.holds && (!best || p.concurrency > *best)) best = p.concurrency;
  }
  if (best) return best;
  if (any_verdict) return 0;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Open-loop rates.

std::vector<RateSlo> rate_slo_points(std::span<const RatePoint> points) {
  std::vector<RateSlo> out;
  out.reserve(points.size());
  for (const auto& p : points) out.push_back({p.rate, slo_holds_at(&p.point.summary)});
  return out;
}

// Rounds to three significant digits: 1234.5 gives k = −1 and round(123.45) × 10 = 1230, while
// 0.7234 gives k = 3 and 0.723. Zero, negative, NaN and infinite values pass through unchanged.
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

// The rate form of the concurrency bisection; it stops when the gap is within 1% of `hi`, so with
// lo = 2 and hi = 4 the next rate is 3, but lo = 99.5 and hi = 100 ends the search.
std::optional<double> next_bisection_rate(std::span<const RateSlo> points) {
  std::optional<double> lo;
  for (const auto& p : points) {
    if (p.holds == true && (!lo || p.rate > *lo)) lo = p.rate;
  }
  if (!lo) return std::nullopt;
  std::optional<double> hi;
  for (const auto& p : points) {
    if (p.holds == false && p.rate > *lo && (!hi || p.rate < *hi)) hi = p.rate;
  }
  if (!hi || *hi - *lo <= 0.01 * *hi) return std::nullopt;
  const double mid = three_digits(*lo + (*hi - *lo) / 2);
  // Rounding to three digits can land on or outside a bound, and then there is nothing new to run.
  if (!(mid > *lo && mid < *hi)) return std::nullopt;
  // Exact equality is enough because every midpoint passes through `three_digits`.
  const bool measured = std::any_of(points.begin(), points.end(), [mid](const RateSlo& p) { return p.rate == mid; });
  if (measured) return std::nullopt;
  return mid;
}

// As for concurrency: 0.0 when verdicts exist but none passes.
std::optional<double> compute_rate_slo_max(std::span<const RateSlo> points) {
  std::optional<double> best;
  bool any_verdict = false;
  for (const auto& p : points) {
    if (!p.holds) continue;
    any_verdict = true;
    if (*p.holds && (!best || p.rate > *best)) best = p.rate;
  }
  if (best) return best;
  if (any_verdict) return 0.0;
  return std::nullopt;
}

// The request rate measured at the saturation point; a missing or non-positive rate gives nothing.
std::optional<double> saturation_request_rate(std::span<const LadderPoint> points) {
  const auto i = saturation_index(points);
  if (!i) return std::nullopt;
  const auto rate = read(points[*i].summary, &PointSummary::request_throughput);
  if (!rate || !(*rate > 0)) return std::nullopt;
  return rate;
}

// Shares of the saturation rate, each rounded to three digits; a saturation rate of 10 gives 2.5,
// 5, 7, 8, 9, 10 and 11. A rate that rounds to no more than the one before it is dropped, so the
// list is strictly ascending.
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
// KV capacity.

CacheConfigInfo parse_cache_config_info(std::string_view metrics_text) {
  // Lines split on '\n' with a trailing '\r' removed; only the first line beginning with the
  // metric name is read, and no such line leaves both values absent.
  std::string_view rest = metrics_text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(v2::kCapacityMetricCacheInfo)) continue;
    return {label_value(line, "num_gpu_blocks"), label_value(line, "block_size")};
  }
  return {};
}

std::optional<double> parse_max_model_len(std::string_view body) {
  // With exceptions turned off, malformed text yields a discarded value instead of throwing. Only
  // the first entry of "data" is consulted.
  const Json doc = Json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto data = doc.find("data");
  if (data == doc.end() || !data->is_array() || data->empty()) return std::nullopt;
  const auto len = jsonval::num(data->front(), "max_model_len");
  if (!len || !(*len > 0.0)) return std::nullopt;
  return len;
}

// True when any line begins with "llamacpp:".
bool llamacpp_metrics(std::string_view metrics_text) {
  std::string_view rest = metrics_text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.starts_with("llamacpp:")) return true;
  }
  return false;
}

LlamacppProps parse_llamacpp_props(std::string_view body) {
  LlamacppProps out;
  const Json doc = Json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  // Counts: whole, above 0, and small enough that their product stays exact.
  const auto count = [](std::optional<double> x) -> std::optional<double> {
    // Rejects absent, fractional, below-one and above-1e9 values; the negated `>=` also turns away
    // NaN.
    if (!x || !(*x >= 1.0) || *x > 1e9 || std::floor(*x) != *x) return std::nullopt;
    return x;
  };
  out.total_slots = count(jsonval::num(doc, "total_slots"));
  const auto settings = doc.find("default_generation_settings");
  if (settings != doc.end() && settings->is_object()) out.slot_context = count(jsonval::num(*settings, "n_ctx"));
  return out;
}

CapacityInputs llamacpp_capacity(const LlamacppProps& props) {
  CapacityInputs out;
  // Both counts are needed. Slots × per-slot context become token-sized blocks: 4 slots of 8192
  // give 32768 blocks of 1 token, and the model length is the per-slot context, so
  // `compute_kv_capacity` later yields floor(32768 / 8192) = 4.
  if (!props.total_slots || !props.slot_context) return out;
  out.num_gpu_blocks = *props.total_slots * *props.slot_context;
  out.block_size = 1.0;
  out.max_model_len = props.slot_context;
  return out;
}

double tokens_per_request(LoadProfile profile) {
  const auto& info = v2::info(profile);
  return static_cast<double>(info.nominal_prompt_tokens) + static_cast<double>(info.nominal_output_tokens);
}

KvCapacity compute_kv_capacity(const CapacityInputs& inputs, std::optional<double> tokens_per_request) {
  KvCapacity out;
  // The raw inputs are passed through even when nothing can be derived from them.
  out.num_gpu_blocks = inputs.num_gpu_blocks;
  out.block_size = inputs.block_size;
  out.max_model_len = inputs.max_model_len;
  const auto positive = [](const std::optional<double>& x) { return x && *x > 0.0; };
  if (!positive(inputs.num_gpu_blocks) || !positive(inputs.block_size)) return out;
  const double tokens = *inputs.num_gpu_blocks * *inputs.block_size;
  // Labels of absurd size overflow the product (or underflow it to 0), and a
  // tiny length overflows a quotient: what is not a finite count is left out.
  if (!std::isfinite(tokens) || tokens <= 0.0) return out;
  out.kv_tokens = tokens;
  out.basis = "kv_blocks";
  const auto finite = [](double x) { return std::isfinite(x) ? std::optional<double>(x) : std::nullopt; };
  // 2048 blocks × 16 = 32768 tokens; a model length of 4096 gives 8 full-length requests, and 1536
  // tokens per request gives floor(21.33) = 21 seats.
  if (positive(inputs.max_model_len)) out.kv_capacity = finite(std::floor(tokens / *inputs.max_model_len));
  if (positive(tokens_per_request)) out.seats_at_profile = finite(std::floor(tokens / *tokens_per_request));
  return out;
}

// ---------------------------------------------------------------------------
// Ladder summary.

Solidity compute_solidity(std::span<const LadderPoint> points) {
  Solidity out;
  double completed_sum = 0.0;
  double issued_sum = 0.0;
  for (const auto& p : points) {
    // Points that issued no prompts are skipped, so no division by zero occurs and they add
    // nothing to the totals.
    if (p.num_prompts == 0) continue;
    const double completed = completed_of(p.summary);
    const double n = static_cast<double>(p.num_prompts);
    // Clamped so more completions than prompts reads as 0, not negative; 97 of 100 completed gives
    // 0.03.
    const double rate = std::clamp((n - completed) / n, 0.0, 1.0);
    out.error_rate_by_concurrency.emplace_back(p.concurrency, rate);
    out.error_rate_max = max_present(out.error_rate_max, rate);
    completed_sum += completed;
    issued_sum += n;
  }
  // Integrity is completed over issued across all counted points and is present only if at least
  // one point issued prompts.
  if (!out.error_rate_by_concurrency.empty()) out.completion_integrity = completed_sum / issued_sum;
  return out;
}

LadderSummary summarize_ladder(std::span<const LadderPoint> points, const SummaryExtras& extras,
                               std::optional<double> vram_peak_gb) {
  LadderSummary out;

  // Latency figures come from the concurrency-1 point alone; without one they stay absent.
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
    // Single-stream speed from mean TPOT: 25 ms per token gives 1000 / 25 = 40 tok/s. An absent or
    // non-positive TPOT falls back to output throughput.
    const auto single =
        (tpot && *tpot > 0.0) ? std::optional<double>{1000.0 / *tpot} : read(s, &PointSummary::output_throughput);
    out.tokens_per_sec_single = rounded(single, round2);
  }

  if (const auto sat = saturation_index(points)) {
    out.tokens_per_sec_multi = rounded(read(points[*sat].summary, &PointSummary::output_throughput), round2);
    out.avg_power_w = points[*sat].power.avg_w;
  }

  // A qualifying point gives goodput and its concurrency; if none qualifies but some point
  // reported goodput, goodput is 0, and if no point reported it, it stays absent.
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
  // Checks in order (timeout, then TTFT, then ITL), and the first that applies is the only reason
  // given.
  if (!probe) return std::nullopt;
  const auto& info = v2::info(profile);
  if (probe->timed_out) return ttft_reason("> " + whole_number_text(info.ttft_cap_ms), info.ttft_cap_ms, profile);
  if (probe->ttft_ms && *probe->ttft_ms > info.ttft_cap_ms) {
    return ttft_reason(whole_number_text(std::round(*probe->ttft_ms)), info.ttft_cap_ms, profile);
  }
  // With ITL 250 ms and a 200 ms cap this gives "mean ITL 250 ms exceeds the 200 ms cap (≈ 4.0
  // tok/s)".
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
  // Per objective: interactive and single_shot take the concurrency-1 point's primary figure.
  // Serving gives no bound until some point breaks the SLO, then the best qualifying goodput or 0.
  // Throughput takes the highest output throughput. Efficiency divides that by the lowest positive
  // average power, which may come from a different point. The last two require that `concurrency`
  // was run.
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
        // A point counts as a violation only when both p99 figures are present and at least one is
        // over its limit.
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

// A prune needs every bar beaten. An unknown bar metric, a missing bound or any bar not beaten
// returns nothing. With margin 0.05 and a higher-is-better bar of 100, a bound of 90 is beaten
// (under 95, ratio 0.9) but 96 is not.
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
  // Bars come in ascending name order, and a strict `<` keeps the earlier name on equal ratios;
  // the smallest ratio is the bar beaten by the widest factor.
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

  // `widest` is set here: `bars` is non-empty and each pass of the loop either returns or records
  // a beaten bar.
  PruneDecision decision;
  decision.bar_metric = widest->metric;
  decision.bar_value = widest->bar;
  decision.bound = widest->bound;
  // The rung is the last point's concurrency, or 0 with no points; the incumbent id is filled only
  // when the bar's metric has one.
  decision.rung = points.empty() ? 0 : points.back().concurrency;
  if (const auto it = incumbents.find(widest->metric); it != incumbents.end()) {
    decision.incumbent_benchmark_id = it->second;
  }
  return decision;
}

}  // namespace bench::ladder
