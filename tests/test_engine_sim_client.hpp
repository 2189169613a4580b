// Test support for engine-sim: talk HTTP/1.1 to the real binary with a small
// blocking Beast client that timestamps every streamed token as it arrives.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/sim.hpp"

namespace sim_test {

using Clock = std::chrono::steady_clock;

inline std::int64_t ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// engine-sim itself is started the way every test starts it.
using bench::testing::Sim;
using bench::testing::wait_until;

struct Reply {
  unsigned status = 0;
  std::string content_type;
  std::string body;       // for streams: the raw SSE text
  bool complete = false;  // the body ended properly (terminating chunk seen)
  Clock::time_point start, headers_at;
  std::vector<Clock::time_point> token_at;  // one per non-empty text piece
  std::vector<nlohmann::json> events;       // parsed data lines (without [DONE])
  bool done_marker = false;
};

// Text piece of one SSE event, as the harness reads it.
inline std::optional<std::string> piece(const nlohmann::json& ev) {
  if (!ev.contains("choices") || !ev["choices"].is_array() || ev["choices"].empty()) return std::nullopt;
  const auto& c = ev["choices"][0];
  if (c.contains("text")) {
    if (c["text"].is_string() && !c["text"].get<std::string>().empty()) return c["text"].get<std::string>();
    return std::nullopt;
  }
  if (c.contains("delta") && c["delta"].contains("content") && c["delta"]["content"].is_string() &&
      !c["delta"]["content"].get<std::string>().empty()) {
    return c["delta"]["content"].get<std::string>();
  }
  return std::nullopt;
}

// One request on a fresh connection. Streamed bodies are read incrementally
// and every token is timestamped when its bytes arrive.
inline Reply request(std::uint16_t port, const std::string& method, const std::string& target,
                     const std::string& body = "",
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(30));
  Reply reply;
  reply.start = Clock::now();
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [name, value] : headers) req.insert(name, value);
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
  }
  beast::error_code ec;
  http::write(stream, req, ec);  // a refusal may come before the whole body is sent

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  std::string pending;
  auto on_bytes = [&](std::string_view data) {
    auto now = Clock::now();
    reply.body.append(data);
    pending.append(data);
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.rfind("data:", 0) != 0) continue;
      std::string payload = line.substr(5);
      if (!payload.empty() && payload[0] == ' ') payload.erase(0, 1);
      if (payload == "[DONE]") {
        reply.done_marker = true;
        continue;
      }
      auto ev = nlohmann::json::parse(payload, nullptr, false);
      if (ev.is_discarded()) continue;
      if (piece(ev)) reply.token_at.push_back(now);
      reply.events.push_back(std::move(ev));
    }
  };
  auto chunk_cb = [&](std::uint64_t, std::string_view data, beast::error_code&) -> std::size_t {
    on_bytes(data);
    return data.size();
  };
  parser.on_chunk_body(chunk_cb);
  http::read_header(stream, buffer, parser, ec);
  if (ec) return reply;
  reply.headers_at = Clock::now();
  reply.status = parser.get().result_int();
  reply.content_type = std::string(parser.get()[http::field::content_type]);
  if (!parser.chunked()) {
    // A sized body: read it whole.
    http::response_parser<http::string_body> sized(std::move(parser));
    if (!sized.is_done()) http::read(stream, buffer, sized, ec);
    if (!ec) {
      reply.complete = true;
      on_bytes(sized.get().body());
    }
    return reply;
  }
  while (!parser.is_done()) {
    http::read_some(stream, buffer, parser, ec);
    if (ec) return reply;
  }
  reply.complete = true;
  return reply;
}

inline std::string completion_body(const std::string& prompt, unsigned n, bool stream = true) {
  return nlohmann::json{{"ignore_eos", true}, {"max_tokens", n},  {"min_tokens", n}, {"model", "m"},
                        {"prompt", prompt},   {"stream", stream}, {"temperature", 0}}
      .dump();
}

inline std::string chat_body(const nlohmann::json& content, unsigned n, bool stream = true) {
  return nlohmann::json{
      {"ignore_eos", true}, {"max_tokens", n}, {"messages", {{{"content", content}, {"role", "user"}}}},
      {"min_tokens", n},    {"model", "m"},    {"stream", stream},
      {"temperature", 0}}
      .dump();
}

inline double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace sim_test
