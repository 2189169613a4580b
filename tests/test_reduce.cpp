/*
 * Tests reduce's JSON builders. build_metrics_blob turns a MetricsInputs into the run's metrics
 * blob, columns_json flattens a ladder summary into result columns, with an optional prune
 * decision and optional arrivals, and summary_json, power_json and point_line_summary render
 * single points. Most checks compare to_compact output with a whole expected text, which pins down
 * several things at once: keys come out in alphabetical order, any non-finite or absent figure
 * becomes null, and probe and integrity figures are rounded. summarize_ladder connects the two
 * outputs, because the columns are computed from the same points that the blob lists.
 */
#include "reduce.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "protocol.hpp"
#include "support/summaries.hpp"

namespace {

using namespace bench;
using bench::protocol::to_compact;
using bench::suite::v2::LoadProfile;
using bench::suite::v2::Objective;
using bench::testing::Figures;
using bench::testing::point_of;
using bench::testing::summary_of;

// Non-finite inputs used throughout to show that NaN and infinity render as null rather than as
// numbers.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The SLO member appears in every blob, whatever the inputs. It is spliced in between "profile"
// and "solidity" because the keys sort alphabetically.
constexpr const char* kSlo =
    R"("slo":{"good_fraction":0.99,"itl_ms":50.0,"ttft_ms":1000.0,"version":"ttft1000-itl50-p99"})";

// Builds a probe result. The optional figures let a case pass nullopt to show that an absent
// figure renders as null.
records::ProbeResult probe(std::optional<double> ttft, std::optional<double> itl, std::uint32_t tokens,
                           bool timed_out) {
  records::ProbeResult p;
  p.ttft_ms = ttft;
  p.itl_ms = itl;
  p.output_tokens = tokens;
  p.timed_out = timed_out;
  return p;
}

// With no points the blob still carries "ladder":[] and an empty error_rate_by_concurrency, and
// completion_integrity is null. An unset objective renders as null, and sampled_output_lens=true
// becomes the "sampled" output_len_policy.
TEST(MetricsBlob, DisqualifiedWithEmptyLadder) {
  reduce::MetricsInputs in;
  in.env_quality = Json{{"clock_locked", true}};
  in.probe = probe(10000.0, std::nullopt, 0, true);
  in.disqualified_reason = "TTFT > 10000 ms exceeds the 10000 ms cap for profile balanced";
  in.max_parallel_requests = 8;
  in.sampled_output_lens = true;
  in.profile = LoadProfile::balanced;
  const std::string want = std::string(
      R"({"disqualified_reason":"TTFT > 10000 ms exceeds the 10000 ms cap for profile balanced",)"
      R"("env_quality":{"clock_locked":true},"generator":"native-closed-loop","ladder":[],)"
      R"("max_parallel_requests":8,"objective":null,)"
      R"("probe":{"itl_ms":null,"output_tokens":0,"timed_out":true,"ttft_ms":10000.0},"profile":"balanced",)") +
      kSlo +
      R"(,"solidity":{"completion_integrity":null,"error_rate_by_concurrency":[]},"suite":"bench-v2",)"
      R"("truncated":null,"version":6,"vram_peak_gb":null,)"
      R"("workload":{"output_len_policy":"sampled","seed":20260711}})";
  EXPECT_EQ(to_compact(reduce::build_metrics_blob(in)), want);
}

// Both points are listed in full, with every absent summary figure as null. Power appears only on
// the first point. completion_integrity is (15+95)/(15+100) = 110/115 = 0.95652, which rounds to
// 0.9565. The c=8 error rate is (100-95)/100 = 0.05.
TEST(MetricsBlob, DominatedRunAndItsColumns) {
  reduce::MetricsInputs in;
  in.vram_peak_gb = 1.5;
  in.env_quality = Json{{"clock_locked", false}};
  in.points = {point_of(1, {{"completed", 15}, {"num_prompts", 15}, {"output_throughput", 48.5}},
                        {.num_prompts = 15, .power = {200.5, 210.0}}),
               point_of(8, {{"completed", 95}, {"num_prompts", 100}, {"output_throughput", 400.0}})};
  in.env_warnings = {"thermal_throttle"};
  in.objective = Objective::throughput;
  // The probe TTFT 123.456 is rounded to two decimals, giving 123.46.
  in.probe = probe(123.456, std::nullopt, 32, false);
  in.truncated = "dominated";
  // The fields in order are incumbent id 42, bar metric, bar value 500, bound 400 and rung 8. They
  // reappear under "pruned", sorted by key.
  in.pruning = ladder::PruneDecision{42, "tokens_per_sec_multi", 500.0, 400.0, 8};
  in.max_parallel_requests = 8;
  in.profile = LoadProfile::decode_heavy;
  const std::string want = std::string(
      R"({"env_quality":{"clock_locked":false},"env_warnings":["thermal_throttle"],)"
      R"("generator":"native-closed-loop","ladder":[)"
      R"({"concurrency":1,"num_prompts":15,"power":{"avg_w":200.5,"max_w":210.0},)"
      R"("result":{"completed":15,"duration_s":null,"mean_e2el_ms":null,"mean_itl_ms":null,"mean_tpot_ms":null,)"
      R"("mean_ttft_ms":null,"median_e2el_ms":null,"median_itl_ms":null,"median_tpot_ms":null,)"
      R"("median_ttft_ms":null,"num_prompts":15,"output_throughput":48.5,"p99_e2el_ms":null,"p99_itl_ms":null,)"
      R"("p99_tpot_ms":null,"p99_ttft_ms":null,"request_goodput":null,"request_throughput":null,)"
      R"("total_output_tokens":0,"total_token_throughput":null}},)"
      R"({"concurrency":8,"num_prompts":100,"power":{"avg_w":null,"max_w":null},)"
      R"("result":{"completed":95,"duration_s":null,"mean_e2el_ms":null,"mean_itl_ms":null,"mean_tpot_ms":null,)"
      R"("mean_ttft_ms":null,"median_e2el_ms":null,"median_itl_ms":null,"median_tpot_ms":null,)"
      R"("median_ttft_ms":null,"num_prompts":100,"output_throughput":400.0,"p99_e2el_ms":null,"p99_itl_ms":null,)"
      R"("p99_tpot_ms":null,"p99_ttft_ms":null,"request_goodput":null,"request_throughput":null,)"
      R"("total_output_tokens":0,"total_token_throughput":null}}],)"
      R"("max_parallel_requests":8,"objective":"throughput",)"
      R"("probe":{"itl_ms":null,"output_tokens":32,"timed_out":false,"ttft_ms":123.46},"profile":"decode_heavy",)"
      R"("pruned":{"bar_metric":"tokens_per_sec_multi","bar_value":500.0,"bound":400.0,)"
      R"("incumbent_benchmark_id":42,"rung":8},)") +
      kSlo +
      R"(,"solidity":{"completion_integrity":0.9565,"error_rate_by_concurrency":[)"
      R"({"concurrency":1,"error_rate":0.0},{"concurrency":8,"error_rate":0.05}]},"suite":"bench-v2",)"
      R"("truncated":"dominated","version":6,"vram_peak_gb":1.5,)"
      R"("workload":{"output_len_policy":"fixed","seed":20260711}})";
  EXPECT_EQ(to_compact(reduce::build_metrics_blob(in)), want);

  // The columns come from the same points. tokens_per_sec_single is 48.5 from the c=1 point,
  // tokens_per_sec_multi is 400 from c=8, max_power_w is 210 and error_rate_max is 0.05. The
  // pruned_* columns come from the decision; its bound has no column.
  ladder::SummaryExtras extras;
  extras.objective = in.objective;
  const auto summary = ladder::summarize_ladder(in.points, extras, in.vram_peak_gb);
  const std::string columns =
      R"({"avg_power_w":null,"c_slo_max":null,"completion_integrity":0.9565,"cv_primary":null,)"
      R"("e2e_p50_ms":null,"e2e_p99_ms":null,"error_rate_max":0.05,"goodput_concurrency":null,)"
      R"("goodput_rps":null,"incumbent_benchmark_id":42,"itl_p50_ms":null,"itl_p99_ms":null,)"
      R"("kv_capacity":null,"max_power_w":210.0,"pruned_bar_metric":"tokens_per_sec_multi",)"
      R"("pruned_bar_value":500.0,"pruned_rung":8,"slo_version":"ttft1000-itl50-p99",)"
      R"("tokens_per_sec_multi":400.0,"tokens_per_sec_single":48.5,"ttft_ms":null,"ttft_p50_ms":null,)"
      R"("ttft_p99_ms":null,"vram_peak_gb":1.5})";
  // &*in.pruning passes a pointer into the engaged optional; nullptr would mean no pruning.
  EXPECT_EQ(to_compact(reduce::columns_json(summary, &*in.pruning)), columns);
}

// capacity: kv_tokens is 8192 blocks × 16 = 131072, kv_capacity is 131072/4096 = 32, and
// seats_at_profile is 131072/512 = 256. A NaN repeat value renders as null, and "bisection"
// appears only on the point that set it.
TEST(MetricsBlob, CompletedRunMembers) {
  reduce::MetricsInputs in;
  in.points = {point_of(4, {{"completed", 100}}), point_of(6, {{"completed", 100}}, {.bisection = true})};
  in.capacity = capacity::compute_kv_capacity({8192.0, 16.0, 4096.0}, 512.0);
  in.repeat_values = std::vector<double>{3.0, kNaN, 2.5};
  in.objective = Objective::efficiency;
  in.truncated = "plateau";
  in.profile = LoadProfile::vision;
  const Json blob = reduce::build_metrics_blob(in);

  EXPECT_EQ(to_compact(blob["capacity"]),
            R"({"basis":"kv_blocks","inputs":{"block_size":16.0,"max_model_len":4096.0,"num_gpu_blocks":8192.0},)"
            R"("kv_capacity":32.0,"kv_tokens":131072.0,"seats_at_profile":256.0})");
  EXPECT_EQ(to_compact(blob["repeats"]),
            R"({"metric":"output_throughput","objective":"efficiency","values":[3.0,null,2.5]})");
  EXPECT_EQ(to_compact(blob["ladder"][0]["power"]), R"({"avg_w":null,"max_w":null})");
  EXPECT_EQ(blob["ladder"][0]["result"]["completed"], 100u);
  EXPECT_FALSE(blob["ladder"][0].contains("bisection"));
  EXPECT_EQ(blob["ladder"][1]["bisection"], true);
  EXPECT_EQ(blob["truncated"], "plateau");
  EXPECT_EQ(blob["objective"], "efficiency");
  EXPECT_EQ(blob["profile"], "vision");
  EXPECT_EQ(blob["workload"]["output_len_policy"], "fixed");
  // With no lost requests on either point, the integrity is 1.0.
  EXPECT_EQ(blob["solidity"]["completion_integrity"], 1.0);
  // Optional members that are left unset are left out of the blob entirely rather than written as
  // null.
  for (const char* absent : {"disqualified_reason", "env_quality", "env_warnings", "pruned"}) {
    EXPECT_FALSE(blob.contains(absent)) << absent;
  }

  // Without an objective the repeats name neither; a capacity without figures is all null.
  in.objective.reset();
  // With no inputs at all, every capacity member, including basis, is null, but the object keeps
  // its shape.
  in.capacity = capacity::compute_kv_capacity({}, std::nullopt);
  in.repeat_values = std::vector<double>{1.5, kInf};
  const Json bare = reduce::build_metrics_blob(in);
  EXPECT_EQ(to_compact(bare["repeats"]), R"({"metric":null,"objective":null,"values":[1.5,null]})");
  EXPECT_EQ(to_compact(bare["capacity"]),
            R"({"basis":null,"inputs":{"block_size":null,"max_model_len":null,"num_gpu_blocks":null},)"
            R"("kv_capacity":null,"kv_tokens":null,"seats_at_profile":null})");
  EXPECT_TRUE(bare["objective"].is_null());
}

// Rounding is to two decimals. 1.005 is stored just below 1.005 and so gives 1.0. 20.125 is exact
// and rounds away from zero to 20.13, and -0.125 gives -0.13 the same way. NaN and infinity give
// null.
TEST(MetricsBlob, Rounding) {
  struct Case {
    std::optional<double> ttft;
    std::optional<double> itl;
    const char* probe;
  };
  const Case probes[] = {
      {1.005, 20.125, R"({"itl_ms":20.13,"output_tokens":5,"timed_out":false,"ttft_ms":1.0})"},
      {-0.125, kNaN, R"({"itl_ms":null,"output_tokens":5,"timed_out":false,"ttft_ms":-0.13})"},
      {kInf, std::nullopt, R"({"itl_ms":null,"output_tokens":5,"timed_out":false,"ttft_ms":null})"},
  };
  for (const auto& c : probes) {
    reduce::MetricsInputs in;
    in.probe = probe(c.ttft, c.itl, 5, false);
    EXPECT_EQ(to_compact(reduce::build_metrics_blob(in)["probe"]), c.probe);
  }

  struct Integrity {
    std::uint32_t completed;
    std::uint32_t issued;
    const char* want;
  };
  // Integrity is rounded to four decimals. 19999/20000 = 0.99995 becomes 1.0, while 49997/50000 =
  // 0.99994 becomes 0.9999. Zero completed gives 0.0, not null.
  const Integrity integrity[] = {{19999, 20000, "1.0"}, {49997, 50000, "0.9999"}, {0, 10, "0.0"}};
  for (const auto& c : integrity) {
    reduce::MetricsInputs in;
    in.points = {point_of(1, {{"completed", c.completed}}, {.num_prompts = c.issued})};
    EXPECT_EQ(to_compact(reduce::build_metrics_blob(in)["solidity"]["completion_integrity"]), c.want);
  }

  reduce::MetricsInputs in;
  // A NaN peak VRAM becomes null instead of being rounded.
  in.vram_peak_gb = kNaN;
  EXPECT_TRUE(reduce::build_metrics_blob(in)["vram_peak_gb"].is_null());
  in.vram_peak_gb = 79.123456;  // copied unrounded
  EXPECT_EQ(to_compact(reduce::build_metrics_blob(in)["vram_peak_gb"]), "79.123456");
}

TEST(SummaryJson, EveryFigureByItsKeyCountsAsIntegers) {
  // Distinct values show that each member lands under its own key.
  records::PointSummary s;
  // The count fields are set apart from the figure table and render as integers without ".0".
  s.completed = 48;
  s.num_prompts = 50;
  s.total_output_tokens = 12288;
  // The figures are assigned 0.5, 1.5, … in kSummaryFigures order. The expected text then shows
  // that the table order matches the alphabetical key order.
  double value = 0.5;
  for (const auto& [key, figure] : records::kSummaryFigures) {
    // Each table entry is a pointer-to-member, so this writes the figure named by that entry's
    // key.
    s.*figure = value;
    value += 1.0;
  }
  // Two of the figures are then emptied in different ways, NaN and reset, and both must come out
  // as null.
  s.p99_itl_ms = kNaN;  // not finite: null, as an absent figure
  s.request_goodput.reset();
  EXPECT_EQ(to_compact(reduce::summary_json(s)),
            R"({"completed":48,"duration_s":0.5,"mean_e2el_ms":1.5,"mean_itl_ms":2.5,"mean_tpot_ms":3.5,)"
            R"("mean_ttft_ms":4.5,"median_e2el_ms":5.5,"median_itl_ms":6.5,"median_tpot_ms":7.5,)"
            R"("median_ttft_ms":8.5,"num_prompts":50,"output_throughput":9.5,"p99_e2el_ms":10.5,"p99_itl_ms":null,)"
            R"("p99_tpot_ms":12.5,"p99_ttft_ms":13.5,"request_goodput":null,"request_throughput":15.5,)"
            R"("total_output_tokens":12288,"total_token_throughput":16.5})");
}

// For every objective, primary_figure must point at the member that summary_json writes under that
// objective's primary_metric name.
TEST(SummaryJson, PrimaryFigureOfEachObjectiveIsTheOneItsMetricNames) {
  for (const auto objective : suite::v2::kObjectives) {
    records::PointSummary s;
    s.*ladder::primary_figure(objective) = 7.25;
    const Json rendered = reduce::summary_json(s);
    const auto name = std::string(suite::v2::info(objective).primary_metric);
    EXPECT_EQ(rendered[name], 7.25) << name;
    // When the objective is per_watt, primary_metric_value divides by the watts passed in: 7.25 /
    // 2.0 = 3.625. Otherwise the figure is returned as it is.
    EXPECT_EQ(ladder::primary_metric_value(objective, &s, 2.0), suite::v2::info(objective).per_watt ? 3.625 : 7.25)
        << name;
  }
}

TEST(PowerJson, NumbersOrNull) {
  EXPECT_EQ(to_compact(reduce::power_json({250.0, 301.5})), R"({"avg_w":250.0,"max_w":301.5})");
  // NaN and nullopt both give null, so the power object always has both keys.
  EXPECT_EQ(to_compact(reduce::power_json({kNaN, std::nullopt})), R"({"avg_w":null,"max_w":null})");
}

// A job with rate points: the blob's `arrivals` member (points in measurement
// order, the bisection mark only on rate-bisection points, the rate figures
// beside the full summary) and the `rate_slo_max_rps` column. The whole-text
// tests above show that a job without them gets neither.
TEST(MetricsBlob, ArrivalsMemberAndColumn) {
  // These inputs produce the blob's "arrivals" member, and rate_slo_max also drives the
  // rate_slo_max_rps column.
  reduce::ArrivalsInputs arrivals;
  arrivals.process = "poisson";
  arrivals.rates = {2.5, 5.0};
  arrivals.seconds = 75.0;
  arrivals.max_in_flight = 1024;
  records::RateFigures figures;
  figures.sent = 188;
  figures.cap_waits = 3;
  figures.peak_in_flight = 17;
  figures.achieved_rate = 2.49;
  // Every point runs at concurrency 1024, which equals max_in_flight. The bisection point
  // completes nothing.
  const auto at_cap = [](std::uint32_t n, bool bisection) {
    return point_of(1024, {{"completed", bisection ? 0 : n}, {"num_prompts", n}},
                    {.num_prompts = n, .bisection = bisection});
  };
  // The second point has default RateFigures, which render as sent 0, cap_waits 0 and
  // peak_in_flight 0, with achieved_rate null. Its rate, 3.75, lies between the two listed rates.
  arrivals.points = {ladder::RatePoint{2.5, at_cap(188, false), figures},
                     ladder::RatePoint{3.75, at_cap(282, true), records::RateFigures{}}};
  arrivals.rate_slo_max = 2.5;
  reduce::MetricsInputs in;
  in.arrivals = arrivals;
  const std::string nulls =
      R"("duration_s":null,"mean_e2el_ms":null,"mean_itl_ms":null,"mean_tpot_ms":null,"mean_ttft_ms":null,)"
      R"("median_e2el_ms":null,"median_itl_ms":null,"median_tpot_ms":null,"median_ttft_ms":null,)";
  const std::string more_nulls =
      R"("output_throughput":null,"p99_e2el_ms":null,"p99_itl_ms":null,"p99_tpot_ms":null,"p99_ttft_ms":null,)";
  // The rate figures are merged into each point's result beside the summary keys, in alphabetical
  // order. schedule_lag_p99_ms is null because it was never set.
  const std::string want =
      R"({"max_in_flight":1024,"points":[{"concurrency":1024,"num_prompts":188,"rate":2.5,)"
      R"("result":{"achieved_rate":2.49,"cap_waits":3,"completed":188,)" + nulls + R"("num_prompts":188,)" +
      more_nulls +
      R"("peak_in_flight":17,"request_goodput":null,"request_throughput":null,"schedule_lag_p99_ms":null,)"
      R"("sent":188,"total_output_tokens":0,"total_token_throughput":null}},)"
      R"({"bisection":true,"concurrency":1024,"num_prompts":282,"rate":3.75,)"
      R"("result":{"achieved_rate":null,"cap_waits":0,"completed":0,)" + nulls + R"("num_prompts":282,)" +
      more_nulls +
      R"("peak_in_flight":0,"request_goodput":null,"request_throughput":null,"schedule_lag_p99_ms":null,)"
      R"("sent":0,"total_output_tokens":0,"total_token_throughput":null}}],)"
      R"("process":"poisson","rate_slo_max":2.5,"rates":[2.5,5.0],"seconds":75.0})";
  EXPECT_EQ(to_compact(reduce::build_metrics_blob(in)["arrivals"]), want);

  // With arrivals the columns gain rate_slo_max_rps, which makes 25 members against the 24
  // without.
  const Json cols = reduce::columns_json(ladder::LadderSummary{}, nullptr, &arrivals);
  EXPECT_EQ(cols.size(), 25u);
  EXPECT_EQ(to_compact(cols["rate_slo_max_rps"]), "2.5");
  arrivals.rate_slo_max.reset();
  // Clearing rate_slo_max keeps the column but sets it to null.
  EXPECT_TRUE(reduce::columns_json(ladder::LadderSummary{}, nullptr, &arrivals)["rate_slo_max_rps"].is_null());
  // Default inputs carry no arrivals, so the member is left out rather than set to null.
  EXPECT_FALSE(reduce::build_metrics_blob(reduce::MetricsInputs{}).contains("arrivals"));
}

// Every column is present even when there is no data. slo_version is the only value filled in, and
// it comes from the fixed SLO.
TEST(Columns, EveryFieldAbsent) {
  const std::string want =
      R"({"avg_power_w":null,"c_slo_max":null,"completion_integrity":null,"cv_primary":null,)"
      R"("e2e_p50_ms":null,"e2e_p99_ms":null,"error_rate_max":null,"goodput_concurrency":null,)"
      R"("goodput_rps":null,"incumbent_benchmark_id":null,"itl_p50_ms":null,"itl_p99_ms":null,)"
      R"("kv_capacity":null,"max_power_w":null,"pruned_bar_metric":null,"pruned_bar_value":null,)"
      R"("pruned_rung":null,"slo_version":"ttft1000-itl50-p99","tokens_per_sec_multi":null,)"
      R"("tokens_per_sec_single":null,"ttft_ms":null,"ttft_p50_ms":null,"ttft_p99_ms":null,"vram_peak_gb":null})";
  const Json cols = reduce::columns_json(ladder::LadderSummary{}, nullptr);
  EXPECT_EQ(cols.size(), 24u);
  EXPECT_EQ(to_compact(cols), want);
}

// Integer-valued columns render without a decimal. A zero goodput is a real 0.0, not null. ttft_ms
// (NaN) and avg_power_w (infinity) become null.
TEST(Columns, IntegersZeroAndPruning) {
  ladder::LadderSummary s;
  s.c_slo_max = 24;
  s.goodput_concurrency = 24;
  s.goodput_rps = 0.0;
  s.ttft_ms = kNaN;
  s.avg_power_w = kInf;
  s.kv_capacity = 32.0;
  // A decision with no incumbent id and a NaN bar value still fills pruned_bar_metric and
  // pruned_rung, while the id and value are null.
  const ladder::PruneDecision no_value{std::nullopt, "goodput_rps", kNaN, 1.25, 1};
  const Json cols = reduce::columns_json(s, &no_value);
  EXPECT_EQ(to_compact(cols["c_slo_max"]), "24");
  EXPECT_EQ(to_compact(cols["goodput_concurrency"]), "24");
  EXPECT_EQ(to_compact(cols["goodput_rps"]), "0.0");
  EXPECT_EQ(to_compact(cols["kv_capacity"]), "32.0");
  EXPECT_TRUE(cols["ttft_ms"].is_null());
  EXPECT_TRUE(cols["avg_power_w"].is_null());
  EXPECT_TRUE(cols["pruned_bar_value"].is_null());
  EXPECT_TRUE(cols["incumbent_benchmark_id"].is_null());
  EXPECT_EQ(cols["pruned_bar_metric"], "goodput_rps");
  EXPECT_EQ(to_compact(cols["pruned_rung"]), "1");
  EXPECT_EQ(cols.size(), 24u);

  // A negative incumbent id and rung 0 pass through unchanged.
  const ladder::PruneDecision negative{-7, "itl_p50_ms", 100.0, 111.0, 0};
  const Json neg = reduce::columns_json(s, &negative);
  EXPECT_EQ(to_compact(neg["incumbent_benchmark_id"]), "-7");
  EXPECT_EQ(to_compact(neg["pruned_rung"]), "0");
  EXPECT_EQ(to_compact(neg["pruned_bar_value"]), "100.0");
}

// point_line_summary writes a fixed set of seven keys, with completed as a float (48.0).
// mean_ttft_ms is not one of them and is dropped, an infinite goodput becomes null, and an unset
// bisection becomes false.
TEST(PointLine, SevenMembersAsFloatsOrNull) {
  const auto p = point_of(8, {{"completed", 48},
                              {"median_ttft_ms", 12.5},
                              {"output_throughput", 1000.0},
                              {"request_goodput", std::numeric_limits<double>::infinity()},
                              {"mean_ttft_ms", 1.0}});
  EXPECT_EQ(to_compact(reduce::point_line_summary(p)),
            R"({"avg_power_w":null,"bisection":false,"completed":48.0,"median_ttft_ms":12.5,)"
            R"("output_throughput":1000.0,"p99_tpot_ms":null,"request_goodput":null})");
}

}  // namespace
