#pragma once
// The load generator: one HTTP client per run, request construction, streamed
// measurement, a point's requests from one source into one sink (shared with
// the open-loop dispatcher, open_loop.hpp), the closed-loop point runner,
// warm-up and probe.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corpus.hpp"
#include "error.hpp"
#include "receive_stamp.hpp"
#include "records.hpp"

namespace bench::generator {

using records::Clock;
using records::PointSummary;
using records::ProbeResult;
using records::RequestSample;

// The warm-up's throw-away requests, and the output tokens asked of each.
inline constexpr int kWarmupRequests = 5;
inline constexpr std::uint32_t kWarmupTokens = 32;

// A request ready to send: endpoint URL, its compact JSON body text, and the
// output length it asks for.
struct PreparedRequest {
  std::string url;
  std::string body;
  std::uint32_t max_tokens = 0;
};

// One per run; shared by every task; safe for concurrent use.
class HttpClient;

// Builds the client (TLS context with the system's roots) and starts its I/O
// lanes, one thread each; 0 lanes means one per CPU the process may use
// (affinity mask and cgroup CPU quota). The error text is the TLS library's.
std::expected<std::shared_ptr<HttpClient>, std::string> make_client(unsigned lanes = 0);

// From now on every request of the client carries "authorization: Bearer KEY";
// an empty key sends none. Set before the first request. The client keeps the
// key to itself and blanks it out of the error bodies it hands back.
void set_api_key(HttpClient& client, std::string key);

// Ends the client's traffic for good, from any thread: requests in flight are
// closed within moments and end as failed samples, and no request starts
// after it (a point's workers stop taking prompts).
void cancel(HttpClient& client);
bool cancelled(const HttpClient& client);

// URL and body for one prompt; vision corpora take the next image URLs.
Result<PreparedRequest> request(const corpus::Corpus& corpus, std::string_view base_url, std::string_view model,
                                std::string_view prompt, std::uint32_t max_tokens);

// Sends one streaming request and measures it. Never fails. `expected_tokens`
// (the request's max_tokens, 0 when unknown) only sizes the gap list up front.
boost::asio::awaitable<RequestSample> stream_completion(HttpClient& client, const std::string& url,
                                                        const std::string& body,
                                                        std::optional<std::chrono::milliseconds> first_token_timeout,
                                                        std::uint32_t expected_tokens = 0);

// Lowers both of the client's 180 s waits (connect to response head; silence
// once output flows) to `limit`. A testing aid (BENCH_IO_LIMIT_MS).
void set_io_limit(HttpClient& client, std::chrono::milliseconds limit);

// ---------------------------------------------------------------------------
// A point's requests, for both point runners (the closed loop below, the
// open-loop dispatcher in open_loop.hpp).

// The point's requests, built in order into a window ahead of their sends.
// Request i carries conversation i and output length i, both modulo their
// counts (from the first again when the corpus runs out); one that fails to
// build is left out. Not thread-safe.
class RequestSource {
 public:
  RequestSource(const corpus::Corpus& corpus, std::string base_url, std::string model, std::size_t count);

  // The requests of the point (0 for an empty corpus).
  [[nodiscard]] std::size_t count() const { return count_; }
  // Builds the next request into the window; false once all are built.
  bool build_next();
  // Whether the window has room for more: at most kAheadRequests requests
  // or kAheadBytes of them, whatever the point's size.
  [[nodiscard]] bool room() const;
  // Time to keep free before a send when building one more body in a gap:
  // twice the longest build so far.
  [[nodiscard]] Clock::duration slack() const;
  // Request i (never one before the last taken), built now when the window
  // lacks it; absent when it failed to build or lies beyond the point.
  std::optional<PreparedRequest> take(std::size_t i);
  // The URL of the first request in the window, if any.
  [[nodiscard]] const std::string* first_url() const;

  static constexpr std::size_t kAheadRequests = 4096;
  static constexpr std::size_t kAheadBytes = std::size_t{64} * 1024 * 1024;

 private:
  struct Built {
    std::size_t index;
    std::optional<PreparedRequest> request;
  };
  void drop_front();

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

// Where a point's requests end, from any lane: their samples, the point's
// read timing, and its first and last send.
class SampleSink {
 public:
  explicit SampleSink(std::size_t expected);
  void add(RequestSample sample, const receive_stamp::ReadTally& tally, Clock::time_point sent);
  struct Collected {
    std::vector<RequestSample> samples;
    records::ReadTiming timing;
    std::optional<Clock::time_point> first_send;
    std::optional<Clock::time_point> last_send;
  };
  // What came in; called once no request of the point can end any more. A
  // sample list that failed half-way through an append is not handed back.
  Collected collect();

 private:
  std::mutex mutex_;
  std::vector<RequestSample> samples_;
  receive_stamp::PointTiming timing_;
  std::optional<Clock::time_point> first_send_;
  std::optional<Clock::time_point> last_send_;
  bool poisoned_ = false;
};

// One request of a point, run on the lane it was handed to: the observer
// hears of its start, it is measured, and the observer and the sink get its
// sample. An open-loop request has its instant `due`: its latencies count from
// there (point_stats::from_schedule).
boost::asio::awaitable<void> point_request(HttpClient& client, std::size_t index, PreparedRequest request,
                                           records::PointObserver* observer, SampleSink& sink,
                                           std::optional<Clock::time_point> due);

// The point's result from its samples: the summary over `num_prompts`
// prompts and `duration_s` seconds, the failures by cause, the read timing
// and the requests sent again on a fresh connection.
records::PointResult point_result(const SampleSink::Collected& collected, std::uint32_t num_prompts, double duration_s);

// Closed loop: max(concurrency, 1) workers over `num_prompts` requests, all
// built before the point's clock starts. The observer, when given, hears of
// every request as it starts and ends. The summary, and why the failed
// requests failed.
boost::asio::awaitable<records::PointResult> run_point(HttpClient& client, const corpus::Corpus& corpus,
                                                       std::string base_url, std::string model,
                                                       std::uint32_t concurrency, std::uint32_t num_prompts,
                                                       records::PointObserver* observer = nullptr);

// Five sequential throw-away requests; waits for each response head only.
boost::asio::awaitable<void> warmup(HttpClient& client, const corpus::Corpus& corpus, std::string base_url,
                                    std::string model);

// The probe request and its classification: a result, nothing measurable
// (std::nullopt), or an Engine error for an HTTP refusal.
// When `failure` is given and the probe request failed, it receives the cause.
boost::asio::awaitable<Result<std::optional<ProbeResult>>> run_probe(HttpClient& client, std::string base_url,
                                                                     std::string model, const corpus::Corpus& corpus,
                                                                     double cap_ms, std::uint32_t max_tokens,
                                                                     records::FailureCount* failure = nullptr);

bool explicit_vision_unavailable(std::optional<std::uint16_t> http_status,
                                 const std::optional<std::string>& error_body);

// A plain GET whose status is not looked at (metrics page, model list).
// Absent when no response arrives or the body cannot be read.
struct HttpResponse {
  unsigned status = 0;
  std::string body;
};
boost::asio::awaitable<std::optional<HttpResponse>> http_get(HttpClient& client, std::string url);

struct Connection;

// GETs beside the load, such as the engine's metrics page during a point: on
// a connection of the reader's own, kept open from one GET to the next, and
// run on the caller's executor. So they never wait behind a lane's work, never
// take or return a pooled connection and never count in a point. Requests
// carry the client's API key; the client's cancel() refuses new ones.
class SideReader {
 public:
  explicit SideReader(HttpClient& client);
  ~SideReader();
  SideReader(const SideReader&) = delete;
  SideReader& operator=(const SideReader&) = delete;
  // The whole answer within `limit` (connect, head and body together), else
  // absent; a body beyond 16 MiB is absent too. The status is not looked at.
  boost::asio::awaitable<std::optional<HttpResponse>> get(std::string url, Clock::duration limit);

 private:
  HttpClient& client_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace bench::generator
