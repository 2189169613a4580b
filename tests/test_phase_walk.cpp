// The phases' decisions, driven by a scripted runner instead of an engine:
// which points are measured in which order and under which phase, where the
// walk stops, what bisection, repeats, pruning and capacity make of scripted
// summaries, and which result line ends the run. Each run takes milliseconds.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "console.hpp"
#include "notes.hpp"
#include "phases.hpp"
#include "recorder.hpp"
#include "support/manual_time.hpp"
#include "support/summaries.hpp"
#include "support/temp_dir.hpp"

namespace bench::phases {
namespace {

namespace asio = boost::asio;
using notes::rate_text;
using records::PointSummary;
using records::ProbeResult;
using testing::Figures;
using testing::summary_of;

const Figures kNothingRate = {{"completed", 0}};

// Answers the phases' questions from a script. A concurrency's answers are
// used in turn; the last one repeats.
class ScriptedRunner final : public engine_seam::Runner {
 public:
  std::map<std::uint32_t, std::vector<Figures>> points;
  Result<std::optional<ProbeResult>> probe_answer = std::optional<ProbeResult>{};
  std::map<std::string, std::string> pages;
  records::FailureBreakdown failures;           // handed back with every point
  std::uint64_t resends = 0;                    // handed back with every point
  std::optional<records::ServerReport> answer;  // what each completed request's answer says

  std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;  // (concurrency, prompts) per point
  int warmups = 0;
  std::vector<std::pair<double, std::uint32_t>> probes;  // (cap, tokens)
  std::vector<std::string> gets;
  // The metrics page during points, by the number of the read (from 0);
  // absent: no answer in time.
  std::function<std::optional<engine_watch::Page>(int read)> metrics;
  std::vector<std::chrono::milliseconds> metrics_limits;  // per read
  // Called inside every point (closed loop: no rate), e.g. to move simulated time.
  std::function<void(std::uint32_t concurrency, std::optional<double> rate)> during_point;
  // A point lasts until this many reads of the metrics page were made during
  // it (0: it ends at once); `in_point` says whether one is running.
  int reads_per_point = 0;
  bool in_point = false;
  // The run is interrupted once this many engine calls (warm-up, probe, points, GETs) were made.
  std::optional<int> interrupt_after;
  // The warm-up lets the other tasks of the runtime run once, as the real one
  // does while it waits on the engine (the run monitor takes its first sample).
  bool warmup_yields = false;
  int made = 0;

  bool interrupted() const override { return interrupt_after && made >= *interrupt_after; }
  asio::awaitable<void> warmup() override {
    ++made;
    ++warmups;
    if (warmup_yields) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  asio::awaitable<Result<std::optional<ProbeResult>>> probe(double cap_ms, std::uint32_t max_tokens) override {
    ++made;
    probes.emplace_back(cap_ms, max_tokens);
    co_return probe_answer;
  }
  asio::awaitable<records::PointResult> run_point(std::uint32_t concurrency, std::uint32_t num_prompts,
                                                  records::PointObserver* observer) override {
    ++made;
    calls.emplace_back(concurrency, num_prompts);
    if (reads_per_point > 0) {
      in_point = true;
      const auto until = metrics_limits.size() + static_cast<std::size_t>(reads_per_point);
      asio::steady_timer pause(co_await asio::this_coro::executor);
      // Waits on the reads; hang guard of 60 s.
      for (int i = 0; i < 60000 && metrics_limits.size() < until; ++i) {
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(asio::use_awaitable);
      }
      in_point = false;
    }
    const auto it = points.find(concurrency);
    if (it == points.end() || it->second.empty()) {
      ADD_FAILURE() << "no scripted answer for concurrency " << concurrency;
      co_return records::PointResult{};
    }
    const auto seen = used_[concurrency]++;
    auto summary = summary_of(it->second[std::min<std::size_t>(seen, it->second.size() - 1)]);
    summary.num_prompts = num_prompts;
    summary.completed = std::min<std::uint64_t>(summary.completed, num_prompts);
    summary.good_requests = std::min(summary.good_requests, summary.completed);
    if (during_point) during_point(concurrency, std::nullopt);
    // The requests behind the summary, as the real runner reports them: the
    // completed ones with one piece each, the rest failed.
    for (std::size_t i = 0; observer != nullptr && i < num_prompts; ++i) {
      observer->started(i);
      records::RequestSample sample;
      if (i < summary.completed) {
        sample.ok = true;
        sample.ttft_ms = 5.0;
        sample.e2el_ms = 5.0;
        sample.output_tokens = 1;
        sample.server = answer;
      }
      observer->finished(i, sample, records::Clock::now());
    }
    co_return records::PointResult{summary, failures, {}, std::nullopt, resends};
  }
  // Open-loop points, scripted by their asked rate; a rate without a script
  // completes nothing.
  std::map<double, Figures> rates;
  std::vector<std::pair<double, std::uint32_t>> rate_calls;  // (rate, in-flight cap) per rate point
  asio::awaitable<records::PointResult> run_rate_point(const arrivals::Schedule& schedule, std::uint32_t max_in_flight,
                                                       records::PointObserver* observer) override {
    ++made;
    rate_calls.emplace_back(schedule.rate, max_in_flight);
    const auto n = static_cast<std::uint32_t>(schedule.offsets.size());
    const auto it = rates.find(schedule.rate);
    auto summary = summary_of(it == rates.end() ? kNothingRate : it->second);
    summary.num_prompts = n;
    summary.completed = std::min<std::uint64_t>(summary.completed, n);
    summary.good_requests = std::min(summary.good_requests, summary.completed);
    if (during_point) during_point(max_in_flight, schedule.rate);
    for (std::size_t i = 0; observer != nullptr && i < n; ++i) {
      observer->started(i);
      records::RequestSample sample;
      if (i < summary.completed) {
        sample.ok = true;
        sample.ttft_ms = 7.0;
        sample.e2el_ms = 7.0;
        sample.output_tokens = 1;
        sample.send_lag_ms = 1.0;
        sample.ttft_send_ms = 6.0;
        sample.e2el_send_ms = 6.0;
      }
      observer->finished(i, sample, records::Clock::now());
    }
    records::RateFigures figures;
    figures.sent = n;
    figures.peak_in_flight = std::min(n, max_in_flight);
    if (summary.completed > 0) {
      figures.achieved_rate = schedule.rate;
      figures.schedule_lag_p99_ms = 1.0;
    }
    co_return records::PointResult{summary, failures, {}, figures, resends};
  }
  asio::awaitable<std::optional<engine_watch::Page>> metrics_page(std::chrono::milliseconds limit) override {
    metrics_limits.push_back(limit);
    if (!metrics) co_return std::nullopt;
    co_return metrics(static_cast<int>(metrics_limits.size()) - 1);
  }
  asio::awaitable<std::optional<std::string>> get(std::string path) override {
    ++made;
    gets.push_back(path);
    const auto it = pages.find(path);
    if (it == pages.end()) co_return std::nullopt;
    co_return it->second;
  }

 private:
  std::map<std::uint32_t, std::size_t> used_;
};

// A point that meets the SLO (p99 TTFT 500 ms, p99 TPOT 20 ms) with every
// request good, and one that breaks it on TTFT with half of them good; both
// finish one request per 10 output tokens per second.
Figures meets(double throughput) {
  return {{"completed", 100},
          {"p99_ttft_ms", 500.0},
          {"p99_tpot_ms", 20.0},
          {"median_ttft_ms", 100.0},
          {"output_throughput", throughput},
          {"request_throughput", throughput / 10},
          {"request_goodput", throughput / 10}};
}
Figures breaks(double throughput) {
  return {{"completed", 100},
          {"p99_ttft_ms", 2000.0},
          {"p99_tpot_ms", 20.0},
          {"median_ttft_ms", 900.0},
          {"output_throughput", throughput},
          {"request_throughput", throughput / 10},
          {"request_goodput", throughput / 20}};
}
const Figures kNothing = {{"completed", 0}};

job::Job make_job(std::optional<suite::v2::Objective> objective, std::uint32_t max_parallel) {
  job::Job job;
  job.baseUrl = "http://engine";
  job.model = "m";
  job.objective = objective;
  job.maxParallel = max_parallel;
  return job;
}

struct Ran {
  std::optional<Result<Outcome>> outcome;
  std::vector<Json> lines;
  std::string trace;  // the protocol lines in short: "probe ladder L1 L8 ... rates @2.5 ... ok"
};

// Runs the whole phase order on a fresh runtime and reads back the lines.
// The GPUs and the clock a scripted run sees: no NVML and the steady clock
// unless a test hands in others.
struct Telemetry {
  std::shared_ptr<power::GpuSampler> sampler = std::make_shared<power::NullSampler>();
  std::shared_ptr<power::TimeSource> time;
};

Ran run_script(const job::Job& job, ScriptedRunner& runner, recorder::Recorder* records = nullptr,
               std::chrono::milliseconds scrape = {}, const Telemetry& telemetry = {}) {
  corpus::Corpus corpus;
  corpus.bench_version = "bench-v2:balanced:test";
  corpus.prompts.assign(suite::v2::kCorpusConversations, "p");
  corpus.profile = job.profile;

  std::FILE* out = std::tmpfile();
  EXPECT_NE(out, nullptr);
  protocol::Emitter emitter(out);
  asio::io_context ioc;
  Ran ran;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        Options options;
        options.period = std::chrono::hours(1);
        options.recorder = records;
        options.scrape_interval = scrape;
        options.time = telemetry.time;
        ran.outcome = co_await run(runner, job, corpus, telemetry.sampler, emitter, options);
      },
      asio::detached);
  ioc.run();

  std::rewind(out);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  std::fclose(out);
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    auto json = Json::parse(line);
    const std::string event = json["event"];
    if (!ran.trace.empty()) ran.trace += ' ';
    if (event == "phase") {
      ran.trace += json["phase"].get<std::string>();
    } else if (event == "point" && json.contains("rate")) {
      // "@2.5" for a rate point, "@3.75*" for a rate-bisection point.
      ran.trace += "@" + rate_text(json["rate"].get<double>());
      if (json["summary"]["bisection"].get<bool>()) ran.trace += "*";
      if (json["phase"] != "rate") ran.trace += "(phase?)";
    } else if (event == "point") {
      const std::string phase = json["phase"];
      ran.trace += static_cast<char>(std::toupper(phase[0]));
      ran.trace += std::to_string(json["concurrency"].get<std::uint32_t>());
      if (json["summary"]["bisection"] != (phase == "bisection")) ran.trace += "(flag?)";
    } else {
      ran.trace += json["status"].get<std::string>();
    }
    ran.lines.push_back(std::move(json));
  }
  return ran;
}

const Json& result_line(const Ran& ran) {
  static const Json none;
  return ran.lines.empty() || ran.lines.back()["event"] != "result" ? none : ran.lines.back();
}

using suite::v2::Objective;

TEST(PhaseWalk, LadderBisectionAndRepeatsFollowTheScriptedSummaries) {
  struct Case {
    const char* name;
    std::optional<Objective> objective;
    std::uint32_t max_parallel;
    std::map<std::uint32_t, std::vector<Figures>> points;
    const char* trace;
    Json truncated;
    Json c_slo_max;
  };
  const Case cases[] = {
      {"partial ladder: the two mandatory rungs only",
       Objective::throughput,
       64,
       {{1, {meets(10)}}, {64, {meets(600)}}},
       "warmup probe ladder L1 L64 ok",
       nullptr,
       64},
      {"no objective walks the partial ladder too",
       std::nullopt,
       8,
       {{1, {meets(10)}}, {8, {meets(80)}}},
       "warmup probe ladder L1 L8 ok",
       nullptr,
       8},
      {"one rung",
       Objective::serving,
       1,
       {{1, {meets(10)}}},
       "warmup probe ladder L1 bisection repeats R1 R1 capacity ok",
       nullptr,
       1},
      {"plateau at exactly 95 % of the top rung's throughput",
       Objective::serving,
       64,
       {{1, {meets(10)}}, {64, {meets(600)}}, {2, {meets(570)}}},
       "warmup probe ladder L1 L64 L2 bisection repeats R64 R64 capacity ok",
       "plateau",
       64},
      {"just under 95 %: the walk goes on",
       Objective::serving,
       4,
       {{1, {meets(10)}}, {4, {meets(600)}}, {2, {meets(569.9)}}},
       "warmup probe ladder L1 L4 L2 bisection repeats R4 R4 capacity ok",
       nullptr,
       4},
      {"no reference throughput: never a plateau",
       Objective::serving,
       4,
       {{1, {meets(10)}}, {4, {meets(0)}}, {2, {meets(50)}}},
       "warmup probe ladder L1 L4 L2 bisection repeats R2 R2 capacity ok",
       nullptr,
       4},
      {"a later rung completes nothing: engine_failed, not written, the run goes on",
       Objective::serving,
       8,
       {{1, {meets(10)}}, {8, {meets(80)}}, {2, {kNothing}}},
       "warmup probe ladder L1 L8 bisection repeats R8 R8 capacity ok",
       "engine_failed",
       8},
      {"bisection between the last rung that holds and the first that breaks",
       Objective::serving,
       8,
       {{1, {meets(10)}}, {8, {breaks(80)}}, {2, {meets(20)}}, {4, {meets(40)}}, {6, {meets(60)}}, {7, {breaks(70)}}},
       "warmup probe ladder L1 L8 L2 L4 bisection B6 B7 repeats R6 R6 capacity ok",
       nullptr,
       6},
      {"bisection stops after three steps",
       Objective::serving,
       32,
       {{1, {meets(10)}},
        {32, {breaks(320)}},
        {2, {meets(20)}},
        {4, {meets(40)}},
        {8, {meets(80)}},
        {16, {meets(160)}},
        {24, {meets(240)}},
        {28, {meets(280)}},
        {30, {meets(300)}}},
       "warmup probe ladder L1 L32 L2 L4 L8 L16 bisection B24 B28 B30 repeats R30 R30 capacity ok",
       nullptr,
       30},
      {"a bisection point that completes nothing ends bisection in silence",
       Objective::serving,
       8,
       {{1, {meets(10)}}, {8, {breaks(80)}}, {2, {meets(20)}}, {4, {meets(40)}}, {6, {kNothing}}},
       "warmup probe ladder L1 L8 L2 L4 bisection repeats R4 R4 capacity ok",
       nullptr,
       4},
      {"the whole ladder breaks the SLO: nothing to bisect",
       Objective::serving,
       4,
       {{1, {breaks(10)}}, {4, {breaks(40)}}, {2, {breaks(20)}}},
       "warmup probe ladder L1 L4 L2 bisection repeats R4 R4 capacity ok",
       nullptr,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner;
    runner.points = c.points;
    const auto ran = run_script(make_job(c.objective, c.max_parallel), runner);
    ASSERT_TRUE(ran.outcome.has_value());
    ASSERT_TRUE(ran.outcome->has_value()) << ran.outcome->error().message();
    EXPECT_EQ(**ran.outcome, Outcome::completed);
    EXPECT_EQ(ran.trace, c.trace);
    const Json& result = result_line(ran);
    EXPECT_EQ(result["metrics"]["truncated"], c.truncated);
    EXPECT_EQ(result["columns"]["c_slo_max"], c.c_slo_max);
    EXPECT_EQ(runner.warmups, 1);
    ASSERT_EQ(runner.probes.size(), 1u);
    EXPECT_EQ(runner.probes[0], (std::pair<double, std::uint32_t>{10000.0, 32}));
  }
}

TEST(PhaseWalk, FailureCausesNeverReachTheProtocolLines) {
  const std::map<std::uint32_t, std::vector<Figures>> points = {{1, {meets(10)}}, {8, {breaks(80)}}, {2, {meets(20)}},
                                                                {4, {meets(40)}}, {6, {meets(60)}},  {7, {breaks(70)}}};
  ScriptedRunner plain;
  plain.points = points;
  ScriptedRunner failing;
  failing.points = points;
  failing.failures.causes = {{records::FailureCause::connection_refused, "connection refused (127.0.0.1:1)", 3},
                             {records::FailureCause::http_status, "HTTP 503: busy", 1}};
  failing.failures.other_causes = 2;
  const auto job = make_job(Objective::serving, 8);
  const auto a = run_script(job, plain);
  const auto b = run_script(job, failing);
  EXPECT_EQ(b.trace, "warmup probe ladder L1 L8 L2 L4 bisection B6 B7 repeats R6 R6 capacity ok");
  EXPECT_EQ(a.lines, b.lines);
}

TEST(PhaseWalk, FirstLadderPointCompletingNothingFailsTheRun) {
  ScriptedRunner runner;
  runner.points = {{1, {kNothing}}};
  const auto ran = run_script(make_job(Objective::serving, 8), runner);
  ASSERT_TRUE(ran.outcome.has_value());
  ASSERT_FALSE(ran.outcome->has_value());
  EXPECT_EQ(ran.outcome->error().message(),
            "engine produced no measurable response: first ladder point completed no requests");
  EXPECT_EQ(ran.trace, "warmup probe ladder");
}

TEST(PhaseWalk, PointsAreSizedFromTheProbe) {
  ScriptedRunner runner;
  ProbeResult probe;
  probe.ttft_ms = 100.0;
  probe.itl_ms = 10.0;
  probe.output_tokens = 32;
  runner.probe_answer = std::optional<ProbeResult>{probe};
  runner.points = {{1, {meets(10)}}, {8, {meets(80)}}};
  run_script(make_job(Objective::throughput, 8), runner);
  // One request takes (100 + 256 x 10) / 1000 = 2.66 s: c = 1 needs
  // ceil(75 / 2.66) = 29 prompts, c = 8 needs 226.
  EXPECT_EQ(runner.calls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 29}, {8, 226}}));

  ScriptedRunner unsized;
  unsized.points = runner.points;
  run_script(make_job(Objective::throughput, 8), unsized);
  // Nothing measurable from the probe: 10 s per request, floors of 15 and 100.
  EXPECT_EQ(unsized.calls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 15}, {8, 100}}));
}

TEST(PhaseWalk, RepeatsGiveTheSpreadOfThePrimaryMetric) {
  ScriptedRunner runner;
  // The goodput point is 4; its repeats answer 9 and 11 requests per second.
  auto repeat = [](double goodput) {
    auto f = meets(40);
    for (auto& [key, value] : f) {
      if (key == "request_goodput") value = goodput;
      if (key == "request_throughput") value = goodput;
    }
    return f;
  };
  runner.points = {{1, {meets(10)}}, {4, {repeat(10), repeat(9), repeat(11)}}, {2, {meets(20)}}};
  const auto ran = run_script(make_job(Objective::serving, 4), runner);
  EXPECT_EQ(ran.trace, "warmup probe ladder L1 L4 L2 bisection repeats R4 R4 capacity ok");
  const Json& metrics = result_line(ran)["metrics"];
  EXPECT_EQ(metrics["repeats"]["values"], Json::parse("[10.0,9.0,11.0]"));
  EXPECT_EQ(metrics["repeats"]["metric"], "request_goodput");
  EXPECT_EQ(result_line(ran)["columns"]["cv_primary"], 0.1);
  EXPECT_EQ(result_line(ran)["columns"]["goodput_concurrency"], 4);

  // Efficiency ranks tokens per watt: without power figures no value exists,
  // so the repeats are measured but leave no spread.
  ScriptedRunner unpowered;
  unpowered.points = {{1, {meets(10)}}, {4, {meets(40)}}, {2, {meets(20)}}};
  const auto dark = run_script(make_job(Objective::efficiency, 4), unpowered);
  EXPECT_EQ(dark.trace, "warmup probe ladder L1 L4 L2 bisection repeats R4 R4 capacity ok");
  EXPECT_FALSE(result_line(dark)["metrics"].contains("repeats"));
  EXPECT_TRUE(result_line(dark)["columns"]["cv_primary"].is_null());
}

TEST(PhaseWalk, CapacityReadsBothPagesAndSurvivesTheirAbsence) {
  ScriptedRunner runner;
  runner.points = {{1, {meets(10)}}};
  runner.pages = {{"/metrics", "vllm:cache_config_info{block_size=\"16\",num_gpu_blocks=\"1024\"} 1.0\n"},
                  {"/v1/models", R"({"data":[{"id":"m","max_model_len":4096}]})"}};
  const auto ran = run_script(make_job(Objective::serving, 1), runner);
  EXPECT_EQ(runner.gets, (std::vector<std::string>{"/metrics", "/v1/models"}));
  EXPECT_EQ(protocol::to_compact(result_line(ran)["metrics"]["capacity"]),
            R"({"basis":"kv_blocks","inputs":{"block_size":16.0,"max_model_len":4096.0,"num_gpu_blocks":1024.0},)"
            R"("kv_capacity":4.0,"kv_tokens":16384.0,"seats_at_profile":32.0})");
  EXPECT_EQ(result_line(ran)["columns"]["kv_capacity"], 4.0);

  ScriptedRunner silent;
  silent.points = runner.points;
  const auto bare = run_script(make_job(Objective::serving, 1), silent);
  EXPECT_EQ(result_line(bare)["metrics"]["capacity"]["basis"], nullptr);
  EXPECT_EQ(result_line(bare)["status"], "ok");
}

// llama.cpp has no cache_config_info; its /props states the slots and the
// context of each, asked only when the metrics page is llama.cpp's.
TEST(PhaseWalk, CapacityFromLlamaCppsProps) {
  const std::string llama_metrics =
      "# HELP llamacpp:prompt_tokens_total Number of prompt tokens processed\n"
      "# TYPE llamacpp:prompt_tokens_total counter\nllamacpp:prompt_tokens_total 1.23457e+06\n"
      "# TYPE llamacpp:requests_processing gauge\nllamacpp:requests_processing 0\n";
  const std::string models =
      R"({"models":[{"name":"tiny","model":"tiny"}],"object":"list","data":[{"id":"tiny","object":"model",)"
      R"("owned_by":"llamacpp","meta":{"n_ctx":1024,"n_ctx_train":2048}}]})";
  const std::string props =
      R"({"default_generation_settings":{"params":{"n_predict":-1},"n_ctx":1024},"total_slots":4,)"
      R"("model_alias":"tiny","endpoint_metrics":true})";
  struct Case {
    const char* what;
    std::map<std::string, std::string> pages;
    std::vector<std::string> gets;
    std::string capacity;
  };
  const std::string none = R"({"basis":null,"inputs":{"block_size":null,"max_model_len":null,"num_gpu_blocks":null},)"
                           R"("kv_capacity":null,"kv_tokens":null,"seats_at_profile":null})";
  const Case cases[] = {
      {"four slots of 1024 tokens",
       {{"/metrics", llama_metrics}, {"/v1/models", models}, {"/props", props}},
       {"/metrics", "/v1/models", "/props"},
       R"({"basis":"kv_blocks","inputs":{"block_size":1.0,"max_model_len":1024.0,"num_gpu_blocks":4096.0},)"
       R"("kv_capacity":4.0,"kv_tokens":4096.0,"seats_at_profile":8.0})"},
      {"props that do not say",
       {{"/metrics", llama_metrics}, {"/props", R"({"total_slots":4})"}},
       {"/metrics", "/v1/models", "/props"},
       none},
      {"no answer from /props", {{"/metrics", llama_metrics}}, {"/metrics", "/v1/models", "/props"}, none},
      {"not llama.cpp: no /props",
       {{"/metrics", "vllm:num_requests_running 0\n"}, {"/props", props}},
       {"/metrics", "/v1/models"},
       none},
      {"llama.cpp names beside cache_config_info: that one stands",
       {{"/metrics", llama_metrics + "vllm:cache_config_info{block_size=\"16\",num_gpu_blocks=\"1024\"} 1.0\n"},
        {"/props", props}},
       {"/metrics", "/v1/models"},
       R"({"basis":"kv_blocks","inputs":{"block_size":16.0,"max_model_len":null,"num_gpu_blocks":1024.0},)"
       R"("kv_capacity":null,"kv_tokens":16384.0,"seats_at_profile":32.0})"},
  };
  for (const auto& c : cases) {
    ScriptedRunner runner;
    runner.points = {{1, {meets(10)}}};
    runner.pages = c.pages;
    const auto ran = run_script(make_job(Objective::serving, 1), runner);
    EXPECT_EQ(runner.gets, c.gets) << c.what;
    EXPECT_EQ(protocol::to_compact(result_line(ran)["metrics"]["capacity"]), c.capacity) << c.what;
  }
}

TEST(PhaseWalk, PruningEndsTheRunWithADominatedResult) {
  ScriptedRunner runner;
  runner.points = {{1, {meets(10)}}, {8, {meets(80)}}, {2, {meets(20)}}};
  auto job = make_job(Objective::throughput, 8);
  job::RawPruning pruning;
  pruning.margin = 0.1;
  pruning.bars = {{"tokens_per_sec_multi", 1000.0}};
  pruning.incumbents = {{"tokens_per_sec_multi", 7}};
  job.pruning = pruning;
  const auto ran = run_script(job, runner);
  ASSERT_TRUE(ran.outcome && ran.outcome->has_value());
  EXPECT_EQ(**ran.outcome, Outcome::dominated);
  // The bound exists once the top rung is measured: 80 is far below 0.9 x 1000.
  EXPECT_EQ(ran.trace, "warmup probe ladder L1 L8 dominated");
  const Json& result = result_line(ran);
  EXPECT_EQ(result["metrics"]["truncated"], "dominated");
  EXPECT_EQ(result["columns"]["pruned_rung"], 8);
  EXPECT_EQ(result["columns"]["incumbent_benchmark_id"], 7);
}

TEST(PhaseWalk, ProbeOutcomesThatEndTheRun) {
  ScriptedRunner refused;
  refused.probe_answer = std::unexpected(error::engine("probe request failed with HTTP 500: boom"));
  const auto failed = run_script(make_job(Objective::serving, 8), refused);
  ASSERT_TRUE(failed.outcome.has_value());
  ASSERT_FALSE(failed.outcome->has_value());
  EXPECT_EQ(failed.trace, "warmup probe");
  EXPECT_TRUE(refused.calls.empty());

  ScriptedRunner vision;
  ProbeResult unavailable;
  unavailable.profile_unavailable = true;
  vision.probe_answer = std::optional<ProbeResult>{unavailable};
  const auto disqualified = run_script(make_job(Objective::serving, 8), vision);
  ASSERT_TRUE(disqualified.outcome.has_value());
  ASSERT_TRUE(disqualified.outcome->has_value()) << disqualified.outcome->error().message();
  EXPECT_EQ(**disqualified.outcome, Outcome::disqualified);
  EXPECT_EQ(disqualified.trace, "warmup probe disqualified");
  const Json& metrics = result_line(disqualified)["metrics"];
  EXPECT_EQ(metrics["disqualified_reason"],
            "profile_unavailable: engine or model does not accept multimodal image input");
  EXPECT_TRUE(metrics["objective"].is_null());
  EXPECT_TRUE(vision.calls.empty());
}

TEST(PhaseWalk, RecordsFileHoldsEveryRequestAndPointInMeasurementOrder) {
  const auto path = std::filesystem::temp_directory_path() / ("phase-walk-records-" + std::to_string(::getpid()));
  auto records = recorder::Recorder::open(path.string(), recorder::Clock::now());
  ASSERT_TRUE(records) << records.error();
  ScriptedRunner runner;
  // The third rung completes nothing: it is measured and recorded, but no
  // point line is written for it.
  Figures partial = meets(20);
  for (auto& [key, value] : partial) {
    if (key == "completed") value = 7;
  }
  runner.points = {{1, {meets(10)}}, {8, {meets(80)}}, {2, {partial}}, {4, {kNothing}}};
  const auto ran = run_script(make_job(Objective::serving, 8), runner, records->get());
  EXPECT_EQ(ran.trace, "warmup probe ladder L1 L8 L2 bisection repeats R8 R8 capacity ok");
  records->reset();

  std::ifstream in(path);
  std::vector<std::string> points;
  std::map<std::uint32_t, std::pair<int, int>> requests;  // point -> (ok, failed)
  for (std::string text; std::getline(in, text);) {
    const auto line = Json::parse(text);
    const auto point = line["point"].get<std::uint32_t>();
    if (line["event"] == "request") {
      (line["ok"].get<bool>() ? requests[point].first : requests[point].second) += 1;
    } else {
      points.push_back(line["phase"].get<std::string>() + std::to_string(line["concurrency"].get<std::uint32_t>()) +
                       "/" + std::to_string(line["result"]["completed"].get<std::uint64_t>()));
      // A point's line follows all of its requests.
      EXPECT_EQ(requests[point].first, line["result"]["completed"].get<int>()) << text;
      EXPECT_EQ(requests[point].first + requests[point].second, line["num_prompts"].get<int>()) << text;
    }
  }
  EXPECT_EQ(points, (std::vector<std::string>{"ladder1/15", "ladder8/100", "ladder2/7", "ladder4/0", "repeat8/100",
                                              "repeat8/100"}));
  std::filesystem::remove(path);
}

TEST(PhaseWalk, InterruptionWritesNothingMore) {
  // The engine calls of a serving run with bisection: warm-up 1, probe 2, L1 3, L8 4, L2 5, L4 6, B6 7, B7 8,
  // R6 9, R6 10, capacity GETs 11 and 12. Whatever answer the interrupted call brought is not written, and no
  // call follows it.
  const std::map<std::uint32_t, std::vector<Figures>> bisecting = {
      {1, {meets(10)}}, {8, {breaks(80)}}, {2, {meets(20)}}, {4, {meets(40)}}, {6, {meets(60)}}, {7, {breaks(70)}}};
  struct Case {
    int after;
    std::map<std::uint32_t, std::vector<Figures>> points;
    const char* trace;
  };
  const Case cases[] = {
      {1, bisecting, "warmup"},
      {2, bisecting, "warmup probe"},
      {3, bisecting, "warmup probe ladder"},
      // A first point cut short completed nothing: an interruption, not an engine failure.
      {3, {{1, {kNothing}}}, "warmup probe ladder"},
      {4, bisecting, "warmup probe ladder L1"},
      {7, bisecting, "warmup probe ladder L1 L8 L2 L4 bisection"},
      {9, bisecting, "warmup probe ladder L1 L8 L2 L4 bisection B6 B7 repeats"},
      {11, bisecting, "warmup probe ladder L1 L8 L2 L4 bisection B6 B7 repeats R6 R6 capacity"},
      {12, bisecting, "warmup probe ladder L1 L8 L2 L4 bisection B6 B7 repeats R6 R6 capacity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    ScriptedRunner runner;
    runner.points = c.points;
    runner.interrupt_after = c.after;
    const auto ran = run_script(make_job(Objective::serving, 8), runner);
    ASSERT_TRUE(ran.outcome.has_value());
    ASSERT_TRUE(ran.outcome->has_value()) << ran.outcome->error().message();
    EXPECT_EQ(**ran.outcome, Outcome::interrupted);
    EXPECT_EQ(ran.trace, c.trace);
    EXPECT_EQ(runner.made, c.after);
  }
}

job::Job with_rates(job::Job job, std::vector<double> rates, double seconds = 10, std::uint32_t cap = 1024) {
  job.arrivals = job::Arrivals{arrivals::Process::poisson, std::move(rates), seconds, cap};
  return job;
}

// The open-loop walk after the closed-loop phases: the rates in ascending
// order, then up to three rate-bisection points between the highest rate that
// meets the SLO and the lowest above it that misses it; a rate that completes
// nothing ends the walk. None of it enters the closed-loop figures.
TEST(PhaseWalk, RatesAndRateBisectionFollowTheClosedLoop) {
  struct Case {
    const char* name;
    job::Job job;
    std::map<double, Figures> rates;
    const char* trace;
    std::vector<double> asked;  // the rates sent, in order
    Json planned;               // the blob's `rates`
    Json rate_slo_max;
  };
  const auto throughput = make_job(Objective::throughput, 8);
  const Case cases[] = {
      {"the job's rates, then three bisection steps",
       with_rates(throughput, {1, 2, 4, 8}),
       {{1, meets(10)},
        {2, meets(20)},
        {4, meets(40)},
        {8, breaks(80)},
        {6, meets(60)},
        {7, breaks(70)},
        {6.5, meets(65)}},
       "warmup probe ladder L1 L8 rates @1 @2 @4 @8 rate bisection @6* @7* @6.5* ok",
       {1, 2, 4, 8, 6, 7, 6.5},
       Json::array({1.0, 2.0, 4.0, 8.0}),
       6.5},
      {"rates derived from the saturation point's 8 requests per second",
       with_rates(throughput, {}),
       {{2, meets(20)},
        {4, meets(40)},
        {5.6, meets(56)},
        {6.4, meets(64)},
        {7.2, meets(72)},
        {8, breaks(80)},
        {8.8, breaks(88)},
        {7.6, meets(76)},
        {7.8, breaks(78)},
        {7.7, breaks(77)}},
       "warmup probe ladder L1 L8 rates @2 @4 @5.6 @6.4 @7.2 @8 @8.8 rate bisection @7.6* @7.8* @7.7* ok",
       {2, 4, 5.6, 6.4, 7.2, 8, 8.8, 7.6, 7.8, 7.7},
       Json::array({2.0, 4.0, 5.6, 6.4, 7.2, 8.0, 8.8}),
       7.6},
      {"a rate that completes nothing is dropped and ends the walk",
       with_rates(throughput, {1, 2, 4}),
       {{1, meets(10)}, {2, kNothingRate}, {4, breaks(40)}},
       "warmup probe ladder L1 L8 rates @1 rate bisection ok",
       {1, 2},
       Json::array({1.0, 2.0, 4.0}),
       1.0},
      {"every rate misses the SLO: nothing to bisect",
       with_rates(throughput, {1, 2}),
       {{1, breaks(10)}, {2, breaks(20)}},
       "warmup probe ladder L1 L8 rates @1 @2 rate bisection ok",
       {1, 2},
       Json::array({1.0, 2.0}),
       0.0},
      {"the full walk first, then the rates",
       with_rates(make_job(Objective::serving, 2), {3}),
       {{3, meets(30)}},
       "warmup probe ladder L1 L2 bisection repeats R2 R2 capacity rates @3 rate bisection ok",
       {3},
       Json::array({3.0}),
       3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner;
    runner.points = {{1, {meets(10)}}, {8, {meets(80)}}, {2, {meets(20)}}};
    runner.rates = c.rates;
    const auto ran = run_script(c.job, runner);
    ASSERT_TRUE(ran.outcome && ran.outcome->has_value());
    EXPECT_EQ(**ran.outcome, Outcome::completed);
    EXPECT_EQ(ran.trace, c.trace);
    std::vector<double> asked;
    for (const auto& [rate, cap] : runner.rate_calls) {
      asked.push_back(rate);
      EXPECT_EQ(cap, 1024u);
    }
    EXPECT_EQ(asked, c.asked);
    const Json& result = result_line(ran);
    const Json& open_loop = result["metrics"]["arrivals"];
    EXPECT_EQ(open_loop["rates"], c.planned);
    EXPECT_EQ(open_loop["rate_slo_max"], c.rate_slo_max);
    EXPECT_EQ(result["columns"]["rate_slo_max_rps"], c.rate_slo_max);
    // Kept rate points only: the dropped one is in neither the lines nor the blob.
    std::size_t rate_lines = 0;
    for (const auto& line : ran.lines) rate_lines += line.contains("rate") ? 1 : 0;
    EXPECT_EQ(open_loop["points"].size(), rate_lines);
  }
}

// What a job with rate points writes beyond the closed loop's lines, and that
// the closed-loop figures ignore the rate points (a rate point that would
// make a better saturation or goodput point changes nothing).
TEST(PhaseWalk, RatePointLinesAndTheClosedLoopFiguresStayApart) {
  ScriptedRunner plain;
  plain.points = {{1, {meets(10)}}, {8, {meets(80)}}};
  const auto closed = run_script(make_job(Objective::throughput, 8), plain);

  ScriptedRunner runner;
  runner.points = plain.points;
  runner.rates = {{2.5, meets(1000)}};
  const auto ran = run_script(with_rates(make_job(Objective::throughput, 8), {2.5}, 10, 64), runner);
  ASSERT_EQ(ran.lines.size(), closed.lines.size() + 3);
  // The closed-loop lines are the same, and so is every closed-loop column.
  for (std::size_t i = 0; i + 1 < closed.lines.size(); ++i) EXPECT_EQ(ran.lines[i], closed.lines[i]) << i;
  Json columns = result_line(ran)["columns"];
  EXPECT_EQ(columns["rate_slo_max_rps"], 2.5);
  columns.erase("rate_slo_max_rps");
  EXPECT_EQ(columns, result_line(closed)["columns"]);
  Json metrics = result_line(ran)["metrics"];
  metrics.erase("arrivals");
  EXPECT_EQ(metrics, result_line(closed)["metrics"]);

  // A rate of 2.5 for 10 s is 25 requests, at most 64 in flight.
  EXPECT_EQ(protocol::to_compact(ran.lines[closed.lines.size() - 1]), R"({"event":"phase","phase":"rates"})");
  EXPECT_EQ(protocol::to_compact(ran.lines[closed.lines.size()]),
            R"({"concurrency":64,"event":"point","num_prompts":25,"phase":"rate","rate":2.5,)"
            R"("summary":{"achieved_rate":2.5,"avg_power_w":null,"bisection":false,"completed":25.0,)"
            R"("median_ttft_ms":100.0,"output_throughput":1000.0,"p99_tpot_ms":20.0,"peak_in_flight":25.0,)"
            R"("request_goodput":100.0,"schedule_lag_p99_ms":1.0}})");
  EXPECT_EQ(protocol::to_compact(ran.lines[closed.lines.size() + 1]), R"({"event":"phase","phase":"rate bisection"})");
  const Json& open_loop = result_line(ran)["metrics"]["arrivals"];
  EXPECT_EQ(open_loop["max_in_flight"], 64);
  EXPECT_EQ(open_loop["process"], "poisson");
  EXPECT_EQ(open_loop["seconds"], 10.0);
  EXPECT_EQ(open_loop["points"][0]["concurrency"], 64);
  EXPECT_EQ(open_loop["points"][0]["result"]["sent"], 25);
  EXPECT_FALSE(open_loop["points"][0].contains("bisection"));
}

// Rate points follow only a closed-loop walk that reached its end: a dominated
// run stops where it stands, and still reports the open-loop part, empty.
TEST(PhaseWalk, DominatedRunMeasuresNoRate) {
  ScriptedRunner runner;
  runner.points = {{1, {meets(10)}}, {8, {meets(80)}}};
  runner.rates = {{1, meets(10)}};
  auto job = with_rates(make_job(Objective::throughput, 8), {1});
  job::RawPruning pruning;
  pruning.margin = 0.1;
  pruning.bars = {{"tokens_per_sec_multi", 1000.0}};
  job.pruning = pruning;
  const auto ran = run_script(job, runner);
  ASSERT_TRUE(ran.outcome && ran.outcome->has_value());
  EXPECT_EQ(**ran.outcome, Outcome::dominated);
  EXPECT_EQ(ran.trace, "warmup probe ladder L1 L8 dominated");
  EXPECT_TRUE(runner.rate_calls.empty());
  const Json& result = result_line(ran);
  EXPECT_EQ(protocol::to_compact(result["metrics"]["arrivals"]),
            R"({"max_in_flight":1024,"points":[],"process":"poisson","rate_slo_max":null,"rates":[],"seconds":10.0})");
  EXPECT_TRUE(result["columns"]["rate_slo_max_rps"].is_null());
}

// An interruption during the open-loop walk writes nothing more, like one
// during the closed loop.
TEST(PhaseWalk, InterruptionDuringTheRates) {
  // Engine calls: warm-up 1, probe 2, L1 3, L8 4, then the rates @1 5, @2 6, @4 7.
  for (const auto& [after, trace] : std::vector<std::pair<int, std::string>>{
           {5, "warmup probe ladder L1 L8 rates"}, {7, "warmup probe ladder L1 L8 rates @1 @2"}}) {
    SCOPED_TRACE(after);
    ScriptedRunner runner;
    runner.points = {{1, {meets(10)}}, {8, {meets(80)}}};
    runner.rates = {{1, meets(10)}, {2, meets(20)}, {4, breaks(40)}};
    runner.interrupt_after = after;
    const auto ran = run_script(with_rates(make_job(Objective::throughput, 8), {1, 2, 4}), runner);
    ASSERT_TRUE(ran.outcome && ran.outcome->has_value());
    EXPECT_EQ(**ran.outcome, Outcome::interrupted);
    EXPECT_EQ(ran.trace, trace);
    EXPECT_EQ(runner.made, after);
  }
}

// The records file marks rate points and keeps both latencies of their requests.
TEST(PhaseWalk, RecordsFileMarksRatePoints) {
  const auto path = std::filesystem::temp_directory_path() / ("phase-walk-rates-" + std::to_string(::getpid()));
  auto records = recorder::Recorder::open(path.string(), recorder::Clock::now());
  ASSERT_TRUE(records) << records.error();
  ScriptedRunner runner;
  runner.points = {{1, {meets(10)}}, {8, {meets(80)}}};
  runner.rates = {{1, meets(10)}, {2, breaks(20)}, {1.5, meets(15)}};
  const auto ran = run_script(with_rates(make_job(Objective::throughput, 8), {1, 2}), runner, records->get());
  EXPECT_EQ(ran.trace, "warmup probe ladder L1 L8 rates @1 @2 rate bisection @1.5* ok");
  records->reset();

  std::ifstream in(path);
  std::vector<std::string> points;
  int ladder_requests = 0;
  int rate_requests = 0;
  for (std::string text; std::getline(in, text);) {
    const auto line = Json::parse(text);
    if (!line.contains("rate")) {
      EXPECT_NE(line["phase"], "rate") << text;
      if (line["event"] == "request") {
        ++ladder_requests;
        EXPECT_FALSE(line.contains("send_lag_ms")) << text;
      }
      continue;
    }
    EXPECT_EQ(line["phase"], "rate") << text;
    if (line["event"] == "request") {
      ++rate_requests;
      if (!line["ok"].get<bool>()) continue;
      EXPECT_EQ(line["ttft_ms"], 7.0) << text;
      EXPECT_EQ(line["ttft_send_ms"], 6.0) << text;
      EXPECT_EQ(line["e2el_send_ms"], 6.0) << text;
      EXPECT_EQ(line["send_lag_ms"], 1.0) << text;
      EXPECT_DOUBLE_EQ(line["scheduled_ms"].get<double>(), line["start_ms"].get<double>() - 1.0) << text;
    } else {
      points.push_back(rate_text(line["rate"].get<double>()) + (line["bisection"].get<bool>() ? "*" : "") + "/" +
                       std::to_string(line["result"]["sent"].get<std::uint32_t>()));
      if (line["result"]["completed"] != 0) {
        EXPECT_EQ(line["result"]["achieved_rate"], line["rate"]) << text;
      }
    }
  }
  // The second bisection step, 1.75, completes nothing: it is recorded, but
  // gets no protocol line and ends the bisection.
  EXPECT_EQ(points, (std::vector<std::string>{"1/10", "2/20", "1.5*/15", "1.75*/18"}));
  EXPECT_EQ(rate_requests, 10 + 20 + 15 + 18);
  EXPECT_EQ(ladder_requests, 15 + 100);
  std::filesystem::remove(path);
}

// The reads around a piece of work: one before it, one every interval while it
// runs (the work below ends only once it has seen two of those), one after
// it, never two at once, and none once the reads are over; none at all once
// the run is stopped.
TEST(EngineWatch, ReadsBeforeDuringAndAfterTheWorkOneAtATime) {
  using engine_watch::Page;
  using engine_watch::Scrape;
  asio::io_context ioc(1);
  std::vector<Scrape> heard;
  int in_flight = 0;
  int most_in_flight = 0;
  std::vector<std::chrono::milliseconds> limits;
  const auto fetch = [&](std::chrono::milliseconds limit) -> asio::awaitable<std::optional<Page>> {
    limits.push_back(limit);
    most_in_flight = std::max(most_in_flight, ++in_flight);
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await pause.async_wait(asio::use_awaitable);
    --in_flight;
    co_return Page{200, std::to_string(limits.size())};
  };
  bool stopped = false;
  engine_watch::PointReads reads(
      fetch, std::chrono::milliseconds(100), [&](Scrape scrape) { heard.push_back(std::move(scrape)); },
      [&] { return stopped; });
  records::Clock::time_point work_end{};
  std::optional<int> result;
  std::size_t heard_when_done = 0;
  const auto work = [&]() -> asio::awaitable<int> {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // Two reads beside the work besides the first; hang guard of 60 s.
    for (int i = 0; i < 12000 && heard.size() < 3; ++i) {
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::use_awaitable);
    }
    work_end = records::Clock::now();
    co_return 42;
  };
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto inner = work();
        result = co_await reads.around(std::move(inner));
        heard_when_done = heard.size();
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(result, 42);
  ASSERT_GE(heard.size(), 4u);
  EXPECT_EQ(heard.size(), heard_when_done);  // nothing after the reads are over
  EXPECT_EQ(most_in_flight, 1);
  for (std::size_t i = 0; i < heard.size(); ++i) {
    ASSERT_TRUE(heard[i].page);
    EXPECT_EQ(heard[i].page->body, std::to_string(i + 1));  // in the order they were made
    if (i > 0) EXPECT_LT(heard[i - 1].at, heard[i].at);
  }
  EXPECT_GT(heard.back().at, work_end);  // the last one comes after the work
  for (const auto limit : limits) EXPECT_EQ(limit, std::chrono::milliseconds(100));

  // Stopped: the work still runs, but nothing is read.
  stopped = true;
  heard.clear();
  limits.clear();
  engine_watch::PointReads none(
      fetch, std::chrono::milliseconds(100), [&](Scrape scrape) { heard.push_back(std::move(scrape)); },
      [&] { return stopped; });
  result.reset();
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto quick = []() -> asio::awaitable<int> { co_return 7; };
        auto inner = quick();
        result = co_await none.around(std::move(inner));
      },
      asio::detached);
  ioc.restart();
  ioc.run();
  EXPECT_EQ(result, 7);
  EXPECT_TRUE(heard.empty());
  EXPECT_TRUE(limits.empty());
  EXPECT_EQ(engine_watch::read_limit(std::chrono::milliseconds(60000)), std::chrono::milliseconds(5000));
}

// A run with a records file: the protocol lines and the records' lines.
struct Recorded {
  Ran ran;
  std::vector<Json> records;
};
Recorded run_recorded(const job::Job& job, ScriptedRunner& runner, std::chrono::milliseconds scrape,
                      const Telemetry& telemetry = {}) {
  testing::TempDir dir("phase-walk-engine");
  const auto path = dir.path() / "records.jsonl";
  auto records = recorder::Recorder::open(path.string(), recorder::Clock::now());
  EXPECT_TRUE(records) << records.error();
  Recorded out;
  out.ran = run_script(job, runner, records->get(), scrape, telemetry);
  records->reset();
  std::ifstream in(path);
  for (std::string text; std::getline(in, text);) out.records.push_back(Json::parse(text));
  return out;
}

std::vector<Json> lines_of(const std::vector<Json>& records, std::string_view event) {
  std::vector<Json> out;
  for (const auto& line : records) {
    if (line["event"] == event) out.push_back(line);
  }
  return out;
}

// Ladder 1 (meets), 8 (breaks), 2, 4 (meet); bisection 6 (meets), 7 (breaks); repeats at 6.
const std::map<std::uint32_t, std::vector<Figures>> kBisecting = {
    {1, {meets(10)}}, {8, {breaks(80)}}, {2, {meets(20)}}, {4, {meets(40)}}, {6, {meets(60)}}, {7, {breaks(70)}}};

// Requests sent again on a fresh connection: one note per written point when
// notes are shown, `resends` on every point line of the records, and nothing
// else: the protocol lines, and standard error without notes, stay as they are.
TEST(PhaseWalk, ResendsReachTheNotesAndTheRecordsOnly) {
  const auto job = make_job(Objective::serving, 8);
  ScriptedRunner plain;
  plain.points = kBisecting;
  ScriptedRunner resending;
  resending.points = kBisecting;
  resending.resends = 3;
  ::testing::internal::CaptureStderr();
  const auto a = run_recorded(job, plain, std::chrono::milliseconds(0));
  const std::string plain_stderr = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  const auto b = run_recorded(job, resending, std::chrono::milliseconds(0));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), plain_stderr);
  EXPECT_EQ(b.ran.trace, "warmup probe ladder L1 L8 L2 L4 bisection B6 B7 repeats R6 R6 capacity ok");
  EXPECT_EQ(a.ran.lines, b.ran.lines);
  for (const auto& line : lines_of(a.records, "point")) EXPECT_EQ(line["resends"], 0) << line;
  const auto points = lines_of(b.records, "point");
  ASSERT_EQ(points.size(), 8u);
  for (const auto& line : points) EXPECT_EQ(line["resends"], 3) << line;

  console::show_notes(true);
  ::testing::internal::CaptureStderr();
  ScriptedRunner shown;
  shown.points = kBisecting;
  shown.resends = 3;
  (void)run_script(job, shown);
  const std::string notes = ::testing::internal::GetCapturedStderr();
  console::show_notes(false);
  const std::string line =
      "[bench]   3 requests were sent again on a fresh connection: the engine closed a kept-alive connection before "
      "answering them (their TTFT includes the first attempt)\n";
  std::size_t count = 0;
  for (auto at = notes.find(line); at != std::string::npos; at = notes.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 8u) << notes;
}

// An engine whose metrics page is missing, refused, empty, not metrics text or
// never answers: the protocol lines and the capacity phase's reads are those
// of a run that reads no metrics, and every read counts as failed.
TEST(PhaseWalk, EnginesWithoutMetricsChangeNothingButTheirFailedReads) {
  const auto job = make_job(Objective::serving, 8);
  const std::string capacity_page = "vllm:cache_config_info{block_size=\"16\",num_gpu_blocks=\"1024\"} 1.0\n";
  ScriptedRunner off;
  off.points = kBisecting;
  off.pages = {{"/metrics", capacity_page}};
  const auto plain = run_recorded(job, off, std::chrono::milliseconds(0));
  EXPECT_EQ(plain.ran.trace, "warmup probe ladder L1 L8 L2 L4 bisection B6 B7 repeats R6 R6 capacity ok");
  EXPECT_TRUE(off.metrics_limits.empty());  // the reader is off: no read at all
  EXPECT_TRUE(lines_of(plain.records, "engine_sample").empty());
  for (const auto& line : lines_of(plain.records, "point")) EXPECT_TRUE(line["engine"].is_null()) << line;

  using Page = engine_watch::Page;
  struct Engine {
    const char* name;
    std::function<std::optional<Page>(int)> metrics;
    const char* note;  // the one note naming the page, if any
  };
  const Engine engines[] = {
      {"no answer", [](int) { return std::nullopt; }, nullptr},
      {"404",
       [](int) {
         return Page{404, "Not Found"};
       },
       "answered HTTP 404"},
      {"503",
       [](int) {
         return Page{503, "{\"error\":\"overloaded\"}"};
       },
       "answered HTTP 503"},
      {"empty page",
       [](int) {
         return Page{200, ""};
       },
       "answered an empty page"},
      {"html",
       [](int) {
         return Page{200, "<!doctype html><html><body>metrics</body></html>"};
       },
       "is not metrics text"},
      {"binary",
       [](int) {
         return Page{200, std::string("\x00\xff\x1f\x8b", 4)};
       },
       "is not metrics text"},
  };
  for (const auto& [name, metrics, note] : engines) {
    SCOPED_TRACE(name);
    ScriptedRunner runner;
    runner.points = kBisecting;
    runner.pages = off.pages;
    runner.metrics = metrics;
    // With the operator's notes on: the page is named once, and nothing else
    // about the engine is said.
    console::show_notes(true);
    ::testing::internal::CaptureStderr();
    const auto got = run_recorded(job, runner, std::chrono::milliseconds(2000));
    const std::string notes = ::testing::internal::GetCapturedStderr();
    console::show_notes(false);
    const std::string named = "[bench] engine metrics: /metrics ";
    const auto at = notes.find(named);
    if (note == nullptr) {
      EXPECT_EQ(at, std::string::npos) << notes;
    } else {
      ASSERT_NE(at, std::string::npos) << notes;
      EXPECT_EQ(notes.find(named, at + 1), std::string::npos) << "named once: " << notes;
      EXPECT_TRUE(notes.substr(at + named.size()).starts_with(note)) << notes;
    }
    EXPECT_EQ(notes.find("engine:"), std::string::npos) << notes;
    EXPECT_EQ(notes.find("misses"), std::string::npos) << notes;
    EXPECT_EQ(got.ran.lines, plain.ran.lines);
    EXPECT_EQ(runner.gets, off.gets);
    // Start and end of each of the eight points, each bounded by the interval.
    ASSERT_EQ(runner.metrics_limits.size(), 16u);
    for (const auto limit : runner.metrics_limits) EXPECT_EQ(limit, std::chrono::milliseconds(2000));
    const auto points = lines_of(got.records, "point");
    ASSERT_EQ(points.size(), 8u);
    for (const auto& line : points) {
      const Json& engine = line["engine"];
      EXPECT_EQ(engine["scrapes"], 2) << line;
      EXPECT_EQ(engine["failed_scrapes"], 2) << line;
      EXPECT_TRUE(engine["diagnosis"].is_null()) << line;
      EXPECT_TRUE(engine["completed"].is_null()) << line;
      EXPECT_TRUE(engine["kv_usage"].is_null()) << line;
      for (const auto& [hist, figures] : engine["histograms"].items()) EXPECT_TRUE(figures.is_null()) << hist;
    }
  }
}

// A vLLM page whose counts grow by the same amount between any two reads:
// ten requests per read, each with TTFT 0.6 s, 0.5 s of it in the queue.
std::string vllm_page(int read) {
  const int n = 10 * read;
  const auto histogram = [&](const std::string& name, double seconds) {
    std::string out = "# TYPE " + name + " histogram\n";
    for (const char* le : {"0.1", "0.25", "0.5", "0.75", "1.0", "+Inf"}) {
      const bool in = std::string(le) == "+Inf" || std::stod(le) >= seconds;
      out += name + "_bucket{le=\"" + le + "\",model_name=\"m\"} " + std::to_string(in ? n : 0) + "\n";
    }
    out += name + "_sum{model_name=\"m\"} " + std::to_string(seconds * n) + "\n";
    out += name + "_count{model_name=\"m\"} " + std::to_string(n) + "\n";
    return out;
  };
  return histogram("vllm:time_to_first_token_seconds", 0.6) + histogram("vllm:request_queue_time_seconds", 0.5) +
         histogram("vllm:request_prefill_time_seconds", 0.05) +
         "vllm:num_requests_running{model_name=\"m\"} 8\nvllm:num_requests_waiting{model_name=\"m\"} " +
         std::to_string(read) + "\nvllm:kv_cache_usage_perc{model_name=\"m\"} 0.25\n" +
         "vllm:request_success_total{model_name=\"m\",finished_reason=\"length\"} " + std::to_string(n) + "\n";
}

// With figures on the page: every point line carries them, the samples come
// before their point's line, and diagnoses go to the first ladder point that
// misses the SLO and to both sides of the limit (6 meets, 7 misses), not to
// the others; the protocol lines stay those of a run without the reader.
TEST(PhaseWalk, EngineFiguresAndDiagnosesGoToTheRecords) {
  const auto job = make_job(Objective::serving, 8);
  ScriptedRunner off;
  off.points = kBisecting;
  const auto plain = run_script(job, off);

  ScriptedRunner runner;
  runner.points = kBisecting;
  runner.metrics = [](int read) { return engine_watch::Page{200, vllm_page(read)}; };
  const auto got = run_recorded(job, runner, std::chrono::milliseconds(60000));
  EXPECT_EQ(got.ran.lines, plain.lines);
  ASSERT_FALSE(runner.metrics_limits.empty());
  EXPECT_EQ(runner.metrics_limits.front(), std::chrono::milliseconds(5000));  // a read never waits over 5 s

  std::map<std::string, std::size_t> point_at;  // "L8" -> position in the file
  std::map<std::uint32_t, int> samples;         // point number -> samples before its line
  std::vector<std::string> diagnosed;
  for (std::size_t i = 0; i < got.records.size(); ++i) {
    const Json& line = got.records[i];
    if (line["event"] == "engine_sample") {
      ++samples[line["point"].get<std::uint32_t>()];
      EXPECT_EQ(line["running"], 8.0) << line;
      EXPECT_EQ(line.contains("bisection"), line["phase"] == "bisection") << line;
      continue;
    }
    if (line["event"] != "point") continue;
    const std::string name = std::string(1, static_cast<char>(std::toupper(line["phase"].get<std::string>()[0]))) +
                             std::to_string(line["concurrency"].get<std::uint32_t>());
    point_at[name] = i;
    const Json& engine = line["engine"];
    EXPECT_EQ(samples[line["point"].get<std::uint32_t>()], 2) << line;  // start and end
    EXPECT_EQ(engine["scrapes"], 2) << line;
    EXPECT_EQ(engine["failed_scrapes"], 0) << line;
    EXPECT_EQ(engine["completed"], 10) << line;  // ten more successes between the two reads
    EXPECT_EQ(engine["histograms"]["ttft"]["count"], 10) << line;
    EXPECT_DOUBLE_EQ(engine["histograms"]["ttft"]["mean_ms"].get<double>(), 600.0) << line;
    EXPECT_DOUBLE_EQ(engine["ttft_split"]["queue_ms"].get<double>(), 500.0) << line;
    EXPECT_EQ(engine["running"]["max"], 8.0) << line;
    EXPECT_TRUE(engine["histograms"]["itl"].is_null()) << line;  // not on the page: absent, never 0
    EXPECT_TRUE(engine["preemptions"].is_null()) << line;
    if (!engine["diagnosis"].is_null()) {
      diagnosed.push_back(name);
      EXPECT_NE(engine["diagnosis"].get<std::string>().find("c=" + line["concurrency"].dump()), std::string::npos)
          << line;
    }
  }
  std::sort(diagnosed.begin(), diagnosed.end());
  EXPECT_EQ(diagnosed, (std::vector<std::string>{"B6", "B7", "L8"}));
  EXPECT_EQ(point_at.size(), 7u);  // the two repeats share a name
  // Point lines in measurement order, although the line of 6 waited for 7.
  std::vector<std::uint32_t> order;
  for (const auto& line : lines_of(got.records, "point")) order.push_back(line["point"].get<std::uint32_t>());
  EXPECT_EQ(order, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// Rate points go through the same pipeline: with the metrics page read, each
// rate point's records line carries the engine's figures and its samples
// carry its rate; the rate limit gets its diagnoses along the rate axis (the
// first listed rate that misses the SLO, the lowest miss above the highest
// rate that meets it, and that rate once the rate bisection is over), in the
// records and the notes. The protocol lines stay those of a run without the
// reader.
TEST(PhaseWalk, RatePointsCarryTheEngineFiguresAndTheRateLimitsDiagnoses) {
  const auto job = with_rates(make_job(Objective::throughput, 8), {1, 2, 4, 8});
  const std::map<double, Figures> rates = {{1, meets(10)}, {2, meets(20)},  {4, meets(40)},  {8, breaks(80)},
                                           {6, meets(60)}, {7, breaks(70)}, {6.5, meets(65)}};
  ScriptedRunner off;
  off.points = {{1, {meets(10)}}, {8, {meets(80)}}};
  off.rates = rates;
  const auto plain = run_script(job, off);
  EXPECT_EQ(plain.trace, "warmup probe ladder L1 L8 rates @1 @2 @4 @8 rate bisection @6* @7* @6.5* ok");

  ScriptedRunner runner;
  runner.points = off.points;
  runner.rates = rates;
  runner.metrics = [](int read) { return engine_watch::Page{200, vllm_page(read)}; };
  console::show_notes(true);
  ::testing::internal::CaptureStderr();
  const auto got = run_recorded(job, runner, std::chrono::milliseconds(60000));
  const std::string notes = ::testing::internal::GetCapturedStderr();
  console::show_notes(false);
  EXPECT_EQ(got.ran.lines, plain.lines);

  std::map<std::uint32_t, double> rate_of;  // point number -> rate
  std::map<std::uint32_t, int> samples;     // point number -> samples before its line
  std::map<std::string, std::string> diagnoses;
  std::vector<std::uint32_t> order;
  for (const Json& line : got.records) {
    if (line["event"] == "engine_sample") {
      ++samples[line["point"].get<std::uint32_t>()];
      if (line["phase"] == "rate") rate_of[line["point"].get<std::uint32_t>()] = line["rate"].get<double>();
      continue;
    }
    if (line["event"] != "point") continue;
    const auto point = line["point"].get<std::uint32_t>();
    order.push_back(point);
    const Json& engine = line["engine"];
    ASSERT_TRUE(engine.is_object()) << line;
    EXPECT_EQ(samples[point], 2) << line;
    EXPECT_EQ(engine["scrapes"], 2) << line;
    EXPECT_DOUBLE_EQ(engine["ttft_split"]["queue_ms"].get<double>(), 500.0) << line;
    if (line["phase"] != "rate") {
      EXPECT_TRUE(engine["diagnosis"].is_null()) << line;  // the closed loop met the SLO throughout
      continue;
    }
    EXPECT_EQ(rate_of[point], line["rate"].get<double>()) << line;
    EXPECT_EQ(line["result"]["sent"], line["num_prompts"]) << line;
    if (engine["diagnosis"].is_string()) diagnoses[rate_text(line["rate"].get<double>())] = engine["diagnosis"];
  }
  EXPECT_EQ(order, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_EQ(diagnoses.size(), 3u);
  EXPECT_TRUE(diagnoses["8"].starts_with("r=8 rps misses p99 TTFT (2000 ms): the engine's queue time p99 is "))
      << diagnoses["8"];
  EXPECT_TRUE(diagnoses["7"].starts_with("r=7 rps misses p99 TTFT (2000 ms): ")) << diagnoses["7"];
  EXPECT_NE(diagnoses["7"].find(" at r=6 rps"), std::string::npos) << diagnoses["7"];
  EXPECT_EQ(diagnoses["6.5"],
            "r=6.5 rps meets the SLO (p99 TTFT 500 ms, p99 TPOT 20 ms), the highest rate that does; r=7 rps misses "
            "it.");
  for (const auto& [rate, text] : diagnoses)
    EXPECT_NE(notes.find("[bench]   " + text + "\n"), std::string::npos) << text;
  // The operator's engine line follows every point, closed loop and open.
  std::size_t engine_lines = 0;
  for (auto at = notes.find("[bench]   engine: "); at != std::string::npos;
       at = notes.find("[bench]   engine: ", at + 1)) {
    ++engine_lines;
  }
  EXPECT_EQ(engine_lines, 9u);
}

// An engine that runs 32 sequences while a point's load is on and none
// otherwise: the point's running mean is 32, not diluted by the idle reads
// taken before its first request and after its last.
TEST(PhaseWalk, EngineGaugeMeansCoverTheLoadOnly) {
  auto job = make_job(std::nullopt, 1);
  ScriptedRunner runner;
  runner.points = {{1, {meets(10)}}};
  runner.reads_per_point = 4;
  runner.metrics = [&runner](int) {
    return engine_watch::Page{
        200, "vllm:num_requests_running{model_name=\"m\"} " + std::string(runner.in_point ? "32" : "0") + "\n"};
  };
  const auto got = run_recorded(job, runner, std::chrono::milliseconds(1));
  const auto points = lines_of(got.records, "point");
  ASSERT_FALSE(points.empty());
  for (const auto& line : points) {
    // Idle, 32 at least four times, idle.
    int idle = 0;
    int busy = 0;
    for (const auto& sample : lines_of(got.records, "engine_sample")) {
      if (sample["point"] != line["point"]) continue;
      (sample["running"] == 0.0 ? idle : busy) += 1;
    }
    EXPECT_GE(idle, 2) << line;  // the start and end reads
    EXPECT_GE(busy, 4) << line;
    EXPECT_DOUBLE_EQ(line["engine"]["running"]["mean"].get<double>(), 32.0) << line;
    EXPECT_EQ(line["engine"]["running"]["max"], 32.0) << line;
  }
}

// llama.cpp's page: ten more prompt tokens and one more deferred request per
// read, four slots busy; its answers give each request's prompt time.
std::string llama_page(int read) {
  return "# TYPE llamacpp:prompt_tokens_total counter\nllamacpp:prompt_tokens_total " + std::to_string(10 * read) +
         "\n# TYPE llamacpp:prompt_tokens_cached_total counter\nllamacpp:prompt_tokens_cached_total 0\n"
         "# TYPE llamacpp:requests_processing gauge\nllamacpp:requests_processing 4\n"
         "# TYPE llamacpp:requests_deferred gauge\nllamacpp:requests_deferred " +
         std::to_string(read) + "\n";
}

TEST(PhaseWalk, LlamaCppFiguresFromItsPageAndItsAnswers) {
  const auto job = make_job(Objective::serving, 8);
  ScriptedRunner off;
  off.points = kBisecting;
  const auto plain = run_script(job, off);

  ScriptedRunner runner;
  runner.points = kBisecting;
  runner.answer = records::ServerReport{512, 1, 0, 3.0, 0.0};
  runner.metrics = [](int read) { return engine_watch::Page{200, llama_page(read)}; };
  const auto got = run_recorded(job, runner, std::chrono::milliseconds(60000));
  EXPECT_EQ(got.ran.lines, plain.lines);
  std::vector<std::string> diagnoses;
  for (const auto& line : lines_of(got.records, "point")) {
    const Json& engine = line["engine"];
    // Every completed request answered: TTFT 5 ms, 3 ms of it the engine's prompt time.
    EXPECT_EQ(engine["answers"]["requests"], line["result"]["completed"]) << line;
    EXPECT_DOUBLE_EQ(engine["answers"]["prompt_ms"]["p99"].get<double>(), 3.0) << line;
    EXPECT_DOUBLE_EQ(engine["answers"]["outside_ms"]["mean"].get<double>(), 2.0) << line;
    EXPECT_TRUE(engine["answers"]["tpot_ms"].is_null()) << line;  // one token each
    EXPECT_DOUBLE_EQ(engine["prefix_cache_hit_rate"].get<double>(), 0.0) << line;
    EXPECT_EQ(engine["running"]["max"], 4.0) << line;
    EXPECT_TRUE(engine["histograms"]["ttft"].is_null()) << line;
    if (!engine["diagnosis"].is_null()) diagnoses.push_back(engine["diagnosis"].get<std::string>());
  }
  const auto requests = lines_of(got.records, "request");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front()["server"].dump(),
            R"({"cached_tokens":0,"completion_tokens":1,"predicted_ms":0.0,"prompt_ms":3.0,"prompt_tokens":512})");
  // The first miss is told from the answers and the deferred count; nothing
  // grew since c=1, so the earlier stage is named.
  ASSERT_EQ(diagnoses.size(), 3u);
  EXPECT_EQ(diagnoses[0],
            "c=8 misses p99 TTFT (2000 ms): 2.0 ms of the mean TTFT passes before the engine starts the prompt "
            "(client 5.0 ms, prompt 3.0 ms, by its answers), up from 2.0 ms at c=1; waiting averages 2.5 with 4 "
            "running — requests wait for a sequence slot.");
}

// Two GPUs drawing 150 W and 212 W on simulated time, their energy counters
// counted as NVML does, in whole millijoules; or the same GPUs without
// counters, whose energy is then estimated from the sampled power.
class DrawingGpus final : public power::GpuSampler {
 public:
  DrawingGpus(std::shared_ptr<testing::ManualTime> time, bool counters)
      : time_(std::move(time)), origin_(time_->now()), counters_(counters) {}
  std::optional<double> total_watts() override { return 362.0; }
  std::optional<std::vector<records::ThrottleReading>> throttle() override { return std::nullopt; }
  std::optional<double> vram_used_gb() override { return std::nullopt; }
  std::optional<std::vector<power::EnergyCount>> energy_counters() override {
    if (!counters_) return std::nullopt;
    const auto ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(time_->now() - origin_).count());
    return std::vector<power::EnergyCount>{{0, 150000 * ns / 1000000000u}, {1, 212000 * ns / 1000000000u}};
  }

 private:
  std::shared_ptr<testing::ManualTime> time_;
  records::Clock::time_point origin_;
  bool counters_;
};

// How long a point lasts on the simulated clock: whole milliseconds, its own for each point.
std::int64_t point_ms(std::uint32_t concurrency, std::optional<double> rate) {
  return rate ? 2501 + static_cast<std::int64_t>(std::lround(*rate * 100)) : 1003 + 37 * std::int64_t{concurrency};
}

// Every point, of every phase, gets the GPUs' energy over its window from the
// counters read at its edges: 362 mJ per millisecond of the point exactly, and
// what that bought. Without counters the same figure is an estimate from the
// sampled power. The protocol lines are the same either way.
TEST(PhaseWalk, EnergyOfEveryPointFromTheGpuCountersAtItsEdges) {
  const auto counted = [](Figures figures, double good) {
    figures.emplace_back("good_requests", good);
    figures.emplace_back("total_output_tokens", 1000);
    return figures;
  };
  // Good requests as scripted: 40 where the closed loop breaks the SLO, 100 elsewhere; per rate.
  const auto good_at = [](std::uint32_t c) { return c >= 7 ? 40.0 : 100.0; };
  const std::map<double, double> good_at_rate = {{1, 10}, {2, 12}, {1.5, 15}, {1.75, 9}};
  const auto walk = [&](bool counters) {
    ScriptedRunner runner;
    runner.warmup_yields = true;
    for (const auto& [c, figures] : kBisecting) runner.points[c] = {counted(figures.front(), good_at(c))};
    // The third bisection step, 1.63, is not scripted: it completes nothing and ends the rates.
    for (const auto& [rate, good] : good_at_rate)
      runner.rates[rate] = counted(rate < 1.6 ? meets(rate * 10) : breaks(rate * 10), good);
    auto time = std::make_shared<testing::ManualTime>(records::Clock::now());
    runner.during_point = [time](std::uint32_t c, std::optional<double> rate) {
      time->advance(std::chrono::milliseconds(point_ms(c, rate)));
    };
    return run_recorded(with_rates(make_job(Objective::serving, 8), {1, 2}), runner, {},
                        Telemetry{std::make_shared<DrawingGpus>(time, counters), time});
  };
  const auto measured = walk(true);
  const auto estimated = walk(false);
  EXPECT_EQ(measured.ran.trace,
            "warmup probe ladder L1 L8 L2 L4 bisection B6 B7 repeats R6 R6 capacity rates @1 @2 rate bisection @1.5* "
            "@1.75* ok");
  EXPECT_EQ(measured.ran.lines, estimated.ran.lines);

  const auto points = lines_of(measured.records, "point");
  const auto guesses = lines_of(estimated.records, "point");
  ASSERT_EQ(points.size(), 13u);  // 8 closed-loop points, 5 rate points (1.63 among them)
  ASSERT_EQ(guesses.size(), points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Json& line = points[i];
    const Json& energy = line["energy"];
    const std::optional<double> rate = line.contains("rate") ? std::optional(line["rate"].get<double>()) : std::nullopt;
    const auto ms = point_ms(line["concurrency"].get<std::uint32_t>(), rate);
    EXPECT_NEAR(line["end_ms"].get<double>() - line["start_ms"].get<double>(), static_cast<double>(ms), 1e-6) << line;
    EXPECT_EQ(energy["source"], "counter") << line;
    const double joules = static_cast<double>(362 * ms) / 1000.0;
    EXPECT_EQ(energy["joules"], joules) << line;
    const auto good = energy["good_requests"].get<std::uint64_t>();
    const auto tokens = line["result"]["total_output_tokens"].get<std::uint64_t>();
    const double scripted = !rate                          ? good_at(line["concurrency"].get<std::uint32_t>())
                            : good_at_rate.contains(*rate) ? good_at_rate.at(*rate)
                                                           : 0.0;
    EXPECT_EQ(good, std::min(line["result"]["completed"].get<std::uint64_t>(), static_cast<std::uint64_t>(scripted)))
        << line;
    EXPECT_EQ(energy["j_per_good_request"], good > 0 ? Json(joules / static_cast<double>(good)) : Json(nullptr))
        << line;
    EXPECT_EQ(energy["good_requests_per_kj"], static_cast<double>(good) / (joules / 1000.0)) << line;
    EXPECT_EQ(energy["j_per_output_token"], tokens > 0 ? Json(joules / static_cast<double>(tokens)) : Json(nullptr))
        << line;

    const Json& guess = guesses[i]["energy"];
    EXPECT_EQ(guess["source"], "estimate") << guesses[i];
    EXPECT_NEAR(guess["joules"].get<double>(), joules, 1e-9) << guesses[i];
  }
}

}  // namespace
}  // namespace bench::phases
