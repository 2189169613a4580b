#pragma once
// The one way tests start engine-sim: the real binary on loopback, on a free
// port unless one is given, with the scrubbed environment of every child (so an
// exported ENGINE_SIM_API_KEY does not turn its answers into 401s). Tests that
// include this define ENGINE_SIM_PATH (the program's path).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/subprocess.hpp"

namespace bench::testing {

// Polls `done` until it holds or `limit` passes (a hang guard, not a
// measurement); returns whether it held.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A running engine-sim, started with `--preset fast --host 127.0.0.1 --port N`
// and then `flags` (later flags win, the host too). `env` adds to its
// environment (ENGINE_SIM_API_KEY, say).
class Sim {
 public:
  explicit Sim(std::vector<std::string> flags, std::uint16_t port = 0, std::map<std::string, std::string> env = {})
      : flags_(std::move(flags)), env_(std::move(env)) {
    start(port);
  }
  // "http://127.0.0.1:PORT", as the engine announced it.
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
  // SIGTERM, and the exit status (-1 when it had to be killed).
  int stop() {
    if (!proc_) return -1;
    const int status = proc_->stop();
    proc_.reset();
    return status;
  }

  // The value of a metric on the engine's /metrics page: the sum of every
  // series named `name` (a counter split by a label, finished_reason say,
  // counts as a whole); absent when the page or the name is missing.
  std::optional<double> metric(const std::string& name) const {
    const auto page = get("/metrics");
    if (!page) return std::nullopt;
    std::optional<double> total;
    for (std::size_t at = page->find('\n'); at != std::string::npos; at = page->find('\n', at + 1)) {
      const std::size_t line = at + 1;
      if (page->compare(line, name.size(), name) != 0) continue;
      const std::size_t after = line + name.size();
      if (after >= page->size() || ((*page)[after] != '{' && (*page)[after] != ' ')) continue;
      const auto end = page->find('\n', after);
      const auto value = page->rfind(' ', end == std::string::npos ? std::string::npos : end - 1);
      if (value == std::string::npos || value < after) return std::nullopt;
      try {
        total = total.value_or(0.0) + std::stod(page->substr(value + 1));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
    return total;
  }
  // Waits until the series has reached `at_least` (hang guard `limit`).
  bool wait_for_metric(const std::string& name, double at_least,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return wait_until([&] { return metric(name).value_or(-1.0) >= at_least; }, limit);
  }

 private:
  void start(std::uint16_t port) {
    std::vector<std::string> argv = {ENGINE_SIM_PATH, "--preset",          "fast", "--host", "127.0.0.1",
                                     "--port",        std::to_string(port)};
    argv.insert(argv.end(), flags_.begin(), flags_.end());
    ProcessOptions options;
    options.env = env_;
    proc_.emplace(argv, options);
    const auto line = proc_->read_line(std::chrono::seconds(60));
    const std::string prefix = "listening on ";
    if (!line || !line->starts_with(prefix)) {
      proc_.reset();
      throw std::runtime_error("engine-sim did not announce its address" + (line ? ": '" + *line + "'" : ""));
    }
    url_ = line->substr(prefix.size());
    port_ = static_cast<std::uint16_t>(std::stoul(url_.substr(url_.rfind(':') + 1)));
  }

  // One GET on a fresh IPv4 loopback connection, read to its end; the whole
  // response, head included. Absent when the engine does not answer.
  std::optional<std::string> get(const std::string& target) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<std::string> out;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string request = "GET " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n";
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        std::string text;
        char buf[8192];
        for (;;) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 60'000) <= 0) break;  // hang guard
          const ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0) {
            if (n == 0) out = std::move(text);
            break;
          }
          text.append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    ::close(fd);
    return out;
  }

  std::vector<std::string> flags_;
  std::map<std::string, std::string> env_;
  std::optional<Background> proc_;
  std::string url_;
  std::uint16_t port_ = 0;
};

}  // namespace bench::testing
