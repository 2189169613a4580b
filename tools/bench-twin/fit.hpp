// The twin: a serving model of the engine fitted from one run (docs/twin.md).
//
// step time = base + a * (prompt tokens prefilled in the step)
//                  + b * (sequences in the step)
//                  + c * (KV tokens of the step's sequences),
// seats (the most sequences running at once), the KV cache's capacity and the
// time a request spends outside the engine before its first step.
//
// Everything here is pure: it reads the structs of run_data and returns values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_data.hpp"

namespace twin {

enum class Status { fitted, declared, open };
std::string_view name(Status s);

// One parameter of the twin. An open one has no value: the run did not pin
// it, and `basis` says why; a step term left open carries the value the fit
// held it at, seats and KV the most the run showed (`at_least`).
struct Param {
  std::optional<double> value;
  Status status = Status::open;
  std::string basis;
  std::optional<double> stderr_;
  std::optional<double> held_at;
  std::optional<double> at_least;
};

// Where a point's prompt sizes came from, best first.
enum class PromptSource { server, engine_counter, nominal, none };
std::string_view name(PromptSource s);

// One engine step as seen from the client: the gap before a piece of one
// stream, and the load of the step that piece closed.
struct StepRow {
  float gap_ms = 0;
  float prefill_tokens = 0;  // prompt tokens of the requests whose first piece this step sent
  float seqs = 0;            // sequences in the step (streams that sent a piece in it)
  float kv_tokens = 0;       // their prompts plus the pieces each had before the step
  std::uint32_t point = 0;   // index into the run's points
};

// A point's load as the rows show it.
struct PointLoad {
  std::size_t steps = 0;   // rows (one per stream per step)
  double step_weight = 0;  // the rows' weight: each step counts once
  std::optional<double> seqs_p90, seqs_max, kv_p90, prefill_max, gap_mean_ms;
  double prompt_tokens = 0;  // mean prompt tokens per request
  PromptSource prompt_source = PromptSource::none;
};

// The rows of one point and its load. `prompt_tokens`: the point's mean when
// requests do not carry their own count.
PointLoad point_rows(const Point& point, std::uint32_t point_index, std::optional<double> prompt_tokens,
                     PromptSource source, std::vector<StepRow>& rows);

// The point's prompt size and its source: the engine's own per-request counts
// (`server.prompt_tokens`), else its prompt-token counter over the point, else
// the profile's nominal size.
std::pair<std::optional<double>, PromptSource> point_prompt(const Point& point, const std::optional<double>& nominal);

struct FitOptions {
  // Fit only closed-loop points up to this concurrency (and no rate point).
  std::optional<std::uint32_t> max_concurrency;
  std::string records_name, protocol_name;
};

struct PointUse {
  int number = 0;
  std::string phase;
  std::uint32_t concurrency = 0;
  std::optional<double> rate;
  bool fitted = false;
  std::size_t requests = 0;
  PointLoad load;
  std::optional<double> engine_running_max, engine_waiting_max, engine_kv_usage_max;
};

struct Twin {
  Param base_ms, per_prefill_token_ms, per_seq_ms, per_kv_token_ms;
  std::size_t steps = 0;   // rows the step fit used
  double step_weight = 0;  // steps they stand for
  // The robust spread of the gaps around the model, the share of steps far
  // outside it, and the share of variance explained (robust weights).
  std::optional<double> residual_ms, outlier_share, mean_step_ms, r2;
  Param seats;
  Param kv_tokens;
  std::optional<double> block_size, max_model_len, kv_usage_peak;
  std::optional<std::string> kv_policy;
  Param ttft_overhead_ms;
  // Answers that end before their max_tokens at one length whatever was
  // asked: an engine (or proxy) with a cap of its own.
  std::optional<double> answer_cap;
  double short_share = 0;  // of the fitted requests, those with fewer pieces than max_tokens
  std::string answers_basis;
  PromptSource prompt_source = PromptSource::none;
  std::optional<double> prompt_tokens_mean;
  // The fitted range, for saying where a prediction leaves it.
  std::optional<std::uint32_t> concurrency_min, concurrency_max;
  std::optional<double> rate_max, seqs_max, kv_max, prefill_max;
  std::optional<std::uint32_t> fit_max_concurrency;  // the option, when given
  std::vector<PointUse> points;
  std::string records, protocol;
};

std::expected<Twin, std::string> fit(const RunData& run, const std::optional<Protocol>& protocol,
                                     const FitOptions& options);

// The modelled step time (held and open terms at their values, absent as 0).
double step_ms(const Twin& twin, double prefill_tokens, double seqs, double kv_tokens);

nlohmann::json to_json(const Twin& twin);
// Reads a twin written by to_json (for `check --twin`); the points and range
// are read too.
std::expected<Twin, std::string> from_json(const nlohmann::json& j);

// The lines of the fit's summary for people.
std::vector<std::string> describe(const Twin& twin);

}  // namespace twin
