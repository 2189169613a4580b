#include "reduce.hpp"

namespace bench::reduce {

namespace {

namespace v2 = suite::v2;
using jsonval::number_or_null;

Json text(std::string_view s) { return Json(std::string(s)); }

template <class T>
Json value_or_null(const std::optional<T>& x) {
  return x ? Json(*x) : Json(nullptr);
}

// Rounding applies only to a present figure; a non-finite result becomes null.
Json rounded_or_null(std::optional<double> x, int decimals) {
  if (!x) return nullptr;
  return number_or_null(jsonval::round_dp(*x, decimals));
}

Json capacity_json(const capacity::KvCapacity& cap) {
  Json inputs = Json::object();
  inputs["block_size"] = number_or_null(cap.block_size);
  inputs["max_model_len"] = number_or_null(cap.max_model_len);
  inputs["num_gpu_blocks"] = number_or_null(cap.num_gpu_blocks);
  Json out = Json::object();
  out["basis"] = cap.basis ? text(*cap.basis) : Json(nullptr);
  out["inputs"] = std::move(inputs);
  out["kv_capacity"] = number_or_null(cap.kv_capacity);
  out["kv_tokens"] = number_or_null(cap.kv_tokens);
  out["seats_at_profile"] = number_or_null(cap.seats_at_profile);
  return out;
}

Json ladder_element(const measured::LadderPoint& p) {
  Json out = Json::object();
  if (p.bisection) out["bisection"] = true;
  out["concurrency"] = p.concurrency;
  out["num_prompts"] = p.num_prompts;
  out["power"] = power_json(p.power);
  out["result"] = summary_json(p.summary);
  return out;
}

Json probe_json(const records::ProbeResult& probe) {
  Json out = Json::object();
  out["itl_ms"] = rounded_or_null(probe.itl_ms, 2);
  out["output_tokens"] = probe.output_tokens;
  out["timed_out"] = probe.timed_out;
  out["ttft_ms"] = rounded_or_null(probe.ttft_ms, 2);
  return out;
}

Json pruned_json(const ladder::PruneDecision& d) {
  Json out = Json::object();
  out["bar_metric"] = d.bar_metric;
  out["bar_value"] = number_or_null(d.bar_value);
  out["bound"] = number_or_null(d.bound);
  out["incumbent_benchmark_id"] = value_or_null(d.incumbent_benchmark_id);
  out["rung"] = d.rung;
  return out;
}

Json repeats_json(const std::vector<double>& values, std::optional<v2::Objective> objective) {
  Json list = Json::array();
  for (double v : values) list.push_back(number_or_null(v));
  Json out = Json::object();
  out["metric"] = objective ? text(v2::info(*objective).primary_metric) : Json(nullptr);
  out["objective"] = objective ? text(v2::name(*objective)) : Json(nullptr);
  out["values"] = std::move(list);
  return out;
}

Json slo_json() {
  Json out = Json::object();
  out["good_fraction"] = v2::kSloGoodFraction;
  out["itl_ms"] = v2::kSloItlMs;
  out["ttft_ms"] = v2::kSloTtftMs;
  out["version"] = text(v2::kSloVersion);
  return out;
}

Json solidity_json(const ladder::Solidity& s) {
  Json rates = Json::array();
  for (const auto& [concurrency, rate] : s.error_rate_by_concurrency) {
    Json entry = Json::object();
    entry["concurrency"] = concurrency;
    entry["error_rate"] = number_or_null(rate);
    rates.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["completion_integrity"] = rounded_or_null(s.completion_integrity, 4);
  out["error_rate_by_concurrency"] = std::move(rates);
  return out;
}

Json arrivals_json(const ArrivalsInputs& a) {
  Json points = Json::array();
  for (const auto& rp : a.points) {
    Json p = Json::object();
    if (rp.point.bisection) p["bisection"] = true;
    p["concurrency"] = rp.point.concurrency;
    p["num_prompts"] = rp.point.num_prompts;
    p["rate"] = number_or_null(rp.rate);
    p["result"] = rate_summary_json(rp.point.summary, rp.figures);
    points.push_back(std::move(p));
  }
  Json rates = Json::array();
  for (const double r : a.rates) rates.push_back(number_or_null(r));
  Json out = Json::object();
  out["max_in_flight"] = a.max_in_flight;
  out["points"] = std::move(points);
  out["process"] = a.process;
  out["rate_slo_max"] = number_or_null(a.rate_slo_max);
  out["rates"] = std::move(rates);
  out["seconds"] = number_or_null(a.seconds);
  return out;
}

Json workload_json(bool sampled) {
  Json out = Json::object();
  out["output_len_policy"] = sampled ? "sampled" : "fixed";
  out["seed"] = v2::kSuiteSeed;
  return out;
}

}  // namespace

Json summary_json(const records::PointSummary& summary) {
  Json out = Json::object();
  out["completed"] = summary.completed;
  out["num_prompts"] = summary.num_prompts;
  out["total_output_tokens"] = summary.total_output_tokens;
  for (const auto& [key, figure] : records::kSummaryFigures) out[std::string(key)] = number_or_null(summary.*figure);
  return out;
}

Json rate_summary_json(const records::PointSummary& summary, const records::RateFigures& figures) {
  Json out = summary_json(summary);
  out["achieved_rate"] = number_or_null(figures.achieved_rate);
  out["cap_waits"] = figures.cap_waits;
  out["peak_in_flight"] = figures.peak_in_flight;
  out["schedule_lag_p99_ms"] = number_or_null(figures.schedule_lag_p99_ms);
  out["sent"] = figures.sent;
  return out;
}

Json point_line_summary(const measured::LadderPoint& point) {
  Json summary = Json::object();
  summary["avg_power_w"] = number_or_null(point.power.avg_w);
  summary["bisection"] = point.bisection;
  const records::PointSummary& s = point.summary;
  summary["completed"] = number_or_null(static_cast<double>(s.completed));
  summary["median_ttft_ms"] = number_or_null(s.median_ttft_ms);
  summary["output_throughput"] = number_or_null(s.output_throughput);
  summary["p99_tpot_ms"] = number_or_null(s.p99_tpot_ms);
  summary["request_goodput"] = number_or_null(s.request_goodput);
  return summary;
}

Json rate_point_line_summary(const measured::LadderPoint& point, const records::RateFigures& figures) {
  Json summary = point_line_summary(point);
  summary["achieved_rate"] = number_or_null(figures.achieved_rate);
  summary["peak_in_flight"] = number_or_null(static_cast<double>(figures.peak_in_flight));
  summary["schedule_lag_p99_ms"] = number_or_null(figures.schedule_lag_p99_ms);
  return summary;
}

Json power_json(const records::PointPower& power) {
  Json out = Json::object();
  out["avg_w"] = number_or_null(power.avg_w);
  out["max_w"] = number_or_null(power.max_w);
  return out;
}

Json build_metrics_blob(const MetricsInputs& in) {
  Json blob = Json::object();
  if (in.arrivals) blob["arrivals"] = arrivals_json(*in.arrivals);
  if (in.capacity) blob["capacity"] = capacity_json(*in.capacity);
  if (in.disqualified_reason) blob["disqualified_reason"] = *in.disqualified_reason;
  if (in.env_quality) blob["env_quality"] = *in.env_quality;
  if (!in.env_warnings.empty()) blob["env_warnings"] = in.env_warnings;
  blob["generator"] = "native-closed-loop";

  Json ladder = Json::array();
  for (const auto& p : in.points) ladder.push_back(ladder_element(p));
  blob["ladder"] = std::move(ladder);

  blob["max_parallel_requests"] = in.max_parallel_requests;
  blob["objective"] = in.objective ? text(v2::name(*in.objective)) : Json(nullptr);
  blob["probe"] = in.probe ? probe_json(*in.probe) : Json(nullptr);
  blob["profile"] = text(v2::name(in.profile));
  if (in.pruning) blob["pruned"] = pruned_json(*in.pruning);
  if (in.repeat_values) blob["repeats"] = repeats_json(*in.repeat_values, in.objective);
  blob["slo"] = slo_json();
  blob["solidity"] = solidity_json(ladder::compute_solidity(in.points));
  blob["suite"] = text(v2::kSuite);
  blob["truncated"] = in.truncated ? Json(*in.truncated) : Json(nullptr);
  blob["version"] = v2::kMetricsBlobVersion;
  blob["vram_peak_gb"] = number_or_null(in.vram_peak_gb);
  blob["workload"] = workload_json(in.sampled_output_lens);
  return blob;
}

Json columns_json(const ladder::LadderSummary& s, const ladder::PruneDecision* pruning,
                  const ArrivalsInputs* arrivals) {
  Json out = Json::object();
  out["avg_power_w"] = number_or_null(s.avg_power_w);
  out["c_slo_max"] = value_or_null(s.c_slo_max);
  out["completion_integrity"] = number_or_null(s.completion_integrity);
  out["cv_primary"] = number_or_null(s.cv_primary);
  out["e2e_p50_ms"] = number_or_null(s.e2e_p50_ms);
  out["e2e_p99_ms"] = number_or_null(s.e2e_p99_ms);
  out["error_rate_max"] = number_or_null(s.error_rate_max);
  out["goodput_concurrency"] = value_or_null(s.goodput_concurrency);
  out["goodput_rps"] = number_or_null(s.goodput_rps);
  out["itl_p50_ms"] = number_or_null(s.itl_p50_ms);
  out["itl_p99_ms"] = number_or_null(s.itl_p99_ms);
  out["kv_capacity"] = number_or_null(s.kv_capacity);
  out["max_power_w"] = number_or_null(s.max_power_w);
  out["slo_version"] = s.slo_version;
  out["tokens_per_sec_multi"] = number_or_null(s.tokens_per_sec_multi);
  out["tokens_per_sec_single"] = number_or_null(s.tokens_per_sec_single);
  out["ttft_ms"] = number_or_null(s.ttft_ms);
  out["ttft_p50_ms"] = number_or_null(s.ttft_p50_ms);
  out["ttft_p99_ms"] = number_or_null(s.ttft_p99_ms);
  out["vram_peak_gb"] = number_or_null(s.vram_peak_gb);
  if (pruning != nullptr) {
    out["incumbent_benchmark_id"] = value_or_null(pruning->incumbent_benchmark_id);
    out["pruned_bar_metric"] = pruning->bar_metric;
    out["pruned_bar_value"] = number_or_null(pruning->bar_value);
    out["pruned_rung"] = pruning->rung;
  } else {
    out["incumbent_benchmark_id"] = nullptr;
    out["pruned_bar_metric"] = nullptr;
    out["pruned_bar_value"] = nullptr;
    out["pruned_rung"] = nullptr;
  }
  if (arrivals != nullptr) out["rate_slo_max_rps"] = number_or_null(arrivals->rate_slo_max);
  return out;
}

}  // namespace bench::reduce
