#include "receive_stamp.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace bench::receive_stamp {

Readings read_clocks() {
  // The pair is as exact as the time between its two readings. A thread
  // descheduled between them would shift the mapping by that pause, so the
  // monotonic clock is read again after the wall clock and a pair that took
  // longer than a few microseconds is taken once more.
  constexpr auto kTight = std::chrono::microseconds(20);
  Readings out;
  for (int attempt = 0; attempt < 3; ++attempt) {
    out.mono = Clock::now();
    out.wall = std::chrono::duration_cast<WallTime>(std::chrono::system_clock::now().time_since_epoch());
    if (Clock::now() - out.mono <= kTight) break;
  }
  return out;
}

namespace {

// A wall-clock stamp on the monotonic clock, from both clocks read together
// at `now`, kept within [floor, now.mono].
Clock::time_point mapped(WallTime stamp, Readings now, Clock::time_point floor) {
  // How long before the readings the kernel stamped. Negative only when the
  // wall clock was stepped back in between: then nothing is known beyond the
  // instant of the readings.
  const auto before = std::max(now.wall - stamp, WallTime{0});
  const auto instant = now.mono - std::chrono::duration_cast<Clock::duration>(before);
  // A wall clock stepped forward in between would put it before the floor.
  return std::min(std::max(instant, floor), now.mono);
}

}  // namespace

Received StampClock::on_read(std::optional<WallTime> stamp, Readings now) {
  if (!stamp) {
    floor_ = std::max(floor_, now.mono);
    return {now.mono, std::nullopt};
  }
  // The floor is the request's start, or the stream's previous arrival.
  const auto instant = mapped(*stamp, now, floor_);
  floor_ = instant;
  return {instant, now.mono - instant};
}

Clock::time_point sent_instant(const SentStamp& sent, Clock::time_point start) {
  return mapped(sent.stamp, sent.read_at, start);
}

std::uint16_t lag_bucket(Clock::duration lag) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(lag).count();
  if (ns < 64) return static_cast<std::uint16_t>(std::max<std::int64_t>(ns, 0));
  const auto v = static_cast<std::uint64_t>(ns);
  const int exponent = std::bit_width(v) - 1;  // 6 .. 62
  const auto sub = (v >> (exponent - 6)) & 63U;
  return static_cast<std::uint16_t>(64 + (exponent - 6) * 64 + static_cast<int>(sub));
}

double lag_bucket_middle_ns(std::uint16_t bucket) {
  if (bucket < 64) return bucket;
  const int exponent = (bucket - 64) / 64 + 6;
  const auto sub = static_cast<std::uint64_t>((bucket - 64) % 64);
  const double width = std::ldexp(1.0, exponent - 6);
  return static_cast<double>(64 + sub) * width + width / 2.0;
}

void ReadTally::add_pieces(std::uint32_t n) {
  if (n == 0) return;
  if (pieces_this_read_ == 0) {
    ++reads_;
    if (lag_) {
      lags_.push_back(lag_bucket(*lag_));
      max_lag_ = std::max(max_lag_, *lag_);
    } else {
      ++unstamped_;
    }
    coalesced_ += n - 1;
  } else {
    coalesced_ += n;
  }
  pieces_this_read_ += n;
  pieces_ += n;
}

namespace {

double to_ms(double ns) { return ns / 1e6; }

double ns_of(Clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

}  // namespace

double LagHistogram::value_at_ns(std::uint64_t k) const {
  // The k-th smallest lag (from 0): its bucket's middle, never above the
  // largest lag seen.
  const double max_ns = ns_of(max_);
  std::uint64_t seen = 0;
  for (std::size_t b = 0; b < counts_.size(); ++b) {
    seen += counts_[b];
    if (seen > k) return std::min(lag_bucket_middle_ns(static_cast<std::uint16_t>(b)), max_ns);
  }
  return max_ns;
}

std::optional<double> LagHistogram::percentile_ms(double p) const {
  if (values_ == 0) return std::nullopt;
  const double rank = p / 100.0 * static_cast<double>(values_ - 1);
  const auto lo = static_cast<std::uint64_t>(std::floor(rank));
  const auto hi = static_cast<std::uint64_t>(std::ceil(rank));
  const double a = value_at_ns(lo);
  const double b = hi == lo ? a : value_at_ns(hi);
  return to_ms(a + (b - a) * (rank - static_cast<double>(lo)));
}

std::optional<double> LagHistogram::max_ms() const {
  if (values_ == 0) return std::nullopt;
  return to_ms(ns_of(max_));
}

void PointTiming::merge(const ReadTally& tally) {
  counts_.reads += tally.reads_;
  counts_.unstamped_reads += tally.unstamped_;
  counts_.pieces += tally.pieces_;
  counts_.coalesced_pieces += tally.coalesced_;
  for (const auto bucket : tally.lags_) reads_.add(bucket);
  reads_.note_max(tally.max_lag_);
  if (tally.written_) {
    ++counts_.writes;
    if (tally.write_lag_) {
      writes_.add(lag_bucket(*tally.write_lag_));
      writes_.note_max(*tally.write_lag_);
    } else {
      ++counts_.unstamped_writes;
    }
  }
}

records::ReadTiming PointTiming::figures() const {
  records::ReadTiming out = counts_;
  out.lag_p50_ms = reads_.percentile_ms(50.0);
  out.lag_p99_ms = reads_.percentile_ms(99.0);
  out.lag_max_ms = reads_.max_ms();
  out.write_lag_p50_ms = writes_.percentile_ms(50.0);
  out.write_lag_p99_ms = writes_.percentile_ms(99.0);
  out.write_lag_max_ms = writes_.max_ms();
  return out;
}

}  // namespace bench::receive_stamp
