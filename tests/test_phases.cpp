// The point line's summary.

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

// Checks that the summary line for a point keeps exactly seven members, each written as a float or
// null.
TEST(PointLine, SevenMembersAsFloatsOrNull) {
  // The figures include mean_ttft_ms, which is missing from the expected line, so figures outside
  // the seven are left out.
  const auto p = point_of(8, {{"completed", 48},
                              {"median_ttft_ms", 12.5},
                              {"output_throughput", 1000.0},
                              {"request_goodput", std::numeric_limits<double>::infinity()},
                              {"mean_ttft_ms", 1.0}});
  // The expected text puts the keys in alphabetical order and writes the count 48 as 48.0. The
  // infinite goodput becomes null, as do the figures that were never given, and bisection is
  // false.
  EXPECT_EQ(protocol::to_compact(point_line_summary(p)),
            R"({"avg_power_w":null,"bisection":false,"completed":48.0,"median_ttft_ms":12.5,)"
            R"("output_throughput":1000.0,"p99_tpot_ms":null,"request_goodput":null})");
}

}  // namespace
}  // namespace bench::phases
