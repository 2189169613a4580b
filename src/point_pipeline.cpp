#include "point_pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "console.hpp"
#include "reduce.hpp"

namespace bench::point_pipeline {

namespace asio = boost::asio;
using diagnosis::LimitSearch;
using measured::LadderPoint;
using records::Clock;

namespace {

// Progress for a person watching (a terminal, or BENCH_VERBOSE=1); piped
// output and the controller never see it.
void progress(const std::string& text) { console::note(text); }

// Operator notes, one per cause of the point's failed requests, then one on
// its requests sent again on a fresh connection, if any.
void note_failures(const LadderPoint& point) {
  if (!console::enabled()) return;
  for (const auto& line : notes::failure_lines(point.failures)) console::note("  " + line);
  if (const auto line = notes::resend_line(point.resends)) console::note("  " + *line);
}

// How the point's bytes were read, with a warning when the harness read late
// or pieces came together; nothing when notes are off or no piece was read.
void note_timing(const LadderPoint& point) {
  if (!console::enabled()) return;
  for (const auto& line : notes::timing_lines(point.timing)) console::note("  " + line);
}

// The point's energy against what it delivered, when it has a figure.
void note_energy(const LadderPoint& point) {
  if (!console::enabled()) return;
  if (const auto line = notes::energy_line(point)) console::note("  " + *line);
}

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
             notes::OutageClock* outage, AnswerLog* answers)
      : counter_(counter), recorder_(recorder), tag_(std::move(tag)), outage_(outage), answers_(answers) {}
  void started(std::size_t index) override { counter_.started(index); }
  void finished(std::size_t index, const records::RequestSample& sample, Clock::time_point started_at) override {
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

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

std::optional<double> Ask::rate() const { return schedule ? std::optional<double>(schedule->rate) : std::nullopt; }

std::string Ask::label() const {
  if (!schedule) return std::string(phase) + ": concurrency " + std::to_string(concurrency);
  return std::string(bisection ? "rate bisection" : "rate") + ": " + notes::rate_text(schedule->rate) + " requests/s";
}

Pipeline::Pipeline(engine_seam::Runner& runner, const power::RunMonitor& monitor, protocol::Emitter& emitter,
                   std::string model, recorder::Recorder* recorder, progress::Style style,
                   std::chrono::milliseconds scrape_interval)
    : runner_(runner),
      monitor_(monitor),
      emitter_(emitter),
      model_(std::move(model)),
      recorder_(recorder),
      style_(style),
      scrape_interval_(scrape_interval),
      // The records file's zero when there is one, so its times and the notes' agree.
      started_(recorder != nullptr ? recorder->run_start() : Clock::now()) {}

void Pipeline::name_page(const std::string& why) {
  if (page_named_) return;
  page_named_ = true;
  console::note("engine metrics: /metrics " + why + ", so no engine figures from it");
}

// One scrape's page as figures; absent (and named once per run) when it has none.
std::optional<engine_metrics::Snapshot> Pipeline::snapshot_of(const std::optional<engine_watch::Page>& page) {
  if (!page) return std::nullopt;  // no whole answer in time: counted only
  if (page->status < 200 || page->status > 299) {
    name_page("answered HTTP " + std::to_string(page->status));
    return std::nullopt;
  }
  if (page->body.empty()) {
    name_page("answered an empty page");
    return std::nullopt;
  }
  auto snapshot = engine_metrics::read_page(page->body, model_);
  if (!snapshot) {
    name_page("is not metrics text (" + snapshot.error().text() + ")");
    return std::nullopt;
  }
  return std::move(*snapshot);
}

// After a point's failure lines: since when the engine is out of reach, when
// the point had requests refused or unreachable and none has answered since.
void Pipeline::note_outage(const LadderPoint& point) const {
  if (!console::enabled()) return;
  const bool refused = std::any_of(point.failures.causes.begin(), point.failures.causes.end(),
                                   [](const auto& c) { return notes::out_of_reach(c.cause); });
  if (const auto since = outage_.since(); refused && since) {
    console::note("  " + notes::unreachable_line(std::chrono::duration<double>(*since - started_).count()));
  }
}

// The point's records line (now, or once its limit is settled) and the
// engine's figures over it: its samples, the operator's line, and a diagnosis
// where one is due.
void Pipeline::record(const recorder::PointTag& tag, const Measured& m, Clock::time_point start, Clock::time_point end,
                      const std::optional<engine_metrics::PointScrapes>& scrapes,
                      std::span<const engine_metrics::AnswerTiming> answers) {
  LimitSearch& search = m.rate ? rate_limit_ : concurrency_limit_;
  LimitSearch::Write write = [](const Json&) {};
  if (recorder_ != nullptr) {
    write = [rec = recorder_, tag, point = m.point, rate = m.rate ? std::optional(m.figures) : std::nullopt, start,
             end](const Json& engine) { rec->point(tag, point, start, end, engine, rate ? &*rate : nullptr); };
  }
  if (!scrapes) {
    search.add_unread(std::move(write));
    return;
  }
  auto figures = engine_metrics::point_figures(*scrapes, m.point.summary, answers);
  if (recorder_ != nullptr) {
    for (const auto& sample : scrapes->samples()) recorder_->engine_sample(tag, engine_metrics::sample_members(sample));
  }
  if (figures.any()) console::note("  " + engine_metrics::note_line(figures));
  const auto role = tag.phase == "repeat" ? LimitSearch::Role::repeat
                    : tag.bisection       ? LimitSearch::Role::bisection
                                          : LimitSearch::Role::sweep;
  const double at = m.rate ? *m.rate : static_cast<double>(m.point.concurrency);
  for (const auto& note : search.add(at, role, m.point.summary, std::move(figures), std::move(write))) {
    console::note("  " + note);
  }
}

void Pipeline::settle(diagnosis::Axis axis) {
  LimitSearch& search = axis == diagnosis::Axis::rate ? rate_limit_ : concurrency_limit_;
  for (const auto& note : search.settle(true)) console::note("  " + note);
  if (recorder_ != nullptr) recorder_->flush();
}

asio::awaitable<Measured> Pipeline::measure(const Ask& ask) {
  const std::string label = ask.label();
  const std::uint32_t n = ask.prompts;
  if (ask.schedule) {
    progress(label + ", " + std::to_string(n) + " requests, at most " + std::to_string(ask.concurrency) + " in flight");
  } else {
    progress(label + ", " + std::to_string(n) + " requests");
    // The point runner never has more requests in flight than it has prompts.
    if (n < ask.concurrency) {
      progress(label + " is above the " + std::to_string(n) + " requests of this point \u2014 at most " +
               std::to_string(n) + " in flight");
    }
  }
  recorder::PointTag tag{std::string(ask.phase), measured_++, ask.concurrency, ask.bisection, ask.rate()};
  progress::Counter counter;
  // The engine's answers only matter beside its metrics page.
  AnswerLog answers;
  PointWatch watch(counter, recorder_, tag, console::enabled() ? &outage_ : nullptr,
                   scrape_interval_.count() > 0 ? &answers : nullptr);
  // No temporaries in a full expression that suspends: GCC 12 may destroy them twice.
  const auto executor = co_await asio::this_coro::executor;
  progress::Plan plan{std::string(ask.phase), ask.concurrency, n, ask.rate()};
  progress::StatusLine status(executor, style_, std::move(plan), counter);
  // The GPUs' energy counters are read at the point's edges, and the instants
  // of those reads are the edges of its window: its power, its energy and the
  // records file's start_ms and end_ms all cover the same span.
  power::EnergyReading first;
  power::EnergyReading last;
  auto timed = [&]() -> asio::awaitable<records::PointResult> {
    first = monitor_.energy_reading();
    records::PointResult result;
    if (ask.schedule) {
      result = co_await runner_.run_rate_point(*ask.schedule, ask.concurrency, &watch);
    } else {
      result = co_await runner_.run_point(ask.concurrency, ask.prompts, &watch);
    }
    last = monitor_.energy_reading();
    co_return result;
  };
  std::optional<engine_metrics::PointScrapes> scrapes;
  records::PointResult result;
  auto work = timed();
  if (scrape_interval_.count() > 0) {
    // The engine's page before, during and after the point, outside the
    // point's window and its samples.
    scrapes.emplace();
    engine_watch::PointReads reads(
        [this](std::chrono::milliseconds limit) { return runner_.metrics_page(limit); }, scrape_interval_,
        [&](engine_watch::Scrape scrape) { scrapes->add(ms_between(started_, scrape.at), snapshot_of(scrape.page)); },
        [this] { return runner_.interrupted(); });
    result = co_await reads.around(std::move(work));
    // The load ran from the point's first send to its last request's end;
    // the gauges' means cover that time alone.
    scrapes->set_load({ms_between(started_, first.at), ms_between(started_, last.at)});
  } else {
    result = co_await std::move(work);
  }
  status.stop();
  const Clock::time_point start = first.at;
  const Clock::time_point end = last.at;
  LadderPoint point{ask.concurrency,
                    n,
                    std::move(result.summary),
                    monitor_.power_between(start, end),
                    ask.bisection,
                    std::move(result.failures),
                    result.timing,
                    result.resends,
                    monitor_.energy_between(first, last)};
  Measured m{std::move(point), ask.rate(), result.rate.value_or(records::RateFigures{})};
  // An interrupted point keeps the lines of the requests that ended; it has
  // no point line and no engine figures.
  if (!runner_.interrupted()) {
    const auto seconds = std::chrono::duration<double>(end - start).count();
    progress(label + " done in " + std::to_string(static_cast<long>(std::lround(seconds))) + " s");
    const auto timings = answers.take();
    record(tag, m, start, end, scrapes, timings);
  }
  if (recorder_ != nullptr) recorder_->flush();
  co_return m;
}

asio::awaitable<Step> Pipeline::take(const Ask& ask) {
  auto m = co_await measure(ask);
  if (runner_.interrupted()) co_return Step{Step::Kind::interrupted, std::move(m)};
  if (m.point.summary.completed == 0 && ask.phase != "repeat") {
    note_failures(m.point);  // before any failure line, which explains nothing by itself
    note_outage(m.point);
    co_return Step{Step::Kind::empty, std::move(m)};
  }
  if (m.rate) {
    emitter_.rate_point(ask.phase, m.point.concurrency, m.point.num_prompts, *m.rate,
                        reduce::rate_point_line_summary(m.point, m.figures));
  } else {
    emitter_.point(ask.phase, m.point.concurrency, m.point.num_prompts, reduce::point_line_summary(m.point));
  }
  note_failures(m.point);
  note_timing(m.point);
  note_energy(m.point);
  note_outage(m.point);
  co_return Step{Step::Kind::kept, std::move(m)};
}

}  // namespace bench::point_pipeline
