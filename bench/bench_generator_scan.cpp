// The generator's per-token hot path: scan_lines over typical completions
// events, and the JSON parsers that could sit inside it. Each scan call reads
// the clock once, as the read loop does once per socket read.

#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/reader.h>

#include "stream_scan.hpp"

namespace {

using bench::generator::Clock;
using bench::generator::scan_lines;
using bench::generator::StreamMeasure;

// A vLLM completions event as it arrives on the wire.
const std::string kPayload =
    "{\"id\":\"cmpl-4f1c2a9e8d7b4c3a9e1f2d3c4b5a6978\",\"object\":\"text_completion\",\"created\":1765000000,"
    "\"model\":\"meta-llama/Llama-3.1-8B-Instruct\",\"choices\":[{\"index\":0,\"text\":\" the\",\"logprobs\":null,"
    "\"finish_reason\":null,\"stop_reason\":null}],\"usage\":null}";
const std::string kEvent = "data: " + kPayload + "\n\n";

// One event per received chunk: the worst case, one scan per token.
void BM_ScanLinesOneEventPerChunk(benchmark::State& state) {
  std::string pending;
  StreamMeasure m;
  m.gaps_ms.reserve(1 << 16);
  for (auto _ : state) {
    scan_lines(pending, kEvent, Clock::now(), m);
    if (m.gaps_ms.size() == m.gaps_ms.capacity()) m.gaps_ms.clear();
  }
  benchmark::DoNotOptimize(m.pieces);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kEvent.size()));
}
BENCHMARK(BM_ScanLinesOneEventPerChunk);

// Events split at an awkward place: every call goes through the pending buffer.
void BM_ScanLinesSplitEvents(benchmark::State& state) {
  std::string pending;
  StreamMeasure m;
  m.gaps_ms.reserve(1 << 16);
  const std::string a = kEvent.substr(0, 40);
  const std::string b = kEvent.substr(40);
  for (auto _ : state) {
    scan_lines(pending, a, Clock::now(), m);
    scan_lines(pending, b, Clock::now(), m);
    if (m.gaps_ms.size() == m.gaps_ms.capacity()) m.gaps_ms.clear();
  }
  benchmark::DoNotOptimize(m.pieces);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScanLinesSplitEvents);

// Sixteen events per chunk, as a busy reader sees them.
void BM_ScanLinesSixteenPerChunk(benchmark::State& state) {
  std::string chunk;
  for (int i = 0; i < 16; ++i) chunk += kEvent;
  std::string pending;
  StreamMeasure m;
  m.gaps_ms.reserve(1 << 16);
  for (auto _ : state) {
    scan_lines(pending, chunk, Clock::now(), m);
    if (m.gaps_ms.size() + 16 > m.gaps_ms.capacity()) m.gaps_ms.clear();
  }
  benchmark::DoNotOptimize(m.pieces);
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_ScanLinesSixteenPerChunk);

// llama.cpp's answer of 16 tokens: its token events, then the last chunk with
// `usage` and `timings`, which the scanner reads on the way.
void BM_ScanLinesLlamaAnswer(benchmark::State& state) {
  const std::string token =
      "data: {\"choices\":[{\"text\":\" the\",\"index\":0,\"logprobs\":null,\"finish_reason\":null}],"
      "\"created\":1797498799,\"model\":\"tiny-llama.gguf\",\"system_fingerprint\":\"b1-80fb11a\","
      "\"object\":\"text_completion\",\"id\":\"chatcmpl-RQ4y4n6M1NW74in973gFtOahQ05rM6mQ\"}\n\n";
  const std::string last =
      "data: {\"choices\":[{\"text\":\"\",\"index\":0,\"logprobs\":null,\"finish_reason\":\"length\"}],"
      "\"created\":1797498799,\"model\":\"tiny-llama.gguf\",\"system_fingerprint\":\"b1-80fb11a\","
      "\"object\":\"text_completion\",\"usage\":{\"completion_tokens\":16,\"prompt_tokens\":6,"
      "\"total_tokens\":22,\"prompt_tokens_details\":{\"cached_tokens\":0}},"
      "\"id\":\"chatcmpl-RQ4y4n6M1NW74in973gFtOahQ05rM6mQ\",\"timings\":{\"cache_n\":0,\"prompt_n\":6,"
      "\"prompt_ms\":14.651,\"prompt_per_token_ms\":2.4418333333333333,\"prompt_per_second\":409.52835983891885,"
      "\"predicted_n\":16,\"predicted_ms\":11.606,\"predicted_per_token_ms\":3.8686666666666665,"
      "\"predicted_per_second\":258.4869894881958}}\n\ndata: [DONE]\n\n";
  std::string pending;
  for (auto _ : state) {
    StreamMeasure m;
    m.gaps_ms.reserve(16);
    for (int i = 0; i < 16; ++i) scan_lines(pending, token, Clock::now(), m);
    scan_lines(pending, last, Clock::now(), m);
    benchmark::DoNotOptimize(m.server);
  }
  state.SetItemsProcessed(state.iterations() * 17);
}
BENCHMARK(BM_ScanLinesLlamaAnswer);

// --- the parse alone, with the field lookup the scanner needs --------------

void BM_ParseNlohmann(benchmark::State& state) {
  for (auto _ : state) {
    const auto j = nlohmann::json::parse(kPayload, nullptr, false);
    bool piece = false;
    if (!j.is_discarded() && j.is_object()) {
      const auto it = j.find("choices");
      if (it != j.end() && it->is_array() && !it->empty()) {
        const auto& first = (*it)[0];
        const auto t = first.find("text");
        piece = t != first.end() && t->is_string() && !t->get_ref<const std::string&>().empty();
      }
    }
    benchmark::DoNotOptimize(piece);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseNlohmann);

void BM_ParseRapidJsonDom(benchmark::State& state) {
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(kPayload.data(), kPayload.size());
    bool piece = false;
    if (!d.HasParseError() && d.IsObject()) {
      const auto it = d.FindMember("choices");
      if (it != d.MemberEnd() && it->value.IsArray() && !it->value.Empty()) {
        const auto& first = it->value[0];
        const auto t = first.FindMember("text");
        piece = t != first.MemberEnd() && t->value.IsString() && t->value.GetStringLength() > 0;
      }
    }
    benchmark::DoNotOptimize(piece);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseRapidJsonDom);

// The validating SAX pass the scanner uses, without its field tracking.
void BM_ParseRapidJsonSax(benchmark::State& state) {
  rapidjson::Reader reader;
  rapidjson::BaseReaderHandler<> handler;
  for (auto _ : state) {
    rapidjson::StringStream ss(kPayload.c_str());
    const auto ok = reader.Parse<rapidjson::kParseIterativeFlag>(ss, handler);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseRapidJsonSax);

}  // namespace

BENCHMARK_MAIN();
