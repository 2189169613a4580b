#pragma once
// Seeded draws: session tags, log-normal output lengths, and the index mix
// that also seeds the synthetic images. Pure functions of their inputs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "suite/v2/mod.hpp"

namespace bench::suite::v2::rng {

// ((k + 1) * 0x9e3779b1 mod 2^32) XOR seed
std::uint32_t mix(std::uint32_t k, std::uint32_t seed);

// mix(k, seed) in base 36, digits "0-9a-z", most significant first.
std::string session_tag(std::uint32_t k, std::uint32_t seed);

// Mulberry32 + Box-Muller log-normal lengths around the profile's median, clamped to [16, cap].
std::vector<std::uint32_t> sample_output_lens(LoadProfile profile, std::uint32_t seed, std::size_t n);

}  // namespace bench::suite::v2::rng
