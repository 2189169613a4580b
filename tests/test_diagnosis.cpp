// Why the SLO breaks where it does: what the engine's figures say about a
// miss and how that reads, on either axis, and which points of a search get
// a diagnosis while their records lines wait for the limit.

#include "diagnosis.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/summaries.hpp"

namespace {

using namespace bench;
using namespace bench::diagnosis;
using bench::engine_metrics::AnswerFigures;
using bench::engine_metrics::Distribution;
using bench::engine_metrics::Hist;
using bench::engine_metrics::HistogramFigures;
using bench::engine_metrics::Quantile;
using bench::engine_metrics::Spread;
using bench::testing::summary_of;

// Places on either axis; place_text renders a concurrency place as "c=256" and a rate place as
// "r=0.25 rps", and every expected text below starts with that form.
Place c_at(double c) { return {Axis::concurrency, c}; }
Place r_at(double r) { return {Axis::rate, r}; }

// Every histogram here claims 100 observations. The p99 carries an estimate and a low–high pair.
// The expected texts show which one a diagnosis quotes: "≤ 1500 ms" for hist(600, 1090, 1000,
// 1500), but "31.0 ms" for kv_prev's hist(30, 31, 25, 50).
HistogramFigures hist(double mean_ms, double p99_ms, double lo_ms, double hi_ms) {
  HistogramFigures h;
  h.count = 100;
  h.mean_ms = mean_ms;
  h.p99 = Quantile{p99_ms, lo_ms, hi_ms};
  return h;
}

// Writes into the slot indexed by the Hist enum's value. Slots never set keep their defaults,
// which is what the "too little" cases rely on.
void set(EngineFigures& f, Hist h, HistogramFigures figures) { f.histograms[static_cast<std::size_t>(h)] = figures; }

TEST(Diagnosis, NamesTheComponentThatGrewTheMost) {
  // Queue-bound: the engine queues requests behind 32 sequence slots.
  EngineFigures queue_prev;
  set(queue_prev, Hist::queue, hist(10.0, 40.0, 0.0, 300.0));
  set(queue_prev, Hist::prefill, hist(40.0, 90.0, 0.0, 300.0));
  // The expected texts read the first three values as the client, engine and outside TTFT means.
  // The outside case quotes 1100, 200 and 900. Every split here keeps client = engine + outside,
  // e.g. 95 = 50 + 45.
  queue_prev.ttft_split = {95.0, 50.0, 45.0, 10.0, 40.0};
  EngineFigures queue_now;
  set(queue_now, Hist::queue, hist(600.0, 1090.0, 1000.0, 1500.0));
  set(queue_now, Hist::prefill, hist(50.0, 120.0, 0.0, 300.0));
  // Queue mean grows from 10 to 600 ms while prefill only grows from 40 to 50 ms, so the queue is
  // the component named.
  queue_now.ttft_split = {700.0, 650.0, 50.0, 600.0, 50.0};
  // Spread reads as average then peak: the text quotes "waiting averages 140" and, from kv_usage
  // {0.35, 0.41}, "KV cache peaks at 41 %".
  queue_now.waiting = Spread{140.0, 200.0};
  queue_now.running = Spread{32.0, 32.0};
  queue_now.kv_usage = Spread{0.35, 0.41};
  // Zero preemptions reads as "no preemptions" and points the cause at sequence slots rather than
  // the cache.
  queue_now.preemptions = 0;
  queue_now.completed = 1000;

  // Preemption-bound: a small cache under the lazy policy.
  EngineFigures kv_prev;
  set(kv_prev, Hist::itl, hist(30.0, 31.0, 25.0, 50.0));
  kv_prev.preemptions = 0;
  EngineFigures kv_now;
  set(kv_now, Hist::itl, hist(60.0, 95.0, 75.0, 100.0));
  // 37 preemptions for 600 completed, against 0 at c=32, is the first clause of the TPOT
  // diagnosis. It comes before the ITL growth.
  kv_now.preemptions = 37;
  kv_now.completed = 600;
  kv_now.waiting = Spread{5.0, 9.0};
  kv_now.running = Spread{48.0, 48.0};
  kv_now.kv_usage = Spread{0.9, 0.99};

  // Outside the engine: its own TTFT stays small while the client's grows.
  EngineFigures out_prev;
  set(out_prev, Hist::ttft, hist(160.0, 300.0, 250.0, 500.0));
  set(out_prev, Hist::queue, hist(15.0, 30.0, 0.0, 300.0));
  set(out_prev, Hist::prefill, hist(140.0, 250.0, 0.0, 300.0));
  out_prev.ttft_split = {190.0, 160.0, 30.0, 15.0, 140.0};
  EngineFigures out_now;
  set(out_now, Hist::ttft, hist(200.0, 400.0, 250.0, 500.0));
  set(out_now, Hist::queue, hist(20.0, 40.0, 0.0, 300.0));
  set(out_now, Hist::prefill, hist(150.0, 280.0, 0.0, 300.0));
  // Outside time grows from 30 to 900 ms while the engine's own mean only moves from 160 to 200
  // ms, so the text blames what lies before the scheduler.
  out_now.ttft_split = {1100.0, 200.0, 900.0, 20.0, 150.0};

  // Decode-bound: a few preemptions, too few to lift a p99.
  EngineFigures decode_now;
  set(decode_now, Hist::itl, hist(45.0, 70.0, 50.0, 75.0));
  // Two preemptions are still quoted, but the cause stays decode. With no passing point, no "up
  // from" clause appears.
  decode_now.preemptions = 2;
  decode_now.completed = 1000;

  // Prefill-bound without a passing point before it: the largest wins.
  EngineFigures prefill_now;
  set(prefill_now, Hist::queue, hist(100.0, 250.0, 0.0, 300.0));
  set(prefill_now, Hist::prefill, hist(700.0, 1200.0, 1000.0, 1500.0));

  // Too little: only gauges.
  EngineFigures bare;
  // Only a running gauge and no histogram. Each missed axis lists its own missing histograms,
  // joined by ";" when both miss.
  bare.running = Spread{8.0, 8.0};

  // prev is the passing point below, with its figures. Each "up from … at c=…" clause in a text
  // comes from it, and cases with nullopt have none.
  struct Case {
    const char* what;
    std::uint32_t c;
    double p99_ttft, p99_tpot;
    const EngineFigures* now;
    std::optional<Passing> prev;
    std::string want;
  };
  // By OnlyForPointsThatMissTheSlo, p99 TTFT above 1000 ms misses while p99 TPOT of 50 ms meets.
  // So TPOT 60, 63.2, 70 and 80.1 are misses and 20 or 30 are not.
  const Case cases[] = {
      {"queue", 172, 1173.0, 30.0, &queue_now, Passing{c_at(128), &queue_prev},
       "c=172 misses p99 TTFT (1173 ms): the engine's queue time p99 is ≤ 1500 ms, up from ≤ 300 ms at c=128; "
       "waiting averages 140 with 32 running; KV cache peaks at 41 %; no preemptions — requests wait for a sequence "
       "slot."},
      {"preemptions", 48, 600.0, 80.1, &kv_now, Passing{c_at(32), &kv_prev},
       "c=48 misses p99 TPOT (80.1 ms): 37 preemptions for 600 completed requests, up from 0 at c=32; the engine's "
       "ITL p99 is ≤ 100 ms, up from 31.0 ms at c=32; waiting averages 5 with 48 running; KV cache peaks at 99 % — "
       "the KV cache runs out: preempted sequences give up their blocks and are recomputed later."},
      {"outside", 256, 1800.0, 20.0, &out_now, Passing{c_at(128), &out_prev},
       "c=256 misses p99 TTFT (1800 ms): 900 ms of the mean TTFT lies outside the engine (client 1100 ms, engine "
       "200 ms), up from 30.0 ms at c=128 — the time is lost before the engine's scheduler: network, HTTP or the API "
       "server."},
      {"decode", 96, 400.0, 63.2, &decode_now, std::nullopt,
       "c=96 misses p99 TPOT (63.2 ms): the engine's ITL p99 is ≤ 75.0 ms; 2 preemptions — decode steps slow down as "
       "the batch grows."},
      {"prefill", 64, 1400.0, 20.0, &prefill_now, std::nullopt,
       "c=64 misses p99 TTFT (1400 ms): the engine's prefill time p99 is ≤ 1500 ms — prefill is the bottleneck: "
       "prompts delay each other's first token."},
      {"too little", 64, 1500.0, 20.0, &bare, std::nullopt,
       "c=64 misses p99 TTFT (1500 ms): the engine exposes too little to tell why (no TTFT, queue or prefill "
       "histogram)."},
      {"too little for both", 64, 1500.0, 70.0, &bare, std::nullopt,
       "c=64 misses p99 TTFT (1500 ms) and p99 TPOT (70.0 ms): the engine exposes too little to tell why (no TTFT, "
       "queue or prefill histogram; no ITL or decode histogram)."},
      {"one of two misses explained", 172, 1173.0, 60.0, &queue_now, Passing{c_at(128), &queue_prev},
       "c=172 misses p99 TTFT (1173 ms) and p99 TPOT (60.0 ms): the engine's queue time p99 is ≤ 1500 ms, up from "
       "≤ 300 ms at c=128; nothing explains the TPOT miss (no ITL or decode histogram); waiting averages 140 "
       "with 32 "
       "running; KV cache peaks at 41 %; no preemptions — requests wait for a sequence slot."},
  };
  for (const auto& c : cases) {
    const auto summary = summary_of({{"p99_ttft_ms", c.p99_ttft}, {"p99_tpot_ms", c.p99_tpot}, {"completed", 1000}});
    // what names the case in a failure message, since all cases share one loop.
    EXPECT_EQ(diagnose(c_at(c.c), summary, *c.now, c.prev), c.want) << c.what;
  }
}

TEST(Diagnosis, LlamaCppFromItsAnswersAndCounts) {
  // c=4: every slot busy now and then, nothing deferred.
  EngineFigures prev;
  // The passing point at c=4 peaks at 4 running with nothing waiting.
  prev.running = Spread{3.5, 4.0};
  prev.waiting = Spread{0.0, 0.0};
  prev.answers = AnswerFigures{40, {100.0, 90.0, 200.0}, {20.0, 15.0, 40.0}, Distribution{20.0, 20.0, 25.0}};
  prev.seqs_per_decode = 3.8;

  // c=8 on four slots: four requests deferred, waiting for a slot.
  EngineFigures slot = prev;
  slot.running = Spread{4.0, 4.0};
  slot.waiting = Spread{3.8, 4.0};
  // Outside mean 900 plus prompt mean 110 gives the quoted "client 1010 ms". The previous outside
  // mean of 20 gives "up from 20.0 ms".
  slot.answers = AnswerFigures{80, {110.0, 100.0, 220.0}, {900.0, 950.0, 1400.0}, Distribution{22.0, 22.0, 30.0}};
  // The waiting count's estimate is quoted as how much of the outside time is the wait for a slot,
  // marked as an estimate.
  slot.queue_estimate_ms = 850.0;
  slot.seqs_per_decode = 4.0;

  // The prompts themselves take long: long prompts batched together.
  EngineFigures prompts = slot;
  // With nothing waiting and no queue estimate, the prompt p99 rising from 200 to 1300 ms makes
  // prefill the cause.
  prompts.waiting = Spread{0.0, 0.0};
  prompts.queue_estimate_ms = 0.0;
  prompts.answers->prompt_ms = {800.0, 700.0, 1300.0};
  prompts.answers->outside_ms = {30.0, 25.0, 60.0};

  // Time lost before the engine with nothing deferred: the network or HTTP.
  EngineFigures lost;
  lost.running = Spread{2.0, 3.0};
  // No waiting gauge is set, so the text only says "running averages 2". 600 of the 700 ms client
  // mean is outside, which points before the engine.
  lost.answers = AnswerFigures{80, {100.0, 95.0, 180.0}, {600.0, 500.0, 1200.0}, std::nullopt};

  // Counts only, no timings in the answers.
  EngineFigures counts;
  counts.running = Spread{4.0, 4.0};
  counts.waiting = Spread{3.8, 4.0};
  // No answers at all: the cause rests on the estimate against the client TTFT, 900 of 1000 ms. At
  // 200 ms (small_queue) the same counts explain too little.
  counts.queue_estimate_ms = 900.0;
  counts.ttft_split.client_ms = 1000.0;
  EngineFigures small_queue = counts;
  small_queue.queue_estimate_ms = 200.0;

  // Decode: slow inside the engine, or fast inside and slow on the way out.
  EngineFigures slow_decode = prev;
  // Engine TPOT p99 of 70 ms is quoted as the decode cause. fast_decode's 20 ms instead moves the
  // blame past the engine, onto streaming or the network.
  slow_decode.answers->tpot_ms = Distribution{60.0, 58.0, 70.0};
  EngineFigures fast_decode = prev;
  fast_decode.answers->tpot_ms = Distribution{18.0, 18.0, 20.0};

  struct Case {
    const char* what;
    double p99_ttft, p99_tpot;
    const EngineFigures* now;
    bool with_prev;
    std::string want;
  };
  const Case cases[] = {
      {"waiting for a slot", 1500.0, 30.0, &slot, true,
       "c=8 misses p99 TTFT (1500 ms): 900 ms of the mean TTFT passes before the engine starts the prompt (client "
       "1010 ms, prompt 110 ms, by its answers), up from 20.0 ms at c=4; by the waiting count about 850 ms of it is "
       "the wait for a slot (an estimate); waiting averages 3.8 with 4 running; 4.0 sequences per decode step — "
       "requests wait for a sequence slot."},
      {"prefill", 1400.0, 30.0, &prompts, true,
       "c=8 misses p99 TTFT (1400 ms): the engine's prompt time p99 is 1300 ms by its answers, up from 200 ms at "
       "c=4; waiting averages 0 with 4 running; 4.0 sequences per decode step — prefill is the bottleneck: prompts "
       "delay each other's first token."},
      {"before the engine", 1500.0, 30.0, &lost, true,
       "c=8 misses p99 TTFT (1500 ms): 600 ms of the mean TTFT passes before the engine starts the prompt (client "
       "700 ms, prompt 100 ms, by its answers), up from 20.0 ms at c=4; running averages 2 — the time is lost before "
       "the engine's scheduler: network, HTTP or the API server."},
      {"the waiting count alone", 1500.0, 30.0, &counts, false,
       "c=8 misses p99 TTFT (1500 ms): requests wait an estimated 900 ms for a slot (waiting requests ÷ completed "
       "requests per second); waiting averages 3.8 with 4 running — requests wait for a sequence slot."},
      {"a waiting count that explains too little", 1500.0, 30.0, &small_queue, false,
       "c=8 misses p99 TTFT (1500 ms): the engine exposes too little to tell why (no TTFT, queue or prefill "
       "histogram)."},
      {"decode slows inside the engine", 400.0, 75.0, &slow_decode, true,
       "c=8 misses p99 TPOT (75.0 ms): the engine's own time per output token p99 is 70.0 ms by its answers, up "
       "from 25.0 ms at c=4; waiting averages 0 with 3.5 running; 3.8 sequences per decode step — decode steps slow "
       "down as the batch grows."},
      {"decode fast inside, gaps grow outside", 400.0, 75.0, &fast_decode, false,
       "c=8 misses p99 TPOT (75.0 ms): the engine's own time per output token p99 is 20.0 ms by its answers; "
       "waiting averages 0 with 3.5 running; 3.8 sequences per decode step — the engine decodes within the limit, "
       "so the gaps grow on the way to the client: streaming, network or the API server."},
  };
  for (const auto& c : cases) {
    const auto summary = summary_of({{"p99_ttft_ms", c.p99_ttft}, {"p99_tpot_ms", c.p99_tpot}, {"completed", 80}});
    // Only cases with with_prev get c=4 as their passing point; the others lose every "up from"
    // clause.
    const auto before = c.with_prev ? std::optional(Passing{c_at(4), &prev}) : std::nullopt;
    EXPECT_EQ(diagnose(c_at(8), summary, *c.now, before), c.want) << c.what;
  }
}

TEST(Diagnosis, OnlyForPointsThatMissTheSlo) {
  EngineFigures f;
  set(f, Hist::queue, hist(600.0, 1090.0, 1000.0, 1500.0));
  // The limits are inclusive: exactly 1000 ms TTFT and 50 ms TPOT meet, so there is no diagnosis.
  // 1000.5 ms misses.
  EXPECT_FALSE(diagnose(c_at(8), summary_of({{"p99_ttft_ms", 1000.0}, {"p99_tpot_ms", 50.0}}), f, std::nullopt));
  // Without p99_tpot_ms the summary has no verdict, so even 5000 ms TTFT gets no diagnosis.
  EXPECT_FALSE(diagnose(c_at(8), summary_of({{"p99_ttft_ms", 5000.0}}), f, std::nullopt));  // no verdict
  EXPECT_TRUE(diagnose(c_at(8), summary_of({{"p99_ttft_ms", 1000.5}, {"p99_tpot_ms", 50.0}}), f, std::nullopt));
}

// On the rate axis the same finding reads with rates, and the limit line
// names the rate.
TEST(Diagnosis, RatesReadAsRates) {
  EngineFigures before;
  set(before, Hist::queue, hist(10.0, 40.0, 0.0, 300.0));
  EngineFigures now;
  set(now, Hist::queue, hist(600.0, 1090.0, 1000.0, 1500.0));
  // now has no gauges besides preemptions, so the text carries only the queue clause and "no
  // preemptions".
  now.preemptions = 0;
  const auto missed = summary_of({{"p99_ttft_ms", 1173.0}, {"p99_tpot_ms", 30.0}, {"completed", 100}});
  EXPECT_EQ(diagnose(r_at(14), missed, now, Passing{r_at(12.5), &before}),
            "r=14 rps misses p99 TTFT (1173 ms): the engine's queue time p99 is ≤ 1500 ms, up from ≤ 300 ms at "
            "r=12.5 rps; no preemptions — requests wait for a sequence slot.");
  const auto met = summary_of({{"p99_ttft_ms", 812.4}, {"p99_tpot_ms", 21.0}});
  // limit_line takes the met place, its summary and the missed place above. It prints whole
  // milliseconds (812.4 as 812) and names the axis: "rate" or "concurrency".
  EXPECT_EQ(limit_line(r_at(12.5), met, r_at(14)),
            "r=12.5 rps meets the SLO (p99 TTFT 812 ms, p99 TPOT 21 ms), the highest rate that does; r=14 rps "
            "misses it.");
  EXPECT_EQ(limit_line(c_at(32), met, c_at(36)),
            "c=32 meets the SLO (p99 TTFT 812 ms, p99 TPOT 21 ms), the highest concurrency that does; c=36 misses "
            "it.");
  EXPECT_EQ(place_text(r_at(0.25)), "r=0.25 rps");
  EXPECT_EQ(place_text(c_at(256)), "c=256");
}

// A search's points in turn: which get a diagnosis, and when each records line
// is written (the highest point meeting the SLO waits, with the lines after it,
// until a higher one meets it or the search is settled), on both axes.
TEST(LimitSearch, DiagnosesTheFirstSweepMissAndBothSidesOfTheLimitAndHoldsLinesUntilSettled) {
  using Role = LimitSearch::Role;
  // meets selects a p99 TTFT of 500 ms (meets) or 2000 ms (misses); TPOT is always 20 ms.
  struct Step {
    const char* name;
    double at;
    Role role;
    bool meets;
  };
  struct Case {
    const char* name;
    Axis axis;
    std::vector<Step> steps;
    bool page;  // whether the engine's page was read
    // Per step, the lines written once it was added (then "|" and those the
    // settling wrote), and the lines whose engine object carries a diagnosis.
    std::string written;
    std::vector<std::string> diagnosed;
  };
  const Case cases[] = {
      {"ladder, bisection and repeats",
       Axis::concurrency,
       {{"L1", 1, Role::sweep, true},
        {"L8", 8, Role::sweep, false},
        {"L2", 2, Role::sweep, true},
        {"L4", 4, Role::sweep, true},
        {"B6", 6, Role::bisection, true},
        {"B7", 7, Role::bisection, false}},
       true,
       "L1: L8: L2: L1 L8 L4: L2 B6: L4 B7: | B6 B7",
       {"L8: c=8 misses",
        "B6: c=6 meets the SLO (p99 TTFT 500 ms, p99 TPOT 20 ms), the highest concurrency that "
        "does; c=7 misses it.",
        "B7: c=7 misses"}},
      {"rates and rate bisection",
       Axis::rate,
       {{"@1", 1, Role::sweep, true},
        {"@2", 2, Role::sweep, true},
        {"@8", 8, Role::sweep, false},
        {"@6", 6, Role::bisection, true},
        {"@7", 7, Role::bisection, false},
        {"@6.5", 6.5, Role::bisection, true}},
       true,
       "@1: @2: @1 @8: @6: @2 @8 @7: @6.5: @6 @7 | @6.5",
       {"@8: r=8 rps misses", "@7: r=7 rps misses",
        "@6.5: r=6.5 rps meets the SLO (p99 TTFT 500 ms, p99 TPOT 20 ms), the highest rate that does; r=7 rps "
        "misses it."}},
      {"a later sweep miss below the limit's upper side gets none",
       Axis::concurrency,
       {{"L1", 1, Role::sweep, false}, {"L4", 4, Role::sweep, false}, {"L2", 2, Role::sweep, false}},
       true,
       "L1: L1 L4: L4 L2: L2 |",
       {"L1: c=1 misses"}},
      {"without a page read: the same holding, no diagnosis",
       Axis::concurrency,
       {{"L1", 1, Role::sweep, true}, {"L8", 8, Role::sweep, false}, {"R1", 1, Role::repeat, false}},
       false,
       "L1: L8: R1: | L1 L8 R1",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LimitSearch search(c.axis);
    std::string written;
    std::vector<std::string> diagnosed;
    std::vector<std::string> notes;
    for (const auto& step : c.steps) {
      const auto summary = summary_of({{"p99_ttft_ms", step.meets ? 500.0 : 2000.0}, {"p99_tpot_ms", 20.0}});
      EngineFigures figures;
      // failed_scrapes equal to scrapes marks the engine page as never read.
      figures.scrapes = 2;
      figures.failed_scrapes = c.page ? 0 : 2;
      set(figures, Hist::queue, hist(600.0, 1090.0, 1000.0, 1500.0));
      written += std::string(written.empty() ? "" : " ") + step.name + ":";
      const std::string name = step.name;
      // name is copied because the callback can run during a later step's add or during settle.
      // The Json it receives is the engine object of the line being written.
      for (auto& note : search.add(step.at, step.role, summary, figures, [&, name](const Json& engine) {
             written += " " + name;
             if (engine["diagnosis"].is_string())
               diagnosed.push_back(name + ": " + engine["diagnosis"].get<std::string>());
           })) {
        notes.push_back(note);
      }
    }
    // Marks where lines written by settle begin.
    written += " |";
    for (auto& note : search.settle(true)) notes.push_back(note);
    EXPECT_EQ(written, c.written);
    ASSERT_EQ(diagnosed.size(), c.diagnosed.size());
    for (std::size_t i = 0; i < diagnosed.size(); ++i)
      EXPECT_TRUE(diagnosed[i].starts_with(c.diagnosed[i])) << diagnosed[i];
    // Every diagnosis is also a note.
    EXPECT_EQ(notes.size(), diagnosed.size());
    // A second settling writes nothing and says nothing more.
    EXPECT_TRUE(search.settle(true).empty());
  }
}

}  // namespace
