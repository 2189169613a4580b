// `bench-twin check`: the twin's predictions against the run's measurements.
// The comparison is pure (compare, render_text, comparison_json); run_check
// adds the replay around it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fit.hpp"
#include "run_data.hpp"

namespace twin {

// The figures a point is judged on, in the order every output shows them.
struct FigureInfo {
  const char* key;    // JSON key
  const char* label;  // text header
  std::optional<double> PointFigures::*member;
};
inline constexpr FigureInfo kFigures[] = {
    {"ttft_p50_ms", "TTFT p50 ms", &PointFigures::ttft_p50_ms},
    {"ttft_p99_ms", "TTFT p99 ms", &PointFigures::ttft_p99_ms},
    {"tpot_p50_ms", "TPOT p50 ms", &PointFigures::tpot_p50_ms},
    {"tpot_p99_ms", "TPOT p99 ms", &PointFigures::tpot_p99_ms},
    {"output_throughput", "output tok/s", &PointFigures::output_throughput},
};
inline constexpr std::size_t kFigureCount = std::size(kFigures);

enum class Prediction { replayed, interpolated, none };
std::string_view name(Prediction p);

struct PointComparison {
  std::string phase;
  std::uint32_t concurrency = 0;
  std::optional<double> rate;
  bool fitted = false;  // the twin was fitted on this point
  Prediction prediction = Prediction::none;
  PointFigures measured, predicted;
  // Where the prediction leaves what the fit saw, one reason each.
  std::vector<std::string> extrapolation;
  // A silence of every stream far beyond the point's steps, in the run and
  // in the replay: the host stopped the engine or the client for that long.
  std::optional<double> measured_stall_ms, predicted_stall_ms;
};

struct Comparison {
  std::vector<PointComparison> points;
  std::optional<double> c_slo_max_measured, c_slo_max_predicted;
  std::optional<double> rate_slo_max_measured, rate_slo_max_predicted;
  bool has_rates = false;
};

// The longest time in which no stream of the point got a piece while one was
// streaming, when it is a stall: above 50 ms and ten times the p99 of the
// streams' own gaps. A host that stops the engine or the client for a while
// (a loaded machine) shows this way; no model of the engine predicts it.
std::optional<double> stall_ms(const Point& point);

// Relative error of a prediction, (predicted - measured) / measured.
std::optional<double> relative_error(const std::optional<double>& measured, const std::optional<double>& predicted);

// Matches every measured ladder, bisection and rate point (repeats measure a
// point again and are left out) with the replay's point at the same
// concurrency or rate, else interpolates between the replay's neighbours.
Comparison compare(const RunData& measured, const std::optional<Protocol>& measured_protocol, const RunData& replay,
                   const std::optional<Protocol>& replay_protocol, const Twin& twin);

std::string render_text(const Comparison& comparison, const Twin& twin);
nlohmann::json comparison_json(const Comparison& comparison, const Twin& twin);

// The job the replay runs: `job` (its baseUrl replaced, pruning dropped) or
// one rebuilt from the protocol's result line. Errors say what is missing.
std::expected<nlohmann::json, std::string> replay_job(const std::optional<nlohmann::json>& job,
                                                      const std::optional<Protocol>& protocol, const std::string& url);

// The highest concurrency of the lower half of the run's closed-loop
// concurrencies (ladder and bisection points), for --hold-out.
std::optional<std::uint32_t> hold_out_limit(const RunData& run);

struct CheckOptions {
  std::string records;
  std::optional<std::string> protocol, twin, job, json_out, twin_out, keep, corpus_dir, bench, engine_sim;
  bool hold_out = false;
  std::optional<std::uint32_t> max_concurrency;
};

// The whole check; returns the exit status.
int run_check(const CheckOptions& options, const char* argv0);

}  // namespace twin
