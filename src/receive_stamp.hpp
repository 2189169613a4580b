#pragma once
// Receive stamps: when the bytes of a socket read arrived, by the kernel's
// stamp, and how late the harness was to process them. The kernel stamps each received segment on the wall clock;
// the measurement runs on the monotonic clock. Each read is mapped on its own,
// from both clocks read together when the read is processed, so a step or
// slew of the wall clock between reads moves no duration. Also the per-point
// figures of that lateness (lag), of reads that came without a stamp and of
// pieces that arrived together in one read. Pure: no sockets, no event loop;
// the socket side hands in the stamp, tests a script.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "records.hpp"

namespace bench::receive_stamp {

using records::Clock;

// An instant on the wall clock (the kernel's stamps are on it): nanoseconds
// since the epoch.
using WallTime = std::chrono::nanoseconds;

// Both clocks, read one right after the other.
struct Readings {
  Clock::time_point mono;
  WallTime wall{0};
};

// The clocks now: the monotonic one, then the wall clock, read within a few
// microseconds of each other.
Readings read_clocks();

// When a read's bytes were received, on the monotonic clock. `lag` (how long
// before the processing instant they arrived) is absent when the read had no
// stamp and the processing instant stands in for it.
struct Received {
  Clock::time_point instant;
  std::optional<Clock::duration> lag;
};

// The receive instants of one stream's reads. One is never earlier than the
// floor (the request's start: the engine cannot answer before it) nor than
// the stream's previous arrival, and never later than its processing instant,
// whatever the wall clock did between the stamp and the readings.
class StampClock {
 public:
  explicit StampClock(Clock::time_point not_before) : floor_(not_before) {}
  // One read processed at `now`, with the kernel's stamp of its last segment
  // when one came.
  Received on_read(std::optional<WallTime> stamp, Readings now);

 private:
  Clock::time_point floor_;
};

// Lag values in buckets whose width is at most 1/64 of their lower bound, so
// a bucket's middle is within 0.8 % of any value in it; values below 64 ns
// are kept exactly. Indices fit 16 bits.
inline constexpr std::size_t kLagBuckets = 64 + 57 * 64;
std::uint16_t lag_bucket(Clock::duration lag);
// The middle of a bucket, in nanoseconds.
double lag_bucket_middle_ns(std::uint16_t bucket);

// One request's reads, taken on its own coroutine: no lock on the way. Call
// begin_read for every socket read, then add_pieces for the pieces its bytes
// completed (also when they are handed over in several steps).
class ReadTally {
 public:
  // `stamp` is the kernel's stamp the read came with. A read with the same
  // stamp as the read before it, which completed pieces, took more bytes of
  // that same arrival: a TLS record decrypted from bytes the socket had
  // already handed over, or the rest of a segment that did not fit the
  // buffer. Its pieces arrived together with the earlier ones, so they count
  // as coalesced and the read is not counted again.
  void begin_read(const Received& received, std::optional<WallTime> stamp = std::nullopt) {
    if (stamp && stamp == last_stamp_ && pieces_this_read_ > 0) return;
    last_stamp_ = stamp;
    lag_ = received.lag;
    pieces_this_read_ = 0;
  }
  void add_pieces(std::uint32_t n);

  [[nodiscard]] std::uint64_t reads() const { return reads_; }
  [[nodiscard]] std::uint64_t unstamped_reads() const { return unstamped_; }
  [[nodiscard]] std::uint64_t pieces() const { return pieces_; }
  [[nodiscard]] std::uint64_t coalesced_pieces() const { return coalesced_; }

 private:
  friend class PointTiming;
  std::optional<Clock::duration> lag_;
  std::optional<WallTime> last_stamp_;
  std::uint32_t pieces_this_read_ = 0;
  std::uint64_t reads_ = 0;
  std::uint64_t unstamped_ = 0;
  std::uint64_t pieces_ = 0;
  std::uint64_t coalesced_ = 0;
  Clock::duration max_lag_{0};
  // The bucket of each stamped read's lag: two bytes per read, merged into
  // the point's histogram when the request ends.
  std::vector<std::uint16_t> lags_;
};

// A point's reads: the requests' tallies merged as they end. Its memory is
// fixed whatever the number of reads.
class PointTiming {
 public:
  PointTiming() : histogram_(kLagBuckets, 0) {}
  void merge(const ReadTally& tally);
  [[nodiscard]] records::ReadTiming figures() const;

 private:
  std::vector<std::uint64_t> histogram_;
  std::uint64_t stamped_ = 0;
  records::ReadTiming counts_;
  Clock::duration max_lag_{0};
};

}  // namespace bench::receive_stamp
