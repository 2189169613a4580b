// CPU quota parsing, the cgroup walk over a directory tree, the usable CPU
// count under the real affinity mask, and lifting the descriptor limit.

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "generator.hpp"
#include "host.hpp"

namespace bench::host {
namespace {

namespace fs = std::filesystem;

TEST(CpuMax, QuotaInCpus) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"max 100000\n", std::nullopt},
      {"max 100000", std::nullopt},
      {"100000 100000\n", 1.0},
      {"150000 100000\n", 1.5},
      {"50000 100000", 0.5},
      {"800000 100000\n", 8.0},
      {"1000 1000000\n", 0.001},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"100000", std::nullopt},           // no period
      {"0 100000", std::nullopt},         // no time at all is not a usable quota
      {"100000 0", std::nullopt},         // no period
      {"-5 100000", std::nullopt},
      {"1e5 100000", std::nullopt},
      {"100000 100000 7", std::nullopt},  // trailing field
      {"abc def", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cpu_max(c.text), c.want) << '"' << c.text << '"';
}

TEST(CpuMax, UnifiedPathFromProcSelfCgroup) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"0::/\n", "/"},
      {"0::/user.slice/user-1000.slice/session-3.scope\n", "/user.slice/user-1000.slice/session-3.scope"},
      // Hybrid layout: the version 1 lines come first.
      {"4:memory:/docker/abc\n1:cpu:/\n0::/docker/abc\n", "/docker/abc"},
      {"0::/a:b\n", "/a:b"},  // colons inside the path belong to it
      {"0::/last-line-without-feed", "/last-line-without-feed"},
      {"4:memory:/docker/abc\n1:cpu,cpuacct:/x\n", std::nullopt},  // version 1 only
      {"10::/not-unified\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unified_cgroup_path(c.text), c.want) << c.text;
}

// A throwaway cgroup tree: each entry is a directory (relative to the root)
// and the cpu.max text it holds, or none for a directory without the file.
class CgroupTree {
 public:
  CgroupTree() {
    root_ = fs::temp_directory_path() / ("bench-host-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~CgroupTree() { fs::remove_all(root_); }
  void add(const std::string& dir, std::optional<std::string> cpu_max) {
    const fs::path d = root_ / dir;
    fs::create_directories(d);
    if (cpu_max) std::ofstream(d / "cpu.max") << *cpu_max;
  }
  [[nodiscard]] const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

TEST(CgroupWalk, TightestQuotaOnTheWayUp) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> tree;
    std::string path;
    std::optional<unsigned> want;
  };
  const Case cases[] = {
      {"no files anywhere", {{"a/b", std::nullopt}}, "/a/b", std::nullopt},
      {"no quota anywhere", {{"a", "max 100000\n"}, {"a/b", "max 100000\n"}}, "/a/b", std::nullopt},
      {"own quota rounds up", {{"a/b", "150000 100000\n"}}, "/a/b", 2U},
      {"below one CPU is one", {{"a/b", "20000 100000\n"}}, "/a/b", 1U},
      {"parent's quota applies", {{"a", "300000 100000\n"}, {"a/b", "max 100000\n"}}, "/a/b", 3U},
      {"tighter child wins", {{"a", "800000 100000\n"}, {"a/b", "200000 100000\n"}}, "/a/b", 2U},
      {"tighter ancestor wins", {{"a", "100000 100000\n"}, {"a/b/c", "400000 100000\n"}}, "/a/b/c", 1U},
      {"the root's own file counts", {{"", "200000 100000\n"}, {"a", "max 100000\n"}}, "/a", 2U},
      {"process in the root", {{"", "400000 100000\n"}}, "/", 4U},
      {"trailing slash", {{"a", "300000 100000\n"}}, "/a/", 3U},
      {"malformed file is no quota", {{"a", "garbage\n"}, {"a/b", "max 100000\n"}}, "/a/b", std::nullopt},
      {"a path that would leave the root", {{"", "100000 100000\n"}}, "/a/../..", std::nullopt},
  };
  for (const auto& c : cases) {
    CgroupTree tree;
    for (const auto& [dir, text] : c.tree) tree.add(dir, text);
    EXPECT_EQ(cgroup_cpu_limit(tree.root(), c.path), c.want) << c.name;
  }
}

TEST(UsableCpus, WithinTheAffinityMask) {
  const auto mask = affinity_cpus();
  ASSERT_TRUE(mask.has_value());
  const unsigned cpus = usable_cpus();
  EXPECT_GE(cpus, 1U);
  EXPECT_LE(cpus, *mask);
}

TEST(UsableCpus, OneWhenPinnedToOneCpu) {
  // The mask is per thread: pin a fresh thread to the first CPU it may use.
  cpu_set_t current;
  CPU_ZERO(&current);
  ASSERT_EQ(::sched_getaffinity(0, sizeof current, &current), 0);
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &current)) ++first;
  ASSERT_LT(first, CPU_SETSIZE);

  std::optional<unsigned> mask;
  unsigned cpus = 0;
  int pinned = -1;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    pinned = ::sched_setaffinity(0, sizeof one, &one);
    mask = affinity_cpus();
    cpus = usable_cpus();
  });
  t.join();
  ASSERT_EQ(pinned, 0);
  EXPECT_EQ(mask, 1U);
  EXPECT_EQ(cpus, 1U);
}

// Soft and hard limit as a pair, which compares and prints.
using Limits = std::pair<rlim_t, rlim_t>;

std::vector<Limits> as_pairs(const std::vector<rlimit>& steps) {
  std::vector<Limits> out;
  for (const rlimit& l : steps) out.emplace_back(l.rlim_cur, l.rlim_max);
  return out;
}

TEST(OpenFileLimit, Steps) {
  constexpr rlim_t kCeiling = 1 << 20;
  struct Case {
    const char* name;
    rlimit current;
    std::optional<rlim_t> ceiling;
    std::vector<Limits> want;
  };
  const Case cases[] = {
      {"soft already the hard one", {4096, 4096}, kCeiling, {}},
      {"soft below hard", {1024, 524288}, kCeiling, {{524288, 524288}}},
      {"hard at the ceiling", {1024, kCeiling}, kCeiling, {{kCeiling, kCeiling}}},
      {"unlimited hard: then both at the ceiling",
       {1024, RLIM_INFINITY},
       kCeiling,
       {{RLIM_INFINITY, RLIM_INFINITY}, {kCeiling, kCeiling}}},
      {"hard above a lowered ceiling", {1024, 200000}, 65536, {{200000, 200000}, {65536, 65536}}},
      {"unknown ceiling: the kernel's default",
       {1024, RLIM_INFINITY},
       std::nullopt,
       {{RLIM_INFINITY, RLIM_INFINITY}, {kCeiling, kCeiling}}},
      {"soft above the ceiling: never lowered", {2000000, RLIM_INFINITY}, kCeiling, {{RLIM_INFINITY, RLIM_INFINITY}}},
      {"soft and hard unlimited", {RLIM_INFINITY, RLIM_INFINITY}, kCeiling, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(as_pairs(open_file_limit_steps(c.current, c.ceiling)), c.want) << c.name;
}

// Restores the process's descriptor limits when a test ends.
class SavedFileLimit {
 public:
  SavedFileLimit() { ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0; }
  ~SavedFileLimit() {
    if (ok_) (void)::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const rlimit& saved() const { return saved_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

Limits current_file_limit() {
  rlimit l{};
  (void)::getrlimit(RLIMIT_NOFILE, &l);
  return {l.rlim_cur, l.rlim_max};
}

TEST(OpenFileLimit, LiftedToTheHardLimit) {
  SavedFileLimit saved;
  ASSERT_TRUE(saved.ok());
  if (saved.saved().rlim_max < 256) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit low{128, saved.saved().rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  raise_open_file_limit();
  EXPECT_EQ(current_file_limit(), Limits(saved.saved().rlim_max, saved.saved().rlim_max));
}

TEST(OpenFileLimit, BuildingAClientLiftsIt) {
  // Programs that build a client (the harness, tests, benchmarks) need no
  // lifting of their own.
  SavedFileLimit saved;
  ASSERT_TRUE(saved.ok());
  if (saved.saved().rlim_max < 256) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit low{128, saved.saved().rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto client = generator::make_client(1);
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_EQ(current_file_limit().first, saved.saved().rlim_max);
}

}  // namespace
}  // namespace bench::host
