#include "model.hpp"

#include <sys/prctl.h>
#include <algorithm>
#include <array>
#include <utility>

namespace engine_sim {

std::uint64_t mix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

std::string_view token_text(std::uint64_t request_key, std::uint32_t index) {
  static constexpr std::array<std::string_view, 64> kPieces = {
      " the",   " of",    " and",   " to",    " in",   " a",     " is",    " that",   " for",   " it",    " as",
      " with",  " on",    " be",    " by",    " this", " model", " token", " cache",  " batch", " step",  " engine",
      " serve", " queue", " time",  " first", " next", " word",  " piece", " stream", " light", " water", " stone",
      " river", " north", " south", " east",  " west", " green", " blue",  " quick",  " slow",  " warm",  " cold",
      " new",   " old",   " long",  " short", " one",  " two",   " three", " four",   " five",  " six",   " seven",
      " eight", ",",      ".",      " we",    " you",  " they",  " can",   " will",   " must",
  };
  return kPieces[mix64(request_key ^ (std::uint64_t{index} * 0x100000001b3ull)) & 63];
}

double step_cost_ms(const Config& c, std::uint32_t batch, std::uint32_t prefill_tokens) {
  return c.step_base_ms + c.step_per_seq_ms * batch + c.step_per_prefill_token_ms * prefill_tokens;
}

Engine::Engine(const Config& config)
    : cfg_(config), jitter_rng_(mix64(config.seed)), free_blocks_(config.num_gpu_blocks) {}

Engine::~Engine() { stop(); }

void Engine::start() {
  thread_ = std::thread([this] { run(); });
}

void Engine::stop() {
  {
    std::lock_guard lk(inbox_mu_);
    stopping_ = true;
  }
  inbox_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Engine::submit(std::shared_ptr<Request> r) {
  {
    std::lock_guard lk(inbox_mu_);
    if (!stopping_) {
      inbox_.push_back(std::move(r));
      r = nullptr;
    }
  }
  if (r) {
    finish(*r, true);  // the engine is gone: nothing will ever be generated
    return;
  }
  inbox_cv_.notify_one();
}

std::uint32_t Engine::blocks_for(std::uint32_t tokens) const {
  return static_cast<std::uint32_t>((std::uint64_t{tokens} + cfg_.block_size - 1) / cfg_.block_size);
}

void Engine::finish(Request& r, bool aborted) {
  bool wake;
  {
    std::lock_guard lk(r.mu);
    r.finished = true;
    r.aborted = aborted;
    wake = std::exchange(r.waiting, false);
  }
  if (wake && r.wake) r.wake();
}

void Engine::publish_gauges() {
  gauges_.running.store(static_cast<std::uint32_t>(running_.size()), std::memory_order_relaxed);
  gauges_.waiting.store(static_cast<std::uint32_t>(waiting_.size()), std::memory_order_relaxed);
  gauges_.used_blocks.store(cfg_.num_gpu_blocks - free_blocks_, std::memory_order_relaxed);
}

StepPlan Engine::plan_step() {
  StepPlan plan;
  std::uint32_t budget = cfg_.max_num_batched_tokens;
  chunk_.assign(running_.size(), 0);
  // Decodes first, one token each: a running stream never starves behind prefills.
  for (const auto& r : running_) {
    if (r->prefilled == r->prompt_tokens) {
      ++plan.batch;
      --budget;  // budget >= max_num_seqs >= running decodes
    }
  }
  // Then prompts already being prefilled, in admission order (chunked prefill).
  for (std::size_t i = 0; i < running_.size() && budget > 0; ++i) {
    const auto& r = running_[i];
    if (r->prefilled == r->prompt_tokens) continue;
    std::uint32_t chunk = std::min(r->prompt_tokens - r->prefilled, budget);
    chunk_[i] = chunk;
    budget -= chunk;
    plan.prefill_tokens += chunk;
    ++plan.batch;
  }
  // Then admit from the FIFO queue while a sequence slot, KV blocks for the
  // whole sequence and prefill budget are left; the head blocks the queue.
  const std::int64_t now_ns = mono_ns(Clock::now());
  while (!waiting_.empty() && running_.size() < cfg_.max_num_seqs && budget > 0) {
    auto& r = waiting_.front();
    std::uint32_t need = blocks_for(r->prompt_tokens + r->max_tokens);
    if (need > free_blocks_) break;
    free_blocks_ -= need;
    r->kv_blocks = need;
    {
      std::lock_guard lk(r->mu);
      r->admitted_ns = now_ns;
    }
    std::uint32_t chunk = std::min(r->prompt_tokens, budget);
    budget -= chunk;
    plan.prefill_tokens += chunk;
    ++plan.batch;
    running_.push_back(std::move(r));
    chunk_.push_back(chunk);
    waiting_.pop_front();
  }
  plan.duration_ms = step_cost_ms(cfg_, plan.batch, plan.prefill_tokens);
  return plan;
}

void Engine::emit_step() {
  std::uint64_t tokens = 0;
  std::uint64_t prompt = 0;
  for (std::size_t i = 0; i < running_.size(); ++i) {
    Request& r = *running_[i];
    bool emits;
    if (chunk_[i] > 0) {
      r.prefilled += chunk_[i];
      prompt += chunk_[i];
      emits = r.prefilled == r.prompt_tokens;  // the step that completes the prefill emits token 1
    } else {
      emits = r.prefilled == r.prompt_tokens;
    }
    if (!emits) continue;
    ++r.generated;
    ++tokens;
    bool done = r.generated >= r.output_tokens;
    bool wake;
    {
      std::lock_guard lk(r.mu);
      r.emitted = r.generated;
      r.finished = done;
      wake = std::exchange(r.waiting, false);
    }
    if (wake && r.wake) r.wake();
    if (done) {
      free_blocks_ += r.kv_blocks;
      r.kv_blocks = 0;
      gauges_.finished_total.fetch_add(1, std::memory_order_relaxed);
    }
  }
  std::erase_if(running_, [](const auto& r) { return r->generated >= r->output_tokens; });
  gauges_.generation_tokens_total.fetch_add(tokens, std::memory_order_relaxed);
  gauges_.prompt_tokens_total.fetch_add(prompt, std::memory_order_relaxed);
  gauges_.steps_total.fetch_add(1, std::memory_order_relaxed);
}

void Engine::run() {
  // Steps are paced by sleeping to absolute deadlines; the default 50 us
  // timer slack would be a large share of a fast step.
  ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  Clock::time_point t0{};
  bool idle = true;
  for (;;) {
    {
      std::unique_lock lk(inbox_mu_);
      if (running_.empty() && waiting_.empty()) {
        publish_gauges();
        inbox_cv_.wait(lk, [&] { return stopping_ || !inbox_.empty(); });
        idle = true;
      }
      if (stopping_) break;
      for (auto& r : inbox_) waiting_.push_back(std::move(r));
      inbox_.clear();
    }
    if (idle) {
      t0 = Clock::now();
      idle = false;
    }
    // Requests whose client went away leave the queue and give back their blocks.
    std::erase_if(waiting_, [](const auto& r) { return r->cancelled.load(std::memory_order_relaxed); });
    std::erase_if(running_, [this](const auto& r) {
      if (!r->cancelled.load(std::memory_order_relaxed)) return false;
      free_blocks_ += r->kv_blocks;
      r->kv_blocks = 0;
      return true;
    });

    StepPlan plan = plan_step();
    publish_gauges();
    if (plan.batch == 0) {
      // Only possible when the queue head can never fit; the HTTP layer refuses
      // such requests, so end it rather than spin.
      if (!waiting_.empty()) {
        finish(*waiting_.front(), true);
        waiting_.pop_front();
      }
      idle = true;
      continue;
    }
    double ms = plan.duration_ms;
    if (cfg_.jitter > 0) ms *= 1.0 + cfg_.jitter * unit(jitter_rng_);
    const auto deadline = t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(ms * 1e6));
    std::this_thread::sleep_until(deadline);
    emit_step();
    // The next step starts at this step's deadline, so oversleeping does not
    // accumulate; after a long stall (an overloaded host) the schedule restarts
    // from now instead of bursting to catch up.
    const auto now = Clock::now();
    t0 = (now - deadline > std::chrono::milliseconds(1)) ? now : deadline;
  }
  // Shutdown: whatever is still queued or running ends as aborted.
  std::vector<std::shared_ptr<Request>> rest(running_.begin(), running_.end());
  rest.insert(rest.end(), waiting_.begin(), waiting_.end());
  {
    std::lock_guard lk(inbox_mu_);
    rest.insert(rest.end(), inbox_.begin(), inbox_.end());
    inbox_.clear();
  }
  running_.clear();
  waiting_.clear();
  for (auto& r : rest) finish(*r, true);
}

}  // namespace engine_sim
