// bench-report on the figures a run adds beside its points: the harness's own
// read lag, the engine's metrics with its split of TTFT and the diagnosis, and
// the open-loop rate points. The fixture tests/fixtures/report/openloop.* is a
// small hand-made run of an engine with 4 sequence slots: a ladder 1, 4, 16
// with a bisection point at 8, then rates 2, 4 and 8 req/s and a rate
// bisection at 6.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "report.hpp"
#include "run_model.hpp"
#include "support/csv.hpp"

namespace {

using Json = nlohmann::json;
using bench::testing::csv_fields;

// Tests how the report reads a run's figures and renders them as text, CSV and the JSON embedded
// in the HTML page, mostly on one shared open-loop fixture. Each test builds a report::Run through
// the protocol and records readers and then checks exact strings, columns or JSON values in the
// output. Some tests rewrite the records or protocol text in memory before reading it, by dropping
// the result line or inserting write-lag or resend members, so each variant starts from the same
// base data. page_data cuts the embedded JSON out of the page and section cuts one block out of
// the text report, so comparisons can target a single table. Malformed single lines are also fed
// to the line readers to check that each refusal names the member at fault.
const std::string kFixtures = std::string(BENCH_SOURCE_DIR) + "/tests/fixtures/report/";

// Reads the fixture's protocol and, unless with_records is false, its records into one Run. The
// read checks use EXPECT rather than ASSERT, so a failed read is reported but a partly filled run
// is still returned and the test goes on. with_records=false gives a run with rate points but no
// per-point records, and label lets comparison tests tell two copies apart.
report::Run open_loop_run(bool with_records = true, const std::string& label = "openloop") {
  report::Run run;
  run.source = "openloop.jsonl";
  run.label = label;
  std::ifstream protocol(kFixtures + "openloop.jsonl");
  // read_protocol returns an expected-like value whose error() is streamed into the failure
  // message.
  const auto read = report::read_protocol(protocol, run);
  EXPECT_TRUE(read.has_value()) << read.error();
  // The records are read into the same run after its protocol.
  if (with_records) {
    std::ifstream records(kFixtures + "openloop.records.jsonl");
    const auto rec = report::read_records(records, "openloop.records.jsonl", run);
    EXPECT_TRUE(rec.has_value()) << rec.error();
  }
  return run;
}

// Renders the page with an empty second argument and parses the text between the element marked
// id="report-data" and the first "</script>" after it. The page must contain that marker for the
// slice to be meaningful.
Json page_data(const std::vector<report::Run>& runs) {
  const std::string page = report::html_report(runs, "");
  const std::string open = "id=\"report-data\">";
  const auto begin = page.find(open) + open.size();
  return Json::parse(page.substr(begin, page.find("</script>", begin) - begin));
}

// The text between the line that starts with `first` and the next empty line.
std::string section(const std::string& text, const std::string& first) {
  // The search includes the leading newline, so `first` must begin a line; a heading found
  // mid-line is not taken.
  const auto at = text.find("\n" + first);
  // A readable marker instead of an exception, so a missing section shows up as a plain string
  // mismatch in EXPECT_EQ.
  if (at == std::string::npos) return "(no section " + first + ")";
  // The length end - at runs from at + 1 through text[end], so the result keeps the newline that
  // ends the section's last line; every expected section string below therefore ends in "\n".
  const auto end = text.find("\n\n", at + 1);
  return text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at);
}

// Each line is read alone and must be refused with exactly the expected reason, whose prefix names
// the group the member sits in, such as "timing:", "engine:" or "engine: answers:".
TEST(ReportFigures, MalformedMembersAreRefusedWithTheirName) {
  // Both prefixes are open JSON objects: every case appends its members and the closing brace.
  const std::string point = R"({"event":"point","phase":"ladder","point":0,"concurrency":1,)";
  const std::string sample = R"({"event":"engine_sample","phase":"ladder","point":0,"concurrency":1,)";
  // The cases cover wrong types, negative counts (-1, -5), a fractional count (1.5), numbers given
  // as strings, an energy object with `joules` but no `source`, and a summary lacking `p99`.
  const std::vector<std::pair<std::string, std::string>> records = {
      {point + R"("timing":[1]})", "`timing` is not an object"},
      {point + R"("timing":{"reads":-1,"unstamped_reads":0,"pieces":0,"coalesced_pieces":0}})",
       "timing: `reads` is not a count"},
      {point + R"("timing":{"reads":1,"unstamped_reads":0,"pieces":1,"coalesced_pieces":0,"lag_p99_ms":"7"}})",
       "timing: `lag_p99_ms` is not a number"},
      {point + R"("timing":{"reads":0,"unstamped_reads":0,"pieces":0,"coalesced_pieces":0,"writes":1.5}})",
       "timing: `writes` is not a count"},
      {point + R"("engine":{"harness_completed":1,"scrapes":1,"failed_scrapes":0,"running":{"mean":1}}})",
       "engine: `running` is not an object of `mean` and `max`"},
      {point + R"("engine":{"harness_completed":1,"scrapes":1,"failed_scrapes":0,"histograms":{"queue":3}}})",
       "engine: histogram `queue` is not an object"},
      {point + R"("engine":{"harness_completed":1,"scrapes":1,"failed_scrapes":0,"diagnosis":5}})",
       "engine: `diagnosis` is not a text"},
      {point + R"("engine":{"harness_completed":1,"scrapes":1,"failed_scrapes":0,"answers":[1]}})",
       "engine: `answers` is not an object"},
      {point + R"("engine":{"harness_completed":1,"scrapes":1,"failed_scrapes":0,"answers":{"requests":1,)"
               R"("prompt_ms":{"mean":1,"p50":1},"outside_ms":{"mean":1,"p50":1,"p99":1}}}})",
       "engine: answers: `prompt_ms` is not an object of `mean`, `p50` and `p99`"},
      {point + R"("engine":{"harness_completed":1,"scrapes":1,"failed_scrapes":0,"seqs_per_decode":"4"}})",
       "engine: `seqs_per_decode` is not a number"},
      {point + R"("rate":"fast"})", "`rate` is not a number"},
      {point + R"("energy":[450.0]})", "`energy` is not an object"},
      {point + R"("energy":{"good_requests":5,"joules":"450 J","source":"counter"}})",
       "energy: `joules` is not a number"},
      {point + R"("energy":{"good_requests":5,"joules":450.0}})", "energy: `joules` or `source` is missing"},
      {point + R"("energy":{"good_requests":-5,"joules":450.0,"source":"counter"}})",
       "energy: `good_requests` is not a count"},
      {point + R"("energy":{"good_requests":5,"joules":450.0,"source":"counter","j_per_good_request":"90"}})",
       "energy: `j_per_good_request` is not a number"},
      {sample + R"("running":1})", "missing `t_ms`"},
      {sample + R"("t_ms":5,"kv_usage":"41%"})", "`kv_usage` is not a number"},
      {R"({"event":"request","phase":"rate","point":0,"concurrency":1,"ok":true,"scheduled_ms":"soon"})",
       "`scheduled_ms` is not a number"},
  };
  for (const auto& [line, reason] : records) {
    const auto read = report::read_record_line(line);
    ASSERT_FALSE(read.has_value()) << line;
    // Exact equality: rewording any reason in the reader breaks this check.
    EXPECT_EQ(read.error().reason, reason) << line;
  }
  // An open result line whose `metrics` value each case supplies and closes.
  const std::string result = R"({"event":"result","status":"ok","bench_version":"v","columns":{},"metrics":)";
  const std::vector<std::pair<std::string, std::string>> protocol = {
      {R"({"event":"point","phase":"rate","concurrency":8,"num_prompts":1,"rate":"2/s","summary":{}})",
       "`rate` is not a number"},
      {result + R"({"arrivals":[]}})", "metrics: `arrivals` is not an object"},
      {result + R"({"arrivals":{"rates":[1,"2"]}}})", "metrics: arrivals: `rates` holds a non-number"},
      {result + R"({"arrivals":{"points":[{"concurrency":8,"num_prompts":1,"result":{}}]}}})",
       "metrics: a rate point lacks an integer `concurrency` or `num_prompts` or a number `rate`"},
  };
  // Protocol lines go through read_protocol_line, which reports a `foreign` flag beside the
  // reason.
  for (const auto& [line, reason] : protocol) {
    const auto read = report::read_protocol_line(line);
    ASSERT_FALSE(read.has_value()) << line;
    // Every refusal here must leave `foreign` unset as well as carry its exact reason.
    EXPECT_FALSE(read.error().foreign) << line;
    EXPECT_EQ(read.error().reason, reason) << line;
  }
}

// A run cut before its result: the rate points come from the point lines, and
// the phase line before them tells the sweep from the bisection.
TEST(ReportFigures, RatePointsFromTheResultOrThePointLines) {
  // The reference run, read with its result line.
  const report::Run whole = open_loop_run(false);
  std::ifstream in(kFixtures + "openloop.jsonl");
  std::string text, line;
  // Every line except the result is kept, so the cut run holds the phase and point lines alone.
  while (std::getline(in, line)) {
    if (line.find("\"event\":\"result\"") == std::string::npos) text += line + "\n";
  }
  report::Run cut;
  cut.source = "cut";
  std::istringstream lines(text);
  // The cut protocol must still read without error; the run then simply has no result.
  ASSERT_TRUE(report::read_protocol(lines, cut).has_value());
  ASSERT_FALSE(cut.result.has_value());

  // The cast gives both braced elements the same type: &whole is a const Run* and &cut a Run*, and
  // the list's element type cannot be deduced from two different types.
  for (const report::Run* run : {&whole, static_cast<const report::Run*>(&cut)}) {
    std::vector<std::string> seen;
    for (const report::Point& p : run->rate_points()) {
      // One string per point: phase, asked rate, concurrency and achieved rate.
      seen.push_back(p.phase + " " + report::format_optional(p.rate) + " " + std::to_string(p.concurrency) + " " +
                     report::format_optional(report::figure(p.figures, "achieved_rate")));
    }
    // Listed by rate, with the bisection at 6 between 4 and 8 and its phase reading "rate
    // bisection"; each point carries the 1024 in-flight cap as its concurrency.
    EXPECT_EQ(seen, (std::vector<std::string>{"rate 2 1024 1.95", "rate 4 1024 3.9", "rate bisection 6 1024 5.8",
                                              "rate 8 1024 7.6"}));
    // The closed loop's points stay as they were.
    std::vector<std::string> closed;
    // The closed loop is listed 1, 4, 16 then the bisection at 8.
    for (const report::Point& p : run->points()) closed.push_back(p.phase + " " + std::to_string(p.concurrency));
    EXPECT_EQ(closed, (std::vector<std::string>{"ladder 1", "ladder 4", "ladder 16", "bisection 8"}));
  }
  // The full summary of the result carries what the point line does not.
  EXPECT_EQ(report::figure(whole.rate_points()[0].figures, "sent"), 4.0);
  // The point lines carry no `sent` figure, so only the run with its result has 4 here.
  EXPECT_FALSE(report::figure(cut.rate_points()[0].figures, "sent").has_value());
}

// The notes start past their thresholds, not at them, and say which reads carry the lag.
TEST(ReportFigures, TimingNotesPastTheirThresholds) {
  // One timing input and the notes it must produce.
  struct Case {
    std::optional<double> lag_p99_ms, coalesced_share;
    std::uint64_t unstamped;
    // Compared with starts_with, so only the opening of each note is fixed.
    std::vector<std::string> starts;  // the beginning of each note
  };
  const std::string late = "harness lag p99 ";
  // Exactly 5 ms and a 5% share give no note; absent values give none; 5.01 ms and 5.01% give
  // both, lag first; 12 ms with 6 unstamped reads gives only the lag note.
  const std::vector<Case> cases = {
      {5.0, 0.05, 0, {}},
      {std::nullopt, std::nullopt, 0, {}},
      {5.01, 0.0501, 0, {late + "5.01 ms (over 5 ms)", "5.01% of pieces"}},
      {12.0, 0.0, 6, {late + "12 ms (over 5 ms)"}},
  };
  for (const Case& c : cases) {
    report::Timing t;
    t.reads = 600;
    t.unstamped_reads = c.unstamped;
    // Kept consistent with reads = 600: 6 unstamped reads give a share of 0.01, which prints as
    // 1%.
    t.unstamped_share = c.unstamped / 600.0;
    t.lag_p99_ms = c.lag_p99_ms;
    t.coalesced_share = c.coalesced_share;
    const auto notes = report::timing_notes(t);
    ASSERT_EQ(notes.size(), c.starts.size()) << report::format_optional(c.lag_p99_ms);
    for (std::size_t i = 0; i < notes.size(); ++i) EXPECT_TRUE(notes[i].starts_with(c.starts[i])) << notes[i];
    // The lag note mentions the reads without a stamp exactly when there are any.
    if (!notes.empty() && c.lag_p99_ms) {
      EXPECT_EQ(notes[0].find("reads without one") != std::string::npos, c.unstamped > 0) << notes[0];
    }
  }
  // A Timing with only these members set pins the whole wording of the lag note; 12.0 prints as
  // "12" and the 0.01 share as "1%".
  report::Timing unstamped;
  unstamped.unstamped_reads = 6;
  unstamped.unstamped_share = 0.01;
  unstamped.lag_p99_ms = 12.0;
  EXPECT_EQ(report::timing_notes(unstamped).at(0),
            "harness lag p99 12 ms (over 5 ms): the harness read its sockets late; arrival times come from the "
            "kernel's stamps and do not carry that delay (except on the 1% of reads without one), but a late read "
            "gathers more pieces, which share one arrival time");
}

// Checks the rate-point, harness-timing and engine sections of the text report in full, then what
// a run without records leaves out.
TEST(ReportFigures, TextSections) {
  const std::string text = report::text_report(open_loop_run());

  // The rate point rows run by rate. An SLO column applies p99 TTFT <= 1000 ms and p99 TPOT <= 50
  // ms: r=6 has 800 ms and meets, r=8 has 2100 ms and misses, so rate_slo_max is 6. A schedule
  // line follows only r=6 and r=8 here, and the growth clause appears only under r=8, where the
  // last fifth's median far exceeds the first.
  EXPECT_EQ(
      section(text, "  rate points"),
      "  rate points (open loop, poisson arrivals, 2 s each, at most 1024 in flight; req/s; ms)\n"
      "     rate step      prompts    done achieved  ttft_p50  ttft_p99  tpot_p50  tpot_p99   lag_p99 in_flight SLO\n"
      "        2 sweep           4       4     1.95        30        45        22        25       0.4         2 meets\n"
      "        4 sweep           8       8      3.9        45       300        28        33       0.6         5 meets\n"
      "        6 bisection      12      12      5.8       200       800        30        34       0.7         7 meets\n"
      // 12 requests, TTFT 30, 35, 40, 30, ... from the schedule: the fifths are flat.
      "          TTFT from the schedule: median 32.5 ms for the requests due in the first fifth of the point, "
      "37.5 ms in the last\n"
      "        8 sweep          16      16      7.6       900      2100        31        36       0.9        12 "
      "misses\n"
      // 16 requests, TTFT 30 + 120 ms per request: the first three 30, 150, 270; the last three 1590, 1710, 1830.
      "          TTFT from the schedule: median 150 ms for the requests due in the first fifth of the point, 1710 "
      "ms in the last: it kept growing, requests arrived faster than the engine served them\n"
      "  rate_slo_max 6 req/s\n");

  // Lag and coalescing notes sit under the c=16 row, whose 7.5 ms p99 and 8% share pass 5 ms and
  // 5%; c=4 at 0.9 ms and 1% gets none. The lag note has no unstamped clause, since c=16 shows 0%.
  const std::string cause_lag =
      "          harness lag p99 7.5 ms (over 5 ms): the harness read its sockets late; arrival times come from the "
      "kernel's stamps and do not carry that delay, but a late read gathers more pieces, which share one arrival "
      "time\n";
  const std::string cause_coalesced =
      "          8% of pieces arrived in one read with an earlier piece (over 5%): pieces read together share one "
      "arrival time, so their ITL gaps come from the reads, not from the engine\n";
  // Closed-loop rows by concurrency, then rate rows by rate; the bisection at c=8 read nothing, so
  // its figures print as dashes rather than zeros.
  EXPECT_EQ(section(text, "  harness timing per point"),
            "  harness timing per point (lag: when the harness processed a read, after the kernel stamped it; ms)\n"
            "  point     phase        reads  lag_p50  lag_p99  lag_max  unstamped  coalesced\n"
            "  c=1       ladder         150     0.02     0.08      0.3         0%         0%\n"
            "  c=4       ladder         600     0.05      0.9      2.5       0.5%         1%\n"
            "  c=8       bisection        0        -        -        -          -          -\n"
            "  c=16      ladder        1000      1.2      7.5       19         0%         8%\n" +
                cause_lag + cause_coalesced +
                "  r=2       rate            12     0.03      0.1      0.2         0%         0%\n"
                "  r=4       rate            24     0.03      0.1      0.2         0%         0%\n"
                "  r=6       rate            36     0.03      0.1      0.2         0%         0%\n"
                "  r=8       rate            48     0.03      0.1      0.2         0%         0%\n");

  // c=1 exposes no prefill time, so neither the engine's TTFT nor the part outside it: absent, not 0.
  EXPECT_EQ(
      section(text, "  engine per point"),
      "  engine per point (from its metrics; TTFT split by means in ms; running, waiting: mean/max; KV %)\n"
      "  point     phase         ttft  outside    queue  prefill queue_99     running     waiting    kv_usage preempt  "
      "prefix    done e/h\n"
      "  c=1       ladder        25.5        -      0.5        -     0.75         1/1         0/0           -       0  "
      "   25%       10/10\n"
      "  c=4       ladder          42        3        2       36        3       3.8/4       0.2/1       22/30       0  "
      "   50%       20/20\n"
      "  c=8       bisection      705       47      620       37      930         4/4       3.9/4       30/33       0  "
      "   50%       20/20\n"
      "  c=16      ladder        1510       51     1420       38     2130         4/4     11.5/12       35/41       0  "
      "   50%       40/40\n"
      "  why the SLO broke:\n"
      "    c=4 meets the SLO: p99 TTFT 60 ms\n"
      "    c=16 misses p99 TTFT (2600 ms): the engine's queue time p99 is 2130 ms; waiting averages 11.5 with 4 "
      "running; KV cache peaks at 41 %; no preemptions \u2014 requests wait for a sequence slot.\n"
      "    c=8 misses p99 TTFT (1200 ms): the engine's queue time p99 is 930 ms; waiting averages 3.9 with 4 running "
      "\u2014 requests wait for a sequence slot.\n");

  // The headline column's line in the report: name, value, section and definition.
  EXPECT_NE(text.find("    rate_slo_max_rps                6 req/s    rate points       highest asked request rate "
                      "with p99 TTFT <= 1000 ms and p99 TPOT <= 50 ms\n"),
            std::string::npos)
      << text;

  // Without records: the rate points without their TTFT during the point, no timing and no engine section.
  const std::string bare = report::text_report(open_loop_run(false));
  // Without records: no schedule lines, no timing table and no engine table, while the rate SLO
  // line still comes from the protocol.
  EXPECT_EQ(bare.find("TTFT from the schedule"), std::string::npos);
  EXPECT_EQ(bare.find("harness timing"), std::string::npos);
  EXPECT_EQ(bare.find("engine per point"), std::string::npos);
  EXPECT_NE(bare.find("  rate_slo_max 6 req/s\n"), std::string::npos);
}

// Checks the CSV header's layout, the row order and chosen cells, then which columns remain for a
// run without records.
TEST(ReportFigures, CsvGroupsAndRateRows) {
  std::istringstream lines(report::csv_report({open_loop_run()}));
  std::string line;
  // Rows end in "\r\n" and getline drops only the "\n", so the header line keeps a trailing "\r"
  // that ends_with below includes.
  std::getline(lines, line);
  const auto header = csv_fields(line);
  // The layout CSV files had before: the point's own figures, the verdict,
  // then the groups of the records and the rate points' figures last.
  const std::string old_end = ",avg_power_w,comparable,not_comparable_reason,";
  // The older layout ends here; the record groups and the rate figures must all follow it.
  ASSERT_NE(line.find(old_end), std::string::npos) << line;
  EXPECT_TRUE(line.starts_with("run,phase,concurrency,num_prompts,power_avg_w,power_max_w,completed,")) << line;
  EXPECT_TRUE(line.substr(line.find(old_end) + old_end.size())
                  .starts_with("reads,unstamped_reads,unstamped_share,lag_p50_ms,lag_p99_ms,lag_max_ms,pieces,"
                               "coalesced_pieces,coalesced_share,engine_ttft_client_ms,engine_ttft_outside_ms,"
                               "engine_ttft_server_ms,engine_queue_ms,engine_prefill_ms,"))
      << line;
  EXPECT_TRUE(line.ends_with(
      ",engine_itl_count,engine_itl_mean_ms,engine_itl_p50_ms,engine_itl_p90_ms,engine_itl_p99_ms,engine_diagnosis,"
      "rate,achieved_rate,peak_in_flight,schedule_lag_p99_ms\r"))
      << line;
  // A set of the names must be as large as the list, so no column name appears twice.
  EXPECT_EQ(std::set<std::string>(header.begin(), header.end()).size(), header.size()) << "a name twice: " << line;
  std::vector<std::map<std::string, std::string>> rows;
  while (std::getline(lines, line)) {
    const auto fields = csv_fields(line);
    // Every row has one field per header name, so each row can be read as a map from column to
    // value.
    ASSERT_EQ(fields.size(), header.size()) << line;
    rows.emplace_back();
    for (std::size_t i = 0; i < fields.size(); ++i) rows.back()[header[i]] = fields[i];
  }
  // Four closed-loop points by concurrency, then four rate points by rate.
  ASSERT_EQ(rows.size(), 8u);
  std::vector<std::string> order;
  // Closed-loop rows have an empty rate, which leaves the trailing space in "ladder 1 "; rate rows
  // print their rate as "2.0" and their cap of 1024 as concurrency.
  for (auto& row : rows) order.push_back(row["phase"] + " " + row["concurrency"] + " " + row["rate"]);
  EXPECT_EQ(order, (std::vector<std::string>{"ladder 1 ", "ladder 4 ", "bisection 8 ", "ladder 16 ", "rate 1024 2.0",
                                             "rate 1024 4.0", "rate bisection 1024 6.0", "rate 1024 8.0"}));
  struct Case {
    std::size_t row;
    std::string column, value;
  };
  // Row 3 is c=16, the last closed-loop row, and row 6 is the rate bisection at 6. Measured
  // figures print with a decimal ("1420.0", "40.0"), the harness's counts without ("40"), and
  // absent figures as empty cells.
  const std::vector<Case> cases = {
      // c=16: the harness's timing, the engine's figures (mean and maximum apart, the engine's count beside the
      // harness's) and the diagnosis; no rate figures.
      {3, "num_prompts", "40"},
      {3, "reads", "1000"},
      {3, "lag_p99_ms", "7.5"},
      {3, "coalesced_share", "0.08"},
      {3, "engine_queue_ms", "1420.0"},
      {3, "engine_queue_p99_ms", "2130.0"},
      {3, "engine_kv_usage_mean", "0.35"},
      {3, "engine_kv_usage_max", "0.41"},
      {3, "engine_completed", "40.0"},
      {3, "engine_harness_completed", "40"},
      {3, "achieved_rate", ""},
      {3, "comparable", "true"},
      // The rate bisection's point: its rate figures, its timing, and no engine figures read for it.
      {6, "achieved_rate", "5.8"},
      {6, "schedule_lag_p99_ms", "0.7"},
      {6, "peak_in_flight", "7.0"},
      {6, "reads", "36"},
      {6, "engine_queue_ms", ""},
      {6, "engine_harness_completed", ""},
      {6, "engine_running_max", ""},
      {6, "engine_diagnosis", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(rows[c.row][c.column], c.value) << c.row << " " << c.column;
  EXPECT_TRUE(rows[3]["engine_diagnosis"].starts_with("c=16 misses p99 TTFT (2600 ms): the engine's queue time p99"))
      << rows[3]["engine_diagnosis"];

  // Records without timing or engine members: the rate figures, and none of the records' groups.
  const std::string plain = report::csv_report({open_loop_run(false)});
  const auto plain_header = csv_fields(plain.substr(0, plain.find('\r')));
  const auto has = [&](const std::string& name) {
    return std::find(plain_header.begin(), plain_header.end(), name) != plain_header.end();
  };
  EXPECT_TRUE(has("rate") && has("peak_in_flight"));
  EXPECT_FALSE(has("reads") || has("engine_queue_ms") || has("engine_diagnosis"));
}

// The write lag: counts and lags in each point line's timing (absent in older
// records), shown in the timing table with a note past its bar, and in the
// CSV as columns after all the older ones, only when some run has them.
TEST(ReportFigures, WriteLagBesideTheReadLag) {
  // Adds write-lag members to each point line's timing: c=16 gets measured lags, every other point
  // 4 writes, all unstamped, with null lags.
  std::ifstream in(kFixtures + "openloop.records.jsonl");
  std::string records;
  for (std::string line; std::getline(in, line);) {
    const auto timing = line.find(R"("timing":{)");
    if (line.find(R"("event":"point")") != std::string::npos && timing != std::string::npos) {
      const bool c16 = line.find(R"("concurrency":16,)") != std::string::npos;
      // `"timing":{` is 10 characters, so the members go first inside the timing object; each ends
      // with a comma so the existing members follow.
      line.insert(timing + 10, c16 ? R"("writes":40,"unstamped_writes":2,"write_lag_p50_ms":0.05,)"
                                     R"("write_lag_p99_ms":6.5,"write_lag_max_ms":9.0,)"
                                   : R"("writes":4,"unstamped_writes":4,"write_lag_p50_ms":null,)"
                                     R"("write_lag_p99_ms":null,"write_lag_max_ms":null,)");
    }
    records += line + "\n";
  }
  // The run without records, into which the rewritten records are read.
  report::Run run = open_loop_run(false);
  std::istringstream lines(records);
  const auto read = report::read_records(lines, "writes.records.jsonl", run);
  ASSERT_TRUE(read.has_value()) << read.error();

  const std::string text = section(report::text_report(run), "  harness timing per point");
  // The write-lag columns follow `coalesced`: c=16 shows 0.05, 6.5 and 9 (9.0 without its
  // decimal); the points with null lags show dashes.
  EXPECT_NE(text.find("  coalesced  wlag_p50  wlag_p99  wlag_max\n"), std::string::npos) << text;
  EXPECT_NE(text.find("        8%      0.05       6.5         9\n"), std::string::npos) << text;
  EXPECT_NE(text.find("        0%         -         -         -\n"), std::string::npos) << text;
  // 6.5 ms passes the 5 ms bar, so c=16 gets a write-lag note.
  EXPECT_NE(text.find("          harness write lag p99 6.5 ms (over 5 ms): requests left the harness late;"),
            std::string::npos)
      << text;

  const std::string csv = report::csv_report({run});
  const std::string header = csv.substr(0, csv.find('\r'));
  // The write columns come after every older one, schedule_lag_p99_ms included, and the CSV prints
  // c=16's maximum as 9.0.
  EXPECT_TRUE(
      header.ends_with(",schedule_lag_p99_ms,writes,unstamped_writes,write_lag_p50_ms,write_lag_p99_ms,"
                       "write_lag_max_ms"))
      << header;
  EXPECT_NE(csv.find(",40,2,0.05,6.5,9.0\r\n"), std::string::npos) << csv;

  const Json data = page_data({run});
  bool seen = false;
  // On the page c=16's record carries the lag among its values and the unstamped count in its
  // timing.
  for (const Json& r : data["runs"][0]["records"]) {
    if (r["label"] != "c=16") continue;
    seen = true;
    EXPECT_EQ(r["v"]["write_lag_p99_ms"], 6.5);
    EXPECT_EQ(r["timing"]["unstamped_writes"], 2);
  }
  EXPECT_TRUE(seen);
}

// Requests sent again on a fresh connection: a count per point line in the
// records (0 on the points without, absent in older records), shown beside the
// point's timing in the text and on the page, and as a CSV column only when
// some run has any.
TEST(ReportFigures, ResendsBesideTheirPoint) {
  // Adds a resend count as the first member of every point line, 12 for c=16 and 0 elsewhere.
  std::ifstream in(kFixtures + "openloop.records.jsonl");
  std::string records;
  for (std::string line; std::getline(in, line);) {
    if (line.find(R"("event":"point")") != std::string::npos) {
      const bool c16 = line.find(R"("concurrency":16,)") != std::string::npos;
      line.insert(1, c16 ? R"("resends":12,)" : R"("resends":0,)");
    }
    records += line + "\n";
  }
  report::Run run = open_loop_run(false);
  std::istringstream lines(records);
  const auto read = report::read_records(lines, "resends.records.jsonl", run);
  ASSERT_TRUE(read.has_value()) << read.error();

  const std::string note =
      "12 requests were sent again on a fresh connection: the engine closed a kept-alive connection before "
      "answering (TTFT includes the first attempt)";
  const std::string text = report::text_report(run);
  // The resend note follows c=16's coalescing note, which ends "not from the engine", and comes
  // before the first rate row.
  EXPECT_NE(section(text, "  harness timing per point").find("not from the engine\n          " + note + "\n  r=2 "),
            std::string::npos)
      << text;
  // The phrase occurs once: points whose count is 0 get no note.
  EXPECT_EQ(text.find("sent again"), text.rfind("sent again")) << "only c=16 had any: " << text;

  const std::string csv = report::csv_report({run});
  const std::string header = csv.substr(0, csv.find('\r'));
  // Unlike the write columns, the resends column sits among the timing group, between
  // coalesced_share and the engine columns.
  EXPECT_NE(header.find(",coalesced_pieces,coalesced_share,resends,engine_ttft_client_ms,"), std::string::npos)
      << header;
  std::istringstream rows(csv);
  std::string row;
  std::getline(rows, row);
  std::vector<std::string> kept;
  for (; std::getline(rows, row);) kept.push_back(row);
  // Header dropped: four closed-loop and four rate rows.
  ASSERT_EQ(kept.size(), 8u);
  EXPECT_TRUE(kept[3].starts_with("openloop,ladder,16,")) << kept[3];
  // For c=16: 96 coalesced pieces, share 0.08, 12 resends, then the engine's client TTFT 1510.0.
  EXPECT_NE(kept[3].find(",96,0.08,12,1510.0,"), std::string::npos) << kept[3];
  // For c=1 the column exists for every row, so its count prints as 0 rather than empty.
  EXPECT_NE(kept[0].find(",150,0,0.0,0,25.5,"), std::string::npos) << kept[0];  // c=1: none

  const Json data = page_data({run});
  // Record 2 is c=16 in measurement order; its notes are lag, coalescing and then resends.
  const Json& notes = data["runs"][0]["records"][2]["timing"]["notes"];
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[2], note);
  EXPECT_EQ(data["runs"][0]["records"][0]["timing"]["notes"].size(), 0u);

  // A count that is not one is refused with its name.
  const auto bad = report::read_record_line(R"({"event":"point","phase":"ladder","point":0,"concurrency":1,)"
                                            R"("resends":-1})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().reason.find("`resends` is not a count"), std::string::npos);
}

// Checks the page JSON: rate points by rate, records in measurement order, engine figures, samples
// and schedule series, the columns taken from the point-column table, and what a run without
// records keeps.
TEST(ReportFigures, PageDataCarriesTheSeries) {
  const Json data = page_data({open_loop_run()});
  const Json& run = data["runs"][0];
  ASSERT_EQ(run["rate_points"].size(), 4u);
  EXPECT_EQ(run["rate_points"][2]["phase"], "rate bisection");
  EXPECT_EQ(run["rate_points"][2]["rate"], 6.0);
  EXPECT_EQ(run["rate_points"][3]["f"]["schedule_lag_p99_ms"], 0.9);
  // Rate point 0 has a null `drift`.
  EXPECT_TRUE(run["rate_points"][0]["drift"].is_null());
  EXPECT_EQ(run["arrivals"]["rate_slo_max"], 6.0);
  EXPECT_EQ(run["arrivals"]["process"], "poisson");
  // The open-loop headline is the last entry of the page's column list.
  EXPECT_EQ(data["columns"].back()["name"], "rate_slo_max_rps");

  // Records in measurement order: 0..3 the closed loop (1, 4, 16, 8), 4..7 the rates (2, 4, 8, 6).
  const Json& records = run["records"];
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records[2]["label"], "c=16");
  EXPECT_EQ(records[2]["timing"]["notes"].size(), 2u);
  EXPECT_EQ(records[0]["timing"]["notes"].size(), 0u);
  EXPECT_EQ(records[2]["engine"]["queue_ms"], 1420.0);
  EXPECT_EQ(records[2]["engine"]["histograms"]["queue"]["p99"], 2130.0);
  EXPECT_EQ(records[2]["engine"]["kv_usage"], (Json{{"max", 0.41}, {"mean", 0.35}}));
  // A figure the engine did not expose is null on the page, not 0.
  EXPECT_TRUE(records[0]["engine"]["prefill_ms"].is_null());  // absent, not 0
  EXPECT_TRUE(records[0]["engine"]["outside_ms"].is_null());
  EXPECT_TRUE(records[0]["engine"]["kv_usage"].is_null());
  // Rate points have no engine figures.
  EXPECT_TRUE(records[4]["engine"].is_null());
  // The samples in seconds on the run's clock: the c=16 point's start at 5.5 s.
  EXPECT_EQ(records[2]["samples"][0], Json::parse("[5.5,4.0,0.0,0.35]"));
  EXPECT_EQ(records[2]["samples"].size(), 3u);
  EXPECT_EQ(records[4]["samples"].size(), 0u);
  // TTFT against when each request was due, from the point's first scheduled request.
  EXPECT_EQ(records[6]["label"], "r=8");
  ASSERT_EQ(records[6]["sched"].size(), 16u);
  // Each entry pairs seconds since the point's first scheduled request with TTFT in ms. The last
  // is 1.875 s, 15 gaps of 0.125 s at 8 req/s, and 30 + 15 x 120 = 1830 ms.
  EXPECT_EQ(records[6]["sched"][0], Json::parse("[0.0,30.0]"));
  EXPECT_EQ(records[6]["sched"][15], Json::parse("[1.875,1830.0]"));
  EXPECT_EQ(records[0]["sched"].size(), 0u);

  // The page's tables take their columns and each point's values from the program's one table of point columns.
  std::map<std::string, std::vector<std::string>> headers;
  // Each point column names the sections it appears in; this builds, per section, the list of
  // headers in table order.
  for (const Json& c : data["point_columns"]) {
    for (const Json& section : c["sections"]) headers[section.get<std::string>()].push_back(c["header"]);
  }
  EXPECT_EQ(headers["rates"], (std::vector<std::string>{"prompts", "completed", "achieved", "TTFT p50", "TTFT p99",
                                                        "TPOT p50", "TPOT p99", "schedule lag p99", "peak in flight"}));
  EXPECT_EQ(
      headers["timing"],
      (std::vector<std::string>{"reads", "lag p50 (ms)", "lag p99 (ms)", "lag max (ms)", "reads without stamp",
                                "coalesced pieces", "write lag p50 (ms)", "write lag p99 (ms)", "write lag max (ms)"}));
  EXPECT_EQ(run["rate_points"][2]["v"]["achieved_rate"], 5.8);
  EXPECT_EQ(run["rate_points"][2]["v"]["num_prompts"], 12);
  EXPECT_FALSE(run["points"][0]["v"].contains("achieved_rate"));  // a closed-loop point has no rate figures
  // A record's engine values: the completed count as [engine's, harness's], the queue p99 as an
  // object of `ms` and `at_most`.
  EXPECT_EQ(records[2]["v"]["engine_completed"], Json::parse("[40.0,40]"));
  EXPECT_EQ(records[2]["v"]["engine_queue_p99_ms"], (Json{{"at_most", nullptr}, {"ms", 2130.0}}));
  EXPECT_EQ(records[2]["v"]["engine_kv_usage"], (Json{{"max", 0.41}, {"mean", 0.35}}));
  EXPECT_TRUE(records[0]["v"]["engine_prefill_ms"].is_null());  // absent, not 0
  EXPECT_TRUE(records[4]["v"]["engine_queue_ms"].is_null());    // no engine figures for the rate points

  // A run without these figures has none of them on the page.
  const Json old = page_data({open_loop_run(false)})["runs"][0];
  EXPECT_TRUE(old["records"].empty());
  EXPECT_EQ(old["rate_points"].size(), 4u);
}

// A long rate point is thinned evenly for the page: its first and last request stay.
// An engine that times its requests in its answers and has no histograms
// (llama.cpp): the split by its answers, its counters' times and the
// estimated queue, in the text, the CSV and the page; runs without them keep
// their layout (the tests above).
TEST(ReportFigures, AnEnginesOwnClock) {
  // A full engine object as a point line carries it: answers with `tpot_ms` null, every histogram
  // null, estimated queue, prefill and decode times and seqs_per_decode.
  const auto read = report::read_record_line(
      R"({"event":"point","phase":"ladder","point":1,"concurrency":4,"engine":{"answers":{"outside_ms":)"
      R"({"mean":900.0,"p50":950.0,"p99":1400.0},"prompt_ms":{"mean":110.0,"p50":100.0,"p99":220.0},"requests":40,)"
      R"("tpot_ms":null},"completed":null,"decode_ms_per_token":30.0,"decode_seconds":36.0,"diagnosis":null,)"
      R"("failed_scrapes":0,"generation_tokens_per_s":120.0,"harness_completed":20,"histograms":{"decode":null,)"
      R"("e2e":null,"itl":null,"prefill":null,"queue":null,"ttft":null},"kv_usage":null,"preemptions":null,)"
      R"("prefill_ms_per_token":0.625,"prefill_seconds":2.5,"prefix_cache_hit_rate":0.0,"prompt_tokens_per_s":400.0,)"
      R"("queue_estimate_ms":850.0,"running":{"max":4.0,"mean":4.0},"scrapes":6,"seqs_per_decode":3.96,)"
      R"("ttft_split":{"client_ms":1010.0,"outside_ms":null,"prefill_ms":null,"queue_ms":null,"server_ms":null},)"
      R"("waiting":{"max":4.0,"mean":3.5}}})");
  ASSERT_TRUE(read.has_value()) << read.error().reason;
  // The line reader returns a variant; std::get on PointRecord throws if the line were read as
  // another kind.
  const auto& llama = std::get<report::PointRecord>(*read).engine;
  ASSERT_TRUE(llama && llama->answers);
  EXPECT_EQ(llama->answers->requests, 40u);
  EXPECT_EQ(llama->answers->outside_ms.p99, 1400.0);
  EXPECT_FALSE(llama->answers->tpot_ms);
  EXPECT_EQ(llama->seqs_per_decode, 3.96);

  // The c=4 point of the open-loop fixture, as a llama.cpp engine would have it.
  auto run = open_loop_run();
  ASSERT_EQ(run.records[1].concurrency, 4u);
  // Gives the fixture's c=4 record this engine object, so the outputs show how such an engine
  // renders.
  run.records[1].engine = *llama;
  const std::string text = report::text_report(run);
  // The c=4 row shows "-" for KV usage and "-/20" for an engine count that is null beside the
  // harness's 20, then one line of the answers' split and one of the counters' times and estimated
  // queue.
  EXPECT_NE(text.find(" 3.5/4           -       -      0%        -/20\n"
                      "          by its answers (40 requests, ms): prompt p50 100 p99 220, before the prompt p50 950 "
                      "p99 1400\n"
                      "          by its metrics: prefill 2.5 s (0.625 ms per prompt token), decode 36 s (30 ms per "
                      "generated token), 3.96 sequences per decode step, queue ~850 ms (an estimate from waiting)\n"
                      "  c=8 "),
            std::string::npos)
      << text;

  const std::string csv = report::csv_report({run});
  const std::string header = csv.substr(0, csv.find('\r'));
  // The answers columns follow engine_diagnosis, and the counters' columns end before the rate
  // group.
  EXPECT_NE(header.find(",engine_diagnosis,engine_answers,engine_answer_prompt_mean_ms,"), std::string::npos) << header;
  EXPECT_TRUE(
      header.ends_with(",engine_seqs_per_decode,engine_queue_estimate_ms,rate,achieved_rate,peak_in_flight,"
                       "schedule_lag_p99_ms"))
      << header;
  // Traced in column order: 40 requests, prompt mean/p50/p99 110/100/220, outside 900/950/1400,
  // three empty TPOT cells, prefill 2.5 s at 0.625, decode 36.0 s at 30.0, 3.96 sequences, queue
  // estimate 850.0.
  EXPECT_NE(csv.find(",40,110.0,100.0,220.0,900.0,950.0,1400.0,,,,2.5,0.625,36.0,30.0,3.96,850.0,"), std::string::npos)
      << csv;

  const Json data = page_data({run});
  const Json& engine = data["runs"][0]["records"][1]["engine"];
  EXPECT_EQ(engine["answers"]["prompt_ms"], Json::parse(R"({"mean":110.0,"p50":100.0,"p99":220.0})"));
  EXPECT_TRUE(engine["answers"]["tpot_ms"].is_null());
  EXPECT_EQ(engine["queue_estimate_ms"], 850.0);
  // c=1 keeps its original engine object, which has no answers.
  EXPECT_TRUE(data["runs"][0]["records"][0]["engine"]["answers"].is_null());
}

// 75000 scheduled requests, each pair holding a time in ms starting at 1000 and a TTFT equal to
// its index.
TEST(ReportFigures, ALongRatePointIsThinnedForThePage) {
  report::Run run;
  run.label = "long";
  report::PointRecords p;
  p.phase = "rate";
  p.rate = 1000.0;
  for (int i = 0; i < 75000; ++i) p.scheduled.push_back({1000.0 + i, static_cast<double>(i)});
  run.records.push_back(p);
  const Json sched = page_data({run})["runs"][0]["records"][0]["sched"];
  // The series is cut to 1000 entries, keeping the first and the last request.
  ASSERT_EQ(sched.size(), 1000u);
  EXPECT_EQ(sched.front(), Json::parse("[0.0,0.0]"));
  // Times are taken from the first request and turned into seconds: (75999 - 1000) / 1000 =
  // 74.999.
  EXPECT_EQ(sched.back(), Json::parse("[74.999,74999.0]"));
  // The kept entries stay in strictly rising time order.
  for (std::size_t i = 1; i < sched.size(); ++i) ASSERT_LT(sched[i - 1][0], sched[i][0]);
}

// The open-loop headline is compared when a run has it, and only then.
TEST(ReportFigures, ComparisonOfTheOpenLoopHeadline) {
  report::Run a = open_loop_run(false, "a");
  report::Run b = open_loop_run(false, "b");
  // Raises b's headline from 6 to 7.5: a difference of +1.5, which is +25.0% of 6.
  for (auto& [name, value] : b.result->columns) {
    if (name == "rate_slo_max_rps") value = 7.5;
  }
  const std::string text = report::text_comparison({a, b});
  EXPECT_NE(text.find("    rate_slo_max_rps                6        7.5       +1.5    +25.0%  ? noise unknown\n"),
            std::string::npos)
      << text;

  // A run whose result has a closed-loop column and no open-loop headline.
  report::Run closed;
  closed.label = "closed";
  closed.result.emplace();
  closed.result->bench_version = "v";
  closed.result->columns = {{"goodput_rps", 1.0}};
  const auto has_rate_column = [](const report::Comparison& c) {
    for (const auto& d : c.diffs) {
      if (d.column == "rate_slo_max_rps") return true;
    }
    return false;
  };
  // The rate column is compared only when at least one of the two runs carries it.
  EXPECT_FALSE(has_rate_column(report::compare_pair(closed, closed)));
  EXPECT_TRUE(has_rate_column(report::compare_pair(closed, a)));
  // On the page, a comparison without the column still finds every column's entry or none.
  const Json data = page_data({closed, closed, a});
  EXPECT_EQ(data["columns"].back()["name"], "rate_slo_max_rps");
  EXPECT_FALSE(data["comparisons"][0]["diffs"].contains("rate_slo_max_rps"));
  // In a comparison that does include the column, its entry exists with a null absolute
  // difference.
  EXPECT_TRUE(data["comparisons"][1]["diffs"]["rate_slo_max_rps"]["abs"].is_null());
}

// A twin's check (bench-twin check --json) travels to the page for its chart:
// each point's measured and predicted figures, whether the twin was fitted on
// it, and the two limits; nothing else of the file, and nothing without it.
TEST(ReportTwin, ThePageCarriesTheChecksPointsAndLimits) {
  // The fixture is parsed both as raw JSON, for reference, and through read_twin_check.
  std::ifstream in(kFixtures + "serving-a.twin.json");
  std::stringstream text;
  text << in.rdbuf();
  const Json check = Json::parse(text.str());
  const auto data = report::read_twin_check(text.str());
  ASSERT_TRUE(data.has_value()) << data.error();
  const report::Run run = open_loop_run(false);
  const Json page = page_data({run});
  // Without a twin check the page has no `twin` member at all.
  EXPECT_FALSE(page.contains("twin"));
  // The check is passed as the third argument, and the embedded JSON is sliced out as page_data
  // does.
  const std::string html = report::html_report({run}, "", *data);
  const std::string open = "id=\"report-data\">";
  const auto begin = html.find(open) + open.size();
  const Json twin = Json::parse(html.substr(begin, html.find("</script>", begin) - begin))["twin"];
  ASSERT_EQ(twin["points"].size(), check["points"].size());
  for (std::size_t i = 0; i < check["points"].size(); ++i) {
    const Json& from = check["points"][i];
    const Json& to = twin["points"][i];
    // Each point is labelled "c=" plus its concurrency, and `beyond` is true exactly when its
    // extrapolation is not empty.
    EXPECT_EQ(to["label"], "c=" + std::to_string(from["concurrency"].get<int>()));
    EXPECT_EQ(to["fitted"], from["fitted"]);
    EXPECT_EQ(to["beyond"], !from["extrapolation"].empty());
    EXPECT_EQ(to["measured"], from["measured"]);
    EXPECT_EQ(to["predicted"], from["predicted"]);
  }
  EXPECT_EQ(twin["c_slo_max"],
            (Json{{"measured", check["c_slo_max"]["measured"]}, {"predicted", check["c_slo_max"]["predicted"]}}));
  // Refused: an empty object, an array, text that is not JSON, a different format name, and
  // `points` that is not a list.
  for (const std::string bad :
       {"{}", "[1]", "not json", R"({"format":"bench-twin 1"})", R"({"format":"bench-twin check 1","points":3})"}) {
    EXPECT_FALSE(report::read_twin_check(bad).has_value()) << bad;
  }
}

}  // namespace
