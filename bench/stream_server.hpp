#pragma once
// A minimal streaming completions server for the generator's benchmarks. It
// answers every POST with `max_tokens` completions events, either as fast as
// it can (one event per write, or `batch` events per write) or on a fixed
// schedule (first piece after `first_ms`, then one every `gap_ms`), recording
// when it sent each piece. GET /stats returns its own TTFT and gap
// percentiles; GET /records, per request, when its connection was accepted,
// when the request had been read and when its first piece went out (steady
// clock, so comparable with the client's instants); GET /stats/reset clears
// both.

#include <chrono>
#include <cstdint>

namespace bench::benchsrv {

struct ServerOptions {
  int listen_fd = -1;       // a bound, listening TCP socket
  unsigned batch = 1;       // events per write in fast mode
  bool scheduled = false;   // false: as fast as possible
  std::chrono::microseconds first{50'000};
  std::chrono::microseconds gap{10'000};
  unsigned threads = 1;
};

// Serves until the process is killed.
[[noreturn]] void serve_forever(const ServerOptions& options);

}  // namespace bench::benchsrv
