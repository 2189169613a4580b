// engine-sim in-process: flags and presets, the prompt estimate, answer lengths,
// and the step loop's pacing and admission order.
#include "config.hpp"
#include "metrics.hpp"
#include "model.hpp"
#include "request.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>

using namespace engine_sim;
using nlohmann::json;

TEST(EngineSimConfig, PresetFirstThenFlagsOverride) {
  auto r = parse_args({"--max-num-seqs", "7", "--preset", "llama-8b-h100", "--step-base-ms=1.5"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->config.preset, "llama-8b-h100");
  EXPECT_EQ(r->config.max_num_seqs, 7u);
  EXPECT_EQ(r->config.step_base_ms, 1.5);
  EXPECT_EQ(r->config.step_per_seq_ms, preset("llama-8b-h100")->step_per_seq_ms);
  EXPECT_TRUE(validate(r->config));

  struct Bad {
    std::vector<std::string> args;
    std::string says;
  };
  for (const auto& b : std::vector<Bad>{{{"--port", "70000"}, "--port"},
                                        {{"--jitter", "-1"}, "--jitter"},
                                        {{"--seed"}, "missing value"},
                                        {{"--refuse-images=yes"}, "takes no value"},
                                        {{"--preset", "gpt"}, "unknown preset"},
                                        {{"--frobnicate"}, "unknown option"},
                                        {{"--kv-policy", "eager"}, "must be reserve or lazy"}}) {
    auto e = parse_args(b.args);
    ASSERT_FALSE(e) << b.args[0];
    EXPECT_NE(e.error().find(b.says), std::string::npos) << e.error();
  }
  Config c;
  c.max_model_len = 100000;
  c.num_gpu_blocks = 10;
  ASSERT_FALSE(validate(c));
  EXPECT_NE(validate(c).error().find("must hold one sequence"), std::string::npos);
}

// A twin (docs/twin.md) sets the serving knobs after the preset and before
// the other flags; open parameters take the value the fit held them at, or
// the preset's with the floor the twin gives.
TEST(EngineSimConfig, TwinSetsTheServingKnobs) {
  bench::testing::TempDir dir("engine-sim-twin");
  const auto param = [](json value, const char* status, json extra = json::object()) {
    json p = {{"value", value}, {"status", status}, {"basis", "how"}};
    p.update(extra);
    return p;
  };
  json twin = {{"format", "bench-twin 1"},
               {"step",
                {{"base_ms", param(0.7, "fitted")},
                 {"per_seq_ms", param(0.25, "fitted")},
                 {"per_prefill_token_ms", param(0.004, "fitted")},
                 {"per_kv_token_ms", param(nullptr, "open", {{"held_at", 0.0}})}}},
               {"seats", param(6, "fitted")},
               {"kv", {{"tokens", param(1000, "declared")}, {"block_size", 16}, {"max_model_len", 512}}},
               {"answers", {{"cap", 24}, {"basis", "every answer ended at 24"}}}};
  auto r = parse_args(
      {"--preset", "llama-8b-h100", "--twin", dir.write("t.json", twin.dump()).string(), "--step-base-ms", "0.9"});
  ASSERT_TRUE(r) << r.error();
  const Config& c = r->config;
  EXPECT_EQ(c.step_base_ms, 0.9);  // the flag after the twin
  EXPECT_EQ(c.step_per_seq_ms, 0.25);
  EXPECT_EQ(c.step_per_prefill_token_ms, 0.004);
  EXPECT_EQ(c.step_per_kv_token_ms, 0.0);
  EXPECT_EQ(c.max_num_seqs, 6u);
  EXPECT_EQ(c.num_gpu_blocks, 63u);  // 1000 tokens in blocks of 16, rounded up
  EXPECT_EQ(c.max_model_len, 512u);
  EXPECT_EQ(c.max_output_tokens, 24u);
  EXPECT_TRUE(validate(c));
  // Every knob it set is named with where its value came from.
  std::string notes;
  for (const auto& n : r->twin_notes) notes += n + "\n";
  EXPECT_NE(notes.find("step_per_kv_token_ms 0 (open: how; the fit held it there)"), std::string::npos) << notes;
  EXPECT_NE(notes.find("max_num_seqs 6 (fitted: how)"), std::string::npos) << notes;

  // Seats and cache left open: the preset's, but at least what the run showed at once.
  twin["seats"] = param(nullptr, "open", {{"at_least", 300}});
  twin["kv"] = {{"tokens", param(nullptr, "open", {{"at_least", 500000}})}};
  auto open = parse_args({"--twin", dir.write("open.json", twin.dump()).string()});
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ(open->config.max_num_seqs, 300u);
  EXPECT_EQ(open->config.max_num_batched_tokens, 8192u);
  EXPECT_GE(open->config.kv_tokens(), 500000u);
  EXPECT_TRUE(validate(open->config));

  struct Bad {
    json twin;
    std::string says;
  };
  json negative = twin;
  negative["step"]["base_ms"] = param(-1, "fitted");
  json no_value = twin;
  no_value["seats"] = param(nullptr, "fitted");
  for (const auto& b : std::vector<Bad>{{{{"format", "bench-twin 9"}}, "not a twin"},
                                        {negative, "step.base_ms.value must be a finite number >= 0"},
                                        {no_value, "seats is fitted but has no value"}}) {
    auto e = parse_args({"--twin", dir.write("bad.json", b.twin.dump()).string()});
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().find(b.says), std::string::npos) << e.error();
  }
  auto missing = parse_args({"--twin", (dir.path() / "none.json").string()});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("cannot read"), std::string::npos) << missing.error();
}

TEST(EngineSimConfig, ApiKeyFromFlagElseEnvironment) {
  struct Case {
    std::vector<std::string> args;
    const char* env;
    std::optional<std::string> key;
  };
  for (const auto& c : std::vector<Case>{{{}, nullptr, std::nullopt},
                                         {{}, "", std::nullopt},
                                         {{}, "sk-env", "sk-env"},
                                         {{"--api-key", "sk-flag"}, "sk-env", "sk-flag"},
                                         {{"--api-key=sk-flag"}, nullptr, "sk-flag"}}) {
    auto r = parse_args(c.args);
    ASSERT_TRUE(r) << r.error();
    apply_api_key_env(r->config, c.env);
    EXPECT_EQ(r->config.api_key, c.key) << (c.env ? c.env : "(unset)");
    EXPECT_TRUE(validate(r->config));
  }
  // A key that cannot travel in a header is refused, without being quoted.
  for (const std::string& bad : std::vector<std::string>{"", "sk 1", "sk-1\n", std::string("sk\0", 3), "sk\x7f"}) {
    Config c;
    c.api_key = bad;
    const auto v = validate(c);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error(), "the API key must be non-empty, without spaces or control characters");
  }
}

TEST(EngineSimRequest, PromptTokenEstimateAndOutputLength) {
  Config cfg;
  auto comp = parse_request(cfg, Endpoint::Completions, R"({"prompt":"123456789","max_tokens":5})");
  ASSERT_TRUE(comp);
  EXPECT_EQ(comp->prompt_tokens, 3u);  // ceil(9 / 4)
  EXPECT_EQ(comp->max_tokens, 5u);
  EXPECT_FALSE(comp->stream);

  // Chat: 4 template tokens per message plus the text of all parts.
  auto chat = parse_request(
      cfg, Endpoint::Chat,
      R"({"messages":[{"role":"system","content":"12345678"},{"role":"user","content":[{"type":"text","text":"1234"}]}],"stream":true})");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->prompt_tokens, 4u + 4u + 3u);
  EXPECT_EQ(chat->max_tokens, cfg.max_model_len - chat->prompt_tokens);  // absent: what the context leaves
  EXPECT_TRUE(chat->stream);

  // Output length: exact with ignore_eos; otherwise a natural length inside [min, max].
  ParsedRequest r = *comp;
  r.ignore_eos = true;
  r.max_tokens = 50;
  EXPECT_EQ(plan_output(cfg, r).tokens, 50u);
  r.ignore_eos = false;
  r.min_tokens = 0;
  r.max_tokens = 100000;
  bool some_stop = false;
  for (std::uint64_t key = 0; key < 50; ++key) {
    r.key = key;
    auto p = plan_output(cfg, r);
    EXPECT_GE(p.tokens, 1u);
    EXPECT_LT(p.tokens, 2 * cfg.natural_len);
    EXPECT_EQ(p.tokens, plan_output(cfg, r).tokens);
    some_stop |= std::string(p.finish_reason) == "stop";
  }
  EXPECT_TRUE(some_stop);
  r.min_tokens = 300;
  r.max_tokens = 400;
  EXPECT_EQ(plan_output(cfg, r).tokens, 300u);

  // --max-output-tokens: longer answers end normally at the cap, floor and ignore_eos notwithstanding.
  auto capped = parse_args({"--max-output-tokens", "64"});
  ASSERT_TRUE(capped) << capped.error();
  ASSERT_TRUE(validate(capped->config));
  for (const bool ignore_eos : {true, false}) {
    r.ignore_eos = ignore_eos;
    const auto p = plan_output(capped->config, r);
    EXPECT_EQ(p.tokens, 64u);
    EXPECT_STREQ(p.finish_reason, "stop");
  }
  r.ignore_eos = true;
  r.min_tokens = r.max_tokens = 50;
  EXPECT_EQ(plan_output(capped->config, r).tokens, 50u);
  EXPECT_STREQ(plan_output(capped->config, r).finish_reason, "length");
  EXPECT_FALSE(validate(parse_args({"--max-output-tokens", "0"})->config));

  // Refusals carry an OpenAI-style error object.
  auto bad = parse_request(cfg, Endpoint::Completions, R"({"prompt":5})");
  ASSERT_FALSE(bad);
  auto j = json::parse(error_json(bad.error()));
  EXPECT_EQ(j["error"]["code"], 400);
  EXPECT_EQ(j["error"]["type"], "BadRequestError");
  cfg.strict_model = true;
  auto other = parse_request(cfg, Endpoint::Completions, R"({"prompt":"x","model":"other"})");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().status, 404u);
}

namespace {

// Collects a request's progress from the step thread.
struct Watch {
  std::shared_ptr<Request> req = std::make_shared<Request>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> at;
  std::vector<std::uint32_t> emitted;  // the request's token count at each wake-up

  Watch(std::uint32_t prompt, std::uint32_t out) {
    req->prompt_tokens = prompt;
    req->max_tokens = out;
    req->output_tokens = out;
    // Stays armed: woken on every token.
    req->waiting = true;
    req->wake = [this] {
      std::uint32_t n;
      {
        std::lock_guard rl(req->mu);
        req->waiting = true;
        n = req->emitted;
      }
      std::lock_guard lk(mu);
      at.push_back(Clock::now());
      emitted.push_back(n);
      cv.notify_all();
    };
  }
  void wait_done() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(10), [&] {
      std::lock_guard rl(req->mu);
      return req->finished;
    });
  }
};

}  // namespace

TEST(EngineSimEngine, StepsFollowTheCostModelAndAdmitInOrder) {
  Config cfg;
  cfg.step_base_ms = 4;
  cfg.step_per_seq_ms = 0;
  cfg.step_per_prefill_token_ms = 0.01;
  cfg.max_num_seqs = 1;
  cfg.max_num_batched_tokens = 512;
  Engine engine(cfg);
  engine.start();
  Watch a(1000, 20), b(10, 20);
  const auto t0 = Clock::now();
  engine.submit(a.req);
  engine.submit(b.req);
  a.wait_done();
  b.wait_done();
  engine.stop();
  ASSERT_EQ(a.at.size(), 20u);
  ASSERT_EQ(b.at.size(), 20u);
  // a: prefill of 1000 tokens in chunks of 512 + 488 (two steps of 4 ms + 5.12 / 4.88 ms),
  // then 19 decode steps of 4 ms each. b waits for all of it (one seat).
  const double a_first = std::chrono::duration<double, std::milli>(a.at.front() - t0).count();
  const double a_span = std::chrono::duration<double, std::milli>(a.at.back() - a.at.front()).count();
  EXPECT_GE(a_first, 18.0);
  EXPECT_GE(a_span, 19 * 4.0 * 0.95);
  // One step per prefill chunk or decode: a's two chunks and 19 decodes, b's one chunk and 19.
  EXPECT_EQ(engine.gauges().steps_total.load(), 41u);
  EXPECT_GT(b.at.front(), a.at.back());
  EXPECT_GT(b.req->admitted_ns, a.req->admitted_ns);
  EXPECT_EQ(engine.gauges().generation_tokens_total.load(), 40u);
  EXPECT_EQ(engine.gauges().prompt_tokens_total.load(), 1010u);
}

TEST(EngineSimEngine, StepCostCountsTheKvTokensOfItsSequences) {
  // a: 100-token prompt, 3 tokens; b: 50-token prompt, 2 tokens; both in the
  // first step. Step 1 prefills both (100 + 50 KV tokens) and sends their
  // first tokens; step 2 decodes both (101 + 51); step 3 decodes a (102).
  Config cfg;
  cfg.step_base_ms = 0;
  cfg.step_per_seq_ms = 0;
  cfg.step_per_prefill_token_ms = 0;
  cfg.step_per_kv_token_ms = 0.01;
  Engine engine(cfg);
  Watch a(100, 3), b(50, 2);
  engine.submit(a.req);
  engine.submit(b.req);
  const auto t0 = Clock::now();
  engine.start();
  a.wait_done();
  b.wait_done();
  engine.stop();
  EXPECT_EQ(engine.gauges().step_kv_tokens_total.load(), 150u + 152u + 102u);
  EXPECT_EQ(engine.gauges().steps_total.load(), 3u);
  // The steps take at least their modelled 4.04 ms.
  std::lock_guard lk(a.mu);
  ASSERT_EQ(a.at.size(), 3u);
  const double elapsed_ms = std::chrono::duration<double, std::milli>(a.at.back() - t0).count();
  EXPECT_GE(elapsed_ms, 404 * 0.01 * 0.95);
  EXPECT_EQ(step_cost_ms(cfg, 2, 150, 150), 1.5);
}

TEST(EngineSimEngine, LazyKvPolicyPreemptsTheNewestAndRecomputesIt) {
  // 6 blocks of 16 tokens; each request grows to 16 + 39 tokens = 4 blocks, so
  // the two cannot both finish in the cache. When a's 4th block is due
  // (16 + 33 tokens) both hold 3 and none is free: b, admitted after a, gives
  // way, waits until a has finished, prefills its prompt and 33 tokens again
  // and goes on from token 34.
  Config cfg;
  cfg.step_base_ms = 0.2;
  cfg.step_per_seq_ms = 0;
  cfg.step_per_prefill_token_ms = 0;
  cfg.block_size = 16;
  cfg.num_gpu_blocks = 6;
  cfg.max_model_len = 64;
  cfg.kv_policy = KvPolicy::Lazy;
  Engine engine(cfg);
  Watch a(16, 40), b(16, 40);
  engine.submit(a.req);  // both in the first step's queue, a ahead
  engine.submit(b.req);
  engine.start();
  a.wait_done();
  b.wait_done();
  engine.stop();
  for (Watch* w : {&a, &b}) {
    std::lock_guard lk(w->mu);
    ASSERT_EQ(w->emitted.size(), 40u);
    for (std::uint32_t i = 0; i < 40; ++i) ASSERT_EQ(w->emitted[i], i + 1) << "no token twice, none lost";
    EXPECT_FALSE(w->req->aborted);
  }
  EXPECT_EQ(a.req->preemptions, 0u);
  EXPECT_EQ(b.req->preemptions, 1u);
  EXPECT_EQ(engine.gauges().preemptions_total.load(), 1u);
  // b's 34th token comes only after a's last, its 33rd before a's 34th.
  EXPECT_GT(b.at[33], a.at[39]);
  EXPECT_LT(b.at[32], a.at[33]);
  // The recompute is neither new prompt nor new output; every block came back.
  EXPECT_EQ(engine.gauges().prompt_tokens_total.load(), 32u);
  EXPECT_EQ(engine.gauges().generation_tokens_total.load(), 80u);
  EXPECT_EQ(engine.gauges().used_blocks.load(), 0u);

  // The default policy reserves 4 blocks each up front: b waits for a's
  // blocks instead, and nothing is preempted.
  cfg.kv_policy = KvPolicy::Reserve;
  Engine reserve(cfg);
  Watch c(16, 40), d(16, 40);
  reserve.submit(c.req);
  reserve.submit(d.req);
  reserve.start();
  c.wait_done();
  d.wait_done();
  reserve.stop();
  EXPECT_EQ(reserve.gauges().preemptions_total.load(), 0u);
  std::lock_guard lk(d.mu);
  ASSERT_EQ(d.at.size(), 40u);
  EXPECT_GT(d.at.front(), c.at.back());
}

TEST(EngineSimEngine, LazyKvPolicyCountsAPromptOnceThoughItIsPreemptedInPrefill) {
  // 4 blocks of 16 tokens, 16 tokens a step. a (16 + 40 tokens) grows to all
  // 4 blocks; b's 40-token prompt is prefilled 15 tokens a step beside a's
  // decodes, and its third chunk needs a block when none is left: b, the
  // newest, gives way in the middle of its prefill, again and again until a
  // has finished. Its prompt is still 40 prompt tokens, not 40 per attempt.
  Config cfg;
  cfg.step_base_ms = 0.05;
  cfg.step_per_seq_ms = 0;
  cfg.step_per_prefill_token_ms = 0;
  cfg.block_size = 16;
  cfg.num_gpu_blocks = 4;
  cfg.max_model_len = 64;
  cfg.max_num_seqs = 2;
  cfg.max_num_batched_tokens = 16;
  cfg.kv_policy = KvPolicy::Lazy;
  Engine engine(cfg);
  Watch a(16, 40), b(40, 1);
  engine.submit(a.req);
  engine.submit(b.req);
  engine.start();
  a.wait_done();
  b.wait_done();
  engine.stop();
  EXPECT_GE(b.req->preemptions, 1u);
  {
    std::lock_guard lk(b.mu);
    ASSERT_EQ(b.emitted, (std::vector<std::uint32_t>{1}));
  }
  EXPECT_EQ(engine.gauges().prompt_tokens_total.load(), 16u + 40u);
  EXPECT_EQ(engine.gauges().generation_tokens_total.load(), 41u);
  EXPECT_EQ(engine.gauges().used_blocks.load(), 0u);
}

TEST(EngineSimMetrics, HistogramBucketsAreInclusiveAndSpreadWritesOverTheirTokens) {
  struct Case {
    std::int64_t total_ns;
    std::uint64_t n;
    const char* le;   // the bucket all n observations land in
    const char* sum;  // in seconds, as written
  };
  for (const auto& c : std::vector<Case>{{0, 1, "0.01", "0.0"},
                                         {10'000'000, 1, "0.01", "0.01"},  // on the bound: inside
                                         {10'000'001, 1, "0.025", "0.010000001"},
                                         {30'000'000, 3, "0.01", "0.03"},  // a write of 3 tokens after 30 ms
                                         {30'000'001, 3, "0.025", "0.030000001"},
                                         {80'000'000'001, 1, "+Inf", "80.000000001"},
                                         {-5, 1, "0.01", "0.0"}}) {  // a clock step backwards counts as 0
    Histogram h(kItlBuckets);
    h.observe(c.total_ns, c.n);
    std::string page;
    h.render(page, "x", "help", "model_name=\"m\"");
    // Cumulative: 0 below the bucket, n from it on.
    bool reached = false;
    std::istringstream in(page);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("x_bucket{")) continue;
      reached = reached || line.find(std::string("le=\"") + c.le + "\"") != std::string::npos;
      const std::string want = reached ? std::to_string(c.n) + ".0" : "0.0";
      EXPECT_TRUE(line.ends_with("} " + want)) << c.total_ns << "/" << c.n << ": " << line;
    }
    EXPECT_TRUE(reached) << c.le;
    EXPECT_NE(page.find("x_count{model_name=\"m\"} " + std::to_string(c.n) + ".0\n"), std::string::npos) << page;
    EXPECT_NE(page.find("x_sum{model_name=\"m\"} " + std::string(c.sum) + "\n"), std::string::npos) << page;
  }
}
