#include "host.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

namespace bench::host {

namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// A whole decimal number, nothing else.
std::optional<std::uint64_t> parse_count(std::string_view s) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

struct MaskFree {
  void operator()(cpu_set_t* mask) const { CPU_FREE(mask); }
};

}  // namespace

std::optional<double> parse_cpu_max(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = text.substr(0, space);
  if (quota_text == "max") return std::nullopt;
  const auto quota = parse_count(quota_text);
  const auto period = parse_count(text.substr(space + 1));
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<std::string> unified_cgroup_path(std::string_view proc_self_cgroup) {
  constexpr std::string_view kUnified = "0::";
  while (!proc_self_cgroup.empty()) {
    const auto eol = proc_self_cgroup.find('\n');
    const std::string_view line = proc_self_cgroup.substr(0, eol);
    if (line.starts_with(kUnified) && line.size() > kUnified.size() && line[kUnified.size()] == '/') {
      return std::string(line.substr(kUnified.size()));
    }
    if (eol == std::string_view::npos) break;
    proc_self_cgroup.remove_prefix(eol + 1);
  }
  return std::nullopt;
}

std::optional<unsigned> cgroup_cpu_limit(const std::filesystem::path& root, std::string_view path) {
  std::filesystem::path dir = std::filesystem::path(path).relative_path();
  // The kernel never writes "." or ".." here; such a path could leave the root.
  for (const auto& part : dir) {
    if (part == "." || part == "..") return std::nullopt;
  }
  std::optional<unsigned> limit;
  // A quota may sit on any ancestor: the tightest one along the way counts.
  for (;;) {
    if (const auto text = read_file(root / dir / "cpu.max")) {
      if (const auto cpus = parse_cpu_max(*text)) {
        const auto whole = static_cast<unsigned>(std::clamp(std::ceil(*cpus), 1.0, 4294967295.0));
        limit = limit ? std::min(*limit, whole) : whole;
      }
    }
    if (dir.empty()) break;
    dir = dir.parent_path();
  }
  return limit;
}

std::optional<unsigned> affinity_cpus() {
  // The mask may be wider than a cpu_set_t on very large machines: grow until
  // the kernel accepts the size.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    const std::unique_ptr<cpu_set_t, MaskFree> mask(CPU_ALLOC(cpus));
    if (!mask) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, mask.get());
    if (::sched_getaffinity(0, size, mask.get()) == 0) {
      const int count = CPU_COUNT_S(size, mask.get());
      if (count <= 0) return std::nullopt;
      return static_cast<unsigned>(count);
    }
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

unsigned usable_cpus() {
  unsigned cpus = affinity_cpus().value_or(std::max(1U, std::thread::hardware_concurrency()));
  if (const auto self = read_file("/proc/self/cgroup")) {
    if (const auto path = unified_cgroup_path(*self)) {
      if (const auto quota = cgroup_cpu_limit("/sys/fs/cgroup", *path)) cpus = std::min(cpus, *quota);
    }
  }
  return std::max(cpus, 1U);
}

std::vector<rlimit> open_file_limit_steps(rlimit current, std::optional<rlim_t> ceiling) {
  std::vector<rlimit> steps;
  if (current.rlim_cur >= current.rlim_max) return steps;
  steps.push_back({current.rlim_max, current.rlim_max});
  const rlim_t cap = ceiling.value_or(rlim_t{1} << 20);
  if (current.rlim_max > cap && cap > current.rlim_cur) steps.push_back({cap, cap});
  return steps;
}

void raise_open_file_limit() {
  rlimit current{};
  if (::getrlimit(RLIMIT_NOFILE, &current) != 0) return;
  std::optional<rlim_t> ceiling;
  if (const auto text = read_file("/proc/sys/fs/nr_open")) {
    std::string_view digits(*text);
    while (!digits.empty() && digits.back() == '\n') digits.remove_suffix(1);
    if (const auto n = parse_count(digits)) ceiling = static_cast<rlim_t>(*n);
  }
  for (const rlimit& step : open_file_limit_steps(current, ceiling)) {
    if (::setrlimit(RLIMIT_NOFILE, &step) == 0) return;
  }
}

}  // namespace bench::host
