#include "ladder.hpp"

#include <gtest/gtest.h>

#include "support/summaries.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace bench;
using namespace bench::ladder;
using bench::suite::v2::LoadProfile;
using bench::suite::v2::Objective;
using bench::testing::Figures;
using bench::testing::point_of;
using bench::testing::summary_of;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A point summary that passes (true) or fails (false) the SLO.
Figures slo_summary(bool holds) { return {{"p99_ttft_ms", holds ? 900.0 : 1500.0}, {"p99_tpot_ms", 40.0}}; }

ProbeResult probe(std::optional<double> ttft, std::optional<double> itl, bool timed_out = false) {
  ProbeResult p;
  p.ttft_ms = ttft;
  p.itl_ms = itl;
  p.timed_out = timed_out;
  return p;
}

// ---------------------------------------------------------------------------
// Point sizing and picks.

TEST(EstimateRequestSeconds, FromProbeWithClamps) {
  struct Case {
    LoadProfile profile;
    std::optional<ProbeResult> probe;
    double want;
  };
  const Case cases[] = {
      {LoadProfile::balanced, std::nullopt, 10.0},
      {LoadProfile::decode_heavy, probe(std::nullopt, 5.0), 10.0},
      {LoadProfile::balanced, probe(200.0, std::nullopt), 7.88},  // (200 + 256 x 30) / 1000
      {LoadProfile::prefill_heavy, probe(100.0, 1.0), 1.0},       // 0.228 raised
      {LoadProfile::decode_heavy, probe(100.0, 1000.0), 600.0},   // 1024.1 cut
      {LoadProfile::vision, probe(1000.0, 20.0), 3.56},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(estimate_request_seconds(c.profile, c.probe), c.want) << c.want;
  }
}

TEST(PromptsForPoint, FloorCapAndOrder) {
  struct Case {
    std::uint32_t c;
    std::optional<std::uint32_t> limit;
    double s;
    double t;
    std::uint32_t want;
  };
  const Case cases[] = {
      {1, 1000, 10.0, 75.0, 15},     // 8 raised to the c1 floor
      {8, 1000, 10.0, 75.0, 100},    // 60 raised to the goodput floor
      {64, 1000, 4.0, 75.0, 1000},   // 1200 cut by the corpus limit
      {32, 1000, 0.05, 75.0, 1000},  // s raised to 0.1: 24000, cut
      {32, std::nullopt, 0.05, 75.0, 2000},
      {24, 1000, 2.0, 75.0, 900},
      {7, 1000, 0.6, 75.0, 876},                     // 7 / 0.6 x 75 rounds up to 876; 7 x 75 / 0.6 would be 875
      {1, 10, 10.0, 75.0, 10},                       // a cap below the floor wins
      {1, 0, 10.0, 75.0, 1},                         // never zero
      {1, std::nullopt, kNaN, 75.0, 750},            // NaN counts as 0.1
      {4000000000u, std::nullopt, 0.1, 75.0, 2000},  // beyond the integer range: saturates
      {5, std::nullopt, 1.0, kInf, 2000},
      {5, std::nullopt, kInf, 75.0, 100},
      {5, std::nullopt, 1.0, kNaN, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prompts_for_point(c.c, c.limit, c.s, c.t), c.want) << c.c << " " << c.s;
  }
}

TEST(PointThroughput, FallsBackToTotal) {
  EXPECT_EQ(point_throughput(summary_of({{"output_throughput", 7.5}, {"total_token_throughput", 5.0}})), 7.5);
  EXPECT_EQ(point_throughput(summary_of({{"total_token_throughput", 5.0}})), 5.0);
  EXPECT_EQ(point_throughput(summary_of({{"output_throughput", kNaN}, {"total_token_throughput", 5.0}})), 5.0);
  EXPECT_EQ(point_throughput(summary_of({})), std::nullopt);
}

TEST(ThroughputAt, UsesTheFirstPointOfAConcurrency) {
  const std::vector<LadderPoint> points = {point_of(1, {{"output_throughput", 5.0}}),
                                           point_of(4, {{"total_token_throughput", 7.0}}),
                                           point_of(4, {{"output_throughput", 99.0}})};
  EXPECT_EQ(throughput_at(points, 1), 5.0);
  EXPECT_EQ(throughput_at(points, 4), 7.0);
  EXPECT_FALSE(throughput_at(points, 2).has_value());
}

TEST(PrimaryMetricValue, PerObjective) {
  const auto s = summary_of(
      {{"median_itl_ms", 12.0}, {"median_e2el_ms", 900.0}, {"request_goodput", 3.5}, {"output_throughput", 1200.0}});
  EXPECT_EQ(primary_metric_value(Objective::interactive, &s, std::nullopt), 12.0);
  EXPECT_EQ(primary_metric_value(Objective::single_shot, &s, std::nullopt), 900.0);
  EXPECT_EQ(primary_metric_value(Objective::serving, &s, 100.0), 3.5);
  EXPECT_EQ(primary_metric_value(Objective::throughput, &s, std::nullopt), 1200.0);
  EXPECT_EQ(primary_metric_value(Objective::efficiency, &s, 400.0), 3.0);
  EXPECT_EQ(primary_metric_value(Objective::efficiency, &s, 0.0), std::nullopt);
  EXPECT_EQ(primary_metric_value(Objective::efficiency, &s, std::nullopt), std::nullopt);
  EXPECT_EQ(primary_metric_value(Objective::serving, nullptr, std::nullopt), std::nullopt);
  const auto missing = summary_of({{"output_throughput", kInf}});
  EXPECT_EQ(primary_metric_value(Objective::efficiency, &missing, 400.0), std::nullopt);
}

TEST(RepeatConcurrency, PicksByObjective) {
  const std::vector<LadderPoint> no_c1 = {point_of(2, {{"output_throughput", 50.0}}),
                                          point_of(4, {{"output_throughput", 80.0}}),
                                          point_of(8, {{"output_throughput", 80.0}})};
  EXPECT_EQ(repeat_concurrency(Objective::interactive, no_c1, std::nullopt), std::nullopt);
  EXPECT_EQ(repeat_concurrency(Objective::throughput, no_c1, std::nullopt), 4u);  // first of equal maxima
  EXPECT_EQ(repeat_concurrency(Objective::efficiency, no_c1, std::nullopt), 4u);
  EXPECT_EQ(repeat_concurrency(Objective::serving, no_c1, std::nullopt), 4u);  // falls back to saturation
  EXPECT_EQ(repeat_concurrency(Objective::serving, no_c1, 8u), 8u);

  const std::vector<LadderPoint> with_c1 = {point_of(4, {}), point_of(1, {})};
  EXPECT_EQ(repeat_concurrency(Objective::single_shot, with_c1, std::nullopt), 1u);
  EXPECT_EQ(repeat_concurrency(Objective::throughput, with_c1, std::nullopt), std::nullopt);
  EXPECT_EQ(repeat_concurrency(Objective::serving, std::span<const LadderPoint>{}, 8u), std::nullopt);
}

// ---------------------------------------------------------------------------
// SLO and bisection.

TEST(SloHoldsAt, UsesTpotInclusive) {
  struct Case {
    Figures summary;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {{{"p99_ttft_ms", 1000.0}, {"p99_tpot_ms", 50.0}}, true},
      {{{"p99_ttft_ms", 1000.0001}, {"p99_tpot_ms", 50.0}}, false},
      {{{"p99_ttft_ms", 10.0}, {"p99_tpot_ms", 50.0001}}, false},
      {{{"p99_ttft_ms", 10.0}, {"p99_tpot_ms", 10.0}, {"p99_itl_ms", 400.0}}, true},  // ITL is not judged
      {{{"p99_ttft_ms", 5000.0}}, std::nullopt},
      {{{"p99_ttft_ms", 5000.0}, {"p99_tpot_ms", kNaN}}, std::nullopt},
      {{{"p99_tpot_ms", 10.0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto summary = summary_of(c.summary);
    EXPECT_EQ(slo_holds_at(&summary), c.want) << (&c - cases);
  }
  EXPECT_EQ(slo_holds_at(nullptr), std::nullopt);
}

TEST(Bisection, NarrowsToNeighbours) {
  std::vector<LadderPoint> pts = {point_of(1, slo_summary(true)), point_of(2, slo_summary(true)),
                                  point_of(4, slo_summary(true)), point_of(8, slo_summary(false))};
  EXPECT_EQ(next_bisection_concurrency(slo_points(pts)), 6u);
  pts.push_back(point_of(6, slo_summary(false)));
  EXPECT_EQ(next_bisection_concurrency(slo_points(pts)), 5u);
  pts.push_back(point_of(5, slo_summary(true)));
  EXPECT_EQ(next_bisection_concurrency(slo_points(pts)), std::nullopt);
  EXPECT_EQ(compute_c_slo_max(slo_points(pts)), 5u);
}

TEST(Bisection, VerdictTables) {
  using V = std::vector<SloPoint>;
  struct Case {
    const char* name;
    V points;
    std::optional<std::uint32_t> next;
    std::optional<std::uint32_t> c_slo_max;
  };
  const Case cases[] = {
      {"all pass", V{{1, true}, {2, true}, {4, true}, {8, true}}, std::nullopt, 8u},
      {"all fail", V{{1, false}, {2, false}, {4, false}}, std::nullopt, 0u},
      {"fail below lo ignored", V{{1, true}, {2, false}, {4, true}, {8, false}}, 6u, 4u},
      {"unjudged midpoint not remeasured", V{{4, true}, {6, false}, {5, std::nullopt}}, std::nullopt, 4u},
      {"unjudged points only", V{{1, std::nullopt}, {2, std::nullopt}}, std::nullopt, std::nullopt},
      {"empty", V{}, std::nullopt, std::nullopt},
      {"lowest fail above lo", V{{2, true}, {64, false}, {16, false}}, 9u, 2u},
      {"large rungs", V{{4294967294u, false}, {2, true}}, 2147483648u, 2u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_bisection_concurrency(c.points), c.next) << c.name;
    EXPECT_EQ(compute_c_slo_max(c.points), c.c_slo_max) << c.name;
  }
}

TEST(RateBisection, VerdictTables) {
  using V = std::vector<RateSlo>;
  struct Case {
    const char* name;
    V points;
    std::optional<double> next;
    std::optional<double> rate_slo_max;
  };
  const Case cases[] = {
      {"halfway, three digits", V{{2.5, true}, {5, true}, {7, true}, {8, false}, {9, false}}, 7.5, 7.0},
      {"midpoint rounded", V{{1.23, true}, {1.37, false}}, 1.3, 1.23},
      {"fail below lo ignored", V{{1, true}, {2, false}, {4, true}, {8, false}}, 6.0, 4.0},
      {"within 1 % of hi", V{{99.1, true}, {100, false}}, std::nullopt, 99.1},
      {"three digits past a decade", V{{999, true}, {1030, false}}, 1010.0, 999.0},
      {"unjudged midpoint not remeasured", V{{4, true}, {6, false}, {5, std::nullopt}}, std::nullopt, 4.0},
      {"all pass", V{{1, true}, {2, true}}, std::nullopt, 2.0},
      {"all fail", V{{1, false}, {2, false}}, std::nullopt, 0.0},
      {"unjudged only", V{{1, std::nullopt}}, std::nullopt, std::nullopt},
      {"empty", V{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_bisection_rate(c.points), c.next) << c.name;
    EXPECT_EQ(compute_rate_slo_max(c.points), c.rate_slo_max) << c.name;
  }
}

// The derived rates come from the saturation point's completed requests per
// second, and print as short decimals (0.7, not 0.7000000000000001).
TEST(RateBisection, DerivedRates) {
  EXPECT_EQ(derived_rates(10.0), (std::vector<double>{2.5, 5.0, 7.0, 8.0, 9.0, 10.0, 11.0}));
  EXPECT_EQ(derived_rates(1.0), (std::vector<double>{0.25, 0.5, 0.7, 0.8, 0.9, 1.0, 1.1}));
  EXPECT_EQ(derived_rates(3.14159), (std::vector<double>{0.785, 1.57, 2.2, 2.51, 2.83, 3.14, 3.46}));
  EXPECT_EQ(three_digits(1234.5), 1230.0);
  EXPECT_EQ(three_digits(0.0), 0.0);

  std::vector<LadderPoint> pts = {point_of(1, {{"output_throughput", 50.0}, {"request_throughput", 1.0}}),
                                  point_of(4, {{"output_throughput", 180.0}, {"request_throughput", 3.5}}),
                                  point_of(8, {{"output_throughput", 180.0}, {"request_throughput", 3.7}})};
  EXPECT_EQ(saturation_request_rate(pts), 3.5);  // the first of equal throughputs
  EXPECT_EQ(saturation_request_rate({}), std::nullopt);
  pts[1].summary.request_throughput = 0.0;
  EXPECT_EQ(saturation_request_rate(pts), std::nullopt);
}

// ---------------------------------------------------------------------------
// Ladder summary.

TEST(SummarizeLadder, EmptyLadderKeepsArguments) {
  capacity::KvCapacity cap;
  cap.kv_capacity = 32.0;
  SummaryExtras extras{cap, std::vector<double>{100.0, 110.0, 90.0}, Objective::serving};
  const auto s = summarize_ladder({}, extras, 12.5);
  EXPECT_EQ(s.ttft_ms, std::nullopt);
  EXPECT_EQ(s.tokens_per_sec_single, std::nullopt);
  EXPECT_EQ(s.tokens_per_sec_multi, std::nullopt);
  EXPECT_EQ(s.goodput_rps, std::nullopt);
  EXPECT_EQ(s.goodput_concurrency, std::nullopt);
  EXPECT_EQ(s.avg_power_w, std::nullopt);
  EXPECT_EQ(s.max_power_w, std::nullopt);
  EXPECT_EQ(s.c_slo_max, std::nullopt);
  EXPECT_EQ(s.error_rate_max, std::nullopt);
  EXPECT_EQ(s.completion_integrity, std::nullopt);
  EXPECT_EQ(s.kv_capacity, 32.0);
  EXPECT_EQ(s.cv_primary, 0.1);
  EXPECT_EQ(s.vram_peak_gb, 12.5);
  EXPECT_EQ(s.slo_version, "ttft1000-itl50-p99");
}

TEST(SummarizeLadder, FullLadder) {
  const Figures c1 = {{"completed", 15},          {"mean_ttft_ms", 0.125},     {"median_ttft_ms", -0.125},
                      {"p99_ttft_ms", 1.005},     {"median_itl_ms", 20.004},   {"p99_itl_ms", 30.0},
                      {"median_e2el_ms", 5000.0}, {"p99_e2el_ms", 6000.456},   {"mean_tpot_ms", 20.0},
                      {"p99_tpot_ms", 25.0},      {"output_throughput", 48.0}, {"request_throughput", 0.2},
                      {"request_goodput", 0.2}};
  const Figures c4 = {{"completed", 95},
                      {"p99_ttft_ms", 800.0},
                      {"p99_tpot_ms", 45.0},
                      {"output_throughput", 180.0},
                      {"request_throughput", 10.0},
                      {"request_goodput", 9.9}};
  const Figures c8 = {{"completed", 100},           {"p99_ttft_ms", 2000.0},      {"p99_tpot_ms", 45.0},
                      {"output_throughput", 180.0}, {"request_throughput", 20.0}, {"request_goodput", 15.0}};
  const std::vector<LadderPoint> pts = {point_of(1, c1, {.num_prompts = 15, .power = {.avg_w = 200.0, .max_w = 210.0}}),
                                        point_of(4, c4, {.power = {.avg_w = 300.0, .max_w = 350.0}}),
                                        point_of(8, c8, {.power = {.avg_w = 320.0, .max_w = 340.0}})};
  const auto s = summarize_ladder(pts, {}, std::nullopt);
  // Halves go away from zero on the binary value: 1.005 x 100 is just below 100.5.
  EXPECT_EQ(s.ttft_ms, 0.13);
  EXPECT_EQ(s.ttft_p50_ms, -0.13);
  EXPECT_EQ(s.ttft_p99_ms, 1.0);
  EXPECT_EQ(s.itl_p50_ms, 20.0);
  EXPECT_EQ(s.itl_p99_ms, 30.0);
  EXPECT_EQ(s.e2e_p50_ms, 5000.0);
  EXPECT_EQ(s.e2e_p99_ms, 6000.46);
  EXPECT_EQ(s.tokens_per_sec_single, 50.0);  // 1000 / mean TPOT
  EXPECT_EQ(s.tokens_per_sec_multi, 180.0);
  EXPECT_EQ(s.avg_power_w, 300.0);  // the earlier of two equal maxima
  EXPECT_EQ(s.max_power_w, 350.0);
  EXPECT_EQ(s.goodput_rps, 9.9);  // 9.9 of 10 qualifies; 15 of 20 does not
  EXPECT_EQ(s.goodput_concurrency, 4u);
  EXPECT_EQ(s.c_slo_max, 4u);
  EXPECT_EQ(s.error_rate_max, 0.05);
  EXPECT_EQ(s.completion_integrity, 0.9767);  // 210 / 215
  EXPECT_EQ(s.cv_primary, std::nullopt);
  EXPECT_EQ(s.kv_capacity, std::nullopt);
}

TEST(SummarizeLadder, SingleStreamFallbackAndNoC1) {
  const std::vector<LadderPoint> fallback = {point_of(1, {{"output_throughput", 48.256}})};
  EXPECT_EQ(summarize_ladder(fallback, {}, std::nullopt).tokens_per_sec_single, 48.26);
  const std::vector<LadderPoint> zero_tpot = {point_of(1, {{"mean_tpot_ms", 0.0}, {"output_throughput", 7.0}})};
  EXPECT_EQ(summarize_ladder(zero_tpot, {}, std::nullopt).tokens_per_sec_single, 7.0);

  const std::vector<LadderPoint> no_c1 = {
      point_of(2, {{"mean_ttft_ms", 5.0}, {"mean_tpot_ms", 20.0}, {"output_throughput", 90.0}},
               {.power = {.avg_w = 100.0, .max_w = 120.0}})};
  const auto s = summarize_ladder(no_c1, {}, std::nullopt);
  EXPECT_EQ(s.ttft_ms, std::nullopt);
  EXPECT_EQ(s.tokens_per_sec_single, std::nullopt);
  EXPECT_EQ(s.e2e_p99_ms, std::nullopt);
  EXPECT_EQ(s.tokens_per_sec_multi, 90.0);
  EXPECT_EQ(s.avg_power_w, 100.0);
}

TEST(SummarizeLadder, GoodputQualification) {
  const auto goodput = [](std::vector<std::pair<double, double>> gr) {
    std::vector<LadderPoint> pts;
    std::uint32_t c = 1;
    for (auto [g, r] : gr) pts.push_back(point_of(c++, {{"request_goodput", g}, {"request_throughput", r}}));
    const auto s = summarize_ladder(pts, {}, std::nullopt);
    return std::pair{s.goodput_rps, s.goodput_concurrency};
  };
  using R = std::pair<std::optional<double>, std::optional<std::uint32_t>>;
  EXPECT_EQ(goodput({{9.9, 10.0}}), R(9.9, 1u));      // exactly 0.99
  EXPECT_EQ(goodput({{16.83, 17.0}}), R(16.83, 1u));  // 0.99 in decimal, 0.9899999999999999 in binary
  EXPECT_EQ(goodput({{9.8, 10.0}}), R(0.0, std::nullopt));
  EXPECT_EQ(goodput({{0.0, 0.0}}), R(0.0, std::nullopt));  // no throughput, no qualification
  EXPECT_EQ(goodput({{5.0, 5.0}, {9.8, 10.0}, {5.0, 5.0}, {7.123, 7.123}}), R(7.12, 4u));
  EXPECT_EQ(goodput({{5.0, 5.0}, {5.0, 5.0}}), R(5.0, 1u));  // first of equal maxima
  EXPECT_EQ(summarize_ladder(std::vector{point_of(1, {{"request_throughput", 5.0}})}, {}, std::nullopt).goodput_rps,
            std::nullopt);
}

TEST(SummarizeLadder, CoefficientOfVariation) {
  struct Case {
    std::optional<std::vector<double>> values;
    std::optional<double> want;
  };
  const Case cases[] = {
      {std::vector<double>{100.0, 110.0, 90.0}, 0.1},
      {std::vector<double>{5.0, 5.0}, 0.0},
      {std::vector<double>{5.0}, std::nullopt},
      {std::vector<double>{-1.0, 1.0}, std::nullopt},     // mean 0
      {std::vector<double>{-100.0, -110.0, -90.0}, 0.1},  // magnitude
      {std::vector<double>{100.0, kNaN, 110.0, kInf, 90.0}, 0.1},
      {std::vector<double>{5.0, kNaN}, std::nullopt},
      {std::vector<double>{1.0, 2.0}, 0.4714},  // sd 0.70710678 / 1.5
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SummaryExtras extras;
    extras.repeat_values = c.values;
    EXPECT_EQ(summarize_ladder({}, extras, std::nullopt).cv_primary, c.want);
  }
}

TEST(Solidity, RatesAndIntegrity) {
  const std::vector<LadderPoint> pts = {
      point_of(1, {{"completed", 95}}, {.num_prompts = 100}), point_of(2, {{"completed", 100.0}}, {.num_prompts = 100}),
      point_of(8, {{"completed", 5}}, {.num_prompts = 0}),  // skipped
  };
  const auto s = compute_solidity(pts);
  EXPECT_EQ(s.error_rate_max, 0.05);
  EXPECT_EQ(s.completion_integrity, 0.975);
  using Pairs = std::vector<std::pair<std::uint32_t, double>>;
  EXPECT_EQ(s.error_rate_by_concurrency, (Pairs{{1, 0.05}, {2, 0.0}}));

  // A completed count above the issued count rates 0 but still enters the integrity sum.
  const auto over = compute_solidity(std::vector{point_of(1, {{"completed", 12}}, {.num_prompts = 10}),
                                                 point_of(2, {{"completed", 0}}, {.num_prompts = 10})});
  EXPECT_EQ(over.error_rate_by_concurrency, (Pairs{{1, 0.0}, {2, 1.0}}));
  EXPECT_EQ(over.completion_integrity, 0.6);

  const auto none = compute_solidity(std::vector{point_of(1, {}, {.num_prompts = 0})});
  EXPECT_EQ(none.error_rate_max, std::nullopt);
  EXPECT_EQ(none.completion_integrity, std::nullopt);
  EXPECT_TRUE(none.error_rate_by_concurrency.empty());
}

// ---------------------------------------------------------------------------
// Disqualification and the optimistic bound.

TEST(CheckDisqualification, ReasonTexts) {
  struct Case {
    LoadProfile profile;
    std::optional<ProbeResult> probe;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {LoadProfile::balanced, std::nullopt, std::nullopt},
      {LoadProfile::balanced, probe(10000.0, std::nullopt, true),
       "TTFT > 10000 ms exceeds the 10000 ms cap for profile balanced"},
      {LoadProfile::context_max, probe(5.0, 1.0, true),
       "TTFT > 60000 ms exceeds the 60000 ms cap for profile context_max"},
      {LoadProfile::balanced, probe(10000.0, 20.0), std::nullopt},
      {LoadProfile::balanced, probe(10000.4, 20.0), "TTFT 10000 ms exceeds the 10000 ms cap for profile balanced"},
      {LoadProfile::balanced, probe(10000.5, 20.0), "TTFT 10001 ms exceeds the 10000 ms cap for profile balanced"},
      {LoadProfile::prefill_heavy, probe(45000.6, 900.0),
       "TTFT 45001 ms exceeds the 30000 ms cap for profile prefill_heavy"},
      {LoadProfile::balanced, probe(1200.0, 700.0), "mean ITL 700 ms exceeds the 500 ms cap (\u2248 1.4 tok/s)"},
      {LoadProfile::vision, probe(100.0, 612.4), "mean ITL 612 ms exceeds the 500 ms cap (\u2248 1.6 tok/s)"},
      {LoadProfile::decode_heavy, probe(100.0, 500.5), "mean ITL 501 ms exceeds the 500 ms cap (\u2248 2.0 tok/s)"},
      {LoadProfile::balanced, probe(100.0, 500.0), std::nullopt},
      {LoadProfile::balanced, probe(100.0, std::nullopt), std::nullopt},
      {LoadProfile::balanced, probe(std::nullopt, std::nullopt), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_disqualification(c.profile, c.probe), c.want) << c.want.value_or("none");
  }
}

TEST(OptimisticBound, LatencyObjectivesReadC1) {
  const std::vector<LadderPoint> pts = {point_of(2, {{"median_itl_ms", 1.0}}),
                                        point_of(1, {{"median_itl_ms", 12.5}, {"median_e2el_ms", 800.0}}),
                                        point_of(1, {{"median_itl_ms", 3.0}})};
  EXPECT_EQ(optimistic_bound(Objective::interactive, pts, 8), 12.5);
  EXPECT_EQ(optimistic_bound(Objective::single_shot, pts, 8), 800.0);
  const std::vector<LadderPoint> no_e2el = {point_of(1, {{"median_itl_ms", 12.5}})};
  EXPECT_EQ(optimistic_bound(Objective::single_shot, no_e2el, 8), std::nullopt);
  const std::vector<LadderPoint> no_c1 = {point_of(2, {{"median_itl_ms", 12.5}})};
  EXPECT_EQ(optimistic_bound(Objective::interactive, no_c1, 8), std::nullopt);
}

TEST(OptimisticBound, ServingWaitsForAViolation) {
  const Figures inside = {
      {"p99_ttft_ms", 500.0}, {"p99_tpot_ms", 40.0}, {"request_goodput", 4.0}, {"request_throughput", 4.0}};
  const Figures broken = {
      {"p99_ttft_ms", 500.0}, {"p99_tpot_ms", 50.5}, {"request_goodput", 2.0}, {"request_throughput", 8.0}};
  const Figures after = {{"p99_ttft_ms", 2000.0}, {"request_goodput", 6.0}, {"request_throughput", 6.0}};
  std::vector<LadderPoint> pts = {point_of(1, inside)};
  EXPECT_EQ(optimistic_bound(Objective::serving, pts, 8), std::nullopt);
  pts.push_back(point_of(2, after));  // no TPOT: not judged as a violation
  EXPECT_EQ(optimistic_bound(Objective::serving, pts, 8), std::nullopt);
  pts.push_back(point_of(4, broken));
  EXPECT_EQ(optimistic_bound(Objective::serving, pts, 8), 6.0);  // includes goodputs after the break
  EXPECT_EQ(optimistic_bound(Objective::serving, std::vector{point_of(4, broken)}, 8), 0.0);
}

TEST(OptimisticBound, ThroughputAndEfficiencyNeedTopRung) {
  std::vector<LadderPoint> pts = {
      point_of(1, {{"output_throughput", 50.0}}, {.power = {.avg_w = 100.0, .max_w = std::nullopt}}),
      point_of(8, {{"output_throughput", 400.0}}, {.power = {.avg_w = 0.0, .max_w = std::nullopt}}),
      point_of(2, {{"output_throughput", 90.0}}, {.power = {.avg_w = 200.0, .max_w = std::nullopt}})};
  EXPECT_EQ(optimistic_bound(Objective::throughput, pts, 4), std::nullopt);
  EXPECT_EQ(optimistic_bound(Objective::efficiency, pts, 4), std::nullopt);
  EXPECT_EQ(optimistic_bound(Objective::throughput, pts, 8), 400.0);
  EXPECT_EQ(optimistic_bound(Objective::efficiency, pts, 8), 4.0);  // 400 / 100 W

  const std::vector<LadderPoint> no_power = {
      point_of(8, {{"output_throughput", 400.0}}, {.power = {.avg_w = 0.0, .max_w = std::nullopt}}),
      point_of(1, {{"output_throughput", 40.0}})};
  EXPECT_EQ(optimistic_bound(Objective::efficiency, no_power, 8), std::nullopt);
  const std::vector<LadderPoint> no_tp = {
      point_of(8, {{"output_throughput", kNaN}}, {.power = {.avg_w = 100.0, .max_w = std::nullopt}})};
  EXPECT_EQ(optimistic_bound(Objective::throughput, no_tp, 8), std::nullopt);
  EXPECT_EQ(optimistic_bound(Objective::efficiency, no_tp, 8), std::nullopt);
}

// ---------------------------------------------------------------------------
// Pruning.

// A c1 point whose median ITL is `itl` (the interactive bound) and a top rung
// whose output throughput is `tps` (the throughput bound).
std::vector<LadderPoint> ladder_with(double itl, double tps) {
  return {point_of(1, {{"median_itl_ms", itl}, {"output_throughput", 10.0}}),
          point_of(4, {{"median_itl_ms", itl * 2}, {"output_throughput", tps}})};
}

using Bars = std::map<std::string, double>;
using Incumbents = std::map<std::string, std::int64_t>;

TEST(PruningCheck, BoundaryOfTheMarginIsStrict) {
  struct Case {
    const char* metric;
    double bar;
    double itl;
    double tps;
    bool pruned;
  };
  const Case cases[] = {
      {"itl_p50_ms", 100.0, 111.0, 0.0, true},          // lower is better: 111 > 1.1 x 100
      {"itl_p50_ms", 100.0, 110.0, 0.0, false},         // exactly at the margin
      {"tokens_per_sec_multi", 50.0, 1.0, 44.9, true},  // higher is better: 44.9 < 0.9 x 50
      {"tokens_per_sec_multi", 50.0, 1.0, 45.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.metric) + " " + std::to_string(c.itl) + " " + std::to_string(c.tps));
    const auto decision = pruning_check({{c.metric, c.bar}}, 0.1, {}, ladder_with(c.itl, c.tps), 4);
    ASSERT_EQ(decision.has_value(), c.pruned);
    if (decision) {
      EXPECT_EQ(decision->bar_metric, c.metric);
      EXPECT_EQ(decision->bar_value, c.bar);
      EXPECT_EQ(decision->rung, 4u);
      EXPECT_FALSE(decision->incumbent_benchmark_id.has_value());
    }
  }
}

TEST(PruningCheck, WidestMissWinsAndIncumbentIsLookedUp) {
  // itl: ratio 100 / 125 = 0.8; throughput: ratio 30 / 50 = 0.6.
  const auto decision = pruning_check({{"itl_p50_ms", 100.0}, {"tokens_per_sec_multi", 50.0}}, 0.1,
                                      {{"tokens_per_sec_multi", -42}}, ladder_with(125.0, 30.0), 4);
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(decision->bar_metric, "tokens_per_sec_multi");
  EXPECT_EQ(decision->bound, 30.0);
  EXPECT_EQ(decision->incumbent_benchmark_id, -42);
}

TEST(PruningCheck, AnyReachableOrUnknownBarPreventsPruning) {
  const auto points = ladder_with(125.0, 30.0);
  // One bar beaten, one still reachable.
  EXPECT_FALSE(pruning_check({{"itl_p50_ms", 100.0}, {"tokens_per_sec_multi", 20.0}}, 0.1, {}, points, 4));
  // A metric outside the table disables pruning whatever the others say.
  EXPECT_FALSE(pruning_check({{"itl_p50_ms", 100.0}, {"ttft_p50_ms", 1.0}}, 0.1, {}, points, 4));
  // No bound yet: the top rung was not measured.
  EXPECT_FALSE(pruning_check({{"tokens_per_sec_multi", 50.0}}, 0.1, {}, points, 8));
  // No bars.
  EXPECT_FALSE(pruning_check({}, 0.1, {{"itl_p50_ms", 1}}, points, 4));
}

}  // namespace
