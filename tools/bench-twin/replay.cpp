/*
 * Runs the check's child processes with posix_spawn. Each child gets a rebuilt environment,
 * /dev/null as input, a file for standard error, and either a pipe or a file for standard output.
 * read_line polls the pipe in slices of at most 200 ms and buffers partial lines, while wait and
 * stop reap the child and turn its raw status into an exit code. A process-wide flag, set by the
 * SIGINT and SIGTERM handler, is checked by read_line and wait, so an interrupt makes both return
 * early and the caller can stop its children. Helpers find sibling programs and make and remove a
 * temporary directory.
 */
#include "replay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

extern char** environ;

namespace twin::replay {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Written only by on_signal and read by the loops below; a volatile sig_atomic_t is the type a
// signal handler may write.
volatile std::sig_atomic_t g_signal = 0;

void on_signal(int number) { g_signal = number; }

// Builds the child's environment in a sorted map: the current variables first, then the removals,
// then set_env, so a name that is both unset and set ends up set. Entries without '=' are dropped.
std::vector<std::string> environment(const Child::Options& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : options.unset_env) vars.erase(name);
  for (const auto& [k, v] : options.set_env) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// The pointers borrow from strings, so strings must outlive the array and must not change size.
// The trailing null ends the list, as posix_spawn expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Turns a waitpid status into a shell-style code: the exit code, or 128 plus the signal number, or
// -1 otherwise. SIGKILL, signal 9, gives 137.
int status_of(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

std::expected<Child, std::string> Child::spawn(const std::vector<std::string>& argv, const Options& options) {
  int pipe_fds[2] = {-1, -1};
  // The pipe is close-on-exec so neither end leaks into other children; the dup2 file action still
  // hands this child a copy as its standard output.
  if (!options.stdout_file && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environment(options);
  auto argp = pointers(args);
  auto envp = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.stdout_file) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdout_file->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = -1;
  // argp[0] is taken as a path and not searched on PATH, so callers pass a full path such as the
  // one locate returns.
  const int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end whether or not the spawn worked, so the read end sees
  // end-of-file once the child's copy is gone.
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (rc != 0) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    return std::unexpected("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  Child child;
  child.pid_ = pid;
  child.out_fd_ = pipe_fds[0];
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      buffer_(std::move(other.buffer_)) {}

Child::~Child() {
  if (pid_ > 0) stop();
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Whole lines already in buffer_ are handed out before reading more, so lines that arrived
// together come back one per call. It returns nothing on timeout, on a pending signal, or on a
// poll error other than EINTR. After end-of-file the descriptor is closed, and only an
// unterminated fragment can remain in buffer_.
std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0 || g_signal != 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    // Capping each poll at 200 ms makes the loop recheck the signal flag and the deadline at least
    // that often.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    // Zero bytes means end-of-file. The loop goes on, so lines still buffered are returned before
    // nothing is.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      ::close(out_fd_);
      out_fd_ = -1;
      continue;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

// Blocks in waitpid. The handler is installed without SA_RESTART, so a signal interrupts the wait;
// with the flag set it returns -1 and leaves pid_ set, so stop can still end the child.
int Child::wait() {
  if (pid_ <= 0) return -1;
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, 0);
    if (r == pid_) {
      pid_ = -1;
      return status_of(raw);
    }
    if (r < 0 && errno == EINTR) {
      if (g_signal != 0) return -1;  // the caller stops it
      continue;
    }
    pid_ = -1;
    return -1;
  }
}

// Polls every 10 ms with WNOHANG. After grace, 5 s by default, it sends SIGKILL and waits without
// a limit. Every path clears pid_, so a later stop from the destructor does nothing.
int Child::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + grace;
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return status_of(raw);
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &raw, 0);
      pid_ = -1;
      return status_of(raw);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A given path must be executable and is returned as it is. Otherwise the running program's own
// path is read from /proc/self/exe, and its directory is tried first, then the one above it.
std::expected<std::string, std::string> locate(const std::optional<std::string>& given, const std::string& name) {
  if (given) {
    if (::access(given->c_str(), X_OK) != 0) {
      return std::unexpected("'" + *given + "' is not an executable file: " + std::strerror(errno));
    }
    return *given;
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find " + name + " (give its path): " + ec.message());
  for (const fs::path& dir : {self.parent_path(), self.parent_path().parent_path()}) {
    const fs::path candidate = dir / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::unexpected("cannot find " + name + " beside " + self.string() + " or one directory up (give its path)");
}

// mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700; the filled
// template is the result.
std::expected<std::string, std::string> make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/bench-twin-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return std::unexpected("cannot make a temporary directory from '" + tmpl + "': " + std::strerror(errno));
  }
  return tmpl;
}

// Errors are ignored, so removing a tree that is already gone does nothing.
void remove_tree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

void install_interrupt_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait returns so that the children can be stopped
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

int interrupted_signal() { return g_signal; }

}  // namespace twin::replay
