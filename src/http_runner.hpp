#pragma once
// The engine seam's real side: what the phases ask of the engine, through the
// run's HTTP client, with the job's base URL and model and the run's corpus.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "arrivals.hpp"
#include "corpus.hpp"
#include "engine_seam.hpp"
#include "engine_watch.hpp"
#include "error.hpp"
#include "job.hpp"
#include "records.hpp"

namespace bench::generator {
class HttpClient;
class SideReader;
}

namespace bench::http_runner {

class HttpRunner final : public engine_seam::Runner {
 public:
  HttpRunner(generator::HttpClient& client, const job::Job& job, const corpus::Corpus& corpus);
  ~HttpRunner() override;
  boost::asio::awaitable<void> warmup() override;
  // A probe with nothing measurable, or refused for its API key, also notes
  // its cause for the operator.
  boost::asio::awaitable<Result<std::optional<records::ProbeResult>>> probe(double cap_ms,
                                                                            std::uint32_t max_tokens) override;
  boost::asio::awaitable<records::PointResult> run_point(std::uint32_t concurrency, std::uint32_t num_prompts,
                                                         records::PointObserver* observer) override;
  boost::asio::awaitable<records::PointResult> run_rate_point(const arrivals::Schedule& schedule,
                                                              std::uint32_t max_in_flight,
                                                              records::PointObserver* observer) override;
  boost::asio::awaitable<std::optional<std::string>> get(std::string path) override;
  // Through a reader of its own, on the caller's (the driver's) thread.
  boost::asio::awaitable<std::optional<engine_watch::Page>> metrics_page(std::chrono::milliseconds limit) override;
  [[nodiscard]] bool interrupted() const override;

 private:
  generator::HttpClient& client_;
  const job::Job& job_;
  const corpus::Corpus& corpus_;
  std::unique_ptr<generator::SideReader> side_;
};

}  // namespace bench::http_runner
