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
#include "jsonval.hpp"

namespace bench::generator {

using Clock = std::chrono::steady_clock;

// The measured outcome of one request.
struct RequestSample {
  std::optional<double> ttft_ms;  // NaN = timed out waiting for the first piece
  std::optional<double> tpot_ms;
  std::optional<double> e2el_ms;
  std::vector<double> itl_ms;
  std::optional<std::string> error_body;
  std::optional<std::uint16_t> http_status;
  std::uint32_t output_tokens = 0;
  bool ok = false;
};

// The classified outcome of the probe request.
struct ProbeResult {
  std::optional<double> ttft_ms;
  std::optional<double> itl_ms;
  std::uint32_t output_tokens = 0;
  bool timed_out = false;
  bool profile_unavailable = false;
  friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

// A request ready to send: endpoint URL and its compact JSON body text.
struct PreparedRequest {
  std::string url;
  std::string body;
};

// One per run; shared by every task; safe for concurrent use.
class HttpClient;

// Builds the client (TLS context with the system's roots) and starts its I/O
// lanes, one thread each; 0 lanes means one per CPU the process may use
// (affinity mask and cgroup CPU quota). The error text is the TLS library's.
std::expected<std::shared_ptr<HttpClient>, std::string> make_client(unsigned lanes = 0);

// URL and body for one prompt; vision corpora take the next image URLs.
Result<PreparedRequest> request(const corpus::Corpus& corpus, std::string_view base_url, std::string_view model,
                                std::string_view prompt, std::uint32_t max_tokens);

// Running measurements of one stream.
struct StreamMeasure {
  std::optional<Clock::time_point> first_piece;
  std::optional<Clock::time_point> last_piece;
  std::vector<double> gaps_ms;
  std::uint32_t pieces = 0;
};

// Feeds one received chunk: completes lines, times every non-empty text piece.
void scan_lines(std::string& pending, std::string_view chunk, StreamMeasure& measure);

// Sends one streaming request and measures it. Never fails.
boost::asio::awaitable<RequestSample> stream_completion(HttpClient& client, const std::string& url,
                                                        const std::string& body,
                                                        std::optional<std::chrono::milliseconds> first_token_timeout);

// The point's metrics object.
Json reduce_point(std::span<const RequestSample> samples, std::uint32_t num_prompts, double duration_s);

// Closed loop: max(concurrency, 1) workers over `num_prompts` prepared requests.
boost::asio::awaitable<Json> run_point(HttpClient& client, const corpus::Corpus& corpus, std::string base_url,
                                       std::string model, std::uint32_t concurrency, std::uint32_t num_prompts);

// Five sequential throw-away requests; waits for each response head only.
boost::asio::awaitable<void> warmup(HttpClient& client, const corpus::Corpus& corpus, std::string base_url,
                                    std::string model);

// The probe request and its classification: a result, nothing measurable
// (std::nullopt), or an Engine error for an HTTP refusal.
boost::asio::awaitable<Result<std::optional<ProbeResult>>> run_probe(HttpClient& client, std::string base_url,
                                                                     std::string model,
                                                                     const corpus::Corpus& corpus, double cap_ms,
                                                                     std::uint32_t max_tokens);

bool explicit_vision_unavailable(std::optional<std::uint16_t> http_status,
                                 const std::optional<std::string>& error_body);

// A plain GET whose status is not looked at (metrics page, model list).
// Absent when no response arrives or the body cannot be read.
struct HttpResponse {
  unsigned status = 0;
  std::string body;
};
boost::asio::awaitable<std::optional<HttpResponse>> http_get(HttpClient& client, std::string url);

}  // namespace bench::generator
