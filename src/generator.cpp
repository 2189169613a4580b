#include "generator.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <openssl/ssl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "arrival_time.hpp"
#include "generator_http.hpp"
#include "host.hpp"
#include "jsonval.hpp"
#include "protocol.hpp"
#include "stream_scan.hpp"
#include "suite/v2/mod.hpp"
#include "text.hpp"

namespace bench::generator {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::size_t kErrorBodyScalars = 4096;
// Every scalar takes 1..4 bytes, so the first 4096 scalars of an error body lie
// in its first 4 * 4096 bytes; the rest is never read.
constexpr std::size_t kErrorBodyBytes = kErrorBodyScalars * 4;
constexpr std::size_t kGetBodyLimit = 16 * 1024 * 1024;
// How much of a refusal's body its failure text shows.
constexpr std::size_t kStatusBodyBytes = 200;
constexpr std::size_t kReadChunk = 8 * 1024;
// Gap list reserved up front when the request's output length is not known,
// and the most ever reserved whatever a request asks for.
constexpr std::size_t kDefaultGaps = 256;
constexpr std::size_t kMaxReservedGaps = std::size_t{1} << 16;
// Longest first-token wait representable on the steady clock with room to spare.
constexpr std::chrono::milliseconds kMaxWait = std::chrono::hours(24 * 365 * 10);

}  // namespace

// ---------------------------------------------------------------------------

std::expected<std::shared_ptr<HttpClient>, std::string> make_client(unsigned lanes) {
  // Every program that builds a client (the harness, tests, benchmarks) gets
  // the descriptors a large point needs.
  host::raise_open_file_limit();
  try {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    // Honours SSL_CERT_FILE / SSL_CERT_DIR as well as the system store.
    tls.set_default_verify_paths(ec);
    if (ec) return std::unexpected(ec.message());
    tls.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    if (lanes == 0) lanes = host::usable_cpus();
    return std::make_shared<HttpClient>(std::move(tls), lanes);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void set_api_key(HttpClient& client, std::string key) { client.set_api_key(std::move(key)); }

void cancel(HttpClient& client) { client.cancel(); }

bool cancelled(const HttpClient& client) { return client.cancelled(); }

Result<PreparedRequest> request(const corpus::Corpus& corpus, std::string_view base_url, std::string_view model,
                                std::string_view prompt, std::uint32_t max_tokens) {
  Json body = Json::object();
  body["ignore_eos"] = true;
  body["max_tokens"] = max_tokens;
  body["min_tokens"] = max_tokens;
  body["model"] = std::string(model);
  body["stream"] = true;
  body["temperature"] = 0;
  if (corpus.image) {
    auto urls = corpus::next_image_urls(corpus);
    if (!urls) return std::unexpected(urls.error());
    Json parts = Json::array();
    Json text = Json::object();
    text["text"] = std::string(prompt);
    text["type"] = "text";
    parts.push_back(std::move(text));
    for (auto& url : *urls) {
      Json image_url = Json::object();
      image_url["url"] = std::move(url);
      Json part = Json::object();
      part["image_url"] = std::move(image_url);
      part["type"] = "image_url";
      parts.push_back(std::move(part));
    }
    Json message = Json::object();
    message["content"] = std::move(parts);
    message["role"] = "user";
    body["messages"] = Json::array({std::move(message)});
    return PreparedRequest{std::string(base_url) + "/v1/chat/completions", protocol::to_compact(body), max_tokens};
  }
  body["prompt"] = std::string(prompt);
  return PreparedRequest{std::string(base_url) + "/v1/completions", protocol::to_compact(body), max_tokens};
}

namespace {

using records::FailureCause;

RequestSample failed(RequestSample sample, Failure failure) {
  sample.cause = failure.cause;
  sample.cause_text = harmless_text(failure.text);
  return sample;
}

// A refusal: the API key's, or the status with the start of its body.
Failure status_failure(unsigned status, std::string_view body, bool sent_key) {
  if (status == 401 || status == 403) {
    if (!sent_key) {
      return {FailureCause::api_key_refused,
              "the engine wants an API key (" + std::to_string(status) + ") \u2014 none was sent; set BENCH_API_KEY"};
    }
    return {FailureCause::api_key_refused, "the engine refused the API key (" + std::to_string(status) + ")"};
  }
  std::string text = "HTTP " + std::to_string(status);
  const std::string excerpt = harmless_text(body, kStatusBodyBytes);
  if (!excerpt.empty()) text += ": " + excerpt;
  return {FailureCause::http_status, std::move(text)};
}

records::StreamEnd stream_end_of(Exchange::Read ending) {
  switch (ending) {
    case Exchange::Read::timed_out: return records::StreamEnd::silence;
    case Exchange::Read::failed: return records::StreamEnd::cut;
    default: return records::StreamEnd::complete;
  }
}

// The first wait's limit: the first-token timeout and half a second when one
// is given, else the body's wait limit.
Clock::duration first_wait(std::optional<std::chrono::milliseconds> first_token_timeout, const WaitLimits& limits) {
  if (!first_token_timeout) return limits.idle;
  return std::clamp(*first_token_timeout, std::chrono::milliseconds(0), kMaxWait) + std::chrono::milliseconds(500);
}

// A non-2xx answer: its status, the start of its body (the key blanked out)
// and why it counts as failed.
asio::awaitable<RequestSample> refusal(HttpClient& client, Exchange& exchange, const WaitLimits& limits) {
  const unsigned status = exchange.status();
  RequestSample sample;
  sample.http_status = static_cast<std::uint16_t>(status);
  std::string raw;
  bool complete = false;
  const bool read = co_await exchange.read_up_to(raw, kErrorBodyBytes, limits.idle, complete);
  client.redact_api_key(raw);
  sample.error_body = read ? text::decode_utf8_lossy(raw, kErrorBodyScalars) : std::string();
  if (complete) exchange.finish();
  co_return failed(std::move(sample), status_failure(status, *sample.error_body, client.sends_api_key()));
}

// What the read loop saw of a stream: its pieces' times, and how it ended
// (the body's end, a transport error, or the wait limit).
struct StreamRead {
  StreamMeasure measure;
  Exchange::Read ending = Exchange::Read::end;
};

// Reads the body until it ends, breaks or falls silent, timing every piece
// at its read's arrival; `tally` counts the reads and their lag.
asio::awaitable<StreamRead> read_stream(Exchange& exchange, Clock::time_point start, Clock::duration before_first,
                                        Clock::duration idle, std::uint32_t expected_tokens,
                                        arrival::ReadTally& tally) {
  StreamRead out;
  StreamMeasure& m = out.measure;
  // One gap per piece after the first: sized from the request's max_tokens,
  // so a long answer does not regrow the list while it streams.
  m.gaps_ms.reserve(expected_tokens == 0 ? kDefaultGaps : std::min<std::size_t>(expected_tokens, kMaxReservedGaps));
  std::string pending;
  std::array<char, kReadChunk> buffer;
  // The arrival of the latest socket read: the kernel's stamp of it, mapped
  // to the run's clock when the read is processed (else that instant), and
  // every piece parsed from its bytes gets it, also bytes it left buffered
  // for the next call. Body bytes that came with the response head get the
  // stamp of the read that brought them.
  std::optional<Clock::time_point> received;
  arrival::ArrivalClock clock(start);
  for (;;) {
    const auto piece = co_await exchange.read(buffer, m.pieces > 0 ? idle : before_first);
    if (piece.what != Exchange::Read::data) {
      out.ending = piece.what;
      if (piece.what == Exchange::Read::end) exchange.finish();
      co_return out;
    }
    if (piece.fresh || !received) {
      const auto stamp = exchange.last_stamp();
      const auto arrival = clock.on_read(stamp, arrival::read_clocks());
      received = arrival.instant;
      tally.begin_read(arrival, stamp);
    }
    if (piece.size > 0) {
      const auto before = m.pieces;
      scan_lines(pending, std::string_view(buffer.data(), piece.size), *received, m);
      tally.add_pieces(m.pieces - before);
    }
    // Bytes after the last line break stay in `pending`, unparsed.
  }
}

// The sample of a 2xx stream: its figures when output came, else why none did.
RequestSample stream_sample(StreamRead read, Clock::time_point start, Clock::duration before_first,
                            const Exchange& exchange) {
  StreamMeasure& m = read.measure;
  RequestSample sample;
  if (m.pieces > 0) {
    const double ttft = to_ms(*m.first_piece - start);
    const double e2el = to_ms(*m.last_piece - start);
    sample.ttft_ms = ttft;
    sample.e2el_ms = e2el;
    if (m.pieces >= 2) sample.tpot_ms = (e2el - ttft) / static_cast<double>(m.pieces - 1);
    sample.itl_ms = std::move(m.gaps_ms);
    sample.output_tokens = m.pieces;
    sample.server = m.server;
    sample.ok = true;
    sample.stream_end = stream_end_of(read.ending);
    return sample;
  }
  switch (read.ending) {
    case Exchange::Read::timed_out:
      sample.ttft_ms = std::numeric_limits<double>::quiet_NaN();
      return failed(std::move(sample), {FailureCause::silence_timeout, "no output within " + limit_text(before_first)});
    case Exchange::Read::end:
      return failed(std::move(sample), {FailureCause::broken_stream, "the stream ended before any output"});
    default: {
      // The body's own failure, where the exchange saw one, says how.
      std::string text = "the stream broke before any output";
      if (const auto& why = exchange.failure()) text += ": " + why->text;
      return failed(std::move(sample), {FailureCause::broken_stream, std::move(text)});
    }
  }
}

// The sample of one exchange, from its start to the end of its stream.
asio::awaitable<RequestSample> exchange_sample(HttpClient& client, Exchange& exchange, const Url& url,
                                               std::string_view body, Clock::time_point start,
                                               std::optional<std::chrono::milliseconds> first_token_timeout,
                                               std::uint32_t expected_tokens, arrival::ReadTally* tally) {
  const auto limits = client.limits();
  if (!co_await exchange.start(url, http::verb::post, body, start + limits.head)) {
    co_return failed(RequestSample{}, exchange.failure().value_or(Failure{FailureCause::other, "no response"}));
  }
  if (const unsigned status = exchange.status(); status < 200 || status > 299) {
    co_return co_await refusal(client, exchange, limits);
  }
  const auto before_first = first_wait(first_token_timeout, limits);
  arrival::ReadTally unused;
  auto read = co_await read_stream(exchange, start, before_first, limits.idle, expected_tokens,
                                   tally != nullptr ? *tally : unused);
  // A request cut short by cancellation is a failed one, whatever it received.
  if (exchange.cancelled()) {
    co_return failed(RequestSample{}, {FailureCause::cancelled, "cancelled by an interruption"});
  }
  co_return stream_sample(std::move(read), start, before_first, exchange);
}

// The measurement itself; runs on one lane of the client. `tally`, when
// given, receives how the body's bytes were read; `sent_at`, the instant its
// latencies are taken from. A request sent again on a fresh connection keeps
// this instant, so its latencies include the first attempt.
asio::awaitable<RequestSample> measure(HttpClient& client, std::string_view url_text, std::string_view body,
                                       std::optional<std::chrono::milliseconds> first_token_timeout,
                                       std::uint32_t expected_tokens, arrival::ReadTally* tally = nullptr,
                                       Clock::time_point* sent_at = nullptr) {
  const auto start = Clock::now();
  if (sent_at != nullptr) *sent_at = start;
  try {
    const auto url = check_url(url_text);
    if (!url) co_return failed(RequestSample{}, {FailureCause::url_refused, url.error()});
    Exchange exchange(client);
    auto sample =
        co_await exchange_sample(client, exchange, *url, body, start, first_token_timeout, expected_tokens, tally);
    sample.resends = exchange.resends();
    co_return sample;
  } catch (const boost::system::system_error& e) {
    // Out of descriptors, Asio throws where it needs one of its own (an eventfd).
    const auto code = e.code();
    const bool no_fd =
        code == boost::system::errc::too_many_files_open || code == boost::system::errc::too_many_files_open_in_system;
    co_return no_fd ? failed(RequestSample{}, {FailureCause::descriptors_exhausted, "no socket: " + code.message()})
                    : failed(RequestSample{}, {FailureCause::other, std::string("internal error: ") + e.what()});
  } catch (const std::exception& e) {
    co_return failed(RequestSample{}, {FailureCause::other, std::string("internal error: ") + e.what()});
  }
}

asio::awaitable<void> head_only(HttpClient& client, std::string url_text, std::string body) {
  try {
    const auto url = parse_url(url_text);
    if (!url) co_return;
    Exchange exchange(client);
    (void)co_await exchange.start(*url, http::verb::post, body, Clock::now() + client.limits().head);
    // The body is never read; closing the connection drops it.
  } catch (const std::exception&) {
  }
}

asio::awaitable<std::optional<HttpResponse>> get_on_lane(HttpClient& client, std::string url_text) {
  try {
    const auto url = parse_url(url_text);
    if (!url) co_return std::nullopt;
    const auto limits = client.limits();
    Exchange exchange(client);
    if (!co_await exchange.start(*url, http::verb::get, {}, Clock::now() + limits.head)) co_return std::nullopt;
    HttpResponse response;
    response.status = exchange.status();
    bool complete = false;
    if (!co_await exchange.read_up_to(response.body, kGetBodyLimit, limits.idle, complete) || !complete) {
      co_return std::nullopt;
    }
    exchange.finish();
    co_return response;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// A one-off request goes to a lane that holds an idle connection to its engine.
asio::any_io_executor lane_for_url(HttpClient& client, std::string_view url_text) {
  const auto url = parse_url(url_text);
  return client.lane_for(url ? url->pool_key() : std::string());
}

}  // namespace

asio::awaitable<RequestSample> stream_completion(HttpClient& client, const std::string& url, const std::string& body,
                                                 std::optional<std::chrono::milliseconds> first_token_timeout,
                                                 std::uint32_t expected_tokens) {
  co_return co_await asio::co_spawn(
      lane_for_url(client, url), measure(client, url, body, first_token_timeout, expected_tokens), asio::use_awaitable);
}

asio::awaitable<std::optional<HttpResponse>> http_get(HttpClient& client, std::string url) {
  auto lane = lane_for_url(client, url);
  co_return co_await asio::co_spawn(std::move(lane), get_on_lane(client, std::move(url)), asio::use_awaitable);
}

SideReader::SideReader(HttpClient& client) : client_(client) {}

SideReader::~SideReader() = default;

asio::awaitable<std::optional<HttpResponse>> SideReader::get(std::string url_text, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  try {
    const auto url = parse_url(url_text);
    if (!url) co_return std::nullopt;
    Exchange exchange(client_, conn_);
    if (!co_await exchange.start(*url, http::verb::get, {}, deadline)) co_return std::nullopt;
    HttpResponse response;
    response.status = exchange.status();
    // Each wait gets what is left of the limit, so a page that trickles in
    // cannot hold the reader past it.
    constexpr std::size_t kStep = 64 * 1024;
    for (;;) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero() || response.body.size() >= kGetBodyLimit) co_return std::nullopt;
      const std::size_t old = response.body.size();
      response.body.resize(old + std::min(kStep, kGetBodyLimit - old));
      const auto piece = co_await exchange.read(std::span<char>(response.body.data() + old, response.body.size() - old),
                                                left);
      response.body.resize(old + piece.size);
      if (piece.what == Exchange::Read::end) break;
      if (piece.what != Exchange::Read::data) co_return std::nullopt;
    }
    exchange.finish();
    co_return response;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// ---------------------------------------------------------------------------

namespace {

// A figure that is finite, else absent (a rate over an absurd duration).
std::optional<double> finite(std::optional<double> x) {
  if (x && std::isfinite(*x)) return x;
  return std::nullopt;
}

// Mean, median and p99 of one list into the summary's three members for it.
void set_stats(PointSummary& out, std::span<const double> values, records::SummaryFigure mean,
               records::SummaryFigure median, records::SummaryFigure p99) {
  out.*mean = finite(jsonval::mean(values));
  out.*median = finite(jsonval::percentile(values, 50.0));
  out.*p99 = finite(jsonval::percentile(values, 99.0));
}

}  // namespace

PointSummary reduce_point(std::span<const RequestSample> samples, std::uint32_t num_prompts, double duration_s) {
  std::vector<double> ttft;
  std::vector<double> tpot;
  std::vector<double> e2el;
  std::vector<double> itl;
  std::uint64_t completed = 0;
  std::uint64_t tokens = 0;
  std::uint64_t good = 0;
  for (const auto& s : samples) {
    if (!s.ok) continue;
    ++completed;
    tokens += s.output_tokens;
    if (s.ttft_ms) ttft.push_back(*s.ttft_ms);
    if (s.tpot_ms) tpot.push_back(*s.tpot_ms);
    if (s.e2el_ms) e2el.push_back(*s.e2el_ms);
    itl.insert(itl.end(), s.itl_ms.begin(), s.itl_ms.end());
    if (s.ttft_ms && *s.ttft_ms <= kGoodTtftMs && s.tpot_ms && *s.tpot_ms <= kGoodTpotMs) ++good;
  }
  PointSummary out;
  set_stats(out, ttft, &PointSummary::mean_ttft_ms, &PointSummary::median_ttft_ms, &PointSummary::p99_ttft_ms);
  set_stats(out, itl, &PointSummary::mean_itl_ms, &PointSummary::median_itl_ms, &PointSummary::p99_itl_ms);
  set_stats(out, tpot, &PointSummary::mean_tpot_ms, &PointSummary::median_tpot_ms, &PointSummary::p99_tpot_ms);
  set_stats(out, e2el, &PointSummary::mean_e2el_ms, &PointSummary::median_e2el_ms, &PointSummary::p99_e2el_ms);
  const double d = duration_s;
  out.completed = completed;
  out.num_prompts = num_prompts;
  out.duration_s = finite(jsonval::round_dp(d, 2));
  out.output_throughput = finite(static_cast<double>(tokens) / d);
  out.total_token_throughput = finite(static_cast<double>(tokens) / d);
  out.request_throughput = finite(static_cast<double>(completed) / d);
  out.request_goodput = finite(static_cast<double>(good) / d);
  out.total_output_tokens = tokens;
  return out;
}

records::FailureBreakdown failure_breakdown(std::span<const RequestSample> samples, std::size_t max_listed) {
  std::vector<records::FailureCount> groups;
  std::unordered_map<std::string, std::size_t> index;  // cause and text -> group
  std::string key;
  records::FailureBreakdown out;
  for (const auto& s : samples) {
    if (s.ok) {
      if (s.stream_end == records::StreamEnd::cut) out.cut.add(s.output_tokens, s.max_tokens);
      if (s.stream_end == records::StreamEnd::silence) out.silent.add(s.output_tokens, s.max_tokens);
      // A clean end short of the ask (unknown asks are 0, so never short).
      if (s.stream_end == records::StreamEnd::complete && s.output_tokens < s.max_tokens) {
        out.ended_early.add(s.output_tokens, s.max_tokens);
      }
      continue;
    }
    const auto cause = s.cause.value_or(FailureCause::other);
    const std::string_view text = s.cause ? std::string_view(s.cause_text) : std::string_view("unknown");
    key.assign(1, static_cast<char>(cause));
    key.append(text);
    const auto [it, fresh] = index.try_emplace(key, groups.size());
    if (fresh) groups.push_back({cause, std::string(text), 0});
    ++groups[it->second].count;
  }
  // Stable: equal counts keep the order in which they first occurred.
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
  for (auto& g : groups) {
    if (out.causes.size() < max_listed) {
      out.causes.push_back(std::move(g));
    } else {
      out.other_causes += g.count;
    }
  }
  return out;
}

void set_io_limit(HttpClient& client, std::chrono::milliseconds limit) { set_wait_limits(client, {limit, limit}); }

namespace {

// A point's result from its samples, for both kinds of point.
records::PointResult point_result(std::span<const RequestSample> samples, std::uint32_t num_prompts, double duration_s,
                                  const records::ReadTiming& timing) {
  records::PointResult out{reduce_point(samples, num_prompts, duration_s), failure_breakdown(samples), timing};
  for (const auto& s : samples) out.resends += s.resends;
  return out;
}

// Shared by the workers of one point.
struct PointState {
  std::vector<PreparedRequest> prepared;
  std::uint32_t num_prompts = 0;
  records::PointObserver* observer = nullptr;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::vector<RequestSample> samples;
  arrival::PointTiming timing;
  bool poisoned = false;  // an append failed half-way; the list cannot be trusted
};

asio::awaitable<void> point_worker(HttpClient& client, std::shared_ptr<PointState> state) {
  for (;;) {
    if (client.cancelled()) co_return;
    const std::size_t i = state->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= state->num_prompts || i >= state->prepared.size()) co_return;
    const auto& req = state->prepared[i];
    const auto started_at = state->observer != nullptr ? Clock::now() : Clock::time_point{};
    if (state->observer != nullptr) state->observer->started(i);
    arrival::ReadTally tally;
    auto sample = co_await measure(client, req.url, req.body, std::nullopt, req.max_tokens, &tally);
    sample.max_tokens = req.max_tokens;
    if (state->observer != nullptr) state->observer->finished(i, sample, started_at);
    std::lock_guard lock(state->mutex);
    state->timing.merge(tally);
    try {
      state->samples.push_back(std::move(sample));
    } catch (...) {
      state->poisoned = true;
      throw;
    }
  }
}

using Joiner = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

}  // namespace

asio::awaitable<records::PointResult> run_point(HttpClient& client, const corpus::Corpus& corpus, std::string base_url,
                                                std::string model, std::uint32_t concurrency, std::uint32_t num_prompts,
                                                records::PointObserver* observer) {
  auto state = std::make_shared<PointState>();
  state->num_prompts = num_prompts;
  state->observer = observer;
  state->prepared.reserve(num_prompts);
  const std::uint32_t nominal = suite::v2::info(corpus.profile).nominal_output_tokens;
  const bool has_lens = corpus.output_lens && !corpus.output_lens->empty();
  for (std::uint32_t i = 0; i < num_prompts && !corpus.prompts.empty(); ++i) {
    const auto& prompt = corpus.prompts[i % corpus.prompts.size()];
    const std::uint32_t n = has_lens ? (*corpus.output_lens)[i % corpus.output_lens->size()] : nominal;
    if (auto built = request(corpus, base_url, model, prompt, n)) state->prepared.push_back(std::move(*built));
  }
  state->samples.reserve(state->prepared.size());

  const std::uint32_t workers = std::max<std::uint32_t>(concurrency, 1);
  auto joiner = std::make_shared<Joiner>(co_await asio::this_coro::executor, workers);
  // Workers go where idle connections to the engine wait, lanes kept even.
  const auto url = state->prepared.empty() ? std::nullopt : parse_url(state->prepared.front().url);
  const auto lanes = assign_lanes(client.idle_per_lane(url ? url->pool_key() : std::string()), workers);
  const auto start = Clock::now();
  for (std::uint32_t w = 0; w < workers; ++w) {
    asio::co_spawn(client.lane(lanes[w]), point_worker(client, state), [joiner](const std::exception_ptr& error) {
      joiner->try_send(boost::system::error_code{}, error != nullptr);
    });
  }
  for (std::uint32_t w = 0; w < workers; ++w) {
    // A worker that ended abnormally is only counted; its samples so far stand.
    (void)co_await joiner->async_receive(asio::use_awaitable);
  }
  const double duration_s = std::max(to_seconds(Clock::now() - start), 1e-9);

  std::vector<RequestSample> samples;
  records::ReadTiming timing;
  {
    std::lock_guard lock(state->mutex);
    if (!state->poisoned) samples = std::move(state->samples);
    timing = state->timing.figures();
  }
  co_return point_result(samples, num_prompts, duration_s, timing);
}

// ---------------------------------------------------------------------------
// Open loop

namespace {

// How far request building runs ahead of the sends: bodies are built before
// they are due, so a send is not held up by building its body, and at most
// this many requests (or bytes of them) wait at once, whatever the point's size.
constexpr std::size_t kAheadRequests = 4096;
constexpr std::size_t kAheadBytes = std::size_t{64} * 1024 * 1024;
// The dispatcher looks at the client's cancellation at least this often.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);
// The least room before a send the dispatcher keeps when it builds a body in a gap.
constexpr auto kBuildSlack = std::chrono::microseconds(200);

// The point's requests, built in order into a bounded window ahead of the
// sends. Request i carries conversation i and output length i, both modulo
// their counts, as the closed loop's; one that fails to build is dropped.
class RequestSource {
 public:
  RequestSource(const corpus::Corpus& corpus, std::string base_url, std::string model, std::size_t count)
      : corpus_(corpus),
        base_url_(std::move(base_url)),
        model_(std::move(model)),
        count_(corpus.prompts.empty() ? 0 : count),
        nominal_(suite::v2::info(corpus.profile).nominal_output_tokens) {}

  // Builds the next request into the window; false once all are built.
  bool build_next() {
    if (built_ >= count_) return false;
    const auto began = Clock::now();
    const std::size_t i = built_++;
    const auto& prompt = corpus_.prompts[i % corpus_.prompts.size()];
    const bool has_lens = corpus_.output_lens && !corpus_.output_lens->empty();
    const std::uint32_t n = has_lens ? (*corpus_.output_lens)[i % corpus_.output_lens->size()] : nominal_;
    Built entry{i, std::nullopt};
    if (auto made = request(corpus_, base_url_, model_, prompt, n)) {
      bytes_ += size_of(*made);
      entry.request = std::move(*made);
    }
    window_.push_back(std::move(entry));
    longest_ = std::max(longest_, Clock::now() - began);
    return true;
  }
  [[nodiscard]] bool room() const { return window_.size() < kAheadRequests && bytes_ < kAheadBytes; }
  // Time to keep free before a send when building one more body in a gap:
  // twice the longest build so far.
  [[nodiscard]] Clock::duration slack() const { return std::max<Clock::duration>(kBuildSlack, 2 * longest_); }
  // Request i (the next one in order), built now when the window lacks it;
  // absent when it failed to build or lies beyond the corpus.
  std::optional<PreparedRequest> take(std::size_t i) {
    while (window_.empty() || window_.back().index < i) {
      if (!build_next()) break;
    }
    while (!window_.empty() && window_.front().index < i) drop_front();
    if (window_.empty() || window_.front().index != i) return std::nullopt;
    auto out = std::move(window_.front().request);
    drop_front();
    if (out) bytes_ -= size_of(*out);
    return out;
  }

 private:
  struct Built {
    std::size_t index;
    std::optional<PreparedRequest> request;
  };
  static std::size_t size_of(const PreparedRequest& r) { return r.url.size() + r.body.size(); }
  void drop_front() {
    if (window_.front().request) bytes_ -= size_of(*window_.front().request);
    window_.pop_front();
  }

  const corpus::Corpus& corpus_;
  std::string base_url_;
  std::string model_;
  std::size_t count_;
  std::uint32_t nominal_;
  std::size_t built_ = 0;
  std::size_t bytes_ = 0;
  Clock::duration longest_{};
  std::deque<Built> window_;
};

// One open-loop point. The dispatcher's members are touched only on its own
// event loop; the lanes hand finished requests back through the lock, and
// free their slot by posting to that loop.
struct OpenLoop {
  OpenLoop(HttpClient& c, RequestSource s, std::span<const std::chrono::nanoseconds> o, std::uint32_t cap,
           records::PointObserver* obs, asio::any_io_executor h)
      : client(c),
        source(std::move(s)),
        offsets(o),
        max_in_flight(std::max<std::uint32_t>(cap, 1)),
        observer(obs),
        home(std::move(h)),
        lane_load(c.lane_count(), 0) {}

  HttpClient& client;
  RequestSource source;
  std::span<const std::chrono::nanoseconds> offsets;
  std::uint32_t max_in_flight;
  records::PointObserver* observer;
  asio::any_io_executor home;  // the dispatcher's event loop
  Clock::time_point start;
  Clock::time_point end;

  // Dispatcher only.
  std::uint32_t in_flight = 0;
  std::uint32_t peak_in_flight = 0;
  std::uint32_t sent = 0;
  std::uint32_t cap_waits = 0;
  std::vector<std::uint32_t> lane_load;  // this point's requests in flight per lane
  std::size_t next_lane = 0;
  asio::steady_timer* wake = nullptr;  // set while the dispatcher waits for a slot

  // Lanes, under the lock.
  std::mutex mutex;
  std::vector<RequestSample> samples;
  std::optional<Clock::time_point> first_send;
  std::optional<Clock::time_point> last_send;
  arrival::PointTiming timing;
  bool poisoned = false;

  void release(std::size_t lane) {
    --in_flight;
    --lane_load[lane];
    if (wake != nullptr) wake->cancel();
  }
};

// Latency from the scheduled instant: a request that waited to be sent waited
// as a user's would, so the wait belongs to its TTFT and end-to-end time. The
// figures from the send are kept beside them; TPOT and the gaps do not move.
void from_schedule(RequestSample& sample, double lag_ms) {
  sample.send_lag_ms = lag_ms;
  if (sample.ttft_ms && std::isfinite(*sample.ttft_ms)) {
    sample.ttft_send_ms = sample.ttft_ms;
    *sample.ttft_ms += lag_ms;
  }
  if (sample.e2el_ms) {
    sample.e2el_send_ms = sample.e2el_ms;
    *sample.e2el_ms += lag_ms;
  }
}

asio::awaitable<void> open_loop_request(std::shared_ptr<OpenLoop> run, std::size_t index, PreparedRequest req,
                                        Clock::time_point scheduled) {
  if (run->observer != nullptr) run->observer->started(index);
  Clock::time_point sent = Clock::now();
  arrival::ReadTally tally;
  auto sample = co_await measure(run->client, req.url, req.body, std::nullopt, req.max_tokens, &tally, &sent);
  sample.max_tokens = req.max_tokens;
  from_schedule(sample, to_ms(sent - scheduled));
  if (run->observer != nullptr) run->observer->finished(index, sample, sent);
  std::lock_guard lock(run->mutex);
  run->timing.merge(tally);
  if (!run->first_send || sent < *run->first_send) run->first_send = sent;
  if (!run->last_send || sent > *run->last_send) run->last_send = sent;
  try {
    run->samples.push_back(std::move(sample));
  } catch (...) {
    run->poisoned = true;
    throw;
  }
}

// Hands request `index` to the lane with the fewest of this point's requests
// in flight; the dispatcher never waits for the lane itself.
void launch(const std::shared_ptr<OpenLoop>& run, std::size_t index, PreparedRequest req, Clock::time_point due) {
  OpenLoop& r = *run;
  const std::size_t lanes = r.lane_load.size();
  std::size_t lane = r.next_lane % lanes;
  for (std::size_t k = 1; k < lanes; ++k) {
    const std::size_t candidate = (r.next_lane + k) % lanes;
    if (r.lane_load[candidate] < r.lane_load[lane]) lane = candidate;
  }
  r.next_lane = lane + 1;
  ++r.lane_load[lane];
  ++r.in_flight;
  ++r.sent;
  r.peak_in_flight = std::max(r.peak_in_flight, r.in_flight);
  asio::co_spawn(r.client.lane(lane), open_loop_request(run, index, std::move(req), due),
                 [run, lane](const std::exception_ptr&) {
                   // Whatever became of the request, its slot is freed.
                   asio::post(run->home, [run, lane] { run->release(lane); });
                 });
}

// Waits on the dispatcher's timer until `due`; false when the client was
// cancelled first.
asio::awaitable<bool> sleep_until(OpenLoop& r, asio::steady_timer& timer, Clock::time_point due) {
  for (;;) {
    if (r.client.cancelled()) co_return false;
    const auto now = Clock::now();
    if (now >= due) co_return true;
    timer.expires_at(std::min(due, now + kCancelPoll));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Waits until fewer than `limit` requests are in flight; false when the
// client was cancelled first (unless `through_cancel`).
asio::awaitable<bool> wait_for_slot(OpenLoop& r, asio::steady_timer& timer, std::uint32_t limit, bool through_cancel) {
  while (r.in_flight >= limit) {
    if (!through_cancel && r.client.cancelled()) co_return false;
    // A freed slot cancels the wait; the poll bounds it otherwise.
    timer.expires_after(kCancelPoll);
    r.wake = &timer;
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    r.wake = nullptr;
  }
  co_return true;
}

// The dispatcher: one timer on an event loop of its own, so a lane busy
// reading streams never delays a send's start, and the instants come from
// the point's start rather than from the previous send, so late wake-ups do
// not add up.
asio::awaitable<void> dispatch(std::shared_ptr<OpenLoop> run) {
  OpenLoop& r = *run;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  r.start = Clock::now();
  try {
    // The first bodies are built before the clock starts.
    while (r.source.room() && r.source.build_next()) {
    }
    r.start = Clock::now();
    Clock::time_point held_until = r.start;  // when the latest wait at the cap ended
    for (std::size_t i = 0; i < r.offsets.size(); ++i) {
      const auto due = r.start + std::chrono::duration_cast<Clock::duration>(r.offsets[i]);
      auto req = r.source.take(i);
      if (!req) continue;
      // Later bodies are built in the gap, while it leaves room for one more.
      while (r.source.room() && Clock::now() + r.source.slack() < due && r.source.build_next()) {
      }
      if (!co_await sleep_until(r, timer, due)) break;
      // A request waited at the cap when the cap was full at its instant: it
      // finds the cap full now, or it fell due while an earlier one waited.
      if (r.in_flight >= r.max_in_flight) {
        ++r.cap_waits;
        if (!co_await wait_for_slot(r, timer, r.max_in_flight, false)) break;
        held_until = Clock::now();
      } else if (due < held_until) {
        ++r.cap_waits;
      }
      launch(run, i, std::move(*req), due);
    }
  } catch (const std::exception&) {
    // Only the sends stop; what is in flight is still waited for below.
  }
  // Every launched request hands its slot back, also when it was cancelled.
  (void)co_await wait_for_slot(r, timer, 1, true);
  r.end = Clock::now();
}

// Runs `dispatch` on an event loop and thread of its own for one point.
class DispatchThread {
 public:
  DispatchThread() : thread_([this] { context_.run(); }) {}
  ~DispatchThread() {
    guard_.reset();
    thread_.join();
  }
  DispatchThread(const DispatchThread&) = delete;
  DispatchThread& operator=(const DispatchThread&) = delete;
  asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_{context_.get_executor()};
  std::thread thread_;
};

}  // namespace

asio::awaitable<records::PointResult> run_rate_point(HttpClient& client, const corpus::Corpus& corpus,
                                                     std::string base_url, std::string model,
                                                     std::span<const std::chrono::nanoseconds> offsets,
                                                     std::uint32_t max_in_flight, records::PointObserver* observer) {
  const auto num_prompts = static_cast<std::uint32_t>(offsets.size());
  RequestSource source(corpus, std::move(base_url), std::move(model), offsets.size());
  std::shared_ptr<OpenLoop> run;
  {
    DispatchThread home;
    run = std::make_shared<OpenLoop>(client, std::move(source), offsets, max_in_flight, observer, home.executor());
    run->samples.reserve(offsets.size());
    co_await asio::co_spawn(home.executor(), dispatch(run), asio::use_awaitable);
  }
  // The dispatcher has ended and every request has handed its slot back, so
  // nothing else touches the point any more.
  std::vector<RequestSample> samples;
  records::ReadTiming timing;
  {
    std::lock_guard lock(run->mutex);
    if (!run->poisoned) samples = std::move(run->samples);
    timing = run->timing.figures();
  }
  const double duration_s = std::max(to_seconds(run->end - run->start), 1e-9);

  records::RateFigures rate;
  rate.sent = run->sent;
  rate.cap_waits = run->cap_waits;
  rate.peak_in_flight = run->peak_in_flight;
  // Gaps between the first and the last send, per second: the rate the engine
  // saw, whatever instant the schedule starts at.
  if (run->sent >= 2 && run->first_send && run->last_send && *run->last_send > *run->first_send) {
    rate.achieved_rate = finite(static_cast<double>(run->sent - 1) / to_seconds(*run->last_send - *run->first_send));
  }
  std::vector<double> lags;
  lags.reserve(samples.size());
  for (const auto& s : samples) {
    if (s.send_lag_ms) lags.push_back(*s.send_lag_ms);
  }
  rate.schedule_lag_p99_ms = finite(jsonval::percentile(lags, 99.0));

  auto result = point_result(samples, num_prompts, duration_s, timing);
  result.rate = rate;
  co_return result;
}

asio::awaitable<void> warmup(HttpClient& client, const corpus::Corpus& corpus, std::string base_url,
                             std::string model) {
  for (int i = 0; i < kWarmupRequests; ++i) {
    const std::string prompt = "Warmup request " + std::to_string(i) + ".";
    auto built = request(corpus, base_url, model, prompt, kWarmupTokens);
    if (!built) continue;
    try {
      auto lane = lane_for_url(client, built->url);
      co_await asio::co_spawn(std::move(lane), head_only(client, std::move(built->url), std::move(built->body)),
                              asio::use_awaitable);
    } catch (const std::exception&) {
    }
  }
}

bool explicit_vision_unavailable(std::optional<std::uint16_t> http_status,
                                 const std::optional<std::string>& error_body) {
  if (!http_status) return false;
  const auto status = *http_status;
  if (status == 404 || status == 405) return true;
  if (status != 400 && status != 415 && status != 422) return false;
  std::string text = error_body.value_or(std::string());
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto any_of = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return text.find(w) != std::string::npos; });
  };
  return any_of({"image", "vision", "multimodal"}) &&
         any_of({"unsupported", "not supported", "does not support", "unavailable", "not available"});
}

asio::awaitable<Result<std::optional<ProbeResult>>> run_probe(HttpClient& client, std::string base_url,
                                                              std::string model, const corpus::Corpus& corpus,
                                                              double cap_ms, std::uint32_t max_tokens,
                                                              records::FailureCount* failure) {
  using Outcome = Result<std::optional<ProbeResult>>;
  auto built = request(corpus, base_url, model, corpus.probe_prompt, max_tokens);
  if (!built) co_return Outcome{std::nullopt};

  // Whole milliseconds, fractions dropped; negative or NaN as 0.
  std::chrono::milliseconds cap{0};
  if (cap_ms > 0) {
    cap = cap_ms >= static_cast<double>(kMaxWait.count())
              ? kMaxWait
              : std::chrono::milliseconds(static_cast<std::int64_t>(cap_ms));
  }
  const auto sample = co_await stream_completion(client, built->url, built->body, cap, built->max_tokens);
  if (failure != nullptr && !sample.ok && sample.cause) *failure = {*sample.cause, sample.cause_text, 1};

  if (sample.ok) {
    ProbeResult r;
    r.ttft_ms = sample.ttft_ms;
    if (sample.output_tokens > 5) r.itl_ms = jsonval::mean(sample.itl_ms);
    r.output_tokens = sample.output_tokens;
    co_return Outcome{r};
  }
  if (corpus.image && explicit_vision_unavailable(sample.http_status, sample.error_body)) {
    ProbeResult r;
    r.profile_unavailable = true;
    co_return Outcome{r};
  }
  if (sample.http_status) {
    const std::string text(text::trim(sample.error_body.value_or(std::string())));
    co_return Outcome{std::unexpect, error::engine("probe request failed with HTTP " +
                                                   std::to_string(*sample.http_status) + ": " + text)};
  }
  if (sample.ttft_ms && std::isnan(*sample.ttft_ms)) {
    ProbeResult r;
    r.ttft_ms = cap_ms;
    r.timed_out = true;
    co_return Outcome{r};
  }
  co_return Outcome{std::nullopt};
}

}  // namespace bench::generator
