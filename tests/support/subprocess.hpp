#pragma once
// Runs a program as a child process with its standard output and standard
// error captured, an optional extra environment, and a hard time limit.

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench::testing {

struct ProcessResult {
  int status = -1;      // exit status, or -1 when killed by a signal or the limit
  int term_signal = 0;  // the signal that ended the child (not the limit's SIGKILL); 0 when it exited
  bool timed_out = false;
  // From the planned signal (ProcessOptions::signal) to the child's end; absent when none was sent.
  std::optional<std::chrono::milliseconds> after_signal;
  // From the last of ProcessOptions::steps to the child's end; absent unless every step ran.
  std::optional<std::chrono::milliseconds> after_steps;
  std::string out;
  std::string err;
};

// A child's environment is this process's without the variables the harness,
// engine-sim and the stand-in NVML read (BENCH_*, ENGINE_SIM_*, NVML_STUB_*,
// OPENAI_API_KEY, NO_COLOR, TERM): a test sees only those it sets in `env`.
struct ProcessOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) the scrubbed environment
  std::vector<std::string> unset_env;      // further variables to remove
  std::chrono::milliseconds limit{std::chrono::seconds(120)};
  bool close_stdout = false;  // start the child with its standard output already closed by the reader
  // Standard error on a pseudo-terminal (in raw mode, so bytes arrive as
  // written) instead of a pipe; ProcessResult::err holds what it showed.
  bool terminal_stderr = false;
  // Sends `number` to the child once its standard output holds `after_output`
  // and `delay` has passed since.
  struct Signal {
    int number = 0;
    std::string after_output;
    std::chrono::milliseconds delay{0};
  };
  std::optional<Signal> signal;
  // Done one after another while the child runs: a step is due `delay` after
  // both its `after_output` is in standard output and the step before it ran.
  // `act` gets the child's process id (e.g. to stop it while a step changes
  // the world around it).
  struct Step {
    std::string after_output;
    std::chrono::milliseconds delay{0};
    std::function<void(int pid)> act;
  };
  std::vector<Step> steps;
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A background child whose standard output is read line by line (e.g. a server
// announcing its address); killed with SIGTERM on destruction.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The next line of standard output, waiting at most `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // SIGTERM, then wait; returns the exit status (or -1).
  int stop();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
};

}  // namespace bench::testing
