#pragma once
// One point of either loop, through one pipeline: what the point asks of the
// engine (`Ask`: a concurrency and its prompts, or a rate's schedule under
// the in-flight cap), its progress and status line, the engine's metrics
// page read around it, its records lines (held while the SLO's limit along
// its axis is unsettled), a diagnosis where one is due, its point line and
// the operator's notes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "arrivals.hpp"
#include "diagnosis.hpp"
#include "engine_metrics.hpp"
#include "engine_seam.hpp"
#include "engine_watch.hpp"
#include "measured.hpp"
#include "notes.hpp"
#include "power.hpp"
#include "progress.hpp"
#include "protocol.hpp"
#include "recorder.hpp"
#include "records.hpp"

namespace bench::point_pipeline {

// What one point asks of the engine: a closed-loop point at a concurrency
// with its prompts, or an open-loop point whose schedule is sent under the
// job's in-flight cap (its concurrency).
struct Ask {
  std::string_view phase;  // "ladder", "bisection", "repeat" or "rate"
  std::uint32_t concurrency = 0;
  std::uint32_t prompts = 0;
  bool bisection = false;
  std::optional<arrivals::Schedule> schedule;  // open-loop points only

  [[nodiscard]] std::optional<double> rate() const;
  // "ladder: concurrency 8", "rate bisection: 12.5 requests/s".
  [[nodiscard]] std::string label() const;
};

// A measured point of either loop.
struct Measured {
  measured::LadderPoint point;
  std::optional<double> rate;    // open-loop points: the asked rate
  records::RateFigures figures;  // open-loop points
};

// What became of a point that went through the pipeline.
struct Step {
  enum class Kind { kept, empty, interrupted } kind;
  Measured m;
};

class Pipeline {
 public:
  // `recorder` may be null; a `scrape_interval` of zero reads no metrics page.
  Pipeline(engine_seam::Runner& runner, const power::RunMonitor& monitor, protocol::Emitter& emitter, std::string model,
           recorder::Recorder* recorder, progress::Style style, std::chrono::milliseconds scrape_interval);

  // One point, with its power over its window, the engine's figures around it
  // when they are read, and its records lines; nothing of it is written once
  // the run is interrupted.
  boost::asio::awaitable<Measured> measure(const Ask& ask);
  // The step of every phase loop: `measure`, then, unless the run was
  // interrupted, the point line and notes. A point that completed nothing
  // gets no line, only the notes on why; a repeat measures a known point
  // again, so its line is written whatever it completed.
  boost::asio::awaitable<Step> take(const Ask& ask);
  // The search for the limit along `axis` is over: its limit is settled and
  // the records lines held for it written.
  void settle(diagnosis::Axis axis);
  // The zero of the run's clock in the notes and the records file.
  [[nodiscard]] records::Clock::time_point started() const { return started_; }

 private:
  std::optional<engine_metrics::Snapshot> snapshot_of(const std::optional<engine_watch::Page>& page);
  void name_page(const std::string& why);
  void note_outage(const measured::LadderPoint& point) const;
  void record(const recorder::PointTag& tag, const Measured& m, records::Clock::time_point start,
              records::Clock::time_point end, const std::optional<engine_metrics::PointScrapes>& scrapes,
              std::span<const engine_metrics::AnswerTiming> answers);

  engine_seam::Runner& runner_;
  const power::RunMonitor& monitor_;
  protocol::Emitter& emitter_;
  std::string model_;
  recorder::Recorder* recorder_;
  progress::Style style_;
  std::chrono::milliseconds scrape_interval_;
  records::Clock::time_point started_;
  std::uint32_t measured_ = 0;  // points measured so far, kept or not
  notes::OutageClock outage_;   // only watched when notes are shown
  // Where the SLO breaks along each axis, and the records lines held for it.
  diagnosis::LimitSearch concurrency_limit_{diagnosis::Axis::concurrency};
  diagnosis::LimitSearch rate_limit_{diagnosis::Axis::rate};
  bool page_named_ = false;  // a metrics page without figures was named in the notes
};

}  // namespace bench::point_pipeline
