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

double step_cost_ms(const Config& c, std::uint32_t batch, std::uint32_t prefill_tokens, std::uint64_t kv_tokens) {
  return c.step_base_ms + c.step_per_seq_ms * batch + c.step_per_prefill_token_ms * prefill_tokens +
         c.step_per_kv_token_ms * static_cast<double>(kv_tokens);
}

Engine::Engine(const Config& config) : cfg_(config), jitter_rng_(mix64(config.seed)), kv_(config.num_gpu_blocks) {}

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
  gauges_.used_blocks.store(cfg_.num_gpu_blocks - kv_.free_blocks(), std::memory_order_relaxed);
}

StepPlan Engine::plan_step() {
  StepPlan plan;
  const bool lazy = cfg_.kv_policy == KvPolicy::Lazy;
  std::uint32_t budget = cfg_.max_num_batched_tokens;
  chunk_.assign(running_.size(), 0);
  decode_.assign(running_.size(), 0);
  preempted_now_ = 0;
  // Decodes first, one token each: a running stream never starves behind prefills.
  for (std::size_t i = 0; i < running_.size(); ++i) {
    const auto& r = running_[i];
    if (r->prefilled != r->prefill_target()) continue;
    // The decode writes the KV of the newest token: prompt + generated tokens in all.
    if (lazy && !grow(i, r->prompt_tokens + r->generated, plan, budget)) break;
    decode_[i] = 1;
    ++plan.batch;
    --budget;  // budget >= max_num_seqs >= running decodes
  }
  // Then prompts already being prefilled, in admission order (chunked prefill).
  for (std::size_t i = 0; i < running_.size() && budget > 0; ++i) {
    const auto& r = running_[i];
    if (r->prefilled == r->prefill_target()) continue;
    std::uint32_t chunk = std::min(r->prefill_target() - r->prefilled, budget);
    if (lazy && !grow(i, r->prefilled + chunk, plan, budget)) break;
    chunk_[i] = chunk;
    budget -= chunk;
    plan.prefill_tokens += chunk;
    ++plan.batch;
  }
  // Then admit from the FIFO queue while a sequence slot, KV blocks and
  // prefill budget are left; the head blocks the queue. Reserving takes the
  // blocks of the whole sequence now; the lazy policy only those of the first
  // chunk, and admits nothing in a step that had to preempt. The prompt's
  // leading blocks found in the prefix cache are shared, not prefilled; the
  // last token is always computed, so a prompt of whole blocks recomputes its
  // last block.
  const std::int64_t now_ns = mono_ns(Clock::now());
  while (!waiting_.empty() && running_.size() < cfg_.max_num_seqs && budget > 0 && preempted_now_ == 0) {
    auto& r = waiting_.front();
    const std::uint32_t target = r->prefill_target();
    const std::uint32_t hit = kv_.match(r->block_hashes, (target - 1) / cfg_.block_size);
    const std::span<const std::uint64_t> hits(r->block_hashes.data(), hit);
    const std::uint32_t cached = hit * cfg_.block_size;
    std::uint32_t chunk = std::min(target - cached, budget);
    std::uint32_t need = lazy ? blocks_for(cached + chunk) : blocks_for(r->prompt_tokens + r->max_tokens);
    // Cached blocks no one holds leave the free pool when taken.
    if (need - hit + kv_.idle(hits) > kv_.free_blocks()) break;
    kv_.acquire(hits);
    kv_.take(need - hit);
    r->cached_held.assign(hits.begin(), hits.end());
    r->blocks_hashed = hit;
    r->kv_blocks = need;
    r->prefilled = cached;
    if (cfg_.prefix_cache) {
      gauges_.prefix_queries_total.fetch_add(target, std::memory_order_relaxed);
      gauges_.prefix_hits_total.fetch_add(cached, std::memory_order_relaxed);
    }
    {
      std::lock_guard lk(r->mu);
      if (r->admitted_ns == 0) {
        r->admitted_ns = now_ns;
        r->cached_tokens = cached;
      }
    }
    budget -= chunk;
    plan.prefill_tokens += chunk;
    ++plan.batch;
    running_.push_back(std::move(r));
    chunk_.push_back(chunk);
    decode_.push_back(0);
    waiting_.pop_front();
  }
  // Attention reads the KV of every sequence the step computes; counted once
  // the plan is final (a preempted sequence's work has been given back).
  for (std::size_t i = 0; i < running_.size(); ++i) {
    const auto& r = *running_[i];
    if (decode_[i]) {
      plan.kv_tokens += std::uint64_t{r.prompt_tokens} + r.generated;
    } else if (chunk_[i] > 0) {
      plan.kv_tokens += std::uint64_t{r.prefilled} + chunk_[i];
    }
  }
  plan.duration_ms = step_cost_ms(cfg_, plan.batch, plan.prefill_tokens, plan.kv_tokens);
  return plan;
}

bool Engine::grow(std::size_t i, std::uint32_t tokens, StepPlan& plan, std::uint32_t& budget) {
  const std::uint32_t need = blocks_for(tokens);
  Request& r = *running_[i];
  while (r.kv_blocks < need) {
    if (need - r.kv_blocks <= kv_.free_blocks()) {
      kv_.take(need - r.kv_blocks);
      r.kv_blocks = need;
      return true;
    }
    // The newest sequence gives way; that may be this one. The oldest never
    // has to: alone it fits, since the cache holds a max_model_len sequence.
    const bool self = i + 1 == running_.size();
    preempt_newest(plan, budget);
    if (self) return false;
  }
  return true;
}

void Engine::preempt_newest(StepPlan& plan, std::uint32_t& budget) {
  const std::size_t j = running_.size() - 1;
  auto victim = std::move(running_[j]);
  // Work already planned for it in this step is given back.
  if (decode_[j]) {
    ++budget;
    --plan.batch;
  }
  if (chunk_[j] > 0) {
    budget += chunk_[j];
    plan.prefill_tokens -= chunk_[j];
    --plan.batch;
  }
  running_.pop_back();
  chunk_.pop_back();
  decode_.pop_back();
  release_blocks(*victim);
  // Recompute: the prompt and the tokens generated so far are prefilled again;
  // the tokens already sent stay sent.
  victim->recompute = victim->generated;
  victim->prefilled = 0;
  {
    std::lock_guard lk(victim->mu);
    ++victim->preemptions;
  }
  ++preempted_now_;
  gauges_.preemptions_total.fetch_add(1, std::memory_order_relaxed);
  // Back at the head of the queue: the sequence preempted last (the older) ends first.
  waiting_.push_front(std::move(victim));
}

void Engine::release_blocks(Request& r) {
  kv_.release(r.cached_held, r.kv_blocks - static_cast<std::uint32_t>(r.cached_held.size()));
  r.cached_held.clear();
  r.blocks_hashed = 0;
  r.kv_blocks = 0;
}

void Engine::publish_blocks(Request& r) {
  // Only full prompt blocks have keys; a recomputed answer's blocks stay the sequence's own.
  const auto full =
      std::min<std::size_t>(std::min(r.prefilled, r.prompt_tokens) / cfg_.block_size, r.block_hashes.size());
  for (; r.blocks_hashed < full; ++r.blocks_hashed) {
    const std::uint64_t key = r.block_hashes[r.blocks_hashed];
    if (kv_.publish(key)) r.cached_held.push_back(key);
  }
}

void Engine::emit_step() {
  std::uint64_t tokens = 0;
  std::uint64_t prompt = 0;
  // Clients are woken once the step's counters are published, so a client that
  // has its last token never reads a page that does not count it yet.
  wake_.clear();
  for (std::size_t i = 0; i < running_.size(); ++i) {
    Request& r = *running_[i];
    bool emits;
    if (chunk_[i] > 0) {
      r.prefilled += chunk_[i];
      publish_blocks(r);
      // A recompute is work, but not new prompt: the counter stays a count of
      // prompts, each token once, cached ones included.
      if (const std::uint32_t reached = std::min(r.prefilled, r.prompt_tokens); reached > r.prompt_counted) {
        prompt += reached - r.prompt_counted;
        r.prompt_counted = reached;
      }
      emits = r.prefilled == r.prefill_target();  // the step that completes the prefill emits the next token
    } else {
      emits = decode_[i] != 0;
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
    if (wake && r.wake) wake_.push_back(running_[i]);
    if (done) {
      release_blocks(r);
      gauges_.finished_total.fetch_add(1, std::memory_order_relaxed);
      if (r.ends_with_stop) gauges_.finished_stop_total.fetch_add(1, std::memory_order_relaxed);
    }
  }
  std::erase_if(running_, [](const auto& r) { return r->generated >= r->output_tokens; });
  gauges_.generation_tokens_total.fetch_add(tokens, std::memory_order_relaxed);
  gauges_.prompt_tokens_total.fetch_add(prompt, std::memory_order_relaxed);
  gauges_.steps_total.fetch_add(1, std::memory_order_relaxed);
  for (const auto& r : wake_) r->wake();
  wake_.clear();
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
      release_blocks(*r);
      return true;
    });

    StepPlan plan = plan_step();
    publish_gauges();
    gauges_.step_kv_tokens_total.fetch_add(plan.kv_tokens, std::memory_order_relaxed);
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
