#pragma once
// The engine seam: everything the phases ask of the engine (`Runner`). The
// run uses the HTTP client's implementation (`http_runner::HttpRunner`);
// tests script the answers and so decide every phase in milliseconds without
// a network.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "arrivals.hpp"
#include "engine_watch.hpp"
#include "error.hpp"
#include "records.hpp"

namespace bench::engine_seam {

class Runner {
 public:
  virtual ~Runner() = default;
  // The throw-away requests before the probe; never fails.
  virtual boost::asio::awaitable<void> warmup() = 0;
  // The probe request: a result, nothing measurable, or an error that ends the run.
  virtual boost::asio::awaitable<Result<std::optional<records::ProbeResult>>> probe(double cap_ms,
                                                                                    std::uint32_t max_tokens) = 0;
  // One closed-loop point; never fails (failed requests show in the summary,
  // and their causes beside it). The observer, when given, hears of every
  // request as it starts and ends.
  virtual boost::asio::awaitable<records::PointResult> run_point(std::uint32_t concurrency, std::uint32_t num_prompts,
                                                                 records::PointObserver* observer) = 0;
  // One open-loop point: request i (prompt i, from the first again when the
  // corpus runs out) is sent at schedule.offsets[i] after the point's start,
  // whatever is still in flight, with at most `max_in_flight` in flight; never
  // fails. Latencies are taken from the scheduled instants.
  virtual boost::asio::awaitable<records::PointResult> run_rate_point(const arrivals::Schedule& schedule,
                                                                      std::uint32_t max_in_flight,
                                                                      records::PointObserver* observer) = 0;
  // The body of a GET of `path` below the engine's base URL, whatever the
  // status; absent when no whole response arrives.
  virtual boost::asio::awaitable<std::optional<std::string>> get(std::string path) = 0;
  // The engine's metrics page read beside a point: on a connection of its own,
  // never a point's, within `limit`; absent when no whole answer came in
  // time. Without an override there never is one.
  virtual boost::asio::awaitable<std::optional<engine_watch::Page>> metrics_page(std::chrono::milliseconds limit);
  // Whether the run was stopped: from then on every answer is cut short and
  // the phases write nothing more.
  [[nodiscard]] virtual bool interrupted() const { return false; }
};

}  // namespace bench::engine_seam
