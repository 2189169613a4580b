// The test support that starts child processes: what environment they get,
// and that none outlives a test that fails while it runs.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/subprocess.hpp"

namespace {

using bench::testing::ProcessOptions;
using bench::testing::run_process;

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

// The operator's own settings for the harness and engine-sim stay out of every
// child; what a test sets goes in, and everything else passes through.
TEST(Subprocess, ChildrenGetTheScrubbedEnvironment) {
  const std::vector<std::pair<const char*, const char*>> exported = {{"BENCH_VERBOSE", "1"},
                                                                     {"BENCH_PROGRESS", "plain"},
                                                                     {"ENGINE_SIM_API_KEY", "sk-operator"},
                                                                     {"OPENAI_API_KEY", "sk-op"},
                                                                     {"NO_COLOR", "1"},
                                                                     {"TERM", "xterm-256color"},
                                                                     {"NVML_STUB_CONFIG", "/x"},
                                                                     {"SUBPROCESS_TEST_KEPT", "kept"}};
  for (const auto& [name, value] : exported) ::setenv(name, value, 1);
  ProcessOptions options;
  options.env = {{"BENCH_RECORDS", "/tmp/r.jsonl"}, {"TERM", "dumb"}};
  const auto r = run_process({"/usr/bin/env"}, options);
  for (const auto& [name, value] : exported) ::unsetenv(name);
  ASSERT_EQ(r.status, 0) << r.err;

  std::set<std::string> passed;
  for (const auto& line : lines_of(r.out)) {
    for (const char* prefix : {"BENCH_", "ENGINE_SIM_", "NVML_STUB_", "OPENAI_", "NO_COLOR", "TERM", "SUBPROCESS_"}) {
      if (line.starts_with(prefix)) passed.insert(line);
    }
  }
  EXPECT_EQ(passed, (std::set<std::string>{"BENCH_RECORDS=/tmp/r.jsonl", "TERM=dumb", "SUBPROCESS_TEST_KEPT=kept"}));
}

// A step that throws (say, an engine that cannot be restarted while the harness
// is stopped) must not leave the child behind, stopped and orphaned.
TEST(Subprocess, ChildIsKilledWhenAStepThrows) {
  int child = -1;
  ProcessOptions options;
  options.limit = std::chrono::seconds(60);  // hang guard
  options.steps = {{"ready", std::chrono::milliseconds(0), [&](int pid) {
                      child = pid;
                      ::kill(pid, SIGSTOP);
                      throw std::runtime_error("the restart failed");
                    }}};
  EXPECT_THROW(run_process({"/bin/sh", "-c", "echo ready; exec sleep 60"}, options), std::runtime_error);
  ASSERT_GT(child, 0);
  errno = 0;
  const bool reaped = ::waitpid(child, nullptr, WNOHANG) == -1 && errno == ECHILD;
  if (!reaped) {  // leave nothing behind when the check fails either
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  EXPECT_TRUE(reaped) << "the child was still there";
}

}  // namespace
