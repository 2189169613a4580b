// Ingest ceiling and timing fidelity of the load generator, against a local
// streaming server in a child process (so the client's CPU time is its own).
//
//   bench_ingest --mode fast --concurrency 256 [--requests N] [--tokens T] [--batch B]
//   bench_ingest --mode schedule --concurrency 256 [--requests N] [--tokens T]
//   bench_ingest --mode floor --concurrency 256 [--requests N] [--tokens T] [--batch B]
//   bench_ingest --mode floor-schedule --concurrency 256 [--requests N] [--tokens T]
//
// --read wait gives the client's plain connections the read path that waits
// for readability and then reads once (default: the client's own, a receive
// tried before every wait);
// --hint unsafe-io runs the client's lanes without Asio's per-socket locks,
// --hint 1 with them, both built alike (default: make_client's client); all
// only to compare costs in one run. --decompose 1 (schedule
// mode) splits each request's time to first token at the client's and the
// server's instants and prints the stretches' p50/p99; --cold 1 measures with
// an empty connection pool, so the point opens its connections itself.
//
// --fresh 1 makes the server answer "connection: close" and close, as some
// engines do, so every request opens its connection on a busy client;
// --connect wait completes the client's plain connects through the event loop
// (behind the lane's queued work), as the client did before it looked at once.
//
// --client-threads 0 gives the client the harness's own lane count (one per
// CPU the process may use); --server-cpus 1,2 pins the server child to those
// CPUs, so that a client started under `taskset -c 0` keeps CPU 0 to itself.
//
// Prints one JSON line: tokens per client CPU-second, peak RSS and memory per
// in-flight stream (fast), or the harness's TTFT and gap percentiles beside
// the server's own send-time figures (schedule). "floor" reads the same
// streams with a bare single-threaded epoll loop that only counts events: the
// least CPU any client can spend per token on this machine, for scale.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "client_seam.hpp"
#include "generator.hpp"
#include "host.hpp"
#include "jsonval.hpp"
#include "progress.hpp"
#include "protocol.hpp"
#include "stream_server.hpp"
#include "support/test_pki.hpp"

namespace {

using bench::Json;
namespace asio = boost::asio;

struct Args {
  std::string mode = "fast";
  unsigned concurrency = 1;
  unsigned requests = 0;
  unsigned tokens = 256;
  unsigned batch = 1;
  unsigned client_threads = 2;  // 0: the harness's default
  unsigned server_threads = 2;
  std::vector<int> server_cpus;  // empty: wherever the client may run
  bool progress = false;         // count requests and draw the status line, as a run on a terminal does
  bool wait_read = false;        // the plain read path that waits for readability, then reads once
  std::optional<int> hint;       // the lanes' concurrency hint, when not the client's own
  bool decompose = false;        // split TTFT into its stretches (schedule mode)
  bool cold = false;             // the measured point starts with no pooled connection
  bool errors = false;           // each piece's arrival against the server's send, old and new stamping
  bool tls = false;              // the server speaks TLS
  bool fresh = false;            // the server closes every connection after its answer
  bool connect_waits = false;    // plain connects complete through the event loop, as the client first did
};

[[noreturn]] void usage() {
  std::fputs(
      "usage: bench_ingest [--mode fast|schedule] [--concurrency C] [--requests N] [--tokens T]\n"
      "                    [--batch B] [--client-threads K] [--server-threads S] [--server-cpus N,M,..]\n"
      "                    [--progress 0|1] [--read wait|speculative] [--hint 1|unsafe-io]\n"
      "                    [--decompose 0|1] [--cold 0|1] [--errors 0|1] [--tls 0|1] [--fresh 0|1]\n"
      "                    [--connect at-once|wait]\n"
      "  fast      the server streams T events per request as fast as it can, B events per write;\n"
      "            reports output tokens per client CPU-second, peak RSS and RSS per stream\n"
      "  schedule  first event after 50 ms, then one every 10 ms; reports harness vs server\n"
      "            TTFT and gap p50/p99\n"
      "  floor     like fast, read by a bare epoll loop that only counts events (the machine's floor)\n"
      "  floor-schedule  like schedule, timed by the bare epoll loop (one clock read per receive)\n",
      stderr);
  std::exit(2);
}

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--help" || k == "-h") usage();
    if (i + 1 >= argc) usage();
    const std::string v = argv[++i];
    if (k == "--mode") {
      a.mode = v;
    } else if (k == "--concurrency") {
      a.concurrency = static_cast<unsigned>(std::stoul(v));
    } else if (k == "--requests") {
      a.requests = static_cast<unsigned>(std::stoul(v));
    } else if (k == "--tokens") {
      a.tokens = static_cast<unsigned>(std::stoul(v));
    } else if (k == "--batch") {
      a.batch = static_cast<unsigned>(std::max(1ul, std::stoul(v)));
    } else if (k == "--server-threads") {
      a.server_threads = static_cast<unsigned>(std::max(1ul, std::stoul(v)));
    } else if (k == "--client-threads") {
      a.client_threads = static_cast<unsigned>(std::stoul(v));
    } else if (k == "--progress") {
      a.progress = v == "1";
    } else if (k == "--read") {
      if (v != "wait" && v != "speculative") usage();
      a.wait_read = v == "wait";
    } else if (k == "--hint") {
      if (v != "1" && v != "unsafe-io") usage();
      a.hint = v == "unsafe-io" ? BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO : 1;
    } else if (k == "--decompose") {
      a.decompose = v == "1";
    } else if (k == "--cold") {
      a.cold = v == "1";
    } else if (k == "--errors") {
      a.errors = v == "1";
    } else if (k == "--tls") {
      a.tls = v == "1";
    } else if (k == "--fresh") {
      a.fresh = v == "1";
    } else if (k == "--connect") {
      if (v != "wait" && v != "at-once") usage();
      a.connect_waits = v == "wait";
    } else if (k == "--server-cpus") {
      for (std::size_t at = 0; at <= v.size();) {
        const auto comma = std::min(v.find(',', at), v.size());
        a.server_cpus.push_back(std::stoi(v.substr(at, comma - at)));
        at = comma + 1;
      }
    } else {
      usage();
    }
  }
  if (a.mode != "fast" && a.mode != "schedule" && a.mode != "floor" && a.mode != "floor-schedule") usage();
  if (a.requests == 0) a.requests = std::max(64u, a.concurrency * 4);
  return a;
}

// Resident set size from /proc/self/statm (cheap enough to poll).
double rss_mib() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return got == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0)
                  : 0.0;
}

struct Cpu {
  double user = 0;
  double sys = 0;
};

Cpu cpu_now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {s(ru.ru_utime), s(ru.ru_stime)};
}

// The floor: one thread, edge-triggered epoll, non-blocking keep-alive
// sockets; a response ends at the terminating chunk, tokens are counted as
// event separators. No HTTP or JSON parsing, no clock reads.
struct FloorTimes {
  std::vector<double> ttft_ms;
  std::vector<double> gaps_ms;
};

std::uint64_t floor_client(const sockaddr_in& addr, unsigned concurrency, unsigned requests, unsigned tokens,
                           FloorTimes* times = nullptr) {
  const std::string body = "{\"max_tokens\":" + std::to_string(tokens) + "}";
  const std::string req =
      "POST /v1/completions HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-type: application/json\r\n"
      "content-length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  struct Conn {
    int fd = -1;
    std::string tail;  // last bytes seen, to find separators split across reads
    bool busy = false;
    std::chrono::steady_clock::time_point start{};
    std::chrono::steady_clock::time_point last{};
    bool seen = false;
  };
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const int ep = ::epoll_create1(0);
  std::vector<Conn> conns(concurrency);
  unsigned issued = 0;
  unsigned done = 0;
  std::uint64_t events = 0;
  auto issue = [&](Conn& c) {
    if (issued >= requests) return;
    ++issued;
    c.busy = true;
    c.tail.clear();
    c.seen = false;
    c.start = std::chrono::steady_clock::now();
    (void)!::send(c.fd, req.data(), req.size(), MSG_NOSIGNAL);
  };
  for (auto& c : conns) {
    c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) std::perror("connect");
    const int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(c.fd, F_SETFL, O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.ptr = &c;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    issue(c);
  }
  std::vector<char> buf(16 * 1024);
  std::vector<epoll_event> ready(128);
  while (done < requests) {
    const int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), -1);
    for (int i = 0; i < n; ++i) {
      auto& c = *static_cast<Conn*>(ready[i].data.ptr);
      for (;;) {
        const ssize_t got = ::recv(c.fd, buf.data(), buf.size(), 0);
        if (got <= 0) break;
        std::string_view view(buf.data(), static_cast<std::size_t>(got));
        const auto now = times != nullptr ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        for (std::size_t at = view.find("\n\n"); at != std::string_view::npos; at = view.find("\n\n", at + 2)) {
          ++events;
          // Timed like the harness: one clock read per receive ([DONE] ends up timed too; dropped below).
          if (times != nullptr && view.substr(0, at).rfind("[DONE]") == std::string_view::npos) {
            if (!c.seen) {
              times->ttft_ms.push_back(ms(now - c.start));
              c.seen = true;
            } else {
              times->gaps_ms.push_back(ms(now - c.last));
            }
            c.last = now;
          }
        }
        c.tail.append(view.substr(view.size() > 8 ? view.size() - 8 : 0));
        if (c.tail.size() > 8) c.tail.erase(0, c.tail.size() - 8);
        if (c.tail.ends_with("0\r\n\r\n") && c.busy) {
          c.busy = false;
          ++done;
          --events;  // the [DONE] event
          issue(c);
        }
        if (static_cast<std::size_t>(got) < buf.size()) break;
      }
    }
  }
  for (auto& c : conns) ::close(c.fd);
  ::close(ep);
  return events;
}

std::int64_t ns(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The client's instants of one request's opening steps, by prompt number.
struct ClientMarks {
  bool set = false;
  bool reused = false;
  std::int64_t connected = 0;
  std::int64_t written = 0;
  std::int64_t head_read = 0;
};

// When each request of the measured point was handed to the client, and its
// TTFT as the harness measured it. Each slot is written by the one lane that
// ran its request and read after the point.
class RequestTimes final : public bench::records::PointObserver {
 public:
  explicit RequestTimes(std::size_t n) : started_(n, 0), ttft_ms_(n), write_lag_ms_(n) {}
  void started(std::size_t) override {}
  void finished(std::size_t index, const bench::records::RequestSample& sample,
                bench::generator::Clock::time_point started_at) override {
    if (index >= started_.size()) return;
    started_[index] = ns(started_at);
    if (sample.ok) ttft_ms_[index] = sample.ttft_ms;
    write_lag_ms_[index] = sample.write_lag_ms;
  }
  [[nodiscard]] std::int64_t started_ns(std::size_t i) const { return started_[i]; }
  [[nodiscard]] std::optional<double> ttft_ms(std::size_t i) const { return ttft_ms_[i]; }
  // The harness's own write lag: start → the kernel's transmit stamp of the request's last byte.
  [[nodiscard]] std::optional<double> write_lag_ms(std::size_t i) const { return write_lag_ms_[i]; }

 private:
  std::vector<std::int64_t> started_;
  std::vector<std::optional<double>> ttft_ms_;
  std::vector<std::optional<double>> write_lag_ms_;
};

// TTFT split at the client's and the server's instants, per request, with
// p50/p99 of each stretch for all requests, the point's first wave (the first
// `concurrency` requests, sent at once) and the rest. The stretches add up to
// the harness's TTFT: start → connection ready → request written → server has
// read it → server sends the first piece → the harness reads it.
Json decompose(const Json& records, const std::vector<ClientMarks>& marks, const RequestTimes& times,
               unsigned concurrency) {
  constexpr const char* kNames[] = {"start_to_connected",
                                    "connected_to_written",
                                    "written_to_server_read",
                                    "server_read_to_first_sent",
                                    "first_sent_to_first_read",
                                    "client_ttft",
                                    "client_ttft_minus_server_ttft",
                                    "fresh_connected_to_accepted"};
  constexpr std::size_t kStretches = std::size(kNames);
  struct Group {
    std::array<std::vector<double>, kStretches> values;
    std::size_t requests = 0;
    std::size_t fresh = 0;
  };
  std::array<Group, 3> groups;  // all, first wave, rest
  const auto ms = [](std::int64_t d) { return static_cast<double>(d) / 1e6; };
  std::size_t unmatched = 0;
  for (const auto& r : records.is_array() ? records : Json::array()) {
    const auto p = r[0].get<std::int64_t>();
    if (p < 0 || static_cast<std::size_t>(p) >= marks.size() || !marks[p].set || !times.ttft_ms(p)) {
      ++unmatched;
      continue;
    }
    const auto& c = marks[p];
    const std::int64_t accepted = r[1].get<std::int64_t>();
    const std::int64_t read = r[2].get<std::int64_t>();
    const std::int64_t sent = r[3].get<std::int64_t>();
    const std::int64_t start = times.started_ns(p);
    const auto first_read = start + static_cast<std::int64_t>(*times.ttft_ms(p) * 1e6);
    const std::array<double, kStretches - 1> v = {ms(c.connected - start),
                                                  ms(c.written - c.connected),
                                                  ms(read - c.written),
                                                  ms(sent - read),
                                                  ms(first_read - sent),
                                                  ms(first_read - start),
                                                  ms((first_read - start) - (sent - read))};
    for (Group* g : {&groups[0], &groups[static_cast<std::size_t>(p) < concurrency ? 1 : 2]}) {
      ++g->requests;
      for (std::size_t k = 0; k < v.size(); ++k) g->values[k].push_back(v[k]);
      if (!c.reused) {
        ++g->fresh;
        g->values[kStretches - 1].push_back(ms(accepted - c.connected));
      }
    }
  }
  Json out = Json::object();
  out["unmatched"] = unmatched;
  const char* group_names[] = {"all", "first_wave", "rest"};
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    Json g = Json::object();
    g["requests"] = groups[gi].requests;
    g["fresh_connections"] = groups[gi].fresh;
    for (std::size_t k = 0; k < kStretches; ++k) {
      const auto& list = groups[gi].values[k];
      if (list.empty()) continue;
      g[kNames[k]] = Json::array(
          {bench::jsonval::percentile(list, 50.0).value_or(0), bench::jsonval::percentile(list, 99.0).value_or(0)});
    }
    out[group_names[gi]] = std::move(g);
  }
  return out;
}

// The socket reads of one request's response, as the client's plain stream
// saw them: user-space instant, kernel stamp (0: none), pieces completed.
struct ReadRecord {
  std::int64_t user = 0;
  std::int64_t kernel = 0;
  std::int64_t wall_stamp = 0;  // the kernel's stamp as given: 0 none
  std::uint32_t pieces = 0;
};

// The timing error of every piece against the server's own instants, for the
// two ways of stamping an arrival on the same reads: "old", the user-space
// instant after the read returned, and "new", the kernel's receive stamp of
// that read (the user-space instant where the kernel gave none).
//
// A piece's error is its arrival instant minus the instant the server wrote
// it. TTFT error = the client's TTFT minus the server's, where the server's
// runs from the kernel's stamp of the request's arrival (the time the request
// waited in the server's socket is the server's own) to its first write; it
// is the first piece's error plus the send side (request start → arrival at
// the server). ITL error = the difference of two consecutive pieces' errors.
Json stamping_errors(const Json& records, const std::vector<std::vector<ReadRecord>>& reads, const RequestTimes& times) {
  struct Side {
    std::vector<double> ttft, itl, first_piece;
  };
  Side old_side;
  Side new_side;
  std::vector<double> send_side, lag, server_write, itl_new_coalesced, itl_new_apart, harness_minus_old,
      harness_minus_new, ttft_new_coalesced, ttft_new_apart, write_lag, write_minus_send_side;
  std::uint64_t requests = 0, unmatched = 0, reads_total = 0, unstamped = 0, pieces_total = 0, coalesced = 0,
                arrivals_unstamped = 0, same_stamp = 0, unstamped_writes = 0;
  const auto ms = [](std::int64_t d) { return static_cast<double>(d) / 1e6; };
  for (const auto& r : records.is_array() ? records : Json::array()) {
    const auto p = r[0].get<std::int64_t>();
    if (r.size() < 7 || p < 0 || static_cast<std::size_t>(p) >= reads.size()) {
      ++unmatched;
      continue;
    }
    const auto sent = r[5].get<std::vector<std::int64_t>>();
    const auto wrote = r[6].get<std::vector<std::int64_t>>();
    std::vector<std::int64_t> old_at, new_at;
    // A piece shares its stamp with another when they came in one socket
    // read: one read of the client's, or, under TLS, records decrypted from
    // one socket read (same stamp), which the client reads one by one.
    std::vector<bool> shared;
    std::vector<std::int64_t> stamp_of;
    for (const auto& read : reads[p]) {
      for (std::uint32_t k = 0; k < read.pieces; ++k) {
        old_at.push_back(read.user);
        new_at.push_back(read.kernel != 0 ? read.kernel : read.user);
        shared.push_back(read.pieces > 1);
        stamp_of.push_back(read.wall_stamp);
      }
    }
    if (sent.empty() || old_at.size() != sent.size() || times.started_ns(p) == 0) {
      ++unmatched;
      continue;
    }
    ++requests;
    for (std::size_t i = 1; i < stamp_of.size(); ++i) {
      if (stamp_of[i] != 0 && stamp_of[i] == stamp_of[i - 1]) {
        shared[i] = true;
        shared[i - 1] = true;
        ++same_stamp;
      }
    }
    for (const auto& read : reads[p]) {
      if (read.pieces == 0) continue;
      ++reads_total;
      pieces_total += read.pieces;
      coalesced += read.pieces - 1;
      if (read.kernel == 0) {
        ++unstamped;
      } else {
        lag.push_back(ms(read.user - read.kernel));
      }
    }
    const std::int64_t start = times.started_ns(p);
    std::int64_t arrival = r[4].get<std::int64_t>();
    if (arrival == 0) {
      ++arrivals_unstamped;
      arrival = r[2].get<std::int64_t>();  // the server's read, the best it has
    }
    send_side.push_back(ms(arrival - start));
    // The harness's write lag against the truth: its request's arrival at the server.
    if (const auto w = times.write_lag_ms(p)) {
      write_lag.push_back(*w);
      write_minus_send_side.push_back(*w - send_side.back());
    } else {
      ++unstamped_writes;
    }
    const double server_ttft = ms(sent[0] - arrival);
    for (auto [side, at] : {std::pair{&old_side, &old_at}, std::pair{&new_side, &new_at}}) {
      side->first_piece.push_back(ms((*at)[0] - sent[0]));
      side->ttft.push_back(ms((*at)[0] - start) - server_ttft);
      if (side == &new_side) (shared[0] ? ttft_new_coalesced : ttft_new_apart).push_back(side->ttft.back());
      for (std::size_t i = 1; i < at->size(); ++i) {
        const double e = ms(((*at)[i] - (*at)[i - 1]) - (sent[i] - sent[i - 1]));
        side->itl.push_back(e);
        if (side == &new_side) (shared[i] || shared[i - 1] ? itl_new_coalesced : itl_new_apart).push_back(e);
      }
    }
    for (std::size_t i = 0; i < wrote.size() && i < sent.size(); ++i) {
      if (wrote[i] != 0) server_write.push_back(ms(wrote[i] - sent[i]));
    }
    if (const auto harness = times.ttft_ms(p)) {
      harness_minus_old.push_back(*harness - ms(old_at[0] - start));
      harness_minus_new.push_back(*harness - ms(new_at[0] - start));
    }
  }
  using bench::jsonval::number_or_null;
  using bench::jsonval::percentile;
  const auto p50_p99 = [](const std::vector<double>& v) {
    return Json::array({number_or_null(percentile(v, 50.0)), number_or_null(percentile(v, 99.0))});
  };
  const auto p1_p50_p99 = [](const std::vector<double>& v) {
    return Json::array(
        {number_or_null(percentile(v, 1.0)), number_or_null(percentile(v, 50.0)), number_or_null(percentile(v, 99.0))});
  };
  Json out = Json::object();
  for (auto [name, side] : {std::pair{"old", &old_side}, std::pair{"new", &new_side}}) {
    out[name] = Json{{"ttft_p50_p99", p50_p99(side->ttft)},
                     {"itl_p1_p50_p99", p1_p50_p99(side->itl)},
                     {"first_piece_p50_p99", p50_p99(side->first_piece)}};
  }
  out["send_side_p50_p99"] = p50_p99(send_side);
  out["send_side_max"] =
      send_side.empty() ? Json(nullptr) : Json(*std::max_element(send_side.begin(), send_side.end()));
  out["write_lag_p50_p99"] = p50_p99(write_lag);
  out["write_lag_max"] =
      write_lag.empty() ? Json(nullptr) : Json(*std::max_element(write_lag.begin(), write_lag.end()));
  out["write_lag_minus_send_side_p1_p50_p99"] = p1_p50_p99(write_minus_send_side);
  out["unstamped_writes"] = unstamped_writes;
  out["lag_p50_p99"] = p50_p99(lag);
  out["lag_max"] = lag.empty() ? Json(nullptr) : Json(*std::max_element(lag.begin(), lag.end()));
  out["server_write_p50_p99"] = p50_p99(server_write);
  // Split by whether the piece (for ITL: the piece or its predecessor) came in
  // a read with other pieces: those share the stamp of the read's last bytes.
  out["ttft_new_coalesced_p50_p99"] = p50_p99(ttft_new_coalesced);
  out["ttft_new_apart_p50_p99"] = p50_p99(ttft_new_apart);
  out["first_pieces_coalesced"] = ttft_new_coalesced.size();
  out["itl_new_coalesced_p1_p50_p99"] = p1_p50_p99(itl_new_coalesced);
  out["itl_new_apart_p1_p50_p99"] = p1_p50_p99(itl_new_apart);
  out["harness_ttft_minus_old_p50_p99"] = p50_p99(harness_minus_old);
  out["harness_ttft_minus_new_p50_p99"] = p50_p99(harness_minus_new);
  out["requests"] = requests;
  out["unmatched"] = unmatched;
  out["reads"] = reads_total;
  out["unstamped_reads"] = unstamped;
  out["pieces"] = pieces_total;
  out["coalesced_pieces"] = coalesced;
  out["same_stamp_pieces"] = same_stamp;
  out["arrivals_unstamped"] = arrivals_unstamped;
  return out;
}

// The fields every mode reports first.
// Keeps a computed value alive without printing it.
void benchmark_sink(std::size_t value) {
  static std::atomic<std::size_t> sink{0};
  sink.fetch_add(value, std::memory_order_relaxed);
}

Json report(const Args& args) {
  Json out = Json::object();
  out["mode"] = args.mode;
  out["concurrency"] = args.concurrency;
  out["requests"] = args.requests;
  out["progress"] = args.progress;
  return out;
}

// client − server for the four timing figures both sides report.
Json minus_server(const Json& client, const Json& server) {
  Json diff = Json::object();
  for (const char* k : {"p50_ttft_ms", "p99_ttft_ms", "p50_gap_ms", "p99_gap_ms"}) {
    if (server.is_object() && server.contains(k) && server[k].is_number() && client.contains(k) &&
        client[k].is_number()) {
      diff[k] = client[k].get<double>() - server[k].get<double>();
    }
  }
  return diff;
}

// Prints the report line and stops the server.
int finish(pid_t server, const Json& out) {
  std::puts(bench::protocol::to_compact(out).c_str());
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  return 0;
}

// GET `path` on a fresh blocking connection; the body of a content-length response.
std::string plain_get(const sockaddr_in& addr, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nconnection: close\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
    const auto head_end = all.find("\r\n\r\n");
    const auto cl = all.find("content-length: ");
    if (head_end != std::string::npos && cl != std::string::npos &&
        all.size() >= head_end + 4 + std::stoul(all.substr(cl + 16))) {
      break;
    }
  }
  ::close(fd);
  const auto head_end = all.find("\r\n\r\n");
  return head_end == std::string::npos ? std::string() : all.substr(head_end + 4);
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);

  // Thousands of sockets, before the fork: the server child and the floor
  // client build no HTTP client, which would lift the limit for itself.
  bench::host::raise_open_file_limit();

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
  // Receive stamps on the listening socket carry over to every accepted one.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  // TLS: certificates made for this run, trusted by the client through
  // SSL_CERT_FILE (read when its context loads the default paths).
  std::optional<bench::testing::TestPki> pki;
  if (args.tls) {
    char dir[] = "/tmp/bench_ingest_tls.XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    pki = bench::testing::make_test_pki(dir);
    ::setenv("SSL_CERT_FILE", pki->ca_file.c_str(), 1);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    if (!args.server_cpus.empty()) {
      cpu_set_t cpus;
      CPU_ZERO(&cpus);
      for (const int c : args.server_cpus) CPU_SET(c, &cpus);
      if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
        std::perror("--server-cpus");
        std::_Exit(1);
      }
    }
    bench::benchsrv::ServerOptions opt;
    opt.listen_fd = fd;
    opt.batch = args.batch;
    opt.scheduled = args.mode == "schedule" || args.mode == "floor-schedule";
    opt.threads = args.server_threads;
    opt.close_after_answer = args.fresh;
    if (pki) {
      opt.tls_cert = pki->server_cert;
      opt.tls_key = pki->server_key;
    }
    bench::benchsrv::serve_forever(opt);
  }
  ::close(fd);
  const std::string base = std::string(args.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  if (args.mode == "floor-schedule") {
    FloorTimes times;
    (void)floor_client(addr, args.concurrency, args.requests, args.tokens, &times);
    const Json server = Json::parse(plain_get(addr, "/stats"), nullptr, false);
    Json client = Json{{"p50_ttft_ms", bench::jsonval::percentile(times.ttft_ms, 50.0).value_or(0)},
                       {"p99_ttft_ms", bench::jsonval::percentile(times.ttft_ms, 99.0).value_or(0)},
                       {"p50_gap_ms", bench::jsonval::percentile(times.gaps_ms, 50.0).value_or(0)},
                       {"p99_gap_ms", bench::jsonval::percentile(times.gaps_ms, 99.0).value_or(0)}};
    Json out = report(args);
    out["server"] = server;
    out["floor"] = client;
    out["floor_minus_server_ms"] = minus_server(client, server);
    return finish(child, out);
  }
  if (args.mode == "floor") {
    const Cpu cpu0 = cpu_now();
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t tokens = floor_client(addr, args.concurrency, args.requests, args.tokens);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Cpu cpu1 = cpu_now();
    const double cpu = (cpu1.user - cpu0.user) + (cpu1.sys - cpu0.sys);
    Json out = report(args);
    out["batch"] = args.batch;
    out["output_tokens"] = tokens;
    out["wall_s"] = wall;
    out["client_cpu_s"] = cpu;
    out["client_sys_s"] = cpu1.sys - cpu0.sys;
    out["tokens_per_cpu_s"] = static_cast<double>(tokens) / cpu;
    out["tokens_per_wall_s"] = static_cast<double>(tokens) / wall;
    return finish(child, out);
  }

  // The driver only awaits the points; the client's own lanes (one thread
  // each, --client-threads of them) do the I/O.
  asio::io_context ioc(1);
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { ioc.run(); });

  // Prompts numbered 0..n-1, so the server's records and the client's marks
  // meet at the prompt's number.
  const bool per_request = args.decompose || args.errors;
  const std::size_t prompts = per_request ? std::max<std::size_t>({1000, args.requests, args.concurrency}) : 1000;
  bench::corpus::Corpus corpus;
  for (std::size_t i = 0; i < prompts; ++i) {
    corpus.prompts.push_back("Benchmark prompt number " + std::to_string(i) + ".");
  }
  corpus.output_lens = std::vector<std::uint32_t>{args.tokens};

  std::vector<ClientMarks> marks(args.decompose ? prompts : 0);
  auto hook = [&marks](const bench::benchseam::ExchangeMarks& m) {
    const auto at = m.request.find("number ");
    if (at == std::string_view::npos) return;
    std::size_t i = 0;
    for (std::size_t k = at + 7; k < m.request.size() && m.request[k] >= '0' && m.request[k] <= '9'; ++k) {
      i = i * 10 + static_cast<std::size_t>(m.request[k] - '0');
    }
    if (i < marks.size()) marks[i] = {true, m.reused, ns(m.connected), ns(m.written), ns(m.head_read)};
  };
  // Each request's reads, by prompt number; a slot is cleared when its
  // request is written and filled by that request's lane only.
  std::vector<std::vector<ReadRecord>> reads(args.errors ? prompts : 0);
  auto request_id = [&reads](std::string_view request) -> std::int64_t {
    const auto at = request.find("number ");
    if (at == std::string_view::npos) return -1;
    std::size_t i = 0;
    for (std::size_t k = at + 7; k < request.size() && request[k] >= '0' && request[k] <= '9'; ++k) {
      i = i * 10 + static_cast<std::size_t>(request[k] - '0');
    }
    if (i >= reads.size()) return -1;
    reads[i].clear();
    return static_cast<std::int64_t>(i);
  };
  auto on_read = [&reads](const bench::benchseam::ReadMark& m) {
    if (m.request < 0) return;
    reads[static_cast<std::size_t>(m.request)].push_back(
        {ns(m.user), m.kernel ? ns(*m.kernel) : 0, m.wall_stamp_ns.value_or(0), m.pieces});
  };
  auto make = [&] {
    bench::benchseam::Switches switches;
    switches.lanes = args.client_threads;
    switches.hint = args.hint;
    switches.wait_then_read = args.wait_read;
    switches.connect_waits = args.connect_waits;
    if (args.decompose) switches.on_marks = hook;
    if (args.errors) {
      switches.request_id = request_id;
      switches.on_read = on_read;
    }
    return bench::benchseam::make_client(std::move(switches));
  };
  auto client = make();

  // With --progress the point is watched as on a terminal: every request is
  // counted on its lane, and the status line is drawn four times a second
  // (into a string nobody reads, so only its cost remains).
  auto point = [&](unsigned c, unsigned n, bench::records::PointObserver* watch) {
    bench::progress::Counter counter;
    std::atomic<bool> running{true};
    std::thread drawer;
    if (args.progress) {
      drawer = std::thread([&] {
        const bench::progress::Plan plan{"ladder", c, n};
        std::size_t drawn = 0;
        const auto t0 = std::chrono::steady_clock::now();
        while (running.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(250));
          const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          drawn += bench::progress::status_text(plan, counter.snapshot(), elapsed, true).size();
        }
        benchmark_sink(drawn);
      });
    }
    if (args.progress) watch = &counter;
    auto result = asio::co_spawn(ioc, bench::generator::run_point(*client, corpus, base, "bench-model", c, n, watch),
                                 asio::use_future)
                      .get();
    running = false;
    if (drawer.joinable()) drawer.join();
    return result;
  };
  auto get = [&](const std::string& path) {
    return asio::co_spawn(ioc, bench::generator::http_get(*client, base + path), asio::use_future).get();
  };

  // Settle: one pooled connection per worker, allocator pools, page faults.
  (void)point(args.concurrency, args.concurrency, nullptr);
  (void)get("/stats/reset");
  // A fresh client: the process stays warm, the pool is empty.
  if (args.cold) client = make();
  RequestTimes times(per_request ? prompts : 0);

  const double rss_before = rss_mib();
  std::atomic<bool> sampling{true};
  std::atomic<double> rss_peak{rss_before};
  // Memory is sampled only in fast mode, so the schedule figures carry no
  // sampler wake-ups.
  std::thread sampler([&] {
    while (sampling.load() && args.mode == "fast") {
      const double r = rss_mib();
      if (r > rss_peak.load()) rss_peak.store(r);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const Cpu cpu0 = cpu_now();
  const auto t0 = std::chrono::steady_clock::now();
  const auto measured = point(args.concurrency, args.requests, per_request ? &times : nullptr);
  const auto& m = measured.summary;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const Cpu cpu1 = cpu_now();
  const double cpu = (cpu1.user - cpu0.user) + (cpu1.sys - cpu0.sys);
  sampling = false;
  sampler.join();

  Json out = report(args);
  out["lanes"] = client->lane_count();
  out["usable_cpus"] = bench::host::usable_cpus();
  out["completed"] = m.completed;
  out["failed"] = args.requests - m.completed;
  Json causes = Json::array();
  for (const auto& g : measured.failures.causes) causes.push_back(Json::array({g.text, g.count}));
  out["failure_causes"] = causes;
  out["output_tokens"] = m.total_output_tokens;
  {
    // The point's own timing figures, as the records file has them.
    using bench::jsonval::number_or_null;
    const auto& t = measured.timing;
    out["timing"] = Json{{"reads", t.reads},
                         {"lag_p50_ms", number_or_null(t.lag_p50_ms)},
                         {"lag_p99_ms", number_or_null(t.lag_p99_ms)},
                         {"writes", t.writes},
                         {"unstamped_writes", t.unstamped_writes},
                         {"write_lag_p50_ms", number_or_null(t.write_lag_p50_ms)},
                         {"write_lag_p99_ms", number_or_null(t.write_lag_p99_ms)},
                         {"write_lag_max_ms", number_or_null(t.write_lag_max_ms)}};
  }
  out["wall_s"] = wall;
  out["client_cpu_s"] = cpu;
  out["client_sys_s"] = cpu1.sys - cpu0.sys;
  if (args.mode == "fast") {
    out["batch"] = args.batch;
    out["tokens_per_cpu_s"] = static_cast<double>(m.total_output_tokens) / cpu;
    out["tokens_per_wall_s"] = static_cast<double>(m.total_output_tokens) / wall;
    out["rss_before_mib"] = rss_before;
    out["rss_peak_mib"] = rss_peak.load();
    out["kib_per_stream"] = (rss_peak.load() - rss_before) * 1024.0 / args.concurrency;
  } else {
    const auto server = get("/stats");
    const Json s = server ? Json::parse(server->body) : Json::object();
    out["server"] = s;
    using bench::jsonval::number_or_null;
    out["harness"] = Json{{"p50_ttft_ms", number_or_null(m.median_ttft_ms)},
                          {"p99_ttft_ms", number_or_null(m.p99_ttft_ms)},
                          {"p50_gap_ms", number_or_null(m.median_itl_ms)},
                          {"p99_gap_ms", number_or_null(m.p99_itl_ms)}};
    out["harness_minus_server_ms"] = minus_server(out["harness"], s);
    if (per_request) {
      const auto body = get("/records");
      const Json records = body ? Json::parse(body->body, nullptr, false) : Json();
      if (args.decompose) out["decomposition"] = decompose(records, marks, times, args.concurrency);
      if (args.errors) out["errors"] = stamping_errors(records, reads, times);
    }
  }
  finish(child, out);
  client.reset();
  guard.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  return 0;
}
