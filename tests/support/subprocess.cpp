#include "support/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

extern char** environ;

namespace bench::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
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

int decode_status(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

int decode_signal(int raw) { return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0; }

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  int child_stdout = out_pipe[1];
  if (options.close_stdout) {
    // The reader end is closed before the child writes: every write sees EPIPE.
    close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  const int pid = spawn(argv, options, child_stdout, err_pipe[1], -1);
  close(out_pipe[1]);
  close(err_pipe[1]);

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
    const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(armed_at + options.steps[next_step].delay -
                                                                           Clock::now());
    return std::clamp<long long>(due.count(), 0, left);
  };
  std::vector<pollfd> fds;
  if (out_pipe[0] >= 0) fds.push_back({out_pipe[0], POLLIN, 0});
  fds.push_back({err_pipe[0], POLLIN, 0});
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
      const ssize_t n = read(it->fd, buf, sizeof buf);
      if (n > 0) {
        (it->fd == err_pipe[0] ? result.err : result.out).append(buf, static_cast<std::size_t>(n));
        ++it;
      } else {
        close(it->fd);
        it = fds.erase(it);
      }
    }
  }
  for (const auto& f : fds) close(f.fd);
  int raw = 0;
  waitpid(pid, &raw, 0);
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
