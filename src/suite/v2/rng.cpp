#include "suite/v2/rng.hpp"

#include <cmath>

namespace bench::suite::v2::rng {

std::uint32_t mix(std::uint32_t k, std::uint32_t seed) {
  return ((k + 1u) * 0x9e3779b1u) ^ seed;
}

std::string session_tag(std::uint32_t k, std::uint32_t seed) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::uint32_t x = mix(k, seed);
  char buf[8];  // 36^7 > 2^32, so seven digits always suffice
  std::size_t pos = sizeof buf;
  do {
    buf[--pos] = kDigits[x % 36u];
    x /= 36u;
  } while (x != 0);
  return std::string(buf + pos, sizeof buf - pos);
}

std::vector<std::uint32_t> sample_output_lens(LoadProfile profile, std::uint32_t seed, std::size_t n) {
  const ProfileInfo& p = info(profile);
  const double median = static_cast<double>(p.sampled_median_tokens);
  const double floor_tokens = static_cast<double>(kMinOutputTokens);
  const double cap = static_cast<double>(p.sampled_cap_tokens);
  Mulberry32 gen(seed);
  std::vector<std::uint32_t> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u1 = gen.next();
    const double u2 = gen.next();
    // The order of operations below decides the lengths, which enter the
    // corpus identity: keep it exactly as written.
    const double g = std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(6.283185307179586 * u2);
    double v = median * std::exp(kOutputLenSigma * g);
    v = std::round(v);
    if (v < floor_tokens) v = floor_tokens;
    if (v > cap) v = cap;
    out.push_back(static_cast<std::uint32_t>(v));
  }
  return out;
}

}  // namespace bench::suite::v2::rng
