// engine-sim: a continuous-batching LLM serving simulator with an
// OpenAI-compatible streaming API (see docs/engine-sim.md).
#include "config.hpp"
#include "model.hpp"
#include "server.hpp"
#include "trace.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Thousands of client streams need as many descriptors; take what the hard limit allows.
void raise_fd_limit() {
  // Getting the limit can fail and raising it can be refused; either way the run goes on with the
  // current soft limit, since the result of setrlimit is not checked.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void print_presets() {
  for (const auto& name : engine_sim::preset_names()) {
    // The dereference relies on every name from preset_names() resolving through preset().
    auto c = *engine_sim::preset(name);
    std::printf(
        "%s: model=%s max_model_len=%u block_size=%u num_gpu_blocks=%u (%llu KV tokens) max_num_seqs=%u "
        "max_num_batched_tokens=%u kv_policy=%s prefix_cache=%s step_base_ms=%g step_per_seq_ms=%g "
        "step_per_prefill_token_ms=%g step_per_kv_token_ms=%g\n",
        name.c_str(), c.model.c_str(), c.max_model_len, c.block_size, c.num_gpu_blocks,
        static_cast<unsigned long long>(c.kv_tokens()), c.max_num_seqs, c.max_num_batched_tokens,
        c.kv_policy == engine_sim::KvPolicy::Lazy ? "lazy" : "reserve", c.prefix_cache ? "on" : "off", c.step_base_ms,
        c.step_per_seq_ms, c.step_per_prefill_token_ms, c.step_per_kv_token_ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = engine_sim::parse_args(args);
  if (!parsed) {
    std::fprintf(stderr, "engine-sim: %s\n", parsed.error().c_str());
    // Status 2 is the exit code for every start-up failure here: bad arguments, a failed
    // validation, a trace file that will not open, or a listen that fails.
    return 2;
  }
  if (parsed->action == engine_sim::ParseOutcome::Action::Help) {
    std::fputs(engine_sim::usage_text().c_str(), stdout);
    return 0;
  }
  if (parsed->action == engine_sim::ParseOutcome::Action::ListPresets) {
    print_presets();
    return 0;
  }
  // What a twin set: standard output's first line stays the address.
  for (const auto& note : parsed->twin_notes) std::fprintf(stderr, "engine-sim: twin: %s\n", note.c_str());
  // This runs after parsing, so an --api-key flag wins over the environment, and before
  // validation, so the key from the environment is checked too.
  engine_sim::apply_api_key_env(parsed->config, std::getenv("ENGINE_SIM_API_KEY"));
  const engine_sim::Config cfg = parsed->config;
  if (auto ok = engine_sim::validate(cfg); !ok) {
    std::fprintf(stderr, "engine-sim: %s\n", ok.error().c_str());
    return 2;
  }
  raise_fd_limit();

  std::unique_ptr<engine_sim::TraceWriter> trace;
  if (cfg.trace_path) {
    auto t = engine_sim::TraceWriter::open(*cfg.trace_path);
    if (!t) {
      std::fprintf(stderr, "engine-sim: %s\n", t.error().c_str());
      return 2;
    }
    // The writer is owned here and the server only gets a raw pointer; because it is declared
    // before the server, it is destroyed after it.
    trace = std::move(*t);
  }

  engine_sim::Engine engine(cfg);
  boost::asio::io_context ioc(static_cast<int>(cfg.threads));
  engine_sim::Server server(ioc, cfg, engine, trace.get());
  // Binding happens before the engine thread exists, so a port already in use exits early without
  // a thread to stop.
  auto endpoint = server.listen();
  if (!endpoint) {
    std::fprintf(stderr, "engine-sim: %s\n", endpoint.error().c_str());
    return 2;
  }
  engine.start();
  server.start();

  // Shutdown: stop accepting, end every stream (clients see the body break off),
  // give sessions a moment to close their sockets, then stop the I/O threads.
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  boost::asio::steady_timer grace(ioc);
  // An error code means the wait was cancelled, for example because the context is being torn
  // down, and not that a signal arrived.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    server.close();
    // Stopping the engine finishes every queued and running request as aborted, which wakes their
    // sessions.
    engine.stop();
    grace.expires_after(std::chrono::milliseconds(200));
    grace.async_wait([&](const boost::system::error_code&) { ioc.stop(); });
  });

  // The address is printed only once the signal handler is armed, and flushed so that a process
  // reading a pipe gets the line at once.
  std::printf("listening on %s\n", engine_sim::url_of(*endpoint).c_str());
  std::fflush(stdout);

  std::vector<std::thread> threads;
  // The main thread is one of the `threads` runners, so only threads - 1 extra threads are
  // started.
  for (unsigned i = 1; i < cfg.threads; ++i) threads.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  // This covers the case where run() returned without the signal path; after a signal it does
  // nothing, because the engine thread is already joined.
  engine.stop();
  return 0;
}
