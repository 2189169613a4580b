// Cost of the end-of-run analysis: reading the engine's metrics page, summarising
// a full ladder and rendering the result line's columns and metrics blob.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ladder.hpp"
#include "protocol.hpp"
#include "reduce.hpp"

namespace {

using namespace bench;

// A metrics page the size a busy engine serves: many histogram lines, with the
// cache metric near the end so the scan walks most of the text.
std::string metrics_page(int filler_lines) {
  std::string text;
  for (int i = 0; i < filler_lines; ++i) {
    text += "vllm:request_latency_seconds_bucket{le=\"" + std::to_string(i) +
            "\",model_name=\"some-org/some-model-7b-instruct\"} 12345.0\n";
  }
  text += "# HELP vllm:cache_config_info Information of the LLMEngine CacheConfig\n";
  text += "vllm:cache_config_info{block_size=\"16\",cache_dtype=\"auto\",gpu_memory_utilization=\"0.9\","
          "num_gpu_blocks=\"8192\",num_cpu_blocks=\"2048\"} 1.0\n";
  return text;
}

records::PointSummary point_summary(std::uint32_t c) {
  const double x = static_cast<double>(c);
  records::PointSummary s;
  s.completed = 100;
  s.num_prompts = 100;
  s.duration_s = 75.12;
  s.mean_ttft_ms = 80.0 * x;
  s.median_ttft_ms = 75.0 * x;
  s.p99_ttft_ms = 120.0 * x;
  s.mean_itl_ms = 12.0 + x;
  s.median_itl_ms = 11.5 + x;
  s.p99_itl_ms = 30.0 + x;
  s.mean_tpot_ms = 12.5 + x;
  s.median_tpot_ms = 12.0 + x;
  s.p99_tpot_ms = 20.0 + x;
  s.mean_e2el_ms = 3000.0 + x;
  s.median_e2el_ms = 2900.0 + x;
  s.p99_e2el_ms = 4000.0 + x;
  s.output_throughput = 80.0 * x;
  s.request_throughput = 0.3 * x;
  s.total_token_throughput = 80.0 * x;
  s.request_goodput = 0.297 * x;
  s.total_output_tokens = 25600;
  return s;
}

// The ladder of a maxParallel 256 serving run plus three bisection points.
std::vector<ladder::LadderPoint> full_ladder() {
  std::vector<ladder::LadderPoint> points;
  for (std::uint32_t c : {1u, 256u, 2u, 4u, 8u, 16u, 32u, 64u, 128u, 48u, 40u, 36u}) {
    ladder::LadderPoint p;
    p.concurrency = c;
    p.num_prompts = 100;
    p.summary = point_summary(c);
    p.power = {300.0 + c, 320.0 + c};
    p.bisection = c == 48 || c == 40 || c == 36;
    points.push_back(std::move(p));
  }
  return points;
}

void BM_ParseCacheConfigInfo(benchmark::State& state) {
  const std::string text = metrics_page(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(capacity::parse_cache_config_info(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseCacheConfigInfo)->Arg(100)->Arg(2000);

void BM_SummarizeLadder(benchmark::State& state) {
  const auto points = full_ladder();
  ladder::SummaryExtras extras;
  extras.repeat_values = std::vector<double>{10.1, 10.3, 9.9};
  for (auto _ : state) benchmark::DoNotOptimize(ladder::summarize_ladder(points, extras, 40.5));
}
BENCHMARK(BM_SummarizeLadder);

void BM_ResultPayloads(benchmark::State& state) {
  reduce::MetricsInputs in;
  in.points = full_ladder();
  in.env_quality = Json{{"clock_locked", true}};
  in.capacity = capacity::compute_kv_capacity({8192.0, 16.0, 4096.0}, 512.0);
  in.repeat_values = std::vector<double>{10.1, 10.3, 9.9};
  in.objective = suite::v2::Objective::serving;
  in.probe = records::ProbeResult{95.3, 12.1, 32, false, false};
  in.max_parallel_requests = 256;
  in.sampled_output_lens = true;
  ladder::SummaryExtras extras{in.capacity, in.repeat_values, in.objective};
  for (auto _ : state) {
    const auto summary = ladder::summarize_ladder(in.points, extras, 40.5);
    std::string line = protocol::to_compact(reduce::columns_json(summary, nullptr));
    line += protocol::to_compact(reduce::build_metrics_blob(in));
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_ResultPayloads);

}  // namespace

BENCHMARK_MAIN();
