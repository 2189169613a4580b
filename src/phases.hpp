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

#include "corpus.hpp"
#include "env_validity.hpp"
#include "error.hpp"
#include "job.hpp"
#include "ladder.hpp"
#include "power.hpp"
#include "progress.hpp"
#include "protocol.hpp"
#include "records.hpp"

namespace bench::generator {
class HttpClient;
class PointObserver;
}  // namespace bench::generator

namespace bench::recorder {
class Recorder;
}

namespace bench::phases {

// Which result line ended the run; `interrupted`: none, the run was stopped
// (SIGINT/SIGTERM) and wrote nothing after that.
enum class Outcome { completed, disqualified, dominated, interrupted };

// Everything the phases ask of the engine. The run uses the HTTP client's
// implementation; tests script the answers and so decide every phase in
// milliseconds without a network.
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
  virtual boost::asio::awaitable<records::PointResult> run_point(std::uint32_t concurrency,
                                                                 std::uint32_t num_prompts,
                                                                 generator::PointObserver* observer) = 0;
  // The body of a GET of `path` below the engine's base URL, whatever the
  // status; absent when no whole response arrives.
  virtual boost::asio::awaitable<std::optional<std::string>> get(std::string path) = 0;
  // Whether the run was stopped: from then on every answer is cut short and
  // the phases write nothing more.
  [[nodiscard]] virtual bool interrupted() const { return false; }
};

// The real engine through the run's HTTP client, with the job's base URL and
// model and the run's corpus.
class HttpRunner final : public Runner {
 public:
  HttpRunner(generator::HttpClient& client, const job::Job& job, const corpus::Corpus& corpus)
      : client_(client), job_(job), corpus_(corpus) {}
  boost::asio::awaitable<void> warmup() override;
  boost::asio::awaitable<Result<std::optional<records::ProbeResult>>> probe(double cap_ms,
                                                                           std::uint32_t max_tokens) override;
  boost::asio::awaitable<records::PointResult> run_point(std::uint32_t concurrency, std::uint32_t num_prompts,
                                                         generator::PointObserver* observer) override;
  boost::asio::awaitable<std::optional<std::string>> get(std::string path) override;
  [[nodiscard]] bool interrupted() const override;

 private:
  generator::HttpClient& client_;
  const job::Job& job_;
  const corpus::Corpus& corpus_;
};

// Starts the run monitor, runs the phases (run_inner), and stops the monitor
// on every path. `style` is how each point's progress is drawn.
boost::asio::awaitable<Result<Outcome>> run(Runner& runner, const job::Job& job, const corpus::Corpus& corpus,
                                            std::shared_ptr<power::GpuSampler> sampler, protocol::Emitter& emitter,
                                            power::Clock::duration period = std::chrono::seconds(2),
                                            recorder::Recorder* recorder = nullptr, progress::Style style = {});

// The phases in their order. With a recorder, every request and point also
// goes to the records file. An interrupted run then shows its measured points
// as notes (a terminal, or BENCH_VERBOSE=1).
boost::asio::awaitable<Result<Outcome>> run_inner(Runner& runner, const job::Job& job, const corpus::Corpus& corpus,
                                                  const power::RunMonitor& monitor, protocol::Emitter& emitter,
                                                  recorder::Recorder* recorder = nullptr, progress::Style style = {});

// One point at concurrency c with n prompts, with its power over the point's window.
boost::asio::awaitable<ladder::LadderPoint> measure_point(Runner& runner, const power::RunMonitor& monitor,
                                                          std::uint32_t concurrency, std::uint32_t num_prompts,
                                                          bool bisection,
                                                          generator::PointObserver* observer = nullptr);

// What an interrupted run had measured: one line per kept point (phase,
// concurrency, completed/prompts, TTFT p50/p99, TPOT p99, output tok/s).
std::vector<std::string> interruption_summary(std::span<const ladder::LadderPoint> points);

// The seven-member summary of a point line.
Json point_line_summary(const ladder::LadderPoint& point);
// The point line, then (for the operator only) why its failed requests failed.
void emit_point(protocol::Emitter& emitter, std::string_view phase, const ladder::LadderPoint& point);

// Operator notes, one per cause of the point's failed requests.
void note_failures(const ladder::LadderPoint& point);

// Throughput of the first kept point at `concurrency`.
std::optional<double> throughput_at(std::span<const ladder::LadderPoint> points, std::uint32_t concurrency);

env_validity::EnvEvidence env_evidence(const job::Job& job, const power::RunMonitor& monitor);

// A decision when every bar is out of reach by more than the job's margin.
std::optional<ladder::PruneDecision> pruning_check(const job::Job& job, std::span<const ladder::LadderPoint> points,
                                                   std::uint32_t max_parallel);

// The engine's cache figures from /metrics and /v1/models; never fails.
boost::asio::awaitable<ladder::CapacityInputs> read_capacity_inputs(Runner& runner);

// `data[0].max_model_len` of a model list, when a number above 0.
std::optional<double> parse_max_model_len(std::string_view body);

// Prompt plus output tokens of the profile's nominal request.
double tokens_per_request(suite::v2::LoadProfile profile);

}  // namespace bench::phases
