#pragma once
// Ladder analysis: pure functions over measured points that size points, judge
// the SLO, bisect, derive KV capacity, summarise the ladder, disqualify and bound.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records.hpp"
#include "suite/v2/mod.hpp"

namespace bench::ladder {

using records::PointPower;
using records::PointSummary;
using records::ProbeResult;
using suite::v2::LoadProfile;
using suite::v2::Objective;

struct LadderPoint {
  std::uint32_t concurrency = 0;
  std::uint32_t num_prompts = 0;
  PointSummary summary;  // the point reduction
  PointPower power;
  bool bisection = false;
  // Why requests failed; shown to the operator, never written to a protocol line.
  records::FailureBreakdown failures;
  // How the point's bytes were read: the operator's notes and the records file only.
  records::ReadTiming timing;
  // Requests sent again on a fresh connection (PointResult::resends): the
  // operator's notes and the records file only.
  std::uint64_t resends = 0;
};

struct SloPoint {
  std::uint32_t concurrency = 0;
  std::optional<bool> holds;
  friend bool operator==(const SloPoint&, const SloPoint&) = default;
};

// Point sizing and picks.
double estimate_request_seconds(LoadProfile profile, const std::optional<ProbeResult>& probe);
std::uint32_t prompts_for_point(std::uint32_t concurrency, std::optional<std::uint32_t> limit, double request_seconds,
                                double target_seconds);
std::optional<double> point_throughput(const PointSummary& summary);
// The summary figure an objective ranks by (its repeat metric).
records::SummaryFigure primary_figure(Objective objective);
std::optional<double> primary_metric_value(Objective objective, const PointSummary* summary,
                                           std::optional<double> avg_power_w);
std::optional<std::uint32_t> repeat_concurrency(Objective objective, std::span<const LadderPoint> points,
                                                std::optional<std::uint32_t> goodput_concurrency);
// Throughput of the first kept point at `concurrency` (the plateau's reference).
std::optional<double> throughput_at(std::span<const LadderPoint> points, std::uint32_t concurrency);

// SLO and bisection.
std::optional<bool> slo_holds_at(const PointSummary* summary);
std::vector<SloPoint> slo_points(std::span<const LadderPoint> points);
std::optional<std::uint32_t> next_bisection_concurrency(std::span<const SloPoint> points);
std::optional<std::uint32_t> compute_c_slo_max(std::span<const SloPoint> points);

// Open-loop points: a rate point is measured like a ladder point, with the
// in-flight cap as its concurrency, and judged by the same SLO.
struct RatePoint {
  double rate = 0.0;  // the asked requests per second
  LadderPoint point;
  records::RateFigures figures;
};

struct RateSlo {
  double rate = 0.0;
  std::optional<bool> holds;
  friend bool operator==(const RateSlo&, const RateSlo&) = default;
};

std::vector<RateSlo> rate_slo_points(std::span<const RatePoint> points);
// The rate halfway between the highest rate that meets the SLO and the
// lowest one above it that misses it, to three significant digits. Missing
// when there is no such pair, when the two lie within 1 % of the higher one,
// or when the midpoint was measured already.
std::optional<double> next_bisection_rate(std::span<const RateSlo> points);
// The highest rate that met the SLO; 0 when every verdict is a miss; missing
// without any verdict.
std::optional<double> compute_rate_slo_max(std::span<const RateSlo> points);
// Completed requests per second at the saturation point (the point of the
// highest output throughput, the first of equal maxima); missing when there
// is none or its figure is not above 0.
std::optional<double> saturation_request_rate(std::span<const LadderPoint> points);
// The rates a job without its own walks: 0.25, 0.5, 0.7, 0.8, 0.9, 1.0 and
// 1.1 times the saturation rate, to three significant digits, each once.
std::vector<double> derived_rates(double saturation_rate);
// `x` to three significant digits (0 and non-finite values unchanged).
double three_digits(double x);

// KV capacity.
struct CapacityInputs {
  std::optional<double> num_gpu_blocks;
  std::optional<double> block_size;
  std::optional<double> max_model_len;
};
struct CacheConfigInfo {
  std::optional<double> num_gpu_blocks;
  std::optional<double> block_size;
};
struct KvCapacity {
  std::optional<double> kv_capacity;
  std::optional<double> kv_tokens;
  std::optional<double> seats_at_profile;
  std::optional<std::string> basis;
  std::optional<double> num_gpu_blocks;
  std::optional<double> block_size;
  std::optional<double> max_model_len;
};
CacheConfigInfo parse_cache_config_info(std::string_view metrics_text);
// `data[0].max_model_len` of a model list, when a number above 0.
std::optional<double> parse_max_model_len(std::string_view body);
// Whether a metrics page is llama.cpp's: a sample line with a `llamacpp:` name.
bool llamacpp_metrics(std::string_view metrics_text);
// What llama.cpp's `/props` states of its context: the slots and the context
// each slot may fill (`default_generation_settings.n_ctx`), each when a
// whole number above 0.
struct LlamacppProps {
  std::optional<double> total_slots;
  std::optional<double> slot_context;
};
LlamacppProps parse_llamacpp_props(std::string_view body);
// The capacity inputs llama.cpp's statement gives: its KV cache holds one
// token per cell and each slot has its own part of `slot_context` cells, so
// `total_slots` × `slot_context` blocks of one token, and a sequence is at
// most `slot_context` long. Absent figures without both.
CapacityInputs llamacpp_capacity(const LlamacppProps& props);
// Prompt plus output tokens of the profile's nominal request.
double tokens_per_request(LoadProfile profile);
KvCapacity compute_kv_capacity(const CapacityInputs& inputs, std::optional<double> tokens_per_request);

// Ladder summary.
struct SummaryExtras {
  std::optional<KvCapacity> kv_capacity;
  std::optional<std::vector<double>> repeat_values;
  std::optional<Objective> objective;
};

struct LadderSummary {
  std::optional<double> ttft_ms;
  std::optional<double> tokens_per_sec_single;
  std::optional<double> tokens_per_sec_multi;
  std::optional<double> ttft_p50_ms;
  std::optional<double> ttft_p99_ms;
  std::optional<double> itl_p50_ms;
  std::optional<double> itl_p99_ms;
  std::optional<double> e2e_p50_ms;
  std::optional<double> e2e_p99_ms;
  std::optional<double> goodput_rps;
  std::optional<std::uint32_t> goodput_concurrency;
  std::optional<double> avg_power_w;
  std::optional<double> max_power_w;
  std::optional<std::uint32_t> c_slo_max;
  std::optional<double> kv_capacity;
  std::optional<double> cv_primary;
  std::optional<double> error_rate_max;
  std::optional<double> completion_integrity;
  std::optional<double> vram_peak_gb;
  std::string slo_version{suite::v2::kSloVersion};
};

struct Solidity {
  std::optional<double> error_rate_max;
  std::optional<double> completion_integrity;
  std::vector<std::pair<std::uint32_t, double>> error_rate_by_concurrency;
};

LadderSummary summarize_ladder(std::span<const LadderPoint> points, const SummaryExtras& extras,
                               std::optional<double> vram_peak_gb);
Solidity compute_solidity(std::span<const LadderPoint> points);

// Disqualification and the optimistic bound used for pruning.
std::optional<std::string> check_disqualification(LoadProfile profile, const std::optional<ProbeResult>& probe);
std::optional<double> optimistic_bound(Objective objective, std::span<const LadderPoint> points,
                                       std::uint32_t concurrency);

struct PruneDecision {
  std::optional<std::int64_t> incumbent_benchmark_id;
  std::string bar_metric;
  double bar_value = 0.0;
  double bound = 0.0;
  std::uint32_t rung = 0;
};

// A decision when every bar is out of reach by more than `margin`: `bars`
// holds, per metric name, the value an incumbent reached, `incumbents` the
// incumbents' benchmark ids. No bars, or one that is reachable or names no
// known metric: no decision.
std::optional<PruneDecision> pruning_check(const std::map<std::string, double>& bars, double margin,
                                           const std::map<std::string, std::int64_t>& incumbents,
                                           std::span<const LadderPoint> points, std::uint32_t max_parallel);

}  // namespace bench::ladder
