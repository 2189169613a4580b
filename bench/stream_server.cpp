#include "stream_server.hpp"

#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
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
// connection was accepted, when the request had been read, when the first
// piece was handed to the socket, and when the request's first byte reached
// the socket (the kernel's stamp; 0 when the kernel gave none). On the
// schedule also each piece's instant just before its write and, where the
// write is one non-blocking call, just after it (else 0).
struct RequestRecord {
  std::int64_t prompt = -1;
  std::int64_t accepted_ns = 0;
  std::int64_t read_ns = 0;
  std::int64_t first_sent_ns = 0;
  std::int64_t arrival_ns = 0;
  std::vector<std::int64_t> sent_ns;
  std::vector<std::int64_t> wrote_ns;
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

void append_list(std::string& out, const std::vector<std::int64_t>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(list[i]);
  }
  out += ']';
}

// GET /records: the records as
// [[prompt, accepted, read, first sent, arrival, [sent...], [wrote...]], ...].
std::string records_body(Stats& stats) {
  std::lock_guard lock(stats.mutex);
  std::string out = "[";
  for (const auto& r : stats.records) {
    if (out.size() > 1) out += ',';
    out += '[' + std::to_string(r.prompt) + ',' + std::to_string(r.accepted_ns) + ',' + std::to_string(r.read_ns) +
           ',' + std::to_string(r.first_sent_ns) + ',' + std::to_string(r.arrival_ns) + ',';
    append_list(out, r.sent_ns);
    out += ',';
    append_list(out, r.wrote_ns);
    out += ']';
  }
  return out + "]";
}

// When the first byte waiting in the socket arrived, from the kernel's
// receive stamp, without taking it from the socket; 0 when the kernel gave no
// stamp or nothing waits.
std::int64_t peek_arrival(int fd) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(fd, &msg, MSG_PEEK | MSG_DONTWAIT) <= 0) return 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      return ns(steady_from_wall(static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
    }
  }
  return 0;
}

template <typename Executor>
asio::basic_stream_socket<tcp, Executor>& plain_socket(asio::basic_stream_socket<tcp, Executor>& s) {
  return s;
}
template <typename Next>
Next& plain_socket(asio::ssl::stream<Next>& s) {
  return s.next_layer();
}

// Writes one piece. On a plain socket the write is tried once without
// blocking, so `wrote` is taken right after the system call that handed the
// bytes to the kernel; what did not fit goes through the event loop.
template <typename Socket>
inline constexpr bool is_tls = false;
template <typename Next>
inline constexpr bool is_tls<asio::ssl::stream<Next>> = true;

template <typename Executor>
asio::awaitable<bool> send_piece(asio::basic_stream_socket<tcp, Executor>& socket, const std::string& bytes,
                                 Clock::time_point& wrote) {
  boost::system::error_code ec;
  const std::size_t n = socket.write_some(asio::buffer(bytes), ec);
  wrote = Clock::now();
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  if (n == bytes.size()) co_return true;
  wrote = {};
  co_return !std::get<0>(co_await asio::async_write(socket, asio::buffer(bytes.data() + n, bytes.size() - n), kTuple));
}

template <typename Next>
asio::awaitable<bool> send_piece(asio::ssl::stream<Next>& tls, const std::string& bytes, Clock::time_point& wrote) {
  wrote = {};
  co_return !std::get<0>(co_await asio::async_write(tls, asio::buffer(bytes), kTuple));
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

template <typename Socket>
asio::awaitable<void> session(Socket socket, Clock::time_point accepted, const ServerOptions& opt, Stats& stats) {
  auto& plain = plain_socket(socket);
  plain.set_option(tcp::no_delay(true));
  const int on = 1;
  ::setsockopt(plain.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  // The schedule's writes are tried without blocking (send_piece).
  if (opt.scheduled) plain.non_blocking(true);
  const std::string head = std::string("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n") +
                           (opt.close_after_answer ? "connection: close\r\n" : "") +
                           "transfer-encoding: chunked\r\n\r\n";
  const std::string one = chunk(kEvent);
  std::string batch;
  for (unsigned i = 0; i < opt.batch; ++i) batch += kEvent;
  batch = chunk(batch);
  const std::string tail = chunk("data: [DONE]\n\n") + "0\r\n\r\n";
  boost::beast::flat_buffer buffer;
  asio::steady_timer timer(socket.get_executor());
  // The handshake may have taken a TLS connection's first request from the
  // socket already: waiting for it there would wait for ever.
  bool peek = !is_tls<Socket>;
  for (;;) {
    // The request's arrival: the time it waited in the socket before this
    // server read it is the server's own, as with any engine. Requests come
    // one at a time (no pipelining), so the socket is empty in between.
    std::int64_t arrival = 0;
    const bool may_peek = std::exchange(peek, true);
    if (may_peek && buffer.size() == 0) {
      if (std::get<0>(co_await plain.async_wait(tcp::socket::wait_read, kTuple))) co_return;
      arrival = peek_arrival(plain.native_handle());
    }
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
    RequestRecord record{prompt_number(parsed), ns(accepted), ns(received), 0, arrival, {}, {}};
    if (std::get<0>(co_await asio::async_write(socket, asio::buffer(head), kTuple))) co_return;
    if (opt.scheduled) {
      std::vector<double> gaps;
      gaps.reserve(tokens);
      auto next = received + opt.first;
      Clock::time_point first{};
      Clock::time_point last{};
      record.sent_ns.reserve(tokens);
      record.wrote_ns.reserve(tokens);
      for (unsigned i = 0; i < tokens; ++i) {
        timer.expires_at(next);
        co_await timer.async_wait(kTuple);
        const auto sent = Clock::now();
        Clock::time_point wrote{};
        if (!co_await send_piece(socket, one, wrote)) co_return;
        record.sent_ns.push_back(ns(sent));
        record.wrote_ns.push_back(wrote == Clock::time_point{} ? 0 : ns(wrote));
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
      stats.records.push_back(std::move(record));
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
    if (opt.close_after_answer) {
      boost::system::error_code ignored;
      plain.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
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

template <typename Socket>
asio::awaitable<void> tls_session(Socket socket, Clock::time_point accepted, asio::ssl::context& tls,
                                  const ServerOptions& opt, Stats& stats) {
  asio::ssl::stream<Socket> stream(std::move(socket), tls);
  if (std::get<0>(co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple))) co_return;
  co_await session(std::move(stream), accepted, opt, stats);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Lanes& lanes, const ServerOptions& opt, Stats& stats,
                                  asio::ssl::context* tls) {
  for (;;) {
    auto& lane = lanes.pick();
    auto [ec, socket] = co_await acceptor.async_accept(lane, kTuple);
    if (ec) continue;
    const auto accepted = Clock::now();
    if (tls != nullptr) {
      asio::co_spawn(lane, tls_session(std::move(socket), accepted, *tls, opt, stats), asio::detached);
    } else {
      asio::co_spawn(lane, session(std::move(socket), accepted, opt, stats), asio::detached);
    }
  }
}

}  // namespace

Clock::time_point steady_from_wall(std::int64_t wall_ns) {
  timespec before{};
  timespec after{};
  ::clock_gettime(CLOCK_REALTIME, &before);
  const auto steady = Clock::now();
  ::clock_gettime(CLOCK_REALTIME, &after);
  const auto wall = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  const std::int64_t wall_now = wall(before) + (wall(after) - wall(before)) / 2;
  return steady - std::chrono::nanoseconds(wall_now - wall_ns);
}

void serve_forever(const ServerOptions& options) {
  Lanes lanes(std::max(1U, options.threads));
  asio::io_context& first = *lanes.contexts.front();
  tcp::acceptor acceptor(first, tcp::v4(), options.listen_fd);
  Stats stats;
  std::unique_ptr<asio::ssl::context> tls;
  if (!options.tls_cert.empty()) {
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->use_certificate_chain_file(options.tls_cert);
    tls->use_private_key_file(options.tls_key, asio::ssl::context::pem);
  }
  asio::co_spawn(first, accept_loop(acceptor, lanes, options, stats, tls.get()), asio::detached);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : lanes.contexts) guards.push_back(asio::make_work_guard(*c));
  std::vector<std::thread> extra;
  for (std::size_t i = 1; i < lanes.contexts.size(); ++i) extra.emplace_back([&, i] { lanes.contexts[i]->run(); });
  first.run();
  std::_Exit(0);
}

}  // namespace bench::benchsrv
