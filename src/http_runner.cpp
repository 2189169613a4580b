#include "http_runner.hpp"

#include <utility>

#include "console.hpp"
#include "generator.hpp"
#include "notes.hpp"
#include "open_loop.hpp"

namespace bench::http_runner {

namespace asio = boost::asio;

HttpRunner::HttpRunner(generator::HttpClient& client, const job::Job& job, const corpus::Corpus& corpus)
    : client_(client), job_(job), corpus_(corpus), side_(std::make_unique<generator::SideReader>(client)) {}

HttpRunner::~HttpRunner() = default;

asio::awaitable<void> HttpRunner::warmup() { co_await generator::warmup(client_, corpus_, job_.baseUrl, job_.model); }

asio::awaitable<Result<std::optional<records::ProbeResult>>> HttpRunner::probe(double cap_ms,
                                                                               std::uint32_t max_tokens) {
  records::FailureCount failure;
  auto outcome =
      co_await generator::run_probe(client_, job_.baseUrl, job_.model, corpus_, cap_ms, max_tokens, &failure);
  // Nothing measurable is not an error here; the operator still learns why.
  if (outcome && !*outcome && failure.count > 0) {
    console::note("probe: no measurable response: " + notes::describe_failure(failure.cause, failure.text));
  }
  // A refused key ends the run with the engine's own text; say plainly why.
  if (!outcome && failure.count > 0 && failure.cause == records::FailureCause::api_key_refused) {
    console::note("probe: " + notes::describe_failure(failure.cause, failure.text));
  }
  co_return outcome;
}

asio::awaitable<records::PointResult> HttpRunner::run_point(std::uint32_t concurrency, std::uint32_t num_prompts,
                                                            records::PointObserver* observer) {
  co_return co_await generator::run_point(client_, corpus_, job_.baseUrl, job_.model, concurrency, num_prompts,
                                          observer);
}

asio::awaitable<records::PointResult> HttpRunner::run_rate_point(const arrivals::Schedule& schedule,
                                                                 std::uint32_t max_in_flight,
                                                                 records::PointObserver* observer) {
  co_return co_await open_loop::run_rate_point(client_, corpus_, job_.baseUrl, job_.model, schedule.offsets,
                                               max_in_flight, observer);
}

asio::awaitable<std::optional<std::string>> HttpRunner::get(std::string path) {
  auto response = co_await generator::http_get(client_, job_.baseUrl + path);
  if (!response) co_return std::nullopt;
  co_return std::move(response->body);
}

asio::awaitable<std::optional<engine_watch::Page>> HttpRunner::metrics_page(std::chrono::milliseconds limit) {
  auto response = co_await side_->get(job_.baseUrl + "/metrics", limit);
  if (!response) co_return std::nullopt;
  co_return engine_watch::Page{response->status, std::move(response->body)};
}

bool HttpRunner::interrupted() const { return generator::cancelled(client_); }

}  // namespace bench::http_runner
