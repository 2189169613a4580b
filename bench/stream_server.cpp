#include "stream_server.hpp"

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "jsonval.hpp"
#include "protocol.hpp"

namespace bench::benchsrv {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The shape of a vLLM completions event.
const std::string kEvent =
    "data: {\"choices\":[{\"finish_reason\":null,\"index\":0,\"logprobs\":null,\"stop_reason\":null,"
    "\"text\":\" the\"}],\"created\":1765000000,\"id\":\"cmpl-4f1c2a9e8d7b4c3a9e1f2d3c4b5a6978\","
    "\"model\":\"bench-model\",\"object\":\"text_completion\",\"usage\":null}\n\n";

std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

struct Stats {
  std::mutex mutex;
  std::vector<double> ttft_ms;
  std::vector<double> gaps_ms;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string stats_body(Stats& stats) {
  std::lock_guard lock(stats.mutex);
  Json j = Json::object();
  j["requests"] = stats.ttft_ms.size();
  j["p50_ttft_ms"] = jsonval::number_or_null(jsonval::percentile(stats.ttft_ms, 50.0));
  j["p99_ttft_ms"] = jsonval::number_or_null(jsonval::percentile(stats.ttft_ms, 99.0));
  j["p50_gap_ms"] = jsonval::number_or_null(jsonval::percentile(stats.gaps_ms, 50.0));
  j["p99_gap_ms"] = jsonval::number_or_null(jsonval::percentile(stats.gaps_ms, 99.0));
  return protocol::to_compact(j);
}

asio::awaitable<void> session(tcp::socket socket, const ServerOptions& opt, Stats& stats) {
  socket.set_option(tcp::no_delay(true));
  const std::string head = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";
  const std::string one = chunk(kEvent);
  std::string batch;
  for (unsigned i = 0; i < opt.batch; ++i) batch += kEvent;
  batch = chunk(batch);
  const std::string tail = chunk("data: [DONE]\n\n") + "0\r\n\r\n";
  boost::beast::flat_buffer buffer;
  asio::steady_timer timer(socket.get_executor());
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(socket, buffer, req, kTuple);
    if (ec) co_return;
    const auto received = Clock::now();
    if (req.method() == http::verb::get) {
      std::string body = "{}";
      if (req.target() == "/stats") {
        body = stats_body(stats);
      } else if (req.target() == "/stats/reset") {
        std::lock_guard lock(stats.mutex);
        stats.ttft_ms.clear();
        stats.gaps_ms.clear();
      }
      const std::string resp = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
      if (std::get<0>(co_await asio::async_write(socket, asio::buffer(resp), kTuple))) co_return;
      continue;
    }
    const auto parsed = Json::parse(req.body(), nullptr, false);
    unsigned tokens = 16;
    if (parsed.is_object() && parsed.contains("max_tokens") && parsed["max_tokens"].is_number_unsigned()) {
      tokens = parsed["max_tokens"].get<unsigned>();
    }
    if (std::get<0>(co_await asio::async_write(socket, asio::buffer(head), kTuple))) co_return;
    if (opt.scheduled) {
      std::vector<double> gaps;
      gaps.reserve(tokens);
      auto next = received + opt.first;
      Clock::time_point first{};
      Clock::time_point last{};
      for (unsigned i = 0; i < tokens; ++i) {
        timer.expires_at(next);
        co_await timer.async_wait(kTuple);
        const auto sent = Clock::now();
        if (std::get<0>(co_await asio::async_write(socket, asio::buffer(one), kTuple))) co_return;
        if (i == 0) {
          first = sent;
        } else {
          gaps.push_back(ms(sent - last));
        }
        last = sent;
        next += opt.gap;
      }
      std::lock_guard lock(stats.mutex);
      stats.ttft_ms.push_back(ms(first - received));
      stats.gaps_ms.insert(stats.gaps_ms.end(), gaps.begin(), gaps.end());
    } else {
      unsigned left = tokens;
      while (left >= opt.batch) {
        if (std::get<0>(co_await asio::async_write(socket, asio::buffer(batch), kTuple))) co_return;
        left -= opt.batch;
      }
      for (; left > 0; --left) {
        if (std::get<0>(co_await asio::async_write(socket, asio::buffer(one), kTuple))) co_return;
      }
    }
    if (std::get<0>(co_await asio::async_write(socket, asio::buffer(tail), kTuple))) co_return;
  }
}

// Each connection lives on one lane (an event loop with one thread of its
// own), so a session's timer, clock read and write never hop threads.
struct Lanes {
  explicit Lanes(unsigned n) {
    for (unsigned i = 0; i < n; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::size_t next = 0;
  asio::io_context& pick() { return *contexts[next++ % contexts.size()]; }
};

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Lanes& lanes, const ServerOptions& opt, Stats& stats) {
  for (;;) {
    auto& lane = lanes.pick();
    auto [ec, socket] = co_await acceptor.async_accept(lane, kTuple);
    if (ec) continue;
    asio::co_spawn(lane, session(std::move(socket), opt, stats), asio::detached);
  }
}

}  // namespace

void serve_forever(const ServerOptions& options) {
  Lanes lanes(std::max(1U, options.threads));
  asio::io_context& first = *lanes.contexts.front();
  tcp::acceptor acceptor(first, tcp::v4(), options.listen_fd);
  Stats stats;
  asio::co_spawn(first, accept_loop(acceptor, lanes, options, stats), asio::detached);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : lanes.contexts) guards.push_back(asio::make_work_guard(*c));
  std::vector<std::thread> extra;
  for (std::size_t i = 1; i < lanes.contexts.size(); ++i) extra.emplace_back([&, i] { lanes.contexts[i]->run(); });
  first.run();
  std::_Exit(0);
}

}  // namespace bench::benchsrv
