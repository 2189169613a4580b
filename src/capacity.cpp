#include "capacity.hpp"

#include <cmath>

#include "jsonval.hpp"
#include "prom_text.hpp"

namespace bench::capacity {

namespace {

namespace v2 = suite::v2;

// A label of the cache metric's line: the first occurrence after "{", else
// the first after ","; a value that is no number above 0 counts as none.
std::optional<double> label_value(std::string_view line, std::string_view label) {
  for (const char opener : {'{', ','}) {
    const auto text = prom::raw_label_value(line, opener, label);
    if (!text) continue;
    const auto value = prom::parse_number(*text);
    if (value && std::isfinite(*value) && *value > 0.0) return value;
  }
  return std::nullopt;
}

}  // namespace

CacheConfigInfo parse_cache_config_info(std::string_view metrics_text) {
  const auto line = prom::first_line_starting_with(metrics_text, v2::kCapacityMetricCacheInfo);
  if (!line) return {};
  return {label_value(*line, "num_gpu_blocks"), label_value(*line, "block_size")};
}

std::optional<double> parse_max_model_len(std::string_view body) {
  const Json doc = Json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto data = doc.find("data");
  if (data == doc.end() || !data->is_array() || data->empty()) return std::nullopt;
  const auto len = jsonval::num(data->front(), "max_model_len");
  if (!len || !(*len > 0.0)) return std::nullopt;
  return len;
}

bool llamacpp_metrics(std::string_view metrics_text) {
  return prom::first_line_starting_with(metrics_text, "llamacpp:").has_value();
}

LlamacppProps parse_llamacpp_props(std::string_view body) {
  LlamacppProps out;
  const Json doc = Json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  // Counts: whole, above 0, and small enough that their product stays exact.
  const auto count = [](std::optional<double> x) -> std::optional<double> {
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
  if (!props.total_slots || !props.slot_context) return out;
  out.num_gpu_blocks = *props.total_slots * *props.slot_context;
  out.block_size = 1.0;
  out.max_model_len = props.slot_context;
  return out;
}

double tokens_per_request(suite::v2::LoadProfile profile) {
  const auto& info = v2::info(profile);
  return static_cast<double>(info.nominal_prompt_tokens) + static_cast<double>(info.nominal_output_tokens);
}

KvCapacity compute_kv_capacity(const CapacityInputs& inputs, std::optional<double> tokens_per_request) {
  KvCapacity out;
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
  if (positive(inputs.max_model_len)) out.kv_capacity = finite(std::floor(tokens / *inputs.max_model_len));
  if (positive(tokens_per_request)) out.seats_at_profile = finite(std::floor(tokens / *tokens_per_request));
  return out;
}

}  // namespace bench::capacity
