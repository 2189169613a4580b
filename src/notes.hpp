#pragma once
// The operator's notes on a point: why its requests failed, how its short
// streams ended, how its bytes were read, since when the engine has been out
// of reach, and what an interrupted run had measured. Text only; whether and
// where it is shown is the console's business.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "measured.hpp"
#include "records.hpp"

namespace bench::notes {

using records::Clock;

// A failure's text for the operator, with what to do about it where that is known.
std::string describe_failure(records::FailureCause cause, std::string_view text);

// The breakdown as lines for the operator: the failed requests, e.g. "75 × connection
// refused (127.0.0.1:1)", then the ok requests whose stream ended short, e.g.
// "512 streams cut short (about 153 of 256 tokens)" (the mean tokens got, and
// what was asked, or its mean with "on average" when the requests asked differently),
// and last those that ended cleanly but early, with the likely cause.
std::vector<std::string> failure_lines(const records::FailureBreakdown& breakdown);

// How a point's bytes were read, for the operator: one line with the lag's
// p50/p99/max and the shares of unstamped reads and coalesced pieces, then a
// warning in plain words when the lag's p99 passes kTimingLagWarnMs or the
// coalesced pieces pass kTimingCoalescedWarnShare (nothing for a point that
// read no piece). Then how its requests were sent: one line with the write
// lag's p50/p99/max (from each request's start to the kernel's stamp of its
// last byte leaving) and the share of writes without a stamp, and a warning
// when that p99 passes kTimingLagWarnMs (nothing for a point that wrote no
// request whole).
inline constexpr double kTimingLagWarnMs = 5.0;
inline constexpr double kTimingCoalescedWarnShare = 0.05;
std::vector<std::string> timing_lines(const records::ReadTiming& timing);

// A rate as the notes show it: 12.5, 0.25, 1e+03 beyond six digits.
std::string rate_text(double rate);

// What an interrupted run had measured: one line per kept point (phase,
// concurrency or rate, completed/prompts, TTFT p50/p99, TPOT p99, output tok/s).
std::vector<std::string> interruption_summary(std::span<const measured::LadderPoint> points,
                                              std::span<const measured::RatePoint> rate_points = {});

// The point's requests sent again on a fresh connection, in plain words:
// "12 requests were sent again on a fresh connection: ..."; absent for none.
std::optional<std::string> resend_line(std::uint64_t resends);

// The point's energy against what it delivered, e.g. "energy 41.3 kJ (GPU
// energy counters): 0.516 J per output token, 51.2 J per good request (806
// good requests, 19.5 per kJ)"; an estimate from the sampled power says so.
// Absent when the point has no energy figure.
std::optional<std::string> energy_line(const measured::LadderPoint& point);

// "engine unreachable since 12.4 s into the run".
std::string unreachable_line(double since_s);

// Whether a failure says the engine is not there at all: refused, or no route.
bool out_of_reach(records::FailureCause cause);

// Since when the engine has been out of reach: the start of the earliest
// request refused or unreachable that no later-started request contradicts
// (an ok one, or any HTTP answer); absent while the engine answers. Told of
// every ended request, from any thread.
class OutageClock {
 public:
  void finished(const records::RequestSample& sample, Clock::time_point started_at);
  [[nodiscard]] std::optional<Clock::time_point> since() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> since_;
  std::optional<Clock::time_point> last_answer_;  // start of the latest request the engine answered
};

}  // namespace bench::notes
