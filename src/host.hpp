#pragma once
// What this process may use of the machine: the CPUs it may run on (affinity
// mask and cgroup CPU quota) and its open-descriptor limit.

#include <sys/resource.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench::host {

// The quota of a cgroup "cpu.max" file ("QUOTA PERIOD" in microseconds, or
// "max PERIOD" for none) in CPUs, e.g. "150000 100000" -> 1.5. Empty for no
// quota and for text that is not of that form.
std::optional<double> parse_cpu_max(std::string_view text);

// The process's path in the unified cgroup hierarchy, from the text of
// /proc/self/cgroup (its "0::/path" line); empty when there is no such line.
std::optional<std::string> unified_cgroup_path(std::string_view proc_self_cgroup);

// The tightest CPU quota on the cgroup `path` (e.g. "/a/b") under `root` and
// on each of its ancestors up to `root` itself, rounded up to whole CPUs;
// empty when none of them sets one.
std::optional<unsigned> cgroup_cpu_limit(const std::filesystem::path& root, std::string_view path);

// The number of CPUs in the calling thread's affinity mask; empty if it cannot
// be read.
std::optional<unsigned> affinity_cpus();

// The CPUs this process can keep busy at once: the affinity mask's count,
// lowered to the cgroup CPU quota of the process's cgroup (under
// /sys/fs/cgroup) and its ancestors; at least 1.
unsigned usable_cpus();

// The limits to set, one after the other until one is accepted, to lift the
// soft open-descriptor limit of `current`: first the hard limit itself; then,
// when the hard limit lies above the kernel's per-process ceiling (`ceiling`,
// fs.nr_open; 2^20, the kernel's default, when unknown) as an unlimited one
// does, both limits at the ceiling, because the kernel refuses any hard limit
// above it and no descriptor past it can be opened anyway. Empty when the
// soft limit is already the hard one.
std::vector<rlimit> open_file_limit_steps(rlimit current, std::optional<rlim_t> ceiling);

// Lifts this process's soft open-descriptor limit as far as it goes (see
// open_file_limit_steps): a point at concurrency 1024 holds over a thousand
// sockets. Failures are ignored; a request that then cannot get a socket
// becomes a failed sample.
void raise_open_file_limit();

}  // namespace bench::host
