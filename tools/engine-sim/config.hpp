// engine-sim configuration: presets and command-line flags.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace engine_sim {

// How the KV cache is handed out. Reserve: a request takes blocks for its
// whole sequence (prompt + max_tokens) when admitted, so it never runs short.
// Lazy: blocks are taken as the sequence grows; when none is left the newest
// running sequence is preempted and recomputed later.
enum class KvPolicy { Reserve, Lazy };

// Every knob of the serving model and of the fault injection. A preset fills
// all of them; each flag then overrides one.
struct Config {
  std::string preset = "fast";

  // Operation.
  std::string host = "127.0.0.1";
  std::uint16_t port = 8000;
  unsigned threads = 2;
  std::string model = "engine-sim-fast";
  bool strict_model = false;
  std::optional<std::string> trace_path;
  std::uint64_t max_body_bytes = 16ull << 20;
  double idle_timeout_s = 120.0;
  // When set, every endpoint but /health requires "Authorization: Bearer KEY".
  std::optional<std::string> api_key;

  // Engine shape.
  std::uint32_t max_model_len = 16384;
  std::uint32_t block_size = 16;
  std::uint32_t num_gpu_blocks = 16384;
  std::uint32_t max_num_seqs = 256;
  std::uint32_t max_num_batched_tokens = 8192;
  KvPolicy kv_policy = KvPolicy::Reserve;
  // Keep full prompt blocks by the hash of their content and skip the prefill
  // of those a new request's prompt starts with (vLLM's automatic prefix caching).
  bool prefix_cache = false;

  // Step cost: base + per_seq * batch + per_prefill_token * prefill tokens
  // + per_kv_token * the KV tokens of the step's sequences.
  double step_base_ms = 0.15;
  double step_per_seq_ms = 0.05;
  double step_per_prefill_token_ms = 0.0002;
  double step_per_kv_token_ms = 0.0;
  double jitter = 0.0;  // relative, uniform in [-jitter, +jitter]
  std::uint64_t seed = 0;

  // Prompt token estimate.
  std::uint32_t bytes_per_token = 4;
  std::uint32_t image_tokens = 576;
  // Mean natural answer length when the client does not set ignore_eos.
  std::uint32_t natural_len = 128;

  // Faults on demand.
  bool refuse_images = false;
  unsigned error_status = 500;
  double error_share = 0.0;
  std::optional<std::uint64_t> error_after;
  double first_token_delay_ms = 0.0;
  std::optional<std::uint32_t> drop_after_tokens;
  std::optional<std::uint32_t> stall_after_tokens;
  // Every answer ends normally after at most this many tokens, whatever
  // min_tokens and ignore_eos ask: an engine that ignores them.
  std::optional<std::uint32_t> max_output_tokens;
  double slow_head_ms = 0.0;

  std::uint64_t kv_tokens() const { return std::uint64_t{num_gpu_blocks} * block_size; }
};

// What parse_args asks the caller to do.
struct ParseOutcome {
  enum class Action { Run, Help, ListPresets } action = Action::Run;
  Config config;
  // With --twin: one line per knob the twin set, saying where its value came
  // from (the caller prints them on standard error).
  std::vector<std::string> twin_notes;
};

// Names of the built-in presets, in the order --list-presets prints them.
std::vector<std::string> preset_names();

// The preset's configuration, or nothing for an unknown name.
std::optional<Config> preset(const std::string& name);

// Parses argv (without the program name). Errors are one-line messages.
std::expected<ParseOutcome, std::string> parse_args(const std::vector<std::string>& args);

// ENGINE_SIM_API_KEY's value (null when unset) becomes the API key unless
// --api-key gave one; an empty value counts as unset.
void apply_api_key_env(Config& config, const char* env_value);

// Checks the cross-field rules (KV cache holds a full-length sequence, ...).
std::expected<void, std::string> validate(const Config& config);

std::string usage_text();

}  // namespace engine_sim
