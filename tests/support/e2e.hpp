#pragma once
// What the end-to-end tests share: a real engine-sim on loopback, a scratch
// directory, and a run of the real harness binary with its standard output
// read as protocol lines. Tests that include this define BENCH_BINARY and
// ENGINE_SIM_PATH (the two programs' paths).

#include <signal.h>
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

#include "support/subprocess.hpp"

namespace bench::testing::e2e {

using Json = nlohmann::json;
namespace fs = std::filesystem;

inline constexpr const char* kNvmlNotice =
    "[bench] NVML unavailable \xe2\x80\x94 power/throttle/VRAM columns will be null\n";

// A running engine-sim on 127.0.0.1, on a free port unless one is given.
class Sim {
 public:
  // `api_key`: the key the engine demands, given through ENGINE_SIM_API_KEY
  // (a flag would show it in the process list).
  explicit Sim(std::vector<std::string> flags, std::uint16_t port = 0,
               std::optional<std::string> api_key = std::nullopt)
      : flags_(std::move(flags)), api_key_(std::move(api_key)) {
    start(port);
  }
  const std::string& url() const { return url_; }
  std::uint16_t port() const { return port_; }
  int pid() const { return proc_ ? proc_->pid() : -1; }
  // Sends a signal to the engine (SIGSTOP, SIGCONT, ...).
  void signal(int number) const {
    if (proc_) ::kill(proc_->pid(), number);
  }
  // Ends the engine at once, as a crash would: its connections close, and its
  // port refuses until something listens there again.
  void kill() {
    signal(SIGKILL);
    proc_.reset();  // reaps it
  }
  // A new engine with the same flags on the same port.
  void restart() {
    kill();
    start(port_);
  }

 private:
  void start(std::uint16_t port) {
    std::vector<std::string> argv = {ENGINE_SIM_PATH, "--preset",          "fast", "--host", "127.0.0.1",
                                     "--port",        std::to_string(port)};
    argv.insert(argv.end(), flags_.begin(), flags_.end());
    ProcessOptions options;
    if (api_key_) {
      options.env = {{"ENGINE_SIM_API_KEY", *api_key_}};
    } else {
      options.unset_env = {"ENGINE_SIM_API_KEY"};  // a key only where a test asks for one
    }
    proc_.emplace(argv, options);
    const auto line = proc_->read_line(std::chrono::seconds(20));
    const std::string prefix = "listening on ";
    if (!line || !line->starts_with(prefix)) throw std::runtime_error("engine-sim did not announce its address");
    url_ = line->substr(prefix.size());
    port_ = static_cast<std::uint16_t>(std::stoul(url_.substr(url_.rfind(':') + 1)));
  }

  std::vector<std::string> flags_;
  std::optional<std::string> api_key_;
  std::optional<Background> proc_;
  std::string url_;
  std::uint16_t port_ = 0;
};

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
  // No real or stand-in NVML unless a test asks for it.
  if (!options.env.contains("LD_LIBRARY_PATH")) options.unset_env.push_back("LD_LIBRARY_PATH");
  options.unset_env.push_back("BENCH_CORPUS_DIR");
  for (const char* name : {"BENCH_API_KEY", "OPENAI_API_KEY"}) {
    if (!options.env.contains(name)) options.unset_env.push_back(name);
  }
  for (const char* name : {"BENCH_VERBOSE", "BENCH_RECORDS", "BENCH_PROGRESS", "NO_COLOR", "BENCH_IO_LIMIT_MS"}) {
    if (!options.env.contains(name)) options.unset_env.push_back(name);
  }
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
