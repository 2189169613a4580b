// Faults of the engine in the middle of a run, end to end: the real harness
// against a real engine-sim that the test kills, stops, continues or restarts.
// Each run must end on its own, promptly, with whole protocol lines and the
// outcome the phases define; the records file says how every stream ended,
// and the operator's notes (BENCH_VERBOSE=1) say what happened.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace {

using namespace bench::testing::e2e;
using bench::testing::ProcessOptions;
using namespace std::chrono_literals;

// Hang guard only: every scenario ends within seconds of its fault; a run that
// waits for a 180 s limit, or forever, fails here instead of hanging the suite.
// (60 s leaves room for a sanitizer build on a busy machine.)
constexpr auto kPrompt = 60s;

struct Records {
  std::vector<Json> requests;
  std::vector<Json> points;
};

Records read_records(const fs::path& path) {
  Records out;
  for (auto& line : json_lines(path)) {
    if (line["event"] == "engine_sample") continue;  // the engine's gauges, not the harness's
    (line["event"] == "point" ? out.points : out.requests).push_back(std::move(line));
  }
  return out;
}

// Request lines of one point by how they ended: "complete", "cut", "silence",
// or the failure's cause.
std::map<std::string, int> endings(const Records& records, std::uint32_t point) {
  std::map<std::string, int> out;
  for (const auto& r : records.requests) {
    if (r["point"] != point) continue;
    ++out[r["ok"].get<bool>() ? r["stream_end"].get<std::string>() : r["cause"].get<std::string>()];
  }
  return out;
}

// Every ok request: "complete" exactly when it got all it asked for.
void expect_ends_match_tokens(const Records& records) {
  for (const auto& r : records.requests) {
    if (!r["ok"].get<bool>()) {
      EXPECT_TRUE(r["stream_end"].is_null()) << r;
      continue;
    }
    const bool whole = r["output_tokens"] == r["max_tokens"];
    EXPECT_EQ(r["stream_end"] == "complete", whole) << r;
  }
}

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    const auto line = text.substr(start, nl - start);
    if (line.find(part) != std::string::npos) out.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// A step's action that does `harm` once the engine has finished `more`
// requests since the step came due and streams another one.
std::function<void(int)> after_finished(const Sim& sim, double more, std::function<void()> harm) {
  return [&sim, more, harm = std::move(harm)](int) {
    EXPECT_TRUE(wait_for_stream_in_flight(sim, more));
    harm();
  };
}

struct FaultRun {
  Run run;
  Records records;
};

// Runs `job` with a records file while `steps` do their harm to the engine,
// and checks what every scenario must show: the run ended by itself, well
// within the hang guard after the last step, with status 0 and whole lines.
FaultRun run_with_faults(const Json& job, std::vector<ProcessOptions::Step> steps, bool verbose,
                         std::map<std::string, std::string> env = {}) {
  Workdir dir;
  const auto path = dir.path() / "records.jsonl";
  ProcessOptions options;
  options.env = std::move(env);
  options.env["BENCH_RECORDS"] = path.string();
  if (verbose) options.env["BENCH_VERBOSE"] = "1";
  options.steps = std::move(steps);
  FaultRun out{run_bench(job, {}, options), {}};
  const auto& proc = out.run.proc;
  EXPECT_EQ(proc.status, 0) << proc.err;
  EXPECT_TRUE(proc.after_steps.has_value()) << "the run ended before its fault";
  if (proc.after_steps) {
    EXPECT_LT(*proc.after_steps, kPrompt);
  }
  EXPECT_TRUE(proc.out.ends_with("\n"));
  out.records = read_records(path);
  return out;
}

// Killed in the middle of the first point of a throughput run. The stream in
// flight is cut after its first pieces and counts as completed with what it
// got; every later request is refused at once. The first point completed
// something, so it is written; the second completes nothing, which ends the
// ladder as an engine failure of a run that is still "ok". Off a terminal the
// operator sees nothing new; with BENCH_VERBOSE=1 the notes say what happened.
TEST(Faults, EngineKilledMidPointInAThroughputRun) {
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "verbose" : "quiet");
    // About 1 s per request (256 tokens at 4 ms); the kill comes once the
    // first request of the point has ended, so the second is in flight: it
    // lands mid-stream unless it hits the moment between the request's start
    // and its first piece.
    Sim sim({"--step-base-ms", "4"});
    const auto [run, records] =
        run_with_faults(job_for(sim, "balanced", "throughput", 4),
                        {{R"("phase":"ladder")", 0ms, after_finished(sim, 1, [&] { sim.kill(); })}}, verbose);
    ASSERT_EQ(run.proc.status, 0);
    EXPECT_EQ(run.phases(), (std::vector<std::string>{"warmup", "probe", "ladder"}));
    const auto points = run.points();
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0]["concurrency"], 1);
    const auto completed = points[0]["summary"]["completed"].get<double>();
    EXPECT_GE(completed, 1.0);  // at least the cut stream
    EXPECT_LT(completed, points[0]["num_prompts"].get<double>());
    EXPECT_EQ(run.result()["status"], "ok");
    EXPECT_EQ(run.result()["metrics"]["truncated"], "engine_failed");

    expect_ends_match_tokens(records);
    auto first = endings(records, 0);
    // c = 1: one stream was in flight, cut short, or broken when the kill
    // came before its first piece; one more may have reached the engine as
    // it died and been cut before any output. The rest were refused.
    EXPECT_LE(first["cut"], 1);
    EXPECT_GE(first["cut"] + first["broken_stream"], 1) << Json(first);
    EXPECT_LE(first["cut"] + first["broken_stream"], 2) << Json(first);
    EXPECT_EQ(first["complete"] + first["cut"], static_cast<int>(completed));
    EXPECT_EQ(first["connection_refused"] + first["broken_stream"] + first["complete"] + first["cut"],
              points[0]["num_prompts"].get<int>())
        << Json(first);
    // The second point sent all its requests, every one refused.
    const auto second = endings(records, 1);
    ASSERT_EQ(second.size(), 1u);
    const int refused = second.at("connection_refused");
    EXPECT_GE(refused, 100);
    // The records keep every measured point, also the one the protocol leaves out.
    ASSERT_EQ(records.points.size(), 2u);
    EXPECT_EQ(records.points[1]["result"]["completed"], 0);

    if (!verbose) {
      EXPECT_EQ(run.proc.err, kNvmlNotice);
      continue;
    }
    const std::string& err = run.proc.err;
    const std::string port = std::to_string(sim.port());
    const auto cut = lines_with(err, "cut short");
    ASSERT_EQ(cut.size(), static_cast<std::size_t>(first["cut"])) << err;
    for (const auto& line : cut) {
      EXPECT_TRUE(line.starts_with("[bench]   1 stream cut short (about ")) << line;
      EXPECT_TRUE(line.ends_with(" of 256 tokens)")) << line;
    }
    EXPECT_NE(
        err.find("[bench]   " + std::to_string(refused) + " \u00d7 connection refused (127.0.0.1:" + port + ")\n"),
        std::string::npos)
        << err;
    // Both points name the same outage, from the first refused request's start.
    const auto outage = lines_with(err, "engine unreachable since ");
    ASSERT_EQ(outage.size(), 2u) << err;
    EXPECT_EQ(outage[0], outage[1]);
    double first_refused_ms = 1e18;
    for (const auto& r : records.requests) {
      if (r["cause"] == "connection_refused")
        first_refused_ms = std::min(first_refused_ms, r["start_ms"].get<double>());
    }
    const auto at = outage[0].find("since ") + 6;
    const double since_s = std::stod(outage[0].substr(at));
    EXPECT_NEAR(since_s, first_refused_ms / 1000.0, 0.051) << outage[0];
    EXPECT_TRUE(outage[0].ends_with(" s into the run")) << outage[0];
  }
}

// The same kill in a serving run: the ladder ends as an engine failure, and
// the later phases still run as they are defined, against the dead engine:
// the repeats write their points although they complete nothing, and the
// capacity reads find nothing.
TEST(Faults, EngineKilledMidPointInAServingRun) {
  Sim sim({"--step-base-ms", "4"});
  const auto [run, records] =
      run_with_faults(job_for(sim, "balanced", "serving", 2),
                      {{R"("phase":"ladder")", 0ms, after_finished(sim, 1, [&] { sim.kill(); })}}, true);
  ASSERT_EQ(run.proc.status, 0);
  const auto phases = run.phases();
  ASSERT_GE(phases.size(), 5u);
  EXPECT_EQ(phases.front(), "warmup");
  EXPECT_EQ(phases.back(), "capacity");
  const auto points = run.points();
  ASSERT_GE(points.size(), 1u);
  EXPECT_EQ(points[0]["phase"], "ladder");
  EXPECT_GT(points[0]["summary"]["completed"].get<double>(), 0.0);
  for (std::size_t i = 1; i < points.size(); ++i) {
    EXPECT_EQ(points[i]["phase"], "repeat") << points[i];
    EXPECT_EQ(points[i]["summary"]["completed"].get<double>(), 0.0) << points[i];
  }
  const Json& result = run.result();
  EXPECT_EQ(result["status"], "ok");
  EXPECT_EQ(result["metrics"]["truncated"], "engine_failed");
  EXPECT_TRUE(result["columns"]["kv_capacity"].is_null());

  expect_ends_match_tokens(records);
  auto first = endings(records, 0);
  EXPECT_LE(first["cut"], 1);
  EXPECT_GE(first["cut"] + first["broken_stream"], 1) << Json(first);  // the stream in flight
  // Every request after the first point was refused.
  for (const auto& r : records.requests) {
    if (r["point"] != 0) {
      EXPECT_EQ(r["cause"], "connection_refused") << r;
    }
  }

  // One outage, named after every point from the kill on, always from the same instant.
  const auto outage = lines_with(run.proc.err, "engine unreachable since ");
  ASSERT_GE(outage.size(), 2u) << run.proc.err;
  for (const auto& line : outage) EXPECT_EQ(line, outage[0]);
  EXPECT_EQ(lines_with(run.proc.err, "cut short").size(), static_cast<std::size_t>(first["cut"])) << run.proc.err;

  // The repeats measured the dead engine (goodput [g, 0, 0], a cv near 1.73):
  // bench-report takes no noise band from them, even against the run itself.
  Workdir dir;
  const auto protocol = dir.write("run.jsonl", run.proc.out);
  const auto report =
      bench::testing::run_process({BENCH_REPORT, "--label", "base", protocol, "--label", "killed", protocol});
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_NE(report.out.find("  killed vs base   noise cv none: not comparable\n    NOT COMPARABLE base: "),
            std::string::npos)
      << report.out;
  const auto reasons = lines_with(report.out, "NOT COMPARABLE killed: ");
  ASSERT_EQ(reasons.size(), 1u) << report.out;
  EXPECT_NE(reasons[0].find(" repeat points failed requests (completed 0 of "), std::string::npos) << reasons[0];
  EXPECT_NE(reasons[0].find("; the ladder stopped early (truncated engine_failed)"), std::string::npos) << reasons[0];
  EXPECT_TRUE(lines_with(report.out, "within noise").empty()) << report.out;
}

// Stopped for 3 s, then continued. The kernel keeps accepting connections and
// holding their bytes while the process is stopped, and nothing in the harness
// gives up before its 180 s limits, so a pause of 3 s shows what one of 30 s
// would: the point takes longer and loses nothing.
TEST(Faults, EngineStoppedAndContinuedLosesNothing) {
  Sim sim({});
  const auto [run, records] =
      run_with_faults(job_for(sim, "balanced", "throughput", 1),
                      {{R"("phase":"ladder")", 0ms, after_finished(sim, 1, [&] { sim.signal(SIGSTOP); })},
                       {"", 3000ms, [&](int) { sim.signal(SIGCONT); }}},
                      true);
  ASSERT_EQ(run.proc.status, 0);
  const auto points = run.points();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0]["summary"]["completed"], points[0]["num_prompts"]);
  EXPECT_TRUE(run.result()["metrics"]["truncated"].is_null());

  ASSERT_EQ(records.points.size(), 1u);
  const auto& point = records.points[0];
  EXPECT_GE(point["end_ms"].get<double>() - point["start_ms"].get<double>(), 3000.0) << "the pause is in the point";
  EXPECT_EQ(endings(records, 0), (std::map<std::string, int>{{"complete", points[0]["num_prompts"].get<int>()}}));
  EXPECT_TRUE(lines_with(run.proc.err, "cut short").empty()) << run.proc.err;
  EXPECT_TRUE(lines_with(run.proc.err, "unreachable").empty()) << run.proc.err;
}

// Stopped for good. The 180 s limits are lowered to 600 ms through
// BENCH_IO_LIMIT_MS, so the run shows in seconds what it would do in minutes:
// the stream in flight falls silent and counts with what it got; every later
// request waits out the head limit and fails.
TEST(Faults, EngineStoppedForGoodMeetsTheWaitLimits) {
  // About 5 s per request (256 tokens at 20 ms), so the point is sized at its
  // floor of 15 requests; the stop comes during the first of them, once the
  // engine has made a few of its tokens (the harness has the first by then).
  Sim sim({"--step-base-ms", "20"});
  const auto stop_mid_stream = [&](int) {
    const double base = sim.metric("vllm:generation_tokens_total").value_or(0);
    EXPECT_TRUE(sim.wait_for_metric("vllm:generation_tokens_total", base + 5));
    sim.signal(SIGSTOP);
  };
  const auto [run, records] =
      run_with_faults(job_for(sim, "balanced", "throughput", 1), {{R"("phase":"ladder")", 0ms, stop_mid_stream}}, true,
                      {{"BENCH_IO_LIMIT_MS", "600"}});
  ASSERT_EQ(run.proc.status, 0);
  const auto points = run.points();
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0]["num_prompts"], 15);
  EXPECT_EQ(points[0]["summary"]["completed"], 1.0);
  EXPECT_EQ(run.result()["status"], "ok");
  // One request of fifteen completed, and the result says so.
  EXPECT_EQ(run.result()["columns"]["completion_integrity"].get<double>(), std::round(10000.0 / 15) / 10000);

  expect_ends_match_tokens(records);
  EXPECT_EQ(endings(records, 0), (std::map<std::string, int>{{"silence", 1}, {"head_timeout", 14}}));
  const std::string port = std::to_string(sim.port());
  const std::string& err = run.proc.err;
  EXPECT_NE(err.find("[bench]   14 \u00d7 no response head within 600 ms (127.0.0.1:" + port + ")\n"),
            std::string::npos)
      << err;
  const auto silent = lines_with(err, "fell silent");
  ASSERT_EQ(silent.size(), 1u) << err;
  EXPECT_TRUE(silent[0].starts_with("[bench]   1 stream fell silent (about ")) << silent[0];
  EXPECT_TRUE(lines_with(err, "unreachable").empty()) << "a stopped engine still accepts connections";
}

// Restarted on the same port between points. The harness is held (SIGSTOP)
// while the engine is replaced, so no request meets the port while nothing
// listens there: a closed loop that kept sending would spend the rest of its
// point on instant refusals during the moment a restart takes, which is the
// killed-engine case above. The streams in flight when the engine died end
// cut or failed; the connections kept for reuse are dead and must not be
// reused; the rest of the point runs against the new engine.
TEST(Faults, EngineRestartedOnTheSamePortBetweenPoints) {
  Sim sim({});
  const auto restart = [&](int harness) {
    ::kill(harness, SIGSTOP);
    sim.restart();
    ::kill(harness, SIGCONT);
  };
  const auto [run, records] =
      run_with_faults(job_for(sim, "balanced", "throughput", 4), {{R"("event":"point")", 0ms, restart}}, true);
  ASSERT_EQ(run.proc.status, 0);
  const auto points = run.points();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0]["summary"]["completed"], points[0]["num_prompts"]);
  const auto completed = points[1]["summary"]["completed"].get<double>();
  const auto prompts = points[1]["num_prompts"].get<double>();
  // At most the four requests in flight at the kill fail or end short.
  EXPECT_GE(completed, prompts - 4.0);
  EXPECT_EQ(run.result()["status"], "ok");
  EXPECT_TRUE(run.result()["metrics"]["truncated"].is_null());

  expect_ends_match_tokens(records);
  auto second = endings(records, 1);
  EXPECT_EQ(second["connection_refused"], 0);
  EXPECT_GE(second["complete"], static_cast<int>(prompts) - 4);
  EXPECT_LE(second["complete"] + second["cut"] + second["broken_stream"], static_cast<int>(prompts));
  EXPECT_TRUE(lines_with(run.proc.err, "unreachable").empty()) << run.proc.err;
}

// A bad BENCH_IO_LIMIT_MS stops the run before any traffic, in the usage-error form.
TEST(Faults, BadIoLimitIsAUsageError) {
  const Json job = {{"baseUrl", "http://127.0.0.1:1"},
                    {"model", "m"},
                    {"profile", "balanced"},
                    {"objective", "throughput"},
                    {"maxParallel", 1}};
  ProcessOptions options;
  options.env["BENCH_IO_LIMIT_MS"] = "1.5s";
  const auto run = run_bench(job, {}, options);
  EXPECT_EQ(run.proc.status, 1);
  EXPECT_EQ(run.proc.out, "");
  EXPECT_EQ(run.proc.err,
            "[bench] harness failure: usage error: BENCH_IO_LIMIT_MS must be a whole number of "
            "milliseconds from 1 to 180000\n");
}

}  // namespace
