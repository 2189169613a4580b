// bench-report against the harness: the result line's columns it knows are
// exactly those the harness writes, so a column added to or dropped from
// either side fails here instead of vanishing from the report.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "reduce.hpp"
#include "report.hpp"

namespace {

TEST(ReportColumns, EveryResultColumnOfTheHarness) {
  const bench::reduce::ArrivalsInputs arrivals;
  for (const bool open_loop : {false, true}) {
    const auto columns =
        bench::reduce::columns_json(bench::ladder::LadderSummary{}, nullptr, open_loop ? &arrivals : nullptr);
    std::set<std::string> harness;
    for (const auto& [key, value] : columns.items()) harness.insert(key);
    // A column of runs with rate points is carried only by them.
    std::set<std::string> ours;
    for (const report::ColumnInfo& c : report::result_columns()) {
      if (open_loop || c.role != report::ColumnRole::open_loop) ours.emplace(c.name);
    }
    EXPECT_EQ(ours, harness) << (open_loop ? "a job with rate points" : "a closed-loop job");
  }
}

}  // namespace

namespace {

// The engine's quantiles: the interpolated value where its bucket is narrow,
// the bucket's bound where it is too coarse to say more; the CSV keeps the value.
TEST(ReportColumns, EngineQuantilesFromCoarseBucketsShowTheirBound) {
  const auto column = [](std::string_view name) {
    for (const auto& c : report::point_columns()) {
      if (c.name == name) return &c;
    }
    ADD_FAILURE() << name;
    return static_cast<const report::PointColumn*>(nullptr);
  };
  const auto* queue_p99 = column("engine_queue_p99_ms");
  const auto* ttft_p99 = column("engine_ttft_p99_ms");
  ASSERT_TRUE(queue_p99 && ttft_p99);
  EXPECT_EQ(queue_p99->kind, report::Kind::quantile);
  // c=1: the queue's p99 in vLLM's first bucket (0 to 300 ms) while its mean is
  // 0.16 ms; TTFT's p99 inside a bucket narrower than it.
  const std::string line =
      R"({"concurrency":1,"event":"point","phase":"ladder","point":0,"engine":{"harness_completed":10,"scrapes":2,)"
      R"("failed_scrapes":0,"histograms":{"queue":{"count":10,"mean_ms":0.16,"p99_bucket_ms":[0,300],"p99_ms":297.0},)"
      R"("ttft":{"count":10,"mean_ms":400.0,"p99_bucket_ms":[250,500],"p99_ms":420.0}}}})";
  const auto read = report::read_record_line(line);
  ASSERT_TRUE(read) << read.error().reason;
  const auto& p = std::get<report::PointRecord>(*read);
  report::PointRecords records;
  records.engine = p.engine;
  const report::PointView view{nullptr, &records};
  const auto queue = queue_p99->read(view);
  EXPECT_EQ(report::text_value(*queue_p99, queue), "\u2264300");
  ASSERT_TRUE(std::holds_alternative<report::QuantileValue>(queue));
  EXPECT_EQ(std::get<report::QuantileValue>(queue).ms, 297.0);  // what the CSV writes
  EXPECT_EQ(report::text_value(*ttft_p99, ttft_p99->read(view)), "420");
  // Records written before the buckets were: the value as it is.
  report::PointRecords old = records;
  old.engine->histograms["queue"].p99_bucket.reset();
  EXPECT_EQ(report::text_value(*queue_p99, queue_p99->read({nullptr, &old})), "297");
  // A bucket that is not [lo, hi] is refused with its name.
  const auto bad = report::read_record_line(
      R"({"concurrency":1,"event":"point","phase":"ladder","point":0,"engine":{"harness_completed":1,"scrapes":1,)"
      R"("failed_scrapes":0,"histograms":{"queue":{"count":1,"p99_bucket_ms":[300]}}}})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().reason.find("p99_bucket_ms"), std::string::npos) << bad.error().reason;
}

}  // namespace
