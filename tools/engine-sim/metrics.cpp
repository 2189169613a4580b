/*
 * Counts durations into fixed buckets using atomic counters, so concurrent observers never lock,
 * and renders them as Prometheus histogram text on demand. Bounds are kept twice: in nanoseconds
 * for exact integer comparison, and in seconds for printing. prom_value formats every number on
 * the page.
 */
#include "metrics.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace engine_sim {

Histogram::Histogram(std::span<const double> bounds_s)
    : bounds_s_(bounds_s.begin(), bounds_s.end()),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_s.size() + 1)) {
  // Bounds are rounded to whole nanoseconds once here, so observe() never compares doubles.
  for (double b : bounds_s_) bounds_ns_.push_back(std::llround(b * 1e9));
  for (std::size_t i = 0; i <= bounds_s_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(std::int64_t total_ns, std::uint64_t n) {
  if (n == 0) return;
  // A negative total is clamped to zero, so it lands in the first bucket and adds nothing to the
  // sum.
  if (total_ns < 0) total_ns = 0;
  // total / n <= bound, decided exactly: the quotient is below the bound, or
  // equal to it without remainder.
  const auto total = static_cast<std::uint64_t>(total_ns);
  // For example, total 25 ns over n = 2 gives q = 12 with a remainder, so 12.5 exceeds a 12 ns
  // bound; a total of 24 gives exactly 12 and fits that bound.
  const std::uint64_t q = total / n;
  const bool exact = total % n == 0;
  std::size_t i = 0;
  while (i < bounds_ns_.size()) {
    const auto bound = static_cast<std::uint64_t>(bounds_ns_[i]);
    if (q < bound || (q == bound && exact)) break;
    ++i;
  }
  counts_[i].fetch_add(n, std::memory_order_relaxed);
  // The updates are relaxed and independent, so a concurrent render may see a count without its
  // sum, or the reverse.
  sum_ns_.fetch_add(static_cast<std::uint64_t>(total_ns), std::memory_order_relaxed);
}

void Histogram::render(std::string& out, std::string_view name, std::string_view help,
                       std::string_view labels) const {
  const std::string n(name);
  out += "# HELP " + n + " " + std::string(help) + "\n# TYPE " + n + " histogram\n";
  const std::string head = n + "_bucket{" + std::string(labels) + ",le=\"";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= bounds_s_.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    out += head;
    out += i < bounds_s_.size() ? prom_value(bounds_s_[i]) : "+Inf";
    out += "\"} " + prom_value(static_cast<double>(cumulative)) + "\n";
  }
  // The count is the +Inf bucket, so the two always agree within one page.
  out += n + "_count{" + std::string(labels) + "} " + prom_value(static_cast<double>(cumulative)) + "\n";
  out += n + "_sum{" + std::string(labels) + "} " +
         prom_value(static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9) + "\n";
}

std::string prom_value(double v) {
  // Integral values below 1e15 print exactly with %.0f, for example 3 becomes "3.0".
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f.0", v);
    return buf;
  }
  char buf[64];
  // to_chars without a precision gives the shortest text that reads back to the same double, for
  // example "0.005".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc{} ? std::string(buf, end) : std::string("NaN");
}

}  // namespace engine_sim
