#pragma once
// The engine's own figures for a measured point, read from its metrics page:
// which names carry which figure (one table, several engines' spellings),
// a snapshot of one page, the point's figures from its scrapes (histogram
// differences, gauge samples, counter differences, the TTFT split), their
// records-file rendering and the operator's line. Pure: pages come in as
// text or parsed pages. Why a point misses the SLO is diagnosis.hpp's.
//
// Every figure is optional: a name the engine does not expose leaves its
// figure absent, never 0. A counter that went down between two scrapes (the
// engine restarted) leaves its difference absent, never negative.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "jsonval.hpp"
#include "prom_text.hpp"
#include "records.hpp"

namespace bench::engine_metrics {

// The engine's latency histograms, in seconds on the page.
enum class Hist : std::uint8_t { ttft, queue, prefill, decode, e2e, itl };
inline constexpr std::size_t kHistCount = 6;
// Gauges read at every scrape. `seqs_per_decode` is llama.cpp's running mean
// of busy sequences per decode step since the engine started, read against
// `decode_calls` for the point's own mean.
enum class Gauge : std::uint8_t { running, waiting, kv_usage, seqs_per_decode };
inline constexpr std::size_t kGaugeCount = 4;
// Counters read as differences over a point. `prompt_seconds` and
// `decode_seconds` are the engine's own time in prefill and decode, as it
// counts it; `prefix_misses` the prompt tokens not found in the prefix cache
// (the queries of an engine that counts hits and misses, not queries).
enum class Counter : std::uint8_t {
  preemptions,
  prefix_queries,
  prefix_hits,
  prompt_tokens,
  generation_tokens,
  completed,
  prompt_seconds,
  decode_seconds,
  decode_calls,
  prefix_misses
};
inline constexpr std::size_t kCounterCount = 10;

using Figure = std::variant<Hist, Gauge, Counter>;

// The histogram's key in the records file: "ttft", "queue", "prefill",
// "decode", "e2e", "itl".
std::string_view key(Hist hist);
std::string_view key(Gauge gauge);      // "running", "waiting", "kv_usage", "seqs_per_decode"
std::string_view key(Counter counter);  // "preemptions", "prefix_queries", ...

// One name an engine writes for a figure. Counters are listed with their
// "_total" sample name. One name may carry two figures (llama.cpp's prompt
// tokens are also its prefix-cache misses).
struct MetricName {
  std::string_view name;
  Figure figure;
  std::string_view engine;  // who writes it: "vLLM", "vLLM (older)", "SGLang", "llama.cpp"
  // Significant digits the engine writes its values with (llama.cpp: 6, so
  // 1234567 reads as 1234570); 0: as exactly as the number's text says.
  int digits = 0;
};

// The table of names, in order of preference: where a page carries several
// names for one figure (an engine in the middle of a rename writes both),
// the first listed is read and the others are ignored.
std::span<const MetricName> metric_names();

// One histogram on one page, its label sets summed bucket by bucket.
struct BucketCount {
  double le = 0.0;     // upper bound, seconds; the last is +Inf
  double count = 0.0;  // cumulative
  friend bool operator==(const BucketCount&, const BucketCount&) = default;
};
struct HistogramReading {
  std::vector<BucketCount> buckets;  // ascending bounds, the bounds every label set has
  double sum = 0.0;
  double count = 0.0;
  friend bool operator==(const HistogramReading&, const HistogramReading&) = default;
};

// One gauge on one page across its label sets.
struct GaugeReading {
  double sum = 0.0;
  double mean = 0.0;
  double max = 0.0;
  std::size_t sets = 0;
  friend bool operator==(const GaugeReading&, const GaugeReading&) = default;
};

// What one page says.
struct Snapshot {
  std::array<std::optional<HistogramReading>, kHistCount> histograms;
  std::array<std::optional<GaugeReading>, kGaugeCount> gauges;
  std::array<std::optional<double>, kCounterCount> counters;  // summed across label sets
  // How far each reading may lie from the engine's value, by the digits it
  // was written with (summed across sets); 0 for an exact reading.
  std::array<double, kGaugeCount> gauge_rounding{};
  std::array<double, kCounterCount> counter_rounding{};
  // The name each figure was read from, empty when absent; two snapshots
  // are only compared figure by figure where they read the same name.
  std::array<std::string_view, kHistCount> hist_names;
  std::array<std::string_view, kGaugeCount> gauge_names;
  std::array<std::string_view, kCounterCount> counter_names;

  [[nodiscard]] const std::optional<HistogramReading>& get(Hist h) const {
    return histograms[static_cast<std::size_t>(h)];
  }
  [[nodiscard]] const std::optional<GaugeReading>& get(Gauge g) const { return gauges[static_cast<std::size_t>(g)]; }
  [[nodiscard]] const std::optional<double>& get(Counter c) const { return counters[static_cast<std::size_t>(c)]; }
  // Whether the page carried any name of the table.
  [[nodiscard]] bool any() const;
};

// Reads the table's names from a parsed page. Label sets are summed for
// counters, histograms (bucket by bucket, by bound) and the running and
// waiting gauges; KV usage keeps the mean and max across sets. When the
// page's `model_name` labels name several models, only the sets of `model`
// (and sets without that label) are read.
Snapshot read_snapshot(const prom::Page& page, std::string_view model);

// Parses and reads a page; the error says why the page is not metrics text.
std::expected<Snapshot, prom::ParseError> read_page(std::string_view text, std::string_view model,
                                                    const prom::Limits& limits = {});

// The gauges of one scrape, as one `engine_sample` line carries them.
struct GaugeSample {
  double t_ms = 0.0;                   // instant on the records file's clock
  std::optional<double> running;       // summed across sets
  std::optional<double> waiting;       // summed across sets
  std::optional<double> kv_usage;      // mean across sets, fraction 0..1
  std::optional<double> kv_usage_max;  // max across sets
  friend bool operator==(const GaugeSample&, const GaugeSample&) = default;
};
GaugeSample gauges_of(const Snapshot& snapshot, double t_ms);

// The `engine_sample` members of one sample: "kv_usage", "running", "t_ms",
// "waiting" (null where absent). The caller adds the point's tag and event.
Json sample_members(const GaugeSample& sample);

// The time a point's load was on, on the records file's clock: from its
// first request's send to its last request's end.
struct LoadWindow {
  double from_ms = 0.0;
  double to_ms = 0.0;
  friend bool operator==(const LoadWindow&, const LoadWindow&) = default;
};

// Every scrape of one point, in time order: the first added is the point's
// start scrape, the last added its end scrape. A failed scrape (no answer,
// an error status, a page that is not metrics text) is added without a
// snapshot: it is counted, and differences that need it are absent.
class PointScrapes {
 public:
  void add(double t_ms, std::optional<Snapshot> snapshot);
  // When the point's load was on; the gauge means cover only that time.
  void set_load(LoadWindow load) { load_ = load; }
  [[nodiscard]] const std::optional<LoadWindow>& load() const { return load_; }

  [[nodiscard]] std::uint32_t scrapes() const { return scrapes_; }
  [[nodiscard]] std::uint32_t failed_scrapes() const { return failed_; }
  [[nodiscard]] const std::vector<GaugeSample>& samples() const { return samples_; }
  // The start and end scrapes, each when it succeeded.
  struct Timed {
    double t_ms = 0.0;
    Snapshot snapshot;
  };
  [[nodiscard]] const std::optional<Timed>& start() const { return start_; }
  [[nodiscard]] const std::optional<Timed>& end() const { return end_; }
  // The samples read while the point ran: all but the start and end scrapes'.
  [[nodiscard]] std::span<const GaugeSample> inner_samples() const;

 private:
  std::uint32_t scrapes_ = 0;
  std::uint32_t failed_ = 0;
  std::vector<GaugeSample> samples_;
  std::optional<Timed> start_;
  std::optional<Timed> end_;
  std::optional<LoadWindow> load_;
};

// A quantile estimated from a histogram, with the bucket it came from.
struct Quantile {
  double ms = 0.0;
  double lo_ms = 0.0;
  std::optional<double> hi_ms;  // absent for the +Inf bucket, where the estimate is its lower bound
  friend bool operator==(const Quantile&, const Quantile&) = default;
};

// A histogram's difference over a point.
struct HistogramFigures {
  std::uint64_t count = 0;
  std::optional<double> mean_ms;  // absent when count is 0
  std::optional<Quantile> p50, p90, p99;
  friend bool operator==(const HistogramFigures&, const HistogramFigures&) = default;
};

// The q-quantile (0 < q < 1) of cumulative buckets by linear interpolation
// inside the bucket that holds rank q × total; the first bucket's lower
// bound is 0. Bounds in seconds, the estimate and its bucket in ms. Absent
// when the buckets hold nothing or only a +Inf bucket.
std::optional<Quantile> quantile(std::span<const BucketCount> buckets, double q);

// end − start, bucket by bucket, over the bounds both have; absent when any
// difference is negative (the engine restarted) or a reading is malformed.
std::optional<HistogramReading> difference(const HistogramReading& start, const HistogramReading& end);

// A gauge over a point: its mean over the load (time-weighted, see
// load_mean) and its peak over every read.
struct Spread {
  double mean = 0.0;
  double max = 0.0;
  friend bool operator==(const Spread&, const Spread&) = default;
};

// One request as the engine timed it in its answer, beside the client's TTFT.
struct AnswerTiming {
  double ttft_ms = 0.0;           // the client's, from the request's send
  double prompt_ms = 0.0;         // the engine's: from its slot taking the request to the first token
  std::optional<double> tpot_ms;  // the engine's first-to-last-token time per later token
  friend bool operator==(const AnswerTiming&, const AnswerTiming&) = default;
};

// A completed request's answer timing; absent when the engine's answer did
// not give its prompt time.
std::optional<AnswerTiming> answer_timing(const records::RequestSample& sample);

struct Distribution {
  double mean = 0.0;
  double p50 = 0.0;
  double p99 = 0.0;
  friend bool operator==(const Distribution&, const Distribution&) = default;
};

// The TTFT split request by request, from the engine's answers: exact, since
// both parts are measured for the same request.
struct AnswerFigures {
  std::uint64_t requests = 0;  // completed requests whose answer gave a prompt time
  Distribution prompt_ms;      // the engine's prompt time
  Distribution outside_ms;     // client TTFT − prompt time: before the engine's slot starts, and the way back
  std::optional<Distribution> tpot_ms;  // the engine's time per output token, requests of two tokens or more
  friend bool operator==(const AnswerFigures&, const AnswerFigures&) = default;
};

// Client TTFT against the engine's: means, ms.
struct TtftSplit {
  std::optional<double> client_ms;   // the point's mean TTFT as the harness measured it
  std::optional<double> server_ms;   // the engine's TTFT histogram mean
  std::optional<double> outside_ms;  // client − server: network, HTTP, the API server before the scheduler
  std::optional<double> queue_ms;    // the engine's queue histogram mean
  std::optional<double> prefill_ms;  // the engine's prefill histogram mean
  friend bool operator==(const TtftSplit&, const TtftSplit&) = default;
};

// The time-weighted mean of one gauge over the point's load: each read taken
// while the load was on stands for the time from the midpoint with the read
// before it to the midpoint with the read after it, the first from the
// load's start and the last to its end. Reads before the load started or
// after it ended (the start and end scrapes) are left out. Without a load
// window the reads between the start and end scrapes stand for the load.
// Absent when no read of the gauge was taken while the load was on.
std::optional<double> load_mean(const PointScrapes& scrapes, std::optional<double> GaugeSample::*gauge);

// The engine's figures for one point.
struct EngineFigures {
  std::array<std::optional<HistogramFigures>, kHistCount> histograms;
  std::optional<Spread> running, waiting, kv_usage;
  std::optional<std::uint64_t> preemptions;
  std::optional<double> prefix_cache_hit_rate;  // hits ÷ queries; absent when no queries
  std::optional<double> prompt_tokens_per_s;    // by the engine's count, over start to end scrape
  std::optional<double> generation_tokens_per_s;
  std::optional<std::uint64_t> completed;  // the engine's successful requests
  std::uint64_t harness_completed = 0;     // the point's `completed`
  TtftSplit ttft_split;
  // The engine's own time over the point, by its counters (llama.cpp): in
  // batches carrying prompt tokens (wall time, once per batch), and from each
  // request's first token to its last (summed over requests); per prompt
  // token processed and per generated token.
  std::optional<double> prefill_seconds;
  std::optional<double> decode_seconds;
  std::optional<double> prefill_ms_per_token;
  std::optional<double> decode_ms_per_token;
  // Mean busy sequences per decode step over the point.
  std::optional<double> seqs_per_decode;
  // From the requests' answers: the TTFT split request by request.
  std::optional<AnswerFigures> answers;
  // Without a queue histogram: the mean wait for a slot estimated by
  // Little's law, mean waiting requests ÷ completed requests per second.
  std::optional<double> queue_estimate_ms;
  std::uint32_t scrapes = 0;
  std::uint32_t failed_scrapes = 0;
  std::optional<std::string> diagnosis;  // set on the points that get one (diagnosis.hpp)

  [[nodiscard]] const std::optional<HistogramFigures>& get(Hist h) const {
    return histograms[static_cast<std::size_t>(h)];
  }
  // Whether any engine figure is present (scrape counts aside).
  [[nodiscard]] bool any() const;
};

// The point's figures from its scrapes, its summary (client TTFT, completed)
// and the answer timings of its completed requests.
EngineFigures point_figures(const PointScrapes& scrapes, const records::PointSummary& summary,
                            std::span<const AnswerTiming> answers = {});

// The point line's `engine` object.
Json engine_json(const EngineFigures& figures);

// One line for the operator, e.g. "engine: TTFT p99 412 ms (queue p99 380 ms,
// prefill p99 31 ms), ITL p99 24 ms; running 32 (max 32), waiting 140 (max
// 181); KV 41 % (max 48 %); 0 preemptions; prefix cache hits 12 %; 1520
// generated tokens/s; 600 completed". Absent figures are left out; with none
// at all it says how many scrapes failed.
std::string note_line(const EngineFigures& figures);

// Figures as the notes write them.
std::string fixed(double x, int decimals);
// Milliseconds: whole from 100 up, one decimal below ("412 ms", "24.5 ms").
std::string ms_text(double ms);
// A request count or mean: whole when it is whole or from 100 up, else one decimal.
std::string count_text(double x);
// A fraction as whole percent ("41 %").
std::string percent_text(double fraction);
// Whether a quantile's bucket is too coarse for the interpolated value to say
// more than the bucket's upper bound: the bucket is at least as wide as the
// value (always so in a lowest bucket from 0, which often spans all small
// values: 0 to 300 ms for vLLM's queue time), or the histogram's mean lies
// below the bucket's lower bound. False for the +Inf bucket.
bool coarse(const Quantile& q, std::optional<double> mean_ms);

// A histogram's estimate as the notes write it: the value ("412 ms"); from a
// coarse bucket only its upper bound ("≤ 300 ms"); from the +Inf bucket only
// its lower bound ("over 10000 ms").
std::string quantile_text(const Quantile& q, std::optional<double> mean_ms);

}  // namespace bench::engine_metrics
