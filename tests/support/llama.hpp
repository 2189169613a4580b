#pragma once
// The one way tests start llama.cpp's server: scripts/get-llama.sh gets it
// (a no-op once it is cached on the machine), scripts/llama-serve.sh starts it
// on a free loopback port with the tiny model and announces it once /health
// answers, as engine-sim announces itself. Tests that include this define
// BENCH_SOURCE_DIR (the repository's root).

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/subprocess.hpp"

namespace bench::testing {

// The engine's cache directory, from the script; throws with what the
// script said when it could not get the engine.
inline std::string llama_dir() {
  ProcessOptions options;
  // A cold cache builds the server: that takes long, once per machine.
  options.limit = std::chrono::hours(1);
  const auto got = run_process({"bash", std::string(BENCH_SOURCE_DIR) + "/scripts/get-llama.sh"}, options);
  if (got.status != 0 || got.out.empty()) {
    throw std::runtime_error("scripts/get-llama.sh failed (status " + std::to_string(got.status) + "): " + got.err);
  }
  return got.out.substr(0, got.out.find('\n'));
}

class Llama {
 public:
  // `flags` go to llama-serve.sh (e.g. {"--slots", "2"}).
  explicit Llama(const std::string& dir, std::vector<std::string> flags = {}) {
    std::vector<std::string> argv = {"bash", std::string(BENCH_SOURCE_DIR) + "/scripts/llama-serve.sh"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    ProcessOptions options;
    options.env["BENCH_LLAMA_DIR"] = dir;
    proc_.emplace(argv, options);
    // Loading the 40 MB model takes a second or two; the guard allows for a loaded machine.
    const auto line = proc_->read_line(std::chrono::seconds(180));
    const std::string prefix = "listening on ";
    if (!line || !line->starts_with(prefix)) {
      proc_.reset();
      throw std::runtime_error("llama-serve.sh did not announce its address" + (line ? ": '" + *line + "'" : ""));
    }
    url_ = line->substr(prefix.size());
    port_ = static_cast<std::uint16_t>(std::stoul(url_.substr(url_.rfind(':') + 1)));
  }
  const std::string& url() const { return url_; }
  std::uint16_t port() const { return port_; }

 private:
  std::optional<Background> proc_;
  std::string url_;
  std::uint16_t port_ = 0;
};

}  // namespace bench::testing
