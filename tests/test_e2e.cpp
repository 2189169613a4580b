// End-to-end runs of the real gpu-tarvel-bench binary against the real
// engine-sim server on loopback (and the stand-in NVML library).

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/e2e.hpp"

namespace {

using namespace bench::testing::e2e;
using bench::testing::ProcessOptions;
using namespace std::chrono_literals;

// A hang guard for waits on the harness, not a measurement: long enough for a
// sanitizer build on a loaded machine.
constexpr auto kHangGuard = 60s;

const std::string kEvidence = "registry.local/engine@sha256:" + std::string(64, 'a');

double round2(double x) { return std::round(x * 100.0) / 100.0; }

// The highest output throughput among the result's ladder points (first of equal maxima).
double saturation_throughput(const Json& result) {
  double best = -1.0;
  for (const auto& p : result["metrics"]["ladder"]) {
    const auto& t = p["result"]["output_throughput"];
    if (t.is_number() && t.get<double>() > best) best = t.get<double>();
  }
  return best;
}

TEST(EndToEnd, ThroughputJobMeasuresBothMandatoryRungs) {
  Sim sim({});
  const auto run = run_bench(job_for(sim, "balanced", "throughput", 4));
  ASSERT_EQ(run.proc.status, 0) << run.proc.err;
  EXPECT_EQ(run.proc.err, kNvmlNotice);
  EXPECT_EQ(run.phases(), (std::vector<std::string>{"warmup", "probe", "ladder"}));
  const auto points = run.points();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0]["concurrency"], 1);
  EXPECT_EQ(points[1]["concurrency"], 4);
  for (const auto& p : points) {
    EXPECT_EQ(p["phase"], "ladder");
    EXPECT_TRUE(p["summary"]["avg_power_w"].is_null());
    EXPECT_TRUE(p["summary"]["completed"].is_number_float());
    EXPECT_EQ(p["summary"]["completed"].get<double>(), p["num_prompts"].get<double>());
  }
  const Json& result = run.result();
  EXPECT_EQ(result["status"], "ok");
  EXPECT_TRUE(result["bench_version"].get<std::string>().starts_with("bench-v2:balanced@"));
  const Json& metrics = result["metrics"];
  EXPECT_EQ(metrics["objective"], "throughput");
  EXPECT_TRUE(metrics["truncated"].is_null());
  EXPECT_EQ(metrics["workload"]["output_len_policy"], "fixed");
  EXPECT_FALSE(metrics.contains("capacity"));
  EXPECT_FALSE(metrics.contains("repeats"));
  EXPECT_EQ(metrics["ladder"].size(), 2u);
  const Json& columns = result["columns"];
  EXPECT_EQ(columns.size(), 24u);
  EXPECT_EQ(columns["tokens_per_sec_multi"].get<double>(), round2(saturation_throughput(result)));
  EXPECT_TRUE(columns["avg_power_w"].is_null());
  EXPECT_TRUE(columns["vram_peak_gb"].is_null());
  EXPECT_TRUE(columns["kv_capacity"].is_null());
  EXPECT_EQ(columns["completion_integrity"].get<double>(), 1.0);
}

// SLO: p99 TPOT <= 50 ms. With a step of 13 ms + 10 ms per running sequence,
// TPOT is ~23/33/43/53 ms at concurrency 1/2/3/4, so the ladder 1, 4, 2
// brackets the limit and bisection measures 3. prefill_heavy under serving
// draws 16-token answers, which keeps every request short.
TEST(EndToEndSlow, ServingJobBisectsRepeatsAndReadsCapacity) {
  Sim sim({"--step-base-ms", "13", "--step-per-seq-ms", "10"});
  const auto run = run_bench(job_for(sim, "prefill_heavy", "serving", 4));
  ASSERT_EQ(run.proc.status, 0) << run.proc.err;
  const auto phases = run.phases();
  EXPECT_EQ(phases, (std::vector<std::string>{"warmup", "probe", "ladder", "bisection", "repeats", "capacity"}));

  std::vector<std::uint32_t> ladder, bisection, repeat;
  for (const auto& p : run.points()) {
    const auto c = p["concurrency"].get<std::uint32_t>();
    const auto phase = p["phase"].get<std::string>();
    (phase == "ladder" ? ladder : phase == "bisection" ? bisection : repeat).push_back(c);
    EXPECT_EQ(p["summary"]["bisection"].get<bool>(), phase == "bisection");
  }
  EXPECT_EQ(ladder, (std::vector<std::uint32_t>{1, 4, 2}));
  EXPECT_EQ(bisection, (std::vector<std::uint32_t>{3}));
  ASSERT_EQ(repeat.size(), 2u);
  EXPECT_EQ(repeat[0], repeat[1]);

  const Json& result = run.result();
  EXPECT_EQ(result["status"], "ok");
  EXPECT_TRUE(result["bench_version"].get<std::string>().starts_with("bench-v2:prefill_heavy+sampled-s20260711@"));
  const Json& columns = result["columns"];
  const Json& metrics = result["metrics"];
  EXPECT_EQ(metrics["workload"]["output_len_policy"], "sampled");
  // The goodput point is the one the repeats measured again.
  EXPECT_EQ(columns["goodput_concurrency"].get<std::uint32_t>(), repeat[0]);
  ASSERT_TRUE(metrics.contains("repeats"));
  EXPECT_EQ(metrics["repeats"]["metric"], "request_goodput");
  EXPECT_EQ(metrics["repeats"]["values"].size(), 3u);
  EXPECT_TRUE(columns["cv_primary"].is_number_float());

  // c_slo_max agrees with the SLO verdicts of the measured points.
  std::uint32_t c_slo_max = 0;
  for (const auto& p : metrics["ladder"]) {
    const auto& r = p["result"];
    if (r["p99_ttft_ms"].get<double>() <= 1000.0 && r["p99_tpot_ms"].get<double>() <= 50.0) {
      c_slo_max = std::max(c_slo_max, p["concurrency"].get<std::uint32_t>());
    }
  }
  EXPECT_EQ(columns["c_slo_max"].get<std::uint32_t>(), c_slo_max);
  // 3 on a quiet machine (TPOT ~43 ms); a loaded one may push it just over 50.
  EXPECT_TRUE(c_slo_max == 3u || c_slo_max == 2u) << c_slo_max;

  // Capacity from the simulator's metrics page and model list: 16384 blocks x 16 tokens.
  const Json& capacity = metrics["capacity"];
  EXPECT_EQ(capacity["basis"], "kv_blocks");
  EXPECT_EQ(capacity["kv_tokens"].get<double>(), 262144.0);
  EXPECT_EQ(capacity["inputs"]["max_model_len"].get<double>(), 16384.0);
  EXPECT_EQ(capacity["kv_capacity"].get<double>(), 16.0);
  EXPECT_EQ(capacity["seats_at_profile"].get<double>(), std::floor(262144.0 / 2176.0));
  EXPECT_EQ(columns["kv_capacity"].get<double>(), 16.0);
}

// Open-loop rate points against the queueing preset: the highest rate that
// meets the SLO (p99 TTFT <= 1000 ms, p99 TPOT <= 50 ms) lies where the
// preset's capacity puts it.
//
// Capacity. The preset has 32 seats and a step of 0.3 ms + 0.015 ms per
// running sequence (+ 0.0002 ms per prompt token prefilled in the step). A
// balanced request (about 256 prompt tokens, 256 output tokens, fixed under
// the throughput objective) holds its seat for 256 steps: its first token
// comes with the step that prefills it, then one token per step. With all 32
// seats taken a step is 0.3 + 32 × 0.015 = 0.78 ms (more with a prefill in
// it), so a seat is held S >= 256 × 0.78 ms ≈ 200 ms and the engine completes
// at most mu = 32 / S <= 160.3 requests per second. It never runs faster than
// its step deadlines (a stalled step restarts the schedule, it never
// bursts), so a loaded machine can only lower mu.
//
// Verdicts, constant arrivals, a point of s = 3 seconds:
// * r <= mu: a seat is free at every arrival; TTFT is about a step and TPOT
//   0.8 ms. The SLO holds.
// * r > mu: the queue grows by r − mu requests per second, so the request due
//   at t waits t × (r − mu) / mu (each seat takes a new request every S
//   seconds: request k starts near k / mu and is due at k / r). The p99 TTFT,
//   counted from the schedule, is that of the request due at about 0.99 s,
//   so the SLO holds only while 0.99 s (r / mu − 1) <= 1 s, that is
//   r <= mu (1 + 1 / 2.97) <= 214.3 requests per second. A higher rate fails
//   on any machine: the bound's upper end.
// * The lower end is a rate that holds unless the machine slows the engine
//   more than fivefold: 40 = mu / 4 holds while mu > 40 / 1.34 ≈ 30.
// The rates 40, 80 and 320 (= 2 mu: its p99 request waits about 3 s) bracket
// the limit, and the rate bisection measures up to three rates between the
// highest that holds and 320; rate_slo_max, the highest rate that held, lies
// in [40, 214.3].
TEST(EndToEnd, RateSloMaxLiesWhereTheQueueingPresetsCapacityPutsIt) {
  Sim sim({"--preset", "queueing"});
  Json job = job_for(sim, "balanced", "throughput", 4);
  job["model"] = "engine-sim-queueing";
  job["arrivals"] = {{"process", "constant"}, {"rates", {320, 40, 80}}, {"seconds", 3}};
  const auto run = run_bench(job);
  ASSERT_EQ(run.proc.status, 0) << run.proc.err;
  EXPECT_EQ(run.proc.err, kNvmlNotice);
  EXPECT_EQ(run.phases(), (std::vector<std::string>{"warmup", "probe", "ladder", "rates", "rate bisection"}))
      << run.proc.out;

  // The protocol's rate points: the asked rates in ascending order, then at
  // most three between the limits.
  std::vector<double> rates;
  for (const auto& p : run.points()) {
    if (p["phase"] != "rate") continue;
    rates.push_back(p["rate"].get<double>());
    EXPECT_EQ(p["concurrency"], 1024);  // the cap: the larger of maxParallel and 1024
    // Every request of the point went out and came back: ceil(r × 3) of them.
    EXPECT_EQ(p["num_prompts"].get<double>(), std::ceil(rates.back() * 3.0));
    EXPECT_EQ(p["summary"]["completed"].get<double>(), p["num_prompts"].get<double>()) << p;
  }
  ASSERT_GE(rates.size(), 3u) << run.proc.out;
  EXPECT_EQ(std::vector<double>(rates.begin(), rates.begin() + 3), (std::vector<double>{40, 80, 320}));
  EXPECT_LE(rates.size(), 6u);

  // The verdicts, from the points' full summaries in the result.
  const Json& arrivals = run.result()["metrics"]["arrivals"];
  std::map<double, bool> holds;
  for (const auto& p : arrivals["points"]) {
    const auto& r = p["result"];
    EXPECT_EQ(r["sent"], p["num_prompts"]) << p;
    holds[p["rate"].get<double>()] = r["p99_ttft_ms"].get<double>() <= 1000.0 && r["p99_tpot_ms"].get<double>() <= 50.0;
  }
  EXPECT_EQ(holds.size(), rates.size());
  EXPECT_TRUE(holds[40]) << arrivals;
  EXPECT_FALSE(holds[320]) << arrivals;

  ASSERT_TRUE(arrivals["rate_slo_max"].is_number()) << arrivals;
  const double rate_slo_max = arrivals["rate_slo_max"].get<double>();
  EXPECT_GE(rate_slo_max, 40.0);
  EXPECT_LE(rate_slo_max, 214.3) << arrivals;
  // It is the highest measured rate that held.
  double highest = 0;
  for (const auto& [r, ok] : holds) {
    if (ok) highest = std::max(highest, r);
  }
  EXPECT_EQ(rate_slo_max, highest);
  EXPECT_NEAR(run.result()["columns"]["rate_slo_max_rps"].get<double>(), rate_slo_max, 0.01);
}

TEST(EndToEnd, PlateauStopsTheLadder) {
  // One request at a time: throughput no longer grows with concurrency. Steps
  // of 2 ms, so that a loaded machine's late wake-ups stay small beside the
  // engine's own time and cannot make one rung look faster than another.
  Sim sim({"--max-num-seqs", "1", "--step-base-ms", "2"});
  const auto run = run_bench(job_for(sim, "prefill_heavy", "serving", 4));
  ASSERT_EQ(run.proc.status, 0) << run.proc.err;
  std::vector<std::uint32_t> ladder;
  for (const auto& p : run.points()) {
    if (p["phase"] == "ladder") ladder.push_back(p["concurrency"]);
  }
  EXPECT_EQ(ladder, (std::vector<std::uint32_t>{1, 4, 2}));
  EXPECT_EQ(run.result()["metrics"]["truncated"], "plateau") << run.proc.out;
  EXPECT_EQ(run.result()["status"], "ok");
}

TEST(EndToEnd, LaterPointWithoutCompletionsEndsTheLadder) {
  // 5 warm-up requests, the probe and the 75 requests of the first point succeed.
  Sim sim({"--error-after", "81"});
  const auto run = run_bench(job_for(sim, "balanced", "throughput", 4));
  ASSERT_EQ(run.proc.status, 0) << run.proc.err;
  ASSERT_EQ(run.points().size(), 1u);
  EXPECT_EQ(run.points()[0]["num_prompts"], 75);
  EXPECT_EQ(run.result()["metrics"]["truncated"], "engine_failed");
  EXPECT_EQ(run.result()["status"], "ok");
}

TEST(EndToEnd, FirstPointWithoutCompletionsFailsTheRun) {
  Sim sim({"--error-after", "6"});
  const auto run = run_bench(job_for(sim, "balanced", "throughput", 4));
  EXPECT_EQ(run.proc.status, 1);
  EXPECT_EQ(run.proc.err, std::string(kNvmlNotice) +
                              "[bench] harness failure: engine produced no measurable response: first ladder point "
                              "completed no requests\n");
  EXPECT_EQ(run.phases(), (std::vector<std::string>{"warmup", "probe", "ladder"}));
  EXPECT_TRUE(run.points().empty());
}

// An engine that is down: the failure line and the exit status stay exactly as
// they are; with BENCH_VERBOSE=1 the notes before the failure line say why.
TEST(EndToEnd, EngineDownNamesTheCauseOnlyWhenVerbose) {
  const std::string failure =
      "[bench] harness failure: engine produced no measurable response: first ladder point completed no requests\n";
  const std::string probe_failure =
      "[bench] harness failure: engine produced no measurable response: vision compatibility probe produced no "
      "measurable response\n";
  const std::string refused = "connection refused (127.0.0.1:1)";
  const Json run_job = {{"baseUrl", "http://127.0.0.1:1"}, {"model", "m"}, {"profile", "balanced"},
                        {"objective", "throughput"}, {"maxParallel", 2}};
  Json probe_job = run_job;
  probe_job["profile"] = "vision";
  probe_job.erase("objective");
  const std::vector<std::string> probe_args = {"--vision-compatibility-probe", "--engine-evidence", kEvidence};

  ProcessOptions quiet;
  quiet.unset_env.push_back("BENCH_VERBOSE");
  const auto plain = run_bench(run_job, {}, quiet);
  EXPECT_EQ(plain.proc.status, 1);
  EXPECT_EQ(plain.proc.err, std::string(kNvmlNotice) + failure);
  const auto plain_probe = run_bench(probe_job, probe_args, quiet);
  EXPECT_EQ(plain_probe.proc.status, 1);
  EXPECT_EQ(plain_probe.proc.err, probe_failure);
  EXPECT_EQ(plain_probe.proc.out, "");

  ProcessOptions verbose;
  verbose.env["BENCH_VERBOSE"] = "1";
  const auto run = run_bench(run_job, {}, verbose);
  EXPECT_EQ(run.proc.status, 1);
  EXPECT_EQ(run.proc.out, plain.proc.out);
  EXPECT_TRUE(run.proc.err.starts_with(kNvmlNotice)) << run.proc.err;
  EXPECT_TRUE(run.proc.err.ends_with(failure)) << run.proc.err;
  EXPECT_NE(run.proc.err.find("[bench] probe: no measurable response: " + refused + "\n"), std::string::npos)
      << run.proc.err;
  // Every request the first point sent, counted under one cause, then since when
  // the engine is out of reach, right before the failure line.
  const std::string sent = "[bench] ladder: concurrency 1, ";
  const auto at = run.proc.err.find(sent);
  ASSERT_NE(at, std::string::npos) << run.proc.err;
  const auto from = at + sent.size();
  const std::string prompts = run.proc.err.substr(from, run.proc.err.find(' ', from) - from);
  const std::string causes = "[bench]   " + prompts + " \u00d7 " + refused + "\n[bench]   engine unreachable since ";
  const auto listed = run.proc.err.find(causes);
  ASSERT_NE(listed, std::string::npos) << run.proc.err;
  const auto outage_end = run.proc.err.find(" s into the run\n", listed);
  ASSERT_NE(outage_end, std::string::npos) << run.proc.err;
  EXPECT_EQ(run.proc.err.substr(outage_end + 16), failure) << run.proc.err;
  const auto probe = run_bench(probe_job, probe_args, verbose);
  EXPECT_EQ(probe.proc.status, 1);
  EXPECT_EQ(probe.proc.err, "[bench] probe: " + refused + "\n" + probe_failure);
}

TEST(EndToEnd, ProbeRefusedWithServerErrorFailsTheRun) {
  Sim sim({"--error-share", "1"});
  const auto run = run_bench(job_for(sim, "balanced", "serving", 4));
  EXPECT_EQ(run.proc.status, 1);
  EXPECT_TRUE(run.proc.err.find("[bench] harness failure: engine produced no measurable response: probe request "
                                "failed with HTTP 500: ") != std::string::npos)
      << run.proc.err;
  EXPECT_EQ(run.phases(), (std::vector<std::string>{"warmup", "probe"}));
}

// A probe that shows the configuration cannot serve the profile ends the run
// at once with a disqualified result and status 0; the operator is told why,
// except when the engine only refuses images.
TEST(EndToEnd, DisqualifiedByTheProbe) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string profile, objective;
    std::string reason;  // a regular expression matching the whole reason
    bool noted;          // a "recipe disqualified" line on standard error
    Json probe;          // figures of the probe the blob must show
  };
  const std::vector<Case> cases = {
      {"silent probe, at the cap",
       {"--first-token-delay-ms", "20000"},
       "balanced",
       "serving",
       "TTFT > 10000 ms exceeds the 10000 ms cap for profile balanced",
       true,
       {{"timed_out", true}, {"ttft_ms", 10000.0}}},
      // About 600 ms per token; the stream is cut after 7 tokens so the probe ends quickly.
      {"slow tokens",
       {"--step-base-ms", "600", "--drop-after-tokens", "7"},
       "balanced",
       "throughput",
       "mean ITL 6[0-9.]* ms exceeds the 500 ms cap \\(\xe2\x89\x88 1\\..*",
       true,
       {{"output_tokens", 7}}},
      {"vision engine refusing images",
       {"--refuse-images"},
       "vision",
       "serving",
       "profile_unavailable: engine or model does not accept multimodal image input",
       false,
       Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim(c.flags);
    const auto run = run_bench(job_for(sim, c.profile, c.objective, 4));
    ASSERT_EQ(run.proc.status, 0) << run.proc.err;
    EXPECT_EQ(run.phases(), (std::vector<std::string>{"warmup", "probe"}));
    EXPECT_TRUE(run.points().empty());
    const Json& result = run.result();
    EXPECT_EQ(result["status"], "disqualified");
    const Json& metrics = result["metrics"];
    EXPECT_TRUE(metrics["ladder"].empty());
    EXPECT_TRUE(metrics["objective"].is_null());  // no objective on a disqualified result
    EXPECT_TRUE(metrics.contains("env_quality"));
    const std::string reason = metrics["disqualified_reason"];
    EXPECT_TRUE(std::regex_match(reason, std::regex(c.reason))) << reason;
    EXPECT_EQ(run.proc.err,
              std::string(kNvmlNotice) + (c.noted ? "[bench] recipe disqualified: " + reason + "\n" : ""));
    for (const auto& [key, value] : c.probe.items()) EXPECT_EQ(metrics["probe"][key], value) << key;
  }
}

TEST(EndToEnd, UnreachableBarMakesTheRunDominated) {
  Sim sim({});
  // The end-to-end latency's bar: unlike the ITL, whose median is 0 when a
  // loaded harness reads many pieces at once, it can never reach 0.1 us.
  Json job = job_for(sim, "balanced", "single_shot", 4);
  job["pruning"] = {{"margin", 0.1}, {"bars", {{"e2e_p50_ms", 0.0001}}}, {"incumbents", {{"e2e_p50_ms", 77}}}};
  const auto run = run_bench(job);
  ASSERT_EQ(run.proc.status, 0) << run.proc.err;
  ASSERT_EQ(run.points().size(), 1u);  // decided right after the first rung
  const Json& result = run.result();
  EXPECT_EQ(result["status"], "dominated");
  EXPECT_EQ(result["columns"]["pruned_bar_metric"], "e2e_p50_ms");
  EXPECT_EQ(result["columns"]["pruned_rung"], 1);
  EXPECT_EQ(result["columns"]["incumbent_benchmark_id"], 77);
  EXPECT_EQ(result["metrics"]["truncated"], "dominated");
  EXPECT_EQ(result["metrics"]["pruned"]["bar_metric"], "e2e_p50_ms");

  // The same bar beside an unknown one: no pruning at all.
  job["pruning"]["bars"]["ttft_p50_ms"] = 0.0001;
  const auto kept = run_bench(job);
  ASSERT_EQ(kept.proc.status, 0) << kept.proc.err;
  EXPECT_EQ(kept.result()["status"], "ok");
  EXPECT_EQ(kept.points().size(), 2u);
}

TEST(EndToEnd, TelemetryThroughStandInNvml) {
  Sim sim({});
  Workdir dir;
  const auto config = dir.write("nvml.conf",
                                "gpus 2\n"
                                "power_mw 0 150000\n"
                                "power_mw 1 212500\n"
                                "used_bytes * 42949672960\n"
                                "reasons * 0x20\n"
                                "sm_clock * 1400\n");
  Json job = job_for(sim, "balanced", "throughput", 4);
  job["gpuIds"] = {0, 1};
  job["lockedClockMhz"] = 1500;
  job["cpuPhysicalCores"] = 2;
  ProcessOptions options;
  options.env = {{"LD_LIBRARY_PATH", BENCH_NVML_STUB_DIR}, {"NVML_STUB_CONFIG", config}};
  const auto run = run_bench(job, {}, options);
  ASSERT_EQ(run.proc.status, 0) << run.proc.err;
  EXPECT_EQ(run.proc.err, "");
  for (const auto& p : run.points()) EXPECT_EQ(p["summary"]["avg_power_w"].get<double>(), 362.5);
  const Json& result = run.result();
  EXPECT_EQ(result["columns"]["avg_power_w"].get<double>(), 362.5);
  EXPECT_EQ(result["columns"]["max_power_w"].get<double>(), 362.5);
  EXPECT_EQ(result["columns"]["vram_peak_gb"].get<double>(), 80.0);
  const Json& metrics = result["metrics"];
  EXPECT_EQ(metrics["env_warnings"], (Json{"clock_below_bucket", "cpu_below_floor"}));
  const Json& quality = metrics["env_quality"];
  EXPECT_EQ(quality["thermal_throttled"], true);
  EXPECT_EQ(quality["clock_floor_mhz"].get<double>(), 1425.0);
  EXPECT_EQ(quality["min_sm_clock_mhz"].get<double>(), 1400.0);
  EXPECT_GE(quality["samples"].get<int>(), 2);
  EXPECT_EQ(quality["samples"].get<int>() % 2, 0);  // two GPUs per monitor sample
}

// The good requests of a point as the records' request lines show them: ok,
// with TTFT and TPOT within the SLO's per-request limits.
std::map<std::uint32_t, std::uint64_t> good_requests(const std::vector<Json>& records) {
  std::map<std::uint32_t, std::uint64_t> good;
  for (const auto& line : records) {
    if (line["event"] != "request" || !line["ok"].get<bool>()) continue;
    const Json& ttft = line["ttft_ms"];
    const Json& tpot = line["tpot_ms"];
    if (ttft.is_number() && ttft.get<double>() <= 1000.0 && tpot.is_number() && tpot.get<double>() <= 50.0) {
      ++good[line["point"].get<std::uint32_t>()];
    }
  }
  return good;
}

// Each point reads both GPUs' energy counters at its start and at its end: the
// stand-in answers its script in turn, so the first point's energy is exactly
// 12345 + 7 mJ; at the second, GPU 0's counter goes back (the driver was
// reloaded), which gives no figure. The energy reaches the records file and
// the operator's notes, nothing a controller reads.
TEST(EndToEnd, EnergyFromTheCountersReachesTheRecordsAndNotesOnly) {
  Sim sim({});
  Workdir dir;
  const auto config = dir.write("nvml.conf",
                                "gpus 2\n"
                                "power_mw * 100000\n"
                                "energy_mj 0 1000000 1012345 2000000 1999999\n"
                                "energy_mj 1 5000 5007 6000 6100\n");
  const auto records = dir.path() / "records.jsonl";
  Json job = job_for(sim, "balanced", "throughput", 2);
  job["gpuIds"] = {0, 1};
  ProcessOptions options;
  options.env = {{"LD_LIBRARY_PATH", BENCH_NVML_STUB_DIR},
                 {"NVML_STUB_CONFIG", config},
                 {"BENCH_RECORDS", records.string()},
                 {"BENCH_VERBOSE", "1"}};
  const auto run = run_bench(job, {}, options);
  ASSERT_EQ(run.proc.status, 0) << run.proc.err;
  for (const auto& p : run.points()) EXPECT_FALSE(p.dump().contains("energy")) << p;
  EXPECT_FALSE(run.result().dump().contains("energy"));

  const auto lines = json_lines(records);
  const auto good = good_requests(lines);
  std::vector<Json> points;
  for (const auto& line : lines) {
    if (line["event"] == "point") points.push_back(line);
  }
  ASSERT_EQ(points.size(), 2u);
  const Json& energy = points[0]["energy"];
  EXPECT_EQ(energy["source"], "counter");
  EXPECT_EQ(energy["joules"], 12.352);
  const auto n = good.contains(0) ? good.at(0) : 0;
  ASSERT_GT(n, 0u);
  EXPECT_EQ(energy["good_requests"], n);
  EXPECT_EQ(energy["j_per_good_request"], 12.352 / static_cast<double>(n));
  EXPECT_EQ(energy["good_requests_per_kj"], static_cast<double>(n) / 0.012352);
  EXPECT_EQ(energy["j_per_output_token"], 12.352 / points[0]["result"]["total_output_tokens"].get<double>());
  EXPECT_TRUE(points[1]["energy"].is_null()) << points[1];

  // One energy note, for the first point only.
  const auto first = run.proc.err.find("[bench]   energy ");
  ASSERT_NE(first, std::string::npos) << run.proc.err;
  EXPECT_EQ(run.proc.err.substr(first, 47), "[bench]   energy 12.4 J (GPU energy counters): ") << run.proc.err;
  EXPECT_EQ(run.proc.err.find("[bench]   energy ", first + 1), std::string::npos) << run.proc.err;
}

// A library without the energy counter: each point's energy is estimated from
// the sampled power (250 W throughout) over its window, and says so.
TEST(EndToEnd, EnergyWithoutACounterIsAnEstimateFromThePower) {
  Sim sim({});
  Workdir dir;
  const auto config = dir.write("nvml.conf", "gpus 1\npower_mw 0 250000\nenergy_mj 0 1000\n");
  const auto records = dir.path() / "records.jsonl";
  ProcessOptions options;
  options.env = {{"LD_LIBRARY_PATH", BENCH_NVML_STUB_NO_ENERGY_DIR},
                 {"NVML_STUB_CONFIG", config},
                 {"BENCH_RECORDS", records.string()}};
  Json job = job_for(sim, "balanced", "throughput", 2);
  job["gpuIds"] = {0};
  const auto run = run_bench(job, {}, options);
  ASSERT_EQ(run.proc.status, 0) << run.proc.err;
  EXPECT_EQ(run.proc.err, "");
  int points = 0;
  for (const auto& line : json_lines(records)) {
    if (line["event"] != "point") continue;
    ++points;
    const Json& energy = line["energy"];
    EXPECT_EQ(energy["source"], "estimate") << line;
    const double seconds = (line["end_ms"].get<double>() - line["start_ms"].get<double>()) / 1000.0;
    EXPECT_NEAR(energy["joules"].get<double>(), 250.0 * seconds, 0.002) << line;
  }
  EXPECT_EQ(points, 2);
}

TEST(EndToEnd, ClosedStandardOutputDoesNotDisturbTheRun) {
  Sim sim({});
  ProcessOptions options;
  options.close_stdout = true;
  const auto run = run_bench(job_for(sim, "balanced", "throughput", 2), {}, options);
  EXPECT_EQ(run.proc.status, 0);
  EXPECT_EQ(run.proc.err, kNvmlNotice);
}

TEST(EndToEnd, BadCorpusFailsBeforeAnyTraffic) {
  Workdir dir;
  const auto trace = (dir.path() / "trace.jsonl").string();
  Sim sim({"--trace", trace});
  dir.write("balanced.jsonl", "{\"prompt\": \"fine\"}\n{\"prompt\": \n");
  const auto run = run_bench(job_for(sim, "balanced", "throughput", 2), {"--corpus-dir", dir.path().string()});
  EXPECT_EQ(run.proc.status, 1);
  EXPECT_TRUE(run.proc.out.empty());
  EXPECT_TRUE(run.proc.err.starts_with("[bench] harness failure: corpus error: bad line in ")) << run.proc.err;
  std::ifstream in(trace);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");  // the engine saw no request
}

// The protocol lines with the figures left out: event, phase, status and
// each point's concurrency and size.
std::vector<Json> protocol_shape(const Run& run) {
  std::vector<Json> out;
  for (const auto& l : run.lines) {
    Json shape = {{"event", l["event"]}};
    for (const char* key : {"phase", "status", "concurrency", "num_prompts"}) {
      if (l.contains(key)) shape[key] = l[key];
    }
    out.push_back(std::move(shape));
  }
  return out;
}

ProcessOptions with_env(std::string name, std::string value) {
  ProcessOptions options;
  options.env = {{std::move(name), std::move(value)}};
  return options;
}

TEST(EndToEnd, ApiKeyAcceptedRefusedAndAbsent) {
  const std::string key = "sk-e2e-0123456789";
  Workdir dir;
  const auto trace = (dir.path() / "trace.jsonl").string();
  Sim keyed({"--trace", trace}, 0, {{"ENGINE_SIM_API_KEY", key}});
  const Json job = job_for(keyed, "balanced", "throughput", 2);

  // A key with a line break is refused before any traffic.
  const auto broken = run_bench(job, {}, with_env("BENCH_API_KEY", key + "\n"));
  EXPECT_EQ(broken.proc.status, 1);
  EXPECT_EQ(broken.proc.out, "");
  EXPECT_EQ(broken.proc.err,
            "[bench] harness failure: usage error: BENCH_API_KEY must not contain control characters such as line "
            "breaks or tabs\n");
  {
    std::ifstream in(trace);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");  // the engine saw no request
  }

  // The right key: the run goes as it goes against an engine without a key.
  const auto accepted = run_bench(job, {}, with_env("BENCH_API_KEY", key));
  ASSERT_EQ(accepted.proc.status, 0) << accepted.proc.err;
  EXPECT_EQ(accepted.proc.err, kNvmlNotice);
  EXPECT_EQ(accepted.result()["status"], "ok");
  Sim open({});
  const auto unkeyed = run_bench(job_for(open, "balanced", "throughput", 2));
  ASSERT_EQ(unkeyed.proc.status, 0) << unkeyed.proc.err;
  EXPECT_EQ(protocol_shape(accepted), protocol_shape(unkeyed));

  // A wrong key and no key at all: the probe is refused with 401, which ends the run.
  const std::string refusal =
      std::string(kNvmlNotice) +
      "[bench] harness failure: engine produced no measurable response: probe request failed with HTTP 401: "
      "{\"error\":{\"code\":\"invalid_api_key\",\"message\":\"";
  const std::string tail = "\",\"param\":null,\"type\":\"invalid_request_error\"}}\n";
  const std::string phases = "{\"event\":\"phase\",\"phase\":\"warmup\"}\n{\"event\":\"phase\",\"phase\":\"probe\"}\n";
  const auto wrong = run_bench(job, {}, with_env("OPENAI_API_KEY", "sk-e2e-wrong"));
  EXPECT_EQ(wrong.proc.status, 1);
  EXPECT_EQ(wrong.proc.out, phases);
  EXPECT_EQ(wrong.proc.err, refusal + "Incorrect API key provided." + tail);
  const auto absent = run_bench(job);
  EXPECT_EQ(absent.proc.status, 1);
  EXPECT_EQ(absent.proc.out, phases);
  EXPECT_EQ(absent.proc.err, refusal + "An API key is required: send it as \\\"Authorization: Bearer KEY\\\"." + tail);

  // The probe mode sends the key too (here from the second variable).
  const auto probe =
      run_bench(job_for(keyed, "vision", std::nullopt, 2),
                {"--vision-compatibility-probe", "--engine-evidence", kEvidence}, with_env("OPENAI_API_KEY", key));
  ASSERT_EQ(probe.proc.status, 0) << probe.proc.err;
  EXPECT_EQ(probe.proc.err, "");
  ASSERT_EQ(probe.lines.size(), 1u);
  EXPECT_EQ(probe.lines[0]["supported"], true);
}

TEST(EndToEnd, VisionCompatibilityProbeMode) {
  Sim sim({});
  const Json job = job_for(sim, "vision", std::nullopt, 4);
  const auto run = run_bench(job, {"--vision-compatibility-probe", "--engine-evidence", kEvidence});
  ASSERT_EQ(run.proc.status, 0) << run.proc.err;
  EXPECT_EQ(run.proc.err, "");
  ASSERT_EQ(run.lines.size(), 1u);
  const Json& line = run.lines[0];
  const auto keys = [&] {
    std::vector<std::string> k;
    for (const auto& [key, value] : line.items()) k.push_back(key);
    return k;
  }();
  EXPECT_EQ(keys, (std::vector<std::string>{"bench_binary_version", "bench_version", "engine_artifact",
                                            "engine_base_url", "event", "model", "probe", "profile_unavailable",
                                            "schema_version", "suite_identity", "supported"}));
  EXPECT_EQ(line["event"], "vision_compatibility");
  EXPECT_EQ(line["engine_artifact"], kEvidence);
  EXPECT_EQ(line["engine_base_url"], sim.url());
  EXPECT_EQ(line["bench_binary_version"], "0.1.0");
  EXPECT_EQ(line["schema_version"], 1);
  EXPECT_EQ(line["bench_version"], line["suite_identity"]);
  EXPECT_EQ(line["supported"], true);
  EXPECT_EQ(line["profile_unavailable"], false);
  EXPECT_EQ(line["probe"]["output_tokens"], 32);
  EXPECT_EQ(line["probe"]["timed_out"], false);
  EXPECT_TRUE(line["probe"]["ttft_ms"].is_number_float());

  // The engine refusing images is an answer, not a failure.
  Sim refusing({"--refuse-images"});
  const auto refused = run_bench(job_for(refusing, "vision", std::nullopt, 4),
                                 {"--vision-compatibility-probe", "--engine-evidence", kEvidence});
  ASSERT_EQ(refused.proc.status, 0) << refused.proc.err;
  ASSERT_EQ(refused.lines.size(), 1u);
  EXPECT_EQ(refused.lines[0]["supported"], false);
  EXPECT_EQ(refused.lines[0]["profile_unavailable"], true);
  EXPECT_TRUE(refused.lines[0]["probe"]["ttft_ms"].is_null());
}

TEST(EndToEnd, VisionCompatibilityProbeUsageErrors) {
  Sim sim({});
  struct Case {
    std::string profile;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"balanced", {"--vision-compatibility-probe"}, "--vision-compatibility-probe requires profile=vision"},
      {"vision",
       {"--vision-compatibility-probe"},
       "--vision-compatibility-probe requires --engine-evidence with an immutable sha256 identity"},
      {"vision",
       {"--vision-compatibility-probe", "--engine-evidence", "sha256:" + std::string(63, 'f')},
       "--engine-evidence must be IMAGE@sha256:<64 hex> or sha256:<64 hex>"},
  };
  for (const auto& c : cases) {
    const auto run = run_bench(job_for(sim, c.profile, std::nullopt, 4), c.args);
    EXPECT_EQ(run.proc.status, 1);
    EXPECT_EQ(run.proc.out, "");
    EXPECT_EQ(run.proc.err, "[bench] harness failure: usage error: " + c.message + "\n");
  }
}

// The operator's variables change nothing a controller reads: the same lines
// in the same order (figures aside, which are measurements), and standard
// output holds nothing else; standard error gains only the periodic status
// lines BENCH_PROGRESS=plain asks for. The records file agrees with the point
// lines.
TEST(EndToEnd, RecordsFileMatchesThePointLinesAndTheProtocolIsUnchanged) {
  // About 0.2 s per request (256 tokens at 0.8 ms), so the first point of 75
  // requests lasts past the ten seconds of the first periodic line.
  Sim sim({"--step-base-ms", "0.8"});
  const Json job = job_for(sim, "balanced", "throughput", 4);
  const auto plain = run_bench(job);
  ASSERT_EQ(plain.proc.status, 0) << plain.proc.err;

  Workdir dir;
  const auto records = dir.path() / "records.jsonl";
  ProcessOptions options;
  options.env = {{"BENCH_RECORDS", records.string()},
                 {"BENCH_PROGRESS", "plain"},
                 {"NO_COLOR", "1"},
                 {"BENCH_API_KEY", "sk-test-key-not-checked-by-this-engine"}};
  const auto run = run_bench(job, {}, options);
  ASSERT_EQ(run.proc.status, 0) << run.proc.err;
  // Every byte of standard output is in a protocol line (run_bench parsed each one).
  EXPECT_EQ(run.proc.out.find_first_of("\r\x1b"), std::string::npos);
  std::string err_without_status;
  int status_lines = 0;
  const std::regex status_line(R"(\[bench\] ladder c=[14]  \d+/\d+ done  \d+ in flight  \d+ failed  .*)");
  std::istringstream err(run.proc.err);
  for (std::string line; std::getline(err, line);) {
    if (line.starts_with("[bench] ladder c=")) {
      EXPECT_TRUE(std::regex_match(line, status_line)) << line;
      ++status_lines;
    } else {
      err_without_status += line + "\n";
    }
  }
  EXPECT_GE(status_lines, 1) << run.proc.err;
  EXPECT_EQ(err_without_status, plain.proc.err);
  ASSERT_EQ(run.lines.size(), plain.lines.size());
  const auto shape = [](const Json& line) {
    Json out = line;
    if (out.contains("summary")) {
      for (auto& [key, value] : out["summary"].items()) {
        if (value.is_number()) value = 0;
      }
    }
    if (out.contains("columns")) out.erase("columns");
    if (out.contains("metrics")) out.erase("metrics");
    return out;
  };
  for (std::size_t i = 0; i < run.lines.size(); ++i) EXPECT_EQ(shape(run.lines[i]), shape(plain.lines[i])) << i;

  const auto lines = json_lines(records);
  std::vector<Json> point_lines;
  std::map<std::uint32_t, int> ok;
  std::map<std::uint32_t, int> requests;
  for (const auto& line : lines) {
    const auto point = line["point"].get<std::uint32_t>();
    if (line["event"] == "request") {
      ++requests[point];
      if (line["ok"].get<bool>()) {
        ++ok[point];
        EXPECT_TRUE(line["cause"].is_null());
        EXPECT_EQ(line["itl_ms"].size() + 1, line["output_tokens"].get<std::size_t>());
        EXPECT_EQ(line["max_tokens"], 256);
      }
    } else if (line["event"] == "point") {
      point_lines.push_back(line);
    } else {
      ASSERT_EQ(line["event"], "engine_sample");  // the engine's gauges during the point
    }
  }
  const auto protocol_points = run.points();
  ASSERT_EQ(point_lines.size(), protocol_points.size());
  const auto& ladder = run.result()["metrics"]["ladder"];
  for (std::size_t i = 0; i < point_lines.size(); ++i) {
    const auto& rec = point_lines[i];
    const auto& line = protocol_points[i];
    EXPECT_EQ(rec["point"], i);
    EXPECT_EQ(rec["phase"], line["phase"]);
    EXPECT_EQ(rec["concurrency"], line["concurrency"]);
    EXPECT_EQ(rec["num_prompts"], line["num_prompts"]);
    EXPECT_EQ(rec["result"], ladder[i]["result"]) << "the blob's summary, byte for byte";
    EXPECT_TRUE(rec["energy"].is_null()) << "no NVML, no energy figure";
    EXPECT_EQ(ok[static_cast<std::uint32_t>(i)], rec["result"]["completed"].get<int>());
    EXPECT_EQ(requests[static_cast<std::uint32_t>(i)], rec["num_prompts"].get<int>());
  }
}

// On a terminal each point's status line is drawn in place, redrawn while the
// point runs, and cleared before the note that closes the point (which comes
// before its point line); it is not drawn again after. Under TERM=dumb it is
// drawn without any control sequence. Standard output, a pipe here, holds the
// protocol lines as it does when nothing is a terminal.
TEST(EndToEnd, StatusLineOnATerminal) {
  Sim sim({});
  const Json job = job_for(sim, "balanced", "throughput", 2);
  const auto piped = run_bench(job);
  ASSERT_EQ(piped.proc.status, 0) << piped.proc.err;
  for (const std::string term : {"xterm", "dumb"}) {
    SCOPED_TRACE(term);
    const bool escapes = term != "dumb";
    ProcessOptions options;
    options.terminal_stderr = true;
    options.env["TERM"] = term;
    const auto run = run_bench(job, {}, options);
    ASSERT_EQ(run.proc.status, 0) << run.proc.err;
    EXPECT_EQ(protocol_shape(run), protocol_shape(piped));
    EXPECT_EQ(run.proc.out.find_first_of("\r\x1b"), std::string::npos);
    const std::string& err = run.proc.err;
    EXPECT_TRUE(err.starts_with(kNvmlNotice)) << err;
    if (!escapes) {
      EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    }
    ASSERT_EQ(run.points().size(), 2u);
    for (const auto& point : run.points()) {
      const std::string c = std::to_string(point["concurrency"].get<int>());
      SCOPED_TRACE("c=" + c);
      const std::string drawing = escapes ? "\r\x1b[1mladder c=" + c + "\x1b[0m  " : "\rladder c=" + c + "  ";
      const std::string closing = "[bench] ladder: concurrency " + c + " done in ";
      const auto note = err.find(closing);
      ASSERT_NE(note, std::string::npos) << err;
      const auto first = err.find(drawing);
      ASSERT_LT(first, note) << err;
      EXPECT_NE(err.find(drawing, first + 1), std::string::npos) << "redrawn while the point runs";
      EXPECT_EQ(err.find(drawing, note), std::string::npos) << "not drawn after the point";
      // Cleared: to the end of the line, or overwritten with blanks, and back to its start.
      const std::string clear = escapes ? "\r\x1b[K" : " \r";
      ASSERT_GE(note, clear.size());
      EXPECT_EQ(err.substr(note - clear.size(), clear.size()), clear) << err.substr(first, note + 60 - first);
    }
  }
}

TEST(EndToEnd, RecordsFileThatCannotBeOpenedStopsBeforeAnyTraffic) {
  Sim sim({});
  ProcessOptions options;
  options.env = {{"BENCH_RECORDS", "/nonexistent-dir/records.jsonl"}};
  const auto run = run_bench(job_for(sim, "balanced", "throughput", 4), {}, options);
  EXPECT_EQ(run.proc.status, 1);
  EXPECT_TRUE(run.proc.out.empty());
  EXPECT_EQ(run.proc.err,
            "[bench] harness failure: usage error: BENCH_RECORDS: cannot open "
            "'/nonexistent-dir/records.jsonl' for writing: No such file or directory\n");
}

// Interrupted mid-point, the records file holds every request that ended, in
// whole lines, the cut ones marked; the interrupted point has no point line.
TEST(EndToEnd, InterruptionLeavesCompleteRecords) {
  // About 0.5 s per request (256 tokens at 2 ms): c = 1 runs 15 of them.
  Sim sim({"--step-base-ms", "2"});
  Workdir dir;
  const auto records = dir.path() / "records.jsonl";
  ProcessOptions options;
  options.env = {{"BENCH_RECORDS", records.string()}};
  // The signal comes once two requests of the point have ended and the third is in flight.
  options.steps = {{R"("phase":"ladder")", 0ms, [&](int harness) {
                      EXPECT_TRUE(wait_for_stream_in_flight(sim, 2));
                      ::kill(harness, SIGINT);
                    }}};
  const auto run = run_bench(job_for(sim, "balanced", "throughput", 4), {}, options);
  EXPECT_EQ(run.proc.term_signal, SIGINT) << run.proc.err;
  ASSERT_TRUE(run.proc.after_steps.has_value());
  EXPECT_LT(*run.proc.after_steps, kHangGuard);
  EXPECT_TRUE(run.points().empty());

  const auto lines = json_lines(records);
  int ended = 0;
  int cancelled = 0;
  for (const auto& line : lines) {
    EXPECT_EQ(line["event"], "request") << "no point line for the interrupted point";
    EXPECT_EQ(line["point"], 0);
    if (line["ok"].get<bool>()) {
      ++ended;
      EXPECT_EQ(line["output_tokens"], 256);
    } else {
      EXPECT_EQ(line["cause"], "cancelled");
      ++cancelled;
    }
  }
  EXPECT_GE(ended, 2);
  EXPECT_EQ(cancelled, 1) << "c = 1: one request was in flight";
}

// SIGINT or SIGTERM in the middle of a point: the process ends promptly,
// killed by that signal (status 130 / 143 in a shell), with only whole
// protocol lines and no point or result after the signal. Off a terminal,
// standard error holds nothing new, not even for a misspelt job key.
TEST(EndToEnd, InterruptionMidPointEndsByTheSignal) {
  // About 5 s per request (256 tokens at 20 ms): the first point runs for over
  // a minute. The signal comes while the point's first stream is under way;
  // that the run does not wait for it shows in InterruptionLeavesCompleteRecords.
  Sim sim({"--step-base-ms", "20"});
  Json job = job_for(sim, "balanced", "throughput", 4);
  job["max_parallel"] = 64;
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ProcessOptions options;
    options.steps = {{R"("phase":"ladder")", 0ms, [&](int harness) {
                        EXPECT_TRUE(wait_for_stream_in_flight(sim, 0));
                        ::kill(harness, sig);
                      }}};
    const auto run = run_bench(job, {}, options);
    EXPECT_EQ(run.proc.status, -1);
    EXPECT_EQ(run.proc.term_signal, sig) << run.proc.err;
    ASSERT_TRUE(run.proc.after_steps.has_value());
    EXPECT_LT(*run.proc.after_steps, kHangGuard);
    EXPECT_EQ(run.phases(), (std::vector<std::string>{"warmup", "probe", "ladder"}));
    EXPECT_TRUE(run.points().empty());
    EXPECT_TRUE(run.proc.out.ends_with("\n"));
    EXPECT_EQ(run.proc.err, kNvmlNotice);
  }
}

// BENCH_VERBOSE=1 shows the notes a terminal would: what the job and the
// corpus lookup passed over, and what the interrupted run had measured.
TEST(EndToEnd, VerboseNotesOnPassedOverInputAndInterruption) {
  Sim sim({"--step-base-ms", "20"});
  Workdir empty;
  Json job = job_for(sim, "balanced", "throughput", 4);
  job["max_parallel"] = 64;
  ProcessOptions options;
  options.env["BENCH_VERBOSE"] = "1";
  options.signal = ProcessOptions::Signal{SIGINT, R"("phase":"ladder")", 1000ms};
  const auto run = run_bench(job, {"--corpus-dir", empty.path().string()}, options);
  EXPECT_EQ(run.proc.term_signal, SIGINT) << run.proc.err;
  const std::string& err = run.proc.err;
  EXPECT_NE(err.find("[bench] unknown key `max_parallel` ignored \xe2\x80\x94 did you mean `maxParallel`?\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[bench] corpus directory `" + empty.path().string() +
                     "` (--corpus-dir) has no balanced.jsonl \xe2\x80\x94 using `"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(kNvmlNotice), std::string::npos);
  EXPECT_TRUE(err.ends_with("[bench] interrupted before any point was measured\n")) << err;
  EXPECT_TRUE(run.points().empty());
}

// A records file on a full disk: the run measures on with its usual protocol
// lines and exit status, and standard error says once that the file cannot be
// written and, at the end, how many of its lines are missing.
TEST(EndToEnd, RecordsFileOnAFullDiskIsReportedAndTheRunGoesOn) {
  Sim sim({});
  const Json job = job_for(sim, "balanced", "throughput", 4);
  ProcessOptions options;
  options.env["BENCH_RECORDS"] = "/dev/full";
  // The count below is of request and point lines: no engine samples.
  options.env["BENCH_SCRAPE_MS"] = "0";
  const auto run = run_bench(job, {}, options);
  ASSERT_EQ(run.proc.status, 0) << run.proc.err;
  EXPECT_EQ(run.phases(), (std::vector<std::string>{"warmup", "probe", "ladder"}));
  const auto points = run.points();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(run.result()["status"], "ok");
  // Every request of every point has a line, and every point one more.
  std::size_t lines = 0;
  for (const auto& p : points) {
    EXPECT_EQ(p["summary"]["completed"].get<double>(), p["num_prompts"].get<double>());
    lines += p["num_prompts"].get<std::size_t>() + 1;
  }
  EXPECT_EQ(run.proc.err, std::string(kNvmlNotice) +
                              "[bench] BENCH_RECORDS: cannot write to '/dev/full': No space left on device; the run "
                              "goes on without further records\n"
                              "[bench] BENCH_RECORDS: '/dev/full' is missing " +
                              std::to_string(lines) + " of its " + std::to_string(lines) + " lines\n");
}

// An engine that ends every stream early but cleanly, as one that ignores
// min_tokens and ignore_eos would: the figures are what arrived, standard
// error is unchanged, and with notes on every point says how many streams
// ended early and by how much.
TEST(EndToEnd, StreamsEndedEarlyAreNotedOnlyWhenVerbose) {
  Sim sim({"--max-output-tokens", "64"});
  const Json job = job_for(sim, "balanced", "throughput", 4);
  const auto quiet = run_bench(job);
  ASSERT_EQ(quiet.proc.status, 0) << quiet.proc.err;
  EXPECT_EQ(quiet.proc.err, kNvmlNotice);

  ProcessOptions options;
  options.env["BENCH_VERBOSE"] = "1";
  const auto run = run_bench(job, {}, options);
  ASSERT_EQ(run.proc.status, 0) << run.proc.err;
  const auto points = run.points();
  ASSERT_EQ(points.size(), 2u);
  const auto& ladder = run.result()["metrics"]["ladder"];
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto completed = ladder[i]["result"]["completed"].get<std::uint64_t>();
    EXPECT_EQ(completed, points[i]["num_prompts"].get<std::uint64_t>());
    EXPECT_EQ(ladder[i]["result"]["total_output_tokens"].get<std::uint64_t>(), 64 * completed);
    expected.push_back("[bench]   " + std::to_string(completed) +
                       " streams ended early (about 64 of 256 tokens) \u2014 the engine may ignore "
                       "min_tokens/ignore_eos");
  }
  std::vector<std::string> noted;
  std::istringstream err(run.proc.err);
  for (std::string line; std::getline(err, line);) {
    if (line.find("ended early") != std::string::npos) noted.push_back(line);
  }
  EXPECT_EQ(noted, expected) << run.proc.err;
}

// A process that keeps one CPU busy until it is killed (by its id, on scope exit).
class CpuHog {
 public:
  explicit CpuHog(int cpu) {
    pid_ = ::fork();
    if (pid_ == 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      ::sched_setaffinity(0, sizeof set, &set);
      volatile unsigned long spin = 0;
      for (;;) spin = spin + 1;
    }
  }
  ~CpuHog() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  CpuHog(const CpuHog&) = delete;
  CpuHog& operator=(const CpuHog&) = delete;
  [[nodiscard]] bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Pins the calling thread, and so every child it starts, to one CPU while in scope.
class PinnedThread {
 public:
  explicit PinnedThread(int cpu) {
    ::sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
  }
  ~PinnedThread() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;

 private:
  cpu_set_t saved_{};
};

// The harness shares its one CPU with a process that never sleeps, so it is
// often late to read; the engine paces its tokens and records when it hands
// each request's last token to the socket. Arrival times come from the
// kernel's stamps, so the instants at which the harness says the last pieces
// arrived are spaced as the engine sent them, however late it read them,
// while the point's lag figures show how late it was.
//
// The bound: a last piece's stamp differs from the engine's instant by the
// engine's own way from its clock reading into its write call (microseconds,
// unless the engine is descheduled in that window, which the engine's share of
// a loaded machine may do now and then) plus the mapping of the stamp (two
// clock readings within 20 us). So the spacing of consecutive requests' last
// pieces matches the engine's within 0.5 ms for most requests; the read time the
// harness would have taken instead differs by its lag, which the hog makes
// reach milliseconds.
TEST(EndToEndSlow, KernelStampsKeepArrivalsExactBesideACpuHog) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = -1;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &allowed)) cpu = i;
  }
  ASSERT_GE(cpu, 0);

  Workdir dir;
  const auto trace = dir.path() / "trace.jsonl";
  const auto records = dir.path() / "records.jsonl";
  // A small corpus keeps the run to one short point of 256-token requests at 2 ms a token.
  std::string corpus;
  for (int i = 0; i < 24; ++i) corpus += "{\"prompt\": \"request " + std::to_string(i) + "\"}\n";
  dir.write("balanced.jsonl", corpus);
  Sim sim({"--step-base-ms", "2", "--trace", trace.string()});
  ProcessOptions options;
  options.env = {{"BENCH_RECORDS", records.string()}};
  bench::testing::e2e::Run run;
  {
    CpuHog hog(cpu);
    ASSERT_TRUE(hog.running());
    PinnedThread pinned(cpu);
    run = run_bench(job_for(sim, "balanced", "throughput", 1), {"--corpus-dir", dir.path().string()}, options);
  }
  ASSERT_EQ(run.proc.status, 0) << run.proc.err;
  EXPECT_EQ(run.proc.err, kNvmlNotice) << "nothing new off a terminal";

  std::vector<Json> requests;
  std::optional<Json> timing;
  std::uint64_t tokens = 0;
  for (const auto& line : json_lines(records)) {
    if (line["point"] != 0) continue;
    if (line["event"] == "point") timing = line["timing"];
    if (line["event"] != "request") continue;
    ASSERT_TRUE(line["ok"].get<bool>()) << line;
    tokens += line["output_tokens"].get<std::uint64_t>();
    requests.push_back(line);
  }
  ASSERT_TRUE(timing.has_value());
  ASSERT_GE(requests.size(), 10u);
  // Loopback TCP is stamped by the kernel: no read fell back to the clock.
  EXPECT_EQ((*timing)["unstamped_reads"], 0) << *timing;
  EXPECT_EQ((*timing)["pieces"].get<std::uint64_t>(), tokens) << *timing;
  EXPECT_GT((*timing)["reads"].get<std::uint64_t>(), 0u) << *timing;
  EXPECT_LE((*timing)["reads"].get<std::uint64_t>(), tokens) << *timing;
  // The hog's share of the CPU shows as the harness's lag.
  ASSERT_TRUE((*timing)["lag_max_ms"].is_number()) << *timing;
  EXPECT_GE((*timing)["lag_max_ms"].get<double>(), 1.0) << *timing;

  // The point's requests in the engine's trace, in the order they came (one at a time).
  std::vector<Json> sent;
  for (const auto& line : json_lines(trace)) {
    if (line["outcome"] == "ok" && line["output_tokens"] == 256) sent.push_back(line);
  }
  ASSERT_EQ(sent.size(), requests.size());
  std::sort(sent.begin(), sent.end(),
            [](const Json& a, const Json& b) { return a["arrival_ns"].get<double>() < b["arrival_ns"].get<double>(); });
  std::sort(requests.begin(), requests.end(),
            [](const Json& a, const Json& b) { return a["start_ms"].get<double>() < b["start_ms"].get<double>(); });
  int within = 0;
  std::string errors;
  for (std::size_t i = 1; i < requests.size(); ++i) {
    const auto last = [&](std::size_t k) {
      return requests[k]["start_ms"].get<double>() + requests[k]["e2el_ms"].get<double>();
    };
    const double harness = last(i) - last(i - 1);
    const double engine = (sent[i]["last_token_ns"].get<double>() - sent[i - 1]["last_token_ns"].get<double>()) / 1e6;
    const double error = harness - engine;
    if (std::abs(error) <= 0.5) ++within;
    errors += " " + std::to_string(error);
  }
  const auto spacings = static_cast<int>(requests.size()) - 1;
  EXPECT_GE(within * 5, spacings * 4) << within << " of " << spacings << " spacings within 0.5 ms; errors in ms:" << errors
                                      << "\ntiming: " << *timing;
}

}  // namespace

namespace {

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every byte outside letters, digits and "-._~" as %XX.
std::string percent_encoded(const std::string& text, bool upper) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, upper ? "%%%02X" : "%%%02x", u);
      out += buf;
    }
  }
  return out;
}

}  // namespace

// A keyed run leaves its key nowhere: not on standard output or standard error
// (operator notes included), not in the records file, the engine's trace or
// the report page, neither as typed nor escaped for JSON or a URL.
TEST(EndToEnd, TheApiKeyIsWrittenNowhere) {
  const std::string key = R"(sk-"e2e\Key/100%&x=y)";
  Workdir dir;
  const auto trace = dir.path() / "trace.jsonl";
  const auto records = dir.path() / "records.jsonl";
  Sim keyed({"--trace", trace.string()}, 0, {{"ENGINE_SIM_API_KEY", key}});
  ProcessOptions options;
  options.env = {
      {"BENCH_API_KEY", key}, {"BENCH_RECORDS", records.string()}, {"BENCH_VERBOSE", "1"}, {"BENCH_PROGRESS", "plain"}};
  const auto run = run_bench(job_for(keyed, "balanced", "throughput", 2), {}, options);
  ASSERT_EQ(run.proc.status, 0) << run.proc.err;
  EXPECT_EQ(run.result()["status"], "ok");  // the engine took the key

  const auto protocol = dir.write("protocol.jsonl", run.proc.out);
  const auto page = dir.path() / "report.html";
  const auto report = bench::testing::run_process(
      {BENCH_REPORT_PATH, "--html", page.string(), "--records", records.string(), protocol});
  ASSERT_EQ(report.status, 0) << report.err;

  const std::map<std::string, std::string> outputs = {{"stdout", run.proc.out},
                                                      {"stderr", run.proc.err},
                                                      {"records", file_text(records)},
                                                      {"trace", file_text(trace)},
                                                      {"page", file_text(page)}};
  for (const auto& [name, text] : outputs) EXPECT_FALSE(text.empty()) << name;
  const std::string quoted = Json(key).dump();
  const std::string forms[] = {key, quoted.substr(1, quoted.size() - 2), percent_encoded(key, true),
                               percent_encoded(key, false), "e2e\\Key/100%&x=y"};
  for (const auto& [name, text] : outputs) {
    for (const auto& form : forms) EXPECT_EQ(text.find(form), std::string::npos) << form << " in " << name;
  }
}
