// Rendering cost of protocol lines and of decoding a job file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "job.hpp"
#include "protocol.hpp"

namespace {

using bench::Json;

Json point_summary() {
  Json s = Json::object();
  s["completed"] = 64;
  s["failed"] = 0;
  s["duration_s"] = 74.83201934;
  s["request_throughput"] = 0.8552682351;
  s["output_throughput"] = 218.94866818;
  s["request_goodput"] = 0.8419812312;
  s["good_fraction"] = 0.984375;
  s["mean_ttft_ms"] = 83.01298761;
  s["median_ttft_ms"] = 79.2219;
  s["p99_ttft_ms"] = 191.402291002;
  s["mean_itl_ms"] = 12.118273;
  s["median_itl_ms"] = 11.9801;
  s["p99_itl_ms"] = 31.9928383;
  s["median_tpot_ms"] = 12.00122;
  s["median_e2el_ms"] = 3187.2331;
  s["avg_power_w"] = 281.25;
  s["vram_used_gb"] = 71.3;
  s["error"] = nullptr;
  return s;
}

Json result_payload() {
  Json columns = Json::object();
  for (int i = 0; i < 24; ++i) columns["column_" + std::to_string(i)] = 1234.5678 / (i + 1);
  Json metrics = Json::object();
  metrics["version"] = 6;
  metrics["points"] = Json::array();
  for (int i = 0; i < 12; ++i) metrics["points"].push_back(point_summary());
  metrics["warnings"] = Json::array({"thermal_throttle", "pcie_errors"});
  return Json::object({{"bench_version", "bench-v2:balanced:sampled:0123456789abcdef"},
                       {"columns", columns},
                       {"event", "result"},
                       {"metrics", metrics},
                       {"status", "ok"}});
}

void BM_FormatDouble(benchmark::State& state) {
  double x = 0.1234567891;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench::protocol::format_double(x));
    x += 1.0000001;
  }
}
BENCHMARK(BM_FormatDouble);

// Renders `line` compactly into a reused buffer, as the emitter does per line.
void render_loop(benchmark::State& state, const Json& line) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    bench::protocol::write_compact(line, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void BM_RenderPointLine(benchmark::State& state) {
  render_loop(state, Json::object({{"concurrency", 8},
                                   {"event", "point"},
                                   {"num_prompts", 64},
                                   {"phase", "ladder"},
                                   {"summary", point_summary()}}));
}
BENCHMARK(BM_RenderPointLine);

void BM_RenderResultLine(benchmark::State& state) { render_loop(state, result_payload()); }
BENCHMARK(BM_RenderResultLine);

void BM_EmitPointLineDevNull(benchmark::State& state) {
  std::FILE* sink = std::fopen("/dev/null", "w");
  bench::protocol::Emitter emitter(sink);
  const Json summary = point_summary();
  for (auto _ : state) emitter.point("ladder", 8, 64, summary);
  std::fclose(sink);
}
BENCHMARK(BM_EmitPointLineDevNull);

void BM_ParseJob(benchmark::State& state) {
  const std::string text = R"({"baseUrl":"http://127.0.0.1:8000/","model":"meta-llama/Llama-3.1-8B-Instruct",
    "profile":"balanced","objective":"serving","maxParallel":64,"gpuIds":[0,1],"suite":"bench-v2",
    "pruning":{"margin":0.1,"bars":{"goodput_rps":12.5},"incumbents":{"goodput_rps":4711}},
    "lockedClockMhz":1980,"cpuPhysicalCores":32,"pcieNewErrors":0,"pcieMinGen":4,"pcieMinWidth":16,
    "pcieBandwidthGbps":24.6,"controllerNotes":{"host":"node-7","tags":["a","b"]}})";
  for (auto _ : state) {
    auto job = bench::job::Job::parse_json(text);
    benchmark::DoNotOptimize(job);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJob);

}  // namespace

BENCHMARK_MAIN();
