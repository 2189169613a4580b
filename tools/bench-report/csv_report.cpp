#include <algorithm>
#include <array>
#include <functional>

#include <nlohmann/json.hpp>

#include "report.hpp"

namespace report {
namespace {

// The point summary's figures, in a fixed order so the header never depends on the data.
constexpr std::array<std::string_view, 20> kSummaryColumns = {
    "completed",          "duration_s",      "mean_ttft_ms",        "median_ttft_ms",
    "p99_ttft_ms",        "mean_itl_ms",     "median_itl_ms",       "p99_itl_ms",
    "mean_tpot_ms",       "median_tpot_ms",  "p99_tpot_ms",         "mean_e2el_ms",
    "median_e2el_ms",     "p99_e2el_ms",     "output_throughput",   "total_token_throughput",
    "request_throughput", "request_goodput", "total_output_tokens", "avg_power_w"};

constexpr const char* kHistograms[] = {"ttft", "queue", "prefill", "decode", "e2e", "itl"};

std::string quote(std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
  std::string out = "\"";
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The number as the protocol line writes it; absent is an empty field.
std::string number(const std::optional<double>& x) { return x ? nlohmann::json(*x).dump() : std::string(); }
std::string count(std::uint64_t x) { return std::to_string(x); }

// Column groups that only some runs have. A group is written when one of the
// runs has its figures, so the CSV of runs without them keeps its old layout.
struct Group {
  std::vector<std::string> names;
  std::function<bool(const Run&)> present;
  std::function<std::vector<std::string>(const Point&)> fields;
};

const std::vector<Group>& groups() {
  static const std::vector<Group> all = [] {
    std::vector<Group> g;
    // The harness's own lag against the kernel's stamps, from the records.
    g.push_back({{"reads", "unstamped_reads", "unstamped_share", "lag_p50_ms", "lag_p99_ms", "lag_max_ms", "pieces",
                  "coalesced_pieces", "coalesced_share"},
                 [](const Run& run) {
                   return std::any_of(run.records.begin(), run.records.end(),
                                      [](const PointRecords& r) { return r.timing.has_value(); });
                 },
                 [](const Point& p) -> std::vector<std::string> {
                   if (!p.recorded || !p.recorded->timing) return std::vector<std::string>(9);
                   const Timing& t = *p.recorded->timing;
                   return {count(t.reads),         count(t.unstamped_reads), number(t.unstamped_share),
                           number(t.lag_p50_ms),   number(t.lag_p99_ms),     number(t.lag_max_ms),
                           count(t.pieces),        count(t.coalesced_pieces), number(t.coalesced_share)};
                 }});
    // The engine's own figures, from the records.
    std::vector<std::string> engine = {
        "engine_ttft_client_ms",   "engine_ttft_outside_ms", "engine_ttft_server_ms",
        "engine_queue_ms",         "engine_prefill_ms",      "engine_running_mean",
        "engine_running_max",      "engine_waiting_mean",    "engine_waiting_max",
        "engine_kv_usage_mean",    "engine_kv_usage_max",    "engine_preemptions",
        "engine_prefix_cache_hit_rate", "engine_prompt_tokens_per_s", "engine_generation_tokens_per_s",
        "engine_completed",        "engine_harness_completed", "engine_scrapes",
        "engine_failed_scrapes"};
    for (const char* h : kHistograms) {
      for (const char* q : {"count", "mean_ms", "p50_ms", "p90_ms", "p99_ms"}) {
        engine.push_back(std::string("engine_") + h + "_" + q);
      }
    }
    engine.emplace_back("engine_diagnosis");
    const std::size_t width = engine.size();
    g.push_back({std::move(engine),
                 [](const Run& run) {
                   return std::any_of(run.records.begin(), run.records.end(),
                                      [](const PointRecords& r) { return r.engine.has_value(); });
                 },
                 [width](const Point& p) -> std::vector<std::string> {
                   if (!p.recorded || !p.recorded->engine) return std::vector<std::string>(width);
                   const EngineFigures& e = *p.recorded->engine;
                   const auto mean = [](const std::optional<MeanMax>& m) {
                     return m ? number(m->mean) : std::string();
                   };
                   const auto max = [](const std::optional<MeanMax>& m) { return m ? number(m->max) : std::string(); };
                   std::vector<std::string> f = {
                       number(e.client_ms),    number(e.outside_ms),
                       number(e.server_ms),    number(e.queue_ms),
                       number(e.prefill_ms),   mean(e.running),
                       max(e.running),         mean(e.waiting),
                       max(e.waiting),         mean(e.kv_usage),
                       max(e.kv_usage),        number(e.preemptions),
                       number(e.prefix_cache_hit_rate), number(e.prompt_tokens_per_s),
                       number(e.generation_tokens_per_s), number(e.completed),
                       count(e.harness_completed), count(e.scrapes),
                       count(e.failed_scrapes)};
                   for (const char* h : kHistograms) {
                     const auto it = e.histograms.find(h);
                     if (it == e.histograms.end()) {
                       f.insert(f.end(), 5, std::string());
                       continue;
                     }
                     const EngineHistogram& x = it->second;
                     f.push_back(count(x.count));
                     for (const auto& v : {x.mean_ms, x.p50_ms, x.p90_ms, x.p99_ms}) f.push_back(number(v));
                   }
                   f.push_back(e.diagnosis ? quote(*e.diagnosis) : std::string());
                   return f;
                 }});
    // The engine's own clock where it has no histograms (llama.cpp): the TTFT
    // split by its answers, its counters' times, the estimated queue.
    g.push_back(
        {{"engine_answers", "engine_answer_prompt_mean_ms", "engine_answer_prompt_p50_ms",
          "engine_answer_prompt_p99_ms", "engine_answer_outside_mean_ms", "engine_answer_outside_p50_ms",
          "engine_answer_outside_p99_ms", "engine_answer_tpot_mean_ms", "engine_answer_tpot_p50_ms",
          "engine_answer_tpot_p99_ms", "engine_prefill_seconds", "engine_prefill_ms_per_token", "engine_decode_seconds",
          "engine_decode_ms_per_token", "engine_seqs_per_decode", "engine_queue_estimate_ms"},
         [](const Run& run) {
           return std::any_of(run.records.begin(), run.records.end(),
                              [](const PointRecords& r) { return r.engine && r.engine->own_clock(); });
         },
         [](const Point& p) -> std::vector<std::string> {
           if (!p.recorded || !p.recorded->engine) return std::vector<std::string>(16);
           const EngineFigures& e = *p.recorded->engine;
           std::vector<std::string> f;
           const auto spread = [&](const std::optional<Spread3>& s) {
             for (const auto& v : {s ? std::optional(s->mean) : std::nullopt, s ? std::optional(s->p50) : std::nullopt,
                                   s ? std::optional(s->p99) : std::nullopt}) {
               f.push_back(number(v));
             }
           };
           const auto& a = e.answers;
           f.push_back(a ? count(a->requests) : std::string());
           spread(a ? std::optional(a->prompt_ms) : std::nullopt);
           spread(a ? std::optional(a->outside_ms) : std::nullopt);
           spread(a ? a->tpot_ms : std::nullopt);
           for (const auto& v : {e.prefill_seconds, e.prefill_ms_per_token, e.decode_seconds, e.decode_ms_per_token,
                                 e.seqs_per_decode, e.queue_estimate_ms}) {
             f.push_back(number(v));
           }
           return f;
         }});
    // Open-loop rate points.
    g.push_back({{"rate", "achieved_rate", "peak_in_flight", "schedule_lag_p99_ms"},
                 [](const Run& run) { return !run.rate_points().empty(); },
                 [](const Point& p) -> std::vector<std::string> {
                   return {number(p.rate), number(figure(p.figures, "achieved_rate")),
                           number(figure(p.figures, "peak_in_flight")),
                           number(figure(p.figures, "schedule_lag_p99_ms"))};
                 }});
    return g;
  }();
  return all;
}

}  // namespace

std::string csv_report(const std::vector<Run>& runs) {
  std::string out = "run,phase,concurrency,num_prompts,power_avg_w,power_max_w";
  for (const auto name : kSummaryColumns) out += "," + std::string(name);
  out += ",comparable,not_comparable_reason";
  std::vector<const Group*> present;
  for (const Group& g : groups()) {
    if (std::any_of(runs.begin(), runs.end(), g.present)) present.push_back(&g);
  }
  for (const Group* g : present) {
    for (const auto& name : g->names) out += "," + name;
  }
  out += "\r\n";
  for (const Run& run : runs) {
    // Whether the run's figures may be held against another run's, on every row of the run.
    const auto reasons = not_comparable_reasons(run);
    const std::string verdict = std::string(reasons.empty() ? ",true," : ",false,") + quote(join(reasons, "; "));
    auto points = run.points();
    std::stable_sort(points.begin(), points.end(),
                     [](const Point& a, const Point& b) { return a.concurrency < b.concurrency; });
    // The rate points follow the closed loop's, by ascending rate.
    for (Point& p : run.rate_points()) points.push_back(std::move(p));
    for (const Point& p : points) {
      out += quote(run.label) + "," + quote(p.phase) + "," + std::to_string(p.concurrency) + "," +
             std::to_string(p.num_prompts) + "," + number(p.avg_w) + "," + number(p.max_w);
      for (const auto name : kSummaryColumns) out += "," + number(figure(p.figures, name));
      out += verdict;
      for (const Group* g : present) {
        for (const std::string& field : g->fields(p)) out += "," + field;
      }
      out += "\r\n";
    }
  }
  return out;
}

}  // namespace report
