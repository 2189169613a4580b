#pragma once
// The load generator: one HTTP client per run, request construction, streamed
// measurement, the closed-loop point runner, point reduction, warm-up and probe.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corpus.hpp"
#include "error.hpp"
#include "records.hpp"

namespace bench::generator {

using records::Clock;
using records::PointSummary;
using records::ProbeResult;
using records::RequestSample;

// The warm-up's throw-away requests, and the output tokens asked of each.
inline constexpr int kWarmupRequests = 5;
inline constexpr std::uint32_t kWarmupTokens = 32;
// A request is good for goodput when its TTFT and TPOT are within these.
inline constexpr double kGoodTtftMs = suite::v2::kSloTtftMs;
inline constexpr double kGoodTpotMs = suite::v2::kSloItlMs;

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

// The point's summary.
PointSummary reduce_point(std::span<const RequestSample> samples, std::uint32_t num_prompts, double duration_s);

// The failed samples grouped by cause and text, most frequent first (equal
// counts in order of first occurrence); groups beyond `max_listed` are only counted.
inline constexpr std::size_t kListedCauses = 8;
records::FailureBreakdown failure_breakdown(std::span<const RequestSample> samples,
                                            std::size_t max_listed = kListedCauses);

// Lowers both of the client's 180 s waits (connect to response head; silence
// once output flows) to `limit`. A testing aid (BENCH_IO_LIMIT_MS).
void set_io_limit(HttpClient& client, std::chrono::milliseconds limit);

// Closed loop: max(concurrency, 1) workers over `num_prompts` prepared requests.
// The observer, when given, hears of every request as it starts and ends.
// The summary, and why the failed requests failed.
boost::asio::awaitable<records::PointResult> run_point(HttpClient& client, const corpus::Corpus& corpus,
                                                       std::string base_url, std::string model,
                                                       std::uint32_t concurrency, std::uint32_t num_prompts,
                                                       records::PointObserver* observer = nullptr);

// Open loop: request i (conversation i, from the first again when the corpus
// runs out, as the closed loop builds them) is sent `offsets[i]` after the
// point's start, whatever is still in flight, with at most
// max(max_in_flight, 1) in flight: a request due at the cap waits for a free
// slot, and the waits are counted. Latencies are taken from each request's
// scheduled instant; the sample also keeps them from the actual send, and the
// send's lag behind the schedule. `offsets` ascend and stay valid for the call.
// The summary (over offsets.size() prompts; the duration runs from the point's
// start to the end of its last request), why requests failed, and the rate
// figures. Ends early, with what it measured, when the client is cancelled.
boost::asio::awaitable<records::PointResult> run_rate_point(HttpClient& client, const corpus::Corpus& corpus,
                                                            std::string base_url, std::string model,
                                                            std::span<const std::chrono::nanoseconds> offsets,
                                                            std::uint32_t max_in_flight,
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
