#include "phases.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "arrivals.hpp"
#include "console.hpp"
#include "engine_metrics.hpp"
#include "engine_watch.hpp"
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

// The answer timings of a point's requests, for the engine's figures; told
// by the lanes' threads as requests end.
class AnswerLog {
 public:
  void add(const records::RequestSample& sample) {
    const auto timing = engine_metrics::answer_timing(sample);
    if (!timing) return;
    const std::lock_guard lock(mutex_);
    timings_.push_back(*timing);
  }
  // Once the point is over.
  [[nodiscard]] std::vector<engine_metrics::AnswerTiming> take() {
    const std::lock_guard lock(mutex_);
    return std::move(timings_);
  }

 private:
  std::mutex mutex_;
  std::vector<engine_metrics::AnswerTiming> timings_;
};

// One point's observer: the progress counts, the records file, the engine's
// answer timings and, for the operator's notes, since when the engine is out
// of reach.
class PointWatch final : public records::PointObserver {
 public:
  PointWatch(progress::Counter& counter, recorder::Recorder* recorder, recorder::PointTag tag,
             notes::OutageClock* outage, AnswerLog* answers = nullptr)
      : counter_(counter), recorder_(recorder), tag_(std::move(tag)), outage_(outage), answers_(answers) {}
  void started(std::size_t index) override { counter_.started(index); }
  void finished(std::size_t index, const records::RequestSample& sample,
                records::Clock::time_point started_at) override {
    counter_.finished(index, sample, started_at);
    if (recorder_ != nullptr) recorder_->request(tag_, index, sample, started_at);
    if (outage_ != nullptr) outage_->finished(sample, started_at);
    if (answers_ != nullptr) answers_->add(sample);
  }

 private:
  progress::Counter& counter_;
  recorder::Recorder* recorder_;
  recorder::PointTag tag_;
  notes::OutageClock* outage_;
  AnswerLog* answers_;
};

double ms_between(records::Clock::time_point from, records::Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// "c=32 meets the SLO (p99 TTFT 812 ms, p99 TPOT 21 ms), the highest
// concurrency that does; c=36 misses it."
std::string limit_line(std::uint32_t concurrency, const PointSummary& summary, std::uint32_t missed_at) {
  const auto ms = [](std::optional<double> x) {
    if (!x) return std::string("-");
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", *x);
    return std::string(buf);
  };
  return "c=" + std::to_string(concurrency) + " meets the SLO (p99 TTFT " + ms(summary.p99_ttft_ms) +
         " ms, p99 TPOT " + ms(summary.p99_tpot_ms) + " ms), the highest concurrency that does; c=" +
         std::to_string(missed_at) + " misses it.";
}

// Everything one run's phases share, lent by the driver.
struct Run {
  Run(Runner& r, const job::Job& j, const corpus::Corpus& co, const power::RunMonitor& m, protocol::Emitter& e,
      recorder::Recorder* rec, progress::Style st, std::chrono::milliseconds scrape)
      : runner(r),
        job(j),
        corpus(co),
        monitor(m),
        emitter(e),
        recorder(rec),
        style(st),
        scrape_interval(scrape),
        started(rec != nullptr ? rec->run_start() : records::Clock::now()) {}

  Runner& runner;
  const job::Job& job;
  const corpus::Corpus& corpus;
  const power::RunMonitor& monitor;
  protocol::Emitter& emitter;
  recorder::Recorder* recorder;
  progress::Style style;
  // How often the engine's metrics page is read during a point; zero: never.
  std::chrono::milliseconds scrape_interval;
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

  // Where the SLO breaks, as the ladder and bisection points have shown so
  // far: the highest concurrency that meets it, and those that miss it. The
  // highest one that meets it may turn out to be the limit's lower side, which
  // gets a diagnosis line; so from its point line on, the records' point lines
  // wait, in order, until that is settled (a higher one meets the SLO, or the
  // search for the limit is over).
  struct Passing {
    std::uint32_t concurrency = 0;
    PointSummary summary;
    engine_metrics::EngineFigures figures;
    bool settled = false;  // its diagnosis is decided
  };
  struct WaitingLine {
    recorder::PointTag tag;
    LadderPoint point;
    records::Clock::time_point start, end;
    std::optional<Json> engine;  // absent on the line of `lo`, made when it is settled
  };
  std::optional<Passing> lo;
  std::vector<WaitingLine> waiting;
  std::set<std::uint32_t> misses;
  bool ladder_missed = false;
  bool page_named = false;  // a metrics page without figures was named in the notes

  // Names, once per run, a metrics page that gave no figures.
  void name_page(const std::string& why) {
    if (page_named) return;
    page_named = true;
    console::note("engine metrics: /metrics " + why + ", so no engine figures from it");
  }

  // One scrape's page as figures; absent (and named once) when it has none.
  std::optional<engine_metrics::Snapshot> snapshot_of(const std::optional<engine_watch::Page>& page) {
    if (!page) return std::nullopt;  // no whole answer in time: counted only
    if (page->status < 200 || page->status > 299) {
      name_page("answered HTTP " + std::to_string(page->status));
      return std::nullopt;
    }
    if (page->body.empty()) {
      name_page("answered an empty page");
      return std::nullopt;
    }
    auto snapshot = engine_metrics::read_page(page->body, job.model);
    if (!snapshot) {
      name_page("is not metrics text (" + snapshot.error().text() + ")");
      return std::nullopt;
    }
    return std::move(*snapshot);
  }

  // Whether a page of the point was read at all: an engine without a metrics
  // page gets no diagnosis lines, only its one note.
  static bool read_page(const engine_metrics::EngineFigures& figures) {
    return figures.scrapes > figures.failed_scrapes;
  }

  // A point line to the records, after those that wait.
  void write_point(const recorder::PointTag& tag, const LadderPoint& point, records::Clock::time_point start,
                   records::Clock::time_point end, std::optional<Json> engine) {
    if (recorder == nullptr) return;
    if (!waiting.empty() || !engine) {
      waiting.push_back({tag, point, start, end, std::move(engine)});
      return;
    }
    recorder->point(tag, point, start, end, *engine);
  }

  // Decides the diagnosis of the highest concurrency meeting the SLO (at the
  // limit: the line saying so, when a higher concurrency missed it) and
  // writes the point lines that waited for it.
  void settle_lo(bool at_limit) {
    if (lo && !lo->settled) {
      lo->settled = true;
      const auto above = misses.upper_bound(lo->concurrency);
      if (at_limit && above != misses.end() && read_page(lo->figures)) {
        lo->figures.diagnosis = limit_line(lo->concurrency, lo->summary, *above);
        console::note("  " + *lo->figures.diagnosis);
      }
    }
    if (recorder == nullptr || waiting.empty()) return;
    for (auto& line : waiting) {
      const Json engine = line.engine ? std::move(*line.engine) : engine_metrics::engine_json(lo->figures);
      recorder->point(line.tag, line.point, line.start, line.end, engine);
    }
    waiting.clear();
    recorder->flush();
  }

  // The engine's figures of a measured point: its samples to the records,
  // the SLO's sides updated, a diagnosis where one is due, the notes. Returns
  // the point line's `engine` object, or absent for the line of a new `lo`.
  std::optional<Json> engine_part(const recorder::PointTag& tag, const LadderPoint& point,
                                  const engine_metrics::PointScrapes& scrapes,
                                  std::span<const engine_metrics::AnswerTiming> answers) {
    auto figures = engine_metrics::point_figures(scrapes, point.summary, answers);
    if (recorder != nullptr) {
      for (const auto& sample : scrapes.samples()) recorder->engine_sample(tag, engine_metrics::sample_members(sample));
    }
    if (figures.any()) console::note("  " + engine_metrics::note_line(figures));
    const std::uint32_t c = point.concurrency;
    // Repeats measure a known concurrency again; only the search for the
    // limit (ladder and bisection) decides where it lies.
    const auto verdict = tag.phase == "repeat" ? std::nullopt : ladder::slo_holds_at(&point.summary);
    if (verdict == true && (!lo || c > lo->concurrency)) {
      settle_lo(false);
      lo = Passing{c, point.summary, figures, false};
      return std::nullopt;
    }
    if (verdict == false) {
      const bool first_in_ladder = tag.phase == "ladder" && !ladder_missed;
      if (tag.phase == "ladder") ladder_missed = true;
      // The lowest miss above the highest concurrency meeting the SLO: the
      // upper side of the limit as far as the run knows.
      const auto floor = lo ? lo->concurrency : 0;
      const auto next = misses.upper_bound(floor);
      const bool upper_side = c > floor && (next == misses.end() || *next > c);
      misses.insert(c);
      if ((first_in_ladder || upper_side) && read_page(figures)) {
        std::optional<engine_metrics::PassingPoint> previous;
        if (lo && lo->concurrency < c) previous = engine_metrics::PassingPoint{lo->concurrency, &lo->figures};
        figures.diagnosis = engine_metrics::diagnose(c, point.summary, figures, previous);
        if (figures.diagnosis) console::note("  " + *figures.diagnosis);
      }
    }
    return engine_metrics::engine_json(figures);
  }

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
    // The engine's answers only matter beside its metrics page.
    AnswerLog answers;
    PointWatch watch(counter, recorder, tag, console::enabled() ? &outage : nullptr,
                     scrape_interval.count() > 0 ? &answers : nullptr);
    // No temporaries in a full expression that suspends: GCC 12 may destroy them twice.
    const auto executor = co_await asio::this_coro::executor;
    progress::Plan plan{std::string(phase), concurrency, n};
    progress::StatusLine status(executor, style, std::move(plan), counter);
    auto start = power::Clock::now();
    auto end = start;
    LadderPoint point;
    std::optional<engine_metrics::PointScrapes> scrapes;
    if (scrape_interval.count() > 0) {
      // The engine's page before, during and after the point, outside the
      // point's window and its samples.
      scrapes.emplace();
      engine_watch::PointReads reads(
          [this](std::chrono::milliseconds limit) { return runner.metrics_page(limit); }, scrape_interval,
          [&](engine_watch::Scrape scrape) {
            auto snapshot = snapshot_of(scrape.page);
            scrapes->add(ms_between(started, scrape.at), std::move(snapshot));
          },
          [this] { return runner.interrupted(); });
      auto timed = [&]() -> asio::awaitable<LadderPoint> {
        start = power::Clock::now();
        auto measured = co_await measure_point(runner, monitor, concurrency, n, bisection, &watch);
        end = power::Clock::now();
        co_return measured;
      };
      auto work = timed();
      point = co_await reads.around(std::move(work));
    } else {
      start = power::Clock::now();
      point = co_await measure_point(runner, monitor, concurrency, n, bisection, &watch);
      end = power::Clock::now();
    }
    status.stop();
    // An interrupted point keeps the lines of the requests that ended; it has
    // no point line and no engine figures.
    if (runner.interrupted()) {
      if (recorder != nullptr) recorder->flush();
      co_return point;
    }
    const auto seconds = std::chrono::duration<double>(end - start).count();
    progress(std::string(phase) + ": concurrency " + std::to_string(concurrency) + " done in " +
             std::to_string(static_cast<long>(std::lround(seconds))) + " s");
    // The engine's notes follow the point's own line.
    std::optional<Json> engine = Json(nullptr);
    if (scrapes) {
      const auto timings = answers.take();
      engine = engine_part(tag, point, *scrapes, timings);
    }
    write_point(tag, point, start, end, std::move(engine));
    if (recorder != nullptr) recorder->flush();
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
                                        std::move(result.failures), result.timing, result.resends},
                            result.rate.value_or(records::RateFigures{})};
    if (recorder != nullptr) {
      if (!runner.interrupted()) recorder->point(tag, point.point, start, end, Json(nullptr), &point.figures);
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
    run.settle_lo(true);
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
    run.settle_lo(true);
    const bool walk_on = co_await rates_phase(run);
    if (runner.interrupted()) co_return Outcome::interrupted;
    co_await rate_bisection_phase(run, walk_on);
    if (runner.interrupted()) co_return Outcome::interrupted;
  }

  emit_result(run, {"ok", run.points, run.extras, run.stop_reason, std::nullopt, std::nullopt});
  co_return Outcome::completed;
}

}  // namespace

asio::awaitable<std::optional<engine_watch::Page>> Runner::metrics_page(std::chrono::milliseconds) {
  co_return std::nullopt;
}

asio::awaitable<Result<Outcome>> run(Runner& runner, const job::Job& job, const corpus::Corpus& corpus,
                                     std::shared_ptr<power::GpuSampler> sampler, protocol::Emitter& emitter,
                                     power::Clock::duration period, recorder::Recorder* recorder,
                                     progress::Style style, std::chrono::milliseconds scrape_interval) {
  auto executor = co_await asio::this_coro::executor;
  auto monitor = power::RunMonitor::start(executor, std::move(sampler), period);
  std::exception_ptr failure;
  Result<Outcome> outcome = Outcome::completed;
  try {
    outcome = co_await run_inner(runner, job, corpus, *monitor, emitter, recorder, style, scrape_interval);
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
                                           recorder::Recorder* recorder, progress::Style style,
                                           std::chrono::milliseconds scrape_interval) {
  Run run(runner, job, corpus, monitor, emitter, recorder, style, scrape_interval);
  auto outcome = co_await walk_phases(run);
  // A run that ended before its limit was settled (a partial ladder, a
  // dominated or stopped run) still writes the held line.
  run.settle_lo(true);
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
                        std::move(result.failures),
                        result.timing,
                        result.resends};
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
  note_timing(point);
}

void note_timing(const LadderPoint& point) {
  if (!console::enabled()) return;
  for (const auto& line : notes::timing_lines(point.timing)) console::note("  " + line);
}

void note_failures(const LadderPoint& point) {
  if (!console::enabled()) return;
  for (const auto& line : notes::failure_lines(point.failures)) console::note("  " + line);
  if (const auto line = notes::resend_line(point.resends)) console::note("  " + *line);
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
  bool llamacpp = false;
  if (const auto metrics = co_await runner.get("/metrics")) {
    const auto info = ladder::parse_cache_config_info(*metrics);
    inputs.num_gpu_blocks = info.num_gpu_blocks;
    inputs.block_size = info.block_size;
    // llama.cpp states its context in /props instead; any other engine is
    // asked nothing more.
    llamacpp = !info.num_gpu_blocks && !info.block_size && ladder::llamacpp_metrics(*metrics);
  }
  if (runner.interrupted()) co_return inputs;
  if (const auto models = co_await runner.get("/v1/models")) {
    inputs.max_model_len = ladder::parse_max_model_len(*models);
  }
  if (!llamacpp || runner.interrupted()) co_return inputs;
  if (const auto body = co_await runner.get("/props")) {
    const auto props = ladder::parse_llamacpp_props(*body);
    const auto stated = ladder::llamacpp_capacity(props);
    if (stated.num_gpu_blocks) {
      inputs.num_gpu_blocks = stated.num_gpu_blocks;
      inputs.block_size = stated.block_size;
      if (!inputs.max_model_len) inputs.max_model_len = stated.max_model_len;
      const auto whole = [](double x) { return std::to_string(static_cast<std::uint64_t>(x)); };
      console::note("capacity: llama.cpp states " + whole(*props.total_slots) + " slots of " +
                    whole(*props.slot_context) + " tokens each, read as " + whole(*stated.num_gpu_blocks) +
                    " tokens of KV cache (with --kv-unified the slots share one pool, which may hold less; its size "
                    "is not stated)");
    }
  }
  co_return inputs;
}

}  // namespace bench::phases
