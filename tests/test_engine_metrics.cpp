/*
 * Checks the engine-metrics reader and its figures against pages built as text. read_page turns a
 * Prometheus-style metrics page into a Snapshot for one model. PointScrapes collects timed
 * snapshots over a benchmark point, with a failed scrape added as nullopt. point_figures turns
 * them, with the harness summary and optional per-request answer timings, into EngineFigures,
 * which are checked directly, through engine_json or through the one-line note_line text. Pages
 * follow vLLM, SGLang and llama.cpp naming, and quantile and quantile_text are also tested on
 * their own.
 */
#include "engine_metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "protocol.hpp"
#include "support/summaries.hpp"

namespace {

using namespace bench;
using namespace bench::engine_metrics;
using bench::testing::summary_of;

// Upper bound of the catch-all bucket in BucketCount lists, the parsed form of the "+Inf" le
// label.
constexpr double kInf = std::numeric_limits<double>::infinity();

// A histogram's lines for one label set: bounds with their cumulative counts
// (the last bound is +Inf), sum and count.
std::string histogram(const std::string& name, const std::string& labels,
                      const std::vector<std::pair<std::string, double>>& buckets, double sum, double count) {
  // An empty label set puts le alone in the braces, e.g. name_bucket{le="0.1"}; otherwise le
  // follows the given labels after a comma.
  const std::string sep = labels.empty() ? "" : ",";
  std::string out;
  for (const auto& [le, c] : buckets) {
    // Counts are written as given, cumulative and unchecked, so the malformed cases can pass
    // falling or NaN counts. std::to_string writes six decimals, e.g. 3 becomes 3.000000.
    out += name + "_bucket{" + labels + sep + "le=\"" + le + "\"} " + std::to_string(c) + "\n";
  }
  // Sum and count lines carry braces only when there are labels, so an unlabelled histogram writes
  // name_sum 1.000000 with no braces at all.
  const std::string braces = labels.empty() ? "" : "{" + labels + "}";
  out += name + "_sum" + braces + " " + std::to_string(sum) + "\n";
  out += name + "_count" + braces + " " + std::to_string(count) + "\n";
  return out;
}

// Parses a page for the given model, defaulting to "m", the model_name most pages here use. A
// parse failure is recorded as a test failure with the reader's error text, and an empty Snapshot
// is returned so the test goes on. The error is streamed only when the check fails, so it is never
// read on success.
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
  // Start scrape: engine 0 has already seen 3 requests and engine 1 none, so only the differences
  // to the end scrape count.
  const std::string start =
      "# TYPE " + name + " histogram\n" +
      histogram(name, "engine=\"0\",model_name=\"m\"",
                {{"0.1", 1}, {"0.25", 2}, {"0.5", 2}, {"1.0", 3}, {"2.5", 3}, {"+Inf", 3}}, 1.0, 3) +
      histogram(name, "engine=\"1\",model_name=\"m\"",
                {{"0.1", 0}, {"0.25", 0}, {"0.5", 0}, {"1.0", 0}, {"2.5", 0}, {"+Inf", 0}}, 0.0, 0);
  // End scrape. Subtracting the start and adding both engines bucket by bucket gives 10, 30, 80,
  // 95, 100, 100, with a sum of (21 − 1) + 25 = 45 s.
  const std::string end =
      "# TYPE " + name + " histogram\n" +
      histogram(name, "engine=\"0\",model_name=\"m\"",
                {{"0.1", 5}, {"0.25", 12}, {"0.5", 42}, {"1.0", 48}, {"2.5", 53}, {"+Inf", 53}}, 21.0, 53) +
      histogram(name, "engine=\"1\",model_name=\"m\"",
                {{"0.1", 6}, {"0.25", 20}, {"0.5", 40}, {"1.0", 50}, {"2.5", 50}, {"+Inf", 50}}, 25.0, 50);

  PointScrapes scrapes;
  scrapes.add(0.0, snap(start));
  // Scrape times are in milliseconds.
  scrapes.add(75000.0, snap(end));
  // The summary's mean_ttft_ms of 480 is the client-side TTFT; the histogram gives the server
  // side.
  const auto f = point_figures(scrapes, summary_of({{"mean_ttft_ms", 480.0}, {"completed", 100}}));
  const auto& h = f.get(Hist::ttft);
  ASSERT_TRUE(h);
  // The count is the summed difference 53 + 50 − 3 = 100.
  EXPECT_EQ(h->count, 100u);
  // Mean from the sum and count differences: 45 s ÷ 100 = 450 ms.
  EXPECT_DOUBLE_EQ(*h->mean_ms, 450.0);
  // Each quantile holds the interpolated value and the lower and upper bounds of its bucket, all
  // in ms.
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
  // The server share is the histogram mean. The rest of the client's 480 ms, 30 ms, is counted
  // outside the engine.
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
  // The rank is q × total. Rank 50 of 100 lands exactly on the 0.5 s count: 0 + 0.5 × 50 / 50 =
  // 500 ms from a lower edge of 0. Rank 90 meets the 1 s bucket's top. Rank 99 falls past the last
  // finite bound and gives that bound with no upper edge. With a first bound of 0, rank 5 of 10 is
  // met there and all three values are 0. Zero-count buckets are passed over: rank 2 of 4 gives
  // 0.5 + 0.5 × 2 / 4 = 0.75 s.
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

// A quantile whose bucket is too coarse is shown as the bucket's bound; the
// interpolated value stays in the records beside its bucket.
TEST(EngineHistograms, CoarseBucketsShowTheirBound) {
  // Each case renders a quantile beside the histogram's mean, when there is one, and gives the
  // text expected.
  struct Case {
    const char* what;
    Quantile q;
    std::optional<double> mean_ms;
    const char* want;
  };
  // A value inside a 250 ms wide bucket is shown as is. The lowest bucket from 0, a bucket wider
  // than the value, and a bucket far above the mean are shown as ≤ their upper bound. With no
  // mean, the same 300..500 bucket shows its value. The +Inf bucket shows "over" its lower bound.
  const Case cases[] = {
      {"inside a narrow bucket", {420.0, 250.0, 500.0}, 300.0, "420 ms"},
      {"the lowest bucket, from 0", {297.0, 0.0, 300.0}, 0.16, "\u2264 300 ms"},
      {"a bucket wider than the value", {550.0, 100.0, 1000.0}, 400.0, "\u2264 1000 ms"},
      {"the mean below the bucket", {400.0, 300.0, 500.0}, 8.2, "\u2264 500 ms"},
      {"no mean: the width alone", {400.0, 300.0, 500.0}, std::nullopt, "400 ms"},
      {"the +Inf bucket", {10000.0, 10000.0, std::nullopt}, 20.0, "over 10000 ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(quantile_text(c.q, c.mean_ms), c.want) << c.what;

  // A c=1 point: 98 requests queue for 0.2 ms and 2 for 0.4 s. The p99 falls
  // in the 0.3 to 0.5 s bucket, 400 ms by interpolation, while the mean is 8.2 ms.
  const auto page = [](double fast, double slow) {
    // Fast requests land in the 0.3 s bucket at 0.2 ms each, and slow ones in the 0.3..0.5 s
    // bucket at 0.4 s each.
    return "# TYPE vllm:request_queue_time_seconds histogram\n" +
           histogram("vllm:request_queue_time_seconds", "model_name=\"m\"",
                     {{"0.3", fast}, {"0.5", fast + slow}, {"+Inf", fast + slow}}, fast * 0.0002 + slow * 0.4,
                     fast + slow);
  };
  PointScrapes scrapes;
  scrapes.add(0.0, snap(page(0, 0)));
  // Over the point: 98 fast and 2 slow. Rank 99 lies between 98 and 100 in the 0.3..0.5 s bucket:
  // 0.3 + 0.2 × 1 / 2 = 0.4 s. The mean is (98 × 0.0002 + 2 × 0.4) s ÷ 100 = 8.196 ms.
  scrapes.add(1000.0, snap(page(98, 2)));
  const auto f = point_figures(scrapes, summary_of({{"completed", 100}}));
  const auto& queue = f.get(Hist::queue);
  ASSERT_TRUE(queue && queue->p99);
  EXPECT_EQ(*queue->p99, (Quantile{400.0, 300.0, 500.0}));
  EXPECT_NEAR(*queue->mean_ms, 8.196, 1e-9);
  // The note shows the bound because the 8.196 ms mean lies far below the bucket. The JSON keeps
  // both the bucket and the interpolated 400 ms.
  EXPECT_NE(note_line(f).find("queue p99 \u2264 500 ms"), std::string::npos) << note_line(f);
  const Json json = engine_json(f);
  EXPECT_EQ(json["histograms"]["queue"]["p99_bucket_ms"], Json::array({300.0, 500.0}));
  EXPECT_DOUBLE_EQ(json["histograms"]["queue"]["p99_ms"].get<double>(), 400.0);
}

// ---------------------------------------------------------------------------
// Reading a page.

TEST(EngineSnapshot, SumsLabelSetsAndSpreadsKvUsage) {
  // Two engines for one model; the success counter is split further by finished_reason.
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
  // Count-like gauges add across sets: 10 + 22 running and 3 + 4 waiting.
  EXPECT_EQ(s.get(Gauge::running)->sum, 32.0);
  EXPECT_EQ(s.get(Gauge::waiting)->sum, 7.0);
  // KV usage is not added but spread: the mean of 0.3 and 0.5, with its max.
  EXPECT_DOUBLE_EQ(s.get(Gauge::kv_usage)->mean, 0.4);
  EXPECT_EQ(s.get(Gauge::kv_usage)->max, 0.5);
  // The success counter sums every set, whatever the reason: 40 + 2 + 38 = 80.
  EXPECT_EQ(s.get(Counter::completed), 80.0);
  // A gauge sample keeps the given time with running, waiting, and the KV usage mean and max.
  const auto sample = gauges_of(s, 1234.5);
  EXPECT_EQ(sample, (GaugeSample{1234.5, 32.0, 7.0, s.get(Gauge::kv_usage)->mean, 0.5}));
  // The compact JSON sorts its keys and writes only the KV mean.
  EXPECT_EQ(protocol::to_compact(sample_members(sample)),
            R"({"kv_usage":0.4,"running":32.0,"t_ms":1234.5,"waiting":7.0})");
}

TEST(EngineSnapshot, HistogramSetsWithDifferentBoundsAddOnTheBoundsTheyShare) {
  const std::string name = "vllm:request_queue_time_seconds";
  // Engine 0 has bounds 0.3 and 0.5, engine 1 has 0.5 and 1.0, and both have +Inf.
  const auto s = snap(histogram(name, "engine=\"0\"", {{"0.3", 1}, {"0.5", 2}, {"+Inf", 4}}, 1.0, 4) +
                      histogram(name, "engine=\"1\"", {{"0.5", 3}, {"1.0", 5}, {"+Inf", 6}}, 2.0, 6));
  const auto& h = s.get(Hist::queue);
  ASSERT_TRUE(h);
  // Only shared bounds survive: 0.5 gets 2 + 3 = 5 and +Inf gets 4 + 6 = 10, while 0.3 and 1.0 are
  // dropped.
  EXPECT_EQ(h->buckets, (std::vector<BucketCount>{{0.5, 5.0}, {kInf, 10.0}}));
  EXPECT_EQ(h->sum, 3.0);
  EXPECT_EQ(h->count, 10.0);
}

TEST(EngineSnapshot, NewerNamesBeforeOlderAndOtherEngines) {
  // The same ITL figure under its older and newer vLLM names.
  const std::string itl_old = histogram("vllm:time_per_output_token_seconds", "", {{"0.01", 1}, {"+Inf", 2}}, 0.1, 2);
  const std::string itl_new = histogram("vllm:inter_token_latency_seconds", "", {{"0.01", 3}, {"+Inf", 3}}, 0.01, 3);
  struct Case {
    const char* what;
    std::string page;
    std::string_view kv_name;
    std::optional<double> kv;
    std::string_view itl_name;
  };
  // Older names are read when alone. When both appear, the newer one wins for both KV usage and
  // ITL. SGLang is read under its own names, and a page with no known name leaves the names empty.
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
    // gauge_names and hist_names record which name each figure was read from, indexed by the
    // enum's value.
    EXPECT_EQ(s.gauge_names[static_cast<std::size_t>(Gauge::kv_usage)], c.kv_name) << c.what;
    EXPECT_EQ(s.get(Gauge::kv_usage) ? std::optional(s.get(Gauge::kv_usage)->mean) : std::nullopt, c.kv) << c.what;
    EXPECT_EQ(s.hist_names[static_cast<std::size_t>(Hist::itl)], c.itl_name) << c.what;
    // In these cases a known name is on the page exactly when KV usage was read, so any() can be
    // checked against it.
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
  // SGLang's running and queue counts map to running and waiting. Its counters, written in
  // exponent form such as 8.128902e+06, are read as plain numbers.
  EXPECT_EQ(s.get(Gauge::running)->sum, 162.0);
  EXPECT_EQ(s.get(Gauge::waiting)->sum, 2826.0);
  EXPECT_EQ(s.get(Counter::preemptions), 4.0);
  EXPECT_EQ(s.get(Counter::prompt_tokens), 8128902.0);
  EXPECT_EQ(s.get(Counter::generation_tokens), 7557572.0);
  EXPECT_TRUE(s.get(Hist::ttft) && s.get(Hist::queue) && s.get(Hist::e2e));
  // Figures SGLang has no name for stay absent rather than zero.
  EXPECT_FALSE(s.get(Hist::prefill) || s.get(Hist::decode) || s.get(Counter::completed) || s.get(Counter::prefix_hits));
}

TEST(EngineSnapshot, CountersDeclaredWithAndWithoutTotal) {
  // A counter is read under its bare name or with _total, whichever the TYPE line declares, and an
  // undeclared _total sample is still taken. An undeclared bare name, a name declared as a gauge,
  // or a NaN value gives no figure.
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
  // The job's model picks its own sets out of several. Sets without model_name are kept and added
  // (10 + 5 = 15). A page naming one model is read even under another name. A page naming two
  // models across different metrics counts as several, so model b finds no running figure.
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
  // Each case breaks one rule. Cumulative counts must not fall, bounds must parse as numbers, a
  // sum is needed, counts must be numbers, and a histogram needs either a +Inf bucket or a count.
  // In the last case engine 1 alone falls from 2 to 1, yet the whole summed histogram is dropped.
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
  // With no +Inf bucket, the count of 3 becomes the +Inf bucket.
  ASSERT_TRUE(s.get(Hist::e2e));
  EXPECT_EQ(s.get(Hist::e2e)->buckets, (std::vector<BucketCount>{{0.3, 1.0}, {kInf, 3.0}}));
}

TEST(EngineSnapshot, PagesThatAreNotMetricsText) {
  // A page starting with markup is refused with an error naming its first line.
  const auto html = read_page("<html><body>Not Found</body></html>", "m");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().text(), "line 1: an HTML or XML page, not metrics text");
}

// ---------------------------------------------------------------------------
// A point's figures.

std::string counters_page(double prompt, double generation, double success, double preemptions, double queries,
                          double hits) {
  // Six vLLM counters for model m; the success counter carries a finished_reason label.
  return "vllm:prompt_tokens_total{model_name=\"m\"} " + std::to_string(prompt) +
         "\nvllm:generation_tokens_total{model_name=\"m\"} " + std::to_string(generation) +
         "\nvllm:request_success_total{finished_reason=\"stop\",model_name=\"m\"} " + std::to_string(success) +
         "\nvllm:num_preemptions_total{model_name=\"m\"} " + std::to_string(preemptions) +
         "\nvllm:prefix_cache_queries_total{model_name=\"m\"} " + std::to_string(queries) +
         "\nvllm:prefix_cache_hits_total{model_name=\"m\"} " + std::to_string(hits) + "\n";
}

// Running, waiting and KV usage gauges for model m.
std::string gauges_page(double running, double waiting, double kv) {
  return "vllm:num_requests_running{model_name=\"m\"} " + std::to_string(running) +
         "\nvllm:num_requests_waiting{model_name=\"m\"} " + std::to_string(waiting) +
         "\nvllm:kv_cache_usage_perc{model_name=\"m\"} " + std::to_string(kv) + "\n";
}

TEST(EnginePoint, SamplesCountersAndSplit) {
  // Queue and prefill histograms with every observation in the 0.3 s bucket; only their counts and
  // sums matter for the means checked here.
  const auto queue = [](double count, double sum) {
    return histogram("vllm:request_queue_time_seconds", "model_name=\"m\"", {{"0.3", count}, {"+Inf", count}}, sum,
                     count);
  };
  const auto prefill = [](double count, double sum) {
    return histogram("vllm:request_prefill_time_seconds", "model_name=\"m\"", {{"0.3", count}, {"+Inf", count}}, sum,
                     count);
  };
  PointScrapes scrapes;
  // First scrape at 1 s: counters, gauges and both histograms.
  scrapes.add(1000.0, snap(counters_page(1000, 500, 10, 1, 100, 20) + gauges_page(10, 0, 0.1) + queue(10, 1.0) +
                           prefill(10, 0.5)));
  scrapes.add(3000.0, std::nullopt);  // a failed scrape in between
  // A gauge-only read in the middle feeds the gauge means and peaks but no counter difference.
  scrapes.add(5000.0, snap(gauges_page(20, 5, 0.2)));
  // Last scrape, 6 s after the first.
  scrapes.add(7000.0, snap(counters_page(7000, 3500, 70, 1, 1100, 270) + gauges_page(30, 10, 0.6) + queue(70, 4.0) +
                           prefill(70, 2.3)));
  // Only the three successful reads are kept as samples.
  EXPECT_EQ(scrapes.samples().size(), 3u);
  const auto f = point_figures(scrapes, summary_of({{"mean_ttft_ms", 120.0}, {"completed", 60}}));
  // Failed scrapes still count toward the scrape total.
  EXPECT_EQ(f.scrapes, 4u);
  EXPECT_EQ(f.failed_scrapes, 1u);
  // Means from the read between the edges, peaks from every read.
  EXPECT_EQ(f.running, (Spread{20.0, 30.0}));
  EXPECT_EQ(f.waiting, (Spread{5.0, 10.0}));
  ASSERT_TRUE(f.kv_usage);
  // KV likewise: 0.2 from the middle read, with a max of 0.6 from the last.
  EXPECT_DOUBLE_EQ(f.kv_usage->mean, 0.2);
  EXPECT_DOUBLE_EQ(f.kv_usage->max, 0.6);
  EXPECT_DOUBLE_EQ(*f.prompt_tokens_per_s, 1000.0);  // 6000 tokens over the 6 s from first to last scrape
  EXPECT_DOUBLE_EQ(*f.generation_tokens_per_s, 500.0);
  // Completed is the success difference 70 − 10; harness_completed comes from the summary.
  EXPECT_EQ(f.completed, 60u);
  EXPECT_EQ(f.harness_completed, 60u);
  EXPECT_EQ(f.preemptions, 0u);  // exposed and unchanged: 0, not absent
  // Hits over queries between the first and last reads: (270 − 20) ÷ (1100 − 100) = 0.25.
  EXPECT_DOUBLE_EQ(*f.prefix_cache_hit_rate, 0.25);
  // Queue wait per request: (4.0 − 1.0) s ÷ (70 − 10) = 50 ms. Prefill: (2.3 − 0.5) s ÷ 60 = 30
  // ms.
  EXPECT_DOUBLE_EQ(*f.ttft_split.queue_ms, 50.0);
  EXPECT_DOUBLE_EQ(*f.ttft_split.prefill_ms, 30.0);
  // The client TTFT is the summary's mean_ttft_ms, kept even when server_ms cannot be found.
  EXPECT_EQ(f.ttft_split.client_ms, 120.0);
  EXPECT_FALSE(f.ttft_split.server_ms);  // no TTFT histogram on the page
  EXPECT_FALSE(f.ttft_split.outside_ms);
  EXPECT_FALSE(f.get(Hist::ttft));
}

// A gauge's mean covers the time the load was on: the idle reads before the
// first request and after the last are left out, and each read inside counts
// for the time it stands for. Peaks still come from every read.
TEST(EnginePoint, GaugeMeansOverTheLoad) {
  struct Read {
    double t_ms;
    double running;
  };
  // LoadWindow gives the start and end of the load in ms; without one, the first and last reads
  // act as edges.
  struct Case {
    const char* what;
    std::vector<Read> reads;
    std::optional<LoadWindow> load;
    Spread want;
  };
  // With the window 500..4500, the four reads at 32 fill it, so the mean is 32 and the idle edges
  // only count toward the peak. With no window the result is the same, since the reads between the
  // edges are taken. A single read inside a window is the mean by itself.
  const Case cases[] = {
      {"idle, 32 four times, idle",
       {{0, 0}, {1000, 32}, {2000, 32}, {3000, 32}, {4000, 32}, {5000, 0}},
       LoadWindow{500, 4500},
       {32.0, 32.0}},
      {"no window: the reads between the edges",
       {{0, 0}, {1000, 32}, {2000, 32}, {3000, 32}, {4000, 32}, {5000, 0}},
       std::nullopt,
       {32.0, 32.0}},
      // 8 stands for 500..1500 (1 s), 32 for 1500..3500 (2 s): (8 × 1 + 32 × 2) ÷ 3 = 24.
      {"weighted by the time each read stands for",
       {{0, 0}, {1000, 8}, {2000, 32}, {4000, 0}},
       LoadWindow{500, 3500},
       {24.0, 32.0}},
      {"one read inside gives the mean", {{0, 0}, {800, 5}, {2000, 0}}, LoadWindow{100, 1900}, {5.0, 5.0}},
      // A point shorter than the interval: only its edges were read.
      {"no read inside: the reads there are", {{0, 2}, {1000, 4}}, LoadWindow{100, 900}, {3.0, 4.0}},
  };
  for (const auto& c : cases) {
    PointScrapes scrapes;
    // Each read varies only in running; waiting and KV are held fixed.
    for (const auto& r : c.reads) scrapes.add(r.t_ms, snap(gauges_page(r.running, 0, 0.5)));
    // The load window is set before point_figures reads the scrapes.
    if (c.load) scrapes.set_load(*c.load);
    const auto f = point_figures(scrapes, summary_of({}));
    EXPECT_EQ(f.running, c.want) << c.what;
  }
}

TEST(EnginePoint, FiguresLeftAbsentNeverZero) {
  struct Case {
    const char* what;
    std::string start;
    std::string end;
  };
  const std::string itl_old = histogram("vllm:time_per_output_token_seconds", "", {{"0.01", 1}, {"+Inf", 2}}, 0.1, 2);
  const std::string itl_new = histogram("vllm:inter_token_latency_seconds", "", {{"0.01", 3}, {"+Inf", 3}}, 0.01, 3);
  // Each case leaves every difference-based figure without a value. In the first, the names were
  // never exposed. In the second, all counters fell between the reads, and so did the ITL count
  // even though its sum rose. In the third, ITL is read under the old name at the start and the
  // new one at the end, and the two are not subtracted.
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
    // The JSON writes each absent figure as null, not 0.
    EXPECT_TRUE(j["preemptions"].is_null() && j["completed"].is_null() && j["histograms"]["itl"].is_null() &&
                j["prefix_cache_hit_rate"].is_null())
        << c.what;
    // The harness count comes from the summary and is kept in every case.
    EXPECT_EQ(j["harness_completed"], 3) << c.what;
  }
  // The end scrape failed: no differences, but the samples stand.
  PointScrapes cut;
  // A start read with counters and gauges, then a failed end scrape.
  cut.add(0.0, snap(counters_page(1, 1, 1, 1, 1, 1) + gauges_page(4, 2, 0.5)));
  cut.add(1000.0, std::nullopt);
  const auto f = point_figures(cut, summary_of({}));
  EXPECT_FALSE(f.preemptions);
  // The single gauge read still gives its mean and peak.
  EXPECT_EQ(f.running, (Spread{4.0, 4.0}));
  EXPECT_EQ(f.failed_scrapes, 1u);
}

TEST(EnginePoint, RecordsObject) {
  // Figures set by hand, to pin the JSON layout and the note text.
  EngineFigures f;
  HistogramFigures ttft;
  ttft.count = 600;
  ttft.mean_ms = 412.5;
  ttft.p50 = Quantile{350.0, 250.0, 500.0};
  ttft.p90 = Quantile{750.0, 500.0, 1000.0};
  // A p99 in the +Inf bucket has a lower edge only, with no upper edge.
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
  // Client 500, server 412.5 and outside 87.5 ms; the other two parts are left unset.
  f.ttft_split = {500.0, 412.5, 87.5, std::nullopt, std::nullopt};
  f.scrapes = 40;
  f.failed_scrapes = 1;
  f.diagnosis = "why";
  // Keys come out sorted. Unset histograms are null. One exposed with count 0 writes nulls for its
  // mean and quantiles. A missing upper edge is null inside its bucket pair.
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
  // TTFT and prefill p99s are named by their bounds: over the lower edge for +Inf, and ≤ 300 ms
  // for the lowest bucket. The queue histogram with no observations is left out, KV is shown in
  // percent, and unset figures are skipped.
  EXPECT_EQ(note_line(f),
            "engine: TTFT p99 over 2560000 ms, prefill p99 ≤ 300 ms; running 31.5 (max 32); KV 25 % (max 50 %); "
            "0 preemptions; "
            "1520 generated tokens/s; 598 completed (harness 600); 1 of 40 scrapes failed");
  EngineFigures empty;
  // With no figures, the note gives the reason: failed scrapes when there were any, otherwise that
  // the page had no known names.
  empty.scrapes = empty.failed_scrapes = 3;
  EXPECT_EQ(note_line(empty), "engine: no figures (3 of 3 scrapes failed)");
  empty.failed_scrapes = 0;
  EXPECT_EQ(note_line(empty), "engine: no figures (its metrics page carries none of the known names)");
}

// ---------------------------------------------------------------------------
// llama.cpp: counters and gauges only, written with six significant digits.

// llama.cpp's page as its server writes it: every value through a C++
// stream's default format, so 1234567 comes out as 1.23457e+06.
struct LlamaPage {
  // Counter totals written at each read. busy is only ever written divided by decodes, as a
  // running mean per decode call.
  double prompt = 0, cached = 0, prompt_s = 0, predicted = 0, predicted_s = 0, decodes = 0, busy = 0;
  // processing and deferred are the two request gauges, read as running and waiting.
  double processing = 0, deferred = 0;
  [[nodiscard]] std::string text() const {
    // Default stream formatting keeps six significant digits, so large values lose their low
    // digits.
    std::ostringstream o;
    // Each metric gets a HELP line, a TYPE line and one unlabelled sample line.
    const auto item = [&](const char* name, const char* type, double v) {
      o << "# HELP llamacpp:" << name << " help\n# TYPE llamacpp:" << name << " " << type << "\nllamacpp:" << name
        << " " << v << "\n";
    };
    item("prompt_tokens_total", "counter", prompt);
    item("prompt_tokens_cached_total", "counter", cached);
    item("prompt_seconds_total", "counter", prompt_s);
    item("tokens_predicted_total", "counter", predicted);
    item("tokens_predicted_seconds_total", "counter", predicted_s);
    item("n_decode_total", "counter", decodes);
    item("n_tokens_max", "counter", 812);
    item("prompt_tokens_seconds", "gauge", 2000);
    item("predicted_tokens_seconds", "gauge", 50);
    item("requests_processing", "gauge", processing);
    item("requests_deferred", "gauge", deferred);
    // The divisor is at least 1, so a page with no decode calls writes 0 instead of dividing by
    // zero.
    item("n_busy_slots_per_decode", "gauge", busy / std::max(decodes, 1.0));
    return o.str();
  }
};

TEST(EngineLlama, CountersGaugesAndTheirOwnMeans) {
  // Over the point: 4000 prompt tokens processed and 1000 found in the cache,
  // 2.5 s in prompt batches, 1200 tokens generated in 36 s of request decode
  // time, 400 decode calls with 4 sequences each.
  const LlamaPage a{20000, 5000, 12.5, 6000, 180, 1000, 2500, 4, 0};
  const LlamaPage b{24000, 6000, 15.0, 7200, 216, 1400, 4100, 4, 3};
  PointScrapes scrapes;
  scrapes.add(0.0, snap(a.text()));
  scrapes.add(10000.0, snap(b.text()));
  const auto f = point_figures(scrapes, summary_of({{"completed", 40}}));
  EXPECT_EQ(f.running, (Spread{4.0, 4.0}));
  // Waiting has no read between the two edges, so its mean is that of both reads, (0 + 3) ÷ 2.
  EXPECT_EQ(f.waiting, (Spread{1.5, 3.0}));
  EXPECT_DOUBLE_EQ(*f.prefix_cache_hit_rate, 0.2);  // 1000 of 5000 prompt tokens
  EXPECT_DOUBLE_EQ(*f.prompt_tokens_per_s, 400.0);  // processed ones, over the 10 s between the reads
  EXPECT_DOUBLE_EQ(*f.generation_tokens_per_s, 120.0);
  // Prompt seconds over prompt tokens: 2.5 s ÷ 4000 = 0.625 ms per token.
  EXPECT_DOUBLE_EQ(*f.prefill_seconds, 2.5);
  EXPECT_DOUBLE_EQ(*f.prefill_ms_per_token, 0.625);
  // Decode seconds over generated tokens: 36 s ÷ 1200 = 30 ms per token.
  EXPECT_DOUBLE_EQ(*f.decode_seconds, 36.0);
  EXPECT_DOUBLE_EQ(*f.decode_ms_per_token, 30.0);
  // The running mean 4100/1400 is written as 2.92857: the point's mean is 4 within the rounding.
  ASSERT_TRUE(f.seqs_per_decode);
  EXPECT_NEAR(*f.seqs_per_decode, 4.0, 1e-4);
  // No histograms, no success counter, no KV gauge, no preemptions.
  EXPECT_FALSE(f.completed || f.kv_usage || f.preemptions || f.get(Hist::ttft) || f.get(Hist::queue));
  EXPECT_FALSE(f.queue_estimate_ms);  // no request rate in the summary
}

// Above a million a counter is written in steps of 10 or more (1234567 reads
// as 1234570): a difference its rounding could move by more than 5 % is not
// a figure; below a million a count is written in full.
TEST(EngineLlama, DifferencesSmallerThanTheRoundingAreAbsent) {
  // Each case sets only the predicted-tokens counter, with reads 1 s apart, so the rate equals the
  // difference.
  struct Case {
    const char* what;
    double start, end;
    std::optional<double> tokens_per_s;  // over 1 s
  };
  // 1234567 is written as 1.23457e+06 (1234570) and 1234667 as 1.23467e+06, a difference of 100
  // against steps of 10. 1236567 is written as 1.23657e+06, a difference of 2000. At 123456789 the
  // steps are 1000: a difference of 100000 is kept and one of 10000 is not.
  const Case cases[] = {
      {"below a million: exact", 999000, 999500, 500.0},
      {"an exact count of 1", 10, 11, 1.0},
      {"nothing happened below a million: 0", 5000, 5000, 0.0},
      {"above: 100 tokens against steps of 10", 1234567, 1234667, std::nullopt},
      {"above: 2000 tokens, as written", 1234567, 1236567, 2000.0},
      {"above: unchanged cannot tell 0 from 9", 1234567, 1234567, std::nullopt},
      {"far above: steps of 1000", 123456789, 123556789, 100000.0},
      {"far above: 10000 tokens against steps of 1000", 123456789, 123466789, std::nullopt},
  };
  for (const auto& c : cases) {
    LlamaPage a{};
    LlamaPage b{};
    a.predicted = c.start;
    b.predicted = c.end;
    PointScrapes scrapes;
    scrapes.add(0.0, snap(a.text()));
    scrapes.add(1000.0, snap(b.text()));
    EXPECT_EQ(point_figures(scrapes, summary_of({})).generation_tokens_per_s, c.tokens_per_s) << c.what;
  }
  // Seconds are written with six digits too: 1234.57 s moves in steps of 0.01 s.
  LlamaPage a{};
  LlamaPage b{};
  // Written as 1234.57; the end value below is written as 1234.61.
  a.prompt_s = 1234.5678;
  b.prompt_s = 1234.6078;  // 0.04 s against a rounding of 0.01 s
  PointScrapes short_point;
  short_point.add(0.0, snap(a.text()));
  short_point.add(1000.0, snap(b.text()));
  EXPECT_FALSE(point_figures(short_point, summary_of({})).prefill_seconds);
  // Now 1235.57 against 1234.57: one second, well above the rounding.
  b.prompt_s = 1235.5678;
  PointScrapes longer;
  longer.add(0.0, snap(a.text()));
  longer.add(1000.0, snap(b.text()));
  EXPECT_NEAR(*point_figures(longer, summary_of({})).prefill_seconds, 1.0, 0.01);
  // The mean per decode call of an engine past five million calls: 400 calls
  // cannot be told from the rounding of the running mean and the count.
  const LlamaPage old_start{0, 0, 0, 0, 0, 5e6, 3.5 * 5e6, 4, 0};
  const LlamaPage old_end{0, 0, 0, 0, 0, 5e6 + 400, 3.5 * 5e6 + 1600, 4, 0};
  PointScrapes old;
  old.add(0.0, snap(old_start.text()));
  old.add(1000.0, snap(old_end.text()));
  EXPECT_FALSE(point_figures(old, summary_of({})).seqs_per_decode);
}

// Builds a successful request with the given TTFT. With a prompt time it also attaches a server
// report carrying the generated tokens, prompt time and decode time that answer_timing reads.
records::RequestSample answered(double ttft_ms, std::optional<double> prompt_ms, std::uint64_t tokens = 0,
                                double predicted_ms = 0.0) {
  records::RequestSample s;
  s.ok = true;
  s.ttft_ms = ttft_ms;
  if (prompt_ms) {
    s.server = records::ServerReport{512, tokens, std::nullopt, prompt_ms, predicted_ms};
  }
  return s;
}

TEST(EngineLlama, TheTtftSplitRequestByRequestFromTheAnswers) {
  struct Case {
    const char* what;
    records::RequestSample sample;
    std::optional<AnswerTiming> want;
  };
  auto failed = answered(100.0, 40.0);
  failed.ok = false;
  // 11 tokens in 100 ms of decode: 100 ÷ (11 − 1) = 10 ms between tokens.
  auto open_loop = answered(900.0, 40.0, 11, 100.0);
  open_loop.ttft_send_ms = 300.0;  // 600 ms late by its schedule
  // AnswerTiming holds the TTFT, the prompt time and the decode gap. One token leaves no gap. No
  // server report, or a failed request, gives nothing. An open-loop request uses the TTFT from its
  // actual send, 300 ms, rather than 900.
  const Case cases[] = {
      {"prompt time and decode time", answered(100.0, 40.0, 11, 100.0), AnswerTiming{100.0, 40.0, 10.0}},
      {"one token: no decode gap", answered(100.0, 40.0, 1, 0.0), AnswerTiming{100.0, 40.0, std::nullopt}},
      {"no timings in the answer", answered(100.0, std::nullopt), std::nullopt},
      {"failed", failed, std::nullopt},
      {"an open-loop request counts from its send", open_loop, AnswerTiming{300.0, 40.0, 10.0}},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_timing(c.sample), c.want) << c.what;

  // 100 requests: prompt times 1..100 ms, each request's TTFT 50 ms more.
  std::vector<AnswerTiming> answers;
  // Odd requests carry a 20 ms gap and even ones none.
  for (int i = 1; i <= 100; ++i)
    answers.push_back({i + 50.0, static_cast<double>(i), i % 2 ? std::optional(20.0) : std::nullopt});
  PointScrapes scrapes;
  scrapes.add(0.0, snap(LlamaPage{}.text()));
  scrapes.add(1000.0, snap(LlamaPage{}.text()));
  // The answer timings are passed as a third argument.
  const auto f = point_figures(scrapes, summary_of({{"completed", 100}}), answers);
  ASSERT_TRUE(f.answers);
  EXPECT_EQ(f.answers->requests, 100u);
  // Prompt times 1..100 give a mean of 50.5 and a p50 halfway between 50 and 51. The p99 sits at
  // rank 0.99 × 99 = 98.01, between 99 and 100, so 99.01.
  EXPECT_DOUBLE_EQ(f.answers->prompt_ms.mean, 50.5);
  EXPECT_DOUBLE_EQ(f.answers->prompt_ms.p50, 50.5);
  EXPECT_DOUBLE_EQ(f.answers->prompt_ms.p99, 99.01);
  // TTFT minus prompt time is 50 for every request.
  EXPECT_EQ(f.answers->outside_ms, (Distribution{50.0, 50.0, 50.0}));
  // Only the 50 odd requests enter the TPOT spread, each at 20 ms.
  EXPECT_EQ(f.answers->tpot_ms, (Distribution{20.0, 20.0, 20.0}));
  // Without answer timings the field is absent.
  EXPECT_FALSE(point_figures(scrapes, summary_of({{"completed", 100}})).answers);
}

// Without a queue histogram, the wait for a slot by Little's law from the
// reads while the point ran; the reads at its edges see it start and drain.
TEST(EngineLlama, QueueEstimatedFromTheWaitingCount) {
  // A llama.cpp page with 4 processing and the given number deferred.
  const auto page = [](double deferred) {
    LlamaPage p{};
    p.processing = 4;
    p.deferred = deferred;
    return snap(p.text());
  };
  PointScrapes scrapes;
  // Reads every 2 s, one of them failed. The edges at 0 and 8 s are left out of the mean, so
  // waiting is (4 + 2) ÷ 2 = 3.
  scrapes.add(0.0, page(0));
  scrapes.add(2000.0, page(4));
  scrapes.add(4000.0, std::nullopt);
  scrapes.add(6000.0, page(2));
  scrapes.add(8000.0, page(0));
  const auto summary = summary_of({{"completed", 40}, {"request_throughput", 5.0}});
  EXPECT_DOUBLE_EQ(*point_figures(scrapes, summary).queue_estimate_ms, 600.0);  // 3 waiting ÷ 5 per second
  EXPECT_EQ(point_figures(scrapes, summary).waiting, (Spread{3.0, 4.0}));  // the mean over the load, the peak of all
  // No read while it ran, or no rate: no estimate.
  PointScrapes edges;
  // Only edge reads: nothing was read while the point ran.
  edges.add(0.0, page(4));
  edges.add(1000.0, page(4));
  EXPECT_FALSE(point_figures(edges, summary).queue_estimate_ms);
  EXPECT_FALSE(point_figures(scrapes, summary_of({{"completed", 40}})).queue_estimate_ms);
  // An engine with a queue histogram (vLLM) gets none, whether or not it read.
  PointScrapes vllm;
  // The vLLM names alone stop the estimate: these pages carry no queue histogram, yet none is
  // made.
  for (const double t : {0.0, 2000.0, 4000.0}) vllm.add(t, snap(gauges_page(4, 3, 0.5)));
  EXPECT_FALSE(point_figures(vllm, summary).queue_estimate_ms);
}

TEST(EngineLlama, RecordsObjectAndNotes) {
  EngineFigures f;
  f.running = Spread{4.0, 4.0};
  f.waiting = Spread{3.5, 4.0};
  f.prefix_cache_hit_rate = 0.0;
  f.prompt_tokens_per_s = 400.0;
  f.generation_tokens_per_s = 120.0;
  f.harness_completed = 40;
  f.ttft_split.client_ms = 1010.0;
  f.prefill_seconds = 2.5;
  f.prefill_ms_per_token = 0.625;
  f.decode_seconds = 36.0;
  f.decode_ms_per_token = 30.0;
  f.seqs_per_decode = 3.96;
  f.queue_estimate_ms = 850.0;
  f.answers = AnswerFigures{40, {110.0, 100.0, 220.0}, {900.0, 950.0, 1400.0}, Distribution{30.0, 30.0, 41.5}};
  f.scrapes = 6;
  // Keys are sorted, the answers object nests mean, p50 and p99 for each spread, and figures never
  // set are null.
  EXPECT_EQ(
      protocol::to_compact(engine_json(f)),
      R"({"answers":{"outside_ms":{"mean":900.0,"p50":950.0,"p99":1400.0},"prompt_ms":{"mean":110.0,"p50":100.0,)"
      R"("p99":220.0},"requests":40,"tpot_ms":{"mean":30.0,"p50":30.0,"p99":41.5}},"completed":null,)"
      R"("decode_ms_per_token":30.0,"decode_seconds":36.0,"diagnosis":null,"failed_scrapes":0,)"
      R"("generation_tokens_per_s":120.0,"harness_completed":40,"histograms":{"decode":null,"e2e":null,)"
      R"("itl":null,"prefill":null,"queue":null,"ttft":null},"kv_usage":null,"preemptions":null,)"
      R"("prefill_ms_per_token":0.625,"prefill_seconds":2.5,"prefix_cache_hit_rate":0.0,"prompt_tokens_per_s":400.0,)"
      R"("queue_estimate_ms":850.0,"running":{"max":4.0,"mean":4.0},"scrapes":6,"seqs_per_decode":3.96,)"
      R"("ttft_split":{"client_ms":1010.0,"outside_ms":null,"prefill_ms":null,"queue_ms":null,"server_ms":null},)"
      R"("waiting":{"max":4.0,"mean":3.5}})");
  // The note leads with the answers, then the gauges and rates. Prefill seconds show as 2.50,
  // decode seconds as 36.0, and 0.625 ms per token as 0.62. 3.96 sequences prints as 4.0, and the
  // queue estimate is marked with ~.
  EXPECT_EQ(note_line(f),
            "engine: 40 answers: prompt time p50 100 ms, p99 220 ms, before it p50 950 ms, p99 1400 ms, engine TPOT "
            "p99 41.5 ms; running 4 (max 4), waiting 3.5 (max 4); prefix cache hits 0 %; 120 generated tokens/s; "
            "queue ~850 ms (estimated from waiting); prefill 2.50 s (0.62 ms per prompt token); decode 36.0 s (30.0 ms "
            "per generated token); 4.0 sequences per decode step");
}

// ---------------------------------------------------------------------------
// Diagnosis.

TEST(EngineNames, OneTableCoversEveryFigure) {
  // Each figure has at least one name, and a name is listed once per figure
  // (one may carry two figures: llama.cpp's prompt tokens are its cache misses).
  std::vector<std::pair<std::string_view, Figure>> seen;
  // One flag per enum value, sized by kHistCount, kGaugeCount and kCounterCount.
  std::array<bool, kHistCount> hists{};
  std::array<bool, kGaugeCount> gauges{};
  std::array<bool, kCounterCount> counters{};
  for (const auto& n : metric_names()) {
    const std::pair<std::string_view, Figure> entry{n.name, n.figure};
    // A name may appear twice only with different figures; the same name-and-figure pair twice
    // fails.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), entry), 0) << n.name;
    seen.push_back(entry);
    if (const auto* h = std::get_if<Hist>(&n.figure)) hists[static_cast<std::size_t>(*h)] = true;
    if (const auto* g = std::get_if<Gauge>(&n.figure)) gauges[static_cast<std::size_t>(*g)] = true;
    if (const auto* c = std::get_if<Counter>(&n.figure)) {
      counters[static_cast<std::size_t>(*c)] = true;
      // Counters are listed under their _total name; the reader also accepts the bare declared
      // form, as tested above.
      EXPECT_TRUE(n.name.ends_with("_total")) << n.name;
    }
  }
  // Every histogram, gauge and counter figure must have been reached by at least one name.
  EXPECT_TRUE(std::all_of(hists.begin(), hists.end(), [](bool b) { return b; }));
  EXPECT_TRUE(std::all_of(gauges.begin(), gauges.end(), [](bool b) { return b; }));
  EXPECT_TRUE(std::all_of(counters.begin(), counters.end(), [](bool b) { return b; }));
}

}  // namespace
