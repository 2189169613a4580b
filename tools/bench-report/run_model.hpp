// The report's view of a run: the protocol lines of gpu-tarvel-bench and,
// optionally, its per-request records file, read into plain structs.
//
// The two line readers take one line of text and return a value or a reason;
// they never throw and never crash, whatever the input.
#pragma once

#include <cstdint>
#include <expected>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace report {

// A point summary: every numeric member by name (null or missing members are absent).
using Figures = std::map<std::string, double, std::less<>>;

std::optional<double> figure(const Figures& figures, std::string_view name);

struct PhaseLine {
  std::string phase;
};

struct PointLine {
  std::string phase;              // "ladder", "bisection", "repeat" or "rate"
  std::uint32_t concurrency = 0;  // for a rate point: the cap on requests in flight
  std::uint32_t num_prompts = 0;
  std::optional<double> rate;   // the asked rate (requests per second) of a rate point
  bool rate_bisection = false;  // a rate point after the phase line "rate bisection"
  Figures summary;
};

// A point of the result's ladder: the full summary of a kept point.
struct LadderPoint {
  std::uint32_t concurrency = 0;
  std::uint32_t num_prompts = 0;
  bool bisection = false;
  std::optional<double> avg_w, max_w;
  Figures result;
};

// An open-loop point of the result's `arrivals`: the asked rate and the full summary.
struct RatePoint {
  double rate = 0.0;
  std::uint32_t concurrency = 0;  // the cap on requests in flight
  std::uint32_t num_prompts = 0;
  bool bisection = false;
  Figures result;
};

// The open-loop part of a run: how arrivals were drawn, the rates asked and the
// highest rate that met the SLO.
struct Arrivals {
  std::optional<std::string> process;
  std::optional<double> seconds, max_in_flight, rate_slo_max;
  std::vector<double> rates;
  std::vector<RatePoint> points;
};

struct Repeats {
  std::optional<std::string> metric;
  std::vector<std::optional<double>> values;
};

struct Pruned {
  std::string bar_metric;
  std::optional<double> bar_value, bound;
  std::optional<std::int64_t> incumbent_benchmark_id;
  std::uint32_t rung = 0;
};

// The service-level objective the run's points were judged by.
struct Slo {
  std::optional<double> ttft_ms, itl_ms;  // limits on the p99 TTFT and the p99 TPOT
  std::optional<double> good_fraction;
  std::optional<std::string> version;
};

// A headline column: a number, a text (slo_version, pruned_bar_metric) or null.
using ColumnValue = std::variant<std::monostate, double, std::string>;

struct ResultLine {
  std::string status;
  std::string bench_version;
  std::vector<std::pair<std::string, ColumnValue>> columns;  // in written (sorted) order
  std::optional<std::string> profile, objective, suite, truncated, disqualified_reason;
  std::vector<std::string> env_warnings;
  std::vector<LadderPoint> ladder;
  std::optional<Repeats> repeats;
  std::optional<Pruned> pruned;
  std::optional<double> vram_peak_gb, kv_capacity, kv_tokens;
  std::optional<double> probe_ttft_ms, probe_itl_ms;
  std::optional<Slo> slo;
  std::optional<Arrivals> arrivals;  // only for jobs with open-loop rate points
};

using ProtocolLine = std::variant<PhaseLine, PointLine, ResultLine>;

// Why a line was refused. `foreign` is set for text that is not a protocol
// line at all (not a JSON object with a known `event`), as opposed to a
// protocol line with a member of the wrong shape.
struct LineError {
  std::string reason;
  bool foreign = false;
};

std::expected<ProtocolLine, LineError> read_protocol_line(std::string_view line);

// One line of the records file.
struct RequestRecord {
  std::uint32_t point = 0;
  std::uint32_t concurrency = 0;
  std::string phase;
  bool ok = false;
  std::optional<double> rate;          // rate points only
  std::optional<double> scheduled_ms;  // rate points: the scheduled instant on the records clock
  std::optional<double> ttft_ms;       // for a rate point, from the scheduled instant
  std::vector<double> itl_ms;
  std::optional<std::string> cause, cause_text;
  std::optional<std::string> stream_end;  // "complete", "cut" or "silence" for an ok request
  std::optional<std::uint32_t> output_tokens, max_tokens;
};

// How late the harness processed its socket reads against the kernel's arrival
// stamps, how many streamed pieces shared a read with an earlier one, and how
// late its requests left.
struct Timing {
  std::uint64_t reads = 0, unstamped_reads = 0, pieces = 0, coalesced_pieces = 0;
  std::optional<double> unstamped_share, coalesced_share;
  std::optional<double> lag_p50_ms, lag_p99_ms, lag_max_ms;
  // The send side: requests written whole and those without a transmit
  // stamp (absent in records that predate them), and the write lag from a
  // request's start to the kernel's stamp of its last byte leaving.
  std::optional<std::uint64_t> writes, unstamped_writes;
  std::optional<double> write_lag_p50_ms, write_lag_p99_ms, write_lag_max_ms;
};

// The bucket a histogram's estimate fell into, ms; no upper bound for +Inf.
struct Bucket {
  double lo_ms = 0.0;
  std::optional<double> hi_ms;
};

// One of the engine's latency histograms over a point: estimates inside the
// buckets they fell into (the buckets absent in files written before they
// were recorded).
struct EngineHistogram {
  std::uint64_t count = 0;
  std::optional<double> mean_ms, p50_ms, p90_ms, p99_ms;
  std::optional<Bucket> p50_bucket, p90_bucket, p99_bucket;
};

struct MeanMax {
  double mean = 0.0, max = 0.0;
};

struct Spread3 {
  double mean = 0.0, p50 = 0.0, p99 = 0.0;
};

// The TTFT split request by request, from the engine's own timings in its
// answers (llama.cpp): its prompt time, and the client's TTFT less it.
struct EngineAnswers {
  std::uint64_t requests = 0;
  Spread3 prompt_ms, outside_ms;
  std::optional<Spread3> tpot_ms;  // the engine's time per output token
};

// The engine's own figures over a point, from its metrics page. Each is absent
// when the engine does not expose it.
struct EngineFigures {
  std::optional<double> completed;
  std::uint64_t harness_completed = 0;
  std::optional<std::string> diagnosis;
  std::uint64_t scrapes = 0, failed_scrapes = 0;
  std::optional<double> generation_tokens_per_s, prompt_tokens_per_s;
  std::map<std::string, EngineHistogram, std::less<>> histograms;  // "ttft", "queue", "prefill", "decode", "e2e", "itl"
  std::optional<MeanMax> kv_usage, running, waiting;               // kv_usage: a fraction, 0..1
  std::optional<double> preemptions, prefix_cache_hit_rate;
  // TTFT split by means: the client's, the engine's, the part outside the engine, queue and prefill.
  std::optional<double> client_ms, server_ms, outside_ms, queue_ms, prefill_ms;
  // The engine's own clock by its counters (llama.cpp), the estimated queue
  // of an engine without a queue histogram, and the split by its answers.
  std::optional<double> prefill_seconds, prefill_ms_per_token, decode_seconds, decode_ms_per_token, seqs_per_decode,
      queue_estimate_ms;
  std::optional<EngineAnswers> answers;
  // Whether any of those is there.
  bool own_clock() const {
    return prefill_seconds || decode_seconds || seqs_per_decode || queue_estimate_ms || answers;
  }
};

// The GPUs' energy over a point's window and what it bought, from the records
// file: from the GPUs' energy counters ("counter") or estimated from the
// sampled power ("estimate"). A good request met both per-request limits of
// the SLO.
struct Energy {
  double joules = 0.0;
  std::string source;
  std::uint64_t good_requests = 0;
  std::optional<double> j_per_output_token, j_per_good_request, good_requests_per_kj;
};

struct PointRecord {
  std::uint32_t point = 0;
  std::uint32_t concurrency = 0;
  std::string phase;
  std::optional<double> rate;
  std::optional<double> start_ms;
  std::optional<Timing> timing;
  std::optional<EngineFigures> engine;   // absent when the engine's metrics were not read for the run
  std::optional<std::uint64_t> resends;  // absent in the records of older runs
  std::optional<Energy> energy;          // absent without a figure, and in the records of older runs
};

// A sample of the engine's scheduler state during a point.
struct EngineSample {
  std::uint32_t point = 0;
  std::uint32_t concurrency = 0;
  std::string phase;
  double t_ms = 0.0;  // on the records clock
  std::optional<double> running, waiting, kv_usage;
};

using RecordLine = std::variant<RequestRecord, PointRecord, EngineSample>;

std::expected<RecordLine, LineError> read_record_line(std::string_view line);

// Complete streams (the body ended normally) that stopped before `max_tokens`:
// the engine ended them itself, as one does that ignores min_tokens/ignore_eos
// and stops at its end-of-sequence token.
struct EarlyEnds {
  std::uint64_t complete = 0;   // ok requests whose stream ended "complete"
  std::uint64_t early = 0;      // of those, the ones with fewer output tokens than max_tokens
  double missing_tokens = 0.0;  // over the early ones: sum of max_tokens - output_tokens
  double missing_share = 0.0;   // over the early ones: sum of (max_tokens - output_tokens) / max_tokens
};

// A point as the report shows it, with the phase it came from.
struct PointRecords;

// A point as the report shows it, with the phase it came from.
struct Point {
  std::string phase;  // "ladder", "bisection", "repeat", "rate" or "rate bisection"
  std::uint32_t concurrency = 0;
  std::uint32_t num_prompts = 0;
  std::optional<double> avg_w, max_w;
  Figures figures;  // the full summary for ladder and bisection points, the point line's for repeats
  std::optional<EarlyEnds> early_ends;     // from the records file, when it has the point
  std::optional<double> rate;              // rate points
  const PointRecords* recorded = nullptr;  // the point's records, when the records file has it
  // Of its run's points of its loop (the ladder and bisection points, or the
  // rate points), the one that met the SLO at the least energy per good
  // request (cheapest_point).
  bool cheapest = false;
};

// What the choice of the cheapest point knows of one point: its place in
// measurement order, its verdict against the run's SLO and its energy per
// good request.
struct EnergyCandidate {
  std::uint32_t order = 0;
  std::optional<bool> meets_slo;
  std::optional<double> j_per_good_request;
};
// The candidate that met the SLO at the least energy per good request; of
// equal ones the first measured. None when no candidate that met the SLO has
// the figure.
std::optional<std::size_t> cheapest_point(const std::vector<EnergyCandidate>& candidates);

// The point's energy figures, when its records have them.
const Energy* energy_of(const Point& point);

// A point as its point line has it (a repeat, a point of a run cut before its
// result, or a line of the live view): the line's summary, its mean power and,
// for a rate point, its rate and whether a rate bisection measured it.
Point line_point(const PointLine& line);

// A scheduled request of a rate point: when it was due and how long its first piece took from then.
struct Scheduled {
  double scheduled_ms = 0.0;
  double ttft_ms = 0.0;
};

// Distribution data of one measured point, from the records file.
struct PointRecords {
  std::uint32_t point = 0;  // number in measurement order
  std::uint32_t concurrency = 0;
  std::string phase;
  std::optional<double> rate;
  std::vector<double> ttft_ms;  // ok requests
  std::vector<double> itl_ms;   // every gap of every ok request
  std::uint64_t requests = 0, failed = 0;
  EarlyEnds early_ends;
  std::optional<double> start_ms;
  std::optional<Timing> timing;
  std::optional<EngineFigures> engine;
  // Requests the harness sent again on a fresh connection (the engine closed
  // a kept-alive one before answering); absent in the records of older runs.
  std::optional<std::uint64_t> resends;
  std::vector<EngineSample> samples;
  std::vector<Scheduled> scheduled;  // rate points: ok requests in the order they were due
  std::optional<Energy> energy;
};

struct Run {
  std::string source;  // file name, "-" for standard input
  std::string label;
  std::vector<std::string> phases;
  std::vector<PointLine> point_lines;
  std::optional<ResultLine> result;
  std::optional<std::string> records_source;
  std::vector<PointRecords> records;            // in measurement order
  std::map<std::string, std::uint64_t> causes;  // failed requests by cause

  // Ladder and bisection points from the result (else the point lines), then the repeats,
  // each with what the records say about it.
  std::vector<Point> points() const;
  // The open-loop rate points by ascending rate, from the result (else the point lines).
  std::vector<Point> rate_points() const;
  std::optional<double> column(std::string_view name) const;
  bool has_column(std::string_view name) const;

 private:
  std::vector<Point> kept_points() const;
  void attach_records(std::vector<Point>& points) const;
  void mark_cheapest(std::vector<Point>& points) const;
};

// Reads protocol lines from `in`. A line that cannot be read is an error
// "SOURCE:LINE: reason". With `live` set (a run piped in as it goes), reading
// never stops early, so the writer upstream is not cut off: text that is not a
// protocol line goes to `foreign` (e.g. the probe mode's output), a malformed
// protocol line to `malformed` with its "SOURCE:LINE: reason", and every line
// read to `line`.
struct LiveSink {
  virtual ~LiveSink() = default;
  virtual void foreign(std::string_view text) = 0;
  virtual void malformed(std::string_view message) = 0;
  virtual void line(const ProtocolLine& line) = 0;
};
std::expected<void, std::string> read_protocol(std::istream& in, Run& run, LiveSink* live = nullptr);

// Reads a records file into `run.records` and `run.causes`.
std::expected<void, std::string> read_records(std::istream& in, std::string_view source, Run& run);

}  // namespace report
