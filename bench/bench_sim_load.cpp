// bench_sim_load: a small closed-loop load client for engine-sim, used to show
// the simulator's batching behaviour in numbers (docs/engine-sim.md).
//
//   bench_sim_load --url http://127.0.0.1:PORT [--levels 1,16,64,256] [--requests-per-stream 4]
//                  [--tokens 256] [--prompt-bytes 1024] [--trace FILE]
//
// For each concurrency level it runs that many streams, each sending its
// requests one after another on one keep-alive connection, and prints TTFT,
// ITL and throughput as seen by the client. With --trace (the file engine-sim
// writes), it also reports the server-side queueing time and how far the
// client's token arrival instants lie from the server's send instants.
// Loopback addresses only; every run is bounded by its request count.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto nothrow = net::as_tuple(net::use_awaitable);

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Sample {
  std::string id;
  std::int64_t start_ns = 0, first_ns = 0, last_ns = 0;
  std::vector<double> gaps_ms;
  unsigned tokens = 0;
  bool ok = false;
};

// Scans complete SSE lines: a token is a data line whose "text" is non-empty.
// A substring test instead of a JSON parse keeps the client's cost per token
// small, so that at hundreds of streams the client, not the engine, stays idle.
void scan(std::string& pending, Sample& s) {
  static constexpr std::string_view kText = "\"text\":\"";
  static constexpr std::string_view kId = "\"id\":\"";
  std::size_t begin = 0, nl;
  while ((nl = pending.find('\n', begin)) != std::string::npos) {
    std::string_view line(pending.data() + begin, nl - begin);
    begin = nl + 1;
    if (!line.starts_with("data: {")) continue;
    auto t = line.find(kText);
    if (t == std::string_view::npos || t + kText.size() >= line.size() || line[t + kText.size()] == '"') continue;
    const std::int64_t now = now_ns();
    if (s.tokens == 0) {
      s.first_ns = now;
      if (auto i = line.find(kId); i != std::string_view::npos) {
        auto from = i + kId.size();
        s.id = std::string(line.substr(from, line.find('"', from) - from));
      }
    } else {
      s.gaps_ms.push_back(static_cast<double>(now - s.last_ns) / 1e6);
    }
    s.last_ns = now;
    ++s.tokens;
  }
  pending.erase(0, begin);
}

net::awaitable<void> stream_worker(tcp::endpoint ep, std::string body, unsigned requests, std::vector<Sample>& out) {
  beast::tcp_stream stream(co_await net::this_coro::executor);
  bool connected = false;
  beast::flat_buffer buffer;
  for (unsigned i = 0; i < requests; ++i) {
    Sample s;
    s.start_ns = now_ns();
    if (!connected) {
      stream.expires_after(std::chrono::seconds(30));
      auto [ec] = co_await stream.async_connect(ep, nothrow);
      if (ec) {
        out.push_back(s);
        continue;
      }
      stream.socket().set_option(tcp::no_delay(true));
      connected = true;
    }
    http::request<http::string_body> req(http::verb::post, "/v1/completions", 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    stream.expires_after(std::chrono::seconds(300));
    auto [we, wn] = co_await http::async_write(stream, req, nothrow);
    (void)wn;
    http::response_parser<http::empty_body> parser;
    std::string pending;
    auto on_chunk = [&](std::uint64_t, std::string_view data, beast::error_code&) {
      pending.append(data);
      scan(pending, s);
      return data.size();
    };
    parser.on_chunk_body(on_chunk);
    beast::error_code ec = we;
    while (!ec && !parser.is_done()) {
      auto [re, rn] = co_await http::async_read_some(stream, buffer, parser, nothrow);
      (void)rn;
      ec = re;
    }
    s.ok = !ec && parser.get().result_int() == 200 && s.tokens > 0;
    if (ec || !parser.keep_alive()) {
      beast::error_code ignored;
      stream.socket().close(ignored);
      connected = false;
      buffer.clear();
    }
    out.push_back(std::move(s));
  }
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  double rank = p / 100.0 * static_cast<double>(v.size() - 1);
  auto lo = static_cast<std::size_t>(std::floor(rank));
  auto hi = static_cast<std::size_t>(std::ceil(rank));
  return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

double avg(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? NAN : s / static_cast<double>(v.size());
}

std::vector<unsigned> parse_levels(const std::string& s) {
  std::vector<unsigned> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto comma = s.find(',', pos);
    out.push_back(static_cast<unsigned>(std::stoul(s.substr(pos, comma - pos))));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

int usage(int code) {
  std::fputs(
      "Usage: bench_sim_load --url http://127.0.0.1:PORT [--levels 1,16,64,256] [--requests-per-stream N]\n"
      "                      [--tokens N] [--prompt-bytes N] [--trace FILE]\n"
      "Closed-loop streaming load against engine-sim on a loopback address; prints one table row per level.\n",
      code == 0 ? stdout : stderr);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, trace_path, levels_text = "1,16,64,256";
  unsigned per_stream = 4, tokens = 256, prompt_bytes = 1024;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error(a + ": missing value");
        return argv[++i];
      };
      if (a == "--url")
        url = value();
      else if (a == "--levels")
        levels_text = value();
      else if (a == "--requests-per-stream")
        per_stream = static_cast<unsigned>(std::stoul(value()));
      else if (a == "--tokens")
        tokens = static_cast<unsigned>(std::stoul(value()));
      else if (a == "--prompt-bytes")
        prompt_bytes = static_cast<unsigned>(std::stoul(value()));
      else if (a == "--trace")
        trace_path = value();
      else if (a == "--help" || a == "-h")
        return usage(0);
      else
        throw std::runtime_error("unknown option " + a);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_sim_load: %s\n", e.what());
    return usage(2);
  }
  const std::string prefix = "http://";
  auto colon = url.rfind(':');
  if (!url.starts_with(prefix) || colon == std::string::npos || colon < prefix.size()) return usage(2);
  std::string host = url.substr(prefix.size(), colon - prefix.size());
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  beast::error_code aec;
  auto addr = net::ip::make_address(host, aec);
  if (aec || !addr.is_loopback()) {
    std::fprintf(stderr, "bench_sim_load: only loopback address literals are allowed (got '%s')\n", host.c_str());
    return 2;
  }
  tcp::endpoint ep(addr, static_cast<unsigned short>(std::stoul(url.substr(colon + 1))));
  const auto levels = parse_levels(levels_text);

  std::string prompt(prompt_bytes, 'x');
  std::printf(
      "| streams | requests | TTFT mean ms | TTFT p99 ms | ITL mean ms | ITL p99 ms | TPOT p99 ms |"
      " output tok/s | failed |\n|---|---|---|---|---|---|---|---|---|\n");
  std::map<std::string, unsigned> level_of;
  std::vector<Sample> all;
  for (unsigned c : levels) {
    std::vector<std::vector<Sample>> per(c);
    net::io_context ioc(1);
    for (unsigned w = 0; w < c; ++w) {
      // Distinct prompts per stream and request, so every answer differs.
      auto body = nlohmann::json{
          {"ignore_eos", true},
          {"max_tokens", tokens},
          {"min_tokens", tokens},
          {"model", "m"},
          {"prompt", prompt + std::to_string(c) + "/" + std::to_string(w)},
          {"stream", true},
          {"temperature",
           0}}.dump();
      net::co_spawn(ioc, stream_worker(ep, body, per_stream, per[w]), net::detached);
    }
    const auto t0 = Clock::now();
    ioc.run();
    const double wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> ttft, itl, tpot;
    unsigned failed = 0;
    double out_tokens = 0;
    for (auto& v : per) {
      for (auto& s : v) {
        if (!s.ok) {
          ++failed;
          continue;
        }
        ttft.push_back(static_cast<double>(s.first_ns - s.start_ns) / 1e6);
        itl.insert(itl.end(), s.gaps_ms.begin(), s.gaps_ms.end());
        if (s.tokens > 1) tpot.push_back(static_cast<double>(s.last_ns - s.first_ns) / 1e6 / (s.tokens - 1));
        out_tokens += s.tokens;
        level_of[s.id] = c;
        all.push_back(std::move(s));
      }
    }
    std::printf("| %u | %u | %.2f | %.2f | %.3f | %.3f | %.3f | %.0f | %u |\n", c, c * per_stream, avg(ttft),
                pct(ttft, 99), avg(itl), pct(itl, 99), pct(tpot, 99), out_tokens / wall_s, failed);
    std::fflush(stdout);
  }
  if (trace_path.empty()) return 0;

  // Server-side view from the trace: queueing before admission, and the
  // distance between the server's send instant and the client's arrival instant.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // last lines follow the last bytes
  std::map<std::string, nlohmann::json> trace;
  std::ifstream in(trace_path);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.contains("id")) trace[j["id"].get<std::string>()] = j;
  }
  std::printf(
      "\n| streams | queue mean ms (admitted - arrival) | queue p99 ms | server TTFT mean ms |"
      " first-token delivery mean us | p99 us | last-token delivery mean us | matched tokens |\n"
      "|---|---|---|---|---|---|---|---|\n");
  for (unsigned c : levels) {
    std::vector<double> queue, server_ttft, first_d, last_d;
    unsigned matched = 0, total = 0;
    for (const auto& s : all) {
      if (level_of[s.id] != c) continue;
      auto it = trace.find(s.id);
      if (it == trace.end() || !it->second["first_token_ns"].is_number()) continue;
      const auto& t = it->second;
      ++total;
      matched += t["output_tokens"].get<unsigned>() == s.tokens;
      const auto arrival = t["arrival_ns"].get<std::int64_t>();
      queue.push_back(static_cast<double>(t["admitted_ns"].get<std::int64_t>() - arrival) / 1e6);
      server_ttft.push_back(static_cast<double>(t["first_token_ns"].get<std::int64_t>() - arrival) / 1e6);
      first_d.push_back(static_cast<double>(s.first_ns - t["first_token_ns"].get<std::int64_t>()) / 1e3);
      last_d.push_back(static_cast<double>(s.last_ns - t["last_token_ns"].get<std::int64_t>()) / 1e3);
    }
    std::printf("| %u | %.2f | %.2f | %.2f | %.0f | %.0f | %.0f | %u/%u |\n", c, avg(queue), pct(queue, 99),
                avg(server_ttft), avg(first_d), pct(first_d, 99), avg(last_d), matched, total);
  }
  return 0;
}
