// The child processes of `bench-twin check`: engine-sim playing the twin on a
// loopback port, and the harness replaying the run's job against it.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace twin::replay {

// A child process. Its standard input is /dev/null; its standard output goes
// to a pipe (read with read_line) or a file, its standard error to a file.
// The destructor ends it with SIGTERM (SIGKILL after 5 s) and reaps it.
class Child {
 public:
  struct Options {
    std::map<std::string, std::string> set_env;  // added to, or replacing in, this process's environment
    std::vector<std::string> unset_env;          // removed from it
    std::optional<std::string> stdout_file;      // else a pipe
    std::string stderr_file;
  };
  static std::expected<Child, std::string> spawn(const std::vector<std::string>& argv, const Options& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  // The next line of standard output (without its line feed) within `limit`;
  // nothing when the child closed it or the time ran out.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // Waits for the child to end; its exit status, or 128 + the signal that ended it.
  int wait();
  // SIGTERM, then SIGKILL when it has not ended within `grace`; the status as wait().
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  int pid() const { return pid_; }

 private:
  Child() = default;
  int pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
};

// Where a sibling program lives: `given` if set, else `name` in the directory
// of this program's executable or the one above it (the build tree's layout:
// tools/engine-sim, tools/bench-twin, and gpu-tarvel-bench one level up).
std::expected<std::string, std::string> locate(const std::optional<std::string>& given, const std::string& name);

// A fresh private directory under $TMPDIR (or /tmp), removed by remove_tree.
std::expected<std::string, std::string> make_temp_dir();
void remove_tree(const std::string& path);

// Set by SIGINT or SIGTERM once install_interrupt_handler ran: the check
// stops its children and exits by the same signal.
void install_interrupt_handler();
int interrupted_signal();

}  // namespace twin::replay
