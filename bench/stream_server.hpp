#pragma once
// A minimal streaming completions server for the generator's benchmarks. It
// answers every POST with `max_tokens` completions events, either as fast as
// it can (one event per write, or `batch` events per write) or on a fixed
// schedule (first piece after `first_ms`, then one every `gap_ms`), recording
// when it sent each piece. GET /stats returns its own TTFT and gap
// percentiles; GET /records, per request, when its connection was accepted,
// when the request had been read, when its first piece went out, when the
// request's first byte reached the server's socket (the kernel's receive
// stamp) and, on the schedule, every piece's send instant (steady clock, so
// comparable with the client's instants); GET /stats/reset clears both.

#include <chrono>
#include <cstdint>
#include <string>

namespace bench::benchsrv {

struct ServerOptions {
  int listen_fd = -1;       // a bound, listening TCP socket
  unsigned batch = 1;       // events per write in fast mode
  bool scheduled = false;   // false: as fast as possible
  std::chrono::microseconds first{50'000};
  std::chrono::microseconds gap{10'000};
  unsigned threads = 1;
  // Answer "connection: close" to every completion and close after it, as
  // engines that keep no connection open do.
  bool close_after_answer = false;
  // PEM files of a certificate chain and its key: serve TLS instead of plain HTTP.
  std::string tls_cert;
  std::string tls_key;
};

// Serves until the process is killed.
[[noreturn]] void serve_forever(const ServerOptions& options);

// The kernel's receive stamps (wall clock) on a steady-clock axis: the offset
// between the two clocks, read together. A stamp mapped this way is off by
// at most the few microseconds between the two reads, whatever the wall
// clock does between runs.
std::chrono::steady_clock::time_point steady_from_wall(std::int64_t wall_ns);

}  // namespace bench::benchsrv
