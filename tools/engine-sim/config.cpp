/*
 * Builds the simulator's Config from named presets, an optional twin file and command-line flags,
 * checks it, and renders the usage text. parse_args first looks for --preset and --twin anywhere
 * among the arguments and applies them in that order. It then walks the arguments left to right,
 * and each flag name is looked up in one static table whose Setter closures parse the value and
 * write a single Config member. Numbers go through parse_number, which rejects partial parses and,
 * for floating types, negative or non-finite values. validate checks ranges and cross-field limits
 * on a finished Config, and usage_text lists the same table, so the help matches what is accepted.
 */
#include "config.hpp"

#include "twin.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <string_view>

namespace engine_sim {
namespace {

Config fast_preset() {
  Config c;  // the member defaults are the fast preset
  return c;
}

// An 8B dense model in BF16 on one H100-class GPU (80 GB HBM3), figures
// calibrated in docs/engine-sim.md.
Config llama_8b_h100_preset() {
  // Holds 27000 × 16 = 432000 KV tokens, well above max_model_len 131072, so validate's
  // one-sequence check passes. The batched-token budget of 8192 also stays above the 256 seats.
  Config c;
  c.preset = "llama-8b-h100";
  c.model = "llama-3.1-8b-instruct";
  c.max_model_len = 131072;
  c.block_size = 16;
  c.num_gpu_blocks = 27000;
  c.max_num_seqs = 256;
  c.max_num_batched_tokens = 8192;
  c.step_base_ms = 5.8;
  c.step_per_seq_ms = 0.5;
  c.step_per_prefill_token_ms = 0.03;
  return c;
}

// The fast engine with room for only 32 running sequences: beyond 32 streams
// requests wait for a slot, so TTFT grows with concurrency while TPOT stays
// small. The SLO then breaks on TTFT between 32 and 128 streams, inside a
// ladder that still finishes in about two minutes (the main job's demo).
Config queueing_preset() {
  Config c;
  c.preset = "queueing";
  c.model = "engine-sim-queueing";
  c.max_num_seqs = 32;
  c.step_base_ms = 0.3;
  c.step_per_seq_ms = 0.015;
  return c;
}

// The queueing engine's speed with seats to spare but a KV cache of 16 384
// tokens (one max_model_len sequence, about 32 requests of 256 + 256 tokens),
// handed out lazily: past that, sequences run out of blocks mid-answer and
// the newest are preempted and recomputed, as on an engine short of memory.
Config kv_pressure_preset() {
  // Starts from the queueing preset so it inherits its step costs. Raising max_num_seqs back to
  // 256 removes the seat limit, which leaves the small KV cache with lazy allocation as the
  // constraint.
  Config c = queueing_preset();
  c.preset = "kv-pressure";
  c.model = "engine-sim-kv-pressure";
  c.max_num_seqs = 256;
  c.num_gpu_blocks = 1024;
  c.kv_policy = KvPolicy::Lazy;
  return c;
}

// An 8B model on an H100 as in llama-8b-h100, with the prefix cache on (as
// vLLM runs by default): prompts that share a long prefix prefill only what
// follows it, so their TTFT drops to a fraction.
Config prefix_cache_preset() {
  // Keeps every llama-8b-h100 figure. Only the name and the prefix-cache switch differ, so runs of
  // the two presets compare the cache alone.
  Config c = llama_8b_h100_preset();
  c.preset = "prefix-cache";
  c.model = "engine-sim-prefix-cache";
  c.prefix_cache = true;
  return c;
}

// from_chars must consume the whole text: "12x" stops at 'x' and is rejected, and empty text is
// rejected too. A value out of T's range gives a nonzero errc, so overflow also ends up in the
// error branch.
template <typename T>
std::expected<T, std::string> parse_number(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end || text.empty()) {
    return std::unexpected("not a valid number: '" + std::string(text) + "'");
  }
  if constexpr (std::is_floating_point_v<T>) {
    // from_chars accepts spellings such as "inf" and "nan" for floating types, so finiteness is
    // checked here in addition to the sign.
    if (!std::isfinite(value) || value < 0) {
      return std::unexpected("must be a finite number >= 0");
    }
  }
  return value;
}

using Setter = std::function<std::expected<void, std::string>(Config&, std::string_view)>;

// One row drives both parsing in parse_args and the help line in usage_text. An empty metavar
// marks a switch that must appear without "=value".
struct Flag {
  std::string_view name;
  std::string_view metavar;  // empty: a switch without a value
  std::string_view help;
  Setter set;
};

// Writes through a pointer to member, so one template serves every numeric field. On a parse error
// the member is left unchanged and the message is passed up for parse_args to prefix with the flag
// name.
template <typename T>
Setter number(T Config::*member) {
  return [member](Config& c, std::string_view v) -> std::expected<void, std::string> {
    auto n = parse_number<T>(v);
    if (!n) return std::unexpected(n.error());
    c.*member = *n;
    return {};
  };
}

// Engages the optional member, which keeps "flag given with a value" distinct from "never given".
// Because of that, validate can reject an explicit 0 for --max-output-tokens while letting the
// unset case through.
template <typename T>
Setter optional_number(std::optional<T> Config::*member) {
  return [member](Config& c, std::string_view v) -> std::expected<void, std::string> {
    auto n = parse_number<T>(v);
    if (!n) return std::unexpected(n.error());
    c.*member = *n;
    return {};
  };
}

// Copies the view into an owned string, because the view points into the argument vector passed to
// parse_args.
Setter text(std::string Config::*member) {
  return [member](Config& c, std::string_view v) -> std::expected<void, std::string> {
    c.*member = std::string(v);
    return {};
  };
}

// Ignores any value. The switch table guarantees none is passed, since a switch with "=value" is
// refused before the setter runs.
Setter on(bool Config::*member) {
  return [member](Config& c, std::string_view) -> std::expected<void, std::string> {
    c.*member = true;
    return {};
  };
}

// Lets a later flag undo a switch that a preset or twin turned on, as --no-prefix-cache does for
// the prefix-cache preset.
Setter off(bool Config::*member) {
  return [member](Config& c, std::string_view) -> std::expected<void, std::string> {
    c.*member = false;
    return {};
  };
}

// A function-local static, built once on first use; C++ makes that initialisation thread-safe. The
// order of the rows is the order of the help lines.
const std::vector<Flag>& flags() {
  static const std::vector<Flag> table = {
      {"--host", "ADDR", "IPv4 or IPv6 literal to listen on (default 127.0.0.1)", text(&Config::host)},
      {"--port", "N", "TCP port; 0 picks a free one (default 8000)", number(&Config::port)},
      {"--threads", "N", "HTTP I/O threads (default 2)", number(&Config::threads)},
      {"--model", "NAME", "served model name (preset default)", text(&Config::model)},
      {"--strict-model", "", "refuse requests naming another model with 404", on(&Config::strict_model)},
      {"--trace", "FILE", "write one JSON line per request to FILE",
       [](Config& c, std::string_view v) -> std::expected<void, std::string> {
         c.trace_path = std::string(v);
         return {};
       }},
      {"--api-key", "KEY",
       "require \"Authorization: Bearer KEY\" on every endpoint but /health, else 401 (default: "
       "$ENGINE_SIM_API_KEY, else none)",
       [](Config& c, std::string_view v) -> std::expected<void, std::string> {
         // Setting the key here engages the optional, so apply_api_key_env will not replace it
         // with the environment value. An empty value ("--api-key=") is stored and then refused by
         // validate.
         c.api_key = std::string(v);
         return {};
       }},
      {"--max-body-bytes", "N", "largest accepted request body; larger gets 413 (default 16 MiB)",
       number(&Config::max_body_bytes)},
      {"--idle-timeout-s", "S", "close keep-alive connections idle this long (default 120)",
       number(&Config::idle_timeout_s)},
      {"--max-model-len", "N", "longest sequence (prompt + output) in tokens", number(&Config::max_model_len)},
      {"--block-size", "N", "tokens per KV-cache block", number(&Config::block_size)},
      {"--num-gpu-blocks", "N", "KV-cache blocks", number(&Config::num_gpu_blocks)},
      {"--max-num-seqs", "N", "most requests running at once", number(&Config::max_num_seqs)},
      {"--max-num-batched-tokens", "N", "token budget of one step (decodes + prefill chunks)",
       number(&Config::max_num_batched_tokens)},
      {"--kv-policy", "NAME",
       "reserve (default): KV blocks for prompt + max_tokens at admission, no preemption; lazy: blocks "
       "as sequences grow, the newest running sequence preempted and recomputed when they run out",
       [](Config& c, std::string_view v) -> std::expected<void, std::string> {
         // Exact, case-sensitive comparison, so "Lazy" is reported as an error.
         if (v == "reserve") {
           c.kv_policy = KvPolicy::Reserve;
         } else if (v == "lazy") {
           c.kv_policy = KvPolicy::Lazy;
         } else {
           return std::unexpected("must be reserve or lazy, not '" + std::string(v) + "'");
         }
         return {};
       }},
      {"--prefix-cache", "",
       "keep full prompt blocks by content hash in the KV cache (LRU) and skip their prefill when a prompt "
       "starts with them",
       on(&Config::prefix_cache)},
      {"--no-prefix-cache", "", "turn the prefix cache off (the prefix-cache preset turns it on)",
       off(&Config::prefix_cache)},
      {"--step-base-ms", "MS", "fixed cost of one step", number(&Config::step_base_ms)},
      {"--step-per-seq-ms", "MS", "cost of each sequence in the step's batch", number(&Config::step_per_seq_ms)},
      {"--step-per-prefill-token-ms", "MS", "cost of each prompt token prefilled in the step",
       number(&Config::step_per_prefill_token_ms)},
      {"--step-per-kv-token-ms", "MS",
       "cost of each token in the KV cache of the step's sequences (attention; default 0)",
       number(&Config::step_per_kv_token_ms)},
      {"--jitter", "FRAC", "random relative step-time jitter, uniform in [-FRAC, +FRAC] (default 0)",
       number(&Config::jitter)},
      {"--seed", "N", "seed of token texts, answer lengths and jitter (default 0)", number(&Config::seed)},
      {"--bytes-per-token", "N", "prompt bytes per estimated token (default 4)", number(&Config::bytes_per_token)},
      {"--image-tokens", "N", "prompt tokens added per image (default 576)", number(&Config::image_tokens)},
      {"--natural-len", "N", "mean answer length when ignore_eos is not set (default 128)",
       number(&Config::natural_len)},
      {"--refuse-images", "", "answer any image request with 422", on(&Config::refuse_images)},
      {"--error-status", "CODE", "HTTP status of injected errors (default 500)", number(&Config::error_status)},
      {"--error-share", "FRAC", "refuse this evenly spaced share of completion requests", number(&Config::error_share)},
      {"--error-after", "N", "refuse every completion request after the first N",
       optional_number(&Config::error_after)},
      {"--first-token-delay-ms", "MS", "silence after the response head before the request is scheduled",
       number(&Config::first_token_delay_ms)},
      {"--drop-after-tokens", "N", "close the connection abruptly after sending N tokens",
       optional_number(&Config::drop_after_tokens)},
      {"--stall-after-tokens", "N", "send N tokens, then nothing while the connection stays open",
       optional_number(&Config::stall_after_tokens)},
      {"--max-output-tokens", "N",
       "end every answer normally after at most N tokens, min_tokens and ignore_eos notwithstanding",
       optional_number(&Config::max_output_tokens)},
      {"--slow-head-ms", "MS", "delay before the status line of a completion response", number(&Config::slow_head_ms)},
  };
  return table;
}

}  // namespace

// Kept by hand in step with the branches of preset(); a name added to one and not the other either
// goes unlisted or fails as unknown.
std::vector<std::string> preset_names() { return {"fast", "llama-8b-h100", "queueing", "kv-pressure", "prefix-cache"}; }

// Unknown names give nullopt, which parse_args turns into an error that points at --list-presets.
std::optional<Config> preset(const std::string& name) {
  if (name == "fast") return fast_preset();
  if (name == "llama-8b-h100") return llama_8b_h100_preset();
  if (name == "queueing") return queueing_preset();
  if (name == "kv-pressure") return kv_pressure_preset();
  if (name == "prefix-cache") return prefix_cache_preset();
  return std::nullopt;
}

std::expected<ParseOutcome, std::string> parse_args(const std::vector<std::string>& args) {
  ParseOutcome out;
  // The value of a whole-word option wherever it stands (--name VALUE or --name=VALUE).
  const auto find_value = [&](std::string_view flag) -> std::expected<std::optional<std::string>, std::string> {
    std::optional<std::string> value;
    for (std::size_t i = 0; i < args.size(); ++i) {
      std::string_view a = args[i];
      if (a == flag) {
        if (i + 1 >= args.size()) return std::unexpected(std::string(flag) + ": missing value");
        value = args[++i];
      } else if (a.starts_with(flag) && a.size() > flag.size() && a[flag.size()] == '=') {
        value = std::string(a.substr(flag.size() + 1));
      }
    }
    return value;
  };
  // The preset is applied first wherever it stands, then a twin over it, so
  // that every other flag overrides both.
  auto name = find_value("--preset");
  if (!name) return std::unexpected(name.error());
  if (*name) {
    auto p = preset(**name);
    if (!p) return std::unexpected("--preset: unknown preset '" + **name + "' (try --list-presets)");
    // The preset replaces the whole config that ParseOutcome started with, which is why it must
    // come before the twin and the flag loop.
    out.config = *p;
  }
  auto twin = find_value("--twin");
  if (!twin) return std::unexpected(twin.error());
  if (*twin) {
    // The twin file edits the config on top of the preset. Its notes are kept in the outcome for
    // the caller to report.
    auto notes = apply_twin_file(out.config, **twin);
    if (!notes) return std::unexpected(notes.error());
    out.twin_notes = std::move(*notes);
  }
  // A single ordered pass. --help and --list-presets return at once, so "--help --bogus" prints
  // help, while "--bogus --help" fails on the unknown option first.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--help" || a == "-h") {
      out.action = ParseOutcome::Action::Help;
      return out;
    }
    if (a == "--list-presets") {
      out.action = ParseOutcome::Action::ListPresets;
      return out;
    }
    std::string_view key = a;
    std::optional<std::string_view> inline_value;
    // The split happens only for "--" arguments containing '=', at the first '='. "--model=a=b"
    // therefore gives the value "a=b", and "-h=1" stays whole and is reported as unknown.
    if (auto eq = a.find('='); a.starts_with("--") && eq != std::string_view::npos) {
      key = a.substr(0, eq);
      inline_value = a.substr(eq + 1);
    }
    // These were already applied above; here only the separate value argument is skipped.
    // find_value has already proved that this value exists.
    if (key == "--preset" || key == "--twin") {
      if (!inline_value) ++i;
      continue;
    }
    // A linear scan of the table that keeps the last matching row.
    const Flag* flag = nullptr;
    for (const auto& f : flags()) {
      if (f.name == key) flag = &f;
    }
    // Bare words that are not flags also land here, so positional arguments are refused.
    if (!flag) return std::unexpected("unknown option '" + std::string(a) + "' (see --help)");
    std::string_view value;
    if (!flag->metavar.empty()) {
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size()) {
        // The next argument is taken as the value even if it looks like a flag: "--model --port"
        // sets the model name to "--port".
        value = args[++i];
      } else {
        return std::unexpected(std::string(key) + ": missing value");
      }
    } else if (inline_value) {
      return std::unexpected(std::string(key) + " takes no value");
    }
    // Setters run in argument order on the same config, so a repeated flag ends with its last
    // value.
    if (auto r = flag->set(out.config, value); !r) {
      return std::unexpected(std::string(key) + ": " + r.error());
    }
  }
  return out;
}

// The environment is consulted only when no --api-key was given, and an empty variable counts as
// unset.
void apply_api_key_env(Config& config, const char* env_value) {
  if (!config.api_key && env_value != nullptr && *env_value != '\0') config.api_key = std::string(env_value);
}

// The checks run in a fixed order, and the first one that fails is the only message returned.
std::expected<void, std::string> validate(const Config& c) {
  // The key itself is never quoted: it would end up in logs.
  if (c.api_key && (c.api_key->empty() || std::any_of(c.api_key->begin(), c.api_key->end(), [](char ch) {
                      const auto u = static_cast<unsigned char>(ch);
                      // Rejects space, C0 controls and DEL, which would break a "Bearer KEY"
                      // header. Bytes 0x80 and above are allowed.
                      return u <= 0x20 || u == 0x7f;
                    }))) {
    return std::unexpected("the API key must be non-empty, without spaces or control characters");
  }
  if (c.threads == 0 || c.threads > 256) return std::unexpected("--threads must be within 1..256");
  if (c.max_model_len == 0) return std::unexpected("--max-model-len must be at least 1");
  if (c.block_size == 0 || c.num_gpu_blocks == 0) {
    return std::unexpected("--block-size and --num-gpu-blocks must be at least 1");
  }
  if (c.max_num_seqs == 0) return std::unexpected("--max-num-seqs must be at least 1");
  // With this limit, a step in which every seat decodes one token still fits the token budget.
  if (c.max_num_batched_tokens < c.max_num_seqs) {
    return std::unexpected("--max-num-batched-tokens must be at least --max-num-seqs");
  }
  // For example, 1024 blocks × 16 = 16384 tokens passes with max_model_len 16384 but fails with
  // 32768.
  if (c.kv_tokens() < c.max_model_len) {
    return std::unexpected("the KV cache (--num-gpu-blocks x --block-size = " + std::to_string(c.kv_tokens()) +
                           " tokens) must hold one sequence of --max-model-len = " + std::to_string(c.max_model_len) +
                           " tokens");
  }
  if (c.bytes_per_token == 0) return std::unexpected("--bytes-per-token must be at least 1");
  if (c.natural_len == 0) return std::unexpected("--natural-len must be at least 1");
  // The comparison holds only when the optional is engaged and equals 0; an unset limit passes.
  if (c.max_output_tokens == 0u) return std::unexpected("--max-output-tokens must be at least 1");
  // parse_number already rules out negative values, and keeping jitter below 1 leaves the smallest
  // relative factor, 1 − jitter, above zero.
  if (c.jitter >= 1.0) return std::unexpected("--jitter must be below 1");
  if (c.error_share > 1.0) return std::unexpected("--error-share must be within [0, 1]");
  if (c.error_status < 400 || c.error_status > 599) {
    return std::unexpected("--error-status must be an HTTP error status (400-599)");
  }
  // Negative values cannot arrive through parse_number, so in practice this catches an explicit 0.
  if (c.idle_timeout_s <= 0) return std::unexpected("--idle-timeout-s must be above 0");
  return {};
}

// The hand-written lines cover the flags that parse_args handles itself; every line after them
// comes from the table.
std::string usage_text() {
  std::string s =
      "Usage: engine-sim [--preset NAME] [OPTIONS]\n"
      "\n"
      "A continuous-batching LLM serving simulator with an OpenAI-compatible HTTP API\n"
      "(POST /v1/completions, POST /v1/chat/completions, GET /v1/models, GET /metrics,\n"
      "GET /health). The first line on standard output is \"listening on http://HOST:PORT\".\n"
      "SIGINT or SIGTERM stops it cleanly.\n"
      "\n"
      "  --preset NAME                  fast (default), llama-8b-h100, queueing, kv-pressure or\n"
      "                                 prefix-cache; applied first\n"
      "  --twin FILE                    the serving model bench-twin fitted from a run (step cost,\n"
      "                                 seats, KV cache); applied after the preset, before the\n"
      "                                 other flags; what it set is written to standard error\n"
      "  --list-presets                 print the presets' knobs and exit\n"
      "  -h, --help                     print this text and exit\n";
  for (const auto& f : flags()) {
    std::string left = "  " + std::string(f.name);
    if (!f.metavar.empty()) left += " " + std::string(f.metavar);
    // Pads names to column 33 to line up with the help column of the hand-written lines. A longer
    // name keeps two spaces, so its help starts further right instead of being cut.
    if (left.size() < 33)
      left.resize(33, ' ');
    else
      left += "  ";
    s += left + std::string(f.help) + "\n";
  }
  return s;
}

}  // namespace engine_sim
