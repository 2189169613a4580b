// engine-sim's prefix cache: the hit accounting in tokens against
// hand-computed cases (in-process, with both KV policies), the prefill it
// skips, what the metrics page, the trace and the usage say, and the
// prefix-cache preset against the same engine without the cache.
#include "config.hpp"
#include "model.hpp"
#include "request.hpp"
#include "support/temp_dir.hpp"
#include "test_engine_sim_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <numeric>
#include <stdexcept>

namespace {

using engine_sim::Config;
using engine_sim::Engine;
using engine_sim::KvPolicy;
using engine_sim::Request;
using nlohmann::json;

// A completion request built the way the server builds it from a prompt, and
// a wait on its progress. The engine must be stopped before a Job goes away.
class Job {
 public:
  Job(const Config& cfg, const std::string& prompt, std::uint32_t out) : req_(std::make_shared<Request>()) {
    const auto parsed = engine_sim::parse_request(cfg, engine_sim::Endpoint::Completions,
                                                  json{{"max_tokens", out}, {"prompt", prompt}}.dump());
    if (!parsed) throw std::runtime_error(parsed.error().message);
    req_->prompt_tokens = parsed->prompt_tokens;
    req_->max_tokens = req_->output_tokens = out;
    req_->block_hashes = parsed->block_hashes;
    req_->waiting = true;
    req_->wake = [this] {
      {
        std::lock_guard rl(req_->mu);
        req_->waiting = true;  // stays armed: woken on every token
      }
      { std::lock_guard lk(mu_); }
      cv_.notify_all();
    };
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  const std::shared_ptr<Request>& req() const { return req_; }
  // Until `tokens` tokens are out or the request has finished (hang guard 60 s).
  bool wait_for(std::uint32_t tokens) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] {
      std::lock_guard rl(req_->mu);
      return req_->emitted >= tokens || req_->finished;
    });
  }
  bool wait_done() { return wait_for(req_->output_tokens); }
  bool finished() const {
    std::lock_guard rl(req_->mu);
    return req_->finished;
  }
  std::uint32_t cached_tokens() const {
    std::lock_guard rl(req_->mu);
    return req_->cached_tokens;
  }
  std::uint32_t emitted() const {
    std::lock_guard rl(req_->mu);
    return req_->emitted;
  }

 private:
  std::shared_ptr<Request> req_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// Blocks of 4 one-byte tokens and free steps: the figures below are counted by hand.
Config small_cache(KvPolicy policy, std::uint32_t blocks, std::uint32_t max_model_len) {
  Config cfg;
  cfg.block_size = 4;
  cfg.bytes_per_token = 1;
  cfg.num_gpu_blocks = blocks;
  cfg.max_model_len = max_model_len;
  cfg.step_base_ms = 0.05;
  cfg.step_per_seq_ms = 0;
  cfg.step_per_prefill_token_ms = 0;
  cfg.kv_policy = policy;
  cfg.prefix_cache = true;
  return cfg;
}

const char* policy_name(KvPolicy p) { return p == KvPolicy::Lazy ? "lazy" : "reserve"; }

}  // namespace

TEST(EngineSimPrefixCache, HitsAreCountedInTokensOfWholeCachedBlocks) {
  // 6 blocks of 4 tokens. Every request asks for one token, so a 9-token
  // prompt holds 3 blocks while it runs (both policies) and leaves its 2 full
  // blocks cached and idle; the partial third is never cached. A hit is at
  // most (prompt - 1) / 4 blocks: the last token is always computed.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::uint32_t>> requests;  // prompt, cached tokens, one after the other
  };
  const std::vector<Case> cases = {
      {"identical prompts", {{"abcdefghi", 0}, {"abcdefghi", 8}}},
      {"a prompt of whole blocks computes its last block again", {{"abcdefgh", 0}, {"abcdefgh", 4}}},
      {"two full blocks in common, then different", {{"abcdefghXYZ", 0}, {"abcdefghQRS", 8}}},
      {"common prefix ending mid-block", {{"abcdefghijXY", 0}, {"abcdefghijQR", 8}}},
      // The second block's bytes are the same, but its key covers the first block too.
      {"a different first block breaks the chain", {{"abcdefghi", 0}, {"Zbcdefghi", 0}, {"abcdefghi", 8}}},
      // A, B: 4 blocks cached, 2 empty. C needs 3: the 2 empty ones and the
      // least recently used cached block, A's second (a chain is released
      // tail first). B again: both blocks. A again: only its first, and its
      // 2 new blocks evict C's second. C again: only its first.
      {"eviction in LRU order, a chain's tail first",
       {{"aaaabbbbc", 0}, {"ccccddddc", 0}, {"eeeeffffc", 0}, {"ccccddddc", 8}, {"aaaabbbbc", 4}, {"eeeeffffc", 4}}},
  };
  for (const KvPolicy policy : {KvPolicy::Reserve, KvPolicy::Lazy}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(policy_name(policy)) + ": " + c.what);
      const Config cfg = small_cache(policy, 6, 16);
      std::deque<Job> jobs;
      Engine engine(cfg);
      engine.start();
      std::uint64_t queries = 0, hits = 0;
      for (const auto& [prompt, cached] : c.requests) {
        Job& job = jobs.emplace_back(cfg, prompt, 1);
        engine.submit(job.req());
        ASSERT_TRUE(job.wait_done());
        EXPECT_EQ(job.cached_tokens(), cached) << prompt << " (request " << jobs.size() << ")";
        queries += prompt.size();
        hits += cached;
      }
      engine.stop();
      const auto& g = engine.gauges();
      EXPECT_EQ(g.prefix_queries_total.load(), queries);
      EXPECT_EQ(g.prefix_hits_total.load(), hits);
      // Every prompt token counts once as prompt, cached or computed.
      EXPECT_EQ(g.prompt_tokens_total.load(), queries);
      EXPECT_EQ(g.used_blocks.load(), 0u);
    }
  }
}

TEST(EngineSimPrefixCache, BlocksInUseAreSharedAndNeverEvicted) {
  // A reserves all but 3 blocks for thousands of steps. B and C each need the
  // 3 left: C evicts B's cached blocks, not A's, though A's are older. D,
  // with A's prompt, shares A's two full blocks while A runs; E, with B's,
  // finds nothing.
  Config cfg = small_cache(KvPolicy::Reserve, 1003 + 3, 9 + 4000);
  cfg.step_base_ms = 1;  // A runs for 4 s, far longer than the rest needs
  std::deque<Job> jobs;
  Engine engine(cfg);
  engine.start();
  Job& a = jobs.emplace_back(cfg, "aaaabbbbc", 4000);
  engine.submit(a.req());
  ASSERT_TRUE(a.wait_for(1));  // its prompt is computed and its blocks cached
  const std::vector<std::pair<std::string, std::uint32_t>> then = {
      {"ccccddddc", 0}, {"eeeeffffc", 0}, {"aaaabbbbc", 8}, {"ccccddddc", 0}};
  for (const auto& [prompt, cached] : then) {
    Job& job = jobs.emplace_back(cfg, prompt, 1);
    engine.submit(job.req());
    ASSERT_TRUE(job.wait_done());
    EXPECT_EQ(job.cached_tokens(), cached) << prompt << " (request " << jobs.size() << ")";
  }
  // Each of them shared a step with A's decodes: A ran throughout.
  EXPECT_FALSE(a.finished()) << a.emitted() << " tokens";
  engine.stop();
  EXPECT_EQ(engine.gauges().prefix_hits_total.load(), 8u);
}

TEST(EngineSimPrefixCache, APreemptedSequenceFindsItsPromptCachedWhenReadmitted) {
  // Lazy policy, 6 blocks of 16 tokens. a and b have the same 20-token prompt
  // and are admitted in the same step, before either has computed it, so
  // neither hits; a publishes the full block, b's copy stays its own. Both
  // grow to 4 blocks: when a needs its 4th (20 + 29 tokens), b gives way.
  // Readmitted, b must recompute 49 tokens: it finds the prompt's first block
  // cached (held by a), but needs 3 more blocks and waits until a has
  // finished; then it computes 33 tokens.
  Config cfg = small_cache(KvPolicy::Lazy, 6, 64);
  cfg.block_size = 16;
  std::deque<Job> jobs;
  Job& a = jobs.emplace_back(cfg, std::string(20, 'p'), 40);
  Job& b = jobs.emplace_back(cfg, std::string(20, 'p'), 40);
  Engine engine(cfg);
  engine.submit(a.req());  // both in the first step's queue, a ahead
  engine.submit(b.req());
  engine.start();
  ASSERT_TRUE(a.wait_done());
  ASSERT_TRUE(b.wait_done());
  engine.stop();
  EXPECT_EQ(b.req()->preemptions, 1u);
  EXPECT_EQ(a.emitted(), 40u);
  EXPECT_EQ(b.emitted(), 40u);
  // What the trace and usage report is the first admission's.
  EXPECT_EQ(a.cached_tokens(), 0u);
  EXPECT_EQ(b.cached_tokens(), 0u);
  const auto& g = engine.gauges();
  EXPECT_EQ(g.prefix_queries_total.load(), 20u + 20u + 49u);
  EXPECT_EQ(g.prefix_hits_total.load(), 16u);
  EXPECT_EQ(g.prompt_tokens_total.load(), 40u);
  EXPECT_EQ(g.generation_tokens_total.load(), 80u);
  EXPECT_EQ(g.used_blocks.load(), 0u);
}

TEST(EngineSimPrefixCache, OnlyThePrefixCachePresetTurnsItOn) {
  for (const auto& name : engine_sim::preset_names()) {
    EXPECT_EQ(engine_sim::preset(name)->prefix_cache, name == "prefix-cache") << name;
  }
  struct Case {
    std::vector<std::string> args;
    bool on;
  };
  for (const auto& c : std::vector<Case>{{{"--prefix-cache"}, true},
                                         {{"--preset", "prefix-cache"}, true},
                                         {{"--no-prefix-cache", "--preset", "prefix-cache"}, false},
                                         {{"--prefix-cache", "--kv-policy", "lazy"}, true}}) {
    const auto r = engine_sim::parse_args(c.args);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->config.prefix_cache, c.on) << c.args[0];
    EXPECT_TRUE(engine_sim::validate(r->config));
  }
}

namespace {

std::vector<json> read_trace(const std::filesystem::path& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

std::int64_t between(const json& t, const char* from, const char* to) {
  return t[to].get<std::int64_t>() - t[from].get<std::int64_t>();
}

// The usage an answer reports: the last event of a stream, or the body's.
json usage_of(const sim_test::Reply& r) {
  if (!r.events.empty() && r.events.back().contains("usage")) return r.events.back()["usage"];
  const json body = json::parse(r.body, nullptr, false);
  return body.is_object() && body.contains("usage") ? body["usage"] : json();
}

}  // namespace

TEST(EngineSimPrefixCache, RepeatedPromptsSkipTheirPrefillAndSayWhatWasCached) {
  const bench::testing::TempDir dir("engine-sim-cache");
  const auto path = dir.path() / "trace.jsonl";
  // Prefill is 1 ms a token, 256 tokens a step; every answer has 3 tokens.
  sim_test::Sim sim({"--prefix-cache", "--trace", path.string(), "--step-base-ms", "1", "--step-per-seq-ms", "0",
                     "--step-per-prefill-token-ms", "1", "--max-num-batched-tokens", "256"});
  const std::string prompt(1200, 'p');  // 300 tokens: 18 full blocks (288 tokens) and 12
  const std::string system(1000, 's');
  auto chat = [&](const std::string& role, const std::string& user) {
    return json{{"ignore_eos", true},
                {"max_tokens", 3},
                {"messages", {{{"content", system}, {"role", role}}, {{"content", user}, {"role", "user"}}}},
                {"model", "m"}}
        .dump();
  };
  json streamed = json::parse(sim_test::completion_body(prompt, 3));
  streamed["stream_options"] = {{"include_usage", true}};
  struct Step {
    const char* what;
    std::string target, body;
    std::uint32_t prompt_tokens, cached, steps;  // steps: prefill chunks + 2 decodes
  };
  // A chat prompt renders as [4 template tokens][system text][4 template
  // tokens][user text]: 8 + ceil(1040 / 4) = 268 tokens, whose 16 full
  // blocks (1024 bytes) lie within the first message and the second's
  // template. Another role changes the first template, so the first block.
  const std::vector<Step> steps = {
      {"first completion", "/v1/completions", streamed.dump(), 300, 0, 2 + 2},
      {"same prompt", "/v1/completions", sim_test::completion_body(prompt, 3, false), 300, 288, 1 + 2},
      {"first chat", "/v1/chat/completions", chat("system", std::string(40, 'u')), 268, 0, 2 + 2},
      {"same system message", "/v1/chat/completions", chat("system", std::string(40, 'v')), 268, 256, 1 + 2},
      {"another role", "/v1/chat/completions", chat("developer", std::string(40, 'u')), 268, 0, 2 + 2},
  };
  double steps_total = 0;
  std::uint64_t queries = 0, hits = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const auto r = sim_test::request(sim.port(), "POST", s.target, s.body);
    ASSERT_EQ(r.status, 200u) << r.body;
    const json usage = usage_of(r);
    EXPECT_EQ(usage["prompt_tokens"], s.prompt_tokens) << usage;
    EXPECT_EQ(usage["prompt_tokens_details"], (json{{"cached_tokens", s.cached}})) << usage;
    // Each request runs alone: the engine's step count tells its prefill chunks.
    steps_total += s.steps;
    ASSERT_TRUE(sim.wait_for_metric("engine_sim:steps_total", steps_total));
    EXPECT_EQ(sim.metric("engine_sim:steps_total"), steps_total);
    queries += s.prompt_tokens;
    hits += s.cached;
  }
  const std::string page = sim_test::request(sim.port(), "GET", "/metrics").body;
  EXPECT_NE(page.find(",enable_prefix_caching=\"True\","), std::string::npos);
  EXPECT_EQ(sim.metric("vllm:prefix_cache_queries_total"), static_cast<double>(queries));
  EXPECT_EQ(sim.metric("vllm:prefix_cache_hits_total"), static_cast<double>(hits));
  EXPECT_EQ(sim.metric("vllm:prompt_tokens_total"), static_cast<double>(queries));
  EXPECT_NE(page.find("# TYPE vllm:prefix_cache_hits_total counter\n"), std::string::npos);
  EXPECT_EQ(sim.stop(), 0);

  const auto trace = read_trace(path);
  ASSERT_EQ(trace.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(trace[i]["cached_tokens"], steps[i].cached) << i;
  // The prefill time (admission to first token) the trace records: at least
  // 301 ms modelled for the first prompt, 13 ms for its repeat.
  const auto prefill = [&](std::size_t i) { return between(trace[i], "admitted_ns", "first_token_ns"); };
  EXPECT_GE(prefill(0), 300'000'000);
  EXPECT_LT(prefill(1), prefill(0) / 3);
  EXPECT_LT(prefill(3), prefill(2) / 3);
}

TEST(EngineSimPrefixCache, WithoutItPageTraceAndUsageAreAsBefore) {
  const bench::testing::TempDir dir("engine-sim-cache");
  const auto path = dir.path() / "trace.jsonl";
  sim_test::Sim sim({"--trace", path.string()});
  json body = json::parse(sim_test::completion_body(std::string(400, 'p'), 3));
  body["stream_options"] = {{"include_usage", true}};
  for (int i = 0; i < 2; ++i) {
    const auto r = sim_test::request(sim.port(), "POST", "/v1/completions", body.dump());
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(usage_of(r), (json{{"completion_tokens", 3}, {"prompt_tokens", 100}, {"total_tokens", 103}}));
  }
  const std::string page = sim_test::request(sim.port(), "GET", "/metrics").body;
  EXPECT_NE(page.find(",enable_prefix_caching=\"False\","), std::string::npos);
  EXPECT_EQ(page.find("prefix_cache_"), std::string::npos);
  EXPECT_EQ(sim.stop(), 0);
  for (const auto& t : read_trace(path)) EXPECT_FALSE(t.contains("cached_tokens")) << t;
}

TEST(EngineSimPrefixCache, PresetHalvesTtftOfPromptsSharingALongPrefix) {
  // 8 streams, 2 requests each, of a 2048-token prefix all share and a
  // 128-token suffix of their own; 4 tokens an answer. TTFT per request from
  // the trace's instants, the same workload with and without the cache.
  constexpr unsigned kStreams = 8, kRounds = 2;
  const std::string prefix(2048 * 4, 'x');
  auto suffix = [](unsigned stream, unsigned round) {
    std::string s = std::to_string(stream) + "/" + std::to_string(round) + " ";
    s.resize(128 * 4, 'y');
    return s;
  };
  std::map<bool, double> mean_ttft_ms;
  for (const bool cache : {true, false}) {
    SCOPED_TRACE(cache ? "with the cache" : "without");
    const bench::testing::TempDir dir("engine-sim-cache");
    const auto path = dir.path() / "trace.jsonl";
    std::vector<std::string> flags = {"--preset", "prefix-cache", "--trace", path.string()};
    if (!cache) flags.push_back("--no-prefix-cache");
    sim_test::Sim sim(flags);
    std::vector<std::future<bool>> streams;
    for (unsigned s = 0; s < kStreams; ++s) {
      streams.push_back(std::async(std::launch::async, [&, s] {
        bool ok = true;
        for (unsigned k = 0; k < kRounds; ++k) {
          const auto r = sim_test::request(sim.port(), "POST", "/v1/completions",
                                           sim_test::completion_body(prefix + suffix(s, k), 4));
          ok = ok && r.status == 200 && r.token_at.size() == 4;
        }
        return ok;
      }));
    }
    for (auto& f : streams) EXPECT_TRUE(f.get());
    EXPECT_EQ(sim.stop(), 0);
    const auto trace = read_trace(path);
    ASSERT_EQ(trace.size(), kStreams * kRounds);
    double sum_ms = 0;
    unsigned hit = 0;
    for (const auto& t : trace) {
      EXPECT_EQ(t["prompt_tokens"], 2176);
      sum_ms += static_cast<double>(between(t, "arrival_ns", "first_token_ns")) / 1e6;
      if (!cache) {
        EXPECT_FALSE(t.contains("cached_tokens"));
        continue;
      }
      // The whole prefix or nothing: a request admitted before any other had computed it.
      const auto cached = t["cached_tokens"].get<std::uint32_t>();
      EXPECT_TRUE(cached == 0 || cached == 2048) << cached;
      hit += cached == 2048;
    }
    if (cache) {
      EXPECT_GE(hit, kStreams * (kRounds - 1)) << "every later round finds the prefix";
    }
    mean_ttft_ms[cache] = sum_ms / static_cast<double>(trace.size());
  }
  RecordProperty("mean_ttft_ms_with_cache", std::to_string(mean_ttft_ms[true]));
  RecordProperty("mean_ttft_ms_without", std::to_string(mean_ttft_ms[false]));
  EXPECT_LE(mean_ttft_ms[true], 0.5 * mean_ttft_ms[false])
      << mean_ttft_ms[true] << " ms with the cache, " << mean_ttft_ms[false] << " ms without";
}
