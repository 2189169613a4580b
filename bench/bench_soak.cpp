// Soak: one long serving run of the real harness binary against engine-sim,
// with the harness's resident memory and open descriptors sampled every
// second from /proc. Memory should stay flat once the first point has run:
// a point's samples are dropped when it ends, and the connection pool holds
// at most one connection per worker.
//
//   bench_soak [--max-parallel N] [--preset NAME] [--keep DIR]
//
// The job is the balanced profile under the serving objective: the whole
// ladder up to --max-parallel (default 256), bisection, two repeats and the
// capacity reads. A point sends at most the corpus's 1000 conversations. The
// default engine is the "queueing" preset, whose SLO breaks inside the ladder,
// so bisection measures points too and the run sends about 9 000 requests.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using bench::testing::Background;
using Clock = std::chrono::steady_clock;

struct Sample {
  double t_s = 0;
  long rss_kb = 0;
  long fds = 0;
  int points = 0;
  std::string phase;
};

// VmRSS in kB, or nothing once the process has ended (a zombie has none).
std::optional<long> rss_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

long open_fds(int pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned max_parallel = 256;
  std::string preset = "queueing";
  std::optional<fs::path> keep;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--max-parallel" && i + 1 < argc) {
      max_parallel = static_cast<unsigned>(std::stoul(argv[++i]));
    } else if (a == "--preset" && i + 1 < argc) {
      preset = argv[++i];
    } else if (a == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_soak [--max-parallel N] [--preset NAME] [--keep DIR]\n");
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }

  char tmpl[] = "/tmp/bench-soak-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = keep.value_or(fs::path(tmpl));
  fs::create_directories(dir);

  Background sim({ENGINE_SIM_PATH, "--preset", preset, "--host", "127.0.0.1", "--port", "0"});
  const auto announced = sim.read_line(std::chrono::seconds(20));
  if (!announced || announced->rfind("listening on ", 0) != 0) {
    std::fprintf(stderr, "engine-sim did not start\n");
    return 1;
  }
  const Json job = {{"baseUrl", announced->substr(13)},
                    {"model", "engine-sim-" + preset},
                    {"profile", "balanced"},
                    {"objective", "serving"},
                    {"maxParallel", max_parallel}};
  std::ofstream(dir / "job.json") << job.dump();

  bench::testing::ProcessOptions options;
  options.unset_env = {"BENCH_VERBOSE", "BENCH_RECORDS", "BENCH_IO_LIMIT_MS", "BENCH_CORPUS_DIR", "LD_LIBRARY_PATH"};
  Background harness({BENCH_BINARY, "--job", (dir / "job.json").string()}, options);
  const int pid = harness.pid();

  const auto start = Clock::now();
  std::vector<Sample> samples;
  std::vector<Json> point_lines;
  std::vector<double> point_ends;  // when each point line was read
  std::vector<long> point_rss;     // RSS then, kB
  std::string phase = "-";
  std::optional<std::size_t> first_point_sample;  // index of the first sample after the first point line
  std::string result_status = "none";
  for (;;) {
    // Read protocol lines for up to a second, then sample.
    const auto next = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < next) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
      const auto line = harness.read_line(std::max(left, std::chrono::milliseconds(1)));
      if (!line) break;
      const auto doc = Json::parse(*line, nullptr, false);
      if (doc.is_discarded()) continue;
      const auto event = doc.value("event", "");
      if (event == "phase") phase = doc.value("phase", "-");
      if (event == "point") {
        point_lines.push_back(doc);
        point_ends.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        point_rss.push_back(rss_kb(pid).value_or(0));
      }
      if (event == "result") result_status = doc.value("status", "?");
    }
    const auto rss = rss_kb(pid);
    if (!rss) break;
    samples.push_back({std::chrono::duration<double>(Clock::now() - start).count(), *rss, open_fds(pid),
                       static_cast<int>(point_lines.size()), phase});
    if (!first_point_sample && !point_lines.empty()) first_point_sample = samples.size() - 1;
  }
  const int status = harness.stop();

  std::printf("%8s %10s %6s %7s  %s\n", "t_s", "rss_MiB", "fds", "points", "phase");
  for (const auto& s : samples) {
    std::printf("%8.1f %10.1f %6ld %7d  %s\n", s.t_s, static_cast<double>(s.rss_kb) / 1024.0, s.fds, s.points,
                s.phase.c_str());
  }
  std::printf("\n%8s %-10s %6s %8s %10s\n", "t_s", "phase", "c", "requests", "rss_MiB");
  std::uint64_t requests = 0;
  for (std::size_t i = 0; i < point_lines.size(); ++i) {
    const auto& p = point_lines[i];
    requests += p.value("num_prompts", 0u);
    std::printf("%8.1f %-10s %6u %8u %10.1f\n", point_ends[i], p.value("phase", "?").c_str(),
                p.value("concurrency", 0u), p.value("num_prompts", 0u), static_cast<double>(point_rss[i]) / 1024.0);
  }
  std::printf("\nexit status %d, result %s, %zu point lines, %llu requests in written points, %.0f s\n", status,
              result_status.c_str(), point_lines.size(), static_cast<unsigned long long>(requests),
              samples.empty() ? 0.0 : samples.back().t_s);
  if (first_point_sample && !samples.empty()) {
    const auto from = samples.begin() + static_cast<std::ptrdiff_t>(*first_point_sample);
    const auto [lo, hi] =
        std::minmax_element(from, samples.end(), [](const Sample& a, const Sample& b) { return a.rss_kb < b.rss_kb; });
    const auto fd_max = std::max_element(samples.begin(), samples.end(),
                                         [](const Sample& a, const Sample& b) { return a.fds < b.fds; });
    std::printf("RSS after the first point: %.1f MiB at first, min %.1f, max %.1f, last %.1f MiB; most fds %ld\n",
                static_cast<double>(from->rss_kb) / 1024.0, static_cast<double>(lo->rss_kb) / 1024.0,
                static_cast<double>(hi->rss_kb) / 1024.0, static_cast<double>(samples.back().rss_kb) / 1024.0,
                fd_max->fds);
  }
  if (!keep) fs::remove_all(dir);
  return status == 0 ? 0 : 1;
}
