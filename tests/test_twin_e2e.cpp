// bench-twin against real runs: the harness binary measures engine-sim with
// step costs the test knows, bench-twin fits them back from the run's files,
// and its check replays the job against engine-sim playing the twin.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/e2e.hpp"

namespace {

using namespace bench::testing::e2e;
using bench::testing::ProcessOptions;
using bench::testing::run_process;
using namespace std::chrono_literals;

struct Measured {
  std::string records, protocol;
};

// One run of the harness with its records file, its protocol kept beside it.
Measured measure(const Workdir& dir, const Json& job, const std::string& name) {
  Measured m{(dir.path() / (name + ".records.jsonl")).string(), (dir.path() / (name + ".protocol.jsonl")).string()};
  ProcessOptions options;
  options.env = {{"BENCH_RECORDS", m.records}};
  const auto run = run_bench(job, {}, options);
  EXPECT_EQ(run.proc.status, 0) << run.proc.err;
  std::ofstream(m.protocol, std::ios::binary) << run.proc.out;
  return m;
}

Json read_json(const std::string& path) {
  std::ifstream in(path);
  return Json::parse(in);
}

Json fit(const Workdir& dir, const Measured& m) {
  const auto twin = (dir.path() / "twin.json").string();
  const auto r =
      run_process({BENCH_TWIN, "fit", "--records", m.records, "--protocol", m.protocol, "-o", twin}, {.limit = 60s});
  EXPECT_EQ(r.status, 0) << r.err;
  return read_json(twin);
}

// Within `share` of the truth.
void expect_near_share(const Json& param, double truth, double share, const char* what) {
  ASSERT_TRUE(param["value"].is_number()) << what << ": " << param.dump();
  EXPECT_NEAR(param["value"].get<double>(), truth, truth * share) << what << ": " << param.dump();
}

// A serving ladder 1, 8, 2, 4 (and two repeats at 8) on decode-heavy prompts of
// about 137 tokens, answers cut at 24 tokens. Every term of the step cost
// shows in the run: the base and the per-sequence cost across concurrencies,
// the KV term as each answer grows during a point, the prefill term in the
// steps that admit prompts. The seats (64) are never reached.
TEST(TwinEndToEndSlow, FitRecoversTheEngineAndTheTwinPredictsTheHeldOutPoints) {
  const double base = 0.5, per_seq = 0.6, per_prefill = 0.005, per_kv = 0.002;
  // A loaded machine may stop engine-sim or the harness for seconds in a
  // point; that point's throughput then measures the host. The check names
  // such points; a second attempt is made when none of the held-out points
  // could be judged on throughput.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Sim sim({"--step-base-ms", std::to_string(base), "--step-per-seq-ms", std::to_string(per_seq),
             "--step-per-prefill-token-ms", std::to_string(per_prefill), "--step-per-kv-token-ms",
             std::to_string(per_kv), "--max-num-seqs", "64", "--max-output-tokens", "24"});
    Workdir dir;
    const Measured m = measure(dir, job_for(sim, "decode_heavy", "serving", 8), "run");
    sim.stop();

    const Json twin = fit(dir, m);
    expect_near_share(twin["step"]["base_ms"], base, 0.10, "base");
    expect_near_share(twin["step"]["per_seq_ms"], per_seq, 0.10, "per sequence");
    expect_near_share(twin["step"]["per_prefill_token_ms"], per_prefill, 0.10, "per prompt token");
    expect_near_share(twin["step"]["per_kv_token_ms"], per_kv, 0.10, "per KV token");
    EXPECT_EQ(twin["prompt_tokens"]["source"], "engine_counter");
    // The cache as the engine declares it; the seats never reached, so open.
    EXPECT_EQ(twin["kv"]["tokens"]["value"], 16384.0 * 16);
    EXPECT_EQ(twin["kv"]["tokens"]["status"], "declared");
    EXPECT_EQ(twin["seats"]["status"], "open");
    EXPECT_TRUE(twin["seats"]["value"].is_null());
    EXPECT_EQ(twin["seats"]["at_least"], 8.0);
    EXPECT_EQ(twin["answers"]["cap"], 24.0);

    // Fitted on 1 and 2, the twin predicts 4 and 8.
    const auto out = (dir.path() / "check.json").string();
    const auto check = run_process({BENCH_TWIN, "check", "--records", m.records, "--protocol", m.protocol, "--hold-out",
                                    "--json", out, "--bench", BENCH_BINARY, "--engine-sim", ENGINE_SIM_PATH},
                                   {.limit = 300s});
    ASSERT_EQ(check.status, 0) << check.err << check.out;
    const Json result = read_json(out);
    EXPECT_EQ(result["twin"]["fitted_on"]["concurrency_max"], 2);
    int held_out = 0, judged_on_throughput = 0;
    for (const auto& p : result["points"]) {
      if (p["fitted"].get<bool>()) continue;
      ++held_out;
      SCOPED_TRACE("c=" + std::to_string(p["concurrency"].get<int>()) + "\n" + check.out);
      EXPECT_EQ(p["prediction"], "replayed");
      ASSERT_TRUE(p["error"]["tpot_p50_ms"].is_number());
      EXPECT_LE(std::fabs(p["error"]["tpot_p50_ms"].get<double>()), 0.10);
      if (p["stall_ms"]["measured"].is_null() && p["stall_ms"]["predicted"].is_null()) {
        ++judged_on_throughput;
        ASSERT_TRUE(p["error"]["output_throughput"].is_number());
        EXPECT_LE(std::fabs(p["error"]["output_throughput"].get<double>()), 0.10);
      }
      // Beyond the fitted concurrencies, and said so.
      ASSERT_FALSE(p["extrapolation"].empty());
      EXPECT_EQ(p["extrapolation"][0], "beyond the fitted concurrencies (up to 2)");
    }
    EXPECT_EQ(held_out, 2);
    EXPECT_EQ(result["c_slo_max"]["predicted"], result["c_slo_max"]["measured"]);
    if (judged_on_throughput > 0 || testing::Test::HasFailure()) return;
  }
  ADD_FAILURE() << "both attempts stalled at every held-out point";
}

// Three seats for up to six streams: requests wait, and the engine's running
// gauge and the streams both show the limit.
TEST(TwinEndToEnd, SeatsFromARunWhoseRequestsWaited) {
  Sim sim({"--max-num-seqs", "3", "--max-output-tokens", "16", "--step-base-ms", "1"});
  Workdir dir;
  const Measured m = measure(dir, job_for(sim, "balanced", "throughput", 6), "seats");
  const Json twin = fit(dir, m);
  EXPECT_EQ(twin["seats"]["value"], 3.0) << twin["seats"].dump();
  EXPECT_EQ(twin["seats"]["status"], "fitted");
  EXPECT_NE(twin["seats"]["basis"].get<std::string>().find("at most 3 streams"), std::string::npos)
      << twin["seats"].dump();

  // A records file that is not one stops the fit with the line that is wrong.
  const auto bad = dir.write("bad.jsonl", "{\"event\":\"request\",\"point\":0}\nnot json\n");
  const auto r = run_process({BENCH_TWIN, "fit", "--records", bad, "-o", (dir.path() / "t.json").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "bench-twin: " + bad + ":1: request line without ok\n");
}

}  // namespace
