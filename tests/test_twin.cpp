// bench-twin's fit on synthetic runs: records made by a small closed-loop
// engine with a known step cost, without noise, so the fit must give the
// truth back; and runs that do not pin a parameter, which must leave it open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <numeric>
#include <sstream>

#include "check.hpp"
#include "fit.hpp"
#include "lsq.hpp"
#include "run_data.hpp"

namespace twin {
namespace {

using json = nlohmann::json;

struct Truth {
  double base = 0.5, per_prefill = 0.004, per_seq = 0.3, per_kv = 0.002;
  std::uint32_t seats = 1000;
  // The engine's KV usage gauge is its sequences' tokens over this capacity;
  // without it the gauge reads 0.5 whatever runs, as a gauge of something else would.
  std::optional<double> kv_capacity;
};

struct Workload {
  std::vector<std::uint32_t> concurrencies;
  std::uint32_t requests_per_stream = 12;
  // Request i of a point has prompt_tokens[i % size] and output_tokens[i % size].
  std::vector<std::uint32_t> prompt_tokens = {200, 240, 170, 260};
  std::vector<std::uint32_t> output_tokens = {20, 33, 27, 16, 41};
  bool server_counts = true;  // request lines carry server.prompt_tokens
  // The host stops everything for this long halfway through each point.
  double stall_ms = 0;
};

// A continuous-batching engine as engine-sim models it, with pieces reaching
// the client the instant their step ends: every step decodes each running
// sequence and prefills the prompts admitted at its start (up to `seats`
// running), and costs base + a * prefill + b * sequences + c * KV tokens.
// Closed loop: a stream sends its next request when its answer ends.
std::string records(const Truth& truth, const Workload& load) {
  std::string out;
  double clock = 0;
  for (std::size_t pi = 0; pi < load.concurrencies.size(); ++pi) {
    const std::uint32_t c = load.concurrencies[pi];
    const std::uint32_t total = c * load.requests_per_stream;
    struct Seq {
      std::uint32_t index, prompt, output, done = 0;
      double start = 0;
      std::vector<double> at;
    };
    std::deque<Seq> waiting;
    std::vector<Seq> running;
    std::vector<Seq> finished;
    std::uint32_t next = 0;
    const double point_start = clock;
    const auto send = [&](double t) {
      if (next >= total) return;
      const std::uint32_t i = next++;
      waiting.push_back({i,
                         load.prompt_tokens[i % load.prompt_tokens.size()],
                         load.output_tokens[i % load.output_tokens.size()],
                         0,
                         t,
                         {}});
    };
    for (std::uint32_t s = 0; s < c; ++s) send(clock);
    std::vector<json> samples = {{{"event", "engine_sample"},
                                  {"point", pi},
                                  {"phase", "ladder"},
                                  {"concurrency", c},
                                  {"t_ms", clock},
                                  {"running", 0.0},
                                  {"waiting", 0.0},
                                  {"kv_usage", 0.0}}};
    double prompt_total = 0;
    std::uint64_t steps = 0;
    while (!waiting.empty() || !running.empty()) {
      std::vector<std::size_t> admitted;
      while (!waiting.empty() && running.size() < truth.seats) {
        running.push_back(waiting.front());
        waiting.pop_front();
        admitted.push_back(running.size() - 1);
      }
      // A read of the engine's gauges once the step is planned: what runs and
      // waits, and the KV held by the sequences with output (of a cache of
      // `kv_capacity` tokens).
      if (++steps % 3 == 0) {
        double held = 0;
        for (const auto& s : running) held += s.done > 0 ? s.prompt + s.done : 0;
        samples.push_back({{"event", "engine_sample"},
                           {"point", pi},
                           {"phase", "ladder"},
                           {"concurrency", c},
                           {"t_ms", clock},
                           {"running", static_cast<double>(running.size())},
                           {"waiting", static_cast<double>(waiting.size())},
                           {"kv_usage", truth.kv_capacity ? held / *truth.kv_capacity : 0.5}});
      }
      double prefill = 0, kv = 0;
      for (const auto& s : running) {
        kv += s.prompt + s.done;
        if (s.done == 0) prefill += s.prompt;
      }
      prompt_total += prefill;
      const double seqs = static_cast<double>(running.size());
      clock += truth.base + truth.per_prefill * prefill + truth.per_seq * seqs + truth.per_kv * kv;
      std::vector<Seq> still;
      for (auto& s : running) {
        s.at.push_back(clock);
        if (++s.done == s.output) {
          finished.push_back(std::move(s));
          send(clock);
        } else {
          still.push_back(std::move(s));
        }
      }
      running = std::move(still);
    }
    if (load.stall_ms > 0) {
      const double at = (point_start + clock) / 2;
      for (auto& s : finished) {
        for (auto& t : s.at) t += t > at ? load.stall_ms : 0;
        if (s.start > at) s.start += load.stall_ms;
      }
      clock += load.stall_ms;
    }
    // The end read, then the lines.
    samples.push_back({{"event", "engine_sample"},
                       {"point", pi},
                       {"phase", "ladder"},
                       {"concurrency", c},
                       {"t_ms", clock},
                       {"running", 0.0},
                       {"waiting", 0.0},
                       {"kv_usage", 0.0}});
    for (const auto& s : finished) {
      json itl = json::array();
      for (std::size_t k = 1; k < s.at.size(); ++k) itl.push_back(s.at[k] - s.at[k - 1]);
      json line = {{"event", "request"},    {"point", pi},
                   {"phase", "ladder"},     {"concurrency", c},
                   {"request", s.index},    {"ok", true},
                   {"start_ms", s.start},   {"ttft_ms", s.at[0] - s.start},
                   {"itl_ms", itl},         {"output_tokens", s.output},
                   {"max_tokens", s.output}};
      if (load.server_counts) line["server"] = {{"prompt_tokens", s.prompt}};
      out += line.dump() + "\n";
    }
    for (const auto& s : samples) out += s.dump() + "\n";
    const double seconds = (clock - point_start) / 1000.0;
    json engine = {{"prompt_tokens_per_s", prompt_total / seconds}, {"completed", total}};
    // The summary's figures the check compares.
    std::vector<double> ttft, tpot;
    double tokens = 0;
    for (const auto& s : finished) {
      ttft.push_back(s.at.front() - s.start);
      if (s.at.size() > 1) tpot.push_back((s.at.back() - s.at.front()) / static_cast<double>(s.at.size() - 1));
      tokens += static_cast<double>(s.at.size());
    }
    const auto rank = [](std::vector<double> v, double q) {
      std::sort(v.begin(), v.end());
      return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
    };
    json result = {{"completed", total},
                   {"median_ttft_ms", rank(ttft, 0.5)},
                   {"p99_ttft_ms", rank(ttft, 0.99)},
                   {"median_tpot_ms", rank(tpot, 0.5)},
                   {"p99_tpot_ms", rank(tpot, 0.99)},
                   {"output_throughput", tokens / seconds},
                   {"request_throughput", total / seconds}};
    out += json{{"event", "point"},     {"point", pi},      {"phase", "ladder"}, {"concurrency", c},
                {"num_prompts", total}, {"result", result}, {"engine", engine}}
               .dump() +
           "\n";
    clock += 50;
  }
  return out;
}

RunData read(const std::string& text) {
  std::istringstream in(text);
  auto run = read_records(in, "synthetic");
  EXPECT_TRUE(run.has_value()) << run.error();
  return *run;
}

Twin fitted(const Truth& truth, const Workload& load, FitOptions options = {}) {
  auto t = fit(read(records(truth, load)), std::nullopt, options);
  EXPECT_TRUE(t.has_value()) << t.error();
  return *t;
}

TEST(TwinFit, RecoversTheStepCostAndSeatsExactlyWithoutNoise) {
  const Truth truth{
      .base = 0.5, .per_prefill = 0.004, .per_seq = 0.3, .per_kv = 0.002, .seats = 6, .kv_capacity = 20000};
  // Both prompt sources: the engine's count on every request, and only its
  // counter over each point (every prompt then counts as the point's mean).
  for (const bool server : {true, false}) {
    Workload load{.concurrencies = {1, 2, 4, 8, 12}};
    load.server_counts = server;
    if (!server) load.prompt_tokens = {230};
    const Twin t = fitted(truth, load);
    SCOPED_TRACE(server ? "server counts" : "engine counter");
    EXPECT_EQ(t.prompt_source, server ? PromptSource::server : PromptSource::engine_counter);
    ASSERT_TRUE(t.base_ms.value && t.per_prefill_token_ms.value && t.per_seq_ms.value && t.per_kv_token_ms.value);
    EXPECT_NEAR(*t.base_ms.value, truth.base, 1e-6);
    EXPECT_NEAR(*t.per_prefill_token_ms.value, truth.per_prefill, 1e-8);
    EXPECT_NEAR(*t.per_seq_ms.value, truth.per_seq, 1e-6);
    EXPECT_NEAR(*t.per_kv_token_ms.value, truth.per_kv, 1e-8);
    EXPECT_EQ(t.base_ms.status, Status::fitted);
    // 8 and 12 streams share 6 seats: the engine's gauge says so while requests wait.
    ASSERT_TRUE(t.seats.value);
    EXPECT_EQ(*t.seats.value, 6.0);
    EXPECT_EQ(t.seats.status, Status::fitted);
    // The KV gauge follows the tokens the running sequences hold.
    ASSERT_TRUE(t.kv_tokens.value) << t.kv_tokens.basis;
    EXPECT_NEAR(*t.kv_tokens.value, 20000, 1);
    EXPECT_EQ(t.kv_policy, "lazy");
    // The time outside the steps is 0 here.
    ASSERT_TRUE(t.ttft_overhead_ms.value);
    EXPECT_NEAR(*t.ttft_overhead_ms.value, 0.0, 1e-6);
    EXPECT_EQ(t.concurrency_max, 12u);
  }
}

TEST(TwinFit, SeatsFromTheStreamsWhenTheEngineShowsNoGauges) {
  const Truth truth{.seats = 3};
  std::string text = records(truth, {.concurrencies = {1, 2, 4, 6}});
  // Remove the engine's samples: only the streams' plateau is left.
  std::string kept;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("engine_sample") == std::string::npos) kept += line + "\n";
  }
  auto t = fit(read(kept), std::nullopt, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->seats.value);
  EXPECT_EQ(*t->seats.value, 3.0);
  EXPECT_NE(t->seats.basis.find("plateau"), std::string::npos) << t->seats.basis;
}

// What a run does not pin stays open, with the reason, and never a number.
TEST(TwinFit, WhatTheRunDoesNotPinStaysOpen) {
  const Truth truth{};
  struct Case {
    const char* what;
    Workload load;
    FitOptions options;
    std::function<void(const Twin&)> expect;
  };
  const std::vector<Case> cases = {
      {"seats never reached",
       {.concurrencies = {1, 2, 4}},
       {},
       [](const Twin& t) {
         EXPECT_EQ(t.seats.status, Status::open);
         EXPECT_FALSE(t.seats.value);
         EXPECT_EQ(t.seats.at_least, 4.0);
         EXPECT_NE(t.seats.basis.find("never reached"), std::string::npos);
         // No cache figures and a gauge that is not the cache's: the KV capacity is open too.
         EXPECT_EQ(t.kv_tokens.status, Status::open);
         EXPECT_FALSE(t.kv_tokens.value);
       }},
      {"one stream only: sequences per step never change",
       {.concurrencies = {1}},
       {},
       [](const Twin& t) {
         EXPECT_EQ(t.per_seq_ms.status, Status::open);
         EXPECT_FALSE(t.per_seq_ms.value);
         EXPECT_EQ(t.per_seq_ms.held_at, 0.0);
         // The KV term still varies as answers grow; the base absorbs the sequence's cost.
         EXPECT_EQ(t.per_kv_token_ms.status, Status::fitted);
       }},
      {"fitted on the points up to 2 streams",
       {.concurrencies = {1, 2, 4, 8}},
       {.max_concurrency = 2},
       [](const Twin& t) {
         EXPECT_EQ(t.concurrency_max, 2u);
         EXPECT_EQ(t.seats.at_least, 2.0);
         EXPECT_EQ(std::count_if(t.points.begin(), t.points.end(), [](const PointUse& u) { return u.fitted; }), 2);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.expect(fitted(truth, c.load, c.options));
  }
}

TEST(TwinFit, AKvTermTheRunCannotSeparateFromTheSequenceTermIsHeldAtZero) {
  // Every answer one token long and every prompt the same: each step's KV
  // tokens are the prompt times its sequences, exactly collinear.
  const Truth truth{.per_kv = 0.0};
  Workload load{.concurrencies = {1, 2, 4}, .prompt_tokens = {100}, .output_tokens = {1}};
  // One-piece answers have no gaps; two pieces give one gap each, all in
  // steps whose KV is a multiple of the sequences.
  load.output_tokens = {2};
  const Twin t = fitted(truth, load);
  EXPECT_EQ(t.per_kv_token_ms.status, Status::open);
  EXPECT_EQ(t.per_kv_token_ms.held_at, 0.0);
  EXPECT_FALSE(t.per_kv_token_ms.basis.empty());
}

Protocol protocol_with(std::optional<double> c_slo_max) {
  Protocol p;
  p.has_result = true;
  p.c_slo_max = c_slo_max;
  return p;
}

// The check's comparison: each measured point against the replay's point at
// the same concurrency, or between its neighbours; what was fitted, what lies
// beyond the fit, and a host that stood still.
TEST(TwinCheck, ComparesEachPointWithTheReplayAndSaysWhereItExtrapolates) {
  const Truth truth{};
  const Workload measured_load{.concurrencies = {1, 2, 4, 8}};
  const RunData measured = read(records(truth, measured_load));
  const Twin t = *fit(measured, std::nullopt, {.max_concurrency = 2});
  // The replay: an engine 10 % slower per sequence, without a point at 4.
  Truth slower = truth;
  slower.per_seq *= 1.1;
  const RunData replay = read(records(slower, {.concurrencies = {1, 2, 8}}));
  const Comparison cmp = compare(measured, protocol_with(8), replay, protocol_with(4), t);
  ASSERT_EQ(cmp.points.size(), 4u);
  // By concurrency.
  const auto& c1 = cmp.points[0];
  const auto& c4 = cmp.points[2];
  const auto& c8 = cmp.points[3];
  EXPECT_EQ(c4.concurrency, 4u);
  EXPECT_TRUE(c1.fitted);
  EXPECT_EQ(c1.prediction, Prediction::replayed);
  EXPECT_TRUE(c1.extrapolation.empty());
  EXPECT_FALSE(c8.fitted);
  EXPECT_EQ(c8.prediction, Prediction::replayed);
  ASSERT_FALSE(c8.extrapolation.empty());
  EXPECT_EQ(c8.extrapolation[0], "beyond the fitted concurrencies (up to 2)");
  // The slower engine's decode steps are longer, so is its TPOT.
  const auto err = relative_error(c8.measured.tpot_p50_ms, c8.predicted.tpot_p50_ms);
  ASSERT_TRUE(err);
  EXPECT_GT(*err, 0.02);
  EXPECT_LT(*err, 0.10);
  // c=4 is interpolated between the replay's c=2 and c=8.
  EXPECT_EQ(c4.prediction, Prediction::interpolated);
  const double lo = *cmp.points[1].predicted.tpot_p50_ms, hi = *c8.predicted.tpot_p50_ms;
  EXPECT_NEAR(*c4.predicted.tpot_p50_ms, lo + (hi - lo) / 3, 1e-9);
  EXPECT_EQ(cmp.c_slo_max_measured, 8.0);
  EXPECT_EQ(cmp.c_slo_max_predicted, 4.0);
  const auto text = render_text(cmp, t);
  EXPECT_NE(text.find("c_slo_max         measured 8, predicted 4 (-50.0%)"), std::string::npos) << text;
  const auto j = comparison_json(cmp, t);
  EXPECT_EQ(j["points"][2]["prediction"], "interpolated");
  EXPECT_EQ(j["points"][0]["fitted"], true);
  EXPECT_EQ(j["c_slo_max"]["predicted"], 4.0);
  EXPECT_TRUE(j["points"][3]["stall_ms"]["measured"].is_null());

  // A host that stood still for 2 s in the run is named at each point.
  Workload stalled = measured_load;
  stalled.stall_ms = 2000;
  const RunData with_stall = read(records(truth, stalled));
  for (const auto& p : with_stall.points) {
    if (p.concurrency == 1) continue;  // one stream: the stall falls between its requests or inside one
    const auto s = stall_ms(p);
    ASSERT_TRUE(s) << "c=" << p.concurrency;
    EXPECT_GE(*s, 2000);
  }
  for (const auto& p : measured.points) EXPECT_FALSE(stall_ms(p)) << "c=" << p.concurrency;
}

TEST(TwinCheck, TheReplayJobComesFromTheResultLineOrTheGivenJob) {
  Protocol p = protocol_with(8);
  p.profile = "balanced";
  p.objective = "serving";
  p.max_parallel = 64;
  p.arrivals = json{{"max_in_flight", 1024}, {"process", "poisson"}, {"rates", {40.0, 80.0}}, {"seconds", 3.0}};
  auto job = replay_job(std::nullopt, p, "http://127.0.0.1:9");
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->dump(), R"({"arrivals":{"maxInFlight":1024,"process":"poisson","rates":[40.0,80.0],"seconds":3.0},)"
                         R"("baseUrl":"http://127.0.0.1:9","maxParallel":64,"model":"twin","objective":"serving",)"
                         R"("profile":"balanced"})");
  // A given job keeps its keys but the engine, its pruning and its GPUs.
  const json given = {{"baseUrl", "https://engine.example"}, {"model", "m"},  {"profile", "decode_heavy"},
                      {"pruning", {{"margin", 0.1}}},        {"gpuIds", {0}}, {"maxParallel", 8}};
  auto own = replay_job(given, std::nullopt, "http://127.0.0.1:9");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->dump(), R"({"baseUrl":"http://127.0.0.1:9","maxParallel":8,"model":"m","profile":"decode_heavy"})");
  EXPECT_FALSE(replay_job(std::nullopt, Protocol{}, "u"));
  // --hold-out: the lower half of the concurrencies, rounded up.
  const RunData run = read(records(Truth{}, {.concurrencies = {1, 8, 2, 4, 6}, .requests_per_stream = 1}));
  EXPECT_EQ(hold_out_limit(run), 4u);
}

TEST(TwinJson, RoundTripsThroughItsFile) {
  const Twin t = fitted(Truth{.seats = 3}, {.concurrencies = {1, 2, 4}});
  const json j = to_json(t);
  auto back = from_json(json::parse(j.dump()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->per_seq_ms.value, t.per_seq_ms.value);
  EXPECT_EQ(back->seats.value, t.seats.value);
  EXPECT_EQ(back->concurrency_max, t.concurrency_max);
  EXPECT_EQ(j["format"], "bench-twin 1");
  EXPECT_FALSE(from_json(json{{"format", "other"}}));
}

TEST(TwinLsq, HeldColumnsAndSingularColumns) {
  // y = 2 + 3x exactly; with the slope held at 3 the intercept is 2.
  lsq::Normal free(2, {});
  lsq::Normal held(2, {std::nullopt, 3.0});
  lsq::Normal singular(3, {});
  for (int i = 0; i < 10; ++i) {
    free.add({1.0, double(i)}, 2 + 3.0 * i, 1);
    held.add({1.0, double(i)}, 2 + 3.0 * i, 1);
    singular.add({1.0, double(i), 2.0 * i}, 2 + 3.0 * i, 1);
  }
  const auto f = free.solve();
  ASSERT_TRUE(f);
  EXPECT_NEAR(f->beta[0], 2, 1e-9);
  EXPECT_NEAR(f->beta[1], 3, 1e-9);
  const auto h = held.solve();
  ASSERT_TRUE(h);
  EXPECT_NEAR(h->beta[0], 2, 1e-9);
  EXPECT_EQ(h->beta[1], 3);
  EXPECT_FALSE(singular.solve());
}

}  // namespace
}  // namespace twin
