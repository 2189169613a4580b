#pragma once
// Open-loop arrival schedules: when each request of a rate point is sent,
// relative to the point's start. Seeded and computed with integer-exact
// steps where it matters, so one job gives the same schedule on every machine.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace bench::arrivals {

// How arrivals are spaced: exponential gaps (a Poisson process) or equal gaps.
enum class Process : std::uint8_t { poisson, constant };

// The process's name as jobs and results write it.
constexpr std::string_view name(Process process) { return process == Process::poisson ? "poisson" : "constant"; }
std::optional<Process> process_named(std::string_view text);

// The most requests one rate point sends, whatever its rate and length.
inline constexpr std::size_t kMaxRequests = 100'000;

// A rate point's send instants: offsets[i] is when request i is due, after the
// point's start; ascending, and offsets[0] is 0 (the point opens with a send).
struct Schedule {
  double rate = 0;
  std::vector<std::chrono::nanoseconds> offsets;
};

// The requests a point at `rate` for `seconds` sends: ⌈rate × seconds⌉, at
// least 1 and at most kMaxRequests; 0 when either is not a positive number.
std::size_t request_count(double rate, double seconds);

// The seed of the draws for one rate: the run's seed and the rate's bits, mixed.
std::uint32_t seed_for(double rate, std::uint64_t seed);

// request_count(rate, seconds) instants. Poisson: the gap before each request
// after the first is −ln(1−u)/rate seconds, u a uniform draw seeded by
// seed_for(rate, seed), rounded to whole nanoseconds and summed as integers;
// constant: request i at round(i / rate) seconds.
Schedule schedule(Process process, double rate, double seconds, std::uint64_t seed);

}  // namespace bench::arrivals
