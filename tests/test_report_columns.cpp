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
