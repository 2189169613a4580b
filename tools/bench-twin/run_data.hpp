// What bench-twin reads of a run: the per-request records file (BENCH_RECORDS)
// and, optionally, the protocol lines on standard output, as plain structs.
#pragma once

#include <cstdint>
#include <expected>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace twin {

// One request that got at least one piece of output.
struct Request {
  std::uint32_t index = 0;       // its number within the point
  double start_ms = 0.0;         // when it was sent, on the run's clock
  double ttft_ms = 0.0;          // from its send (also for rate points)
  std::vector<double> arrivals;  // every piece's arrival on the run's clock, the first included
  std::uint32_t max_tokens = 0;
  std::optional<double> server_prompt_tokens;  // the engine's own count, when its answer carried one

  double first_ms() const { return arrivals.front(); }
  double last_ms() const { return arrivals.back(); }
};

// One read of the engine's metrics page during a point.
struct Sample {
  double t_ms = 0.0;
  std::optional<double> running, waiting, kv_usage;
};

// The figures of a point's summary that a twin is judged on.
struct PointFigures {
  std::optional<double> ttft_p50_ms, ttft_p99_ms, tpot_p50_ms, tpot_p99_ms, output_throughput, request_throughput;
  std::optional<double> completed;
};

// One measured point of the records file.
struct Point {
  int number = 0;                 // the records' point number (measurement order)
  std::string phase;              // "ladder", "bisection", "repeat" or "rate"
  std::uint32_t concurrency = 0;  // a rate point's cap on requests in flight
  std::optional<double> rate;     // a rate point's asked rate, requests per second
  bool bisection = false;
  bool has_line = false;  // its point line was read (else only its requests)
  std::uint32_t num_prompts = 0;
  PointFigures figures;
  // The engine's counters over the point, from the point line's `engine`.
  std::optional<double> engine_prompt_tokens_per_s, engine_completed;
  std::vector<Sample> samples;
  std::vector<Request> requests;  // the ok ones, in the order of the file
  std::uint32_t failed = 0;       // request lines with ok false

  bool open_loop() const { return phase == "rate"; }
};

// What the protocol's result line says of the run and its job.
struct Protocol {
  bool has_result = false;
  std::optional<std::string> profile, objective, bench_version, status;
  std::optional<std::uint32_t> max_parallel;
  std::optional<double> c_slo_max, rate_slo_max;
  // The capacity phase's reading of the engine's cache.
  std::optional<double> kv_tokens, block_size, num_gpu_blocks, max_model_len;
  // The open-loop part of the job as the run walked it (`metrics.arrivals`).
  std::optional<nlohmann::json> arrivals;
};

struct RunData {
  std::vector<Point> points;  // by point number
  std::uint64_t request_lines = 0;
};

// Reads a records file. A line that is not a JSON object, or a request or
// point line without its keys, stops with "NAME:LINE: reason"; lines of other
// events are skipped.
std::expected<RunData, std::string> read_records(std::istream& in, const std::string& name);

// Reads protocol lines; the last result line counts. Same errors.
std::expected<Protocol, std::string> read_protocol(std::istream& in, const std::string& name);

// The profile's nominal prompt tokens (the corpus's declared size), if known.
std::optional<double> nominal_prompt_tokens(const std::string& profile);

}  // namespace twin
