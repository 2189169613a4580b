/*
 * Validates a twin JSON document and copies its step-cost, seat, KV-cache, KV-policy and
 * answer-cap values onto a Config, returning one note per knob that says what it became and why.
 * apply_twin_file reads at most 4 MiB of text and hands it to apply_twin. number_member and param
 * check each member before it is used, and why formats the reason shown in each note. The order of
 * sections matters: block_size must be set before the KV token count becomes blocks, and
 * max_num_batched_tokens and max_model_len are clamped only after seats and the KV size are known.
 * An error returns at once, and knobs already assigned to the Config stay assigned.
 */
#include "twin.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace engine_sim {
namespace {

using json = nlohmann::json;

// The "format" member must equal this text exactly; any other value, or none, rejects the whole
// document.
constexpr std::string_view kFormat = "bench-twin 1";

// Shortest text of a number that reads back the same, as the notes show it.
std::string num(double x) {
  char buf[32];
  // Tries precisions from 1 upward and stops at the first whose text parses back to the same
  // double, so 0.1 prints as "0.1" and not as 17 digits; at 17 every finite double reads back
  // exactly.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, x);
    if (std::strtod(buf, nullptr) == x) break;
  }
  return buf;
}

// One parameter of the twin: {"value", "status", "basis", "held_at", "at_least"}.
struct Param {
  // Empty when the JSON member is absent or null; number_member guarantees any value present is
  // finite and >= 0.
  std::optional<double> value;
  std::string status;
  std::string basis;
  std::optional<double> held_at;
  std::optional<double> at_least;
};

// Absent or null gives an empty optional, not an error; a present member must be a finite,
// non-negative number. Errors name the member as "where.key", for example "step.base_ms".
std::expected<std::optional<double>, std::string> number_member(const json& object, const char* key,
                                                                const std::string& where) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<double>{};
  if (!it->is_number()) return std::unexpected(where + "." + key + " is not a number");
  const double x = it->get<double>();
  if (!std::isfinite(x) || x < 0) return std::unexpected(where + "." + key + " must be a finite number >= 0");
  return std::optional<double>{x};
}

// Requires an object with a string status of fitted, declared or open; a basis that is not a
// string is ignored. Only an open parameter may lack a value.
std::expected<Param, std::string> param(const json& parent, const char* key, const std::string& where) {
  const std::string path = where + "." + key;
  const auto it = parent.find(key);
  if (it == parent.end() || !it->is_object()) return std::unexpected(path + " is missing or not an object");
  Param p;
  const auto status = it->find("status");
  if (status == it->end() || !status->is_string()) return std::unexpected(path + ".status is missing");
  p.status = status->get<std::string>();
  if (p.status != "fitted" && p.status != "declared" && p.status != "open") {
    return std::unexpected(path + ".status must be fitted, declared or open, not '" + p.status + "'");
  }
  if (const auto basis = it->find("basis"); basis != it->end() && basis->is_string())
    p.basis = basis->get<std::string>();
  // Each pair points at the Param field that receives the member; the first invalid member ends
  // the parse.
  for (auto [member, out] : {std::pair{"value", &p.value}, {"held_at", &p.held_at}, {"at_least", &p.at_least}}) {
    auto x = number_member(*it, member, path);
    if (!x) return std::unexpected(x.error());
    *out = *x;
  }
  if (p.status != "open" && !p.value) return std::unexpected(path + " is " + p.status + " but has no value");
  return p;
}

// With an empty basis the reason is just the status, as in "open"; otherwise it reads "status:
// basis".
std::string why(const Param& p) { return p.basis.empty() ? p.status : p.status + ": " + p.basis; }

}  // namespace

std::expected<std::vector<std::string>, std::string> apply_twin(Config& c, const std::string& twin_json) {
  json twin;
  try {
    twin = json::parse(twin_json);
  } catch (const json::parse_error& e) {
    return std::unexpected(std::string("not JSON: ") + e.what());
  }
  // The is_object test runs first because value() is only valid on an object.
  if (!twin.is_object() || twin.value("format", "") != kFormat) {
    return std::unexpected("not a twin: its \"format\" must be \"" + std::string(kFormat) + "\"");
  }
  std::vector<std::string> notes;
  const auto step = twin.find("step");
  if (step == twin.end() || !step->is_object()) return std::unexpected("step is missing");

  // The step cost. A term the fit left open was held at a value (0) while the
  // others were fitted, so that value goes with them.
  struct Term {
    const char* key;
    double Config::*knob;
    const char* flag;
  };
  // For each term a value wins, then held_at; with neither, the Config's own value stays and the
  // note says so.
  for (const Term t : {Term{"base_ms", &Config::step_base_ms, "step_base_ms"},
                       Term{"per_seq_ms", &Config::step_per_seq_ms, "step_per_seq_ms"},
                       Term{"per_prefill_token_ms", &Config::step_per_prefill_token_ms, "step_per_prefill_token_ms"},
                       Term{"per_kv_token_ms", &Config::step_per_kv_token_ms, "step_per_kv_token_ms"}}) {
    auto p = param(*step, t.key, "step");
    if (!p) return std::unexpected(p.error());
    if (p->value) {
      c.*t.knob = *p->value;
      notes.push_back(std::string(t.flag) + " " + num(c.*t.knob) + " (" + why(*p) + ")");
    } else if (p->held_at) {
      c.*t.knob = *p->held_at;
      notes.push_back(std::string(t.flag) + " " + num(c.*t.knob) + " (" + why(*p) + "; the fit held it there)");
    } else {
      notes.push_back(std::string(t.flag) + " " + num(c.*t.knob) + " (" + why(*p) + "; engine-sim's default)");
    }
  }

  // Seats. Open: the preset's, but never fewer than the run had running at once.
  auto seats = param(twin, "seats", "twin");
  if (!seats) return std::unexpected(seats.error());
  if (seats->value) {
    // The range check runs before rounding, so 7.6 becomes 8 seats, while 0.4 is rejected instead
    // of becoming 0.
    if (*seats->value < 1 || *seats->value > 1e6) return std::unexpected("seats.value must be within 1..1000000");
    c.max_num_seqs = static_cast<std::uint32_t>(std::lround(*seats->value));
    notes.push_back("max_num_seqs " + std::to_string(c.max_num_seqs) + " (" + why(*seats) + ")");
  } else {
    // A missing at_least gives a floor of 0, which never raises the count. With at_least 12.3 and
    // 8 seats, the floor is higher, so seats become ceil(12.3) = 13.
    const double floor = std::min(seats->at_least.value_or(0.0), 1e6);
    const bool raised = floor > c.max_num_seqs;
    if (raised) c.max_num_seqs = static_cast<std::uint32_t>(std::ceil(floor));
    notes.push_back("max_num_seqs " + std::to_string(c.max_num_seqs) + " (" + why(*seats) +
                    (raised ? "; the most the run had running at once" : "; engine-sim's default") + ")");
  }
  // Every seat must be able to put at least one token into a step, so the batch budget never drops
  // below the seat count.
  if (c.max_num_batched_tokens < c.max_num_seqs) c.max_num_batched_tokens = c.max_num_seqs;
  notes.push_back("max_num_batched_tokens " + std::to_string(c.max_num_batched_tokens) +
                  " (not in the twin; engine-sim's default, at least max_num_seqs)");

  // The KV cache.
  const auto kv = twin.find("kv");
  if (kv == twin.end() || !kv->is_object()) return std::unexpected("kv is missing");
  auto tokens = param(*kv, "tokens", "kv");
  if (!tokens) return std::unexpected(tokens.error());
  auto block = number_member(*kv, "block_size", "kv");
  auto model_len = number_member(*kv, "max_model_len", "kv");
  if (!block) return std::unexpected(block.error());
  if (!model_len) return std::unexpected(model_len.error());
  // block_size is set here, before the token count below is divided by it.
  if (*block) {
    if (**block < 1 || **block > 65536) return std::unexpected("kv.block_size must be within 1..65536");
    c.block_size = static_cast<std::uint32_t>(std::lround(**block));
  }
  std::uint64_t needed_tokens = 0;
  if (tokens->value) {
    if (*tokens->value < 1 || *tokens->value > 1e12) return std::unexpected("kv.tokens.value must be within 1..1e12");
    // Rounds up to whole blocks: 1000 tokens at block_size 16 gives ceil(62.5) = 63 blocks, or
    // 1008 tokens.
    const double blocks = std::ceil(*tokens->value / c.block_size);
    // 4e9 stays below the uint32 maximum, so the cast to num_gpu_blocks cannot wrap.
    if (blocks > 4e9) return std::unexpected("kv.tokens.value is too large for engine-sim's block count");
    c.num_gpu_blocks = static_cast<std::uint32_t>(blocks);
    notes.push_back("num_gpu_blocks " + std::to_string(c.num_gpu_blocks) + " x block_size " +
                    std::to_string(c.block_size) + " = " + std::to_string(c.kv_tokens()) + " tokens (" + why(*tokens) +
                    ")");
  } else {
    // Open: the preset's cache, large enough for what the run held at once.
    if (tokens->at_least) needed_tokens = static_cast<std::uint64_t>(std::ceil(std::min(*tokens->at_least, 1e12)));
    // The cache only grows: with at_least 5000 and block_size 16 it becomes (5000 + 15) / 16 = 313
    // blocks, but a cache already that large is left as it is.
    if (needed_tokens > c.kv_tokens()) {
      c.num_gpu_blocks = static_cast<std::uint32_t>(
          std::min<std::uint64_t>((needed_tokens + c.block_size - 1) / c.block_size, 4'000'000'000ull));
    }
    notes.push_back("num_gpu_blocks " + std::to_string(c.num_gpu_blocks) + " x block_size " +
                    std::to_string(c.block_size) + " = " + std::to_string(c.kv_tokens()) + " tokens (" + why(*tokens) +
                    "; engine-sim's default, at least what the run held)");
  }
  if (*model_len) {
    // Clamping before the cast keeps the value within 1..4e9 and so inside uint32.
    c.max_model_len = static_cast<std::uint32_t>(std::clamp(std::lround(**model_len), 1l, 4'000'000'000l));
  }
  // A model length above what the KV cache holds is cut to the cache size, whether it came from
  // the twin or from the Config.
  if (c.max_model_len > c.kv_tokens()) c.max_model_len = static_cast<std::uint32_t>(c.kv_tokens());
  notes.push_back("max_model_len " + std::to_string(c.max_model_len) +
                  (*model_len ? " (the engine's)" : " (engine-sim's default, at most the KV cache)"));
  // A policy that is absent or not a string keeps the Config's; any other string is an error.
  if (const auto policy = kv->find("policy"); policy != kv->end() && policy->is_string()) {
    const auto name = policy->get<std::string>();
    if (name == "reserve") {
      c.kv_policy = KvPolicy::Reserve;
    } else if (name == "lazy") {
      c.kv_policy = KvPolicy::Lazy;
    } else {
      return std::unexpected("kv.policy must be reserve or lazy, not '" + name + "'");
    }
    notes.push_back("kv_policy " + name + " (the twin's)");
  } else {
    notes.push_back(std::string("kv_policy ") + (c.kv_policy == KvPolicy::Lazy ? "lazy" : "reserve") +
                    " (not in the twin; engine-sim's default)");
  }
  // Answers: an engine that ended them at one length whatever max_tokens asked.
  if (const auto answers = twin.find("answers"); answers != twin.end() && answers->is_object()) {
    // The cap is optional; a present one is checked like every other number member.
    auto cap = number_member(*answers, "cap", "answers");
    if (!cap) return std::unexpected(cap.error());
    const std::string basis = answers->value("basis", std::string());
    // With neither a cap nor a basis, the section adds no note.
    if (*cap) {
      if (**cap < 1 || **cap > 4e9) return std::unexpected("answers.cap must be within 1..4e9");
      c.max_output_tokens = static_cast<std::uint32_t>(std::lround(**cap));
      notes.push_back("max_output_tokens " + std::to_string(*c.max_output_tokens) + " (" + basis + ")");
    } else if (!basis.empty()) {
      notes.push_back("answers as long as max_tokens asks (" + basis + ")");
    }
  }
  return notes;
}

std::expected<std::vector<std::string>, std::string> apply_twin_file(Config& config, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The message includes the text of errno as the failed open left it.
  if (!in) return std::unexpected("--twin: cannot read '" + path + "': " + std::strerror(errno));
  // 4 << 20 bytes is 4 MiB.
  constexpr std::size_t kMax = 4u << 20;
  // Reading one byte more than the limit is how an oversized file is told apart from one of
  // exactly 4 MiB.
  std::string text(kMax + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // gcount trims the buffer to the bytes actually read, so a short file leaves no trailing zeros.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMax) return std::unexpected("--twin: '" + path + "' is larger than 4 MiB");
  auto notes = apply_twin(config, text);
  // The file's path is put before apply_twin's message so the error names the file.
  if (!notes) return std::unexpected("--twin: '" + path + "': " + notes.error());
  return notes;
}

}  // namespace engine_sim
