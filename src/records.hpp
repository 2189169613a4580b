#pragma once
// What a run measures, as plain records: one request's sample, the probe's
// outcome, a point's typed summary, its power and energy over its window and
// one GPU's throttle state; the clock they are taken on, and the observer a
// point's requests are reported to. Pure data for the analysis modules (ladder, reduce,
// env_validity): nothing here knows about sockets, event loops or NVML.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench::records {

// The one clock of a run: request instants, point windows, GPU samples and
// the records file's times are all taken on it, so they can be subtracted.
using Clock = std::chrono::steady_clock;

// Why a request failed. The classes an operator acts on differently: the
// engine is down, the network or name is wrong, TLS is not trusted, the engine
// answered with an error, or it stopped answering.
enum class FailureCause : std::uint8_t {
  connection_refused,
  unreachable,            // no route, network unreachable, connect timed out
  dns,                    // the host name did not resolve
  tls_handshake,
  tls_certificate,        // the engine's certificate did not verify
  http_status,            // a non-2xx answer other than 401/403
  api_key_refused,        // 401 or 403
  head_timeout,           // no response head in time
  silence_timeout,        // no first piece within the first-token limit
  broken_stream,          // reset or closed before any piece
  url_refused,            // the URL is not one the client sends to
  descriptors_exhausted,  // no socket could be opened
  cancelled,              // cut short by an interruption of the run
  other,
};

// The class's name as the records file writes it.
constexpr std::string_view name(FailureCause cause) {
  constexpr std::string_view kNames[] = {"connection_refused", "unreachable",     "dns",
                                         "tls_handshake",      "tls_certificate", "http_status",
                                         "api_key_refused",    "head_timeout",    "silence_timeout",
                                         "broken_stream",      "url_refused",     "descriptors_exhausted",
                                         "cancelled",          "other"};
  return kNames[static_cast<std::size_t>(cause)];
}

// How the stream of a request that got output ended: its body ended normally
// (with or without a closing "[DONE]" line), it was cut by a transport error
// (reset, closed mid-body), the engine fell silent past the wait limit, or
// the engine sent an error inside the stream (a data line with `error`
// instead of a piece; llama.cpp does so when it fails mid-answer). Each still
// counts with the output that arrived; only the first says the engine
// finished the answer.
enum class StreamEnd : std::uint8_t { complete, cut, silence, error };

constexpr std::string_view name(StreamEnd end) {
  constexpr std::string_view kNames[] = {"complete", "cut", "silence", "error"};
  return kNames[static_cast<std::size_t>(end)];
}

// What the engine said about one request in its own answer: llama.cpp ends a
// stream with a chunk carrying `usage` (token counts) and `timings` (its own
// clock). Each figure as the engine sent it, absent when it sent none.
struct ServerReport {
  std::optional<std::uint64_t> prompt_tokens;      // usage.prompt_tokens, cached ones included
  std::optional<std::uint64_t> completion_tokens;  // usage.completion_tokens, else timings.predicted_n
  std::optional<std::uint64_t> cached_tokens;      // timings.cache_n, else usage.prompt_tokens_details.cached_tokens
  std::optional<double> prompt_ms;                 // timings.prompt_ms: slot start to first token
  std::optional<double> predicted_ms;              // timings.predicted_ms: first token to last
  [[nodiscard]] bool any() const {
    return prompt_tokens || completion_tokens || cached_tokens || prompt_ms || predicted_ms;
  }
  friend bool operator==(const ServerReport&, const ServerReport&) = default;
};

// The measured outcome of one request.
struct RequestSample {
  std::optional<double> ttft_ms;  // NaN = timed out waiting for the first piece
  std::optional<double> tpot_ms;
  std::optional<double> e2el_ms;
  std::vector<double> itl_ms;
  // The engine's error text: the body of a non-2xx answer, or the message of
  // an error it sent inside a 2xx stream.
  std::optional<std::string> error_body;
  std::optional<std::uint16_t> http_status;
  std::uint32_t output_tokens = 0;
  std::uint32_t max_tokens = 0;  // tokens the request asked for; 0 when not known
  bool ok = false;
  // Set on failed samples only: the class and a short text for the operator
  // (valid UTF-8, at most kCauseTextBytes, never a header value or URL user info).
  std::optional<FailureCause> cause;
  std::string cause_text;
  // Set on ok samples only, once, when the read loop ends.
  std::optional<StreamEnd> stream_end;
  // Open-loop points only, where ttft_ms and e2el_ms count from the request's
  // scheduled instant: how late it was sent, and both latencies from the send.
  std::optional<double> send_lag_ms = {};
  std::optional<double> ttft_send_ms = {};
  std::optional<double> e2el_send_ms = {};
  // Times the request was sent again on a fresh connection because the
  // engine closed a reused one before any byte of the answer (0 or 1); its
  // latencies still count from the first attempt.
  std::uint32_t resends = 0;
  // Ok samples only: what the engine's answer said about the request; absent
  // when it sent nothing of it.
  std::optional<ServerReport> server = {};
  // From the request's start to the kernel's transmit stamp of its last byte
  // (of the last attempt): how much of its TTFT the harness took to send it.
  // Absent when the request was not written whole or no stamp came.
  std::optional<double> write_lag_ms = {};
};

// Room for a refusal's status and the first 200 bytes of its body.
inline constexpr std::size_t kCauseTextBytes = 240;

// Failed requests of a point that share a cause and text.
struct FailureCount {
  FailureCause cause = FailureCause::other;
  std::string text;
  std::uint64_t count = 0;
  friend bool operator==(const FailureCount&, const FailureCount&) = default;
};

// Ok requests of a point whose stream ended one way short of complete: how
// many, the output tokens they got, and the tokens they asked for.
struct ShortStreams {
  std::uint64_t count = 0;
  std::uint64_t tokens_got = 0;
  std::uint64_t tokens_asked = 0;
  std::uint32_t min_asked = 0;  // meaningful when count > 0
  std::uint32_t max_asked = 0;
  void add(std::uint32_t got, std::uint32_t asked) {
    min_asked = count == 0 ? asked : std::min(min_asked, asked);
    max_asked = count == 0 ? asked : std::max(max_asked, asked);
    ++count;
    tokens_got += got;
    tokens_asked += asked;
  }
  friend bool operator==(const ShortStreams&, const ShortStreams&) = default;
};

// What went wrong in a point, for the operator: the failed requests by cause,
// most frequent first (causes beyond the listed ones are only counted), and
// the ok requests whose stream was cut, fell silent, or ended normally before
// the tokens it asked for.
struct FailureBreakdown {
  std::vector<FailureCount> causes;
  std::uint64_t other_causes = 0;  // failed requests whose cause is not listed
  ShortStreams cut;                // stream end `cut`
  ShortStreams silent;             // stream end `silence`
  ShortStreams ended_early;        // stream end `complete`, with fewer tokens than asked
  ShortStreams engine_error;       // stream end `error`
  std::string engine_error_text;   // the first of their messages, as the operator may see it
  [[nodiscard]] bool empty() const {
    return causes.empty() && other_causes == 0 && cut.count == 0 && silent.count == 0 && ended_early.count == 0 &&
           engine_error.count == 0;
  }
  friend bool operator==(const FailureBreakdown&, const FailureBreakdown&) = default;
};

// The output tokens the probe request asks for.
inline constexpr std::uint32_t kProbeTokens = 32;

// The classified outcome of the probe request.
struct ProbeResult {
  std::optional<double> ttft_ms;
  std::optional<double> itl_ms;
  std::uint32_t output_tokens = 0;
  bool timed_out = false;
  bool profile_unavailable = false;
  friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

// A point's power over its window; both present or both absent.
struct PointPower {
  std::optional<double> avg_w;
  std::optional<double> max_w;
  friend bool operator==(const PointPower&, const PointPower&) = default;
};

// Where a point's energy figure comes from: the difference of the GPUs'
// energy counters read at the point's start and end, or, where those cannot
// be read, the mean of the sampled power times the point's length.
enum class EnergySource : std::uint8_t { counter, estimate };

constexpr std::string_view name(EnergySource source) {
  return source == EnergySource::counter ? "counter" : "estimate";
}

// The energy the GPUs used over a point's window (its power window), in joules.
struct PointEnergy {
  double joules = 0.0;
  EnergySource source = EnergySource::counter;
  friend bool operator==(const PointEnergy&, const PointEnergy&) = default;
};

// One GPU's clock-throttle state at one sample.
struct ThrottleReading {
  std::uint64_t reasons = 0;  // masked to bits 0..8
  double sm_clock_mhz = 0.0;
  std::uint32_t gpu = 0;
  friend bool operator==(const ThrottleReading&, const ThrottleReading&) = default;
};

// A point's reduction. The figures are finite or absent: a statistic over no
// value, or a rate that overflowed, is absent, never NaN.
struct PointSummary {
  std::uint64_t completed = 0;
  std::uint32_t num_prompts = 0;
  std::optional<double> duration_s;  // rounded to two decimals
  std::optional<double> mean_ttft_ms;
  std::optional<double> median_ttft_ms;
  std::optional<double> p99_ttft_ms;
  std::optional<double> mean_itl_ms;
  std::optional<double> median_itl_ms;
  std::optional<double> p99_itl_ms;
  std::optional<double> mean_tpot_ms;
  std::optional<double> median_tpot_ms;
  std::optional<double> p99_tpot_ms;
  std::optional<double> mean_e2el_ms;
  std::optional<double> median_e2el_ms;
  std::optional<double> p99_e2el_ms;
  std::optional<double> output_throughput;
  std::optional<double> request_throughput;
  std::optional<double> total_token_throughput;
  std::optional<double> request_goodput;
  std::uint64_t total_output_tokens = 0;
  // The completed requests within both per-request limits of the SLO (TTFT
  // and TPOT): the count request_goodput divides by the duration. Not a
  // member of the rendered summary; the records file's energy figures use it.
  std::uint64_t good_requests = 0;
  friend bool operator==(const PointSummary&, const PointSummary&) = default;
};

// How a point's streamed bytes came in. A read is one socket read of a
// response body that completed at least one piece; its lag is the instant the
// harness processed it minus the kernel's stamp of its arrival (both on the
// run's clock). Reads the kernel did not stamp are timed when processed and
// counted apart. A coalesced piece arrived in one read with an earlier piece
// of its stream, so both carry one arrival time. On the send side, a write is
// a request written whole; its lag runs from the request's start to the
// kernel's transmit stamp of its last byte: the harness's own part of TTFT.
struct ReadTiming {
  std::uint64_t reads = 0;
  std::uint64_t unstamped_reads = 0;
  std::uint64_t pieces = 0;
  std::uint64_t coalesced_pieces = 0;
  // Over the stamped reads; absent without one.
  std::optional<double> lag_p50_ms;
  std::optional<double> lag_p99_ms;
  std::optional<double> lag_max_ms;
  std::uint64_t writes = 0;
  std::uint64_t unstamped_writes = 0;
  // Over the stamped writes; absent without one.
  std::optional<double> write_lag_p50_ms;
  std::optional<double> write_lag_p99_ms;
  std::optional<double> write_lag_max_ms;
  [[nodiscard]] std::optional<double> unstamped_share() const {
    if (reads == 0) return std::nullopt;
    return static_cast<double>(unstamped_reads) / static_cast<double>(reads);
  }
  [[nodiscard]] std::optional<double> coalesced_share() const {
    if (pieces == 0) return std::nullopt;
    return static_cast<double>(coalesced_pieces) / static_cast<double>(pieces);
  }
  friend bool operator==(const ReadTiming&, const ReadTiming&) = default;
};

// What an open-loop point adds to its summary: requests sent, how many of
// them waited for a free slot under the in-flight cap, the most in flight at
// once, the rate at which requests were sent (the sends less one, over the
// time from the first send to the last; absent below two sends), and the 99th
// percentile of the lag between scheduled and actual sends.
struct RateFigures {
  std::uint32_t sent = 0;
  std::uint32_t cap_waits = 0;
  std::uint32_t peak_in_flight = 0;
  std::optional<double> achieved_rate;
  std::optional<double> schedule_lag_p99_ms;
  friend bool operator==(const RateFigures&, const RateFigures&) = default;
};

// What a point runner hands back: the summary that is reported, why the
// failed requests failed and how the bytes were read, both only shown to the
// operator and written to the records file; open-loop points also hand back
// their rate figures. `resends`: the requests' resends on a fresh connection
// (see RequestSample), summed; the operator's notes and the records file only.
struct PointResult {
  PointSummary summary;
  FailureBreakdown failures;
  ReadTiming timing;
  std::optional<RateFigures> rate = {};
  std::uint64_t resends = 0;
};

// Told about each request of a point as it starts and as it ends, on the
// thread that runs it, so implementations must be thread-safe and quick. The
// progress line and the records file watch a point through it; nothing of it
// runs on the per-token path.
class PointObserver {
 public:
  virtual ~PointObserver() = default;
  // Request `index` of the point is about to be sent.
  virtual void started(std::size_t index) = 0;
  // Request `index` ended; `started_at` is when it was handed to the client
  // (for an open-loop request too: its `send_lag_ms` says how long after its
  // scheduled instant that was).
  virtual void finished(std::size_t index, const RequestSample& sample, Clock::time_point started_at) = 0;
};

// One of the summary's fractional figures.
using SummaryFigure = std::optional<double> PointSummary::*;

struct NamedFigure {
  std::string_view key;  // the member's name in the rendered summary object
  SummaryFigure figure;
};

// The fractional figures with their keys, in ascending key order; the three
// whole counts (completed, num_prompts, total_output_tokens) are rendered apart.
inline constexpr std::array<NamedFigure, 17> kSummaryFigures = {{
    {"duration_s", &PointSummary::duration_s},
    {"mean_e2el_ms", &PointSummary::mean_e2el_ms},
    {"mean_itl_ms", &PointSummary::mean_itl_ms},
    {"mean_tpot_ms", &PointSummary::mean_tpot_ms},
    {"mean_ttft_ms", &PointSummary::mean_ttft_ms},
    {"median_e2el_ms", &PointSummary::median_e2el_ms},
    {"median_itl_ms", &PointSummary::median_itl_ms},
    {"median_tpot_ms", &PointSummary::median_tpot_ms},
    {"median_ttft_ms", &PointSummary::median_ttft_ms},
    {"output_throughput", &PointSummary::output_throughput},
    {"p99_e2el_ms", &PointSummary::p99_e2el_ms},
    {"p99_itl_ms", &PointSummary::p99_itl_ms},
    {"p99_tpot_ms", &PointSummary::p99_tpot_ms},
    {"p99_ttft_ms", &PointSummary::p99_ttft_ms},
    {"request_goodput", &PointSummary::request_goodput},
    {"request_throughput", &PointSummary::request_throughput},
    {"total_token_throughput", &PointSummary::total_token_throughput},
}};

// The figure rendered under `key`, or null when no figure has that key. Used
// at compile time to tie the suite's metric names to members.
constexpr SummaryFigure figure_named(std::string_view key) {
  for (const auto& f : kSummaryFigures) {
    if (f.key == key) return f.figure;
  }
  return nullptr;
}

// A figure of a summary when present and finite (a summary built by hand may
// hold a non-finite value; it counts as absent, as it would once rendered).
inline std::optional<double> read(const PointSummary& summary, SummaryFigure figure) {
  const auto& value = summary.*figure;
  if (value && std::isfinite(*value)) return value;
  return std::nullopt;
}

}  // namespace bench::records
