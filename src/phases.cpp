#include "phases.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "arrivals.hpp"
#include "console.hpp"
#include "jsonval.hpp"
#include "notes.hpp"
#include "progress.hpp"
#include "recorder.hpp"
#include "reduce.hpp"
#include "suite/v2/mod.hpp"

namespace bench::phases {

namespace asio = boost::asio;
using ladder::LadderPoint;
using ladder::PruneDecision;
using ladder::SummaryExtras;
using records::PointSummary;
using suite::v2::Objective;

namespace {

// Progress for a person watching (a terminal, or BENCH_VERBOSE=1); piped
// output and the controller never see it.
void progress(const std::string& text) { console::note(text); }

bool completed_something(const LadderPoint& point) { return point.summary.completed > 0; }

// One point's observer: the progress counts, the records file and, for the
// operator's notes, since when the engine is out of reach.
class PointWatch final : public records::PointObserver {
 public:
  PointWatch(progress::Counter& counter, recorder::Recorder* recorder, recorder::PointTag tag,
             notes::OutageClock* outage)
      : counter_(counter), recorder_(recorder), tag_(std::move(tag)), outage_(outage) {}
  void started(std::size_t index) override { counter_.started(index); }
  void finished(std::size_t index, const records::RequestSample& sample,
                records::Clock::time_point started_at) override {
    counter_.finished(index, sample, started_at);
    if (recorder_ != nullptr) recorder_->request(tag_, index, sample, started_at);
    if (outage_ != nullptr) outage_->finished(sample, started_at);
  }

 private:
  progress::Counter& counter_;
  recorder::Recorder* recorder_;
  recorder::PointTag tag_;
  notes::OutageClock* outage_;
};

// Everything one run's phases share, lent by the driver.
struct Run {
  Run(Runner& r, const job::Job& j, const corpus::Corpus& co, const power::RunMonitor& m, protocol::Emitter& e,
      recorder::Recorder* rec, progress::Style st)
      : runner(r),
        job(j),
        corpus(co),
        monitor(m),
        emitter(e),
        recorder(rec),
        style(st),
        started(rec != nullptr ? rec->run_start() : records::Clock::now()) {}

  Runner& runner;
  const job::Job& job;
  const corpus::Corpus& corpus;
  const power::RunMonitor& monitor;
  protocol::Emitter& emitter;
  recorder::Recorder* recorder;
  progress::Style style;
  std::uint32_t max_parallel = 1;
  std::uint32_t measured = 0;  // points measured so far, kept or not
  std::optional<records::ProbeResult> probe;
  std::vector<LadderPoint> points;
  std::optional<std::string> stop_reason;
  SummaryExtras extras;
  // Open-loop points (jobs with `arrivals`): the rates the "rates" phase
  // walks, and every rate point kept, in measurement order. Never part of
  // `points` or of any figure computed from it.
  std::vector<double> planned_rates;
  std::vector<ladder::RatePoint> rate_points;
  double request_seconds = 10.0;
  // The zero of the run's clock in the operator's notes: the records file's
  // when there is one, so the two agree.
  records::Clock::time_point started;
  notes::OutageClock outage;  // only watched when notes are shown

  // After a point's failure lines: since when the engine is out of reach, when
  // the point had requests refused or unreachable and none has answered since.
  void note_outage(const LadderPoint& point) const {
    if (!console::enabled()) return;
    const bool refused = std::any_of(point.failures.causes.begin(), point.failures.causes.end(),
                                     [](const auto& c) { return notes::out_of_reach(c.cause); });
    if (const auto since = outage.since(); refused && since) {
      console::note("  " + notes::unreachable_line(std::chrono::duration<double>(*since - started).count()));
    }
  }

  std::uint32_t prompts_for(std::uint32_t concurrency) const {
    return ladder::prompts_for_point(concurrency, static_cast<std::uint32_t>(corpus.prompts.size()), request_seconds,
                                     suite::v2::kLadderPointTargetSeconds);
  }

  asio::awaitable<LadderPoint> measure(std::string_view phase, std::uint32_t concurrency, std::uint32_t n,
                                       bool bisection) {
    progress(std::string(phase) + ": concurrency " + std::to_string(concurrency) + ", " + std::to_string(n) +
             " requests");
    // The point runner never has more requests in flight than it has prompts.
    if (n < concurrency) {
      progress(std::string(phase) + ": concurrency " + std::to_string(concurrency) + " is above the " +
               std::to_string(n) + " requests of this point \u2014 at most " + std::to_string(n) + " in flight");
    }
    recorder::PointTag tag{std::string(phase), measured++, concurrency, bisection};
    progress::Counter counter;
    PointWatch watch(counter, recorder, tag, console::enabled() ? &outage : nullptr);
    // No temporaries in a full expression that suspends: GCC 12 may destroy them twice.
    const auto executor = co_await asio::this_coro::executor;
    progress::Plan plan{std::string(phase), concurrency, n};
    const auto start = power::Clock::now();
    progress::StatusLine status(executor, style, std::move(plan), counter);
    auto point = co_await measure_point(runner, monitor, concurrency, n, bisection, &watch);
    status.stop();
    const auto end = power::Clock::now();
    if (recorder != nullptr) {
      // An interrupted point keeps the lines of the requests that ended; it has no point line.
      if (!runner.interrupted()) recorder->point(tag, point, start, end);
      recorder->flush();
    }
    if (runner.interrupted()) co_return point;
    const auto seconds = std::chrono::duration<double>(end - start).count();
    progress(std::string(phase) + ": concurrency " + std::to_string(concurrency) + " done in " +
             std::to_string(static_cast<long>(std::lround(seconds))) + " s");
    co_return point;
  }

  // One open-loop point at `rate`: its seeded schedule, sent with the job's
  // in-flight cap as the point's concurrency.
  asio::awaitable<ladder::RatePoint> measure_rate(double rate, bool bisection) {
    const job::Arrivals& asked = *job.arrivals;
    const auto schedule = arrivals::schedule(asked.process, rate, asked.seconds, suite::v2::kSuiteSeed);
    const auto n = static_cast<std::uint32_t>(schedule.offsets.size());
    const std::uint32_t cap = asked.maxInFlight;
    const std::string label =
        std::string(bisection ? "rate bisection" : "rate") + ": " + rate_text(rate) + " requests/s";
    progress(label + ", " + std::to_string(n) + " requests, at most " + std::to_string(cap) + " in flight");
    recorder::PointTag tag{"rate", measured++, cap, bisection, rate};
    progress::Counter counter;
    PointWatch watch(counter, recorder, tag, console::enabled() ? &outage : nullptr);
    const auto executor = co_await asio::this_coro::executor;
    progress::Plan plan{"rate", cap, n, rate};
    const auto start = power::Clock::now();
    progress::StatusLine status(executor, style, std::move(plan), counter);
    auto result = co_await runner.run_rate_point(schedule, cap, &watch);
    status.stop();
    const auto end = power::Clock::now();
    ladder::RatePoint point{rate,
                            LadderPoint{cap, n, std::move(result.summary), monitor.power_between(start, end), bisection,
                                        std::move(result.failures)},
                            result.rate.value_or(records::RateFigures{})};
    if (recorder != nullptr) {
      if (!runner.interrupted()) recorder->point(tag, point.point, start, end, &point.figures);
      recorder->flush();
    }
    if (runner.interrupted()) co_return point;
    const auto seconds = std::chrono::duration<double>(end - start).count();
    progress(label + " done in " + std::to_string(static_cast<long>(std::lround(seconds))) + " s");
    co_return point;
  }
};

struct ResultInputs {
  std::string_view status;
  std::span<const LadderPoint> points;
  const SummaryExtras& extras;
  std::optional<std::string> truncated;
  std::optional<std::string> disqualified_reason;
  std::optional<PruneDecision> pruning;
};

// Every monitor query of a result happens here, before the monitor stops.
void emit_result(Run& run, const ResultInputs& in) {
  const auto vram_peak_gb = run.monitor.vram_peak_gb();
  const auto evidence = env_evidence(run.job, run.monitor);
  auto warnings = env_validity::decide_env_warnings(evidence);
  auto quality = env_validity::summarize_env_warnings(evidence, warnings);
  const auto summary = ladder::summarize_ladder(in.points, in.extras, vram_peak_gb);

  reduce::MetricsInputs metrics;
  metrics.vram_peak_gb = vram_peak_gb;
  metrics.env_quality = std::move(quality);
  metrics.points.assign(in.points.begin(), in.points.end());
  metrics.env_warnings = std::move(warnings);
  metrics.capacity = in.extras.kv_capacity;
  metrics.repeat_values = in.extras.repeat_values;
  metrics.objective = in.extras.objective;
  metrics.probe = run.probe;
  metrics.truncated = in.truncated;
  metrics.disqualified_reason = in.disqualified_reason;
  metrics.pruning = in.pruning;
  metrics.max_parallel_requests = run.job.maxParallel;
  metrics.sampled_output_lens = run.corpus.sampled;
  metrics.profile = run.job.profile;
  if (run.job.arrivals) {
    const job::Arrivals& asked = *run.job.arrivals;
    reduce::ArrivalsInputs open_loop;
    open_loop.process = std::string(arrivals::name(asked.process));
    open_loop.rates = run.planned_rates;
    open_loop.seconds = asked.seconds;
    open_loop.max_in_flight = asked.maxInFlight;
    open_loop.points = run.rate_points;
    open_loop.rate_slo_max = ladder::compute_rate_slo_max(ladder::rate_slo_points(run.rate_points));
    metrics.arrivals = std::move(open_loop);
  }

  auto blob = reduce::build_metrics_blob(metrics);
  auto columns = reduce::columns_json(summary, in.pruning ? &*in.pruning : nullptr,
                                      metrics.arrivals ? &*metrics.arrivals : nullptr);
  run.emitter.result(in.status, run.corpus.bench_version, std::move(columns), std::move(blob));
}

void emit_disqualified(Run& run, std::string reason) {
  const SummaryExtras none;
  emit_result(run, {"disqualified", {}, none, std::nullopt, std::move(reason), std::nullopt});
}

void emit_dominated(Run& run, PruneDecision decision) {
  emit_result(run, {"dominated", run.points, run.extras, std::string("dominated"), std::nullopt, std::move(decision)});
}

// Probe phase: one measured request and the disqualification exits.
asio::awaitable<Result<std::optional<Outcome>>> probe_phase(Run& run) {
  run.emitter.phase("probe");
  const double cap_ms = suite::v2::info(run.job.profile).ttft_cap_ms;
  auto probe = co_await run.runner.probe(cap_ms, records::kProbeTokens);
  if (run.runner.interrupted()) co_return Outcome::interrupted;
  if (!probe) co_return std::unexpected(probe.error());
  run.probe = *probe;

  if (run.probe && run.probe->profile_unavailable) {
    emit_disqualified(run, "profile_unavailable: engine or model does not accept multimodal image input");
    co_return Outcome::disqualified;
  }
  if (auto reason = ladder::check_disqualification(run.job.profile, run.probe)) {
    console::line("recipe disqualified: " + *reason);
    emit_disqualified(run, std::move(*reason));
    co_return Outcome::disqualified;
  }
  co_return std::nullopt;
}

// The job's bars against the kept points; none without a pruning record.
std::optional<PruneDecision> pruning_check(const Run& run) {
  const auto& pruning = run.job.pruning;
  if (!pruning) return std::nullopt;
  return ladder::pruning_check(pruning->bars, pruning->margin, pruning->incumbents, run.points, run.max_parallel);
}

bool full_ladder(const job::Job& job) {
  return job.objective == Objective::serving || job.objective == Objective::efficiency;
}

// Ladder phase. Returns an outcome only when pruning ended the run.
asio::awaitable<Result<std::optional<Outcome>>> ladder_phase(Run& run) {
  run.emitter.phase("ladder");
  run.request_seconds = ladder::estimate_request_seconds(run.job.profile, run.probe);
  const auto order = suite::v2::progressive_order(run.max_parallel);
  const std::size_t mandatory = run.max_parallel > 1 ? 2 : 1;
  const bool full = full_ladder(run.job);
  run.extras.objective = run.job.objective;

  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::uint32_t c = order[i];
    const bool is_mandatory = i < mandatory;
    if (!is_mandatory && !full) break;

    auto point = co_await run.measure("ladder", c, run.prompts_for(c), false);
    if (run.runner.interrupted()) co_return Outcome::interrupted;
    if (!completed_something(point)) {
      note_failures(point);  // before the run's failure line, which explains nothing by itself
      run.note_outage(point);
      if (run.points.empty()) co_return std::unexpected(error::engine("first ladder point completed no requests"));
      run.stop_reason = "engine_failed";
      break;
    }
    emit_point(run.emitter, "ladder", point);
    run.note_outage(point);
    const auto throughput = ladder::point_throughput(point.summary);
    run.points.push_back(std::move(point));

    if (auto decision = pruning_check(run)) {
      emit_dominated(run, std::move(*decision));
      co_return Outcome::dominated;
    }
    if (!is_mandatory) {
      const auto reference = ladder::throughput_at(run.points, run.max_parallel);
      if (reference && throughput && *reference > 0.0 &&
          *throughput >= (1.0 - suite::v2::kLadderPlateauGain) * *reference) {
        run.stop_reason = "plateau";
        break;
      }
    }
  }
  co_return std::nullopt;
}

asio::awaitable<void> bisection_phase(Run& run) {
  run.emitter.phase("bisection");
  for (std::uint32_t step = 0; step < suite::v2::kSloBisectionMaxSteps; ++step) {
    const auto next = ladder::next_bisection_concurrency(ladder::slo_points(run.points));
    if (!next) break;
    auto point = co_await run.measure("bisection", *next, run.prompts_for(*next), true);
    if (run.runner.interrupted()) break;
    if (!completed_something(point)) {
      note_failures(point);
      run.note_outage(point);
      break;
    }
    emit_point(run.emitter, "bisection", point);
    run.note_outage(point);
    run.points.push_back(std::move(point));
  }
}

asio::awaitable<void> repeats_phase(Run& run) {
  if (!run.job.objective) co_return;
  const Objective objective = *run.job.objective;
  const auto summary = ladder::summarize_ladder(run.points, run.extras, std::nullopt);
  const auto c = ladder::repeat_concurrency(objective, run.points, summary.goodput_concurrency);
  if (!c) co_return;

  run.emitter.phase("repeats");
  std::vector<double> values;
  const auto first =
      std::find_if(run.points.begin(), run.points.end(), [&](const LadderPoint& p) { return p.concurrency == *c; });
  if (first != run.points.end()) {
    if (auto v = ladder::primary_metric_value(objective, &first->summary, first->power.avg_w)) values.push_back(*v);
  }
  for (std::uint32_t repeat = 1; repeat < suite::v2::kBenchRepeats; ++repeat) {
    const auto point = co_await run.measure("repeat", *c, run.prompts_for(*c), false);
    if (run.runner.interrupted()) co_return;
    emit_point(run.emitter, "repeat", point);
    run.note_outage(point);
    if (auto v = ladder::primary_metric_value(objective, &point.summary, point.power.avg_w)) values.push_back(*v);
  }
  if (values.size() >= 2) run.extras.repeat_values = std::move(values);
}

asio::awaitable<void> capacity_phase(Run& run) {
  run.emitter.phase("capacity");
  const auto inputs = co_await read_capacity_inputs(run.runner);
  run.extras.kv_capacity = ladder::compute_kv_capacity(inputs, ladder::tokens_per_request(run.job.profile));
}

// The open-loop points, after the closed-loop phases. A rate point that
// completes nothing is dropped and ends the open-loop walk (an engine that
// answers nothing at a rate will not at a higher one); the "rate bisection"
// phase line is still written. Returns whether the walk went on to its end.
asio::awaitable<bool> rates_phase(Run& run) {
  run.emitter.phase("rates");
  if (!run.job.arrivals->rates.empty()) {
    run.planned_rates = run.job.arrivals->rates;
  } else if (const auto saturation = ladder::saturation_request_rate(run.points)) {
    run.planned_rates = ladder::derived_rates(*saturation);
  } else {
    progress("rates: no saturation rate to derive the rates from; no rate point is measured");
  }
  for (const double rate : run.planned_rates) {
    auto point = co_await run.measure_rate(rate, false);
    if (run.runner.interrupted()) co_return false;
    if (!completed_something(point.point)) {
      note_failures(point.point);
      run.note_outage(point.point);
      progress("rates: " + rate_text(rate) + " requests/s completed nothing; the open-loop walk stops");
      co_return false;
    }
    emit_rate_point(run.emitter, point);
    run.note_outage(point.point);
    run.rate_points.push_back(std::move(point));
  }
  co_return true;
}

asio::awaitable<void> rate_bisection_phase(Run& run, bool walk_on) {
  run.emitter.phase("rate bisection");
  for (std::uint32_t step = 0; walk_on && step < suite::v2::kSloBisectionMaxSteps; ++step) {
    const auto next = ladder::next_bisection_rate(ladder::rate_slo_points(run.rate_points));
    if (!next) break;
    auto point = co_await run.measure_rate(*next, true);
    if (run.runner.interrupted()) break;
    if (!completed_something(point.point)) {
      note_failures(point.point);
      run.note_outage(point.point);
      break;
    }
    emit_rate_point(run.emitter, point);
    run.note_outage(point.point);
    run.rate_points.push_back(std::move(point));
  }
}

// The phase order. Once the runner reports an interruption, nothing more is
// written: no point, phase or result line.
asio::awaitable<Result<Outcome>> walk_phases(Run& run) {
  Runner& runner = run.runner;
  run.max_parallel = std::max<std::uint32_t>(run.job.maxParallel, 1);
  if (runner.interrupted()) co_return Outcome::interrupted;

  run.emitter.phase("warmup");
  co_await runner.warmup();
  if (runner.interrupted()) co_return Outcome::interrupted;

  auto probed = co_await probe_phase(run);
  if (!probed) co_return std::unexpected(probed.error());
  if (*probed) co_return **probed;

  auto laddered = co_await ladder_phase(run);
  if (!laddered) co_return std::unexpected(laddered.error());
  if (*laddered) co_return **laddered;

  if (full_ladder(run.job)) {
    co_await bisection_phase(run);
    if (runner.interrupted()) co_return Outcome::interrupted;
    co_await repeats_phase(run);
    if (runner.interrupted()) co_return Outcome::interrupted;
    co_await capacity_phase(run);
    if (runner.interrupted()) co_return Outcome::interrupted;
  }

  // Open-loop points only follow a closed-loop walk that reached its end; a
  // dominated or disqualified run has written its result already.
  if (run.job.arrivals) {
    const bool walk_on = co_await rates_phase(run);
    if (runner.interrupted()) co_return Outcome::interrupted;
    co_await rate_bisection_phase(run, walk_on);
    if (runner.interrupted()) co_return Outcome::interrupted;
  }

  emit_result(run, {"ok", run.points, run.extras, run.stop_reason, std::nullopt, std::nullopt});
  co_return Outcome::completed;
}

}  // namespace

asio::awaitable<Result<Outcome>> run(Runner& runner, const job::Job& job, const corpus::Corpus& corpus,
                                     std::shared_ptr<power::GpuSampler> sampler, protocol::Emitter& emitter,
                                     power::Clock::duration period, recorder::Recorder* recorder,
                                     progress::Style style) {
  auto executor = co_await asio::this_coro::executor;
  auto monitor = power::RunMonitor::start(executor, std::move(sampler), period);
  std::exception_ptr failure;
  Result<Outcome> outcome = Outcome::completed;
  try {
    outcome = co_await run_inner(runner, job, corpus, *monitor, emitter, recorder, style);
  } catch (...) {
    failure = std::current_exception();
  }
  // The monitor is stopped on every path, errors included.
  co_await monitor->stop();
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

asio::awaitable<Result<Outcome>> run_inner(Runner& runner, const job::Job& job, const corpus::Corpus& corpus,
                                           const power::RunMonitor& monitor, protocol::Emitter& emitter,
                                           recorder::Recorder* recorder, progress::Style style) {
  Run run(runner, job, corpus, monitor, emitter, recorder, style);
  auto outcome = co_await walk_phases(run);
  if (outcome && *outcome == Outcome::interrupted) {
    for (const auto& line : interruption_summary(run.points, run.rate_points)) progress(line);
  }
  co_return outcome;
}

std::vector<std::string> interruption_summary(std::span<const LadderPoint> points,
                                              std::span<const ladder::RatePoint> rate_points) {
  const auto figure = [](std::optional<double> x) {
    if (!x) return std::string("-");
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", *x);
    return std::string(buf);
  };
  const auto figures = [&](const LadderPoint& p) {
    const PointSummary& s = p.summary;
    return std::to_string(s.completed) + "/" + std::to_string(p.num_prompts) + " completed, TTFT p50 " +
           figure(s.median_ttft_ms) + " ms p99 " + figure(s.p99_ttft_ms) + " ms, TPOT p99 " + figure(s.p99_tpot_ms) +
           " ms, " + figure(s.output_throughput) + " output tok/s";
  };
  std::vector<std::string> out;
  if (points.empty() && rate_points.empty()) {
    out.emplace_back("interrupted before any point was measured");
    return out;
  }
  out.emplace_back("interrupted; points measured:");
  for (const auto& p : points) {
    out.push_back(std::string(p.bisection ? "bisection" : "ladder") + " c=" + std::to_string(p.concurrency) + ": " +
                  figures(p));
  }
  for (const auto& r : rate_points) {
    out.push_back(std::string(r.point.bisection ? "rate bisection " : "rate ") + rate_text(r.rate) +
                  "/s: " + figures(r.point));
  }
  return out;
}

asio::awaitable<LadderPoint> measure_point(Runner& runner, const power::RunMonitor& monitor, std::uint32_t concurrency,
                                           std::uint32_t num_prompts, bool bisection,
                                           records::PointObserver* observer) {
  const auto t0 = power::Clock::now();
  auto result = co_await runner.run_point(concurrency, num_prompts, observer);
  const auto t1 = power::Clock::now();
  co_return LadderPoint{concurrency,
                        num_prompts,
                        std::move(result.summary),
                        monitor.power_between(t0, t1),
                        bisection,
                        std::move(result.failures)};
}

Json point_line_summary(const LadderPoint& point) {
  Json summary = Json::object();
  summary["avg_power_w"] = jsonval::number_or_null(point.power.avg_w);
  summary["bisection"] = point.bisection;
  // Every figure of a point line is written as a float, the count included (48.0).
  const PointSummary& s = point.summary;
  summary["completed"] = jsonval::number_or_null(static_cast<double>(s.completed));
  summary["median_ttft_ms"] = jsonval::number_or_null(s.median_ttft_ms);
  summary["output_throughput"] = jsonval::number_or_null(s.output_throughput);
  summary["p99_tpot_ms"] = jsonval::number_or_null(s.p99_tpot_ms);
  summary["request_goodput"] = jsonval::number_or_null(s.request_goodput);
  return summary;
}

Json rate_point_line_summary(const ladder::RatePoint& point) {
  Json summary = point_line_summary(point.point);
  summary["achieved_rate"] = jsonval::number_or_null(point.figures.achieved_rate);
  summary["peak_in_flight"] = jsonval::number_or_null(static_cast<double>(point.figures.peak_in_flight));
  summary["schedule_lag_p99_ms"] = jsonval::number_or_null(point.figures.schedule_lag_p99_ms);
  return summary;
}

void emit_rate_point(protocol::Emitter& emitter, const ladder::RatePoint& point) {
  emitter.rate_point("rate", point.point.concurrency, point.point.num_prompts, point.rate,
                     rate_point_line_summary(point));
  note_failures(point.point);
}

std::string rate_text(double rate) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", rate);
  return buf;
}

void emit_point(protocol::Emitter& emitter, std::string_view phase, const LadderPoint& point) {
  emitter.point(phase, point.concurrency, point.num_prompts, point_line_summary(point));
  note_failures(point);
}

void note_failures(const LadderPoint& point) {
  if (point.failures.empty() || !console::enabled()) return;
  for (const auto& line : notes::failure_lines(point.failures)) console::note("  " + line);
}

env_validity::EnvEvidence env_evidence(const job::Job& job, const power::RunMonitor& monitor) {
  env_validity::EnvEvidence evidence;
  evidence.throttle = power::flatten_throttle(monitor.snapshot());
  evidence.locked_clock_mhz = job.lockedClockMhz;
  evidence.pcie_bandwidth_gbps = job.pcieBandwidthGbps;
  evidence.cpu_physical_cores = job.cpuPhysicalCores;
  evidence.pcie_new_errors = job.pcieNewErrors;
  evidence.pcie_min_gen = job.pcieMinGen;
  evidence.pcie_min_width = job.pcieMinWidth;
  return evidence;
}

asio::awaitable<ladder::CapacityInputs> read_capacity_inputs(Runner& runner) {
  ladder::CapacityInputs inputs;
  if (const auto metrics = co_await runner.get("/metrics")) {
    const auto info = ladder::parse_cache_config_info(*metrics);
    inputs.num_gpu_blocks = info.num_gpu_blocks;
    inputs.block_size = info.block_size;
  }
  if (runner.interrupted()) co_return inputs;
  if (const auto models = co_await runner.get("/v1/models")) {
    inputs.max_model_len = ladder::parse_max_model_len(*models);
  }
  co_return inputs;
}

}  // namespace bench::phases
