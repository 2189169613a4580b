#include "arrivals.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "suite/v2/rng.hpp"

namespace bench::arrivals {

namespace {

// Whole nanoseconds, held below 10^18 (about 31 years) so a vanishing rate
// cannot overflow the sum.
constexpr std::int64_t kMaxNs = 1'000'000'000'000'000'000;
std::int64_t whole_ns(double ns) { return std::llround(std::min(ns, 1e18)); }

}  // namespace

std::optional<Process> process_named(std::string_view text) {
  if (text == "poisson") return Process::poisson;
  if (text == "constant") return Process::constant;
  return std::nullopt;
}

std::size_t request_count(double rate, double seconds) {
  if (!(rate > 0) || !(seconds > 0) || !std::isfinite(rate) || !std::isfinite(seconds)) return 0;
  const double wanted = rate * seconds;
  if (!(wanted < static_cast<double>(kMaxRequests))) return kMaxRequests;
  double n = std::ceil(wanted);
  // 0.1 × 30 is 3.0000000000000004 in binary: a product that overshoots a
  // whole number by rounding alone asks for that number, not one more.
  if (n - wanted > 1.0 - 1e-9 * n) n -= 1.0;
  return std::max<std::size_t>(1, static_cast<std::size_t>(n));
}

std::uint32_t seed_for(double rate, std::uint64_t seed) {
  // The finaliser of SplitMix64 over the rate's IEEE-754 bits XOR the seed;
  // the low 32 bits seed the uniform draws.
  std::uint64_t z = std::bit_cast<std::uint64_t>(rate) ^ seed;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return static_cast<std::uint32_t>(z);
}

Schedule schedule(Process process, double rate, double seconds, std::uint64_t seed) {
  Schedule out;
  out.rate = rate;
  const std::size_t n = request_count(rate, seconds);
  out.offsets.reserve(n);
  if (n == 0) return out;
  if (process == Process::constant) {
    const double gap_ns = 1e9 / rate;
    for (std::size_t i = 0; i < n; ++i) {
      out.offsets.emplace_back(whole_ns(static_cast<double>(i) * gap_ns));
    }
    return out;
  }
  suite::v2::rng::Mulberry32 draws(seed_for(rate, seed));
  std::int64_t at = 0;
  out.offsets.emplace_back(0);
  for (std::size_t i = 1; i < n; ++i) {
    const double u = draws.next();
    // Inverse CDF of the exponential distribution. Each gap is rounded on its
    // own and summed as an integer, so a last-place difference in ln between
    // C libraries moves an instant only when a gap lies within that difference
    // of half a nanosecond, and never accumulates.
    const double gap_s = -std::log(1.0 - u) / rate;
    at = std::min(at + whole_ns(gap_s * 1e9), kMaxNs);
    out.offsets.emplace_back(at);
  }
  return out;
}

}  // namespace bench::arrivals
