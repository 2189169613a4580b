#pragma once
// Progress inside a point, for a person watching: live counts of the point's
// requests (fed by the lanes as requests start and end, never per token) and
// the status line drawn from them.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "records.hpp"

namespace bench::progress {

// How progress is shown: not at all, as one status line redrawn in place on a
// terminal, or as a plain line every ten seconds (for logs).
enum class Mode : std::uint8_t { off, live, plain };

struct Style {
  Mode mode = Mode::off;
  bool escapes = false;  // terminal control sequences (clear to end of line)
  bool color = false;    // bold and dim text
  friend bool operator==(const Style&, const Style&) = default;
};

// The style for the environment: BENCH_PROGRESS ("plain" or "off"), TERM
// ("dumb": no control sequences), NO_COLOR (set: no colour) and whether
// standard error is a terminal.
Style style_for(std::optional<std::string_view> bench_progress, std::optional<std::string_view> term, bool no_color,
                bool stderr_terminal);

// What a point is about to do.
struct Plan {
  std::string phase;
  std::uint32_t concurrency = 0;    // an open-loop point's in-flight cap
  std::uint32_t planned = 0;        // requests
  std::optional<double> rate = {};  // open-loop points: the asked requests per second
};

// The counts at one instant.
struct Snapshot {
  std::uint64_t started = 0;
  std::uint64_t finished = 0;
  std::uint64_t failed = 0;
  std::uint64_t tokens = 0;
  std::optional<double> ttft_p50_ms;  // within about 2.5 %
};

// Counts a point's requests. Thread-safe: lanes update, the display reads.
class Counter final : public records::PointObserver {
 public:
  void started(std::size_t index) override;
  void finished(std::size_t index, const records::RequestSample& sample,
                records::Clock::time_point started_at) override;
  [[nodiscard]] Snapshot snapshot() const;

 private:
  // TTFT in geometric buckets of 5 % from 0.01 ms: the median of any number
  // of requests in fixed memory.
  static constexpr std::size_t kBuckets = 420;
  std::atomic<std::uint64_t> started_{0};
  std::atomic<std::uint64_t> finished_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::atomic<std::uint64_t> tokens_{0};
  std::array<std::atomic<std::uint32_t>, kBuckets> ttft_{};
};

// The status text: phase, concurrency (an open-loop point: its rate),
// requests done / planned, in flight,
// failed, elapsed, an estimate of the time left, output tokens per second so
// far and the running TTFT median.
std::string status_text(const Plan& plan, const Snapshot& now, double elapsed_s, bool color);

// "1m05s", "42s", "2h03m".
std::string duration_text(double seconds);

// The status line of a point on standard error while it runs: redrawn in
// place four times a second on a terminal, or a plain line every ten seconds
// with BENCH_PROGRESS=plain. It only reads the counts, on the executor's thread.
class StatusLine {
 public:
  StatusLine(boost::asio::any_io_executor executor, Style style, Plan plan, const Counter& counter);
  ~StatusLine() { stop(); }
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // Stops redrawing and clears the line, so the next line starts clean.
  void stop();

 private:
  struct State;
  static boost::asio::awaitable<void> loop(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
};

}  // namespace bench::progress
