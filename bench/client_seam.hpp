#pragma once
// The client's switches that only benchmarks use, built on its seam
// (generator::ClientSeam): another event-loop hint for the lanes, the plain
// read path that waits for readability and then reads once, and instants of
// each exchange's opening steps. The harness's client has none of them.

#include <chrono>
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

struct Switches {
  unsigned lanes = 0;       // 0: one per CPU the process may use, as make_client
  std::optional<int> hint;  // the lanes' event-loop hint, when not the client's own
  bool wait_then_read = false;
  // Called on the lane once per request, after its first read.
  std::function<void(const ExchangeMarks&)> on_marks;
};

// A client built as make_client builds it, with the switches applied.
std::shared_ptr<generator::HttpClient> make_client(Switches switches);

}  // namespace bench::benchseam
