#pragma once
// The per-request records file (BENCH_RECORDS): one JSON line per request as
// soon as it ends and one per finished point, for analysis after the run.
// Lines are rendered on the thread that ends the request (never per token)
// and written by a thread of the recorder's own, so a slow disk never stalls
// a measurement; the queue between them is bounded.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ladder.hpp"
#include "records.hpp"

namespace bench::recorder {

using records::Clock;

// Where a request or a point belongs in the run.
struct PointTag {
  std::string phase;         // "ladder", "bisection" or "repeat"
  std::uint32_t index = 0;   // the point's number in measurement order, from 0
  std::uint32_t concurrency = 0;
  bool bisection = false;
};

// One request's line, without its line feed.
std::string request_line(const PointTag& tag, std::size_t request, const records::RequestSample& sample,
                         double start_ms);
// One point's line: the full summary as in the metrics blob, with its power.
std::string point_line(const PointTag& tag, const ladder::LadderPoint& point, double start_ms, double end_ms);

class Recorder {
 public:
  // Creates or truncates the file. The error is the system's text.
  static std::expected<std::unique_ptr<Recorder>, std::string> open(const std::string& path,
                                                                    Clock::time_point run_start,
                                                                    std::size_t max_queued_bytes = 64 << 20);
  ~Recorder();  // writes what is queued, then closes
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Thread-safe. Blocks only while the queue holds more than its bound.
  void request(const PointTag& tag, std::size_t request, const records::RequestSample& sample,
               Clock::time_point started_at);
  void point(const PointTag& tag, const ladder::LadderPoint& point, Clock::time_point start, Clock::time_point end);
  // Returns once every line queued so far is written and flushed to the file.
  void flush();

  [[nodiscard]] Clock::time_point run_start() const { return run_start_; }

 private:
  Recorder(std::FILE* file, Clock::time_point run_start, std::size_t max_queued_bytes);
  void push(std::string line);
  void write_loop();

  std::FILE* file_;
  Clock::time_point run_start_;
  std::size_t max_queued_bytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t pushed_ = 0;   // lines queued so far
  std::uint64_t written_ = 0;  // lines written and flushed so far
  bool closing_ = false;
  std::thread writer_;
};

}  // namespace bench::recorder
