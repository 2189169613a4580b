// The serving model: a continuous-batching step loop over a paged KV cache.
#pragma once

#include "config.hpp"
#include "kv_cache.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

namespace engine_sim {

using Clock = std::chrono::steady_clock;

// Nanoseconds on CLOCK_MONOTONIC, the clock behind steady_clock on Linux.
inline std::int64_t mono_ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// One generation request, shared between its HTTP session and the step loop.
struct Request {
  // Fixed at creation.
  std::uint32_t prompt_tokens = 0;
  std::uint32_t max_tokens = 0;     // the client's cap: what the KV reservation covers
  std::uint32_t output_tokens = 0;  // what will actually be generated (<= max_tokens)
  bool ends_with_stop = false;      // the answer ends at a natural stop, not at its length cap
  // Prefix cache: the keys of the prompt's full blocks (empty without the cache).
  std::vector<std::uint64_t> block_hashes;

  // Step-loop state, touched only by the step thread.
  std::uint32_t prefilled = 0;
  std::uint32_t generated = 0;
  std::uint32_t kv_blocks = 0;  // held in all: shared cached blocks and its own
  // Of them, the cached blocks it holds a reference on, in block order, and
  // how many of its prompt's full blocks were found cached or published.
  std::vector<std::uint64_t> cached_held;
  std::uint32_t blocks_hashed = 0;
  // Prompt tokens counted in vllm:prompt_tokens_total so far: each once,
  // whether computed or found cached, however often it is recomputed.
  std::uint32_t prompt_counted = 0;
  // Tokens of the answer so far that a preempted sequence prefills again with
  // its prompt before it decodes on (0 unless preempted).
  std::uint32_t recompute = 0;

  // Prompt tokens (plus recomputed answer tokens) to prefill before decoding.
  std::uint32_t prefill_target() const { return prompt_tokens + recompute; }

  // Progress seen by the session, guarded by mu.
  std::mutex mu;
  std::uint32_t emitted = 0;
  bool finished = false;            // all tokens emitted, or aborted
  bool aborted = false;             // the engine shut down before the request finished
  std::int64_t admitted_ns = 0;     // the first admission; a recompute keeps it
  std::uint32_t cached_tokens = 0;  // prompt tokens found in the prefix cache at the first admission
  std::uint32_t preemptions = 0;
  // Set by a consumer before it sleeps; the step thread clears it on progress
  // and then calls wake (outside mu). wake is set before submit().
  bool waiting = false;
  std::function<void()> wake;

  // Set by the session when its client went away; the step loop frees the request.
  std::atomic<bool> cancelled{false};
};

// Figures for /metrics, updated by the step loop.
struct Gauges {
  std::atomic<std::uint32_t> running{0};
  std::atomic<std::uint32_t> waiting{0};
  std::atomic<std::uint32_t> used_blocks{0};
  std::atomic<std::uint64_t> prompt_tokens_total{0};
  std::atomic<std::uint64_t> generation_tokens_total{0};
  std::atomic<std::uint64_t> steps_total{0};
  // Sum over steps of the KV tokens each step's sequences attend to (the
  // step cost's KV term before its price); not on the metrics page.
  std::atomic<std::uint64_t> step_kv_tokens_total{0};
  std::atomic<std::uint64_t> finished_total{0};
  std::atomic<std::uint64_t> finished_stop_total{0};  // of finished_total, those ending with "stop"
  std::atomic<std::uint64_t> preemptions_total{0};
  // Prefix cache, in tokens: looked up (the prefill target at each admission) and found cached.
  std::atomic<std::uint64_t> prefix_queries_total{0};
  std::atomic<std::uint64_t> prefix_hits_total{0};
};

// What one step schedules: its batch, prefill work, the KV tokens its
// sequences attend to and its modelled duration.
struct StepPlan {
  std::uint32_t batch = 0;
  std::uint32_t prefill_tokens = 0;
  std::uint64_t kv_tokens = 0;
  double duration_ms = 0;
};

// The modelled duration of a step without jitter. `kv_tokens`: the tokens in
// the KV cache of the step's sequences once it has computed them (a decode:
// prompt and answer so far; a prefill chunk: the prompt up to the chunk's end).
double step_cost_ms(const Config& c, std::uint32_t batch, std::uint32_t prefill_tokens, std::uint64_t kv_tokens = 0);

// The continuous-batching engine. submit() may be called from any thread; the
// step loop runs on its own thread and paces steps by absolute deadlines.
class Engine {
 public:
  explicit Engine(const Config& config);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void start();
  // Stops the loop; unfinished requests are finished as aborted.
  void stop();
  void submit(std::shared_ptr<Request> r);

  const Gauges& gauges() const { return gauges_; }
  std::uint32_t blocks_for(std::uint32_t tokens) const;

 private:
  void run();
  // Returns the plan of the next step and the requests it touches.
  StepPlan plan_step();
  void emit_step();
  void finish(Request& r, bool aborted);
  void publish_gauges();
  // Lazy policy: gives running_[i] blocks for `tokens` tokens, preempting the
  // newest running sequences while none are free. False when running_[i]
  // itself had to go.
  bool grow(std::size_t i, std::uint32_t tokens, StepPlan& plan, std::uint32_t& budget);
  void preempt_newest(StepPlan& plan, std::uint32_t& budget);
  // Gives back every block the request holds.
  void release_blocks(Request& r);
  // Publishes the prompt blocks the request has filled since the last call.
  void publish_blocks(Request& r);

  Config cfg_;
  Gauges gauges_;
  std::mt19937_64 jitter_rng_;

  std::mutex inbox_mu_;
  std::condition_variable inbox_cv_;
  std::vector<std::shared_ptr<Request>> inbox_;
  bool stopping_ = false;

  // Step-thread state.
  std::deque<std::shared_ptr<Request>> waiting_;
  std::vector<std::shared_ptr<Request>> running_;  // admission order
  std::vector<std::shared_ptr<Request>> wake_;     // woken at the end of a step
  KvCache kv_;
  // Per running request, the prefill tokens of the current step (0 for a decode)
  // and whether it decodes in the current step.
  std::vector<std::uint32_t> chunk_;
  std::vector<char> decode_;
  // Lazy policy: preemptions of the step being planned (no admission then).
  std::uint32_t preempted_now_ = 0;

  std::thread thread_;
};

// Deterministic token text: a short word piece with a leading space.
std::string_view token_text(std::uint64_t request_key, std::uint32_t index);

// 64-bit mix (splitmix64 finaliser).
std::uint64_t mix64(std::uint64_t x);

}  // namespace engine_sim
