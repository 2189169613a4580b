#pragma once
// A TCP proxy on loopback that keeps every byte an engine sends back: the
// harness talks to the proxy, the proxy to the engine, and a test reads the
// engine's answers exactly as they crossed the wire (to check what the
// harness made of them against an independent reading). One thread per
// direction per connection; the few connections of a short run make that cheap.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench::testing {

class RecordingProxy {
 public:
  explicit RecordingProxy(std::uint16_t upstream_port) : upstream_port_(upstream_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("proxy: socket");
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 512) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(listener_);
      throw std::runtime_error("proxy: bind/listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~RecordingProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::vector<std::shared_ptr<Conn>> conns;
    {
      std::lock_guard lock(mutex_);
      conns = conns_;
    }
    for (auto& c : conns) {
      ::shutdown(c->client, SHUT_RDWR);
      ::shutdown(c->upstream, SHUT_RDWR);
    }
    for (auto& c : conns) {
      if (c->up.joinable()) c->up.join();
      if (c->down.joinable()) c->down.join();
      ::close(c->client);
      ::close(c->upstream);
    }
  }
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // What the engine sent on each connection so far, in the order the
  // connections were accepted.
  std::vector<std::string> answers() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : conns_) {
      std::lock_guard bytes(c->mutex);
      out.push_back(c->from_engine);
    }
    return out;
  }

 private:
  struct Conn {
    int client = -1;
    int upstream = -1;
    std::thread up, down;
    std::mutex mutex;
    std::string from_engine;
  };

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  void accept_loop() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in addr = loopback(upstream_port_);
      if (upstream < 0 || ::connect(upstream, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (upstream >= 0) ::close(upstream);
        ::close(client);
        continue;
      }
      auto conn = std::make_shared<Conn>();
      conn->client = client;
      conn->upstream = upstream;
      conn->up = std::thread([conn] { pump(conn->client, conn->upstream, nullptr); });
      conn->down = std::thread([conn] { pump(conn->upstream, conn->client, conn.get()); });
      std::lock_guard lock(mutex_);
      conns_.push_back(std::move(conn));
    }
  }

  // Copies `from` to `to` until either side ends, then ends the other's
  // direction too, as a close passes through a proxy.
  static void pump(int from, int to, Conn* record) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (record != nullptr) {
        std::lock_guard lock(record->mutex);
        record->from_engine.append(buf, static_cast<std::size_t>(n));
      }
      ssize_t sent = 0;
      while (sent < n) {
        const ssize_t m = ::send(to, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (m <= 0) break;
        sent += m;
      }
      if (sent < n) break;
    }
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
  }

  std::uint16_t upstream_port_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Conn>> conns_;
};

}  // namespace bench::testing
