#include "phases.hpp"

#include <algorithm>
#include <exception>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "arrivals.hpp"
#include "capacity.hpp"
#include "console.hpp"
#include "diagnosis.hpp"
#include "env_validity.hpp"
#include "ladder.hpp"
#include "measured.hpp"
#include "notes.hpp"
#include "point_pipeline.hpp"
#include "reduce.hpp"
#include "suite/v2/mod.hpp"

namespace bench::phases {

namespace asio = boost::asio;
using engine_seam::Runner;
using ladder::PruneDecision;
using ladder::SummaryExtras;
using measured::LadderPoint;
using suite::v2::Objective;

namespace {

using point_pipeline::Ask;
using point_pipeline::Measured;
using point_pipeline::Step;

// Everything one run's phases share, lent by the driver.
struct Run {
  Run(Runner& r, const job::Job& j, const corpus::Corpus& co, const power::RunMonitor& m, protocol::Emitter& e,
      const Options& options)
      : runner(r),
        job(j),
        corpus(co),
        monitor(m),
        emitter(e),
        pipeline(r, m, e, j.model, options.recorder, options.style, options.scrape_interval) {}

  Runner& runner;
  const job::Job& job;
  const corpus::Corpus& corpus;
  const power::RunMonitor& monitor;
  protocol::Emitter& emitter;
  point_pipeline::Pipeline pipeline;
  std::uint32_t max_parallel = 1;
  std::optional<records::ProbeResult> probe;
  std::vector<LadderPoint> points;
  std::optional<std::string> stop_reason;
  SummaryExtras extras;
  // Open-loop points (jobs with `arrivals`): the rates the "rates" phase
  // walks, and every rate point kept, in measurement order. Never part of
  // `points` or of any figure computed from it.
  std::vector<double> planned_rates;
  std::vector<measured::RatePoint> rate_points;
  double request_seconds = 10.0;

  // A closed-loop point at `concurrency`, sized from the probe's figures.
  Ask closed(std::string_view phase, std::uint32_t concurrency, bool bisection) const {
    const auto prompts = ladder::prompts_for_point(concurrency, static_cast<std::uint32_t>(corpus.prompts.size()),
                                                   request_seconds, suite::v2::kLadderPointTargetSeconds);
    return {phase, concurrency, prompts, bisection, std::nullopt};
  }
  // An open-loop point at `rate`: its seeded schedule under the job's cap.
  Ask open(double rate, bool bisection) const {
    const job::Arrivals& asked = *job.arrivals;
    auto schedule = arrivals::schedule(asked.process, rate, asked.seconds, suite::v2::kSuiteSeed);
    const auto n = static_cast<std::uint32_t>(schedule.offsets.size());
    return {"rate", asked.maxInFlight, n, bisection, std::move(schedule)};
  }
  // A kept point joins the points of its loop.
  void keep(Measured m) {
    if (m.rate) {
      rate_points.push_back({*m.rate, std::move(m.point), m.figures});
    } else {
      points.push_back(std::move(m.point));
    }
  }
};

// Progress for a person watching (a terminal, or BENCH_VERBOSE=1).
void progress(const std::string& text) { console::note(text); }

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
    const bool is_mandatory = i < mandatory;
    if (!is_mandatory && !full) break;
    const auto ask = run.closed("ladder", order[i], false);
    auto step = co_await run.pipeline.take(ask);
    if (step.kind == Step::Kind::interrupted) co_return Outcome::interrupted;
    if (step.kind == Step::Kind::empty) {
      if (run.points.empty()) co_return std::unexpected(error::engine("first ladder point completed no requests"));
      run.stop_reason = "engine_failed";
      break;
    }
    run.keep(std::move(step.m));
    const auto throughput = ladder::point_throughput(run.points.back().summary);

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

// Bisection between the highest point that meets the SLO and the lowest above
// it that misses it, on either axis; a point that completes nothing ends it.
template <typename Next>
asio::awaitable<void> bisect(Run& run, Next next_ask) {
  for (std::uint32_t step = 0; step < suite::v2::kSloBisectionMaxSteps; ++step) {
    const std::optional<Ask> ask = next_ask();
    if (!ask) break;
    auto taken = co_await run.pipeline.take(*ask);
    if (taken.kind != Step::Kind::kept) break;
    run.keep(std::move(taken.m));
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
    const auto ask = run.closed("repeat", *c, false);
    const auto step = co_await run.pipeline.take(ask);
    if (step.kind == Step::Kind::interrupted) co_return;
    const LadderPoint& point = step.m.point;
    if (auto v = ladder::primary_metric_value(objective, &point.summary, point.power.avg_w)) values.push_back(*v);
  }
  if (values.size() >= 2) run.extras.repeat_values = std::move(values);
}

// The engine's cache figures from /metrics and /v1/models; never fails.
asio::awaitable<void> capacity_phase(Run& run) {
  run.emitter.phase("capacity");
  capacity::CapacityInputs inputs;
  bool llamacpp = false;
  if (const auto metrics = co_await run.runner.get("/metrics")) {
    const auto info = capacity::parse_cache_config_info(*metrics);
    inputs.num_gpu_blocks = info.num_gpu_blocks;
    inputs.block_size = info.block_size;
    // llama.cpp states its context in /props instead; any other engine is
    // asked nothing more.
    llamacpp = !info.num_gpu_blocks && !info.block_size && capacity::llamacpp_metrics(*metrics);
  }
  if (!run.runner.interrupted()) {
    if (const auto models = co_await run.runner.get("/v1/models")) {
      inputs.max_model_len = capacity::parse_max_model_len(*models);
    }
  }
  if (llamacpp && !run.runner.interrupted()) {
    if (const auto body = co_await run.runner.get("/props")) {
      const auto props = capacity::parse_llamacpp_props(*body);
      const auto stated = capacity::llamacpp_capacity(props);
      if (stated.num_gpu_blocks) {
        inputs.num_gpu_blocks = stated.num_gpu_blocks;
        inputs.block_size = stated.block_size;
        if (!inputs.max_model_len) inputs.max_model_len = stated.max_model_len;
        const auto whole = [](double x) { return std::to_string(static_cast<std::uint64_t>(x)); };
        console::note("capacity: llama.cpp states " + whole(*props.total_slots) + " slots of " +
                      whole(*props.slot_context) + " tokens each, read as " + whole(*stated.num_gpu_blocks) +
                      " tokens of KV cache (with --kv-unified the slots share one pool, which may hold less; its "
                      "size is not stated)");
      }
    }
  }
  run.extras.kv_capacity = capacity::compute_kv_capacity(inputs, capacity::tokens_per_request(run.job.profile));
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
    const auto ask = run.open(rate, false);
    auto step = co_await run.pipeline.take(ask);
    if (step.kind == Step::Kind::interrupted) co_return false;
    if (step.kind == Step::Kind::empty) {
      progress("rates: " + notes::rate_text(rate) + " requests/s completed nothing; the open-loop walk stops");
      co_return false;
    }
    run.keep(std::move(step.m));
  }
  co_return true;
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
    run.emitter.phase("bisection");
    co_await bisect(run, [&run]() -> std::optional<Ask> {
      const auto c = ladder::next_bisection_concurrency(ladder::slo_points(run.points));
      return c ? std::optional<Ask>(run.closed("bisection", *c, true)) : std::nullopt;
    });
    run.pipeline.settle(diagnosis::Axis::concurrency);
    if (runner.interrupted()) co_return Outcome::interrupted;
    co_await repeats_phase(run);
    if (runner.interrupted()) co_return Outcome::interrupted;
    co_await capacity_phase(run);
    if (runner.interrupted()) co_return Outcome::interrupted;
  }

  // Open-loop points only follow a closed-loop walk that reached its end; a
  // dominated or disqualified run has written its result already.
  if (run.job.arrivals) {
    // The closed-loop lines held for the limit's diagnosis go out before the
    // first open-loop line.
    run.pipeline.settle(diagnosis::Axis::concurrency);
    const bool walk_on = co_await rates_phase(run);
    if (runner.interrupted()) co_return Outcome::interrupted;
    run.emitter.phase("rate bisection");
    if (walk_on) {
      co_await bisect(run, [&run]() -> std::optional<Ask> {
        const auto rate = ladder::next_bisection_rate(ladder::rate_slo_points(run.rate_points));
        return rate ? std::optional<Ask>(run.open(*rate, true)) : std::nullopt;
      });
    }
    run.pipeline.settle(diagnosis::Axis::rate);
    if (runner.interrupted()) co_return Outcome::interrupted;
  }

  emit_result(run, {"ok", run.points, run.extras, run.stop_reason, std::nullopt, std::nullopt});
  co_return Outcome::completed;
}

// The phases in their order; a run that ended before its limits were settled
// (a partial ladder, a dominated or stopped run) still writes the held lines.
asio::awaitable<Result<Outcome>> run_inner(Runner& runner, const job::Job& job, const corpus::Corpus& corpus,
                                           const power::RunMonitor& monitor, protocol::Emitter& emitter,
                                           const Options& options) {
  Run run(runner, job, corpus, monitor, emitter, options);
  auto outcome = co_await walk_phases(run);
  run.pipeline.settle(diagnosis::Axis::concurrency);
  run.pipeline.settle(diagnosis::Axis::rate);
  if (outcome && *outcome == Outcome::interrupted) {
    for (const auto& line : notes::interruption_summary(run.points, run.rate_points)) progress(line);
  }
  co_return outcome;
}

}  // namespace

asio::awaitable<Result<Outcome>> run(Runner& runner, const job::Job& job, const corpus::Corpus& corpus,
                                     std::shared_ptr<power::GpuSampler> sampler, protocol::Emitter& emitter,
                                     const Options& options) {
  auto executor = co_await asio::this_coro::executor;
  auto monitor = power::RunMonitor::start(executor, std::move(sampler), options.period,
                                          options.time ? options.time : power::steady_time());
  std::exception_ptr failure;
  Result<Outcome> outcome = Outcome::completed;
  try {
    outcome = co_await run_inner(runner, job, corpus, *monitor, emitter, options);
  } catch (...) {
    failure = std::current_exception();
  }
  // The monitor is stopped on every path, errors included.
  co_await monitor->stop();
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

}  // namespace bench::phases
