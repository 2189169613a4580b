// Dispatch lag of the open-loop runner: how late each request leaves behind
// its scheduled instant (actual send − scheduled), at given request rates,
// against a local streaming server in a child process or an engine at --url.
//
//   bench_dispatch [--rates 10,100,1000] [--seconds S] [--tokens T] [--gap-ms G]
//                  [--process poisson|constant] [--lanes K] [--cap C] [--url BASE] [--floor 0|1]
//
// Each rate is one point of ceil(rate × S) requests. The local server answers
// every request with T pieces, the first after G ms and then one every G ms,
// so at 1000 requests per second about 1000 × T × G / 1000 requests are in
// flight while the dispatcher keeps sending. --lanes 0 (the default) gives
// the client the harness's own lane count. Prints one JSON line per rate:
// the lag's p50, p99 and max over the point's requests, the runner's own
// figures (achieved rate, peak in flight, cap waits), and the requests that
// completed. --floor 1 then replays each schedule with a bare sleeping
// thread, for the machine's own wake-up lateness at that moment.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "arrivals.hpp"
#include "generator.hpp"
#include "generator_http.hpp"
#include "host.hpp"
#include "jsonval.hpp"
#include "open_loop.hpp"
#include "protocol.hpp"
#include "stream_server.hpp"

namespace {

using bench::Json;
namespace asio = boost::asio;

struct Args {
  std::vector<double> rates = {10.0, 100.0, 1000.0};
  double seconds = 20.0;
  unsigned tokens = 16;
  unsigned gap_ms = 5;
  bool poisson = true;
  unsigned lanes = 0;
  std::uint32_t cap = 1024;
  std::string url;  // empty: the local server
  bool floor = false;
};

[[noreturn]] void usage() {
  std::fputs(
      "usage: bench_dispatch [--rates R1,R2,..] [--seconds S] [--tokens T] [--gap-ms G]\n"
      "                      [--process poisson|constant] [--lanes K] [--cap C] [--url BASE] [--floor 0|1]\n",
      stderr);
  std::exit(2);
}

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--help" || k == "-h" || i + 1 >= argc) usage();
    const std::string v = argv[++i];
    if (k == "--rates") {
      a.rates.clear();
      for (std::size_t at = 0; at <= v.size();) {
        const auto comma = std::min(v.find(',', at), v.size());
        a.rates.push_back(std::stod(v.substr(at, comma - at)));
        at = comma + 1;
      }
    } else if (k == "--seconds") {
      a.seconds = std::stod(v);
    } else if (k == "--tokens") {
      a.tokens = static_cast<unsigned>(std::max(1ul, std::stoul(v)));
    } else if (k == "--gap-ms") {
      a.gap_ms = static_cast<unsigned>(std::stoul(v));
    } else if (k == "--process") {
      if (v != "poisson" && v != "constant") usage();
      a.poisson = v == "poisson";
    } else if (k == "--lanes") {
      a.lanes = static_cast<unsigned>(std::stoul(v));
    } else if (k == "--cap") {
      a.cap = static_cast<std::uint32_t>(std::stoul(v));
    } else if (k == "--url") {
      a.url = v;
    } else if (k == "--floor") {
      a.floor = v == "1";
    } else {
      usage();
    }
  }
  for (const double r : a.rates) {
    if (!(r > 0.0)) usage();
  }
  return a;
}

// Collects every request's lag behind its instant.
class Lags final : public bench::records::PointObserver {
 public:
  void started(std::size_t) override {}
  void finished(std::size_t, const bench::records::RequestSample& sample, bench::records::Clock::time_point) override {
    if (!sample.send_lag_ms) return;
    std::lock_guard lock(mutex_);
    lags_.push_back(*sample.send_lag_ms);
  }
  std::vector<double> take() {
    std::lock_guard lock(mutex_);
    return std::move(lags_);
  }

 private:
  std::mutex mutex_;
  std::vector<double> lags_;
};

Json number(std::optional<double> x) { return bench::jsonval::number_or_null(x); }

// The machine's floor for the same schedule: a bare thread that sleeps until
// each instant (an absolute clock_nanosleep) and notes how late it woke,
// sending nothing. What the dispatcher's lag adds to it is the harness's own.
std::vector<double> wake_lags(const std::vector<std::chrono::nanoseconds>& offsets) {
  std::vector<double> out;
  out.reserve(offsets.size());
  const auto start = std::chrono::steady_clock::now();
  for (const auto offset : offsets) {
    const auto due = start + offset;
    std::this_thread::sleep_until(due);
    out.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - due).count());
  }
  return out;
}

void put_stats(Json& out, const std::string& prefix, const std::vector<double>& values) {
  out[prefix + "_p50_ms"] = number(bench::jsonval::percentile(values, 50.0));
  out[prefix + "_p99_ms"] = number(bench::jsonval::percentile(values, 99.0));
  out[prefix + "_max_ms"] =
      number(values.empty() ? std::nullopt : std::optional(*std::max_element(values.begin(), values.end())));
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  bench::host::raise_open_file_limit();

  pid_t child = -1;
  std::string base = args.url;
  if (base.empty()) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("listen");
      return 1;
    }
    child = ::fork();
    if (child == 0) {
      bench::benchsrv::ServerOptions opt;
      opt.listen_fd = fd;
      opt.scheduled = true;
      opt.first = std::chrono::milliseconds(args.gap_ms);
      opt.gap = std::chrono::milliseconds(args.gap_ms);
      opt.threads = 1;
      bench::benchsrv::serve_forever(opt);
    }
    ::close(fd);
    base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }

  auto made = bench::generator::make_client(args.lanes);
  if (!made) {
    std::fprintf(stderr, "client: %s\n", made.error().c_str());
    return 1;
  }
  auto client = *made;
  asio::io_context ioc(1);
  auto guard = asio::make_work_guard(ioc);
  std::thread driver([&] { ioc.run(); });

  bench::corpus::Corpus corpus;
  for (int i = 0; i < 1000; ++i) corpus.prompts.push_back("Benchmark prompt number " + std::to_string(i) + ".");
  corpus.output_lens = std::vector<std::uint32_t>{args.tokens};

  for (const double rate : args.rates) {
    // The harness's own schedule, as a rate point of a run draws it.
    const auto schedule =
        bench::arrivals::schedule(args.poisson ? bench::arrivals::Process::poisson : bench::arrivals::Process::constant,
                                  rate, args.seconds, 0x5eed);
    const auto& offsets = schedule.offsets;
    const std::size_t n = offsets.size();
    Lags lags;
    const auto point =
        asio::co_spawn(ioc,
                       bench::open_loop::run_rate_point(*client, corpus, base, "bench-model", offsets, args.cap, &lags),
                       asio::use_future)
            .get();
    const auto all = lags.take();
    Json out = Json::object();
    out["rate"] = rate;
    out["process"] = args.poisson ? "poisson" : "constant";
    out["requests"] = n;
    out["completed"] = point.summary.completed;
    // Latency from the schedule, for a look at an engine's queue (--url).
    out["p99_ttft_ms"] = number(point.summary.p99_ttft_ms);
    out["lanes"] = client->lane_count();
    put_stats(out, "lag", all);
    if (args.floor) put_stats(out, "floor", wake_lags(offsets));
    if (point.rate) {
      out["achieved_rate"] = number(point.rate->achieved_rate);
      out["peak_in_flight"] = point.rate->peak_in_flight;
      out["cap_waits"] = point.rate->cap_waits;
    }
    std::puts(bench::protocol::to_compact(out).c_str());
    std::fflush(stdout);
  }

  guard.reset();
  driver.join();
  client.reset();
  if (child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  return 0;
}
