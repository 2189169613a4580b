#include "generator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>

#include <openssl/ssl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "generator_http.hpp"
#include "host.hpp"
#include "jsonval.hpp"
#include "point_stats.hpp"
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

// An error the engine sent inside its stream, as the records and the notes
// show it: one line of printable text of bounded length.
std::string engine_error_text(std::string_view message) {
  std::string text = harmless_text(message, kStatusBodyBytes);
  return text.empty() ? std::string("(no message)") : text;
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
                                        receive_stamp::ReadTally& tally) {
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
  receive_stamp::StampClock clock(start);
  for (;;) {
    const auto piece = co_await exchange.read(buffer, m.pieces > 0 ? idle : before_first);
    if (piece.what != Exchange::Read::data) {
      out.ending = piece.what;
      if (piece.what == Exchange::Read::end) exchange.finish();
      co_return out;
    }
    if (piece.fresh || !received) {
      const auto stamp = exchange.last_stamp();
      const auto read = clock.on_read(stamp, receive_stamp::read_clocks());
      received = read.instant;
      tally.begin_read(read, stamp);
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
    if (m.engine_error) {
      sample.stream_end = records::StreamEnd::error;
      sample.error_body = engine_error_text(*m.engine_error);
    }
    return sample;
  }
  if (m.engine_error) {
    // The engine said why there is no output: that is the cause, whatever
    // became of the body after it.
    sample.error_body = engine_error_text(*m.engine_error);
    return failed(std::move(sample), {FailureCause::broken_stream,
                                      "the engine sent an error before any output: " + *sample.error_body});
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
                                               std::uint32_t expected_tokens, receive_stamp::ReadTally* tally) {
  const auto limits = client.limits();
  if (!co_await exchange.start(url, http::verb::post, body, start + limits.head)) {
    co_return failed(RequestSample{}, exchange.failure().value_or(Failure{FailureCause::other, "no response"}));
  }
  if (const unsigned status = exchange.status(); status < 200 || status > 299) {
    co_return co_await refusal(client, exchange, limits);
  }
  const auto before_first = first_wait(first_token_timeout, limits);
  receive_stamp::ReadTally unused;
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
                                       std::uint32_t expected_tokens, receive_stamp::ReadTally* tally = nullptr,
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
    if (exchange.wrote_request()) {
      // How long the harness took to get the request out: the kernel's
      // stamp of its last byte leaving, mapped to the run's clock.
      std::optional<Clock::duration> lag;
      if (const auto sent = exchange.sent_stamp()) lag = receive_stamp::sent_instant(*sent, start) - start;
      if (tally != nullptr) tally->on_write(lag);
      if (lag) sample.write_lag_ms = to_ms(*lag);
    }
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

void set_io_limit(HttpClient& client, std::chrono::milliseconds limit) { set_wait_limits(client, {limit, limit}); }

// ---------------------------------------------------------------------------
// A point's requests.

namespace {

// The least room before a send the open loop keeps when it builds a body in a gap.
constexpr auto kBuildSlack = std::chrono::microseconds(200);

std::size_t size_of(const PreparedRequest& r) { return r.url.size() + r.body.size(); }

}  // namespace

RequestSource::RequestSource(const corpus::Corpus& corpus, std::string base_url, std::string model, std::size_t count)
    : corpus_(corpus),
      base_url_(std::move(base_url)),
      model_(std::move(model)),
      count_(corpus.prompts.empty() ? 0 : count),
      nominal_(suite::v2::info(corpus.profile).nominal_output_tokens) {}

bool RequestSource::build_next() {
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

bool RequestSource::room() const { return window_.size() < kAheadRequests && bytes_ < kAheadBytes; }

Clock::duration RequestSource::slack() const { return std::max<Clock::duration>(kBuildSlack, 2 * longest_); }

std::optional<PreparedRequest> RequestSource::take(std::size_t i) {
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

const std::string* RequestSource::first_url() const {
  for (const auto& entry : window_) {
    if (entry.request) return &entry.request->url;
  }
  return nullptr;
}

void RequestSource::drop_front() {
  if (window_.front().request) bytes_ -= size_of(*window_.front().request);
  window_.pop_front();
}

SampleSink::SampleSink(std::size_t expected) { samples_.reserve(expected); }

void SampleSink::add(RequestSample sample, const receive_stamp::ReadTally& tally, Clock::time_point sent) {
  std::lock_guard lock(mutex_);
  timing_.merge(tally);
  if (!first_send_ || sent < *first_send_) first_send_ = sent;
  if (!last_send_ || sent > *last_send_) last_send_ = sent;
  try {
    samples_.push_back(std::move(sample));
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

SampleSink::Collected SampleSink::collect() {
  std::lock_guard lock(mutex_);
  Collected out;
  if (!poisoned_) out.samples = std::move(samples_);
  out.timing = timing_.figures();
  out.first_send = first_send_;
  out.last_send = last_send_;
  return out;
}

asio::awaitable<void> point_request(HttpClient& client, std::size_t index, PreparedRequest request,
                                    records::PointObserver* observer, SampleSink& sink,
                                    std::optional<Clock::time_point> due) {
  if (observer != nullptr) observer->started(index);
  Clock::time_point sent = Clock::now();
  receive_stamp::ReadTally tally;
  auto sample = co_await measure(client, request.url, request.body, std::nullopt, request.max_tokens, &tally, &sent);
  sample.max_tokens = request.max_tokens;
  if (due) point_stats::from_schedule(sample, to_ms(sent - *due));
  if (observer != nullptr) observer->finished(index, sample, sent);
  sink.add(std::move(sample), tally, sent);
}

records::PointResult point_result(const SampleSink::Collected& collected, std::uint32_t num_prompts,
                                  double duration_s) {
  records::PointResult out{point_stats::reduce_point(collected.samples, num_prompts, duration_s),
                           point_stats::failure_breakdown(collected.samples), collected.timing};
  for (const auto& s : collected.samples) out.resends += s.resends;
  return out;
}

// ---------------------------------------------------------------------------
// Closed loop

namespace {

// Shared by the workers of one point; the source is taken from under the lock.
struct ClosedLoop {
  ClosedLoop(RequestSource s, records::PointObserver* o) : source(std::move(s)), sink(source.count()), observer(o) {}
  std::mutex mutex;
  RequestSource source;
  std::size_t next = 0;
  SampleSink sink;
  records::PointObserver* observer;
};

asio::awaitable<void> point_worker(HttpClient& client, std::shared_ptr<ClosedLoop> point) {
  for (;;) {
    if (client.cancelled()) co_return;
    std::size_t i = 0;
    std::optional<PreparedRequest> request;
    {
      std::lock_guard lock(point->mutex);
      if (point->next >= point->source.count()) co_return;
      i = point->next++;
      request = point->source.take(i);
    }
    if (request) co_await point_request(client, i, std::move(*request), point->observer, point->sink, std::nullopt);
  }
}

using Joiner = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

}  // namespace

asio::awaitable<records::PointResult> run_point(HttpClient& client, const corpus::Corpus& corpus, std::string base_url,
                                                std::string model, std::uint32_t concurrency, std::uint32_t num_prompts,
                                                records::PointObserver* observer) {
  auto point =
      std::make_shared<ClosedLoop>(RequestSource(corpus, std::move(base_url), std::move(model), num_prompts), observer);
  // Every body is built before the clock starts.
  while (point->source.build_next()) {
  }
  const std::uint32_t workers = std::max<std::uint32_t>(concurrency, 1);
  auto joiner = std::make_shared<Joiner>(co_await asio::this_coro::executor, workers);
  // Workers go where idle connections to the engine wait, lanes kept even.
  const std::string* first = point->source.first_url();
  const auto url = first == nullptr ? std::nullopt : parse_url(*first);
  const auto lanes = assign_lanes(client.idle_per_lane(url ? url->pool_key() : std::string()), workers);
  const auto start = Clock::now();
  for (std::uint32_t w = 0; w < workers; ++w) {
    asio::co_spawn(client.lane(lanes[w]), point_worker(client, point), [joiner](const std::exception_ptr& error) {
      joiner->try_send(boost::system::error_code{}, error != nullptr);
    });
  }
  for (std::uint32_t w = 0; w < workers; ++w) {
    // A worker that ended abnormally is only counted; its samples so far stand.
    (void)co_await joiner->async_receive(asio::use_awaitable);
  }
  const double duration_s = std::max(to_seconds(Clock::now() - start), 1e-9);
  co_return point_result(point->sink.collect(), num_prompts, duration_s);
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
