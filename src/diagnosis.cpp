/*
 * Turns a load point's SLO miss into one English line naming the likely cause, and follows a limit
 * search so that the highest passing point can be labelled as the limit. find_cause picks a cause
 * from the engine figures by comparing each stage's mean with the highest passing point below.
 * finding_line renders that choice as evidence, context and a conclusion, and diagnose joins the
 * two steps. LimitSearch takes points in measurement order and keeps the highest passing point and
 * the set of missed places. While that highest pass is unsettled it holds output writes, so the
 * pass's record can still gain a limit line; settle then flushes the held writes in arrival order.
 */
#include "diagnosis.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

#include "measured.hpp"
#include "notes.hpp"
#include "suite/v2/mod.hpp"

namespace bench::diagnosis {

using engine_metrics::count_text;
using engine_metrics::Hist;
using engine_metrics::ms_text;
using engine_metrics::Quantile;

namespace {

// KV usage from this fraction up counts as a full cache.
constexpr double kFullCache = 0.9;
// Preempted requests from this share of the completed ones up can lift a p99.
constexpr double kPreemptionShare = 0.01;
// An estimated wait for a slot names the cause when it makes up at least
// this share of the time it is to explain.
constexpr double kExplainedShare = 0.5;

// Mean of histogram h, absent when the engine exposes no such histogram.
std::optional<double> hist_mean(const EngineFigures& f, Hist h) {
  const auto& fig = f.get(h);
  return fig ? fig->mean_ms : std::nullopt;
}

// Pointer to the histogram's p99 slot, or nullptr when there are no figures, no such histogram or
// no p99, so callers test a single pointer.
const std::optional<Quantile>* hist_p99(const EngineFigures* f, Hist h) {
  if (f == nullptr) return nullptr;
  const auto& fig = f->get(h);
  return fig && fig->p99 ? &fig->p99 : nullptr;
}

// The engine's own completed count when it reports one, else the harness's count; it is the
// denominator of the preemption share.
double completed_of(const EngineFigures& f) { return static_cast<double>(f.completed.value_or(f.harness_completed)); }

// A count of 1 gives the singular; 0 or 2 and up give the plural.
std::string preemptions_text(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " preemption" : " preemptions"); }

// "the engine's queue time p99 is 1090 ms, up from 12 ms at c=128"
std::string p99_clause(const char* what, Hist h, const EngineFigures& f, const std::optional<Passing>& prev) {
  std::string text = std::string("the engine's ") + what;
  const auto* now = hist_p99(&f, h);
  // Falls back to the mean when the histogram has no p99; callers in this file pick only
  // histograms whose mean exists, so the dereference on the other branch has a value.
  if (now) {
    text += " p99 is " + engine_metrics::quantile_text(**now, hist_mean(f, h));
  } else {
    text += " averages " + ms_text(*hist_mean(f, h));
  }
  // The comparison is added only when both points have a p99, so a mean is never set against a
  // p99.
  if (prev && now) {
    if (const auto* before = hist_p99(prev->figures, h)) {
      text += ", up from " + engine_metrics::quantile_text(**before, hist_mean(*prev->figures, h)) + " at " +
              place_text(prev->place);
    }
  }
  return text;
}

// Waiting and running, KV peak, preemptions: whichever the engine gives.
std::vector<std::string> context(const EngineFigures& f, bool with_preemptions) {
  std::vector<std::string> out;
  // Waiting and running share one clause when both are exposed; otherwise whichever exists is
  // reported alone.
  if (f.waiting && f.running) {
    out.push_back("waiting averages " + count_text(f.waiting->mean) + " with " + count_text(f.running->mean) +
                  " running");
  } else if (f.waiting) {
    out.push_back("waiting averages " + count_text(f.waiting->mean));
  } else if (f.running) {
    out.push_back("running averages " + count_text(f.running->mean));
  }
  if (f.seqs_per_decode) out.push_back(engine_metrics::fixed(*f.seqs_per_decode, 1) + " sequences per decode step");
  if (f.kv_usage) out.push_back("KV cache peaks at " + engine_metrics::percent_text(f.kv_usage->max));
  if (with_preemptions && f.preemptions) {
    out.push_back(*f.preemptions == 0 ? "no preemptions" : preemptions_text(*f.preemptions));
  }
  return out;
}

// Puts sep only between parts, so a single part comes back unchanged and no parts give an empty
// string.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Decisions.

std::optional<Finding> find_cause(const PointSummary& summary, const EngineFigures& f, const EngineFigures* before) {
  // Only an explicit SLO miss is diagnosed; a verdict of true and an absent verdict both return
  // nothing.
  if (measured::slo_holds_at(&summary) != false) return std::nullopt;
  Finding out;
  // Each miss records the p99 that broke its limit, and the TTFT and TPOT halves are then
  // explained separately below.
  if (*summary.p99_ttft_ms > suite::v2::kSloTtftMs) out.ttft_ms = *summary.p99_ttft_ms;
  if (*summary.p99_tpot_ms > suite::v2::kSloItlMs) out.tpot_ms = *summary.p99_tpot_ms;

  // KV pressure explains either miss: preempted sequences wait again and are
  // recomputed, which lifts both the first token and the gaps after it.
  if (f.preemptions && *f.preemptions > 0 &&
      static_cast<double>(*f.preemptions) >= kPreemptionShare * completed_of(f)) {
    // Example: 1000 completed requests set the bar at 10 preemptions, and 10 or more end the
    // search here with both stage fields left empty.
    out.preempted = true;
    return out;
  }
  if (out.ttft_ms) {
    // The candidates in the order of a request's stages, each with its mean
    // now and at the passing point.
    struct Component {
      TtftStage stage;
      double now;
      std::optional<double> before;
      [[nodiscard]] double growth() const { return now - before.value_or(0.0); }
    };
    // Only stages with a current mean become candidates; a missing past mean counts as zero in
    // growth, so a stage absent at the passing point competes with its full value.
    std::vector<Component> candidates;
    const auto add = [&](TtftStage stage, std::optional<double> now, std::optional<double> then) {
      if (now) candidates.push_back({stage, *now, then});
    };
    // A KV cache that peaked at 90% or more relabels the same queue mean as a wait for KV room
    // rather than for a slot.
    const bool kv_full = f.kv_usage && f.kv_usage->max >= kFullCache;
    add(kv_full ? TtftStage::queue_for_kv : TtftStage::queue_for_slot, hist_mean(f, Hist::queue),
        before ? hist_mean(*before, Hist::queue) : std::nullopt);
    add(TtftStage::prefill, hist_mean(f, Hist::prefill), before ? hist_mean(*before, Hist::prefill) : std::nullopt);
    add(TtftStage::outside, f.ttft_split.outside_ms, before ? before->ttft_split.outside_ms : std::nullopt);
    // Without the engine's own split, its TTFT as one block against the rest.
    if (!hist_mean(f, Hist::queue) && !hist_mean(f, Hist::prefill)) {
      add(TtftStage::engine, hist_mean(f, Hist::ttft), before ? hist_mean(*before, Hist::ttft) : std::nullopt);
    }
    // Fallbacks apply only when no histogram candidate exists: first the engine's per-answer
    // timings, then the waiting-count estimate, which must cover at least half the client-side
    // TTFT. Example: a 600 ms estimate against a 1000 ms client TTFT qualifies, and 400 ms does
    // not.
    if (candidates.empty() && f.answers) {
      const auto* then = before && before->answers ? &*before->answers : nullptr;
      add(TtftStage::before_prompt, f.answers->outside_ms.mean,
          then ? std::optional(then->outside_ms.mean) : std::nullopt);
      add(TtftStage::prompt, f.answers->prompt_ms.mean, then ? std::optional(then->prompt_ms.mean) : std::nullopt);
    }
    if (candidates.empty() && f.queue_estimate_ms && f.ttft_split.client_ms &&
        *f.queue_estimate_ms >= kExplainedShare * *f.ttft_split.client_ms) {
      add(TtftStage::queue_estimate, f.queue_estimate_ms, before ? before->queue_estimate_ms : std::nullopt);
    }
    // The largest growth; the first of equal ones.
    const auto top = std::max_element(candidates.begin(), candidates.end(),
                                      [](const Component& a, const Component& b) { return a.growth() < b.growth(); });
    // Example: queue at 800 ms now against 12 ms before grows by 788, and prefill at 300 against
    // 100 grows by 200, so the queue wins; with no candidates the TTFT stage stays empty.
    if (top != candidates.end()) out.ttft = top->stage;
  }
  // TPOT causes are tried in a fixed order: ITL histogram, then decode histogram, then the
  // engine's answers; if none exists the stage stays empty.
  if (out.tpot_ms) {
    if (hist_mean(f, Hist::itl)) {
      out.tpot = TpotStage::itl;
    } else if (hist_mean(f, Hist::decode)) {
      out.tpot = TpotStage::decode;
    } else if (f.answers && f.answers->tpot_ms) {
      out.tpot = TpotStage::answers;
    }
  }
  return out;
}

// True when more scrapes of the metrics page were made than failed, so the figures hold something
// to diagnose from.
bool page_read(const EngineFigures& figures) { return figures.scrapes > figures.failed_scrapes; }

// A write waits when an earlier write is already held, which keeps output in arrival order, or
// when it comes without engine JSON, which only a new highest pass does; settle supplies that JSON
// later.
void LimitSearch::write_or_hold(Write write, std::optional<Json> engine) {
  if (!waiting_.empty() || !engine) {
    waiting_.push_back({std::move(write), std::move(engine)});
    return;
  }
  write(*engine);
}

std::vector<std::string> LimitSearch::add(double at, Role role, const PointSummary& summary, EngineFigures figures,
                                          Write write) {
  std::vector<std::string> notes;
  // Repeats measure a known place again; only the search decides where the limit lies.
  const auto verdict = role == Role::repeat ? std::nullopt : measured::slo_holds_at(&summary);
  // A pass at or below the current highest pass falls through and is written at once with its
  // figures.
  if (verdict == true && (!lo_ || at > lo_->at)) {
    // The previous highest point that meets the SLO is not at the limit.
    settle(false);
    lo_ = Lower{at, summary, std::move(figures), false};
    // The new highest pass starts unsettled, and its write is held so that a later settle(true)
    // can still attach a limit line to its record.
    write_or_hold(std::move(write), std::nullopt);
    return notes;
  }
  if (verdict == false) {
    // The first miss of a sweep is diagnosed even when it is not the lowest miss above the highest
    // pass.
    const bool first_in_sweep = role == Role::sweep && !sweep_missed_;
    if (role == Role::sweep) sweep_missed_ = true;
    // The lowest miss above the highest place meeting the SLO: the upper
    // side of the limit as far as the search knows.
    const double floor = lo_ ? lo_->at : 0.0;
    const auto next = misses_.upper_bound(floor);
    // Example: with the highest pass at 8 and a miss recorded at 32, a miss at 16 becomes the new
    // upper side while one at 64 does not; a repeat miss at 32 does not either, since the recorded
    // miss equals it.
    const bool upper_side = at > floor && (next == misses_.end() || *next > at);
    misses_.insert(at);
    if ((first_in_sweep || upper_side) && page_read(figures)) {
      std::optional<Passing> previous;
      // The highest pass is offered for comparison only when it lies below this miss.
      if (lo_ && lo_->at < at) previous = Passing{{axis_, lo_->at}, &lo_->figures};
      figures.diagnosis = diagnose({axis_, at}, summary, figures, previous);
      if (figures.diagnosis) notes.push_back(*figures.diagnosis);
    }
  }
  // Every other point, undiagnosed misses included, is written with its figures, which carry a
  // diagnosis when one was made.
  write_or_hold(std::move(write), engine_metrics::engine_json(figures));
  return notes;
}

// Json(nullptr) is a present engine value, so an unread point is written at once unless earlier
// writes are held.
void LimitSearch::add_unread(Write write) { write_or_hold(std::move(write), Json(nullptr)); }

// Settles the highest pass once. settle(false) runs when a higher pass replaces it, and with
// at_limit true the pass gets a limit line.
std::vector<std::string> LimitSearch::settle(bool at_limit) {
  std::vector<std::string> notes;
  if (lo_ && !lo_->settled) {
    lo_->settled = true;
    const auto above = misses_.upper_bound(lo_->at);
    // The limit line names the lowest miss above the pass and needs both such a miss and a
    // successful scrape; it is set before the flush so the held record includes it.
    if (at_limit && above != misses_.end() && page_read(lo_->figures)) {
      lo_->figures.diagnosis = limit_line({axis_, lo_->at}, lo_->summary, {axis_, *above});
      notes.push_back(*lo_->figures.diagnosis);
    }
  }
  // Flushes every held write in order; an entry without engine JSON belongs to the highest pass,
  // so it takes lo_'s figures, which now carry any limit line.
  for (auto& line : waiting_) line.write(line.engine ? *line.engine : engine_metrics::engine_json(lo_->figures));
  waiting_.clear();
  return notes;
}

// ---------------------------------------------------------------------------
// The English.

std::string place_text(Place place) {
  // Rates print through notes::rate_text with an rps suffix; concurrencies are truncated to an
  // integer, so 128.0 prints as c=128.
  if (place.axis == Axis::rate) return "r=" + notes::rate_text(place.at) + " rps";
  return "c=" + std::to_string(static_cast<std::uint64_t>(place.at));
}

std::string finding_line(Place place, const Finding& finding, const EngineFigures& f, std::optional<Passing> previous) {
  // A comparison point without figures is dropped, so every later previous->figures dereference
  // has a target.
  if (previous && previous->figures == nullptr) previous.reset();
  std::vector<std::string> misses;
  if (finding.ttft_ms) misses.push_back("p99 TTFT (" + ms_text(*finding.ttft_ms) + ")");
  if (finding.tpot_ms) misses.push_back("p99 TPOT (" + ms_text(*finding.tpot_ms) + ")");
  // Both misses are joined with "and" in TTFT then TPOT order.
  const std::string head = place_text(place) + " misses " + joined(misses, " and ") + ": ";

  std::vector<std::string> evidence;
  std::vector<std::string> conclusions;
  std::vector<std::string> unexposed;  // what is missing for a miss the figures cannot explain
  // Preemption evidence leads, followed by the ITL and queue clauses for the limits that missed,
  // each only when its histogram exists.
  if (finding.preempted) {
    std::string text = preemptions_text(*f.preemptions) + " for " + count_text(completed_of(f)) + " completed requests";
    if (previous && previous->figures->preemptions) {
      text += ", up from " + std::to_string(*previous->figures->preemptions) + " at " + place_text(previous->place);
    }
    evidence.push_back(std::move(text));
    if (finding.tpot_ms && hist_mean(f, Hist::itl)) evidence.push_back(p99_clause("ITL", Hist::itl, f, previous));
    if (finding.ttft_ms && hist_mean(f, Hist::queue)) {
      evidence.push_back(p99_clause("queue time", Hist::queue, f, previous));
    }
    conclusions.push_back("the KV cache runs out: preempted sequences give up their blocks and are recomputed later");
  } else {
    // A TTFT miss with no chosen stage is recorded as unexplained rather than guessed.
    if (finding.ttft_ms && !finding.ttft) unexposed.push_back("no TTFT, queue or prefill histogram");
    if (finding.ttft_ms && finding.ttft) {
      switch (*finding.ttft) {
        case TtftStage::queue_for_slot:
        case TtftStage::queue_for_kv:
          evidence.push_back(p99_clause("queue time", Hist::queue, f, previous));
          conclusions.push_back(*finding.ttft == TtftStage::queue_for_kv ? "requests wait for room in the KV cache"
                                                                         : "requests wait for a sequence slot");
          break;
        case TtftStage::prefill:
          evidence.push_back(p99_clause("prefill time", Hist::prefill, f, previous));
          conclusions.push_back("prefill is the bottleneck: prompts delay each other's first token");
          break;
        case TtftStage::outside: {
          const auto& split = f.ttft_split;
          std::string text = ms_text(*split.outside_ms) + " of the mean TTFT lies outside the engine (client " +
                             ms_text(*split.client_ms) + ", engine " + ms_text(*split.server_ms) + ")";
          if (previous && previous->figures->ttft_split.outside_ms) {
            text += ", up from " + ms_text(*previous->figures->ttft_split.outside_ms) + " at " +
                    place_text(previous->place);
          }
          evidence.push_back(std::move(text));
          conclusions.push_back("the time is lost before the engine's scheduler: network, HTTP or the API server");
          break;
        }
        case TtftStage::engine:
          evidence.push_back(p99_clause("TTFT", Hist::ttft, f, previous));
          conclusions.push_back("the time is spent inside the engine, which does not say whether queued or in prefill");
          break;
        case TtftStage::before_prompt: {
          const auto& a = *f.answers;
          const double now = a.outside_ms.mean;
          std::string text = ms_text(now) + " of the mean TTFT passes before the engine starts the prompt (client " +
                             ms_text(now + a.prompt_ms.mean) + ", prompt " + ms_text(a.prompt_ms.mean) +
                             ", by its answers)";
          if (previous && previous->figures->answers) {
            text += ", up from " + ms_text(previous->figures->answers->outside_ms.mean) + " at " +
                    place_text(previous->place);
          }
          evidence.push_back(std::move(text));
          // A request waits for a slot before its prompt starts: the waiting
          // count says whether that is where the time goes.
          const bool slot_wait =
              f.queue_estimate_ms ? *f.queue_estimate_ms >= kExplainedShare * now : f.waiting && f.waiting->mean > 0.0;
          if (f.queue_estimate_ms) {
            evidence.push_back("by the waiting count about " + ms_text(*f.queue_estimate_ms) +
                               " of it is the wait for a slot (an estimate)");
          }
          // With an estimate, a slot wait is concluded when it covers at least half the time
          // before the prompt (300 ms of 500 ms qualifies); without one, any nonzero mean waiting
          // count is enough.
          conclusions.push_back(slot_wait ? "requests wait for a sequence slot"
                                          : "the time is lost before the engine's scheduler: network, HTTP or the "
                                            "API server");
          break;
        }
        case TtftStage::prompt: {
          std::string text = "the engine's prompt time p99 is " + ms_text(f.answers->prompt_ms.p99) + " by its answers";
          if (previous && previous->figures->answers) {
            text += ", up from " + ms_text(previous->figures->answers->prompt_ms.p99) + " at " +
                    place_text(previous->place);
          }
          evidence.push_back(std::move(text));
          conclusions.push_back("prefill is the bottleneck: prompts delay each other's first token");
          break;
        }
        case TtftStage::queue_estimate: {
          std::string text = "requests wait an estimated " + ms_text(*f.queue_estimate_ms) +
                             " for a slot (waiting requests \u00f7 completed requests per second)";
          if (previous && previous->figures->queue_estimate_ms) {
            text +=
                ", up from " + ms_text(*previous->figures->queue_estimate_ms) + " at " + place_text(previous->place);
          }
          evidence.push_back(std::move(text));
          conclusions.push_back("requests wait for a sequence slot");
          break;
        }
      }
    }
    if (finding.tpot_ms) {
      if (finding.tpot == TpotStage::answers) {
        // The engine's own first-to-last-token time per token, request by request.
        const double p99 = f.answers->tpot_ms->p99;
        std::string text = "the engine's own time per output token p99 is " + ms_text(p99) + " by its answers";
        if (previous && previous->figures->answers && previous->figures->answers->tpot_ms) {
          text +=
              ", up from " + ms_text(previous->figures->answers->tpot_ms->p99) + " at " + place_text(previous->place);
        }
        evidence.push_back(std::move(text));
        // The conclusion turns on whether the engine's own p99 already breaks the ITL limit: if it
        // does, decode is slow; if not, the extra gap arises after the engine.
        conclusions.push_back(p99 > suite::v2::kSloItlMs
                                  ? "decode steps slow down as the batch grows"
                                  : "the engine decodes within the limit, so the gaps grow on the way to the client: "
                                    "streaming, network or the API server");
      } else if (finding.tpot) {
        evidence.push_back(finding.tpot == TpotStage::itl ? p99_clause("ITL", Hist::itl, f, previous)
                                                          : p99_clause("decode time", Hist::decode, f, previous));
        conclusions.push_back("decode steps slow down as the batch grows");
      } else {
        unexposed.push_back("no ITL or decode histogram");
      }
    }
  }
  // With nothing to go on, the line says so and stops there.
  if (conclusions.empty()) return head + "the engine exposes too little to tell why (" + joined(unexposed, "; ") + ").";
  // Evidence comes first, then at most one note on an unexplained miss, then context, all joined
  // by semicolons before the em dash and the conclusions.
  auto parts = evidence;
  if (!unexposed.empty()) {
    // One miss explained, the other not (both missed).
    const bool tpot_unexplained = unexposed.front().starts_with("no ITL");
    parts.push_back(std::string("nothing explains the ") + (tpot_unexplained ? "TPOT" : "TTFT") + " miss (" +
                    unexposed.front() + ")");
  }
  // Preemptions are left out of the context when they are already the main evidence.
  for (auto& c : context(f, !finding.preempted)) parts.push_back(std::move(c));
  return head + joined(parts, "; ") + " \u2014 " + joined(conclusions, "; ") + ".";
}

std::optional<std::string> diagnose(Place place, const PointSummary& summary, const EngineFigures& figures,
                                    std::optional<Passing> previous) {
  // Same reset as in finding_line, so find_cause receives nullptr for a comparison point without
  // figures.
  if (previous && previous->figures == nullptr) previous.reset();
  const auto finding = find_cause(summary, figures, previous ? previous->figures : nullptr);
  if (!finding) return std::nullopt;
  return finding_line(place, *finding, figures, previous);
}

std::string limit_line(Place lower, const PointSummary& summary, Place missed) {
  // A missing p99 prints as "-", and a present one rounds to whole milliseconds, so 1234.6 prints
  // as 1235.
  const auto ms = [](std::optional<double> x) {
    if (!x) return std::string("-");
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", *x);
    return std::string(buf);
  };
  return place_text(lower) + " meets the SLO (p99 TTFT " + ms(summary.p99_ttft_ms) + " ms, p99 TPOT " +
         ms(summary.p99_tpot_ms) + " ms), the highest " + (lower.axis == Axis::rate ? "rate" : "concurrency") +
         " that does; " + place_text(missed) + " misses it.";
}

}  // namespace bench::diagnosis
