#include "suite/v2/mod.hpp"

#include "jsonval.hpp"
#include "protocol.hpp"

namespace bench::suite::v2 {

std::string to_string(const ImageSpec& spec) {
  return "ImageSpec { count: " + std::to_string(spec.count) + ", width: " + std::to_string(spec.width) +
         ", height: " + std::to_string(spec.height) + " }";
}

std::string to_string(const std::optional<ImageSpec>& spec) {
  return spec ? "Some(" + to_string(*spec) + ")" : std::string("None");
}

std::optional<LoadProfile> parse_profile(std::string_view text) {
  for (LoadProfile p : kProfiles) {
    if (name(p) == text) return p;
  }
  return std::nullopt;
}

std::optional<Objective> parse_objective(std::string_view text) {
  for (Objective o : kObjectives) {
    if (name(o) == text) return o;
  }
  return std::nullopt;
}

std::string constants_json() {
  Json bar_metric = Json::object();
  Json higher_is_better = Json::object();
  Json objective_primary = Json::object();
  Json output_len_policy = Json::object();
  for (const ObjectiveInfo& o : kObjectiveInfo) {
    const std::string key(o.name);
    bar_metric[key] = o.bar_metric;
    higher_is_better[key] = o.higher_is_better;
    objective_primary[key] = {{"field", o.primary_metric}, {"per_watt", o.per_watt}, {"point", o.primary_point}};
    output_len_policy[key] = o.output_len_policy;
  }
  Json caps = Json::object();
  for (const ProfileInfo& p : kProfileInfo) {
    caps[std::string(p.name)] = {{"itl_ms", p.itl_cap_ms}, {"ttft_ms", p.ttft_cap_ms}};
  }
  Json warnings = Json::array();
  for (std::string_view w : kEnvWarnings) warnings.push_back(w);

  Json doc = Json::object();
  doc["bar_metric"] = std::move(bar_metric);
  doc["bench_repeats"] = kBenchRepeats;
  doc["capacity_metric_cache_info"] = kCapacityMetricCacheInfo;
  doc["corpus_conversations"] = kCorpusConversations;
  doc["disqualification_caps"] = std::move(caps);
  doc["env_warnings"] = std::move(warnings);
  doc["higher_is_better"] = std::move(higher_is_better);
  doc["ladder_plateau_gain"] = kLadderPlateauGain;
  doc["ladder_point_target_seconds"] = kLadderPointTargetSeconds;
  doc["max_prompts_per_point"] = kMaxPromptsPerPoint;
  doc["metrics_blob_version"] = kMetricsBlobVersion;
  doc["min_output_tokens"] = kMinOutputTokens;
  doc["min_prompts_c1"] = kMinPromptsC1;
  doc["min_prompts_goodput_point"] = kMinPromptsGoodputPoint;
  doc["objective_primary"] = std::move(objective_primary);
  doc["output_len_policy"] = std::move(output_len_policy);
  doc["output_len_sigma"] = kOutputLenSigma;
  doc["pruning_margin"] = kPruningMargin;
  doc["sharegpt_max_total_tokens"] = kSharegptMaxTotalTokens;
  doc["slo"] = {{"good_fraction", kSloGoodFraction}, {"itl_ms", kSloItlMs}, {"ttft_ms", kSloTtftMs}};
  doc["slo_bisection_max_steps"] = kSloBisectionMaxSteps;
  doc["slo_version"] = kSloVersion;
  doc["suite"] = kSuite;
  doc["suite_seed"] = kSuiteSeed;
  return protocol::to_pretty(doc);
}

std::vector<std::uint32_t> ladder_concurrencies(std::uint32_t max_parallel) {
  const std::uint32_t top = max_parallel > 1 ? max_parallel : 1;
  if (max_parallel < 2) return {top};
  std::vector<std::uint32_t> rungs;
  // Powers of two below top; doubling stops at bit 31 instead of wrapping.
  for (std::uint32_t c = 1;;) {
    rungs.push_back(c);
    if ((c & 0x8000'0000U) != 0) break;
    c *= 2;
    if (c >= top) break;
  }
  if (rungs.back() != top) rungs.push_back(top);
  return rungs;
}

std::vector<std::uint32_t> progressive_order(std::uint32_t max_parallel) {
  const std::vector<std::uint32_t> ladder = ladder_concurrencies(max_parallel);
  const std::uint32_t top = ladder.empty() ? 1 : ladder.back();
  std::vector<std::uint32_t> order{1};
  if (top > 1) order.push_back(top);
  for (std::uint32_t c : ladder) {
    if (c != 1 && c != top) order.push_back(c);
  }
  return order;
}

}  // namespace bench::suite::v2
