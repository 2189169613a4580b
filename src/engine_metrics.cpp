/*
 * Reads an engine's Prometheus metrics page into a Snapshot of known histograms, gauges and
 * counters, matched through a table of names per engine. It then turns one point's scrapes into
 * EngineFigures and renders them as a records JSON object and a one-line note. PointScrapes
 * collects the point's scrapes in order; its start is the first scrape only if that one gave a
 * page, and its end is the last scrape only if that one did. point_figures takes the differences
 * of the two snapshots' cumulative histograms and counters, using a figure only when both ends
 * read it under the same name. Gauges are averaged over the load window, and answer timings give
 * the request-by-request split.
 */
#include "engine_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

namespace bench::engine_metrics {

namespace {

// The bound of the catch-all histogram bucket, and the starting point for the running maxima of
// gauges and spreads.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The names each engine writes for the figures, in order of preference
// (current names before older ones). SGLang's names are those that carry
// exactly the same figure; see docs/engine-metrics.md for the ones left out.
constexpr MetricName kNames[] = {
    {"vllm:time_to_first_token_seconds", Hist::ttft, "vLLM"},
    {"vllm:request_queue_time_seconds", Hist::queue, "vLLM"},
    {"vllm:request_prefill_time_seconds", Hist::prefill, "vLLM"},
    {"vllm:request_decode_time_seconds", Hist::decode, "vLLM"},
    {"vllm:e2e_request_latency_seconds", Hist::e2e, "vLLM"},
    {"vllm:inter_token_latency_seconds", Hist::itl, "vLLM"},
    {"vllm:num_requests_running", Gauge::running, "vLLM"},
    {"vllm:num_requests_waiting", Gauge::waiting, "vLLM"},
    {"vllm:kv_cache_usage_perc", Gauge::kv_usage, "vLLM"},
    {"vllm:num_preemptions_total", Counter::preemptions, "vLLM"},
    {"vllm:prefix_cache_queries_total", Counter::prefix_queries, "vLLM"},
    {"vllm:prefix_cache_hits_total", Counter::prefix_hits, "vLLM"},
    {"vllm:prompt_tokens_total", Counter::prompt_tokens, "vLLM"},
    {"vllm:generation_tokens_total", Counter::generation_tokens, "vLLM"},
    {"vllm:request_success_total", Counter::completed, "vLLM"},
    {"vllm:gpu_cache_usage_perc", Gauge::kv_usage, "vLLM (older)"},
    {"vllm:time_per_output_token_seconds", Hist::itl, "vLLM (older)"},
    {"sglang:time_to_first_token_seconds", Hist::ttft, "SGLang"},
    {"sglang:queue_time_seconds", Hist::queue, "SGLang"},
    {"sglang:e2e_request_latency_seconds", Hist::e2e, "SGLang"},
    {"sglang:inter_token_latency_seconds", Hist::itl, "SGLang"},
    {"sglang:num_running_reqs", Gauge::running, "SGLang"},
    {"sglang:num_queue_reqs", Gauge::waiting, "SGLang"},
    {"sglang:token_usage", Gauge::kv_usage, "SGLang"},
    {"sglang:num_retracted_requests_total", Counter::preemptions, "SGLang"},
    {"sglang:prompt_tokens_total", Counter::prompt_tokens, "SGLang"},
    {"sglang:generation_tokens_total", Counter::generation_tokens, "SGLang"},
    // llama.cpp writes its values with six significant digits (a C++ stream's
    // default): above a million a counter moves in steps of 10 or more.
    {"llamacpp:requests_processing", Gauge::running, "llama.cpp", 6},
    {"llamacpp:requests_deferred", Gauge::waiting, "llama.cpp", 6},
    {"llamacpp:n_busy_slots_per_decode", Gauge::seqs_per_decode, "llama.cpp", 6},
    {"llamacpp:prompt_tokens_total", Counter::prompt_tokens, "llama.cpp", 6},
    {"llamacpp:prompt_tokens_total", Counter::prefix_misses, "llama.cpp", 6},
    {"llamacpp:prompt_tokens_cached_total", Counter::prefix_hits, "llama.cpp", 6},
    {"llamacpp:tokens_predicted_total", Counter::generation_tokens, "llama.cpp", 6},
    {"llamacpp:prompt_seconds_total", Counter::prompt_seconds, "llama.cpp", 6},
    {"llamacpp:tokens_predicted_seconds_total", Counter::decode_seconds, "llama.cpp", 6},
    {"llamacpp:n_decode_total", Counter::decode_calls, "llama.cpp", 6},
};
// Sizes the per-entry sample lists in read_snapshot.
constexpr std::size_t kNameCount = std::size(kNames);

template <typename E>
constexpr std::size_t idx(E e) {
  return static_cast<std::size_t>(e);
}

// Which part of a table entry a sample name is.
enum class Part : std::uint8_t { value, bucket, sum, count, unsuffixed };
// One table entry that a sample name feeds, with the part of that entry it is.
struct Wanted {
  std::size_t entry = 0;
  Part part = Part::value;
};

// Sample name -> the table entries it belongs to; built once.
const std::unordered_map<std::string, std::vector<Wanted>>& wanted_names() {
  // Built on the first call as a function-local static. One sample name can map to several
  // entries, as the duplicated llama.cpp prompt counter shows. A histogram entry is reached
  // through its three suffixed sample names, and a gauge or counter through its bare name. A
  // counter named "vllm:num_preemptions_total" is also registered as "vllm:num_preemptions",
  // marked unsuffixed.
  static const auto table = [] {
    std::unordered_map<std::string, std::vector<Wanted>> out;
    for (std::size_t i = 0; i < kNameCount; ++i) {
      const std::string name(kNames[i].name);
      if (std::holds_alternative<Hist>(kNames[i].figure)) {
        out[name + "_bucket"].push_back({i, Part::bucket});
        out[name + "_sum"].push_back({i, Part::sum});
        out[name + "_count"].push_back({i, Part::count});
      } else {
        out[name].push_back({i, Part::value});
        // Counters written without their "_total" (read only when the
        // page declares the bare name a counter and has no "_total" sample).
        if (std::holds_alternative<Counter>(kNames[i].figure) && name.ends_with("_total")) {
          // Drops the six characters of "_total".
          out[name.substr(0, name.size() - 6)].push_back({i, Part::unsuffixed});
        }
      }
    }
    return out;
  }();
  return table;
}

// A label set as one string, without the bucket bound, for grouping.
std::string set_key(const prom::Sample& s) {
  // The bucket bound "le" is left out so that all buckets of one series fall into one group.
  std::vector<const prom::Label*> labels;
  labels.reserve(s.labels.size());
  for (const auto& l : s.labels) {
    if (l.name != "le") labels.push_back(&l);
  }
  // Sorting by name makes the key independent of the order in which the page lists the labels.
  std::sort(labels.begin(), labels.end(), [](const prom::Label* a, const prom::Label* b) { return a->name < b->name; });
  std::string key;
  for (const auto* l : labels) {
    key += l->name;
    key += '=';
    // Writing the value's length before it marks where the value ends; a value containing '=' or
    // ':' cannot then run into the next label. For example, model="a" gives "model=1:a".
    key += std::to_string(l->value.size());
    key += ':';
    key += l->value;
  }
  return key;
}

// The parts of one label set gathered from the page; bad marks a bucket with no readable bound, or
// a sum or count seen twice.
struct SetParts {
  std::vector<BucketCount> buckets;
  std::optional<double> sum;
  std::optional<double> count;
  bool bad = false;
};

// One label set's histogram, checked: bounds distinct and ordered, counts
// finite, not negative and not decreasing, a +Inf bucket (or a count to
// stand for it), and a sum.
std::optional<HistogramReading> checked(SetParts parts) {
  if (parts.bad || !parts.sum || !std::isfinite(*parts.sum)) return std::nullopt;
  auto& b = parts.buckets;
  std::sort(b.begin(), b.end(), [](const BucketCount& x, const BucketCount& y) { return x.le < y.le; });
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (std::isnan(b[i].le) || !std::isfinite(b[i].count) || b[i].count < 0.0) return std::nullopt;
    if (i > 0 && (b[i].le == b[i - 1].le || b[i].count < b[i - 1].count)) return std::nullopt;
  }
  if (b.empty() || b.back().le != kInf) {
    if (!parts.count || !std::isfinite(*parts.count) || (!b.empty() && *parts.count < b.back().count)) {
      return std::nullopt;
    }
    b.push_back({kInf, *parts.count});
  }
  const double count =
      parts.count && std::isfinite(*parts.count) && *parts.count >= 0.0 ? *parts.count : b.back().count;
  return HistogramReading{std::move(b), *parts.sum, count};
}

// The count at bound `le`, when the buckets have that bound.
std::optional<double> count_at(const std::vector<BucketCount>& buckets, double le) {
  const auto it =
      std::lower_bound(buckets.begin(), buckets.end(), le, [](const BucketCount& b, double v) { return b.le < v; });
  if (it == buckets.end() || it->le != le) return std::nullopt;
  return it->count;
}

// Label sets summed over the bounds they all have.
std::optional<HistogramReading> sum_sets(const std::vector<HistogramReading>& sets) {
  if (sets.empty()) return std::nullopt;
  HistogramReading out;
  for (const auto& bucket : sets.front().buckets) {
    double total = 0.0;
    bool everywhere = true;
    for (const auto& set : sets) {
      const auto c = count_at(set.buckets, bucket.le);
      if (!c) {
        everywhere = false;
        break;
      }
      total += *c;
    }
    if (everywhere) out.buckets.push_back({bucket.le, total});
  }
  for (const auto& set : sets) {
    out.sum += set.sum;
    out.count += set.count;
  }
  // Sets that add up past the largest number are no reading.
  const bool finite =
      std::isfinite(out.sum) && std::isfinite(out.count) &&
      std::all_of(out.buckets.begin(), out.buckets.end(), [](const BucketCount& b) { return std::isfinite(b.count); });
  if (!finite) return std::nullopt;
  return out;
}

// A time per token, often below a millisecond: two decimals there.
std::string per_token_text(double ms) { return std::fabs(ms) < 1.0 ? fixed(ms, 2) + " ms" : ms_text(ms); }

// 123.4 gives "123 s", 12.34 gives "12.3 s" and 1.234 gives "1.23 s".
std::string seconds_text(double s) { return fixed(s, std::fabs(s) >= 100.0 ? 0 : std::fabs(s) >= 10.0 ? 1 : 2) + " s"; }

// Whether a figure counts whole things (a reading of it is a whole number).
bool whole(Gauge g) { return g == Gauge::running || g == Gauge::waiting; }
bool whole(Counter c) { return c != Counter::prompt_seconds && c != Counter::decode_seconds; }

// How far a reading may lie from the engine's value when written with
// `digits` significant digits: half a unit in the last one. A count below
// 10^digits is written in full, so it is exact.
double rounding_of(double value, int digits, bool whole_number) {
  if (digits <= 0 || value == 0.0 || !std::isfinite(value)) return 0.0;
  const double unit = std::pow(10.0, std::floor(std::log10(std::fabs(value))) - (digits - 1));
  if (whole_number && unit <= 1.0) return 0.0;
  return unit / 2.0;
}

// A difference, or a figure made of differences, is kept only when the
// rounding of the readings it comes from can move it by this share at most.
constexpr double kRoundingShare = 0.05;

// The name check keeps a difference from mixing a current name with an older one. A negative
// difference, as after an engine restart, gives no figure. Rounding example: two readings each ±5
// give a total of 10, so a difference of 150 (limit 7.5) is dropped and 200 (limit 10) is kept.
std::optional<double> counter_difference(const Snapshot& start, const Snapshot& end, Counter c) {
  const auto i = idx(c);
  if (!start.counters[i] || !end.counters[i] || start.counter_names[i] != end.counter_names[i]) return std::nullopt;
  const double d = *end.counters[i] - *start.counters[i];
  if (!std::isfinite(d) || d < 0.0) return std::nullopt;
  // A difference the rounding could make or unmake is not a figure.
  if (start.counter_rounding[i] + end.counter_rounding[i] > kRoundingShare * d) return std::nullopt;
  return d;
}

// The point's own mean of a running mean since the engine started (busy
// sequences per decode call): its total is the mean times the calls, at
// either end of the point. Absent when the rounding of the four readings
// could move the result by more than kRoundingShare.
std::optional<double> mean_per_call(const Snapshot& start, const Snapshot& end) {
  const auto g = idx(Gauge::seqs_per_decode);
  const auto c = idx(Counter::decode_calls);
  const auto& ga = start.gauges[g];
  const auto& gb = end.gauges[g];
  const auto& ca = start.counters[c];
  const auto& cb = end.counters[c];
  if (!ga || !gb || !ca || !cb || ga->sets != 1 || gb->sets != 1) return std::nullopt;
  if (start.gauge_names[g] != end.gauge_names[g] || start.counter_names[c] != end.counter_names[c]) return std::nullopt;
  const double calls = *cb - *ca;
  if (!(calls > 0.0) || !std::isfinite(calls)) return std::nullopt;
  // The engine divides by at least one call.
  const double total_a = ga->sum * std::max(*ca, 1.0);
  const double total_b = gb->sum * std::max(*cb, 1.0);
  const double mean = (total_b - total_a) / calls;
  if (!std::isfinite(mean) || mean < 0.0) return std::nullopt;
  // The error bound of the product mean × calls at one end is |mean|·δcalls + calls·δmean +
  // δmean·δcalls.
  const auto total_rounding = [](double mean_reading, double mean_rounding, double calls_reading,
                                 double calls_rounding) {
    return std::fabs(mean_reading) * calls_rounding + std::max(calls_reading, 1.0) * mean_rounding +
           mean_rounding * calls_rounding;
  };
  // The last term accounts for the error in the divisor: the calls difference itself can be off by
  // both ends' rounding.
  const double rounding = (total_rounding(ga->sum, start.gauge_rounding[g], *ca, start.counter_rounding[c]) +
                           total_rounding(gb->sum, end.gauge_rounding[g], *cb, end.counter_rounding[c]) +
                           mean * (start.counter_rounding[c] + end.counter_rounding[c])) /
                          calls;
  if (rounding > kRoundingShare * mean) return std::nullopt;
  return mean;
}

// A gauge's mean over the load, and its peak over every read; with no read
// while the load was on (a point shorter than the scrape interval), the mean
// of the reads there are, taken at its edges.
std::optional<Spread> spread(const PointScrapes& scrapes, std::optional<double> GaugeSample::*mean_of,
                             std::optional<double> GaugeSample::*max_of) {
  double total = -0.0;
  double max = -kInf;
  std::size_t n = 0;
  for (const auto& s : scrapes.samples()) {
    if (!(s.*mean_of)) continue;
    total += *(s.*mean_of);
    max = std::max(max, (s.*max_of).value_or(*(s.*mean_of)));
    ++n;
  }
  if (n == 0) return std::nullopt;
  // The time-weighted mean over the load is used when load_mean gives one; otherwise the plain
  // mean of all reads of this gauge.
  return Spread{load_mean(scrapes, mean_of).value_or(total / static_cast<double>(n)), max};
}

// Null when the gauge was never read; otherwise an object with its max and mean.
Json spread_json(const std::optional<Spread>& s) {
  if (!s) return nullptr;
  Json out = Json::object();
  out["max"] = jsonval::number_or_null(s->max);
  out["mean"] = jsonval::number_or_null(s->mean);
  return out;
}

// Each quantile is written as its estimate plus its bucket [lo, hi]. hi is null when the quantile
// lies in the +Inf bucket.
Json histogram_json(const std::optional<HistogramFigures>& h) {
  if (!h) return nullptr;
  Json out = Json::object();
  out["count"] = h->count;
  out["mean_ms"] = jsonval::number_or_null(h->mean_ms);
  const std::pair<const char*, const std::optional<Quantile>*> quantiles[] = {
      {"p50", &h->p50}, {"p90", &h->p90}, {"p99", &h->p99}};
  for (const auto& [name, q] : quantiles) {
    const std::string base(name);
    if (*q) {
      Json bucket = Json::array();
      bucket.push_back(jsonval::number_or_null((*q)->lo_ms));
      bucket.push_back(jsonval::number_or_null((*q)->hi_ms));
      out[base + "_bucket_ms"] = std::move(bucket);
      out[base + "_ms"] = jsonval::number_or_null((*q)->ms);
    } else {
      out[base + "_bucket_ms"] = nullptr;
      out[base + "_ms"] = nullptr;
    }
  }
  return out;
}

}  // namespace

// Rounds to `decimals` places as printf's %.*f does.
std::string fixed(double x, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

// 1173.4 gives "1173 ms" and 12.34 gives "12.3 ms".
std::string ms_text(double ms) { return fixed(ms, std::fabs(ms) >= 100.0 ? 0 : 1) + " ms"; }

std::string count_text(double x) {
  const bool whole = std::fabs(x) >= 100.0 || std::fabs(x - std::round(x)) < 0.05;
  return fixed(x, whole ? 0 : 1);
}

// A fraction: 0.412 gives "41 %".
std::string percent_text(double fraction) { return fixed(fraction * 100.0, 0) + " %"; }

// The estimate is not worth showing when its bucket is at least as wide as the estimate, or when
// the mean lies below the bucket. For example, a bucket of 500–1000 ms with an estimate of 800 ms
// is kept, since its width of 500 is below 800. A bucket of 1000–2500 ms with an estimate of 1200
// ms is coarse, since its width of 1500 is at least 1200.
bool coarse(const Quantile& q, std::optional<double> mean_ms) {
  if (!q.hi_ms) return false;
  return *q.hi_ms - q.lo_ms >= q.ms || (mean_ms && *mean_ms < q.lo_ms);
}

// Three forms: "over X" when the quantile falls past the last finite bound, "≤ hi" when coarse,
// and otherwise the estimate.
std::string quantile_text(const Quantile& q, std::optional<double> mean_ms) {
  if (!q.hi_ms) return "over " + ms_text(q.lo_ms);
  if (coarse(q, mean_ms)) return "\u2264 " + ms_text(*q.hi_ms);
  return ms_text(q.ms);
}

// The JSON keys, indexed by the enum's order.
std::string_view key(Hist hist) {
  constexpr std::string_view kKeys[] = {"ttft", "queue", "prefill", "decode", "e2e", "itl"};
  return kKeys[idx(hist)];
}

std::string_view key(Gauge gauge) {
  constexpr std::string_view kKeys[] = {"running", "waiting", "kv_usage", "seqs_per_decode"};
  return kKeys[idx(gauge)];
}

std::string_view key(Counter counter) {
  constexpr std::string_view kKeys[] = {"preemptions",       "prefix_queries", "prefix_hits",    "prompt_tokens",
                                        "generation_tokens", "completed",      "prompt_seconds", "decode_seconds",
                                        "decode_calls",      "prefix_misses"};
  return kKeys[idx(counter)];
}

std::span<const MetricName> metric_names() { return kNames; }

// True when the page gave at least one known figure.
bool Snapshot::any() const {
  return std::any_of(histograms.begin(), histograms.end(), [](const auto& h) { return h.has_value(); }) ||
         std::any_of(gauges.begin(), gauges.end(), [](const auto& g) { return g.has_value(); }) ||
         std::any_of(counters.begin(), counters.end(), [](const auto& c) { return c.has_value(); });
}

// The first pass files each matching sample under every table entry its name feeds. Only samples
// with a known name add to the set of models.
Snapshot read_snapshot(const prom::Page& page, std::string_view model) {
  const auto& wanted = wanted_names();
  // The samples of each table entry, with the part of the entry they are.
  std::vector<std::vector<std::pair<const prom::Sample*, Part>>> matched(kNameCount);
  std::set<std::string_view> models;
  for (const auto& s : page.samples) {
    const auto it = wanted.find(s.name);
    if (it == wanted.end()) continue;
    for (const auto& w : it->second) matched[w.entry].emplace_back(&s, w.part);
    if (const auto* m = s.label("model_name")) models.insert(*m);
  }
  // Several models served: keep the job's (and what names no model).
  const bool filter = models.size() > 1;
  const auto kept = [&](const prom::Sample& s) {
    if (!filter) return true;
    const auto* m = s.label("model_name");
    return m == nullptr || *m == model;
  };

  Snapshot snap;
  // An entry whose reading turns out absent or invalid leaves its figure open, so the next name
  // for that figure in the table is tried.
  for (std::size_t i = 0; i < kNameCount; ++i) {
    const auto& entry = kNames[i];
    const auto& samples = matched[i];
    if (samples.empty()) continue;
    if (const auto* h = std::get_if<Hist>(&entry.figure)) {
      if (snap.histograms[idx(*h)]) continue;
      // Grouping by set_key puts each series' buckets, sum and count together.
      std::map<std::string, SetParts> sets;
      for (const auto& [s, part] : samples) {
        if (!kept(*s)) continue;
        auto& set = sets[set_key(*s)];
        if (part == Part::bucket) {
          const auto* le = s->label("le");
          const auto bound = le ? prom::parse_number(*le) : std::nullopt;
          if (!bound) {
            set.bad = true;
          } else {
            set.buckets.push_back({*bound, s->value});
          }
        } else {
          // The sum and the count each go into their own slot.
          auto& slot = part == Part::sum ? set.sum : set.count;
          if (slot) set.bad = true;  // the same set twice
          slot = s->value;
        }
      }
      std::vector<HistogramReading> readings;
      // If every sample was filtered out by model, there is no reading. If any set fails checked,
      // the whole entry is rejected rather than summing only part of the series.
      bool bad = sets.empty();
      for (auto& [key, parts] : sets) {
        auto r = checked(std::move(parts));
        if (!r) {
          bad = true;
          break;
        }
        readings.push_back(std::move(*r));
      }
      if (bad) continue;
      if (auto total = sum_sets(readings)) {
        snap.histograms[idx(*h)] = std::move(total);
        snap.hist_names[idx(*h)] = entry.name;
      }
    } else if (const auto* g = std::get_if<Gauge>(&entry.figure)) {
      if (snap.gauges[idx(*g)]) continue;
      // Label sets of a gauge are summed, and their mean and maximum kept. Their rounding adds up
      // the same way, since the sets are summed.
      GaugeReading r{-0.0, 0.0, -kInf, 0};
      double rounding = 0.0;
      bool bad = false;
      for (const auto& [s, part] : samples) {
        if (!kept(*s)) continue;
        if (!std::isfinite(s->value)) bad = true;
        rounding += rounding_of(s->value, entry.digits, whole(*g));
        r.sum += s->value;
        r.max = std::max(r.max, s->value);
        ++r.sets;
      }
      if (bad || r.sets == 0 || !std::isfinite(r.sum)) continue;
      r.mean = r.sum / static_cast<double>(r.sets);
      snap.gauges[idx(*g)] = r;
      snap.gauge_names[idx(*g)] = entry.name;
      snap.gauge_rounding[idx(*g)] = rounding;
    } else {
      const auto c = std::get<Counter>(entry.figure);
      if (snap.counters[idx(c)]) continue;
      // If any sample carries the full "_total" name, only those samples count. Otherwise the bare
      // name counts only when the page's type line declares it a counter, so a gauge that happens
      // to share the bare name is not read as this counter.
      const bool has_total =
          std::any_of(samples.begin(), samples.end(), [](const auto& p) { return p.second == Part::value; });
      double total = -0.0;
      double rounding = 0.0;
      std::size_t n = 0;
      bool bad = false;
      for (const auto& [s, part] : samples) {
        if (has_total ? part != Part::value : page.type_of(s->name) != prom::MetricType::counter) continue;
        if (!kept(*s)) continue;
        if (!std::isfinite(s->value) || s->value < 0.0) bad = true;
        total += s->value;
        rounding += rounding_of(s->value, entry.digits, whole(c));
        ++n;
      }
      if (bad || n == 0) continue;
      // The counter is the total over its label sets.
      snap.counters[idx(c)] = total;
      snap.counter_names[idx(c)] = entry.name;
      snap.counter_rounding[idx(c)] = rounding;
    }
  }
  return snap;
}

// Only a parse failure is an error; a page with none of the known names gives an empty Snapshot.
std::expected<Snapshot, prom::ParseError> read_page(std::string_view text, std::string_view model,
                                                    const prom::Limits& limits) {
  auto page = prom::parse(text, limits);
  if (!page) return std::unexpected(std::move(page.error()));
  return read_snapshot(*page, model);
}

// Running and waiting are totals over label sets; KV usage is their mean, with its maximum kept
// for the peak. A gauge the snapshot lacks stays absent.
GaugeSample gauges_of(const Snapshot& snapshot, double t_ms) {
  GaugeSample s;
  s.t_ms = t_ms;
  if (const auto& r = snapshot.get(Gauge::running)) s.running = r->sum;
  if (const auto& w = snapshot.get(Gauge::waiting)) s.waiting = w->sum;
  if (const auto& kv = snapshot.get(Gauge::kv_usage)) {
    s.kv_usage = kv->mean;
    s.kv_usage_max = kv->max;
  }
  return s;
}

// One sample as JSON; kv_usage_max is not written.
Json sample_members(const GaugeSample& sample) {
  Json out = Json::object();
  out["kv_usage"] = jsonval::number_or_null(sample.kv_usage);
  out["running"] = jsonval::number_or_null(sample.running);
  out["t_ms"] = jsonval::number_or_null(sample.t_ms);
  out["waiting"] = jsonval::number_or_null(sample.waiting);
  return out;
}

// A failed scrape adds no sample and clears the end, so end() stays empty unless a later scrape
// succeeds. The start is set only when the very first scrape gives a page.
void PointScrapes::add(double t_ms, std::optional<Snapshot> snapshot) {
  const bool first = scrapes_ == 0;
  ++scrapes_;
  if (!snapshot) {
    ++failed_;
    end_.reset();
    return;
  }
  samples_.push_back(gauges_of(*snapshot, t_ms));
  if (first) start_ = Timed{t_ms, *snapshot};
  end_ = Timed{t_ms, std::move(*snapshot)};
}

// Example: successful scrapes at 0, 1000, 2000 and 3000 ms leave samples 1..2, the reads at 1000
// and 2000. With a single scrape, that scrape is both start and end, and it is dropped once, not
// twice.
std::span<const GaugeSample> PointScrapes::inner_samples() const {
  std::span<const GaugeSample> all(samples_);
  // The first sample is the start scrape's when that one gave a page, the
  // last the end scrape's when the last one did.
  const std::size_t from = start_ ? 1 : 0;
  const std::size_t to = end_ && scrapes_ > 1 ? all.size() - 1 : all.size();
  if (from >= to) return {};
  return all.subspan(from, to - from);
}

// A time-weighted mean over the load window. Each read stands for the span from midway to its
// neighbour on each side, with the first read reaching back to the window's start and the last to
// its end. For example, with a window of 0–1000 and reads of 4 at 200 and 8 at 600, the weights
// are 400 and 600, giving (1600 + 4800) / 1000 = 6.4. Without a load window, the inner reads' own
// first and last instants bound it.
std::optional<double> load_mean(const PointScrapes& scrapes, std::optional<double> GaugeSample::*gauge) {
  std::span<const GaugeSample> reads(scrapes.samples());
  double from = 0.0;
  double to = 0.0;
  if (const auto& load = scrapes.load()) {
    from = load->from_ms;
    to = load->to_ms;
  } else {
    reads = scrapes.inner_samples();
    if (reads.empty()) return std::nullopt;
    from = reads.front().t_ms;
    to = reads.back().t_ms;
  }
  std::vector<std::pair<double, double>> in;  // (instant, value) of the reads while the load was on
  for (const auto& s : reads) {
    if (!(s.*gauge) || !std::isfinite(*(s.*gauge)) || !(s.t_ms >= from && s.t_ms <= to)) continue;
    in.emplace_back(s.t_ms, *(s.*gauge));
  }
  if (in.empty()) return std::nullopt;
  double total = 0.0;
  double span = 0.0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const double left = i == 0 ? from : (in[i - 1].first + in[i].first) / 2.0;
    const double right = i + 1 == in.size() ? to : (in[i].first + in[i + 1].first) / 2.0;
    const double weight = std::max(0.0, right - left);
    total += in[i].second * weight;
    span += weight;
  }
  // The span is zero when all reads fall on one instant equal to both window edges.
  if (span > 0.0 && std::isfinite(total / span)) return total / span;
  // Reads all at one instant: each counts alike.
  double sum = 0.0;
  for (const auto& [t, v] : in) sum += v;
  return sum / static_cast<double>(in.size());
}

// Buckets are cumulative and sorted, ending at +Inf, as difference leaves them; bounds are in
// seconds and results in ms. Example with buckets 0.1:20, 0.5:80 and +Inf:100: for p50, rank 50
// lands in 0.1–0.5 with share (50−20)/60 = 0.5, giving 300 ms in [100, 500]. For p99, rank 99
// lands in +Inf, giving "over 500 ms".
std::optional<Quantile> quantile(std::span<const BucketCount> buckets, double q) {
  if (buckets.empty() || !(q > 0.0 && q < 1.0)) return std::nullopt;
  const double total = buckets.back().count;
  if (!(total > 0.0) || !std::isfinite(total)) return std::nullopt;
  const double rank = q * total;
  std::size_t i = 0;
  while (i < buckets.size() && buckets[i].count < rank) ++i;
  if (i == buckets.size()) return std::nullopt;
  const double hi = buckets[i].le;
  // With no bucket below, the lower edge is taken as 0. A first bound at or below 0 says only that
  // the values are at most that bound, so it is returned as the point estimate.
  if (i == 0) {
    // Nothing is known below the first bound but that values are at most it.
    if (hi <= 0.0) {
      if (!std::isfinite(hi * 1000.0)) return std::nullopt;
      return Quantile{hi * 1000.0, hi * 1000.0, hi * 1000.0};
    }
    if (hi == kInf) return std::nullopt;  // a histogram with no finite bound
  }
  const double lo = i == 0 ? 0.0 : buckets[i - 1].le;
  if (hi == kInf) {
    if (!std::isfinite(lo * 1000.0)) return std::nullopt;
    // Past the last finite bound, only a lower edge is known: the estimate is that edge and there
    // is no upper edge.
    return Quantile{lo * 1000.0, lo * 1000.0, std::nullopt};
  }
  const double below = i == 0 ? 0.0 : buckets[i - 1].count;
  // The search guarantees count[i−1] < rank ≤ count[i], so the divisor is positive.
  const double share = (rank - below) / (buckets[i].count - below);
  double est = lo + (hi - lo) * share;
  if (!std::isfinite(est)) est = lo * (1.0 - share) + hi * share;  // bounds too far apart to subtract
  est = std::clamp(est, lo, hi);
  const Quantile out{est * 1000.0, lo * 1000.0, hi * 1000.0};
  if (!std::isfinite(out.ms) || !std::isfinite(out.lo_ms) || !std::isfinite(*out.hi_ms)) return std::nullopt;
  return out;
}

// Only bounds present in both readings are kept. A negative or decreasing bucket count, as after a
// counter reset, gives no reading. For example, start 0.1:10, +Inf:12 and end 0.1:25, +Inf:30 give
// 0.1:15, +Inf:18.
std::optional<HistogramReading> difference(const HistogramReading& start, const HistogramReading& end) {
  HistogramReading out;
  for (const auto& b : end.buckets) {
    const auto before = count_at(start.buckets, b.le);
    if (!before) continue;
    const double d = b.count - *before;
    if (!std::isfinite(d) || d < 0.0) return std::nullopt;
    if (!out.buckets.empty() && d < out.buckets.back().count) return std::nullopt;
    out.buckets.push_back({b.le, d});
  }
  if (out.buckets.empty() || out.buckets.back().le != kInf) return std::nullopt;
  out.count = end.count - start.count;
  out.sum = end.sum - start.sum;
  if (!std::isfinite(out.count) || out.count < 0.0 || !std::isfinite(out.sum) || out.sum < 0.0) return std::nullopt;
  return out;
}

// True when at least one engine figure was derived for the point.
bool EngineFigures::any() const {
  return std::any_of(histograms.begin(), histograms.end(), [](const auto& h) { return h.has_value(); }) || running ||
         waiting || kv_usage || preemptions || prefix_cache_hit_rate || prompt_tokens_per_s ||
         generation_tokens_per_s || completed || prefill_seconds || decode_seconds || seqs_per_decode || answers ||
         queue_estimate_ms;
}

namespace {

// Whether the engine that writes `waiting_name` has a queue histogram in the
// table: the queue is estimated only for one that has none.
bool has_queue_histogram(std::string_view waiting_name) {
  const auto* entry =
      std::find_if(std::begin(kNames), std::end(kNames), [&](const MetricName& n) { return n.name == waiting_name; });
  if (entry == std::end(kNames)) return true;  // no waiting gauge read: nothing to estimate from
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](const MetricName& n) { return n.engine == entry->engine && n.figure == Figure(Hist::queue); });
}

}  // namespace

// Only successful requests whose answer carries the engine's prompt time are used.
std::optional<AnswerTiming> answer_timing(const records::RequestSample& sample) {
  if (!sample.ok || !sample.server || !sample.server->prompt_ms) return std::nullopt;
  // An open-loop request's TTFT counts from its scheduled instant; the
  // engine's clock can only be set against the actual send.
  const auto& ttft = sample.ttft_send_ms ? sample.ttft_send_ms : sample.ttft_ms;
  if (!ttft || !std::isfinite(*ttft)) return std::nullopt;
  AnswerTiming out{*ttft, *sample.server->prompt_ms, std::nullopt};
  const auto& tokens = sample.server->completion_tokens;
  // The engine's first token comes with its prompt; the decode time spans the gaps after it.
  if (sample.server->predicted_ms && tokens && *tokens >= 2) {
    // The first token comes with the prompt, so 101 tokens decoded in 2000 ms give 2000 / 100 = 20
    // ms.
    out.tpot_ms = *sample.server->predicted_ms / static_cast<double>(*tokens - 1);
  }
  return out;
}

namespace {

// Absent when any of mean, p50 or p99 cannot be computed.
std::optional<Distribution> distribution(std::span<const double> values) {
  const auto mean = jsonval::mean(values);
  const auto p50 = jsonval::percentile(values, 50.0);
  const auto p99 = jsonval::percentile(values, 99.0);
  if (!mean || !p50 || !p99) return std::nullopt;
  return Distribution{*mean, *p50, *p99};
}

// The "outside" value is the part of the client's TTFT not covered by the engine's prompt time.
// The TPOT distribution covers only answers with at least two tokens, and is absent when there are
// none.
std::optional<AnswerFigures> answer_figures(std::span<const AnswerTiming> answers) {
  if (answers.empty()) return std::nullopt;
  std::vector<double> prompt;
  std::vector<double> outside;
  std::vector<double> tpot;
  prompt.reserve(answers.size());
  outside.reserve(answers.size());
  for (const auto& a : answers) {
    prompt.push_back(a.prompt_ms);
    outside.push_back(a.ttft_ms - a.prompt_ms);
    if (a.tpot_ms) tpot.push_back(*a.tpot_ms);
  }
  const auto p = distribution(prompt);
  const auto o = distribution(outside);
  if (!p || !o) return std::nullopt;
  return AnswerFigures{answers.size(), *p, *o, distribution(tpot)};
}

}  // namespace

EngineFigures point_figures(const PointScrapes& scrapes, const records::PointSummary& summary,
                            std::span<const AnswerTiming> answers) {
  EngineFigures f;
  f.scrapes = scrapes.scrapes();
  f.failed_scrapes = scrapes.failed_scrapes();
  f.harness_completed = summary.completed;

  // KV usage takes its peak from the per-read maximum over label sets; running and waiting use the
  // totals themselves.
  f.running = spread(scrapes, &GaugeSample::running, &GaugeSample::running);
  f.waiting = spread(scrapes, &GaugeSample::waiting, &GaugeSample::waiting);
  f.kv_usage = spread(scrapes, &GaugeSample::kv_usage, &GaugeSample::kv_usage_max);

  // Histogram and counter figures need both a start and an end snapshot.
  if (scrapes.start() && scrapes.end()) {
    const auto& a = scrapes.start()->snapshot;
    const auto& b = scrapes.end()->snapshot;
    for (std::size_t i = 0; i < kHistCount; ++i) {
      if (!a.histograms[i] || !b.histograms[i] || a.hist_names[i] != b.hist_names[i]) continue;
      const auto d = difference(*a.histograms[i], *b.histograms[i]);
      if (!d) continue;
      HistogramFigures h;
      // The count of a difference is rounded to a whole number for the record.
      h.count = static_cast<std::uint64_t>(std::llround(d->count));
      if (d->count > 0.0) {
        const double mean = d->sum * 1000.0 / d->count;
        if (std::isfinite(mean)) h.mean_ms = mean;
      }
      h.p50 = quantile(d->buckets, 0.50);
      h.p90 = quantile(d->buckets, 0.90);
      h.p99 = quantile(d->buckets, 0.99);
      f.histograms[i] = h;
    }
    // Rounds counters that count whole things.
    const auto whole = [&](Counter c) -> std::optional<std::uint64_t> {
      const auto d = counter_difference(a, b, c);
      if (!d) return std::nullopt;
      return static_cast<std::uint64_t>(std::llround(*d));
    };
    f.preemptions = whole(Counter::preemptions);
    f.completed = whole(Counter::completed);
    auto queries = counter_difference(a, b, Counter::prefix_queries);
    const auto hits = counter_difference(a, b, Counter::prefix_hits);
    // An engine that counts the misses instead: every prompt token is one or the other.
    if (!queries && hits) {
      if (const auto misses = counter_difference(a, b, Counter::prefix_misses)) queries = *hits + *misses;
    }
    // The hit rate needs hits no greater than queries and at least one query.
    if (queries && hits && *queries > 0.0 && *hits <= *queries) f.prefix_cache_hit_rate = *hits / *queries;
    const auto prompt_tokens = counter_difference(a, b, Counter::prompt_tokens);
    const auto generation_tokens = counter_difference(a, b, Counter::generation_tokens);
    // Token rates are per second between the start and end scrapes, not over the load window
    // alone.
    const double seconds = (scrapes.end()->t_ms - scrapes.start()->t_ms) / 1000.0;
    if (seconds > 0.0 && std::isfinite(seconds)) {
      if (prompt_tokens) f.prompt_tokens_per_s = *prompt_tokens / seconds;
      if (generation_tokens) f.generation_tokens_per_s = *generation_tokens / seconds;
    }
    f.prefill_seconds = counter_difference(a, b, Counter::prompt_seconds);
    f.decode_seconds = counter_difference(a, b, Counter::decode_seconds);
    // For example, 12.5 s of prefill over 50000 prompt tokens gives 0.25 ms per token.
    if (f.prefill_seconds && prompt_tokens && *prompt_tokens > 0.0) {
      f.prefill_ms_per_token = *f.prefill_seconds * 1000.0 / *prompt_tokens;
    }
    if (f.decode_seconds && generation_tokens && *generation_tokens > 0.0) {
      f.decode_ms_per_token = *f.decode_seconds * 1000.0 / *generation_tokens;
    }
    f.seqs_per_decode = mean_per_call(a, b);
  }
  f.answers = answer_figures(answers);
  // Little's law: over the point, mean waiting = arrival rate × mean wait,
  // with the waiting count's mean over the load alone: the reads at the
  // point's edges see it starting and drained.
  const auto* page = scrapes.end() ? &scrapes.end()->snapshot : scrapes.start() ? &scrapes.start()->snapshot : nullptr;
  const bool queue_unexposed = page != nullptr && !has_queue_histogram(page->gauge_names[idx(Gauge::waiting)]);
  if (queue_unexposed && summary.request_throughput && *summary.request_throughput > 0.0) {
    if (const auto waiting = load_mean(scrapes, &GaugeSample::waiting)) {
      // For example, an average of 140 waiting at 10 requests per second gives 14 s, written as
      // 14000 ms.
      const double ms = *waiting / *summary.request_throughput * 1000.0;
      if (std::isfinite(ms)) f.queue_estimate_ms = ms;
    }
  }

  // An engine histogram's mean over the point, when read.
  const auto mean_of = [&](Hist h) -> std::optional<double> {
    const auto& fig = f.get(h);
    return fig ? fig->mean_ms : std::nullopt;
  };
  auto& split = f.ttft_split;
  if (summary.mean_ttft_ms && std::isfinite(*summary.mean_ttft_ms)) split.client_ms = summary.mean_ttft_ms;
  split.server_ms = mean_of(Hist::ttft);
  split.queue_ms = mean_of(Hist::queue);
  split.prefill_ms = mean_of(Hist::prefill);
  // The client's mean TTFT less the engine's.
  if (split.client_ms && split.server_ms) split.outside_ms = *split.client_ms - *split.server_ms;
  return f;
}

// The core keys are written with null for a figure that is absent. The "histograms" object has one
// key for each Hist.
Json engine_json(const EngineFigures& f) {
  Json out = Json::object();
  out["completed"] = f.completed ? Json(*f.completed) : Json(nullptr);
  out["diagnosis"] = f.diagnosis ? Json(*f.diagnosis) : Json(nullptr);
  out["failed_scrapes"] = f.failed_scrapes;
  out["scrapes"] = f.scrapes;
  out["generation_tokens_per_s"] = jsonval::number_or_null(f.generation_tokens_per_s);
  out["prompt_tokens_per_s"] = jsonval::number_or_null(f.prompt_tokens_per_s);
  out["harness_completed"] = f.harness_completed;
  Json hist = Json::object();
  for (std::size_t i = 0; i < kHistCount; ++i)
    hist[std::string(key(static_cast<Hist>(i)))] = histogram_json(f.histograms[i]);
  out["histograms"] = std::move(hist);
  out["kv_usage"] = spread_json(f.kv_usage);
  out["preemptions"] = f.preemptions ? Json(*f.preemptions) : Json(nullptr);
  out["prefix_cache_hit_rate"] = jsonval::number_or_null(f.prefix_cache_hit_rate);
  out["running"] = spread_json(f.running);
  out["waiting"] = spread_json(f.waiting);
  Json split = Json::object();
  split["client_ms"] = jsonval::number_or_null(f.ttft_split.client_ms);
  split["outside_ms"] = jsonval::number_or_null(f.ttft_split.outside_ms);
  split["prefill_ms"] = jsonval::number_or_null(f.ttft_split.prefill_ms);
  split["queue_ms"] = jsonval::number_or_null(f.ttft_split.queue_ms);
  split["server_ms"] = jsonval::number_or_null(f.ttft_split.server_ms);
  out["ttft_split"] = std::move(split);
  // Figures only some engines give (llama.cpp) appear only when present, so
  // an engine without them keeps the object it always had.
  const auto add = [&](const char* name, const std::optional<double>& x) {
    if (x) out[name] = jsonval::number_or_null(x);
  };
  add("decode_ms_per_token", f.decode_ms_per_token);
  add("decode_seconds", f.decode_seconds);
  add("prefill_ms_per_token", f.prefill_ms_per_token);
  add("prefill_seconds", f.prefill_seconds);
  add("queue_estimate_ms", f.queue_estimate_ms);
  add("seqs_per_decode", f.seqs_per_decode);
  if (f.answers) {
    const auto dist = [](const Distribution& d) {
      Json o = Json::object();
      o["mean"] = jsonval::number_or_null(d.mean);
      o["p50"] = jsonval::number_or_null(d.p50);
      o["p99"] = jsonval::number_or_null(d.p99);
      return o;
    };
    Json answers = Json::object();
    answers["outside_ms"] = dist(f.answers->outside_ms);
    answers["prompt_ms"] = dist(f.answers->prompt_ms);
    answers["requests"] = f.answers->requests;
    answers["tpot_ms"] = f.answers->tpot_ms ? dist(*f.answers->tpot_ms) : Json(nullptr);
    out["answers"] = std::move(answers);
  }
  return out;
}

// Joins the parts that have figures with "; ", for example "engine: TTFT p99 1173 ms, queue p99
// 1090 ms; running 32 (max 32), waiting 140 (max 180); KV 41 % (max 45 %)".
std::string note_line(const EngineFigures& f) {
  std::vector<std::string> parts;
  std::vector<std::string> latencies;
  const std::pair<Hist, const char*> shown[] = {
      {Hist::ttft, "TTFT"}, {Hist::queue, "queue"}, {Hist::prefill, "prefill"}, {Hist::itl, "ITL"}};
  for (const auto& [h, label] : shown) {
    const auto& fig = f.get(h);
    // The mean is passed so that a quantile in a bucket too coarse to trust shows as "≤ hi".
    if (fig && fig->p99) latencies.push_back(std::string(label) + " p99 " + quantile_text(*fig->p99, fig->mean_ms));
  }
  if (!latencies.empty()) {
    std::string text = latencies.front();
    for (std::size_t i = 1; i < latencies.size(); ++i) text += ", " + latencies[i];
    parts.push_back(std::move(text));
  }
  if (const auto& a = f.answers) {
    std::string text = std::to_string(a->requests) + (a->requests == 1 ? " answer" : " answers") +
                       ": prompt time p50 " + ms_text(a->prompt_ms.p50) + ", p99 " + ms_text(a->prompt_ms.p99) +
                       ", before it p50 " + ms_text(a->outside_ms.p50) + ", p99 " + ms_text(a->outside_ms.p99);
    if (a->tpot_ms) text += ", engine TPOT p99 " + ms_text(a->tpot_ms->p99);
    parts.push_back(std::move(text));
  }
  std::vector<std::string> load;
  if (f.running) load.push_back("running " + count_text(f.running->mean) + " (max " + count_text(f.running->max) + ")");
  if (f.waiting) load.push_back("waiting " + count_text(f.waiting->mean) + " (max " + count_text(f.waiting->max) + ")");
  if (!load.empty()) parts.push_back(load.size() == 2 ? load[0] + ", " + load[1] : load[0]);
  if (f.kv_usage)
    parts.push_back("KV " + percent_text(f.kv_usage->mean) + " (max " + percent_text(f.kv_usage->max) + ")");
  if (f.preemptions)
    parts.push_back(std::to_string(*f.preemptions) + (*f.preemptions == 1 ? " preemption" : " preemptions"));
  if (f.prefix_cache_hit_rate) parts.push_back("prefix cache hits " + percent_text(*f.prefix_cache_hit_rate));
  if (f.generation_tokens_per_s) parts.push_back(fixed(*f.generation_tokens_per_s, 0) + " generated tokens/s");
  if (f.queue_estimate_ms) parts.push_back("queue ~" + ms_text(*f.queue_estimate_ms) + " (estimated from waiting)");
  if (f.prefill_seconds) {
    std::string text = "prefill " + seconds_text(*f.prefill_seconds);
    if (f.prefill_ms_per_token) text += " (" + per_token_text(*f.prefill_ms_per_token) + " per prompt token)";
    parts.push_back(std::move(text));
  }
  if (f.decode_seconds) {
    std::string text = "decode " + seconds_text(*f.decode_seconds);
    if (f.decode_ms_per_token) text += " (" + per_token_text(*f.decode_ms_per_token) + " per generated token)";
    parts.push_back(std::move(text));
  }
  if (f.seqs_per_decode) parts.push_back(fixed(*f.seqs_per_decode, 1) + " sequences per decode step");
  if (f.completed) {
    parts.push_back(std::to_string(*f.completed) + " completed (harness " + std::to_string(f.harness_completed) + ")");
  }
  std::string line = "engine: ";
  if (parts.empty()) {
    line += "no figures";
    // With no parts, the line blames failed scrapes only when every scrape failed. Otherwise it
    // says the page had none of the known names.
    if (f.failed_scrapes == f.scrapes && f.scrapes > 0) {
      line += " (" + std::to_string(f.failed_scrapes) + " of " + std::to_string(f.scrapes) + " scrapes failed)";
    } else {
      line += " (its metrics page carries none of the known names)";
    }
    return line;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? "; " : "") + parts[i];
  // Partial scrape failures are added to a line that has figures.
  if (f.failed_scrapes > 0) {
    line += "; " + std::to_string(f.failed_scrapes) + " of " + std::to_string(f.scrapes) + " scrapes failed";
  }
  return line;
}

}  // namespace bench::engine_metrics
