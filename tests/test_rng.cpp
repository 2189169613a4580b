#include <gtest/gtest.h>

#include <vector>

#include "suite/v2/rng.hpp"

namespace v2 = bench::suite::v2;
namespace rng = bench::suite::v2::rng;
using v2::LoadProfile;

TEST(Rng, SessionTagsOfTheSuiteSeed) {
  EXPECT_EQ(rng::session_tag(0, v2::kSuiteSeed), "184arpy");
  EXPECT_EQ(rng::session_tag(1, v2::kSuiteSeed), "h0w7wl");
  EXPECT_EQ(rng::session_tag(999, v2::kSuiteSeed), "2n591r");
}

TEST(Rng, MixWrapsAndZeroTagIsOneDigit) {
  EXPECT_EQ(rng::mix(0, v2::kSuiteSeed), 0x9f025ed6u);
  // (k + 1) wraps to 0 for the largest index, so only the seed is left.
  EXPECT_EQ(rng::mix(0xffffffffu, 1234u), 1234u);
  // mix(0, 0x9e3779b1) == 0
  EXPECT_EQ(rng::mix(0, 0x9e3779b1u), 0u);
  EXPECT_EQ(rng::session_tag(0, 0x9e3779b1u), "0");
  // The largest value needs all seven digits: 0xffffffff = "1z141z3" in base 36.
  EXPECT_EQ(rng::session_tag(0xffffffffu, 0xffffffffu), "1z141z3");
}

TEST(Rng, SampledLengthsStartWithTheKnownValues) {
  const auto balanced = rng::sample_output_lens(LoadProfile::balanced, v2::kSuiteSeed, 1000);
  ASSERT_EQ(balanced.size(), 1000u);
  EXPECT_EQ(std::vector<std::uint32_t>(balanced.begin(), balanced.begin() + 5),
            (std::vector<std::uint32_t>{215, 85, 254, 355, 194}));
  const auto decode = rng::sample_output_lens(LoadProfile::decode_heavy, v2::kSuiteSeed, 1000);
  EXPECT_EQ(std::vector<std::uint32_t>(decode.begin(), decode.begin() + 3),
            (std::vector<std::uint32_t>{860, 340, 1017}));
}

TEST(Rng, SampledLengthsStayWithinFloorAndCap) {
  for (LoadProfile p : v2::kProfiles) {
    const auto lens = rng::sample_output_lens(p, v2::kSuiteSeed, 1000);
    const std::uint32_t cap = v2::info(p).sampled_cap_tokens;
    bool hit_cap = false;
    for (std::uint32_t len : lens) {
      ASSERT_GE(len, v2::kMinOutputTokens) << v2::name(p);
      ASSERT_LE(len, cap) << v2::name(p);
      hit_cap |= len == cap;
    }
    if (cap == v2::kMinOutputTokens) {
      // prefill_heavy and context_max: the cap equals the floor, so every length is 16.
      EXPECT_EQ(lens, std::vector<std::uint32_t>(1000, 16)) << v2::name(p);
    } else {
      EXPECT_TRUE(hit_cap) << v2::name(p) << ": 1000 draws with sigma 0.6 reach the cap";
    }
  }
}

TEST(Rng, SampledLengthsArePrefixStableAndEmptyForZero) {
  EXPECT_TRUE(rng::sample_output_lens(LoadProfile::balanced, v2::kSuiteSeed, 0).empty());
  const auto ten = rng::sample_output_lens(LoadProfile::vision, 7, 10);
  const auto three = rng::sample_output_lens(LoadProfile::vision, 7, 3);
  EXPECT_EQ(std::vector<std::uint32_t>(ten.begin(), ten.begin() + 3), three);
  EXPECT_NE(rng::sample_output_lens(LoadProfile::vision, 8, 10), ten);
}
