#pragma once
// Why the SLO breaks where it does, for the operator and the records file:
// which points get a diagnosis (the first sweep point that misses the SLO,
// and both sides of the limit as the search finds them), the holding back
// of their records lines until the limit is settled, what the engine's
// figures say about a miss, and the English that states it. The decisions
// (`LimitSearch`, `find_cause`) come apart from the words (`place_text`,
// `finding_line`, `limit_line`). Pure: the caller writes the lines and notes.
//
// The limit is searched along one axis: concurrency for the closed loop
// ("c=32"), the asked rate for the open loop ("r=12.5 rps").

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine_metrics.hpp"
#include "jsonval.hpp"
#include "records.hpp"

namespace bench::diagnosis {

using engine_metrics::EngineFigures;
using records::PointSummary;

enum class Axis : std::uint8_t { concurrency, rate };

// A point's place on its axis: its concurrency, or its rate in requests per second.
struct Place {
  Axis axis = Axis::concurrency;
  double at = 0.0;
};

// The last point that met the SLO below the diagnosed one, with its figures.
struct Passing {
  Place place;
  const EngineFigures* figures = nullptr;
};

// ---------------------------------------------------------------------------
// Decisions.

// The stage a TTFT miss is put down to: the one whose mean grew the most
// since the passing point (without one, the largest); ties go to the
// earlier stage of a request.
enum class TtftStage : std::uint8_t {
  queue_for_slot,  // the queue, with the KV cache below 90 %
  queue_for_kv,    // the queue, with the KV cache at 90 % or more
  prefill,
  outside,  // before the engine's scheduler: the client's TTFT less the engine's
  engine,   // the engine's TTFT as one block (no queue or prefill histogram)
  // Without any histogram, the split the engine's answers give request by
  // request (llama.cpp): the part before its slot starts the prompt, and the
  // prompt itself.
  before_prompt,
  prompt,
  // With nothing else, the queue by Little's law from the waiting count, when
  // it makes up at least half of the client's mean TTFT.
  queue_estimate,
};
// Where a TPOT miss shows: the engine's ITL histogram, else its decode time,
// else its own time per output token by its answers.
enum class TpotStage : std::uint8_t { itl, decode, answers };

// What the engine's figures say about a point that misses the SLO.
struct Finding {
  std::optional<double> ttft_ms;  // the missed p99 TTFT
  std::optional<double> tpot_ms;  // the missed p99 TPOT
  // Preemptions of at least 1 % of the completed requests: KV pressure
  // explains either miss.
  bool preempted = false;
  // Without preemptions, each miss's stage; absent when the engine exposes
  // too little to tell.
  std::optional<TtftStage> ttft;
  std::optional<TpotStage> tpot;
};

// Absent when the point meets the SLO or has no verdict. `before`: the
// passing point's figures, when there is one.
std::optional<Finding> find_cause(const PointSummary& summary, const EngineFigures& figures,
                                  const EngineFigures* before);

// Whether any page of the point was read: an engine without a metrics page
// gets no diagnosis, only the note naming its page.
bool page_read(const EngineFigures& figures);

// The search for the limit along one axis, as its points come in, and the
// records lines held back meanwhile. The highest point that meets the SLO so
// far may turn out to be the limit's lower side, which gets the limit line;
// so from its line on, the lines wait, in order, until that is settled (a
// higher point meets the SLO, or the search is over). A miss gets a
// diagnosis when it is the first sweep point to miss, or the lowest miss
// above the highest point that meets the SLO.
class LimitSearch {
 public:
  // How a point takes part: a sweep point (ladder rung, listed rate), a
  // bisection point, or a repeat (a known place again: it is not judged).
  enum class Role : std::uint8_t { sweep, bisection, repeat };
  // Writes one point's records line with its `engine` object.
  using Write = std::function<void(const Json& engine)>;

  explicit LimitSearch(Axis axis) : axis_(axis) {}

  // A point with the engine's figures over it: its diagnosis is decided (and
  // set on the figures its line carries), its line written or held. Returns
  // the notes to show, the diagnosis if any.
  std::vector<std::string> add(double at, Role role, const PointSummary& summary, EngineFigures figures, Write write);
  // A point whose engine figures were not read: its line, `engine` null,
  // goes out now, or after the lines that wait.
  void add_unread(Write write);
  // Settles the highest point that meets the SLO; at the end of the search
  // (`at_limit`) it is the limit's lower side and, when a point above it
  // missed the SLO and its page was read, gets the limit line. Writes every
  // waiting line. Returns the notes to show, the limit line if any.
  std::vector<std::string> settle(bool at_limit);

 private:
  struct Lower {
    double at = 0.0;
    PointSummary summary;
    EngineFigures figures;
    bool settled = false;
  };
  struct Waiting {
    Write write;
    std::optional<Json> engine;  // absent on the line of `lo_`, made when it is settled
  };
  void write_or_hold(Write write, std::optional<Json> engine);

  Axis axis_;
  std::optional<Lower> lo_;
  std::set<double> misses_;
  bool sweep_missed_ = false;
  std::vector<Waiting> waiting_;
};

// ---------------------------------------------------------------------------
// The English.

// "c=32", "r=12.5 rps".
std::string place_text(Place place);

// One line on why a point misses the SLO, e.g. "c=172 misses p99 TTFT
// (1173 ms): the engine's queue time p99 is 1090 ms, up from 12 ms at c=128;
// waiting averages 140 with 32 running; KV cache peaks at 41 %; no
// preemptions — requests wait for a sequence slot."; when the engine exposes
// too little to tell, the line says so.
std::string finding_line(Place place, const Finding& finding, const EngineFigures& figures,
                         std::optional<Passing> previous);
// find_cause, then finding_line; absent when the point meets the SLO or has
// no verdict.
std::optional<std::string> diagnose(Place place, const PointSummary& summary, const EngineFigures& figures,
                                    std::optional<Passing> previous);

// "c=32 meets the SLO (p99 TTFT 812 ms, p99 TPOT 21 ms), the highest
// concurrency that does; c=36 misses it."
std::string limit_line(Place lower, const PointSummary& summary, Place missed);

}  // namespace bench::diagnosis
