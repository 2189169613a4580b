#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "suite/v2/mod.hpp"

namespace {

namespace v2 = bench::suite::v2;

// Written out by hand from the published table of suite constants; it is not
// produced by the code under test.
constexpr const char* kGoldenConstants = R"({
  "bar_metric": {
    "efficiency": "tps_per_watt",
    "interactive": "itl_p50_ms",
    "serving": "goodput_rps",
    "single_shot": "e2e_p50_ms",
    "throughput": "tokens_per_sec_multi"
  },
  "bench_repeats": 3,
  "capacity_metric_cache_info": "vllm:cache_config_info",
  "corpus_conversations": 1000,
  "disqualification_caps": {
    "balanced": {
      "itl_ms": 500.0,
      "ttft_ms": 10000.0
    },
    "context_max": {
      "itl_ms": 500.0,
      "ttft_ms": 60000.0
    },
    "decode_heavy": {
      "itl_ms": 500.0,
      "ttft_ms": 10000.0
    },
    "prefill_heavy": {
      "itl_ms": 500.0,
      "ttft_ms": 30000.0
    },
    "vision": {
      "itl_ms": 500.0,
      "ttft_ms": 30000.0
    }
  },
  "env_warnings": [
    "thermal_throttle",
    "clock_below_bucket",
    "cpu_below_floor",
    "pcie_errors",
    "pcie_bandwidth_low"
  ],
  "higher_is_better": {
    "efficiency": true,
    "interactive": false,
    "serving": true,
    "single_shot": false,
    "throughput": true
  },
  "ladder_plateau_gain": 0.05,
  "ladder_point_target_seconds": 75.0,
  "max_prompts_per_point": 2000,
  "metrics_blob_version": 6,
  "min_output_tokens": 16,
  "min_prompts_c1": 15,
  "min_prompts_goodput_point": 100,
  "objective_primary": {
    "efficiency": {
      "field": "output_throughput",
      "per_watt": true,
      "point": "saturation"
    },
    "interactive": {
      "field": "median_itl_ms",
      "per_watt": false,
      "point": "c1"
    },
    "serving": {
      "field": "request_goodput",
      "per_watt": false,
      "point": "goodput"
    },
    "single_shot": {
      "field": "median_e2el_ms",
      "per_watt": false,
      "point": "c1"
    },
    "throughput": {
      "field": "output_throughput",
      "per_watt": false,
      "point": "saturation"
    }
  },
  "output_len_policy": {
    "efficiency": "fixed",
    "interactive": "fixed",
    "serving": "sampled",
    "single_shot": "fixed",
    "throughput": "fixed"
  },
  "output_len_sigma": 0.6,
  "pruning_margin": 0.1,
  "sharegpt_max_total_tokens": 2048,
  "slo": {
    "good_fraction": 0.99,
    "itl_ms": 50.0,
    "ttft_ms": 1000.0
  },
  "slo_bisection_max_steps": 3,
  "slo_version": "ttft1000-itl50-p99",
  "suite": "bench-v2",
  "suite_seed": 20260711
})";

TEST(Constants, DocumentMatchesThePublishedTable) { EXPECT_EQ(v2::constants_json(), kGoldenConstants); }

TEST(TextForms, ProfilesObjectivesAndImages) {
  EXPECT_EQ(v2::name(v2::LoadProfile::prefill_heavy), "prefill_heavy");
  EXPECT_EQ(v2::to_string(v2::kVisionImage), "ImageSpec { count: 1, width: 336, height: 336 }");
  EXPECT_EQ(v2::to_string(std::optional<v2::ImageSpec>{v2::kVisionImage}),
            "Some(ImageSpec { count: 1, width: 336, height: 336 })");
  EXPECT_EQ(v2::to_string(std::optional<v2::ImageSpec>{}), "None");
  EXPECT_EQ(v2::info(v2::LoadProfile::vision).image, v2::kVisionImage);
  for (auto p : v2::kProfiles) {
    EXPECT_EQ(v2::parse_profile(v2::name(p)), p);
    if (p != v2::LoadProfile::vision) {
      EXPECT_FALSE(v2::info(p).image.has_value());
    }
  }
  for (auto o : v2::kObjectives) EXPECT_EQ(v2::parse_objective(v2::name(o)), o);
  for (const char* bad : {"Balanced", "balanced ", "", "vision\n"}) EXPECT_EQ(v2::parse_profile(bad), std::nullopt);
  for (const char* bad : {"Serving", "null", ""}) EXPECT_EQ(v2::parse_objective(bad), std::nullopt);
}

TEST(Ladder, RungsAndVisitingOrder) {
  using V = std::vector<std::uint32_t>;
  struct Case {
    std::uint32_t m;
    V ladder;
    V order;
  };
  const Case cases[] = {
      {0, {1}, {1}},
      {1, {1}, {1}},
      {2, {1, 2}, {1, 2}},
      {3, {1, 2, 3}, {1, 3, 2}},
      {4, {1, 2, 4}, {1, 4, 2}},
      {6, {1, 2, 4, 6}, {1, 6, 2, 4}},
      {8, {1, 2, 4, 8}, {1, 8, 2, 4}},
      {64, {1, 2, 4, 8, 16, 32, 64}, {1, 64, 2, 4, 8, 16, 32}},
      {100, {1, 2, 4, 8, 16, 32, 64, 100}, {1, 100, 2, 4, 8, 16, 32, 64}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(v2::ladder_concurrencies(c.m), c.ladder) << c.m;
    EXPECT_EQ(v2::progressive_order(c.m), c.order) << c.m;
  }
}

TEST(Ladder, LargestValuesStopDoublingAtBit31) {
  std::vector<std::uint32_t> want;
  for (int i = 0; i < 32; ++i) want.push_back(std::uint32_t{1} << i);
  want.push_back(4294967295U);
  EXPECT_EQ(v2::ladder_concurrencies(4294967295U), want);
  std::vector<std::uint32_t> order{1, 4294967295U};
  for (int i = 1; i < 32; ++i) order.push_back(std::uint32_t{1} << i);
  EXPECT_EQ(v2::progressive_order(4294967295U), order);

  // A power of two ends the ladder at itself.
  std::vector<std::uint32_t> pow31;
  for (int i = 0; i < 32; ++i) pow31.push_back(std::uint32_t{1} << i);
  EXPECT_EQ(v2::ladder_concurrencies(2147483648U), pow31);
}

}  // namespace
