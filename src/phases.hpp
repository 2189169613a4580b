#pragma once
// The run driver's phases: warm-up, probe, ladder walk, bisection, repeats,
// capacity, point measurement, pruning and result assembly.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "arrivals.hpp"
#include "corpus.hpp"
#include "engine_watch.hpp"
#include "env_validity.hpp"
#include "error.hpp"
#include "job.hpp"
#include "ladder.hpp"
#include "power.hpp"
#include "progress.hpp"
#include "protocol.hpp"
#include "records.hpp"

namespace bench::recorder {
class Recorder;
}

namespace bench::phases {

// Which result line ended the run; `interrupted`: none, the run was stopped
// (SIGINT/SIGTERM) and wrote nothing after that.
enum class Outcome { completed, disqualified, dominated, interrupted };

// Everything the phases ask of the engine: the engine seam. The run uses the
// HTTP client's implementation (`http_runner::HttpRunner`); tests script the
// answers and so decide every phase in milliseconds without a network.
class Runner {
 public:
  virtual ~Runner() = default;
  // The throw-away requests before the probe; never fails.
  virtual boost::asio::awaitable<void> warmup() = 0;
  // The probe request: a result, nothing measurable, or an error that ends the run.
  virtual boost::asio::awaitable<Result<std::optional<records::ProbeResult>>> probe(double cap_ms,
                                                                                    std::uint32_t max_tokens) = 0;
  // One closed-loop point; never fails (failed requests show in the summary,
  // and their causes beside it). The observer, when given, hears of every
  // request as it starts and ends.
  virtual boost::asio::awaitable<records::PointResult> run_point(std::uint32_t concurrency, std::uint32_t num_prompts,
                                                                 records::PointObserver* observer) = 0;
  // One open-loop point: request i (prompt i, from the first again when the
  // corpus runs out) is sent at schedule.offsets[i] after the point's start,
  // whatever is still in flight, with at most `max_in_flight` in flight; never
  // fails. Latencies are taken from the scheduled instants.
  virtual boost::asio::awaitable<records::PointResult> run_rate_point(const arrivals::Schedule& schedule,
                                                                      std::uint32_t max_in_flight,
                                                                      records::PointObserver* observer) = 0;
  // The body of a GET of `path` below the engine's base URL, whatever the
  // status; absent when no whole response arrives.
  virtual boost::asio::awaitable<std::optional<std::string>> get(std::string path) = 0;
  // The engine's metrics page read beside a point: on a connection of its own,
  // never a point's, within `limit`; absent when no whole answer came in
  // time. Without an override there never is one.
  virtual boost::asio::awaitable<std::optional<engine_watch::Page>> metrics_page(std::chrono::milliseconds limit);
  // Whether the run was stopped: from then on every answer is cut short and
  // the phases write nothing more.
  [[nodiscard]] virtual bool interrupted() const { return false; }
};

// Starts the run monitor, runs the phases (run_inner), and stops the monitor
// on every path. `style` is how each point's progress is drawn.
boost::asio::awaitable<Result<Outcome>> run(Runner& runner, const job::Job& job, const corpus::Corpus& corpus,
                                            std::shared_ptr<power::GpuSampler> sampler, protocol::Emitter& emitter,
                                            power::Clock::duration period = std::chrono::seconds(2),
                                            recorder::Recorder* recorder = nullptr, progress::Style style = {},
                                            std::chrono::milliseconds scrape_interval = {});

// The phases in their order. With a recorder, every request and point also
// goes to the records file. An interrupted run then shows its measured points
// as notes (a terminal, or BENCH_VERBOSE=1). A `scrape_interval` above zero
// reads the engine's metrics page at each point's start, that often while it
// runs and at its end: its figures go to the records file and the notes only.
boost::asio::awaitable<Result<Outcome>> run_inner(Runner& runner, const job::Job& job, const corpus::Corpus& corpus,
                                                  const power::RunMonitor& monitor, protocol::Emitter& emitter,
                                                  recorder::Recorder* recorder = nullptr, progress::Style style = {},
                                                  std::chrono::milliseconds scrape_interval = {});

// One point at concurrency c with n prompts, with its power over the point's window.
boost::asio::awaitable<ladder::LadderPoint> measure_point(Runner& runner, const power::RunMonitor& monitor,
                                                          std::uint32_t concurrency, std::uint32_t num_prompts,
                                                          bool bisection, records::PointObserver* observer = nullptr);

// What an interrupted run had measured: one line per kept point (phase,
// concurrency or rate, completed/prompts, TTFT p50/p99, TPOT p99, output tok/s).
std::vector<std::string> interruption_summary(std::span<const ladder::LadderPoint> points,
                                              std::span<const ladder::RatePoint> rate_points = {});

// The seven-member summary of a point line.
Json point_line_summary(const ladder::LadderPoint& point);
// The point line, then (for the operator only) why its failed requests failed
// and how its bytes were read.
void emit_point(protocol::Emitter& emitter, std::string_view phase, const ladder::LadderPoint& point);
// An open-loop point's summary: the seven members and its achieved rate, peak
// in flight and 99th-percentile schedule lag.
Json rate_point_line_summary(const ladder::RatePoint& point);
// An open-loop point's line (phase "rate", its cap as concurrency), then why
// its failed requests failed.
void emit_rate_point(protocol::Emitter& emitter, const ladder::RatePoint& point);
// A rate as the operator's notes show it: 12.5, 0.25, 1e+03 beyond six digits.
std::string rate_text(double rate);

// Operator notes, one per cause of the point's failed requests, then one on
// its requests sent again on a fresh connection, if any.
void note_failures(const ladder::LadderPoint& point);
// The operator's note on how the point's bytes were read, with a warning when
// the harness read late or pieces came together; nothing when notes are off
// or the point read no piece.
void note_timing(const ladder::LadderPoint& point);

env_validity::EnvEvidence env_evidence(const job::Job& job, const power::RunMonitor& monitor);

// The engine's cache figures from /metrics and /v1/models; never fails.
boost::asio::awaitable<ladder::CapacityInputs> read_capacity_inputs(Runner& runner);

}  // namespace bench::phases
