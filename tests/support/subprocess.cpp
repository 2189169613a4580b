#include "support/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace bench::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Variables the harness, engine-sim or the stand-in NVML read: an operator's
// exported BENCH_VERBOSE or ENGINE_SIM_API_KEY would otherwise change what a
// test's child prints or answers.
bool scrubbed(std::string_view name) {
  for (const std::string_view prefix : {"BENCH_", "ENGINE_SIM_", "NVML_STUB_"}) {
    if (name.starts_with(prefix)) return true;
  }
  for (const std::string_view exact : {"OPENAI_API_KEY", "NO_COLOR", "TERM"}) {
    if (name == exact) return true;
  }
  return false;
}

std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    auto name = entry.substr(0, eq);
    if (!scrubbed(name)) vars[std::move(name)] = entry.substr(eq + 1);
  }
  for (const auto& name : options.unset_env) vars.erase(name);
  for (const auto& [k, v] : options.env) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int spawn(const std::vector<std::string>& argv, const ProcessOptions& options, int stdout_fd, int stderr_fd,
          int close_in_child) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_environment(options);
  auto argp = pointers(args);
  auto envp = pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  if (close_in_child >= 0) posix_spawn_file_actions_addclose(&actions, close_in_child);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// A descriptor closed when it goes out of scope.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// A child that is killed and reaped when its owner unwinds before waiting for
// it: a step that throws must not leave a harness behind, perhaps stopped.
struct Child {
  int pid;
  explicit Child(int p) : pid(p) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid < 0) return;
    kill(pid, SIGKILL);  // ends a stopped process too
    waitpid(pid, nullptr, 0);
  }
  // Waits for the end; returns the raw wait status.
  int wait() {
    int raw = 0;
    waitpid(pid, &raw, 0);
    pid = -1;
    return raw;
  }
};

int decode_status(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

int decode_signal(int raw) { return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0; }

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Descriptor out_read, out_write, err_read, err_write;
  {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    out_read.fd = out_pipe[0];
    out_write.fd = out_pipe[1];
    if (options.terminal_stderr) {
      if (openpty(&err_pipe[0], &err_pipe[1], nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    } else if (pipe2(err_pipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    err_read.fd = err_pipe[0];
    err_write.fd = err_pipe[1];
  }
  if (options.terminal_stderr) {
    for (const int fd : {err_read.fd, err_write.fd}) fcntl(fd, F_SETFD, FD_CLOEXEC);
    termios raw{};
    tcgetattr(err_write.fd, &raw);
    cfmakeraw(&raw);  // no "\n" to "\r\n" on the way out
    tcsetattr(err_write.fd, TCSANOW, &raw);
  }
  // The reader end is closed before the child writes: every write sees EPIPE.
  if (options.close_stdout) out_read.reset();
  Child child(spawn(argv, options, out_write.fd, err_write.fd, -1));
  const int pid = child.pid;
  out_write.reset();
  err_write.reset();

  ProcessResult result;
  const auto deadline = Clock::now() + options.limit;
  std::optional<Clock::time_point> seen;  // when stdout first held the signal's marker
  std::optional<Clock::time_point> signalled;
  // Polls are kept short while a planned signal is due.
  const auto poll_wait = [&](long long left) {
    if (!options.signal || signalled) return left;
    if (!seen) return std::min<long long>(left, 20);
    const auto due =
        std::chrono::duration_cast<std::chrono::milliseconds>(*seen + options.signal->delay - Clock::now());
    return std::clamp<long long>(due.count(), 0, left);
  };
  std::size_t next_step = 0;
  bool step_armed = false;     // the next step's marker was seen, after the step before
  Clock::time_point armed_at;  // when
  std::optional<Clock::time_point> steps_done;
  const auto step_wait = [&](long long left) {
    if (next_step >= options.steps.size()) return left;
    if (!step_armed) return std::min<long long>(left, 20);
    const auto due =
        std::chrono::duration_cast<std::chrono::milliseconds>(armed_at + options.steps[next_step].delay - Clock::now());
    return std::clamp<long long>(due.count(), 0, left);
  };
  std::vector<pollfd> fds;
  if (out_read.fd >= 0) fds.push_back({out_read.fd, POLLIN, 0});
  fds.push_back({err_read.fd, POLLIN, 0});
  char buf[65536];
  while (!fds.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    const auto wait = std::min(poll_wait(left), step_wait(left));
    if (poll(fds.data(), fds.size(), static_cast<int>(wait)) < 0 && errno != EINTR) break;
    while (next_step < options.steps.size()) {
      const auto& step = options.steps[next_step];
      if (!step_armed && result.out.find(step.after_output) != std::string::npos) {
        step_armed = true;
        armed_at = Clock::now();
      }
      if (!step_armed || Clock::now() < armed_at + step.delay) break;
      step.act(pid);
      ++next_step;
      step_armed = false;
      if (next_step == options.steps.size()) steps_done = Clock::now();
    }
    if (options.signal && !signalled) {
      if (!seen && result.out.find(options.signal->after_output) != std::string::npos) seen = Clock::now();
      if (seen && Clock::now() >= *seen + options.signal->delay) {
        kill(pid, options.signal->number);
        signalled = Clock::now();
      }
    }
    for (auto it = fds.begin(); it != fds.end();) {
      if (it->revents == 0) {
        ++it;
        continue;
      }
      // A terminal's reader sees EIO, not end of file, once the child's end is closed.
      const ssize_t n = read(it->fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        (it->fd == err_read.fd ? result.err : result.out).append(buf, static_cast<std::size_t>(n));
        ++it;
      } else {
        (it->fd == err_read.fd ? err_read : out_read).reset();
        it = fds.erase(it);
      }
    }
  }
  out_read.reset();
  err_read.reset();
  const int raw = child.wait();
  if (signalled) {
    result.after_signal = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *signalled);
  }
  if (steps_done) {
    result.after_steps = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *steps_done);
  }
  result.status = result.timed_out ? -1 : decode_status(raw);
  result.term_signal = result.timed_out ? 0 : decode_signal(raw);
  return result;
}

Background::Background(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = spawn(argv, options, out_pipe[1], STDERR_FILENO, -1);
  close(out_pipe[1]);
  out_fd_ = out_pipe[0];
}

Background::~Background() {
  stop();
  if (out_fd_ >= 0) close(out_fd_);
}

std::optional<std::string> Background::read_line(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  char buf[4096];
  for (;;) {
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || out_fd_ < 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

int Background::stop() {
  if (pid_ < 0) return -1;
  kill(pid_, SIGTERM);
  kill(pid_, SIGCONT);  // a child a test stopped (SIGSTOP) must run to end
  int raw = 0;
  // Give a clean shutdown a few seconds, then insist.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      pid_ = -1;
      return decode_status(raw);
    }
    usleep(50'000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &raw, 0);
  pid_ = -1;
  return -1;
}

}  // namespace bench::testing
