#pragma once
// The run driver's phases: warm-up, probe, ladder walk, bisection, repeats,
// capacity, point measurement, pruning and result assembly.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "corpus.hpp"
#include "env_validity.hpp"
#include "error.hpp"
#include "generator.hpp"
#include "job.hpp"
#include "ladder.hpp"
#include "power.hpp"
#include "protocol.hpp"

namespace bench::phases {

// Which result line ended the run.
enum class Outcome { completed, disqualified, dominated };

// Starts the run monitor, runs the phases, and stops the monitor on every path.
boost::asio::awaitable<Result<Outcome>> run(generator::HttpClient& client, const job::Job& job,
                                            const corpus::Corpus& corpus, std::shared_ptr<power::GpuSampler> sampler,
                                            protocol::Emitter& emitter,
                                            power::Clock::duration period = std::chrono::seconds(2));

boost::asio::awaitable<Result<Outcome>> run_inner(generator::HttpClient& client, const job::Job& job,
                                                  const corpus::Corpus& corpus, const power::RunMonitor& monitor,
                                                  protocol::Emitter& emitter);

// One point at concurrency c with n prompts, with its power over the point's window.
boost::asio::awaitable<ladder::LadderPoint> measure_point(generator::HttpClient& client, const job::Job& job,
                                                          const corpus::Corpus& corpus,
                                                          const power::RunMonitor& monitor, std::uint32_t concurrency,
                                                          std::uint32_t num_prompts, bool bisection);

// The seven-member summary of a point line.
Json point_line_summary(const ladder::LadderPoint& point);
void emit_point(protocol::Emitter& emitter, std::string_view phase, const ladder::LadderPoint& point);

// Throughput of the first kept point at `concurrency`.
std::optional<double> throughput_at(std::span<const ladder::LadderPoint> points, std::uint32_t concurrency);

env_validity::EnvEvidence env_evidence(const job::Job& job, const power::RunMonitor& monitor);

// A decision when every bar is out of reach by more than the job's margin.
std::optional<ladder::PruneDecision> pruning_check(const job::Job& job, std::span<const ladder::LadderPoint> points,
                                                   std::uint32_t max_parallel);

// The engine's cache figures from /metrics and /v1/models; never fails.
boost::asio::awaitable<ladder::CapacityInputs> read_capacity_inputs(generator::HttpClient& client,
                                                                    const std::string& base_url);

// `data[0].max_model_len` of a model list, when a number above 0.
std::optional<double> parse_max_model_len(std::string_view body);

// Prompt plus output tokens of the profile's nominal request.
double tokens_per_request(suite::v2::LoadProfile profile);

}  // namespace bench::phases
