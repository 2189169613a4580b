#pragma once
// Receive stamps: when the bytes of a socket read arrived, by the kernel's
// stamp, and how late the harness was to process them. The kernel stamps each received segment on the wall clock;
// the measurement runs on the monotonic clock. Each read is mapped on its own,
// from both clocks read together when the read is processed, so a step or
// slew of the wall clock between reads moves no duration. Also the per-point
// figures of that lateness (lag), of reads that came without a stamp and of
// pieces that arrived together in one read. The send side is mapped alike:
// the kernel's transmit stamp of a request's last byte gives the instant it
// left, and its distance from the request's start is the harness's write lag.
// Pure: no sockets, no event loop; the socket side hands in the stamp, tests a script.

#include <algorithm>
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

// The kernel's transmit stamp of a request's last byte, with both clocks as
// they were read when the stamp was taken from the socket.
struct SentStamp {
  WallTime stamp{0};
  Readings read_at;
};

// When a request's last byte left, on the monotonic clock: its transmit stamp
// mapped as a receive stamp is, from the clocks read with it, and kept
// between the request's start and the instant the stamp was taken (a wall
// clock stepped in between cannot put it elsewhere; stepped back, the stamp
// says nothing and the instant it was taken stands in).
Clock::time_point sent_instant(const SentStamp& sent, Clock::time_point start);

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
  // The request was written whole; `lag` is from its start to the kernel's
  // transmit stamp of its last byte, absent when no stamp came. Once per
  // request (a request sent again counts its last attempt's write).
  void on_write(std::optional<Clock::duration> lag) {
    written_ = true;
    write_lag_ = lag;
  }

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
  bool written_ = false;
  std::optional<Clock::duration> write_lag_;
  // The bucket of each stamped read's lag: two bytes per read, merged into
  // the point's histogram when the request ends.
  std::vector<std::uint16_t> lags_;
};

// Lags counted into the buckets above: p50 and p99 within a bucket, the
// maximum exact, in fixed memory whatever the number of values.
class LagHistogram {
 public:
  LagHistogram() : counts_(kLagBuckets, 0) {}
  void add(std::uint16_t bucket, std::uint64_t n = 1) {
    counts_[bucket] += n;
    values_ += n;
  }
  void note_max(Clock::duration lag) { max_ = std::max(max_, lag); }
  // The percentile in milliseconds, linear between the two nearest ranks as
  // the point's other percentiles; absent without a value.
  [[nodiscard]] std::optional<double> percentile_ms(double p) const;
  [[nodiscard]] std::optional<double> max_ms() const;

 private:
  [[nodiscard]] double value_at_ns(std::uint64_t k) const;
  std::vector<std::uint64_t> counts_;
  std::uint64_t values_ = 0;
  Clock::duration max_{0};
};

// A point's reads and writes: the requests' tallies merged as they end. Its
// memory is fixed whatever the number of reads.
class PointTiming {
 public:
  void merge(const ReadTally& tally);
  [[nodiscard]] records::ReadTiming figures() const;

 private:
  LagHistogram reads_;
  LagHistogram writes_;
  records::ReadTiming counts_;
};

}  // namespace bench::receive_stamp
