#include "engine_metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "protocol.hpp"
#include "support/summaries.hpp"

namespace {

using namespace bench;
using namespace bench::engine_metrics;
using bench::testing::summary_of;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A histogram's lines for one label set: bounds with their cumulative counts
// (the last bound is +Inf), sum and count.
std::string histogram(const std::string& name, const std::string& labels,
                      const std::vector<std::pair<std::string, double>>& buckets, double sum, double count) {
  const std::string sep = labels.empty() ? "" : ",";
  std::string out;
  for (const auto& [le, c] : buckets) {
    out += name + "_bucket{" + labels + sep + "le=\"" + le + "\"} " + std::to_string(c) + "\n";
  }
  const std::string braces = labels.empty() ? "" : "{" + labels + "}";
  out += name + "_sum" + braces + " " + std::to_string(sum) + "\n";
  out += name + "_count" + braces + " " + std::to_string(count) + "\n";
  return out;
}

Snapshot snap(const std::string& page, std::string_view model = "m") {
  auto s = read_page(page, model);
  EXPECT_TRUE(s) << s.error().text();
  return s ? *s : Snapshot{};
}

// ---------------------------------------------------------------------------
// Quantiles.

TEST(EngineHistograms, QuantilesFromTheDifferenceOfTwoScrapesSummedAcrossSets) {
  // Two engines (data-parallel ranks). Over the point they observe together
  // 10 requests up to 0.1 s, 30 up to 0.25 s, 80 up to 0.5 s, 95 up to 1 s
  // and all 100 up to 2.5 s, 45 s in all.
  const std::string name = "vllm:time_to_first_token_seconds";
  const std::string start =
      "# TYPE " + name + " histogram\n" +
      histogram(name, "engine=\"0\",model_name=\"m\"",
                {{"0.1", 1}, {"0.25", 2}, {"0.5", 2}, {"1.0", 3}, {"2.5", 3}, {"+Inf", 3}}, 1.0, 3) +
      histogram(name, "engine=\"1\",model_name=\"m\"",
                {{"0.1", 0}, {"0.25", 0}, {"0.5", 0}, {"1.0", 0}, {"2.5", 0}, {"+Inf", 0}}, 0.0, 0);
  const std::string end =
      "# TYPE " + name + " histogram\n" +
      histogram(name, "engine=\"0\",model_name=\"m\"",
                {{"0.1", 5}, {"0.25", 12}, {"0.5", 42}, {"1.0", 48}, {"2.5", 53}, {"+Inf", 53}}, 21.0, 53) +
      histogram(name, "engine=\"1\",model_name=\"m\"",
                {{"0.1", 6}, {"0.25", 20}, {"0.5", 40}, {"1.0", 50}, {"2.5", 50}, {"+Inf", 50}}, 25.0, 50);

  PointScrapes scrapes;
  scrapes.add(0.0, snap(start));
  scrapes.add(75000.0, snap(end));
  const auto f = point_figures(scrapes, summary_of({{"mean_ttft_ms", 480.0}, {"completed", 100}}));
  const auto& h = f.get(Hist::ttft);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->count, 100u);
  EXPECT_DOUBLE_EQ(*h->mean_ms, 450.0);
  ASSERT_TRUE(h->p50 && h->p90 && h->p99);
  EXPECT_DOUBLE_EQ(h->p50->ms, 350.0);  // 0.25 + 0.25 x (50 − 30) / (80 − 30)
  EXPECT_EQ(h->p50->lo_ms, 250.0);
  EXPECT_EQ(h->p50->hi_ms, 500.0);
  EXPECT_DOUBLE_EQ(h->p90->ms, 2500.0 / 3.0);  // 0.5 + 0.5 x (90 − 80) / (95 − 80)
  EXPECT_EQ(h->p90->lo_ms, 500.0);
  EXPECT_EQ(h->p90->hi_ms, 1000.0);
  EXPECT_DOUBLE_EQ(h->p99->ms, 2200.0);  // 1 + 1.5 x (99 − 95) / (100 − 95)
  EXPECT_EQ(h->p99->lo_ms, 1000.0);
  EXPECT_EQ(h->p99->hi_ms, 2500.0);
  EXPECT_DOUBLE_EQ(*f.ttft_split.server_ms, 450.0);
  EXPECT_DOUBLE_EQ(*f.ttft_split.outside_ms, 30.0);
}

TEST(EngineHistograms, QuantileEdges) {
  struct Case {
    const char* what;
    std::vector<BucketCount> buckets;
    double q;
    std::optional<Quantile> want;
  };
  const Case cases[] = {
      {"in the first bucket, from 0", {{0.5, 50}, {1.0, 90}, {kInf, 100}}, 0.5, Quantile{500.0, 0.0, 500.0}},
      {"at a bucket's top", {{0.5, 50}, {1.0, 90}, {kInf, 100}}, 0.9, Quantile{1000.0, 500.0, 1000.0}},
      {"in the +Inf bucket: its lower bound",
       {{0.5, 50}, {1.0, 90}, {kInf, 100}},
       0.99,
       Quantile{1000.0, 1000.0, std::nullopt}},
      {"a first bound of 0", {{0.0, 5}, {0.1, 10}, {kInf, 10}}, 0.5, Quantile{0.0, 0.0, 0.0}},
      {"empty buckets skipped", {{0.25, 0}, {0.5, 0}, {1.0, 4}, {kInf, 4}}, 0.5, Quantile{750.0, 500.0, 1000.0}},
      {"nothing observed", {{0.5, 0}, {kInf, 0}}, 0.5, std::nullopt},
      {"only +Inf", {{kInf, 7}}, 0.5, std::nullopt},
      {"no buckets", {}, 0.5, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quantile(c.buckets, c.q), c.want) << c.what;
}

// ---------------------------------------------------------------------------
// Reading a page.

TEST(EngineSnapshot, SumsLabelSetsAndSpreadsKvUsage) {
  const auto s = snap(
      "# TYPE vllm:num_requests_running gauge\n"
      "vllm:num_requests_running{engine=\"0\",model_name=\"m\"} 10\n"
      "vllm:num_requests_running{engine=\"1\",model_name=\"m\"} 22\n"
      "vllm:num_requests_waiting{engine=\"0\",model_name=\"m\"} 3\n"
      "vllm:num_requests_waiting{engine=\"1\",model_name=\"m\"} 4\n"
      "vllm:kv_cache_usage_perc{engine=\"0\",model_name=\"m\"} 0.3\n"
      "vllm:kv_cache_usage_perc{engine=\"1\",model_name=\"m\"} 0.5\n"
      "# TYPE vllm:request_success counter\n"
      "vllm:request_success_total{engine=\"0\",finished_reason=\"stop\",model_name=\"m\"} 40\n"
      "vllm:request_success_total{engine=\"0\",finished_reason=\"length\",model_name=\"m\"} 2\n"
      "vllm:request_success_total{engine=\"1\",finished_reason=\"stop\",model_name=\"m\"} 38\n");
  EXPECT_EQ(s.get(Gauge::running)->sum, 32.0);
  EXPECT_EQ(s.get(Gauge::waiting)->sum, 7.0);
  EXPECT_DOUBLE_EQ(s.get(Gauge::kv_usage)->mean, 0.4);
  EXPECT_EQ(s.get(Gauge::kv_usage)->max, 0.5);
  EXPECT_EQ(s.get(Counter::completed), 80.0);
  const auto sample = gauges_of(s, 1234.5);
  EXPECT_EQ(sample, (GaugeSample{1234.5, 32.0, 7.0, s.get(Gauge::kv_usage)->mean, 0.5}));
  EXPECT_EQ(protocol::to_compact(sample_members(sample)),
            R"({"kv_usage":0.4,"running":32.0,"t_ms":1234.5,"waiting":7.0})");
}

TEST(EngineSnapshot, HistogramSetsWithDifferentBoundsAddOnTheBoundsTheyShare) {
  const std::string name = "vllm:request_queue_time_seconds";
  const auto s = snap(histogram(name, "engine=\"0\"", {{"0.3", 1}, {"0.5", 2}, {"+Inf", 4}}, 1.0, 4) +
                      histogram(name, "engine=\"1\"", {{"0.5", 3}, {"1.0", 5}, {"+Inf", 6}}, 2.0, 6));
  const auto& h = s.get(Hist::queue);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->buckets, (std::vector<BucketCount>{{0.5, 5.0}, {kInf, 10.0}}));
  EXPECT_EQ(h->sum, 3.0);
  EXPECT_EQ(h->count, 10.0);
}

TEST(EngineSnapshot, NewerNamesBeforeOlderAndOtherEngines) {
  const std::string itl_old = histogram("vllm:time_per_output_token_seconds", "", {{"0.01", 1}, {"+Inf", 2}}, 0.1, 2);
  const std::string itl_new = histogram("vllm:inter_token_latency_seconds", "", {{"0.01", 3}, {"+Inf", 3}}, 0.01, 3);
  struct Case {
    const char* what;
    std::string page;
    std::string_view kv_name;
    std::optional<double> kv;
    std::string_view itl_name;
  };
  const Case cases[] = {
      {"older names only", "vllm:gpu_cache_usage_perc 0.25\n" + itl_old, "vllm:gpu_cache_usage_perc", 0.25,
       "vllm:time_per_output_token_seconds"},
      {"both, as during a rename", "vllm:gpu_cache_usage_perc 0.25\nvllm:kv_cache_usage_perc 0.7\n" + itl_old + itl_new,
       "vllm:kv_cache_usage_perc", 0.7, "vllm:inter_token_latency_seconds"},
      {"SGLang",
       "sglang:token_usage{model_name=\"m\"} 0.28\n" +
           histogram("sglang:inter_token_latency_seconds", "model_name=\"m\"", {{"0.002", 1}, {"+Inf", 1}}, 0.001, 1),
       "sglang:token_usage", 0.28, "sglang:inter_token_latency_seconds"},
      {"neither", "other_metric 1\n", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto s = snap(c.page);
    EXPECT_EQ(s.gauge_names[static_cast<std::size_t>(Gauge::kv_usage)], c.kv_name) << c.what;
    EXPECT_EQ(s.get(Gauge::kv_usage) ? std::optional(s.get(Gauge::kv_usage)->mean) : std::nullopt, c.kv) << c.what;
    EXPECT_EQ(s.hist_names[static_cast<std::size_t>(Hist::itl)], c.itl_name) << c.what;
    EXPECT_EQ(s.any(), c.kv.has_value()) << c.what;
  }
  // The rest of SGLang's figures.
  const auto s = snap(
      "sglang:num_running_reqs{model_name=\"m\"} 162.0\n"
      "sglang:num_queue_reqs{model_name=\"m\"} 2826.0\n"
      "sglang:num_retracted_requests_total{model_name=\"m\"} 4\n"
      "sglang:prompt_tokens_total{model_name=\"m\"} 8.128902e+06\n"
      "sglang:generation_tokens_total{model_name=\"m\"} 7.557572e+06\n" +
      histogram("sglang:time_to_first_token_seconds", "model_name=\"m\"", {{"0.1", 1}, {"+Inf", 1}}, 0.05, 1) +
      histogram("sglang:queue_time_seconds", "model_name=\"m\"", {{"0.0", 1}, {"+Inf", 1}}, 0.0, 1) +
      histogram("sglang:e2e_request_latency_seconds", "model_name=\"m\"", {{"0.3", 1}, {"+Inf", 1}}, 0.2, 1));
  EXPECT_EQ(s.get(Gauge::running)->sum, 162.0);
  EXPECT_EQ(s.get(Gauge::waiting)->sum, 2826.0);
  EXPECT_EQ(s.get(Counter::preemptions), 4.0);
  EXPECT_EQ(s.get(Counter::prompt_tokens), 8128902.0);
  EXPECT_EQ(s.get(Counter::generation_tokens), 7557572.0);
  EXPECT_TRUE(s.get(Hist::ttft) && s.get(Hist::queue) && s.get(Hist::e2e));
  EXPECT_FALSE(s.get(Hist::prefill) || s.get(Hist::decode) || s.get(Counter::completed) || s.get(Counter::prefix_hits));
}

TEST(EngineSnapshot, CountersDeclaredWithAndWithoutTotal) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"# TYPE vllm:num_preemptions counter\nvllm:num_preemptions_total 3\n", 3.0},
      {"# TYPE vllm:num_preemptions_total counter\nvllm:num_preemptions_total 4\n", 4.0},
      {"vllm:num_preemptions_total 5\n", 5.0},
      {"# TYPE vllm:num_preemptions counter\nvllm:num_preemptions 6\n", 6.0},
      {"vllm:num_preemptions 7\n", std::nullopt},  // not declared a counter
      {"# TYPE vllm:num_preemptions gauge\nvllm:num_preemptions 8\n", std::nullopt},
      {"# TYPE vllm:num_preemptions counter\nvllm:num_preemptions_total NaN\n", std::nullopt},
  };
  for (const auto& [page, want] : cases) EXPECT_EQ(snap(page).get(Counter::preemptions), want) << page;
}

TEST(EngineSnapshot, SeveralModelsKeepTheJobsModel) {
  const std::string two =
      "vllm:num_requests_running{model_name=\"a\"} 10\nvllm:num_requests_running{model_name=\"b\"} 20\n";
  struct Case {
    const char* what;
    std::string page;
    std::string_view model;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"the job's of two", two, "a", 10.0},
      {"the other of two", two, "b", 20.0},
      {"neither of two is the job's", two, "c", std::nullopt},
      {"sets without the label stay", two + "vllm:num_requests_running 5\n", "a", 15.0},
      {"one model under another name is read", "vllm:num_requests_running{model_name=\"alias\"} 10\n", "a", 10.0},
      {"models told apart across names",
       "vllm:num_requests_running{model_name=\"a\"} 10\nvllm:num_requests_waiting{model_name=\"b\"} 3\n", "b",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto s = snap(c.page, c.model);
    EXPECT_EQ(s.get(Gauge::running) ? std::optional(s.get(Gauge::running)->sum) : std::nullopt, c.want) << c.what;
  }
}

TEST(EngineSnapshot, MalformedHistogramsAreAbsent) {
  const std::string name = "vllm:e2e_request_latency_seconds";
  const std::pair<const char*, std::string> cases[] = {
      {"counts going down", histogram(name, "", {{"0.3", 5}, {"0.5", 4}, {"+Inf", 5}}, 1.0, 5)},
      {"a bound that is not a number", histogram(name, "", {{"x", 1}, {"+Inf", 1}}, 1.0, 1)},
      {"no sum", name + "_bucket{le=\"+Inf\"} 1\n" + name + "_count 1\n"},
      {"a NaN count", histogram(name, "", {{"0.3", NAN}, {"+Inf", 1}}, 1.0, 1)},
      {"no +Inf and no count", name + "_bucket{le=\"0.3\"} 1\n" + name + "_sum 1\n"},
      {"one bad set spoils the sum", histogram(name, "engine=\"0\"", {{"0.3", 1}, {"+Inf", 1}}, 1.0, 1) +
                                         histogram(name, "engine=\"1\"", {{"0.3", 2}, {"+Inf", 1}}, 1.0, 1)},
  };
  for (const auto& [what, page] : cases) EXPECT_FALSE(snap(page).get(Hist::e2e)) << what;
  // A missing +Inf bucket is stood for by the count.
  const auto s = snap(name + "_bucket{le=\"0.3\"} 1\n" + name + "_sum 1\n" + name + "_count 3\n");
  ASSERT_TRUE(s.get(Hist::e2e));
  EXPECT_EQ(s.get(Hist::e2e)->buckets, (std::vector<BucketCount>{{0.3, 1.0}, {kInf, 3.0}}));
}

TEST(EngineSnapshot, PagesThatAreNotMetricsText) {
  const auto html = read_page("<html><body>Not Found</body></html>", "m");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().text(), "line 1: an HTML or XML page, not metrics text");
}

// ---------------------------------------------------------------------------
// A point's figures.

std::string counters_page(double prompt, double generation, double success, double preemptions, double queries,
                          double hits) {
  return "vllm:prompt_tokens_total{model_name=\"m\"} " + std::to_string(prompt) +
         "\nvllm:generation_tokens_total{model_name=\"m\"} " + std::to_string(generation) +
         "\nvllm:request_success_total{finished_reason=\"stop\",model_name=\"m\"} " + std::to_string(success) +
         "\nvllm:num_preemptions_total{model_name=\"m\"} " + std::to_string(preemptions) +
         "\nvllm:prefix_cache_queries_total{model_name=\"m\"} " + std::to_string(queries) +
         "\nvllm:prefix_cache_hits_total{model_name=\"m\"} " + std::to_string(hits) + "\n";
}

std::string gauges_page(double running, double waiting, double kv) {
  return "vllm:num_requests_running{model_name=\"m\"} " + std::to_string(running) +
         "\nvllm:num_requests_waiting{model_name=\"m\"} " + std::to_string(waiting) +
         "\nvllm:kv_cache_usage_perc{model_name=\"m\"} " + std::to_string(kv) + "\n";
}

TEST(EnginePoint, SamplesCountersAndSplit) {
  const auto queue = [](double count, double sum) {
    return histogram("vllm:request_queue_time_seconds", "model_name=\"m\"", {{"0.3", count}, {"+Inf", count}}, sum,
                     count);
  };
  const auto prefill = [](double count, double sum) {
    return histogram("vllm:request_prefill_time_seconds", "model_name=\"m\"", {{"0.3", count}, {"+Inf", count}}, sum,
                     count);
  };
  PointScrapes scrapes;
  scrapes.add(1000.0, snap(counters_page(1000, 500, 10, 1, 100, 20) + gauges_page(10, 0, 0.1) + queue(10, 1.0) +
                           prefill(10, 0.5)));
  scrapes.add(3000.0, std::nullopt);  // a failed scrape in between
  scrapes.add(5000.0, snap(gauges_page(20, 5, 0.2)));
  scrapes.add(7000.0, snap(counters_page(7000, 3500, 70, 1, 1100, 270) + gauges_page(30, 10, 0.6) + queue(70, 4.0) +
                           prefill(70, 2.3)));
  EXPECT_EQ(scrapes.samples().size(), 3u);
  const auto f = point_figures(scrapes, summary_of({{"mean_ttft_ms", 120.0}, {"completed", 60}}));
  EXPECT_EQ(f.scrapes, 4u);
  EXPECT_EQ(f.failed_scrapes, 1u);
  EXPECT_EQ(f.running, (Spread{20.0, 30.0}));
  EXPECT_EQ(f.waiting, (Spread{5.0, 10.0}));
  ASSERT_TRUE(f.kv_usage);
  EXPECT_DOUBLE_EQ(f.kv_usage->mean, 0.3);
  EXPECT_DOUBLE_EQ(f.kv_usage->max, 0.6);
  EXPECT_DOUBLE_EQ(*f.prompt_tokens_per_s, 1000.0);  // 6000 tokens over the 6 s from first to last scrape
  EXPECT_DOUBLE_EQ(*f.generation_tokens_per_s, 500.0);
  EXPECT_EQ(f.completed, 60u);
  EXPECT_EQ(f.harness_completed, 60u);
  EXPECT_EQ(f.preemptions, 0u);  // exposed and unchanged: 0, not absent
  EXPECT_DOUBLE_EQ(*f.prefix_cache_hit_rate, 0.25);
  EXPECT_DOUBLE_EQ(*f.ttft_split.queue_ms, 50.0);
  EXPECT_DOUBLE_EQ(*f.ttft_split.prefill_ms, 30.0);
  EXPECT_EQ(f.ttft_split.client_ms, 120.0);
  EXPECT_FALSE(f.ttft_split.server_ms);  // no TTFT histogram on the page
  EXPECT_FALSE(f.ttft_split.outside_ms);
  EXPECT_FALSE(f.get(Hist::ttft));
}

TEST(EnginePoint, FiguresLeftAbsentNeverZero) {
  struct Case {
    const char* what;
    std::string start;
    std::string end;
  };
  const std::string itl_old = histogram("vllm:time_per_output_token_seconds", "", {{"0.01", 1}, {"+Inf", 2}}, 0.1, 2);
  const std::string itl_new = histogram("vllm:inter_token_latency_seconds", "", {{"0.01", 3}, {"+Inf", 3}}, 0.01, 3);
  const Case cases[] = {
      {"names not exposed", gauges_page(1, 1, 0.1), gauges_page(1, 1, 0.1)},
      {"counters reset (engine restarted)", counters_page(1000, 500, 10, 5, 100, 20) + itl_new,
       counters_page(10, 5, 1, 0, 1, 0) +
           // fewer observations, though a larger sum
           histogram("vllm:inter_token_latency_seconds", "", {{"0.01", 1}, {"+Inf", 1}}, 5.0, 1)},
      {"a name read at the start and another at the end", itl_old, itl_new},
  };
  for (const auto& c : cases) {
    PointScrapes scrapes;
    scrapes.add(0.0, snap(c.start));
    scrapes.add(1000.0, snap(c.end));
    const auto f = point_figures(scrapes, summary_of({{"completed", 3}}));
    EXPECT_FALSE(f.preemptions) << c.what;
    EXPECT_FALSE(f.completed) << c.what;
    EXPECT_FALSE(f.prefix_cache_hit_rate) << c.what;
    EXPECT_FALSE(f.prompt_tokens_per_s) << c.what;
    EXPECT_FALSE(f.get(Hist::itl)) << c.what;
    const auto j = engine_json(f);
    EXPECT_TRUE(j["preemptions"].is_null() && j["completed"].is_null() && j["histograms"]["itl"].is_null() &&
                j["prefix_cache_hit_rate"].is_null())
        << c.what;
    EXPECT_EQ(j["harness_completed"], 3) << c.what;
  }
  // The end scrape failed: no differences, but the samples stand.
  PointScrapes cut;
  cut.add(0.0, snap(counters_page(1, 1, 1, 1, 1, 1) + gauges_page(4, 2, 0.5)));
  cut.add(1000.0, std::nullopt);
  const auto f = point_figures(cut, summary_of({}));
  EXPECT_FALSE(f.preemptions);
  EXPECT_EQ(f.running, (Spread{4.0, 4.0}));
  EXPECT_EQ(f.failed_scrapes, 1u);
}

TEST(EnginePoint, RecordsObject) {
  EngineFigures f;
  HistogramFigures ttft;
  ttft.count = 600;
  ttft.mean_ms = 412.5;
  ttft.p50 = Quantile{350.0, 250.0, 500.0};
  ttft.p90 = Quantile{750.0, 500.0, 1000.0};
  ttft.p99 = Quantile{2560000.0, 2560000.0, std::nullopt};
  f.histograms[static_cast<std::size_t>(Hist::ttft)] = ttft;
  HistogramFigures none;  // exposed, nothing observed in the point
  f.histograms[static_cast<std::size_t>(Hist::queue)] = none;
  HistogramFigures prefill;  // all in the lowest bucket
  prefill.count = 600;
  prefill.mean_ms = 8.5;
  prefill.p50 = Quantile{150.0, 0.0, 300.0};
  prefill.p90 = Quantile{270.0, 0.0, 300.0};
  prefill.p99 = Quantile{297.0, 0.0, 300.0};
  f.histograms[static_cast<std::size_t>(Hist::prefill)] = prefill;
  f.running = Spread{31.5, 32.0};
  f.kv_usage = Spread{0.25, 0.5};
  f.preemptions = 0;
  f.completed = 598;
  f.harness_completed = 600;
  f.generation_tokens_per_s = 1520.0;
  f.ttft_split = {500.0, 412.5, 87.5, std::nullopt, std::nullopt};
  f.scrapes = 40;
  f.failed_scrapes = 1;
  f.diagnosis = "why";
  EXPECT_EQ(
      protocol::to_compact(engine_json(f)),
      R"({"completed":598,"diagnosis":"why","failed_scrapes":1,"generation_tokens_per_s":1520.0,)"
      R"("harness_completed":600,"histograms":{"decode":null,"e2e":null,"itl":null,)"
      R"("prefill":{"count":600,"mean_ms":8.5,"p50_bucket_ms":[0.0,300.0],"p50_ms":150.0,)"
      R"("p90_bucket_ms":[0.0,300.0],"p90_ms":270.0,"p99_bucket_ms":[0.0,300.0],"p99_ms":297.0},)"
      R"("queue":{"count":0,"mean_ms":null,"p50_bucket_ms":null,"p50_ms":null,"p90_bucket_ms":null,)"
      R"("p90_ms":null,"p99_bucket_ms":null,"p99_ms":null},)"
      R"("ttft":{"count":600,"mean_ms":412.5,"p50_bucket_ms":[250.0,500.0],"p50_ms":350.0,)"
      R"("p90_bucket_ms":[500.0,1000.0],"p90_ms":750.0,"p99_bucket_ms":[2560000.0,null],"p99_ms":2560000.0}},)"
      R"("kv_usage":{"max":0.5,"mean":0.25},"preemptions":0,"prefix_cache_hit_rate":null,"prompt_tokens_per_s":null,)"
      R"("running":{"max":32.0,"mean":31.5},"scrapes":40,)"
      R"("ttft_split":{"client_ms":500.0,"outside_ms":87.5,"prefill_ms":null,"queue_ms":null,"server_ms":412.5},)"
      R"("waiting":null})");
  EXPECT_EQ(note_line(f),
            "engine: TTFT p99 over 2560000 ms, prefill p99 at most 300 ms; running 31.5 (max 32); KV 25 % (max 50 %); "
            "0 preemptions; "
            "1520 generated tokens/s; 598 completed (harness 600); 1 of 40 scrapes failed");
  EngineFigures empty;
  empty.scrapes = empty.failed_scrapes = 3;
  EXPECT_EQ(note_line(empty), "engine: no figures (3 of 3 scrapes failed)");
  empty.failed_scrapes = 0;
  EXPECT_EQ(note_line(empty), "engine: no figures (its metrics page carries none of the known names)");
}

TEST(EngineNames, OneTableCoversEveryFigure) {
  // Each figure has at least one name, and names are unique.
  std::vector<std::string_view> seen;
  std::array<bool, kHistCount> hists{};
  std::array<bool, kGaugeCount> gauges{};
  std::array<bool, kCounterCount> counters{};
  for (const auto& n : metric_names()) {
    EXPECT_EQ(std::count(seen.begin(), seen.end(), n.name), 0) << n.name;
    seen.push_back(n.name);
    if (const auto* h = std::get_if<Hist>(&n.figure)) hists[static_cast<std::size_t>(*h)] = true;
    if (const auto* g = std::get_if<Gauge>(&n.figure)) gauges[static_cast<std::size_t>(*g)] = true;
    if (const auto* c = std::get_if<Counter>(&n.figure)) {
      counters[static_cast<std::size_t>(*c)] = true;
      EXPECT_TRUE(n.name.ends_with("_total")) << n.name;
    }
  }
  EXPECT_TRUE(std::all_of(hists.begin(), hists.end(), [](bool b) { return b; }));
  EXPECT_TRUE(std::all_of(gauges.begin(), gauges.end(), [](bool b) { return b; }));
  EXPECT_TRUE(std::all_of(counters.begin(), counters.end(), [](bool b) { return b; }));
}

}  // namespace
