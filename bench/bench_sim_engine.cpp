// The step loop's own cost per token: with a zero step cost the loop runs steps
// back to back, so tokens per second is what its bookkeeping (scheduling,
// per-request lock, wake-up call) can sustain. It must stay far above the rate
// any preset models, or the loop itself would bend the modelled latencies.
#include "config.hpp"
#include "model.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace engine_sim;

void run_batch(benchmark::State& state, bool with_wake) {
  const auto streams = static_cast<std::uint32_t>(state.range(0));
  constexpr std::uint32_t kTokens = 500;
  Config cfg;
  cfg.step_base_ms = 0;
  cfg.step_per_seq_ms = 0;
  cfg.step_per_prefill_token_ms = 0;
  cfg.max_num_seqs = streams;
  cfg.max_num_batched_tokens = std::max<std::uint32_t>(streams, 8192);
  cfg.num_gpu_blocks = streams * 64;
  Engine engine(cfg);
  engine.start();
  std::uint64_t done = 0;
  for (auto _ : state) {
    std::vector<std::shared_ptr<Request>> reqs;
    for (std::uint32_t i = 0; i < streams; ++i) {
      auto r = std::make_shared<Request>();
      r->prompt_tokens = 16;
      r->max_tokens = kTokens;
      r->output_tokens = kTokens;
      if (with_wake) {
        // Re-arms like a session that is always waiting: one wake call per token.
        Request* raw = r.get();
        r->waiting = true;
        r->wake = [raw] {
          std::lock_guard lk(raw->mu);
          raw->waiting = true;
        };
      }
      reqs.push_back(r);
      engine.submit(std::move(r));
    }
    done += streams;
    while (engine.gauges().finished_total.load() < done) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  engine.stop();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * streams * kTokens);
}

void BM_StepLoopTokens(benchmark::State& state) { run_batch(state, false); }
void BM_StepLoopTokensWithWake(benchmark::State& state) { run_batch(state, true); }

BENCHMARK(BM_StepLoopTokens)->Arg(1)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StepLoopTokensWithWake)->Arg(1)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
