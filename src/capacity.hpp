#pragma once
// The engine's KV capacity: its cache layout from the metrics page (the
// labels of the cache metric, read through the metrics-text reader's
// line-level access), its maximum sequence length from the model list, and
// what they give: the tokens the cache holds, the maximum-length sequences
// and the profile's nominal requests that fit. Pure: the capacity phase
// fetches the pages; nothing here fails, missing data leaves figures absent.

#include <optional>
#include <string>
#include <string_view>

#include "suite/v2/mod.hpp"

namespace bench::capacity {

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

// The labels `num_gpu_blocks` and `block_size` of the first line that begins
// with the cache metric's name ("vllm:cache_config_info"; a name that goes on
// after it counts too), whatever else the page holds. Each label is tried
// after "{" and then after ","; a value counts when it is a number, finite
// and above 0.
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
double tokens_per_request(suite::v2::LoadProfile profile);
KvCapacity compute_kv_capacity(const CapacityInputs& inputs, std::optional<double> tokens_per_request);

}  // namespace bench::capacity
