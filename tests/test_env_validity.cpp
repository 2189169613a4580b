// Environment warnings and the quality object, checked as rendered JSON so
// that number kinds (integer against float) and nulls are pinned too.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env_validity.hpp"
#include "protocol.hpp"

namespace {

using bench::env_validity::decide_env_warnings;
using bench::env_validity::EnvEvidence;
using bench::env_validity::summarize_env_warnings;
using bench::records::ThrottleReading;
using Names = std::vector<std::string>;

EnvEvidence with_throttle(std::optional<double> locked, std::vector<ThrottleReading> readings) {
  EnvEvidence ev;
  ev.locked_clock_mhz = locked;
  ev.throttle = std::move(readings);
  return ev;
}

EnvEvidence with_pcie(std::optional<std::uint32_t> gen, std::optional<std::uint32_t> width, std::optional<double> gbps) {
  EnvEvidence ev;
  ev.pcie_min_gen = gen;
  ev.pcie_min_width = width;
  ev.pcie_bandwidth_gbps = gbps;
  return ev;
}

EnvEvidence with_cores(std::optional<std::uint32_t> cores) {
  EnvEvidence ev;
  ev.cpu_physical_cores = cores;
  return ev;
}

TEST(EnvWarnings, Rules) {
  struct Case {
    const char* name;
    EnvEvidence ev;
    Names want;
  };
  const std::vector<Case> cases = {
      {"nothing known", EnvEvidence{}, {}},
      {"two throttled readings below 95 %", with_throttle(1500.0, {{0x8, 1400.0, 0}, {0x20, 1410.0, 1}}),
       {"clock_below_bucket"}},
      {"one below, others at or above the floor",
       with_throttle(1500.0, {{0x8, 1400.0, 0}, {0x40, 1450.0, 1}, {0x80, 1425.0, 0}}), {"thermal_throttle"}},
      {"unthrottled low clocks do not count", with_throttle(1500.0, {{0x8, 1400.0, 0}, {0x4, 1000.0, 1}}),
       {"thermal_throttle"}},
      {"failed clock reads (0.0) do not count", with_throttle(1500.0, {{0x8, 0.0, 0}, {0x8, 0.0, 1}}),
       {"thermal_throttle"}},
      // 1410 x 0.95 = 1339.5, shown as 1340; 1500.5 x 0.95 = 1425.475, shown as 1425.
      {"below the shown floor only", with_throttle(1410.0, {{0x8, 1339.6, 0}, {0x8, 1339.6, 1}}), {"thermal_throttle"}},
      {"at the floor is not below", with_throttle(1410.0, {{0x8, 1339.5, 0}, {0x8, 1339.5, 1}}), {"thermal_throttle"}},
      {"below the floor", with_throttle(1410.0, {{0x8, 1339.4, 0}, {0x8, 1339.4, 1}}), {"clock_below_bucket"}},
      {"below the floor, above the shown one", with_throttle(1500.5, {{0x8, 1425.2, 0}, {0x8, 1425.2, 1}}),
       {"clock_below_bucket"}},
      {"no locked clock", with_throttle(std::nullopt, {{0x8, 100.0, 0}, {0x8, 100.0, 1}}), {"thermal_throttle"}},
      {"locked clock 0", with_throttle(0.0, {{0x8, 100.0, 0}, {0x8, 100.0, 1}}), {"thermal_throttle"}},
      {"benign reasons only", with_throttle(1500.0, {{0x1 | 0x2 | 0x4 | 0x10 | 0x100, 900.0, 0}}), {}},
      {"gen 2", with_pcie(2, std::nullopt, std::nullopt), {"pcie_bandwidth_low"}},
      {"gen 0 and width 0 pass", with_pcie(0, 0, std::nullopt), {}},
      {"gen 3 width 8 pass", with_pcie(3, 8, std::nullopt), {}},
      {"width 7", with_pcie(std::nullopt, 7, std::nullopt), {"pcie_bandwidth_low"}},
      {"bandwidth alone suffices", with_pcie(3, 16, 4.9), {"pcie_bandwidth_low"}},
      {"bandwidth 0.0 passes", with_pcie(std::nullopt, std::nullopt, 0.0), {}},
      {"bandwidth 5.0 passes", with_pcie(std::nullopt, std::nullopt, 5.0), {}},
      {"4 cores", with_cores(4), {}},
      {"3 cores", with_cores(3), {"cpu_below_floor"}},
      {"0 cores", with_cores(0), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_env_warnings(c.ev), c.want) << c.name;

  EnvEvidence errors;
  errors.pcie_new_errors = 0;
  EXPECT_EQ(decide_env_warnings(errors), Names{});
  errors.pcie_new_errors = 3;
  EXPECT_EQ(decide_env_warnings(errors), Names{"pcie_errors"});
}

TEST(EnvWarnings, AllAtOnceInOrder) {
  EnvEvidence ev = with_throttle(1500.0, {{0x8, 1400.0, 0}, {0x8, 1400.0, 1}});
  ev.pcie_new_errors = 1;
  ev.pcie_min_gen = 1;
  ev.cpu_physical_cores = 2;
  EXPECT_EQ(decide_env_warnings(ev), (Names{"clock_below_bucket", "pcie_errors", "pcie_bandwidth_low", "cpu_below_floor"}));
  ev.locked_clock_mhz.reset();
  EXPECT_EQ(decide_env_warnings(ev), (Names{"thermal_throttle", "pcie_errors", "pcie_bandwidth_low", "cpu_below_floor"}));
}

std::string summary(const EnvEvidence& ev) {
  return bench::protocol::to_compact(summarize_env_warnings(ev, decide_env_warnings(ev)));
}

TEST(EnvQuality, EmptyEvidence) {
  EXPECT_EQ(summary(EnvEvidence{}),
            R"({"clock_floor_mhz":null,"cpu_floor":4,"cpu_physical_cores":null,"min_sm_clock_mhz":null,)"
            R"("pcie_bandwidth_gbps":null,"pcie_min_gen":null,"pcie_min_width":null,"pcie_new_errors":null,)"
            R"("samples":0,"thermal_throttled":false,"warnings":[]})");
}

TEST(EnvQuality, FiguresAndKinds) {
  EnvEvidence ev = with_throttle(1410.0, {{0x4, 0.0, 0}, {0x8, 1300.0, 1}, {0x0, 1200.0, 0}, {0x20, 1320.0, 1}});
  ev.pcie_bandwidth_gbps = 0.0;
  ev.pcie_min_gen = 4;
  ev.pcie_min_width = 16;
  ev.pcie_new_errors = 0;
  ev.cpu_physical_cores = 32;
  EXPECT_EQ(summary(ev),
            R"({"clock_floor_mhz":1340.0,"cpu_floor":4,"cpu_physical_cores":32,"min_sm_clock_mhz":1200.0,)"
            R"("pcie_bandwidth_gbps":0.0,"pcie_min_gen":4,"pcie_min_width":16,"pcie_new_errors":0,)"
            R"("samples":4,"thermal_throttled":true,"warnings":["clock_below_bucket"]})");
}

TEST(EnvQuality, ClockFloorAndBandwidthEdges) {
  const auto field = [](const EnvEvidence& ev, const char* key) {
    return bench::protocol::to_compact(summarize_env_warnings(ev, {})[key]);
  };
  EXPECT_EQ(field(with_throttle(1500.0, {}), "clock_floor_mhz"), "1425.0");
  EXPECT_EQ(field(with_throttle(-5.0, {}), "clock_floor_mhz"), "null");
  EXPECT_EQ(field(with_pcie(std::nullopt, std::nullopt, std::numeric_limits<double>::infinity()), "pcie_bandwidth_gbps"),
            "null");
  EXPECT_EQ(field(with_pcie(std::nullopt, std::nullopt, 4.9), "pcie_bandwidth_gbps"), "4.9");
  // The warnings given are written as they are, in their order.
  EXPECT_EQ(bench::protocol::to_compact(summarize_env_warnings(EnvEvidence{}, {"b", "a"})["warnings"]), R"(["b","a"])");
}

}  // namespace
