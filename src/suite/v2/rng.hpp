#pragma once
// Seeded draws: session tags, log-normal output lengths, the index mix that
// also seeds the synthetic images, and the uniform generator under them all.
// Pure functions of their inputs.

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

// Mulberry32: uniform draws in [0, 1) from a 32-bit seed, the same sequence on
// every machine (integer arithmetic only; each draw is a 32-bit value / 2^32).
class Mulberry32 {
 public:
  explicit Mulberry32(std::uint32_t seed) : t_(seed) {}
  double next() {
    t_ += 0x6d2b79f5u;
    std::uint32_t z = (t_ ^ (t_ >> 15)) * (t_ | 1u);
    z = (z + ((z ^ (z >> 7)) * (z | 61u))) ^ z;
    z ^= z >> 14;
    return static_cast<double>(z) / 4294967296.0;
  }

 private:
  std::uint32_t t_;
};

// Mulberry32 + Box-Muller log-normal lengths around the profile's median, clamped to [16, cap].
std::vector<std::uint32_t> sample_output_lens(LoadProfile profile, std::uint32_t seed, std::size_t n);

}  // namespace bench::suite::v2::rng
