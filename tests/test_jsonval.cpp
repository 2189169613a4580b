#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "jsonval.hpp"

namespace {

using bench::Json;
using bench::jsonval::mean;
using bench::jsonval::num;
using bench::jsonval::number_or_null;
using bench::jsonval::percentile;
using bench::jsonval::round_dp;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Percentile, AbsentWithoutFiniteValues) {
  EXPECT_EQ(percentile({}, 50), std::nullopt);
  const std::vector<double> bad{kNan, kInf, -kInf};
  EXPECT_EQ(percentile(bad, 50), std::nullopt);
}

TEST(Percentile, SingleValueForEveryP) {
  const std::vector<double> one{7.0};
  for (double p : {0.0, 50.0, 99.0, 100.0}) EXPECT_EQ(percentile(one, p), 7.0) << p;
}

TEST(Percentile, LinearInterpolationBetweenClosestRanks) {
  const std::vector<double> v{1, 2, 3, 4};
  struct Case {
    double p;
    double want;
  };
  // The 99th percentile is computed in the fixed order rank = (p/100)*(n-1),
  // lo + frac*(hi-lo), so it must match that expression bit for bit.
  const double rank99 = (99.0 / 100.0) * 3.0;
  const double want99 = 3.0 + (rank99 - 2.0) * (4.0 - 3.0);
  for (const auto& c : {Case{50, 2.5}, Case{99, want99}, Case{0, 1.0}, Case{100, 4.0}, Case{100.0 / 3.0, 2.0}}) {
    EXPECT_EQ(percentile(v, c.p), c.want) << c.p;
  }
  EXPECT_NEAR(*percentile(v, 99), 3.97, 1e-12);
}

TEST(Percentile, IgnoresNonFiniteAndInputOrder) {
  const std::vector<double> a{4, kNan, 1, 3, 2};
  const std::vector<double> b{2, 3, -kInf, 1, 4, kInf};
  EXPECT_EQ(percentile(a, 50), 2.5);
  EXPECT_EQ(percentile(b, 50), 2.5);
  EXPECT_EQ(percentile(a, 0), 1.0);
  EXPECT_EQ(percentile(a, 100), 4.0);
  // The input is left untouched.
  EXPECT_EQ(a[0], 4);
  EXPECT_TRUE(std::isnan(a[1]));
}

TEST(Percentile, LongListUsesSameDefinition) {
  std::vector<double> v;
  for (int i = 100; i >= 1; --i) v.push_back(i);  // 100 values, reversed
  const double rank = (99.0 / 100.0) * 99.0;
  EXPECT_EQ(percentile(v, 99), 99.0 + (rank - 98.0) * (100.0 - 99.0));
  EXPECT_EQ(percentile(v, 50), 50.5);
}

TEST(Percentile, OutOfRangePIsPinnedToTheEnds) {
  const std::vector<double> v{1, 2, 3};
  EXPECT_EQ(percentile(v, -10), 1.0);
  EXPECT_EQ(percentile(v, 250), 3.0);
  EXPECT_EQ(percentile(v, kNan), std::nullopt);
}

TEST(Mean, FiniteValuesOnly) {
  const std::vector<double> a{1, kInf, 3};
  EXPECT_EQ(mean(a), 2.0);
  const std::vector<double> nan{kNan};
  EXPECT_EQ(mean(nan), std::nullopt);
  EXPECT_EQ(mean({}), std::nullopt);
}

TEST(Mean, NegativeZeroStaysNegative) {
  const std::vector<double> z{-0.0};
  const auto m = mean(z);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, 0.0);
  EXPECT_TRUE(std::signbit(*m));
}

TEST(Mean, SequentialSummationOrder) {
  // 1e16 + 1 + 1 loses both ones when added left to right; a compensated or
  // pairwise sum would not.
  const std::vector<double> v{1e16, 1.0, 1.0};
  EXPECT_EQ(mean(v), ((1e16 + 1.0) + 1.0) / 3.0);
}

TEST(Num, ReadsFiniteNumbersOnly) {
  const Json obj = Json::parse(R"({"completed": 12, "neg": -3, "f": 2.5, "s": "12", "n": null})");
  EXPECT_EQ(num(obj, "completed"), 12.0);
  EXPECT_EQ(num(obj, "neg"), -3.0);
  EXPECT_EQ(num(obj, "f"), 2.5);
  EXPECT_EQ(num(obj, "s"), std::nullopt);
  EXPECT_EQ(num(obj, "n"), std::nullopt);
  EXPECT_EQ(num(obj, "missing"), std::nullopt);
  EXPECT_EQ(num(Json::parse("[12]"), "completed"), std::nullopt);
  EXPECT_EQ(num(nullptr, "completed"), std::nullopt);
  Json inf = Json::object();
  inf["x"] = kInf;
  EXPECT_EQ(num(inf, "x"), std::nullopt);
  Json big = Json::object();
  big["u"] = std::uint64_t{18446744073709551615ULL};
  EXPECT_EQ(num(big, "u"), 18446744073709551616.0);
}

TEST(RoundDp, HalfAwayFromZeroOnTheBinaryValue) {
  struct Case {
    double x;
    int k;
    double want;
  };
  for (const auto& c : {Case{2.5, 0, 3.0}, Case{-2.5, 0, -3.0}, Case{1.25, 1, 1.3}, Case{-1.25, 1, -1.3},
                        Case{1.005, 2, 1.0},  // 1.005 is 1.00499999999999989... in binary
                        Case{0.123456, 4, 0.1235}, Case{12.0, 2, 12.0}}) {
    EXPECT_EQ(round_dp(c.x, c.k), c.want) << c.x << " k=" << c.k;
  }
}

TEST(NumberOrNull, FiniteBecomesFloatOtherwiseNull) {
  const Json two = number_or_null(2.0);
  EXPECT_TRUE(two.is_number_float());
  EXPECT_EQ(two.get<double>(), 2.0);
  EXPECT_TRUE(number_or_null(std::nullopt).is_null());
  EXPECT_TRUE(number_or_null(kNan).is_null());
  EXPECT_TRUE(number_or_null(-kInf).is_null());
}

}  // namespace
