// Corpus costs paid at start-up (load + identity hash) and per vision request (one image URL).
#include <benchmark/benchmark.h>

#include <string>

#include "corpus.hpp"

namespace corpus = bench::corpus;
namespace v2 = bench::suite::v2;

namespace {

const std::string kShipped = std::string(BENCH_SOURCE_DIR) + "/prompt-corpus/bench-v2";

void BM_LoadProfile(benchmark::State& state) {
  const auto profile = static_cast<v2::LoadProfile>(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto c = corpus::load(profile, v2::Objective::serving, kShipped);
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
      return;
    }
    bytes = 0;
    for (const auto& p : c->prompts) bytes += p.size();
    benchmark::DoNotOptimize(c->bench_version);
  }
  state.SetLabel(std::string(v2::name(profile)) + ", " + std::to_string(bytes >> 10) + " KiB of conversations");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_LoadProfile)
    ->Arg(static_cast<int>(v2::LoadProfile::context_max))
    ->Arg(static_cast<int>(v2::LoadProfile::balanced))
    ->Unit(benchmark::kMillisecond);

void BM_HashContextMax(benchmark::State& state) {
  auto c = corpus::load(v2::LoadProfile::context_max, v2::Objective::serving, kShipped);
  if (!c) {
    state.SkipWithError(c.error().message().c_str());
    return;
  }
  std::size_t bytes = 0;
  for (const auto& p : c->prompts) bytes += p.size() + 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(corpus::corpus_hash16_with_images(c->prompts, c->output_lens, c->image));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetLabel("1000 context_max conversations");
}
BENCHMARK(BM_HashContextMax)->Unit(benchmark::kMillisecond);

void BM_VisionImageUrl(benchmark::State& state) {
  corpus::Corpus c;
  c.image = v2::kVisionImage;
  std::size_t url_len = 0;
  for (auto _ : state) {
    auto urls = corpus::next_image_urls(c);
    if (!urls) {
      state.SkipWithError(urls.error().message().c_str());
      return;
    }
    url_len = (*urls)[0].size();
    benchmark::DoNotOptimize(urls);
  }
  state.SetLabel("336x336 RGB, data URL of " + std::to_string(url_len) + " bytes");
}
BENCHMARK(BM_VisionImageUrl)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
