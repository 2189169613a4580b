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

Received StampClock::on_read(std::optional<WallTime> stamp, Readings now) {
  if (!stamp) {
    floor_ = std::max(floor_, now.mono);
    return {now.mono, std::nullopt};
  }
  // How long before the readings the kernel stamped the read. Negative only
  // when the wall clock was stepped back in between: then nothing is known
  // beyond the processing instant.
  const auto before = std::max(now.wall - *stamp, WallTime{0});
  auto instant = now.mono - std::chrono::duration_cast<Clock::duration>(before);
  // A wall clock stepped forward in between would put the arrival before the
  // request or before the stream's previous read.
  instant = std::min(std::max(instant, floor_), now.mono);
  floor_ = instant;
  return {instant, now.mono - instant};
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

void PointTiming::merge(const ReadTally& tally) {
  counts_.reads += tally.reads_;
  counts_.unstamped_reads += tally.unstamped_;
  counts_.pieces += tally.pieces_;
  counts_.coalesced_pieces += tally.coalesced_;
  for (const auto bucket : tally.lags_) ++histogram_[bucket];
  stamped_ += tally.lags_.size();
  max_lag_ = std::max(max_lag_, tally.max_lag_);
}

namespace {

double to_ms(double ns) { return ns / 1e6; }

}  // namespace

records::ReadTiming PointTiming::figures() const {
  records::ReadTiming out = counts_;
  if (stamped_ == 0) return out;
  const double max_ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(max_lag_).count());
  // The value of the k-th smallest lag (from 0): its bucket's middle, never
  // above the largest lag seen.
  const auto value_at = [&](std::uint64_t k) {
    std::uint64_t seen = 0;
    for (std::size_t b = 0; b < histogram_.size(); ++b) {
      seen += histogram_[b];
      if (seen > k) return std::min(lag_bucket_middle_ns(static_cast<std::uint16_t>(b)), max_ns);
    }
    return max_ns;
  };
  // Linear between the two nearest ranks, as the point's other percentiles.
  const auto percentile = [&](double p) {
    const double rank = p / 100.0 * static_cast<double>(stamped_ - 1);
    const auto lo = static_cast<std::uint64_t>(std::floor(rank));
    const auto hi = static_cast<std::uint64_t>(std::ceil(rank));
    const double a = value_at(lo);
    const double b = hi == lo ? a : value_at(hi);
    return to_ms(a + (b - a) * (rank - static_cast<double>(lo)));
  };
  out.lag_p50_ms = percentile(50.0);
  out.lag_p99_ms = percentile(99.0);
  out.lag_max_ms = to_ms(max_ns);
  return out;
}

}  // namespace bench::receive_stamp
