#pragma once
// The per-request records file (BENCH_RECORDS): one JSON line per request as
// soon as it ends and one per finished point, for analysis after the run.
// Lines are rendered on the thread that ends the request (never per token)
// and written by a thread of the recorder's own, so a slow disk never stalls
// a measurement; the queue between them is bounded.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "jsonval.hpp"
#include "measured.hpp"
#include "records.hpp"

namespace bench::recorder {

using records::Clock;

// Where a request or a point belongs in the run.
struct PointTag {
  std::string phase;              // "ladder", "bisection", "repeat" or "rate"
  std::uint32_t index = 0;        // the point's number in measurement order, from 0
  std::uint32_t concurrency = 0;  // an open-loop point's in-flight cap
  bool bisection = false;
  std::optional<double> rate = {};  // open-loop points: the asked requests per second
};

// One request's line, without its line feed. A request of an open-loop point
// also carries its scheduled instant, its send lag and both latencies from
// the send.
std::string request_line(const PointTag& tag, std::size_t request, const records::RequestSample& sample,
                         double start_ms);
// One point's line: the full summary as in the metrics blob, with its power
// and `engine`, the engine's own figures (null when they are not read); an
// open-loop point's summary also holds its rate figures.
std::string point_line(const PointTag& tag, const measured::LadderPoint& point, double start_ms, double end_ms,
                       const Json& engine = Json(nullptr), const records::RateFigures* rate = nullptr);
// One sample of the engine's gauges during a point: `members` (its instant and
// figures) with the point's tag; "bisection" only on a bisection point's,
// "rate" only on a rate point's.
std::string engine_sample_line(const PointTag& tag, Json members);

// Where the lines go: the records file in a run, or a test's own sink, e.g.
// one that holds the writer to show the queue's bound.
class Sink {
 public:
  // Some of the lines did not go out.
  struct Failure {
    std::size_t lines_written = 0;  // whole lines written before it, from the start of the text given
    std::string reason;             // the system's text
  };
  virtual ~Sink() = default;
  // Writes whole lines, each ending in a line feed. After a failure the
  // recorder writes nothing more.
  virtual std::expected<void, Failure> write(std::string_view lines) = 0;
  // Once, after the last write. An error means lines written may still be lost.
  virtual std::expected<void, std::string> close() = 0;
};

class Recorder {
 public:
  // Creates or truncates the file. The error is the system's text.
  static std::expected<std::unique_ptr<Recorder>, std::string> open(const std::string& path,
                                                                    Clock::time_point run_start,
                                                                    std::size_t max_queued_bytes = 64 << 20);
  // Writes to `sink`; `name` names it in the notes on failed writes.
  static std::unique_ptr<Recorder> to_sink(std::unique_ptr<Sink> sink, std::string name, Clock::time_point run_start,
                                           std::size_t max_queued_bytes = 64 << 20);
  // Writes what is queued, then closes. Lines that could not be written are
  // counted on standard error.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Thread-safe. Blocks only while the queue holds more than its bound.
  void request(const PointTag& tag, std::size_t request, const records::RequestSample& sample,
               Clock::time_point started_at);
  void point(const PointTag& tag, const measured::LadderPoint& point, Clock::time_point start, Clock::time_point end,
             const Json& engine = Json(nullptr), const records::RateFigures* rate = nullptr);
  void engine_sample(const PointTag& tag, Json members);
  // Returns once every line queued so far is written (handed to the system)
  // or known to be lost.
  void flush();

  // What waits for the writer right now.
  struct Backlog {
    std::size_t queued_bytes = 0;
    std::size_t waiting_producers = 0;  // threads held back by the bound
  };
  [[nodiscard]] Backlog backlog();

  [[nodiscard]] Clock::time_point run_start() const { return run_start_; }

 private:
  Recorder(std::unique_ptr<Sink> sink, std::string name, Clock::time_point run_start, std::size_t max_queued_bytes);
  void push(std::string line);
  void write_loop();
  // Writes one batch; returns how many of its lines were lost.
  std::size_t write_batch(const std::deque<std::string>& batch);

  std::unique_ptr<Sink> sink_;
  std::string name_;
  Clock::time_point run_start_;
  std::size_t max_queued_bytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t waiting_ = 0;
  std::uint64_t pushed_ = 0;   // lines queued so far
  std::uint64_t handled_ = 0;  // lines written or lost so far
  std::uint64_t lost_ = 0;     // lines that did not reach the file
  bool closing_ = false;
  // Set by the writer alone: the first failure's text; nothing is written after it.
  std::optional<std::string> failure_;
  std::thread writer_;
};

}  // namespace bench::recorder
