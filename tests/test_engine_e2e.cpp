// The engine's own figures per point, end to end: the real harness reads
// engine-sim's metrics page during its points, and what it writes to the
// records file agrees with engine-sim's ground-truth trace; the diagnosis
// names what the engine's model does (a queue for seats, preemptions under a
// lazily handed-out KV cache).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace bench::testing::e2e {
namespace {

std::vector<Json> json_lines(const fs::path& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

std::vector<Json> with_event(const std::vector<Json>& lines, const std::string& event) {
  std::vector<Json> out;
  for (const auto& line : lines) {
    if (line.value("event", "") == event) out.push_back(line);
  }
  return out;
}

// The ceil(q × n)-th smallest value: the one whose bucket a histogram's
// q-quantile is read from.
double rank_quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values.at(std::max<std::size_t>(rank, 1) - 1);
}

double mean_of(const std::vector<double>& values) {
  double sum = 0;
  for (const double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// A histogram's figures against the values the trace gives for the same
// requests: the count, the mean, and each quantile's bucket holding the value
// the trace has at that rank.
void expect_agrees(const Json& h, const std::vector<double>& truth, const std::string& what) {
  SCOPED_TRACE(what + ": " + h.dump());
  ASSERT_TRUE(h.is_object());
  ASSERT_EQ(h["count"].get<std::size_t>(), truth.size());
  EXPECT_NEAR(h["mean_ms"].get<double>(), mean_of(truth), 1e-6 * mean_of(truth) + 1e-9);
  for (const auto& [key, q] : std::vector<std::pair<std::string, double>>{{"p50", 0.5}, {"p90", 0.9}, {"p99", 0.99}}) {
    const Json& bucket = h[key + "_bucket_ms"];
    const double value = rank_quantile(truth, q);
    EXPECT_GT(value, bucket[0].get<double>() - 1e-9) << key;
    if (!bucket[1].is_null()) EXPECT_LE(value, bucket[1].get<double>() + 1e-9) << key;
    const double estimate = h[key + "_ms"].get<double>();
    EXPECT_GE(estimate, bucket[0].get<double>()) << key;
    if (!bucket[1].is_null()) EXPECT_LE(estimate, bucket[1].get<double>()) << key;
  }
}

struct Traced {
  Run run;
  std::vector<Json> records;
  std::vector<Json> trace;  // every request engine-sim answered, by arrival
};

// A throughput job (the rungs 1 and `streams`) against engine-sim with
// `preset`, with the records file, engine-sim's trace and the operator's notes.
Traced run_traced(const std::string& preset, const std::string& model, std::uint32_t streams) {
  Workdir dir;
  const auto trace = dir.path() / "trace.jsonl";
  const auto records = dir.path() / "records.jsonl";
  Traced out;
  {
    Sim sim({"--preset", preset, "--trace", trace.string()});
    Json job = job_for(sim, "balanced", "throughput", streams);
    job["model"] = model;
    ProcessOptions options;
    options.env = {{"BENCH_RECORDS", records.string()}, {"BENCH_VERBOSE", "1"}};
    out.run = run_bench(job, {}, options);
    sim.stop();  // the trace is complete once engine-sim has exited
  }
  out.records = json_lines(records);
  out.trace = json_lines(trace);
  std::sort(out.trace.begin(), out.trace.end(), [](const Json& a, const Json& b) {
    return a["arrival_ns"].get<std::int64_t>() < b["arrival_ns"].get<std::int64_t>();
  });
  return out;
}

// The trace's requests of each point: after the five warm-up requests and the
// probe, each point's requests in turn (a point ends before the next begins).
std::vector<std::vector<Json>> trace_by_point(const std::vector<Json>& trace, const std::vector<Json>& points) {
  std::vector<std::vector<Json>> out;
  std::size_t at = 6;
  for (const auto& point : points) {
    const auto n = point["num_prompts"].get<std::size_t>();
    if (at + n > trace.size()) break;
    out.emplace_back(trace.begin() + static_cast<std::ptrdiff_t>(at), trace.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  return out;
}

std::vector<double> ms_between(const std::vector<Json>& requests, const char* from, const char* to) {
  std::vector<double> out;
  for (const auto& r : requests) {
    if (r.contains(from) && r.contains(to) && !r[from].is_null() && !r[to].is_null()) {
      out.push_back(static_cast<double>(r[to].get<std::int64_t>() - r[from].get<std::int64_t>()) / 1e6);
    }
  }
  return out;
}

// The queueing engine seats 32 sequences: at 256 streams requests wait for a
// seat. Its figures per point agree with the trace within the histograms'
// buckets, the samples show the queue, the split puts the engine's TTFT inside
// the client's, and the point that misses the SLO is diagnosed as waiting for
// a sequence slot, the one below it as the limit; the notes say the same.
TEST(EngineMetricsEndToEnd, ServerFiguresAgreeWithTheTraceAndTheQueueIsNamed) {
  const auto got = run_traced("queueing", "engine-sim-queueing", 256);
  ASSERT_EQ(got.run.proc.status, 0) << got.run.proc.err;
  const auto points = with_event(got.records, "point");
  ASSERT_EQ(points.size(), 2u);
  ASSERT_EQ(got.run.points().size(), 2u);
  std::size_t requests = 6;
  for (const auto& p : points) requests += p["num_prompts"].get<std::size_t>();
  ASSERT_EQ(got.trace.size(), requests);
  const auto traced = trace_by_point(got.trace, points);
  ASSERT_EQ(traced.size(), 2u);

  for (std::size_t i = 0; i < points.size(); ++i) {
    const Json& point = points[i];
    const Json& engine = point["engine"];
    SCOPED_TRACE("c=" + point["concurrency"].dump());
    EXPECT_EQ(engine["failed_scrapes"], 0);
    EXPECT_GE(engine["scrapes"].get<int>(), 2);
    EXPECT_EQ(engine["completed"], point["result"]["completed"]);
    EXPECT_EQ(engine["harness_completed"], point["result"]["completed"]);
    // TTFT is observed before the first token leaves the engine, so the end
    // read has every one of the point's requests.
    expect_agrees(engine["histograms"]["ttft"], ms_between(traced[i], "arrival_ns", "first_token_ns"), "ttft");
    // The request-level histograms are observed once the last bytes are
    // written: a read may come a moment before the last few of its point's
    // requests (at most one per stream), or after the last of the point
    // before (or the probe).
    const auto queue = ms_between(traced[i], "arrival_ns", "admitted_ns");
    const auto count = engine["histograms"]["queue"]["count"].get<std::size_t>();
    const std::size_t before = i == 0 ? 1 : points[i - 1]["concurrency"].get<std::size_t>();
    EXPECT_LE(count, queue.size() + before);
    EXPECT_GE(count + point["concurrency"].get<std::size_t>(), queue.size());
    if (count == queue.size()) expect_agrees(engine["histograms"]["queue"], queue, "queue");
    const Json& split = engine["ttft_split"];
    EXPECT_DOUBLE_EQ(split["client_ms"].get<double>(), point["result"]["mean_ttft_ms"].get<double>());
    EXPECT_DOUBLE_EQ(split["server_ms"].get<double>(), engine["histograms"]["ttft"]["mean_ms"].get<double>());
    EXPECT_GT(split["outside_ms"].get<double>(), 0.0);  // the engine's clock starts after the client's
  }

  // At 256 streams: never more than the 32 seats running, a queue behind them.
  const Json& top = points[1]["engine"];
  EXPECT_EQ(points[1]["concurrency"], 256);
  EXPECT_LE(top["running"]["max"].get<double>(), 32.0);
  EXPECT_GT(top["waiting"]["max"].get<double>(), 0.0);
  ASSERT_TRUE(top["diagnosis"].is_string()) << points[1];
  const std::string diagnosis = top["diagnosis"];
  EXPECT_TRUE(diagnosis.starts_with("c=256 misses")) << diagnosis;
  EXPECT_NE(diagnosis.find("queue time"), std::string::npos) << diagnosis;
  EXPECT_NE(diagnosis.find("sequence slot"), std::string::npos) << diagnosis;
  // c=1 is the highest concurrency that meets the SLO: the limit's lower side.
  ASSERT_TRUE(points[0]["engine"]["diagnosis"].is_string()) << points[0];
  const std::string limit = points[0]["engine"]["diagnosis"];
  EXPECT_TRUE(limit.starts_with("c=1 meets the SLO (p99 TTFT ")) << limit;
  EXPECT_TRUE(limit.ends_with(" ms), the highest concurrency that does; c=256 misses it.")) << limit;

  // The samples of each point come before its line, inside its reads.
  std::map<std::uint32_t, int> samples;
  for (const auto& line : got.records) {
    const auto point = line["point"].get<std::uint32_t>();
    if (line["event"] == "engine_sample") {
      ++samples[point];
      EXPECT_TRUE(line["running"].is_number()) << line;
      EXPECT_TRUE(line["kv_usage"].is_number()) << line;
    } else if (line["event"] == "point") {
      EXPECT_EQ(samples[point], line["engine"]["scrapes"].get<int>()) << line;
    }
  }

  // The notes: the engine's line after each point and the diagnosis.
  EXPECT_NE(got.run.proc.err.find("[bench]   engine: "), std::string::npos) << got.run.proc.err;
  EXPECT_NE(got.run.proc.err.find("[bench]   " + diagnosis + "\n"), std::string::npos) << got.run.proc.err;
}

// A lazily handed-out KV cache of 16 384 tokens at 256 streams: sequences run
// out of blocks mid-answer and are preempted; the engine's count matches the
// trace's and the diagnosis names the preemptions.
TEST(EngineMetricsEndToEnd, PreemptionsUnderALazyKvCacheAreNamed) {
  const auto got = run_traced("kv-pressure", "engine-sim-kv-pressure", 256);
  ASSERT_EQ(got.run.proc.status, 0) << got.run.proc.err;
  const auto points = with_event(got.records, "point");
  ASSERT_EQ(points.size(), 2u);
  const auto traced = trace_by_point(got.trace, points);
  ASSERT_EQ(traced.size(), 2u);
  const Json& top = points[1]["engine"];
  std::uint64_t preempted = 0;
  for (const auto& r : traced[1]) preempted += r.value("preemptions", 0u);
  ASSERT_GT(preempted, 0u);
  EXPECT_EQ(top["preemptions"].get<std::uint64_t>(), preempted);
  EXPECT_EQ(points[0]["engine"]["preemptions"], 0);
  ASSERT_TRUE(top["diagnosis"].is_string()) << points[1];
  EXPECT_NE(top["diagnosis"].get<std::string>().find("preemption"), std::string::npos) << top["diagnosis"];
}

// BENCH_SCRAPE_MS=0: no read of the metrics page during points; the point
// lines' `engine` is null and no sample is written.
TEST(EngineMetricsEndToEnd, ReaderOffWritesNoEngineFigures) {
  Workdir dir;
  const auto records = dir.path() / "records.jsonl";
  Sim sim({});
  ProcessOptions options;
  options.env = {{"BENCH_RECORDS", records.string()}, {"BENCH_SCRAPE_MS", "0"}};
  const auto run = run_bench(job_for(sim, "balanced", "throughput", 4), {}, options);
  ASSERT_EQ(run.proc.status, 0) << run.proc.err;
  EXPECT_EQ(run.proc.err, kNvmlNotice);
  const auto lines = json_lines(records);
  EXPECT_TRUE(with_event(lines, "engine_sample").empty());
  const auto points = with_event(lines, "point");
  ASSERT_EQ(points.size(), 2u);
  for (const auto& p : points) EXPECT_TRUE(p["engine"].is_null()) << p;
}

}  // namespace
}  // namespace bench::testing::e2e
