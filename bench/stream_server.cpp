#include "stream_server.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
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

// One streamed request as the server saw it: the number at the end of its
// prompt (-1 without one) and, in steady-clock nanoseconds, when its
// connection was accepted, when the request had been read, and when the first
// piece was handed to the socket.
struct RequestRecord {
  std::int64_t prompt = -1;
  std::int64_t accepted_ns = 0;
  std::int64_t read_ns = 0;
  std::int64_t first_sent_ns = 0;
};

struct Stats {
  std::mutex mutex;
  std::vector<double> ttft_ms;
  std::vector<double> gaps_ms;
  std::vector<RequestRecord> records;
};

std::int64_t ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The trailing decimal number of a prompt ("Benchmark prompt number 12."), or -1.
std::int64_t prompt_number(const Json& body) {
  if (!body.is_object() || !body.contains("prompt") || !body["prompt"].is_string()) return -1;
  const auto& text = body["prompt"].get_ref<const std::string&>();
  const auto last = text.find_last_of("0123456789");
  if (last == std::string::npos) return -1;
  const auto first = text.find_last_not_of("0123456789", last);
  const auto from = first == std::string::npos ? 0 : first + 1;
  return std::stoll(text.substr(from, last + 1 - from));
}

// GET /records: the records as [[prompt, accepted, read, first sent], ...].
std::string records_body(Stats& stats) {
  std::lock_guard lock(stats.mutex);
  std::string out = "[";
  for (const auto& r : stats.records) {
    if (out.size() > 1) out += ',';
    out += '[' + std::to_string(r.prompt) + ',' + std::to_string(r.accepted_ns) + ',' + std::to_string(r.read_ns) +
           ',' + std::to_string(r.first_sent_ns) + ']';
  }
  return out + "]";
}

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

asio::awaitable<void> session(tcp::socket socket, Clock::time_point accepted, const ServerOptions& opt,
                              Stats& stats) {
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
      } else if (req.target() == "/records") {
        body = records_body(stats);
      } else if (req.target() == "/stats/reset") {
        std::lock_guard lock(stats.mutex);
        stats.ttft_ms.clear();
        stats.gaps_ms.clear();
        stats.records.clear();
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
    RequestRecord record{prompt_number(parsed), ns(accepted), ns(received), 0};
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
      record.first_sent_ns = ns(first);
      std::lock_guard lock(stats.mutex);
      stats.ttft_ms.push_back(ms(first - received));
      stats.gaps_ms.insert(stats.gaps_ms.end(), gaps.begin(), gaps.end());
      stats.records.push_back(record);
    } else {
      unsigned left = tokens;
      record.first_sent_ns = ns(Clock::now());
      {
        std::lock_guard lock(stats.mutex);
        stats.records.push_back(record);
      }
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
    const auto accepted = Clock::now();
    asio::co_spawn(lane, session(std::move(socket), accepted, opt, stats), asio::detached);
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
