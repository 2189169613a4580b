#pragma once
// The client's switches that only benchmarks use, built on its seam
// (generator::ClientSeam): another event-loop hint for the lanes, the plain
// read path that waits for readability and then reads once, and instants of
// each exchange's opening steps. The harness's client has none of them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "generator_http.hpp"

namespace bench::benchseam {

using Clock = std::chrono::steady_clock;

// Instants of one exchange's opening steps, seen from its plain stream: what
// a request's time to first token is made of on the client's side.
// `connected` is when the request began to be written on a ready connection
// (opened for it, or taken from the pool when `reused`), `written` when the
// whole request had gone to the socket, `head_read` when the first bytes of
// the answer were read (the response head, with the bench server). `request`
// is the request's bytes (head and body), valid during the call only.
struct ExchangeMarks {
  std::string_view request;
  bool reused = false;
  Clock::time_point connected;
  Clock::time_point written;
  Clock::time_point head_read;
};

// One socket read of a response, seen from the plain stream: the instant
// user space had the bytes (right after the read returned: what the client
// timed its pieces by before it took the kernel's stamps), the kernel's
// receive stamp of that read on the same clock (absent when the kernel gave
// none), and how many streamed pieces the read completed. `request` is what
// Switches::request_id made of the request the read answers.
struct ReadMark {
  std::int64_t request = -1;
  Clock::time_point user;
  std::optional<Clock::time_point> kernel;
  // The stamp as the kernel gave it (wall clock, ns since the epoch): equal
  // for reads served from one socket read, as TLS records of one are.
  std::optional<std::int64_t> wall_stamp_ns;
  std::uint32_t pieces = 0;
};

struct Switches {
  unsigned lanes = 0;       // 0: one per CPU the process may use, as make_client
  std::optional<int> hint;  // the lanes' event-loop hint, when not the client's own
  bool wait_then_read = false;
  // Plain connects complete through the event loop, behind the lane's queued
  // work, instead of going on at once when the kernel completed them.
  bool connect_waits = false;
  // Called on the lane once per request, after its first read.
  std::function<void(const ExchangeMarks&)> on_marks;
  // Called on the lane once per socket read of a response on a plain
  // connection; `request_id` names the request from its bytes, once per
  // request. Both or neither.
  std::function<std::int64_t(std::string_view request)> request_id;
  std::function<void(const ReadMark&)> on_read;
};

// A client built as make_client builds it, with the switches applied.
std::shared_ptr<generator::HttpClient> make_client(Switches switches);

}  // namespace bench::benchseam
