// Arrival schedules: the exact instants a job's rate points send at, which
// must not depend on the machine or its C library, and the request counts.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "arrivals.hpp"
#include "suite/v2/mod.hpp"

namespace bench::arrivals {
namespace {

using std::chrono::nanoseconds;

std::vector<std::int64_t> first(const Schedule& schedule, std::size_t count) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < count && i < schedule.offsets.size(); ++i) out.push_back(schedule.offsets[i].count());
  return out;
}

// The goldens are whole nanoseconds. Every gap below lies at least 0.05 ns
// away from a rounding boundary before it is rounded, far beyond any
// last-place difference of ln between C libraries, so they hold everywhere.
TEST(ArrivalSchedule, SameInstantsOnEveryMachine) {
  const auto poisson = schedule(Process::poisson, 12.0, 75, suite::v2::kSuiteSeed);
  EXPECT_EQ(poisson.rate, 12.0);
  ASSERT_EQ(poisson.offsets.size(), 900u);
  EXPECT_EQ(first(poisson, 6), (std::vector<std::int64_t>{0, 78155048, 161265833, 169968454, 178312237, 346883847}));
  EXPECT_EQ(poisson.offsets.back().count(), 75507970576);

  const auto fast = schedule(Process::poisson, 1000.0, 75, suite::v2::kSuiteSeed);
  ASSERT_EQ(fast.offsets.size(), 75000u);
  EXPECT_EQ(first(fast, 6), (std::vector<std::int64_t>{0, 1032693, 2266595, 3927881, 5068751, 5687624}));

  const auto constant = schedule(Process::constant, 12.0, 75, suite::v2::kSuiteSeed);
  ASSERT_EQ(constant.offsets.size(), 900u);
  EXPECT_EQ(first(constant, 4), (std::vector<std::int64_t>{0, 83333333, 166666667, 250000000}));
  EXPECT_EQ(constant.offsets.back().count(), 74916666667);
}

// Another seed or another rate draws other gaps; the same inputs, the same gaps.
TEST(ArrivalSchedule, SeedAndRateChooseTheDraws) {
  const auto a = schedule(Process::poisson, 12.0, 10, 1);
  EXPECT_EQ(a.offsets, schedule(Process::poisson, 12.0, 10, 1).offsets);
  EXPECT_NE(first(a, 5), first(schedule(Process::poisson, 12.0, 10, 2), 5));
  EXPECT_NE(seed_for(12.0, 1), seed_for(12.5, 1));
}

// A Poisson schedule keeps its rate: the mean gap over many requests lies
// near 1/rate, and the instants never go backwards.
TEST(ArrivalSchedule, PoissonGapsAverageTheRate) {
  const auto s = schedule(Process::poisson, 200.0, 500, 7);  // 100 000 requests
  ASSERT_EQ(s.offsets.size(), kMaxRequests);
  for (std::size_t i = 1; i < s.offsets.size(); ++i) ASSERT_LE(s.offsets[i - 1], s.offsets[i]) << i;
  const double mean_gap_s = static_cast<double>(s.offsets.back().count()) / 1e9 / (s.offsets.size() - 1);
  // The mean of 99 999 exponential gaps has a relative spread of about 0.3 %.
  EXPECT_NEAR(mean_gap_s, 1 / 200.0, 0.02 / 200.0);
}

TEST(ArrivalSchedule, RequestCount) {
  struct Case {
    double rate, seconds;
    std::size_t n;
  };
  for (const auto& c : std::vector<Case>{
           {12, 75, 900},
           {0.7, 75, 53},        // 52.5 rounds up
           {0.1, 30, 3},         // 3.0000000000000004 in binary is still 3
           {0.001, 75, 1},       // a point sends at least one request
           {5000, 75, 100'000},  // capped
           {1e300, 1e300, 100'000},
           {0, 75, 0},
           {-1, 75, 0},
           {12, 0, 0},
           {std::numeric_limits<double>::quiet_NaN(), 75, 0},
           {std::numeric_limits<double>::infinity(), 75, 0},
       }) {
    EXPECT_EQ(request_count(c.rate, c.seconds), c.n) << c.rate << " x " << c.seconds;
    EXPECT_EQ(schedule(Process::poisson, c.rate, c.seconds, 1).offsets.size(), c.n) << c.rate << " x " << c.seconds;
  }
}

TEST(ArrivalSchedule, ProcessNames) {
  EXPECT_EQ(process_named("poisson"), Process::poisson);
  EXPECT_EQ(process_named("constant"), Process::constant);
  EXPECT_EQ(process_named("Poisson"), std::nullopt);
  EXPECT_EQ(name(Process::constant), "constant");
}

}  // namespace
}  // namespace bench::arrivals
