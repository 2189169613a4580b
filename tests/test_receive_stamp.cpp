// A read's arrival from the kernel's wall-clock stamp, mapped to the run's
// clock with scripted clock readings; the fallback without a stamp; the
// per-request tally and the point's lag figures against exact percentiles.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receive_stamp.hpp"
#include "jsonval.hpp"

namespace bench::receive_stamp {
namespace {

using namespace std::chrono_literals;

// Scripted instants: the run's clock from an arbitrary zero, the wall clock
// far from it, as in a real process.
Clock::time_point mono(std::chrono::microseconds t) { return Clock::time_point(t); }
constexpr WallTime kWall0 = std::chrono::hours(24 * 365 * 50);

struct ScriptedRead {
  std::optional<std::chrono::microseconds> stamp;  // on the wall clock, from kWall0
  std::chrono::microseconds mono_now;              // readings when processed
  std::chrono::microseconds wall_now;
  std::chrono::microseconds arrival;               // expected, on the run's clock
  std::optional<std::chrono::microseconds> lag;    // expected; absent = unstamped
};

struct Case {
  std::string name;
  std::chrono::microseconds not_before;
  std::vector<ScriptedRead> reads;
};

TEST(StampClock, MapsEachReadWithItsOwnReadingsAndKeepsArrivalsInOrder) {
  // The wall clock runs 1 s ahead of the run's clock's zero unless a case steps it.
  const std::vector<Case> cases = {
      {"stamped reads take the kernel's time; the lag is the wait before processing",
       0us,
       {{1'000'000us + 5000us, 7000us, 1'000'000us + 9000us, 3000us, 4000us},
        {1'000'000us + 9500us, 9600us, 1'000'000us + 9600us, 9500us, 100us}}},
      {"no stamp: the processing instant, no lag",
       0us,
       {{std::nullopt, 7000us, 1'000'000us + 7000us, 7000us, std::nullopt}}},
      {"a wall-clock step between two reads moves neither arrival",
       0us,
       {{1'000'000us + 4000us, 5000us, 1'000'000us + 5000us, 4000us, 1000us},
        // stepped 10 s forward before the second read was stamped
        {11'000'000us + 8000us, 9000us, 11'000'000us + 9000us, 8000us, 1000us}}},
      {"a wall-clock step back between stamp and processing: processing instant, lag 0",
       0us,
       {{1'000'000us + 9000us, 6000us, 1'000'000us + 6000us - 500us, 6000us, 0us}}},
      {"a step forward between stamp and processing cannot put the arrival before the request",
       2000us,
       {{1'000'000us + 5000us, 6000us, 3'601'000'000us + 6000us, 2000us, 4000us}}},
      {"an arrival never precedes the stream's previous one",
       0us,
       {{1'000'000us + 5000us, 6000us, 1'000'000us + 6000us, 5000us, 1000us},
        // the wall clock stepped 3 ms forward in between
        {1'000'000us + 6000us, 7000us, 1'000'000us + 10'000us, 5000us, 2000us}}},
      {"an unstamped read moves the floor for the stamped one after it",
       0us,
       {{std::nullopt, 6000us, 1'000'000us + 6000us, 6000us, std::nullopt},
        {1'000'000us + 5500us, 7000us, 1'000'000us + 7000us, 6000us, 1000us}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StampClock clock(mono(c.not_before));
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      const auto& r = c.reads[i];
      std::optional<WallTime> stamp;
      if (r.stamp) stamp = kWall0 + *r.stamp;
      const auto got = clock.on_read(stamp, Readings{mono(r.mono_now), kWall0 + r.wall_now});
      EXPECT_EQ(got.instant, mono(r.arrival)) << "read " << i;
      ASSERT_EQ(got.lag.has_value(), r.lag.has_value()) << "read " << i;
      if (r.lag) {
        EXPECT_EQ(*got.lag, *r.lag) << "read " << i;
      }
    }
  }
}

// A request's transmit stamp, mapped with the clocks read when it was taken,
// kept between the request's start and that instant.
TEST(SentInstant, MapsTheStampAndKeepsItBetweenStartAndTaking) {
  struct Row {
    std::string name;
    std::chrono::microseconds stamp;     // on the wall clock, from kWall0
    std::chrono::microseconds mono_now;  // readings when the stamp was taken
    std::chrono::microseconds wall_now;
    std::chrono::microseconds start;
    std::chrono::microseconds expected;
  };
  const std::vector<Row> rows = {
      {"3 ms before it was taken", 1'005'000us, 8000us, 1'008'000us, 4000us, 5000us},
      {"the wall clock stepped back after the stamp: the taking instant", 1'009'000us, 6000us, 1'005'000us, 4000us,
       6000us},
      {"stepped forward after the stamp: never before the start", 1'005'000us, 6000us, 3'601'006'000us, 4000us, 4000us},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const SentStamp sent{kWall0 + r.stamp, Readings{mono(r.mono_now), kWall0 + r.wall_now}};
    EXPECT_EQ(sent_instant(sent, mono(r.start)), mono(r.expected));
  }
}

TEST(StampClock, RealClocksAreReadTogether) {
  // The run's clock and the wall clock advance together between two pairs.
  const auto a = read_clocks();
  const auto b = read_clocks();
  const auto mono_step = b.mono - a.mono;
  const auto wall_step = b.wall - a.wall;
  EXPECT_GE(mono_step, Clock::duration::zero());
  EXPECT_LT(std::chrono::abs(std::chrono::duration_cast<std::chrono::nanoseconds>(mono_step) - wall_step), 1ms);
}

TEST(ReadTally, CountsReadsWithPiecesUnstampedReadsAndCoalescedPieces) {
  ReadTally t;
  t.begin_read({mono(10us), 2000us});
  t.add_pieces(0);  // a read that completed no piece (a partial line) is not counted
  t.begin_read({mono(20us), 1000us});
  t.add_pieces(3);  // three pieces in one read: two came with an earlier one
  t.add_pieces(2);  // the same read's bytes handed over in a second step
  t.begin_read({mono(30us), std::nullopt});
  t.add_pieces(1);
  t.begin_read({mono(40us), 500us});
  t.add_pieces(1);
  EXPECT_EQ(t.reads(), 3u);
  EXPECT_EQ(t.unstamped_reads(), 1u);
  EXPECT_EQ(t.pieces(), 7u);
  EXPECT_EQ(t.coalesced_pieces(), 4u);

  PointTiming point;
  point.merge(t);
  const auto f = point.figures();
  EXPECT_EQ(f.reads, 3u);
  EXPECT_EQ(f.unstamped_reads, 1u);
  EXPECT_EQ(f.pieces, 7u);
  EXPECT_EQ(f.coalesced_pieces, 4u);
  EXPECT_DOUBLE_EQ(*f.unstamped_share(), 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(*f.coalesced_share(), 4.0 / 7.0);
  // Two stamped reads (1 ms, 0.5 ms): the maximum is exact, the rest within a bucket.
  EXPECT_DOUBLE_EQ(*f.lag_max_ms, 1.0);
  EXPECT_NEAR(*f.lag_p50_ms, 0.75, 0.75 * 0.01);
}

// Several reads can carry one stamp: TLS records decrypted from bytes one
// socket read brought, or a segment larger than the buffer. Their pieces came
// in together with the first read's, whatever the number of reads.
TEST(ReadTally, ReadsWithTheStampOfTheReadBeforeContinueIt) {
  using WallTime = bench::receive_stamp::WallTime;
  ReadTally t;
  t.begin_read({mono(10us), 100us}, WallTime{5000});
  t.add_pieces(1);
  t.begin_read({mono(20us), 110us}, WallTime{5000});  // the next record of the same bytes
  t.add_pieces(1);
  t.begin_read({mono(30us), 120us}, WallTime{5000});
  t.add_pieces(2);
  t.begin_read({mono(40us), 100us}, WallTime{9000});  // new bytes
  t.add_pieces(1);
  t.begin_read({mono(50us), 100us}, WallTime{9000});  // more of those bytes, with no whole piece
  t.begin_read({mono(60us), 100us}, WallTime{12000});
  t.add_pieces(0);
  t.begin_read({mono(70us), 100us}, WallTime{12000});  // the read before completed nothing: this one counts
  t.add_pieces(1);
  EXPECT_EQ(t.reads(), 3u);
  EXPECT_EQ(t.pieces(), 6u);
  EXPECT_EQ(t.coalesced_pieces(), 3u);
}

// Writes are the requests written whole, one per tally; a write without a
// stamp is counted and has no lag; reads and writes keep their own figures.
TEST(PointTiming, WritesCountedApartFromReads) {
  PointTiming point;
  ReadTally stamped;
  stamped.on_write(2ms);
  stamped.begin_read({mono(1us), 7ms});
  stamped.add_pieces(1);
  ReadTally resent;  // a request sent again counts its last attempt only
  resent.on_write(std::nullopt);
  resent.on_write(4ms);
  ReadTally unstamped;
  unstamped.on_write(std::nullopt);
  ReadTally unwritten;  // failed before its last byte was written
  for (const auto* t : {&stamped, &resent, &unstamped, &unwritten}) point.merge(*t);
  const auto f = point.figures();
  EXPECT_EQ(f.writes, 3u);
  EXPECT_EQ(f.unstamped_writes, 1u);
  EXPECT_DOUBLE_EQ(*f.write_lag_max_ms, 4.0);
  EXPECT_NEAR(*f.write_lag_p50_ms, 3.0, 0.03);
  EXPECT_DOUBLE_EQ(*f.lag_max_ms, 7.0);
  EXPECT_EQ(f.reads, 1u);

  PointTiming none;
  none.merge(unstamped);
  const auto g = none.figures();
  EXPECT_EQ(g.writes, 1u);
  EXPECT_EQ(g.unstamped_writes, 1u);
  EXPECT_FALSE(g.write_lag_p50_ms || g.write_lag_p99_ms || g.write_lag_max_ms);
}

TEST(PointTiming, FiguresAbsentWithoutReadsOrStamps) {
  PointTiming empty;
  const auto none = empty.figures();
  EXPECT_EQ(none, records::ReadTiming{});
  EXPECT_FALSE(none.unstamped_share());
  EXPECT_FALSE(none.coalesced_share());

  ReadTally unstamped;
  unstamped.begin_read({mono(1us), std::nullopt});
  unstamped.add_pieces(2);
  PointTiming point;
  point.merge(unstamped);
  const auto f = point.figures();
  EXPECT_EQ(f.reads, 1u);
  EXPECT_DOUBLE_EQ(*f.unstamped_share(), 1.0);
  EXPECT_FALSE(f.lag_p50_ms);
  EXPECT_FALSE(f.lag_p99_ms);
  EXPECT_FALSE(f.lag_max_ms);
}

TEST(PointTiming, BucketsHoldEveryLagWithinOnePercent) {
  // Every power of two and the values around it, up to about 290 years.
  for (int e = 0; e < 63; ++e) {
    for (const std::int64_t d : {-1, 0, 1}) {
      const std::int64_t v = (std::int64_t{1} << e) + d;
      if (v < 0 || (e == 62 && d == 1)) continue;
      const auto bucket = lag_bucket(std::chrono::nanoseconds(v));
      ASSERT_LT(bucket, kLagBuckets) << v;
      const double middle = lag_bucket_middle_ns(bucket);
      EXPECT_LE(std::abs(middle - static_cast<double>(v)), 0.01 * static_cast<double>(v) + 0.5) << v;
    }
  }
}

TEST(PointTiming, QuantilesOfManyRequestsMatchExactOnesWithinOnePercent) {
  // Lags from microseconds to seconds, spread over many requests' tallies.
  std::mt19937_64 rng(7);
  std::lognormal_distribution<double> lag_ms(0.0, 2.0);
  PointTiming point;
  std::vector<double> all, writes;
  for (int request = 0; request < 200; ++request) {
    ReadTally t;
    const auto write =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(lag_ms(rng)));
    writes.push_back(std::chrono::duration<double, std::milli>(write).count());
    t.on_write(write);
    for (int read = 0; read < 500; ++read) {
      const double ms = lag_ms(rng);
      const auto lag = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
      all.push_back(std::chrono::duration<double, std::milli>(lag).count());
      t.begin_read({mono(0us), lag});
      t.add_pieces(1);
    }
    point.merge(t);
  }
  const auto f = point.figures();
  EXPECT_EQ(f.reads, all.size());
  EXPECT_EQ(f.coalesced_pieces, 0u);
  const double p50 = *jsonval::percentile(all, 50.0);
  const double p99 = *jsonval::percentile(all, 99.0);
  const double max = *std::max_element(all.begin(), all.end());
  EXPECT_NEAR(*f.lag_p50_ms, p50, 0.01 * p50);
  EXPECT_NEAR(*f.lag_p99_ms, p99, 0.01 * p99);
  EXPECT_DOUBLE_EQ(*f.lag_max_ms, max);
  // The write lags, one per request, the same way.
  EXPECT_EQ(f.writes, writes.size());
  const double w50 = *jsonval::percentile(writes, 50.0);
  const double w99 = *jsonval::percentile(writes, 99.0);
  EXPECT_NEAR(*f.write_lag_p50_ms, w50, 0.01 * w50);
  EXPECT_NEAR(*f.write_lag_p99_ms, w99, 0.01 * w99);
  EXPECT_DOUBLE_EQ(*f.write_lag_max_ms, *std::max_element(writes.begin(), writes.end()));
}

}  // namespace
}  // namespace bench::receive_stamp
