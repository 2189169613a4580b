#include "server.hpp"

#include "request.hpp"

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>

namespace engine_sim {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using nlohmann::json;

constexpr auto nothrow = net::as_tuple(net::use_awaitable);
// A client that takes longer than this to accept one write is dropped.
constexpr auto kWriteTimeout = std::chrono::seconds(60);

std::string head(unsigned status, std::string_view content_type, std::optional<std::size_t> content_length,
                 bool keep_alive, bool chunked) {
  std::string h = "HTTP/1.1 ";
  h += std::to_string(status);
  h += ' ';
  h += std::string_view(http::obsolete_reason(static_cast<http::status>(status)));
  h += "\r\nserver: engine-sim\r\ncontent-type: ";
  h += content_type;
  h += "\r\n";
  if (content_length) {
    h += "content-length: " + std::to_string(*content_length) + "\r\n";
  } else if (chunked) {
    h += "cache-control: no-cache\r\ntransfer-encoding: chunked\r\n";
  }
  if (!keep_alive) h += "connection: close\r\n";
  h += "\r\n";
  return h;
}

net::awaitable<bool> write_all(beast::tcp_stream& s, std::string_view data) {
  s.expires_after(kWriteTimeout);
  auto [ec, n] = co_await net::async_write(s, net::buffer(data.data(), data.size()), nothrow);
  (void)n;
  co_return !ec;
}

// Sends a complete response; the result says whether the connection may be reused.
net::awaitable<bool> send_simple(beast::tcp_stream& s, unsigned status, std::string_view content_type,
                                 std::string_view body, bool keep_alive) {
  std::string msg = head(status, content_type, body.size(), keep_alive, false);
  msg += body;
  bool ok = co_await write_all(s, msg);
  co_return (ok && keep_alive);
}

// Whether the request carries exactly one "Authorization: Bearer KEY" with the
// configured key (scheme in any case). The key is compared in constant time.
bool authorized(const http::request<http::string_body>& req, const std::string& key) {
  if (req.count(http::field::authorization) != 1) return false;
  const std::string_view value = req[http::field::authorization];
  constexpr std::string_view kScheme = "bearer ";
  if (value.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != kScheme[i]) return false;
  }
  std::string_view presented = value.substr(kScheme.size());
  while (presented.starts_with(' ')) presented.remove_prefix(1);
  return presented.size() == key.size() && CRYPTO_memcmp(presented.data(), key.data(), key.size()) == 0;
}

// 401 with an OpenAI-style error object; the key is never part of it.
net::awaitable<bool> send_unauthorized(beast::tcp_stream& s, bool missing, bool keep_alive) {
  const json error = {{"error",
                       {{"code", "invalid_api_key"},
                        {"message", missing ? "An API key is required: send it as \"Authorization: Bearer KEY\"."
                                            : "Incorrect API key provided."},
                        {"param", nullptr},
                        {"type", "invalid_request_error"}}}};
  const std::string body = error.dump();
  std::string msg = head(401, "application/json", body.size(), keep_alive, false);
  msg.insert(msg.size() - 2, "www-authenticate: Bearer\r\n");
  msg += body;
  const bool ok = co_await write_all(s, msg);
  co_return (ok && keep_alive);
}

net::awaitable<void> sleep_ms(double ms) {
  if (ms <= 0) co_return;
  net::steady_timer t(co_await net::this_coro::executor);
  t.expires_after(std::chrono::nanoseconds(static_cast<std::int64_t>(ms * 1e6)));
  co_await t.async_wait(nothrow);
}

std::string json_string(std::string_view s) { return json(std::string(s)).dump(); }

std::string prom_label(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

std::string prom_number(double v) {
  char buf[64];
  if (v == static_cast<double>(static_cast<long long>(v))) {
    std::snprintf(buf, sizeof buf, "%lld.0", static_cast<long long>(v));
  } else {
    std::snprintf(buf, sizeof buf, "%.6g", v);
  }
  return buf;
}

std::string metrics_text(const Server::Shared& sh) {
  const Config& c = sh.cfg;
  const Gauges& g = sh.engine.gauges();
  const std::string m = "{model_name=\"" + prom_label(c.model) + "\"} ";
  const double usage = static_cast<double>(g.used_blocks.load()) / c.num_gpu_blocks;
  std::string s;
  s += "# HELP vllm:cache_config_info Information of the LLMEngine CacheConfig\n";
  s += "# TYPE vllm:cache_config_info gauge\n";
  s += "vllm:cache_config_info{block_size=\"" + std::to_string(c.block_size) +
       "\",cache_dtype=\"auto\",enable_prefix_caching=\"" + (c.prefix_cache ? "True" : "False") +
       "\",gpu_memory_utilization=\"0.9\",num_cpu_blocks=\"0\",num_gpu_blocks=\"" + std::to_string(c.num_gpu_blocks) +
       "\",sliding_window=\"None\"} 1.0\n";
  auto gauge = [&](const char* name, const char* help, const char* type, double v) {
    s += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    s += std::string(name) + m + prom_number(v) + "\n";
  };
  gauge("vllm:num_requests_running", "Number of requests in model execution batches.", "gauge", g.running.load());
  gauge("vllm:num_requests_waiting", "Number of requests waiting to be processed.", "gauge", g.waiting.load());
  gauge("vllm:gpu_cache_usage_perc", "GPU KV-cache usage. 1 means 100 percent usage.", "gauge", usage);
  gauge("vllm:kv_cache_usage_perc", "KV-cache usage. 1 means 100 percent usage.", "gauge", usage);
  gauge("vllm:prompt_tokens_total", "Number of prefill tokens processed.", "counter",
        static_cast<double>(g.prompt_tokens_total.load()));
  gauge("vllm:generation_tokens_total", "Number of generation tokens processed.", "counter",
        static_cast<double>(g.generation_tokens_total.load()));
  // One series per way an answer ends; their sum is every request the engine completed.
  const std::uint64_t finished = g.finished_total.load();
  const std::uint64_t stopped = std::min(g.finished_stop_total.load(), finished);
  const std::string labels = "model_name=\"" + prom_label(c.model) + "\"";
  s += "# HELP vllm:request_success_total Count of successfully processed requests.\n"
       "# TYPE vllm:request_success_total counter\n";
  s += "vllm:request_success_total{" + labels + ",finished_reason=\"length\"} " +
       prom_value(static_cast<double>(finished - stopped)) + "\n";
  s += "vllm:request_success_total{" + labels + ",finished_reason=\"stop\"} " +
       prom_value(static_cast<double>(stopped)) + "\n";
  gauge("vllm:num_preemptions_total", "Cumulative number of preemption from the engine.", "counter",
        static_cast<double>(g.preemptions_total.load()));
  if (c.prefix_cache) {
    // In tokens, as vLLM counts them: looked up at admission, and found cached.
    gauge("vllm:prefix_cache_queries_total", "Prefix cache queries, in terms of number of queried tokens.", "counter",
          static_cast<double>(g.prefix_queries_total.load()));
    gauge("vllm:prefix_cache_hits_total", "Prefix cache hits, in terms of number of cached tokens.", "counter",
          static_cast<double>(g.prefix_hits_total.load()));
  }
  gauge("engine_sim:steps_total", "Engine steps executed.", "counter", static_cast<double>(g.steps_total.load()));
  sh.ttft.render(s, "vllm:time_to_first_token_seconds", "Histogram of time to first token in seconds.", labels);
  sh.itl.render(s, "vllm:inter_token_latency_seconds", "Histogram of inter-token latency in seconds.", labels);
  sh.e2e.render(s, "vllm:e2e_request_latency_seconds", "Histogram of e2e request latency in seconds.", labels);
  sh.queue.render(s, "vllm:request_queue_time_seconds", "Histogram of time spent in WAITING phase for request.",
                  labels);
  sh.prefill.render(s, "vllm:request_prefill_time_seconds", "Histogram of time spent in PREFILL phase for request.",
                    labels);
  sh.decode.render(s, "vllm:request_decode_time_seconds", "Histogram of time spent in DECODE phase for request.",
                   labels);
  return s;
}

std::string models_json(const Server::Shared& sh) {
  json card = {{"created", sh.created_s},     {"id", sh.cfg.model},       {"max_model_len", sh.cfg.max_model_len},
               {"object", "model"},           {"owned_by", "engine-sim"}, {"parent", nullptr},
               {"permission", json::array()}, {"root", sh.cfg.model}};
  return json{{"data", json::array({card})}, {"object", "list"}}.dump();
}

// Whether completion request number k (1-based) gets the injected error:
// every one after --error-after, and an evenly spaced --error-share of them.
bool injected_error(const Config& c, std::uint64_t k) {
  if (c.error_after && k > *c.error_after) return true;
  if (c.error_share <= 0) return false;
  return std::floor(static_cast<double>(k) * c.error_share) > std::floor(static_cast<double>(k - 1) * c.error_share);
}

// The per-token SSE events of one response, in the shape of vLLM's OpenAI server.
class Events {
 public:
  Events(const Server::Shared& sh, const std::string& id, Endpoint ep, std::uint64_t key) : key_(key) {
    const bool chat = ep == Endpoint::Chat;
    common_ = "{\"id\":" + json_string(id) + ",\"object\":\"" + (chat ? "chat.completion.chunk" : "text_completion") +
              "\",\"created\":" + std::to_string(sh.created_s) + ",\"model\":" + json_string(sh.cfg.model) +
              ",\"choices\":[";
    if (chat) {
      prefix_ = "data: " + common_ + "{\"index\":0,\"delta\":{\"content\":\"";
      mid_ = "\"},\"logprobs\":null,\"finish_reason\":";
      role_ = "data: " + common_ +
              "{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"},\"logprobs\":null,"
              "\"finish_reason\":null}]}\n\n";
    } else {
      prefix_ = "data: " + common_ + "{\"index\":0,\"text\":\"";
      mid_ = "\",\"logprobs\":null,\"finish_reason\":";
    }
  }

  // Appends token i; finish_reason is null except on the last token.
  void token(std::string& out, std::uint32_t i, const char* finish_reason) const {
    if (i == 0) out += role_;
    out += prefix_;
    out += token_text(key_, i);
    out += mid_;
    if (finish_reason) {
      out += '"';
      out += finish_reason;
      out += '"';
    } else {
      out += "null";
    }
    out += "}]}\n\n";
  }

  // With the prefix cache, usage says how many prompt tokens were cached.
  void usage(std::string& out, std::uint32_t prompt, std::uint32_t completion,
             std::optional<std::uint32_t> cached) const {
    out += "data: " + common_ + "],\"usage\":{\"prompt_tokens\":" + std::to_string(prompt) +
           ",\"total_tokens\":" + std::to_string(prompt + completion) +
           ",\"completion_tokens\":" + std::to_string(completion);
    if (cached) out += ",\"prompt_tokens_details\":{\"cached_tokens\":" + std::to_string(*cached) + "}";
    out += "}}\n\n";
  }

 private:
  std::uint64_t key_;
  std::string common_, prefix_, mid_, role_;
};

void append_chunk(std::string& wire, std::string_view payload) {
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
  wire += size;
  wire += payload;
  wire += "\r\n";
}

std::string full_response_json(const Server::Shared& sh, const std::string& id, Endpoint ep, std::uint64_t key,
                               std::uint32_t prompt, std::optional<std::uint32_t> cached, std::uint32_t n,
                               const char* finish_reason) {
  std::string text;
  for (std::uint32_t i = 0; i < n; ++i) text += token_text(key, i);
  json choice = {{"finish_reason", finish_reason}, {"index", 0}, {"logprobs", nullptr}};
  if (ep == Endpoint::Chat) {
    choice["message"] = {{"content", text}, {"role", "assistant"}};
  } else {
    choice["text"] = text;
  }
  json body = {{"choices", json::array({choice})},
               {"created", sh.created_s},
               {"id", id},
               {"model", sh.cfg.model},
               {"object", ep == Endpoint::Chat ? "chat.completion" : "text_completion"},
               {"usage", {{"completion_tokens", n}, {"prompt_tokens", prompt}, {"total_tokens", prompt + n}}}};
  if (cached) body["usage"]["prompt_tokens_details"] = {{"cached_tokens", *cached}};
  return body.dump();
}

// A request's progress as the engine reports it.
struct Snapshot {
  std::uint32_t emitted;
  bool finished, aborted, gone;
  std::int64_t admitted_ns;
  std::uint32_t preemptions;
  std::uint32_t cached_tokens;
};

// One admitted completion request: its trace record, its place in the engine
// and the timer its session sleeps on between tokens.
struct Completion {
  Server::Shared& sh;
  beast::tcp_stream& stream;
  TraceRecord& tr;
  const ParsedRequest& parsed;
  OutputPlan plan;
  std::shared_ptr<Request> r;
  std::shared_ptr<net::steady_timer> timer;

  // Progress snapshot; waits (and re-reads) while nothing new has happened since `seen`.
  net::awaitable<Snapshot> next(std::uint32_t seen, bool want_tokens) {
    for (;;) {
      Snapshot s;
      bool wait;
      {
        std::lock_guard lk(r->mu);
        s = {r->emitted,     r->finished,    r->aborted,      r->cancelled.load(),
             r->admitted_ns, r->preemptions, r->cached_tokens};
        wait = !s.finished && !s.gone && (!want_tokens || s.emitted == seen);
        r->waiting = wait;
      }
      if (!wait) co_return s;
      timer->expires_at(Clock::time_point::max());
      co_await timer->async_wait(nothrow);
    }
  }

  // Called just before a write that carries tokens [sent, upto): stamps the
  // trace and feeds TTFT and ITL. A write of k tokens after a gap spreads the
  // gap over them (k observations of gap / k); the extra tokens of the first
  // write come 0 after the first. So the ITL count is tokens - 1 and its sum
  // is last token - first token, as the trace has them.
  void tokens_written(std::int64_t now, std::uint32_t sent, std::uint32_t upto) {
    if (upto <= sent) return;
    if (sent == 0) {
      tr.first_token_ns = now;
      sh.ttft.observe(now - tr.arrival_ns);
      if (upto > 1) sh.itl.observe(0, upto - 1);
    } else {
      sh.itl.observe(now - *tr.last_token_ns, upto - sent);
    }
    tr.last_token_ns = now;
  }

  // The cached prompt tokens the answer's usage reports: only with the prefix cache.
  std::optional<std::uint32_t> cached(const Snapshot& s) const {
    if (!sh.cfg.prefix_cache) return std::nullopt;
    return s.cached_tokens;
  }

  void end_with(const Snapshot& s, const char* outcome, std::uint32_t sent) {
    tr.outcome = outcome;
    tr.output_tokens = sent;
    if (s.admitted_ns) {
      tr.admitted_ns = s.admitted_ns;
      if (sh.cfg.prefix_cache) tr.cached_tokens = s.cached_tokens;
    }
    tr.preemptions = s.preemptions;
    // The request-level figures count completed requests only.
    if (tr.outcome == "ok" && tr.admitted_ns && tr.first_token_ns && tr.last_token_ns) {
      sh.queue.observe(*tr.admitted_ns - tr.arrival_ns);
      sh.prefill.observe(*tr.first_token_ns - *tr.admitted_ns);
      sh.decode.observe(*tr.last_token_ns - *tr.first_token_ns);
      sh.e2e.observe(*tr.last_token_ns - tr.arrival_ns);
    }
    if (sh.trace) sh.trace->write(tr);
  }
};

// Admission: numbers the request, applies the injected faults and parses the
// body. A refused request is answered here, after the slow-head delay like
// any other head, and recorded; the error then says whether the connection
// may be reused.
net::awaitable<std::expected<ParsedRequest, bool>> admit(Server::Shared& sh, beast::tcp_stream& stream,
                                                         const http::request<http::string_body>& req, Endpoint ep,
                                                         bool keep_alive, TraceRecord& tr) {
  const Config& cfg = sh.cfg;
  const std::uint64_t k = sh.completion_requests.fetch_add(1) + 1;
  std::expected<ParsedRequest, HttpError> parsed =
      injected_error(cfg, k)
          ? std::unexpected(HttpError{cfg.error_status, "injected fault: request " + std::to_string(k) + " refused"})
          : parse_request(cfg, ep, req.body());
  co_await sleep_ms(cfg.slow_head_ms);
  if (parsed) co_return std::move(*parsed);
  tr.status = parsed.error().status;
  tr.outcome = "refused";
  if (sh.trace) sh.trace->write(tr);
  const bool reuse =
      co_await send_simple(stream, tr.status, "application/json", error_json(parsed.error()), keep_alive);
  co_return std::unexpected(reuse);
}

// While the request waits in the queue nothing is written, so a client that
// hangs up would go unnoticed and keep its seat and KV blocks. The watch looks
// at the socket for the peer's end of stream (without consuming a pipelined
// request) and withdraws the request, as vLLM aborts requests of disconnected
// clients. Ending the watch cancels the wait.
class DisconnectWatch {
 public:
  DisconnectWatch(tcp::socket& socket, const std::shared_ptr<Request>& r,
                  const std::shared_ptr<net::steady_timer>& timer)
      : socket_(socket), live_(std::make_shared<bool>(true)) {
    // A wait that completed just before the request ended still runs its
    // handler, possibly after the connection (and its socket) is gone: the
    // flag, cleared on the same strand, says whether the socket may be touched.
    socket.async_wait(tcp::socket::wait_read, [r, timer, &socket, live = live_](const beast::error_code& ec) {
      if (ec || !*live) return;  // cancelled, or the request ended
      char byte;
      const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        r->cancelled = true;
        timer->cancel();
      }
    });
  }
  ~DisconnectWatch() {
    *live_ = false;
    beast::error_code ec;
    socket_.cancel(ec);
  }
  DisconnectWatch(const DisconnectWatch&) = delete;
  DisconnectWatch& operator=(const DisconnectWatch&) = delete;

 private:
  tcp::socket& socket_;
  std::shared_ptr<bool> live_;
};

// The whole answer in one response, once the engine has generated every token.
net::awaitable<bool> whole_reply(Completion& c, Endpoint ep, bool keep_alive) {
  co_await sleep_ms(c.sh.cfg.first_token_delay_ms);
  c.sh.engine.submit(c.r);
  Snapshot s = co_await c.next(0, false);
  if (s.aborted || s.gone) {
    c.end_with(s, s.gone ? "client_gone" : "aborted", 0);
    co_return false;
  }
  std::string body = full_response_json(c.sh, c.tr.id, ep, c.parsed.key, c.parsed.prompt_tokens, c.cached(s),
                                        c.plan.tokens, c.plan.finish_reason);
  // The whole answer goes in one write: first and last token share its instant.
  const std::int64_t now = mono_ns(Clock::now());
  c.tr.first_token_ns = c.tr.last_token_ns = now;
  c.sh.ttft.observe(now - c.tr.arrival_ns);
  bool reuse = co_await send_simple(c.stream, 200, "application/json", body, keep_alive);
  c.end_with(s, "ok", c.plan.tokens);
  co_return reuse;
}

// Returns once the client has closed its end (or the socket failed). Bytes the
// client sends meanwhile are only peeked at: the connection ends after this anyway.
net::awaitable<void> wait_for_hangup(tcp::socket& socket) {
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, nothrow);
    if (ec) co_return;
    char byte;
    const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) co_return;
  }
}

// The answer as server-sent events, written as the engine emits tokens; with
// --drop-after-tokens the connection is cut after that many tokens, with
// --stall-after-tokens it falls silent after that many.
net::awaitable<bool> streamed_reply(Completion& c, const http::request<http::string_body>& req, Endpoint ep,
                                    bool keep_alive) {
  const Config& cfg = c.sh.cfg;
  const bool chunked = req.version() >= 11;
  const bool reuse = keep_alive && chunked;
  if (!co_await write_all(c.stream, head(200, "text/event-stream; charset=utf-8", std::nullopt, reuse, chunked))) {
    c.end_with({}, "client_gone", 0);
    co_return false;
  }
  co_await sleep_ms(cfg.first_token_delay_ms);
  c.sh.engine.submit(c.r);

  const Events events(c.sh, c.tr.id, ep, c.parsed.key);
  std::string payload, wire;
  std::uint32_t sent = 0;
  for (;;) {
    Snapshot s = co_await c.next(sent, true);
    if (s.gone) {
      c.end_with(s, "client_gone", sent);
      co_return false;
    }
    std::uint32_t upto = s.emitted;
    const bool drop = cfg.drop_after_tokens && upto >= *cfg.drop_after_tokens;
    if (drop) upto = std::max(sent, *cfg.drop_after_tokens);
    const bool stall = !drop && cfg.stall_after_tokens && upto >= *cfg.stall_after_tokens;
    if (stall) upto = std::max(sent, *cfg.stall_after_tokens);
    const bool complete = s.finished && !s.aborted && !drop && !stall && upto == c.plan.tokens;
    payload.clear();
    for (std::uint32_t i = sent; i < upto; ++i) {
      events.token(payload, i, complete && i + 1 == upto ? c.plan.finish_reason : nullptr);
    }
    if (complete) {
      if (c.parsed.include_usage) events.usage(payload, c.parsed.prompt_tokens, c.plan.tokens, c.cached(s));
      payload += "data: [DONE]\n\n";
    }
    wire.clear();
    if (chunked) {
      if (!payload.empty()) append_chunk(wire, payload);
      if (complete) wire += "0\r\n\r\n";
    } else {
      wire.swap(payload);
    }
    if (!wire.empty()) {
      c.tokens_written(mono_ns(Clock::now()), sent, upto);
      if (!co_await write_all(c.stream, wire)) {
        c.r->cancelled = true;
        c.end_with(s, "client_gone", sent);
        co_return false;
      }
    }
    sent = upto;
    if (drop) {
      c.r->cancelled = true;
      beast::error_code ec;
      c.stream.socket().close(ec);
      c.end_with(s, "dropped", sent);
      co_return false;
    }
    if (stall) {
      // The engine lets go of the request; the connection stays open and silent.
      c.r->cancelled = true;
      co_await wait_for_hangup(c.stream.socket());
      c.end_with(s, "stalled", sent);
      co_return false;
    }
    if (s.finished) {
      // An aborted stream ends without its terminating chunk, so the client sees a broken body.
      c.end_with(s, s.aborted ? "aborted" : "ok", sent);
      co_return (complete && reuse);
    }
  }
}

// One completion request; the result says whether the connection may be reused.
net::awaitable<bool> completion(Server::Shared& sh, beast::tcp_stream& stream,
                                const http::request<http::string_body>& req, Endpoint ep, bool keep_alive,
                                Clock::time_point arrival) {
  TraceRecord tr;
  tr.id = (ep == Endpoint::Chat ? "chatcmpl-" : "cmpl-") + std::to_string(sh.next_id.fetch_add(1));
  tr.endpoint = ep == Endpoint::Chat ? "chat" : "completions";
  tr.prefix_cache = sh.cfg.prefix_cache;
  tr.arrival_ns = mono_ns(arrival);
  const std::expected<ParsedRequest, bool> parsed = co_await admit(sh, stream, req, ep, keep_alive, tr);
  if (!parsed) co_return parsed.error();
  tr.stream = parsed->stream;
  tr.prompt_tokens = parsed->prompt_tokens;

  Completion c{sh, stream, tr, *parsed, plan_output(sh.cfg, *parsed), std::make_shared<Request>(), nullptr};
  c.r->prompt_tokens = parsed->prompt_tokens;
  c.r->max_tokens = parsed->max_tokens;
  c.r->output_tokens = c.plan.tokens;
  c.r->ends_with_stop = std::string_view(c.plan.finish_reason) == "stop";
  c.r->block_hashes = parsed->block_hashes;
  // The step thread never touches the timer itself: it posts the cancel to
  // this session's strand, which runs it only once the coroutine is suspended.
  c.timer = std::make_shared<net::steady_timer>(co_await net::this_coro::executor);
  c.r->wake = [timer = c.timer] { net::post(timer->get_executor(), [timer] { timer->cancel(); }); };

  const DisconnectWatch watch(stream.socket(), c.r, c.timer);
  if (!parsed->stream) co_return co_await whole_reply(c, ep, keep_alive);
  co_return co_await streamed_reply(c, req, ep, keep_alive);
}

net::awaitable<bool> dispatch(Server::Shared& sh, beast::tcp_stream& stream,
                              const http::request<http::string_body>& req, Clock::time_point arrival) {
  std::string_view target = req.target();
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  const bool keep_alive = req.keep_alive();
  const bool get = req.method() == http::verb::get;
  const bool post = req.method() == http::verb::post;
  constexpr std::string_view kJson = "application/json";
  // (Plain if/else: g++ 12 miscompiles co_await on a conditional expression.)
  unsigned status = 200;
  std::string_view type = kJson;
  std::string body;
  // Refused before anything else, so a request without the key is neither
  // traced nor counted by the injected faults.
  if (sh.cfg.api_key && target != "/health" && !authorized(req, *sh.cfg.api_key)) {
    co_return co_await send_unauthorized(stream, req.count(http::field::authorization) == 0, keep_alive);
  }
  if (target == "/v1/completions" || target == "/v1/chat/completions") {
    if (post) {
      Endpoint ep = target == "/v1/completions" ? Endpoint::Completions : Endpoint::Chat;
      co_return co_await completion(sh, stream, req, ep, keep_alive, arrival);
    }
    status = 405;
  } else if (target == "/health" || target == "/v1/models" || target == "/metrics") {
    if (!get) {
      status = 405;
    } else if (target == "/v1/models") {
      body = models_json(sh);
    } else if (target == "/metrics") {
      type = "text/plain; version=0.0.4; charset=utf-8";
      body = metrics_text(sh);
    } else {
      type = "text/plain";
    }
  } else {
    status = 404;
  }
  if (status == 405) body = R"({"detail":"Method Not Allowed"})";
  if (status == 404) body = R"({"detail":"Not Found"})";
  co_return co_await send_simple(stream, status, type, body, keep_alive);
}

bool is_http_parse_error(const beast::error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// After refusing a body that is still arriving: half-close, then read and
// discard what the client keeps sending (bounded), so that closing with unread
// data does not reset the connection and destroy the refusal in flight.
net::awaitable<void> linger_close(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16384> sink;
  std::uint64_t total = 0;
  stream.expires_after(std::chrono::seconds(2));
  while (total < (256ull << 20)) {
    auto [er, n] = co_await stream.async_read_some(net::buffer(sink), nothrow);
    if (er) break;
    total += n;
  }
}

net::awaitable<void> session(Server::Shared& sh, tcp::socket socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);  // each token must leave at once
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  const auto idle = std::chrono::milliseconds(static_cast<std::int64_t>(sh.cfg.idle_timeout_s * 1000));
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(sh.cfg.max_body_bytes);
    stream.expires_after(idle);
    auto [eh, nh] = co_await http::async_read_header(stream, buffer, parser, nothrow);
    (void)nh;
    beast::error_code rec = eh;
    if (!rec) {
      if (parser.get()[http::field::expect] == "100-continue") {
        if (!co_await write_all(stream, "HTTP/1.1 100 Continue\r\n\r\n")) break;
      }
      stream.expires_after(idle);
      auto [eb, nb] = co_await http::async_read(stream, buffer, parser, nothrow);
      (void)nb;
      rec = eb;
    }
    if (rec) {
      if (rec == http::error::body_limit) {
        HttpError e{413, "request body exceeds " + std::to_string(sh.cfg.max_body_bytes) + " bytes"};
        co_await send_simple(stream, 413, "application/json", error_json(e), false);
        co_await linger_close(stream);
        co_return;
      } else if (is_http_parse_error(rec)) {
        HttpError e{400, "malformed HTTP request: " + rec.message()};
        co_await send_simple(stream, 400, "application/json", error_json(e), false);
      }
      break;
    }
    const auto arrival = Clock::now();
    if (!co_await dispatch(sh, stream, parser.get(), arrival)) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

net::awaitable<void> accept_loop(tcp::acceptor& acceptor, Server::Shared& sh, net::io_context& ioc) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(net::make_strand(ioc), nothrow);
    if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or a connection reset before accept: back off briefly.
      co_await sleep_ms(20);
      continue;
    }
    auto ex = socket.get_executor();
    net::co_spawn(ex, session(sh, std::move(socket)), net::detached);
  }
}

}  // namespace

std::string url_of(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(ep.port());
}

Server::Server(net::io_context& ioc, const Config& cfg, Engine& engine, TraceWriter* trace)
    : ioc_(ioc),
      acceptor_(net::make_strand(ioc)),
      shared_{cfg, engine, trace,
              std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count()} {}

std::expected<tcp::endpoint, std::string> Server::listen() {
  beast::error_code ec;
  auto addr = net::ip::make_address(shared_.cfg.host, ec);
  if (ec) return std::unexpected("--host: '" + shared_.cfg.host + "' is not an IPv4 or IPv6 address literal");
  tcp::endpoint ep(addr, shared_.cfg.port);
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("cannot listen on " + url_of(ep) + ": " + ec.message());
  auto local = acceptor_.local_endpoint(ec);
  if (ec) return std::unexpected("cannot read the bound address: " + ec.message());
  return local;
}

void Server::start() { net::co_spawn(acceptor_.get_executor(), accept_loop(acceptor_, shared_, ioc_), net::detached); }

void Server::close() {
  net::post(acceptor_.get_executor(), [this] {
    beast::error_code ec;
    acceptor_.close(ec);
  });
}

}  // namespace engine_sim
