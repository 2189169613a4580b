// The HTTP/1.1 front end: one coroutine per connection on a shared io_context.
#pragma once

#include "config.hpp"
#include "metrics.hpp"
#include "model.hpp"
#include "trace.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

namespace engine_sim {

class Server {
 public:
  Server(boost::asio::io_context& ioc, const Config& cfg, Engine& engine, TraceWriter* trace);

  // Binds and listens; the endpoint carries the real port when 0 was asked for.
  std::expected<boost::asio::ip::tcp::endpoint, std::string> listen();
  // Starts accepting connections (on the io_context's threads).
  void start();
  // Stops accepting; open connections end when their requests end.
  void close();

  // The state every connection reads.
  struct Shared {
    const Config& cfg;
    Engine& engine;
    TraceWriter* trace;
    std::int64_t created_s;
    std::atomic<std::uint64_t> next_id{1};
    std::atomic<std::uint64_t> completion_requests{0};
    // Latencies from the instants the trace records: TTFT = first token -
    // arrival, ITL = the gaps between token writes, and for completed
    // requests queue = admission - arrival, prefill = first token -
    // admission, decode = last token - first token, e2e = last token - arrival.
    Histogram ttft{kTtftBuckets};
    Histogram itl{kItlBuckets};
    Histogram queue{kRequestBuckets};
    Histogram prefill{kRequestBuckets};
    Histogram decode{kRequestBuckets};
    Histogram e2e{kRequestBuckets};
  };

 private:
  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Shared shared_;
};

// "http://HOST:PORT", with an IPv6 host in brackets.
std::string url_of(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace engine_sim
