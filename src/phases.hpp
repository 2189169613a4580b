#pragma once
// The run driver's phases: warm-up, probe, ladder walk, bisection, repeats,
// capacity and the open-loop rates in their order, every point measured
// through one pipeline (point_pipeline.hpp), and the result line.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "corpus.hpp"
#include "engine_seam.hpp"
#include "error.hpp"
#include "job.hpp"
#include "power.hpp"
#include "progress.hpp"
#include "protocol.hpp"

namespace bench::recorder {
class Recorder;
}

namespace bench::phases {

// Which result line ended the run; `interrupted`: none, the run was stopped
// (SIGINT/SIGTERM) and wrote nothing after that.
enum class Outcome { completed, disqualified, dominated, interrupted };

// How a run is carried out beyond its job.
struct Options {
  // How often the run monitor samples the GPUs.
  power::Clock::duration period = std::chrono::seconds(2);
  // Where the run monitor reads the time, and so the edges of every point's
  // window; null: the steady clock.
  std::shared_ptr<power::TimeSource> time;
  // With a recorder, every request and point also goes to the records file.
  recorder::Recorder* recorder = nullptr;
  // How each point's progress is drawn.
  progress::Style style = {};
  // Above zero: the engine's metrics page is read at each point's start, that
  // often while it runs and at its end; its figures go to the records file
  // and the notes only.
  std::chrono::milliseconds scrape_interval = {};
};

// Starts the run monitor, walks the phases in their order and stops the
// monitor on every path. An interrupted run then shows its measured points as
// notes (a terminal, or BENCH_VERBOSE=1).
boost::asio::awaitable<Result<Outcome>> run(engine_seam::Runner& runner, const job::Job& job,
                                            const corpus::Corpus& corpus, std::shared_ptr<power::GpuSampler> sampler,
                                            protocol::Emitter& emitter, const Options& options = {});

}  // namespace bench::phases
