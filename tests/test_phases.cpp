// The driver's pure steps: pruning decisions, point-line summaries, throughput
// lookups and the model-list read.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "phases.hpp"
#include "protocol.hpp"
#include "support/summaries.hpp"

namespace bench::phases {
namespace {

using ladder::LadderPoint;
using testing::Figures;
using testing::point_of;

job::Job job_with_bars(std::map<std::string, double> bars, double margin = 0.1,
                       std::map<std::string, std::int64_t> incumbents = {}) {
  job::Job job;
  job.baseUrl = "http://127.0.0.1:1";
  job.model = "m";
  job.maxParallel = 4;
  job::RawPruning pruning;
  pruning.margin = margin;
  pruning.bars = std::move(bars);
  pruning.incumbents = std::move(incumbents);
  job.pruning = pruning;
  return job;
}

// A c1 point whose median ITL is `itl` (the interactive bound) and a top rung
// whose output throughput is `tps` (the throughput bound).
std::vector<LadderPoint> ladder_with(double itl, double tps) {
  return {point_of(1, {{"median_itl_ms", itl}, {"output_throughput", 10.0}}),
          point_of(4, {{"median_itl_ms", itl * 2}, {"output_throughput", tps}})};
}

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
    const auto points = ladder_with(c.itl, c.tps);
    const auto decision = pruning_check(job_with_bars({{c.metric, c.bar}}), points, 4);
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
  const auto points = ladder_with(125.0, 30.0);
  const auto decision = pruning_check(
      job_with_bars({{"itl_p50_ms", 100.0}, {"tokens_per_sec_multi", 50.0}}, 0.1, {{"tokens_per_sec_multi", -42}}),
      points, 4);
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(decision->bar_metric, "tokens_per_sec_multi");
  EXPECT_EQ(decision->bound, 30.0);
  EXPECT_EQ(decision->incumbent_benchmark_id, -42);
}

TEST(PruningCheck, AnyReachableOrUnknownBarPreventsPruning) {
  const auto points = ladder_with(125.0, 30.0);
  // One bar beaten, one still reachable.
  EXPECT_FALSE(pruning_check(job_with_bars({{"itl_p50_ms", 100.0}, {"tokens_per_sec_multi", 20.0}}), points, 4));
  // A metric outside the table disables pruning whatever the others say.
  EXPECT_FALSE(pruning_check(job_with_bars({{"itl_p50_ms", 100.0}, {"ttft_p50_ms", 1.0}}), points, 4));
  // No bound yet: the top rung was not measured.
  EXPECT_FALSE(pruning_check(job_with_bars({{"tokens_per_sec_multi", 50.0}}), points, 8));
  // No pruning record, or no bars.
  job::Job plain = job_with_bars({});
  EXPECT_FALSE(pruning_check(plain, points, 4));
  plain.pruning.reset();
  EXPECT_FALSE(pruning_check(plain, points, 4));
}

TEST(PointLine, SevenMembersAsFloatsOrNull) {
  const auto p = point_of(8, {{"completed", 48},
                              {"median_ttft_ms", 12.5},
                              {"output_throughput", 1000.0},
                              {"request_goodput", std::numeric_limits<double>::infinity()},
                              {"mean_ttft_ms", 1.0}});
  EXPECT_EQ(protocol::to_compact(point_line_summary(p)),
            R"({"avg_power_w":null,"bisection":false,"completed":48.0,"median_ttft_ms":12.5,)"
            R"("output_throughput":1000.0,"p99_tpot_ms":null,"request_goodput":null})");
}

TEST(PointLine, ThroughputAtUsesTheFirstPointOfAConcurrency) {
  const std::vector<LadderPoint> points = {point_of(1, {{"output_throughput", 5.0}}),
                                           point_of(4, {{"total_token_throughput", 7.0}}),
                                           point_of(4, {{"output_throughput", 99.0}})};
  EXPECT_EQ(throughput_at(points, 1), 5.0);
  EXPECT_EQ(throughput_at(points, 4), 7.0);
  EXPECT_FALSE(throughput_at(points, 2).has_value());
}

TEST(Capacity, ModelListRead) {
  EXPECT_EQ(parse_max_model_len(R"({"data":[{"id":"m","max_model_len":4096}]})"), 4096.0);
  EXPECT_EQ(parse_max_model_len(R"({"data":[{"max_model_len":2048.5},{"max_model_len":1}]})"), 2048.5);
  for (const char* body :
       {R"({"data":[{"id":"m"}]})", R"({"data":[{"max_model_len":0}]})", R"({"data":[{"max_model_len":"4096"}]})",
        R"({"data":[]})", R"({"data":{}})", R"([1,2])", "not json", ""}) {
    EXPECT_FALSE(parse_max_model_len(body).has_value()) << body;
  }
  EXPECT_EQ(tokens_per_request(suite::v2::LoadProfile::balanced), 512.0);
  EXPECT_EQ(tokens_per_request(suite::v2::LoadProfile::context_max), 8320.0);
  EXPECT_EQ(tokens_per_request(suite::v2::LoadProfile::vision), 384.0);
}

}  // namespace
}  // namespace bench::phases
