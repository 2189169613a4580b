// bench-report's command line, run as a child process on the report fixtures:
// exit statuses, messages, the files it writes and the live mode on a pipe.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using bench::testing::run_process;

const std::string kFixtures = std::string(BENCH_SOURCE_DIR) + "/tests/fixtures/report/";

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("bench-report-cli-" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  std::string file(const std::string& name, const std::string& content) const {
    std::ofstream(path / name, std::ios::binary) << content;
    return (path / name).string();
  }
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ReportCli, StatusesAndMessages) {
  TempDir dir;
  const std::string cut = dir.file("cut.jsonl", "{\"event\":\"phase\",\"phase\":\"warmup\"}\n");
  const std::string bad = dir.file("bad.jsonl", "{\"event\":\"phase\",\"phase\":\"warmup\"}\nnot a line\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // exact standard error
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, 2, "bench-report: unknown option '--bogus' (try --help)\n"},
      {{"--html"}, 2, "bench-report: --html needs a value (try --help)\n"},
      {{"-", "-"}, 2, "bench-report: standard input can be read only once (try --help)\n"},
      {{"--label", "a", "--label", "b", kFixtures + "nopower.jsonl"},
       2,
       "bench-report: more --label options than protocol files (try --help)\n"},
      {{"--records", "-", kFixtures + "nopower.jsonl"},
       2,
       "bench-report: --records cannot read standard input (try --help)\n"},
      {{dir.path.string() + "/absent.jsonl"},
       1,
       "bench-report: cannot open '" + dir.path.string() + "/absent.jsonl': No such file or directory\n"},
      {{bad}, 1, "bench-report: " + bad + ":2: not JSON\n"},
      {{cut}, 1, "bench-report: " + cut + ": no result line\n"},
      {{"--chartjs", dir.path.string() + "/none.js", "--html", dir.path.string() + "/x.html",
        kFixtures + "nopower.jsonl"},
       1,
       "bench-report: cannot read Chart.js at '" + dir.path.string() + "/none.js': No such file or directory\n"},
      {{"-q", kFixtures + "disqualified.jsonl"}, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {BENCH_REPORT};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto proc = run_process(argv);
    EXPECT_EQ(proc.status, c.status) << c.args[0];
    EXPECT_EQ(proc.err, c.err) << c.args[0];
  }
  EXPECT_FALSE(fs::exists(dir.path / "x.html"));

  const auto help = run_process({BENCH_REPORT, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: bench-report [OPTIONS] [FILE|-]...\n")) << help.out;
  EXPECT_EQ(help.err, "");
}

TEST(ReportCli, WritesTheFilesAndComparesRuns) {
  TempDir dir;
  const std::string chartjs = dir.file("chart.js", "/* stand-in chart library */");
  const auto proc = run_process({BENCH_REPORT, "--chartjs", chartjs, "--html", (dir.path / "r.html").string(),
                                 "--csv=" + (dir.path / "r.csv").string(), "--label", "before",
                                 kFixtures + "serving-a.jsonl", "--records", kFixtures + "serving-a.records.jsonl",
                                 "--label", "after", kFixtures + "serving-b.jsonl", kFixtures + "disqualified.jsonl"});
  ASSERT_EQ(proc.status, 0) << proc.err;
  EXPECT_EQ(proc.err, "");
  EXPECT_NE(proc.out.find("run before (" + kFixtures + "serving-a.jsonl)\n"), std::string::npos) << proc.out;
  EXPECT_NE(proc.out.find("comparison against before (the first run)"), std::string::npos);
  // The second run's engine refused 2 % of the requests, also in its repeats: no noise band from it.
  const std::string damage =
      "after: 2 of 2 repeat points failed requests (completed 98 of 100, 98 of 100); points failed requests "
      "(error_rate_max 0.02, completion_integrity 0.983)";
  EXPECT_NE(proc.out.find("  after vs before   noise cv none: not comparable\n    NOT COMPARABLE " + damage + "\n"),
            std::string::npos)
      << proc.out;
  // The disqualified run has no repeats and another corpus.
  EXPECT_NE(proc.out.find("  disqualified.jsonl vs before   noise cv unknown (a run has no repeats)\n"),
            std::string::npos);
  EXPECT_NE(proc.out.find("WARNING: different bench_version"), std::string::npos);

  const std::string html = slurp(dir.path / "r.html");
  EXPECT_NE(html.find("/* stand-in chart library */"), std::string::npos);
  const std::string csv = slurp(dir.path / "r.csv");
  std::size_t rows = 0, before = 0;
  for (std::size_t at = csv.find("\r\n"); at != std::string::npos; at = csv.find("\r\n", at + 2)) ++rows;
  for (std::size_t at = csv.find("\r\nbefore,"); at != std::string::npos; at = csv.find("\r\nbefore,", at + 2))
    ++before;
  EXPECT_EQ(before, 6u);        // four kept points and two repeats
  EXPECT_EQ(rows, 1u + 6 + 6);  // the header, then each serving run's six points; none for the disqualified run
  EXPECT_NE(csv.find(",true,\r\nafter,"), std::string::npos);
  EXPECT_NE(csv.find(",false,\"" + damage.substr(7) + "\"\r\n"), std::string::npos) << csv;
}

// Runs without harness timing, engine figures or rate points have none of
// their sections or columns: the text and the CSV of the older fixtures are
// kept byte for byte in tests/fixtures/report/golden/.
TEST(ReportCli, ClosedLoopOutputsUnchanged) {
  TempDir dir;
  const auto proc = run_process({BENCH_REPORT, "--csv", (dir.path / "r.csv").string(), "--label", "before",
                                 kFixtures + "serving-a.jsonl", "--records", kFixtures + "serving-a.records.jsonl",
                                 "--label", "after", kFixtures + "serving-b.jsonl", "--records",
                                 kFixtures + "serving-b.records.jsonl", kFixtures + "disqualified.jsonl",
                                 kFixtures + "nopower.jsonl"});
  ASSERT_EQ(proc.status, 0) << proc.err;
  // The goldens name the files as the source tree does.
  std::string text = proc.out;
  for (auto at = text.find(kFixtures); at != std::string::npos; at = text.find(kFixtures, at)) {
    text.replace(at, kFixtures.size(), "tests/fixtures/report/");
  }
  EXPECT_EQ(text, slurp(kFixtures + "golden/closed-loop.txt"));
  EXPECT_EQ(slurp(dir.path / "r.csv"), slurp(kFixtures + "golden/closed-loop.csv"));
}

// Live, on a pipe: every phase and point line as it comes, other text passed on, then the report.
TEST(ReportCli, LiveModeOnStandardInput) {
  const auto proc = run_process(
      {"/bin/sh", "-c", "{ echo 'probe evidence'; cat '" + kFixtures + "nopower.jsonl'; } | '" + BENCH_REPORT + "'"});
  ASSERT_EQ(proc.status, 0) << proc.err;
  EXPECT_TRUE(proc.out.starts_with("probe evidence\nphase warmup\nphase probe\nphase ladder\n  ladder    c=1 "))
      << proc.out;
  EXPECT_NE(proc.out.find("\nrun stdin (-)\n"), std::string::npos);

  const auto cut =
      run_process({"/bin/sh", "-c", "head -n 4 '" + kFixtures + "nopower.jsonl' | '" + BENCH_REPORT + "'"});
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.err, "bench-report: -: no result line\n");

  // Rate points, the sweep's and the bisection's, with the asked and the achieved rate.
  const auto rates = run_process({"/bin/sh", "-c", "cat '" + kFixtures + "openloop.jsonl' | '" + BENCH_REPORT + "'"});
  ASSERT_EQ(rates.status, 0) << rates.err;
  EXPECT_NE(rates.out.find("\nphase rates\n  rate      r=2       n=4     done=4      achieved=1.95    ttft_p50=30        "
                           "tpot_p99=25       lag_p99=0.4\n"),
            std::string::npos)
      << rates.out;
  EXPECT_NE(rates.out.find("\nphase rate bisection\n  rate bis. r=6       n=12    done=12     achieved=5.8     "
                           "ttft_p50=200       tpot_p99=34       lag_p99=0.7\n\n"),
            std::string::npos)
      << rates.out;
}

}  // namespace
