#pragma once
// A point's statistics from its requests' samples: the summary that is
// reported, the failed requests by cause, and an open-loop point's rate
// figures; and the one adjustment an open-loop sample gets, its latencies
// counted from its scheduled instant. Pure arithmetic over samples.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "records.hpp"
#include "suite/v2/mod.hpp"

namespace bench::point_stats {

// A request is good for goodput when its TTFT and TPOT are within these.
inline constexpr double kGoodTtftMs = suite::v2::kSloTtftMs;
inline constexpr double kGoodTpotMs = suite::v2::kSloItlMs;

// The point's summary.
records::PointSummary reduce_point(std::span<const records::RequestSample> samples, std::uint32_t num_prompts,
                                   double duration_s);

// The failed samples grouped by cause and text, most frequent first (equal
// counts in order of first occurrence); groups beyond `max_listed` are only counted.
inline constexpr std::size_t kListedCauses = 8;
records::FailureBreakdown failure_breakdown(std::span<const records::RequestSample> samples,
                                            std::size_t max_listed = kListedCauses);

// An open-loop request sent `lag_ms` after its scheduled instant: a request
// that waited to be sent waited as a user's would, so the wait belongs to its
// TTFT and end-to-end time. The figures from the send are kept beside them;
// TPOT and the gaps do not move.
void from_schedule(records::RequestSample& sample, double lag_ms);

// What the open-loop dispatcher counted of its sends.
struct Sends {
  std::uint32_t sent = 0;
  std::uint32_t cap_waits = 0;
  std::uint32_t peak_in_flight = 0;
  // Seconds from the first send to the last; absent below two sends.
  std::optional<double> first_to_last_s;
};
// An open-loop point's rate figures: its sends, the rate the engine saw (the
// gaps between the first and the last send, per second) and the 99th
// percentile of the samples' send lag.
records::RateFigures rate_figures(const Sends& sends, std::span<const records::RequestSample> samples);

}  // namespace bench::point_stats
