#pragma once
// What the end-to-end tests share: a real engine-sim on loopback, a scratch
// directory, and a run of the real harness binary with its standard output
// read as protocol lines. Tests that include this define BENCH_BINARY and
// ENGINE_SIM_PATH (the two programs' paths).

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/sim.hpp"
#include "support/subprocess.hpp"

namespace bench::testing::e2e {

using Json = nlohmann::json;
namespace fs = std::filesystem;

inline constexpr const char* kNvmlNotice =
    "[bench] NVML unavailable \xe2\x80\x94 power/throttle/VRAM columns will be null\n";

// The engine-sim every e2e test starts (see support/sim.hpp).
using bench::testing::Sim;
using bench::testing::wait_until;

// Waits (a hang guard of 60 s) until the engine has finished `more` requests
// beyond those it had finished on the call and streams the next one: a point
// is under way, with a request in flight that has sent a few tokens, however
// loaded the machine.
inline bool wait_for_stream_in_flight(const Sim& sim, double more) {
  const auto value = [&](const char* name) { return sim.metric(name).value_or(-1); };
  const double base = value("vllm:request_success_total");
  const bool next_running = wait_until(
      [&] { return value("vllm:request_success_total") >= base + more && value("vllm:num_requests_running") >= 1; });
  const double tokens = value("vllm:generation_tokens_total");
  return next_running && wait_until([&] { return value("vllm:generation_tokens_total") >= tokens + 4; });
}

class Workdir {
 public:
  Workdir() {
    char tmpl[] = "/tmp/bench-e2e-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
  }
  ~Workdir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Workdir(const Workdir&) = delete;
  Workdir& operator=(const Workdir&) = delete;
  std::string write(const std::string& name, const std::string& text) const {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

struct Run {
  ProcessResult proc;
  std::vector<Json> lines;

  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.value("event", "") == "phase") out.push_back(l["phase"]);
    }
    return out;
  }
  std::vector<Json> points() const {
    std::vector<Json> out;
    for (const auto& l : lines) {
      if (l.value("event", "") == "point") out.push_back(l);
    }
    return out;
  }
  const Json& result() const {
    for (const auto& l : lines) {
      if (l.value("event", "") == "result") return l;
    }
    throw std::runtime_error("no result line in: " + proc.out);
  }
};

inline Json job_for(const Sim& sim, const std::string& profile, std::optional<std::string> objective,
                    std::uint32_t max_parallel) {
  Json job = {
      {"baseUrl", sim.url()}, {"model", "engine-sim-fast"}, {"profile", profile}, {"maxParallel", max_parallel}};
  if (objective) job["objective"] = *objective;
  return job;
}

inline Run run_bench(const Json& job, std::vector<std::string> extra_args = {}, ProcessOptions options = {}) {
  Workdir dir;
  const auto path = dir.write("job.json", job.dump());
  std::vector<std::string> argv = {BENCH_BINARY, "--job", path};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  // No real or stand-in NVML unless a test asks for it (the harness's own
  // variables are never passed on; see ProcessOptions).
  if (!options.env.contains("LD_LIBRARY_PATH")) options.unset_env.push_back("LD_LIBRARY_PATH");
  if (options.limit == std::chrono::milliseconds(std::chrono::seconds(120))) options.limit = std::chrono::seconds(300);
  Run run{run_process(argv, options), {}};
  std::size_t start = 0;
  while (start < run.proc.out.size()) {
    const auto nl = run.proc.out.find('\n', start);
    const auto line = run.proc.out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    run.lines.push_back(Json::parse(line));  // every stdout line must be one JSON object
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return run;
}

// The lines of a JSON-lines file; every line must be whole.
inline std::vector<Json> json_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<Json> out;
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

}  // namespace bench::testing::e2e
