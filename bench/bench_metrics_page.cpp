// Cost of reading an engine's metrics page: the text reader alone, and the
// reader with the snapshot of the engine's figures, on pages of a
// data-parallel engine from about 100 KB to 4 MB (figures: docs/engine-metrics.md).
#include <benchmark/benchmark.h>

#include <string>

#include "engine_metrics.hpp"
#include "prom_text.hpp"

namespace {

// One engine's share of a vLLM page: the gauges and counters the harness
// reads, its six latency histograms with vLLM's default bounds, and as many
// other histograms again that it does not read.
void add_engine(std::string& page, int engine) {
  const std::string labels = "engine=\"" + std::to_string(engine) + "\",model_name=\"org/model-8b-instruct\"";
  for (const char* gauge : {"vllm:num_requests_running", "vllm:num_requests_waiting", "vllm:kv_cache_usage_perc"}) {
    page += std::string("# HELP ") + gauge + " A gauge.\n# TYPE " + gauge + " gauge\n";
    page += std::string(gauge) + "{" + labels + "} 0.41\n";
  }
  for (const char* counter : {"vllm:num_preemptions", "vllm:prompt_tokens", "vllm:generation_tokens",
                              "vllm:prefix_cache_queries", "vllm:prefix_cache_hits", "vllm:request_success"}) {
    page += std::string("# TYPE ") + counter + " counter\n";
    page += std::string(counter) + "_total{" + labels + "} 1.2345678e+06\n";
  }
  const char* bounds[] = {"0.3",   "0.5",   "0.8",   "1.0",    "1.5",    "2.0",  "2.5",  "5.0",
                          "10.0",  "15.0",  "20.0",  "30.0",   "40.0",   "50.0", "60.0", "120.0",
                          "240.0", "480.0", "960.0", "1920.0", "7680.0", "+Inf"};
  for (const char* name :
       {"vllm:time_to_first_token_seconds", "vllm:request_queue_time_seconds", "vllm:request_prefill_time_seconds",
        "vllm:request_decode_time_seconds", "vllm:e2e_request_latency_seconds", "vllm:inter_token_latency_seconds",
        "vllm:request_inference_time_seconds", "vllm:request_prompt_tokens", "vllm:request_generation_tokens",
        "vllm:iteration_tokens_total", "vllm:request_params_max_tokens", "vllm:request_params_n"}) {
    page += std::string("# HELP ") + name + " A histogram.\n# TYPE " + name + " histogram\n";
    int count = 0;
    for (const char* le : bounds) {
      count += 37;
      page += std::string(name) + "_bucket{" + labels + ",le=\"" + le + "\"} " + std::to_string(count) + ".0\n";
    }
    page += std::string(name) + "_sum{" + labels + "} 12345.678\n";
    page += std::string(name) + "_count{" + labels + "} " + std::to_string(count) + ".0\n";
  }
}

std::string page_of(std::size_t bytes) {
  std::string page;
  for (int engine = 0; page.size() < bytes; ++engine) add_engine(page, engine);
  return page;
}

void BM_Parse(benchmark::State& state) {
  const auto page = page_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto parsed = bench::prom::parse(page);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  state.counters["page_KB"] = static_cast<double>(page.size()) / 1024.0;
}

void BM_ReadPage(benchmark::State& state) {
  const auto page = page_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto snapshot = bench::engine_metrics::read_page(page, "org/model-8b-instruct");
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  state.counters["page_KB"] = static_cast<double>(page.size()) / 1024.0;
}

BENCHMARK(BM_Parse)->Arg(100 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPage)->Arg(100 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
