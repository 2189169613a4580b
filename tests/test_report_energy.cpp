// bench-report on the GPUs' energy per point: the choice of the cheapest point
// that met the SLO, and the energy in the text, the CSV, the page and a
// comparison. The fixture tests/fixtures/report/openloop-energy.records.jsonl
// is the open-loop run's records (openloop.records.jsonl) with an energy
// figure on each point line, made by hand: 180 to 300 W over each 2.5 s
// point, the good requests its goodput gives, the 8 req/s point's figure an
// estimate.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "report.hpp"
#include "run_model.hpp"
#include "support/csv.hpp"

namespace {

using Json = nlohmann::json;
using bench::testing::csv_fields;
using report::EnergyCandidate;

// Fixture paths are built by appending file names straight onto this prefix, so it has to end with
// a slash.
const std::string kFixtures = std::string(BENCH_SOURCE_DIR) + "/tests/fixtures/report/";

// Reads the whole file into a string. If the file cannot be opened, nothing is inserted and the
// result is empty, so a wrong path shows up later as a parse failure.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Builds a run from protocol and records text held in memory. The records are read into the same
// run that read_protocol has just filled, so the protocol goes first. Both checks are EXPECTs
// rather than ASSERTs, so a failed read still returns the partly filled run and the test carries
// on.
report::Run run_of(const std::string& protocol, const std::string& records, const std::string& label) {
  report::Run run;
  run.source = label + ".jsonl";
  run.label = label;
  std::istringstream p(protocol);
  const auto read = report::read_protocol(p, run);
  EXPECT_TRUE(read.has_value()) << read.error();
  std::istringstream r(records);
  const auto rec = report::read_records(r, label + ".records.jsonl", run);
  EXPECT_TRUE(rec.has_value()) << rec.error();
  return run;
}

// The open-loop protocol paired with its energy-bearing records. The label can be set so the
// comparison test can call this run "before".
report::Run energy_run(const std::string& label = "openloop") {
  return run_of(file_text(kFixtures + "openloop.jsonl"), file_text(kFixtures + "openloop-energy.records.jsonl"), label);
}

TEST(ReportEnergy, CheapestOfThePointsThatMetTheSlo) {
  using Cs = std::vector<EnergyCandidate>;
  // Each candidate is a point number, whether the point met the SLO (unknown when it cannot be
  // judged), and its joules per good request. want is the position in the candidates list, not the
  // point number.
  struct Case {
    const char* name;
    Cs candidates;
    std::optional<std::size_t> want;
  };
  // The last case shows that ties go by point number, not by list order. Points 5 and 2 both cost
  // 40, point 2 was measured earlier, so the answer is its position, 1.
  const std::vector<Case> cases = {
      {"no point", {}, std::nullopt},
      {"the lowest energy per good request", Cs{{0, true, 50.0}, {1, true, 40.0}, {2, true, 45.0}}, 1},
      {"a point that missed the SLO is never chosen", Cs{{0, true, 50.0}, {1, false, 10.0}}, 0},
      {"nor one that cannot be judged", Cs{{0, std::nullopt, 10.0}, {1, true, 50.0}}, 1},
      {"nor one without good requests", Cs{{0, true, std::nullopt}, {1, true, 50.0}}, 1},
      {"no point met the SLO: none", Cs{{0, false, 10.0}, {1, false, 20.0}}, std::nullopt},
      {"a tie: the first in measurement order", Cs{{0, true, 40.0}, {1, true, 40.0}}, 0},
      {"a tie listed out of measurement order", Cs{{5, true, 40.0}, {2, true, 40.0}, {3, true, 41.0}}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(report::cheapest_point(c.candidates), c.want) << c.name;
}

// A closed-loop run measured 1, 4, 2 and repeated at 4, each point's records
// with its energy: the tie between 4 and 2 goes to 4, measured first, and the
// repeat, cheaper still, is not a point of its own.
TEST(ReportEnergy, TheRunsCheapestPointIsMarkedOnce) {
  // Every point completes 10 requests with a p99 TPOT of 20 ms, which is under the 50 ms ITL
  // limit. Only the TTFT decides whether a point meets the SLO.
  const auto summary = [](double ttft_p99) {
    return Json{{"completed", 10.0}, {"p99_ttft_ms", ttft_p99}, {"p99_tpot_ms", 20.0}};
  };
  const auto point = [&](const char* phase, int c, double ttft_p99) {
    return Json{{"event", "point"},
                {"phase", phase},
                {"concurrency", c},
                {"num_prompts", 10},
                {"summary", summary(ttft_p99)}}
               .dump() +
           "\n";
  };
  // The result's ladder holds the kept points; the repeat is only a point line.
  Json ladder = Json::array();
  // The result's ladder lists the kept points in measurement order: 1, 4, 2.
  for (const auto& [c, ttft_p99] : {std::pair{1, 100.0}, {4, 900.0}, {2, 300.0}}) {
    ladder.push_back({{"concurrency", c}, {"num_prompts", 10}, {"result", summary(ttft_p99)}});
  }
  const Json result = {{"event", "result"},
                       {"status", "ok"},
                       {"bench_version", "v"},
                       {"columns", Json::object()},
                       {"metrics", {{"slo", {{"ttft_ms", 1000.0}, {"itl_ms", 50.0}}}, {"ladder", ladder}}}};
  // The repeat at c=4 (950 ms, still under 1000) comes after the three ladder lines. The result
  // line comes last.
  const std::string protocol = point("ladder", 1, 100.0) + point("ladder", 4, 900.0) + point("ladder", 2, 300.0) +
                               point("repeat", 4, 950.0) + result.dump() + "\n";
  // Joules are 10 times the per-good-request figure, so each record agrees with its 10 good
  // requests.
  const auto record = [](const char* phase, int point, int c, double j_per_good) {
    return Json{{"event", "point"},
                {"phase", phase},
                {"point", point},
                {"concurrency", c},
                {"energy",
                 {{"good_requests", 10},
                  {"joules", 10 * j_per_good},
                  {"source", "counter"},
                  {"j_per_good_request", j_per_good}}}}
               .dump() +
           "\n";
  };
  // Costs per good request: c=4 and c=2 tie at 40 J, points 1 and 2. The repeat, point 3, is
  // cheaper at 30 J.
  const std::string records = record("ladder", 0, 1, 60.0) + record("ladder", 1, 4, 40.0) +
                              record("ladder", 2, 2, 40.0) + record("repeat", 3, 4, 30.0);
  const auto run = run_of(protocol, records, "run");
  std::vector<std::string> marked;
  for (const auto& p : run.points()) {
    if (p.cheapest) marked.push_back(p.phase + " " + std::to_string(p.concurrency));
  }
  // c=4 wins the tie because it was measured first. The cheaper repeat gets no mark, because a
  // repeat is not a point of its own.
  EXPECT_EQ(marked, std::vector<std::string>{"ladder 4"});
  EXPECT_EQ(report::cheapest_text(run, report::Loop::closed), "c=4 (ladder), 40 J per good request");

  // Judged by a stricter SLO, no point meets it.
  std::string strict = protocol;
  // The 16 characters are the quote, ttft_ms, the quote, the colon and 1000.0, as nlohmann dumps
  // them. The ASSERT confirms no second copy is left. At 50 ms even the best p99, 100 ms, misses.
  strict.replace(strict.find("\"ttft_ms\":1000.0"), 16, "\"ttft_ms\":50.0");
  ASSERT_EQ(strict.find("\"ttft_ms\":1000.0"), std::string::npos);
  EXPECT_EQ(report::cheapest_text(run_of(strict, records, "strict"), report::Loop::closed),
            "none (no point that met the SLO has an energy per good request)");
}

TEST(ReportEnergy, TextNamesTheCheapestPointOfEachLoop) {
  const std::string text = report::text_report(energy_run());
  // The substring starts after the newline before the section and runs up to its blank line. It
  // keeps the section's last newline.
  const auto at = text.find("\n  energy per point");
  ASSERT_NE(at, std::string::npos) << text;
  // J/good is energy over good requests, for example 650 / 15 = 43.3 at c=4, and good/kJ is 1000 /
  // 43.3 = 23.1. Each loop gets its own mark among the rows that meet the SLO: c=4 beats c=1's 90,
  // and r=6's 46.7 beats r=2's 100 and r=4's 62.5. r=8 misses.
  EXPECT_EQ(text.substr(at + 1, text.find("\n\n", at + 1) - at),
            "  energy per point (the GPUs' energy over the point; good: requests within the SLO's per-request limits)\n"
            "  point     phase            energy_J    source    good  J/token   J/good  good/kJ SLO\n"
            "  c=1       ladder                450   counter       5      3.6       90     11.1 meets\n"
            "  c=4       ladder                650   counter      15        2     43.3     23.1 meets  <- cheapest\n"
            "  c=8       bisection             725   counter       8     2.16     90.6       11 misses\n"
            "  c=16      ladder                750   counter       2     2.22      375     2.67 misses\n"
            "  r=2       rate                  500   counter       5     3.33      100       10 meets\n"
            "  r=4       rate                  625   counter      10     2.08     62.5       16 meets\n"
            "  r=6       rate bisection        700   counter      15     2.19     46.7     21.4 meets  <- cheapest\n"
            "  r=8       rate                  750  estimate       5     2.31      150     6.67 misses\n"
            "  cheapest concurrency meeting the SLO: c=4 (ladder), 43.3 J per good request\n"
            "  cheapest rate meeting the SLO: r=6 req/s (rate bisection), 46.7 J per good request\n");
  // Records without energy figures: no such section.
  std::istringstream none(file_text(kFixtures + "openloop.records.jsonl"));
  // The test expects that reading the plain records into the energy run leaves no energy figures
  // behind.
  report::Run plain = energy_run();
  ASSERT_TRUE(report::read_records(none, "openloop.records.jsonl", plain).has_value());
  EXPECT_EQ(report::text_report(plain).find("energy per point"), std::string::npos);
}

TEST(ReportEnergy, CsvColumnsAfterEveryEarlierGroup) {
  std::istringstream lines(report::csv_report({energy_run()}));
  std::string line;
  // getline splits only on the newline, so the CSV's CRLF rows keep their trailing carriage
  // return.
  std::getline(lines, line);
  EXPECT_TRUE(
      line.ends_with(",rate,achieved_rate,peak_in_flight,schedule_lag_p99_ms,energy_j,energy_source,"
                     "good_requests,j_per_output_token,j_per_good_request,good_requests_per_kj,"
                     "cheapest_meeting_slo\r"))
      << line;
  const auto header = csv_fields(line);
  std::map<std::string, std::map<std::string, std::string>> rows;  // by concurrency or rate
  while (std::getline(lines, line)) {
    const auto fields = csv_fields(line);
    ASSERT_EQ(fields.size(), header.size()) << line;
    std::map<std::string, std::string> row;
    for (std::size_t i = 0; i < fields.size(); ++i) row[header[i]] = fields[i];
    // A closed-loop row has an empty rate. Rates are written as doubles, so r=6 becomes the key
    // "r=6.0".
    rows[row["rate"].empty() ? "c=" + row["concurrency"] : "r=" + row["rate"]] = row;
  }
  // Four concurrency points and four rate points.
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows["c=4"]["energy_j"], "650.0");
  EXPECT_EQ(rows["c=4"]["good_requests"], "15");
  // The CSV keeps the full double, 650 / 15, where the text rounds to 43.3.
  EXPECT_EQ(rows["c=4"]["j_per_good_request"], "43.333333333333336");
  EXPECT_EQ(rows["c=4"]["cheapest_meeting_slo"], "true");
  EXPECT_EQ(rows["c=1"]["cheapest_meeting_slo"], "false");
  EXPECT_EQ(rows["r=6.0"]["cheapest_meeting_slo"], "true");
  EXPECT_EQ(rows["r=8.0"]["energy_source"], "estimate");

  // Runs without energy figures keep the layout they had.
  std::istringstream none(file_text(kFixtures + "openloop.records.jsonl"));
  report::Run plain = energy_run();
  ASSERT_TRUE(report::read_records(none, "openloop.records.jsonl", plain).has_value());
  const std::string csv = report::csv_report({plain});
  // Without energy figures, the header ends at the last rate column.
  EXPECT_TRUE(csv.substr(0, csv.find('\r')).ends_with(",schedule_lag_p99_ms")) << csv.substr(0, csv.find('\r'));
}

TEST(ReportEnergy, PageCarriesTheFiguresAndTheMark) {
  const std::string page = report::html_report({energy_run()}, "");
  const std::string open = "id=\"report-data\">";
  // The report's data is the JSON text inside the script element with this id, up to its closing
  // tag.
  const auto begin = page.find(open) + open.size();
  const Json data = Json::parse(page.substr(begin, page.find("</script>", begin) - begin));
  const Json& run = data["runs"][0];
  std::vector<std::string> marked;
  // Concurrency points and rate points are kept in separate lists, and each list is expected to
  // carry its own mark.
  for (const auto* list : {"points", "rate_points"}) {
    for (const Json& p : run[list]) {
      EXPECT_TRUE(p["v"].contains("j_per_good_request")) << p;
      // A closed-loop point has no `rate` member; a point without energy no mark.
      if (p.value("cheapest", false))
        marked.push_back(p.contains("rate") && p["rate"].is_number() ? "r=" + p["rate"].dump() : "c=" + p["c"].dump());
    }
  }
  EXPECT_EQ(marked, (std::vector<std::string>{"c=4", "r=6.0"}));
  EXPECT_EQ(run["cheapest"]["closed"], "c=4 (ladder), 43.3 J per good request");
  EXPECT_EQ(run["cheapest"]["rates"], "r=6 req/s (rate bisection), 46.7 J per good request");
  bool described = false;
  // The page describes each point column, including the sections it belongs to. The energy column
  // should be listed under energy alone.
  for (const Json& c : data["point_columns"]) {
    if (c["name"] == "j_per_good_request") described = c["sections"] == Json{"energy"};
  }
  EXPECT_TRUE(described) << data["point_columns"];
}

// Each run's cheapest point of each loop, and how much energy per good request
// the second run's needs against the first's.
TEST(ReportEnergy, ComparisonNamesEachRunsCheapestPoint) {
  // Only the first occurrence, c=4's 650 / 15, is rewritten, which makes the after run's cheapest
  // concurrency point 39 J. The ASSERT only checks that the figure is there.
  std::string records = file_text(kFixtures + "openloop-energy.records.jsonl");
  const std::string was = "\"j_per_good_request\":43.333333333333336";
  ASSERT_NE(records.find(was), std::string::npos);
  records.replace(records.find(was), was.size(), "\"j_per_good_request\":39.0");
  const auto after = run_of(file_text(kFixtures + "openloop.jsonl"), records, "after");
  const auto bare =
      run_of(file_text(kFixtures + "openloop.jsonl"), file_text(kFixtures + "openloop.records.jsonl"), "bare");
  // The first run is the baseline. The change is (39 − 43.3) / 43.3, which is −10.0%. The rate
  // points are untouched, so r=6 shows +0.0%. The bare run has no energy figures, so it gets none
  // and no percentage.
  const std::string text = report::text_comparison({energy_run("before"), after, bare});
  EXPECT_NE(text.find("    cheapest concurrency meeting the SLO, J per good request: before c=4 43.3, after c=4 39 "
                      "(-10.0%)\n"
                      "    cheapest rate meeting the SLO, J per good request: before r=6 req/s 46.7, after r=6 req/s "
                      "46.7 (+0.0%)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    cheapest concurrency meeting the SLO, J per good request: before c=4 43.3, bare none\n"),
            std::string::npos)
      << text;
}

}  // namespace
