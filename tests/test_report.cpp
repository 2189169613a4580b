// bench-report's readers and renderings: hostile lines, the text and CSV
// layouts, the comparison figures and the HTML page's handling of untrusted text.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "report.hpp"
#include "run_model.hpp"

namespace {

using Json = nlohmann::json;
using RunData = report::Run;

// The p99 TTFT is always twice the median. median_itl_ms is a small fixed value, used to check
// small-figure precision. p99_itl_ms is null, used to check how absent figures are shown.
Json summary(double ttft_p50, double tpot_p99, double tok_s, double goodput) {
  return {{"completed", 100.0},         {"median_ttft_ms", ttft_p50}, {"p99_ttft_ms", ttft_p50 * 2},
          {"p99_tpot_ms", tpot_p99},    {"median_itl_ms", 0.0123},    {"p99_itl_ms", nullptr},
          {"output_throughput", tok_s}, {"request_goodput", goodput}};
}

// Every point gets a 250.5 W average and a null maximum. The "bisection" key is added only when it
// is true, matching how the metrics blob writes it.
Json ladder_point(std::uint32_t c, Json result, bool bisection = false) {
  Json p = {
      {"concurrency", c}, {"num_prompts", 100}, {"power", {{"avg_w", 250.5}, {"max_w", nullptr}}}, {"result", result}};
  if (bisection) p["bisection"] = true;
  return p;
}

// Changes a test run's result columns, metrics and repeat point summaries before they are written.
using Harm = std::function<void(Json& columns, Json& metrics, std::vector<Json>& repeats)>;

// A run measured in the order 1, 32, 2 (ladder), 4 (bisection), then two repeats at 2.
std::string protocol_text(double cv, const std::string& version = "bench-v2:balanced+sampled-s1@abc",
                          const Harm& harm = nullptr) {
  // a, b and c are measured at concurrency 1, 32 and 2. d is the bisection point at 4.
  const Json a = summary(12.345, 20.0, 1234.56, 3.0), b = summary(950.0, 80.5, 20000.0, 0.5),
             c = summary(30.0, 25.0, 2345.0, 4.25), d = summary(40.0, 49.999, 3000.0, 4.0);
  // The metrics ladder is kept in measurement order, not concurrency order. The text and CSV
  // reports sort it themselves.
  Json ladder = Json::array({ladder_point(1, a), ladder_point(32, b), ladder_point(2, c), ladder_point(4, d, true)});
  // cv_primary comes from the argument, and comparisons build their noise band from it. ttft_ms is
  // null, so the null column line can be checked.
  Json columns = {
      {"cv_primary", cv}, {"goodput_rps", 4.25}, {"slo_version", "ttft1000-itl50-p99"}, {"ttft_ms", nullptr}};
  Json metrics = {{"ladder", ladder},
                  {"profile", "balanced"},
                  {"objective", "serving"},
                  {"suite", "bench-v2"},
                  {"truncated", nullptr},
                  {"env_warnings", {"cpu_below_floor"}},
                  {"repeats", {{"metric", "request_goodput"}, {"values", {4.25, 4.2, nullptr}}}}};
  // The stream is a phase line, one point line for each ladder point, the repeat point lines and
  // finally the result line, seven lines in all. The bisection point d appears only inside the
  // metrics ladder.
  std::string out = R"({"event":"phase","phase":"ladder"})"
                    "\n";
  for (const auto& [conc, s] : {std::pair{1, a}, {32, b}, {2, c}}) {
    out += Json{{"event", "point"}, {"phase", "ladder"}, {"concurrency", conc}, {"num_prompts", 100}, {"summary", s}}
               .dump() +
           "\n";
  }
  std::vector<Json> repeats;
  for (int i = 0; i < 2; ++i) {
    // The two repeats have goodputs 4.2 and 4.1 and report 260 W on their own summaries.
    repeats.push_back({{"completed", 100.0}, {"request_goodput", 4.2 - i * 0.1}, {"avg_power_w", 260.0}});
  }
  // harm runs after the ladder point lines are already written but before the repeats and the
  // result line. It can therefore change only the columns, the metrics and the repeat summaries.
  if (harm) harm(columns, metrics, repeats);
  for (const Json& summary : repeats) {
    out += Json{{"event", "point"}, {"phase", "repeat"}, {"concurrency", 2}, {"num_prompts", 100}, {"summary", summary}}
               .dump() +
           "\n";
  }
  out +=
      Json{
          {"event", "result"}, {"status", "ok"}, {"bench_version", version}, {"columns", columns}, {"metrics", metrics}}
          .dump() +
      "\n";
  return out;
}

// The failure message is reported, but the run is still returned, so later checks show what was
// read.
RunData read_run(const std::string& text, const std::string& label) {
  RunData run;
  run.source = label + ".jsonl";
  run.label = label;
  std::istringstream in(text);
  const auto read = report::read_protocol(in, run);
  EXPECT_TRUE(read.has_value()) << read.error();
  return run;
}

// Each line must be refused with a reason and without an exception. foreign is true for anything
// that is not a protocol line at all: no JSON object, truncated or non-UTF-8 text, or a missing or
// unknown event. A known event with bad members is malformed instead, even when the bad member is
// nested 100000 deep.
TEST(ReportReader, HostileProtocolLinesAreRefusedWithoutThrowing) {
  std::string deep(100000, '[');
  const std::string deep_closed = deep + std::string(100000, ']');
  struct Case {
    std::string line;
    bool foreign;  // not a protocol line at all, as opposed to a malformed one
  };
  const std::vector<Case> cases = {
      {"", true},
      {"probe: ok", true},
      {"[1,2]", true},
      {deep, true},
      {deep_closed, true},
      {R"({"event":"phase","phase":)" + deep_closed + "}", false},
      {R"({"event":5})", true},
      {R"({"event":"phase","pha)", true},
      {"{\"event\":\"phase\",\"phase\":\"\xff\"}", true},  // not UTF-8
      {R"({"event":"other"})", true},
      {R"({"event":"phase"})", false},
      {R"({"event":"phase","phase":7})", false},
      {R"({"event":"point","phase":"ladder","concurrency":-1,"num_prompts":1,"summary":{}})", false},
      {R"({"event":"point","phase":"ladder","concurrency":4294967296,"num_prompts":1,"summary":{}})", false},
      {R"({"event":"point","phase":"ladder","concurrency":1.5,"num_prompts":1,"summary":{}})", false},
      {R"({"event":"point","phase":"ladder","concurrency":1,"num_prompts":1,"summary":{"completed":"9"}})", false},
      {R"({"event":"point","phase":"ladder","concurrency":1,"num_prompts":1,"summary":[]})", false},
      {R"({"event":"result","status":"ok","bench_version":"v","metrics":{}})", false},
      {R"({"event":"result","status":"ok","bench_version":"v","columns":{"x":[1]},"metrics":{}})", false},
      {R"({"event":"result","status":"ok","bench_version":"v","columns":{},"metrics":{"ladder":{}}})", false},
      {R"({"event":"result","status":"ok","bench_version":"v","columns":{},"metrics":{"ladder":[{"concurrency":1}]}})",
       false},
      {R"({"event":"result","status":"ok","bench_version":"v","columns":{},"metrics":{"repeats":{"values":["a"]}}})",
       false},
      {R"({"event":"result","status":"ok","bench_version":"v","columns":{},"metrics":{"env_warnings":"x"}})", false},
      {R"({"event":"result","status":"ok","bench_version":"v","columns":{},"metrics":{"pruned":{"rung":1}}})", false},
      {R"({"event":"result","status":"ok","bench_version":"v","columns":{},"metrics":{"slo":[1000]}})", false},
      {R"({"event":"result","status":"ok","bench_version":"v","columns":{},"metrics":{"slo":{"ttft_ms":"1s"}}})",
       false},
  };
  for (const Case& c : cases) {
    const auto line = report::read_protocol_line(c.line);
    // Only the first 80 characters are printed, because some lines are 200000 characters long.
    ASSERT_FALSE(line.has_value()) << c.line.substr(0, 80);
    EXPECT_EQ(line.error().foreign, c.foreign) << c.line.substr(0, 80) << ": " << line.error().reason;
    EXPECT_FALSE(line.error().reason.empty());
  }
}

TEST(ReportReader, ReadsTheThreeLineKinds) {
  const auto phase = report::read_protocol_line(R"({"event":"phase","phase":"warmup"})");
  ASSERT_TRUE(phase.has_value());
  EXPECT_EQ(std::get<report::PhaseLine>(*phase).phase, "warmup");

  // Non-numeric summary members, such as a null power value and the bisection boolean, are
  // dropped. Only numeric figures reach Figures.
  const auto point = report::read_protocol_line(
      R"({"concurrency":8,"event":"point","num_prompts":64,"phase":"bisection","summary":{"avg_power_w":null,"bisection":true,"completed":64.0,"median_ttft_ms":12.5}})");
  ASSERT_TRUE(point.has_value());
  const auto& p = std::get<report::PointLine>(*point);
  EXPECT_EQ(p.concurrency, 8u);
  EXPECT_EQ(p.num_prompts, 64u);
  EXPECT_EQ(p.phase, "bisection");
  EXPECT_EQ(p.summary, (report::Figures{{"completed", 64.0}, {"median_ttft_ms", 12.5}}));

  // The full run keeps all four ladder entries, including the bisection one. The null repeat value
  // is kept as nullopt. A null column reads back as having no value. Only the one phase line is
  // recorded.
  const RunData run = read_run(protocol_text(0.004), "a");
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.result->status, "ok");
  EXPECT_EQ(run.result->ladder.size(), 4u);
  EXPECT_TRUE(run.result->ladder[3].bisection);
  EXPECT_EQ(run.result->ladder[0].avg_w, 250.5);
  EXPECT_FALSE(run.result->ladder[0].max_w.has_value());
  EXPECT_EQ(run.result->repeats->values, (std::vector<std::optional<double>>{4.25, 4.2, std::nullopt}));
  EXPECT_EQ(run.column("cv_primary"), 0.004);
  EXPECT_FALSE(run.column("ttft_ms").has_value());
  EXPECT_EQ(run.phases, std::vector<std::string>{"ladder"});
}

TEST(ReportReader, FileErrorsNameTheLineAndLiveModePassesForeignLinesOn) {
  RunData run;
  run.source = "run.jsonl";
  std::istringstream bad("{\"event\":\"phase\",\"phase\":\"ladder\"}\n{\"event\":\"phase\"}\n");
  // The error names the source and the 1-based number of the bad line, here the second.
  EXPECT_EQ(report::read_protocol(bad, run).error(), "run.jsonl:2: missing `phase`");

  RunData after;
  after.source = "x";
  std::istringstream late(protocol_text(0.1) + "{\"event\":\"phase\",\"phase\":\"ladder\"}\n");
  EXPECT_EQ(report::read_protocol(late, after).error(), "x:8: a line after the result line");

  RunData plain;
  plain.source = "p";
  std::istringstream foreign("compatible: yes\n");
  // Without a live sink, a foreign line is an error rather than being skipped.
  EXPECT_EQ(report::read_protocol(foreign, plain).error(), "p:1: not JSON");

  struct Sink : report::LiveSink {
    std::vector<std::string> seen;
    void foreign(std::string_view text) override { seen.emplace_back("foreign " + std::string(text)); }
    void malformed(std::string_view message) override { seen.emplace_back("malformed " + std::string(message)); }
    void line(const report::ProtocolLine& line) override { seen.emplace_back("line " + std::to_string(line.index())); }
  } sink;
  RunData live;
  live.source = "-";
  std::istringstream mixed("compatible: yes\n{\"event\":\"phase\",\"phase\":\"ladder\"}\n");
  // With a sink, foreign text is passed on to it and reading succeeds.
  ASSERT_TRUE(report::read_protocol(mixed, live, &sink).has_value());
  EXPECT_EQ(sink.seen, (std::vector<std::string>{"foreign compatible: yes", "line 0"}));
  // Live, a malformed protocol line is reported and reading goes on (the pipe stays open).
  sink.seen.clear();
  std::istringstream broken("{\"event\":\"point\",\"phase\":\"ladder\"}\n{\"event\":\"phase\",\"phase\":\"probe\"}\n");
  ASSERT_TRUE(report::read_protocol(broken, live, &sink).has_value());
  EXPECT_EQ(sink.seen, (std::vector<std::string>{"malformed -:1: missing `concurrency`", "line 0"}));
  // Both reads add to the same run, so the phases gather "ladder" from the first stream and
  // "probe" from the second.
  EXPECT_EQ(live.phases, (std::vector<std::string>{"ladder", "probe"}));
}

TEST(ReportReader, RecordLines) {
  // The bad lines are a missing ok, a non-numeric ITL entry, a negative point, a non-string cause,
  // an unknown event, a non-string stream_end, a string token count, a negative max_tokens, and
  // nesting 50000 deep.
  const std::vector<std::string> bad = {
      "",
      "{}",
      R"({"event":"request","phase":"ladder","point":0,"concurrency":1})",
      R"({"event":"request","phase":"ladder","point":0,"concurrency":1,"ok":true,"itl_ms":["1"]})",
      R"({"event":"request","phase":"ladder","point":-1,"concurrency":1,"ok":true})",
      R"({"event":"request","phase":"ladder","point":0,"concurrency":1,"ok":false,"cause":3})",
      R"({"event":"other","phase":"ladder","point":0,"concurrency":1})",
      R"({"event":"request","phase":"ladder","point":0,"concurrency":1,"ok":true,"stream_end":3})",
      R"({"event":"request","phase":"ladder","point":0,"concurrency":1,"ok":true,"output_tokens":"5"})",
      R"({"event":"request","phase":"ladder","point":0,"concurrency":1,"ok":true,"max_tokens":-1})",
      std::string(50000, '{'),
  };
  for (const auto& line : bad) EXPECT_FALSE(report::read_record_line(line).has_value()) << line.substr(0, 80);

  RunData run;
  std::istringstream in(
      R"({"event":"request","phase":"ladder","point":0,"concurrency":2,"ok":true,"ttft_ms":10.0,"itl_ms":[1.0,2.0]})"
      "\n"
      R"({"event":"request","phase":"ladder","point":0,"concurrency":2,"ok":false,"ttft_ms":null,"itl_ms":[],"cause":"http_status"})"
      "\n"
      R"({"event":"point","phase":"ladder","point":0,"concurrency":2,"num_prompts":2})"
      "\n"
      R"({"event":"request","phase":"repeat","point":1,"concurrency":2,"ok":true,"ttft_ms":12.0,"itl_ms":[3.0]})"
      "\n");
  // Requests are grouped by point, giving two records. The failed request adds to failed and to
  // causes, but its null TTFT adds no TTFT value. The point event line adds no third record.
  ASSERT_TRUE(report::read_records(in, "r.jsonl", run).has_value());
  ASSERT_EQ(run.records.size(), 2u);
  EXPECT_EQ(run.records[0].ttft_ms, std::vector<double>{10.0});
  EXPECT_EQ(run.records[0].itl_ms, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(run.records[0].requests, 2u);
  EXPECT_EQ(run.records[0].failed, 1u);
  EXPECT_EQ(run.records[1].phase, "repeat");
  EXPECT_EQ(run.causes, (std::map<std::string, std::uint64_t>{{"http_status", 1}}));

  std::istringstream broken("{\"event\":\"point\",\"phase\":\"ladder\",\"point\":0,\"concurrency\":1}\nnope\n");
  EXPECT_EQ(report::read_records(broken, "r.jsonl", run).error(), "r.jsonl:2: not JSON");
}

TEST(ReportFormat, PrecisionFitsTheFigure) {
  // Figures keep three significant digits, so 12.345 becomes 12.3 and 99.96 rounds up to 100.
  // Larger figures keep one decimal, as in 1234.6. Trailing zeros and a bare point are dropped,
  // and tiny values are written without an exponent.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.004, "0.004"},    {0.0398, "0.0398"}, {0.01234, "0.0123"}, {1.0, "1"}, {12.345, "12.3"}, {99.96, "100"},
      {1234.56, "1234.6"}, {20000.0, "20000"}, {-0.125, "-0.125"},  {0.0, "0"}, {49.999, "50"},   {1e-7, "0.0000001"}};
  for (const auto& [x, text] : cases) EXPECT_EQ(report::format_figure(x), text) << x;
}

// The points come sorted by concurrency with their phase; repeats follow the
// kept point of their concurrency; small figures keep three significant digits.
TEST(ReportText, PointsSortedWithPhasesAndPrecision) {
  // Rows are sorted by concurrency, and the repeats at 2 follow the ladder row at 2. ttft_p99
  // 24.69 is shown as 24.7 and tpot_p99 49.999 as 50. A null figure shows as "-". Ladder rows take
  // their power from the ladder's avg_w, repeat rows from their own avg_power_w.
  const std::string text = report::text_report(read_run(protocol_text(0.004), "a"));
  const std::string expected_points =
      "   conc phase     prompts    done  ttft_p50  ttft_p99  tpot_p99   itl_p50   itl_p99     tok/s   goodput    "
      "power\n"
      "      1 ladder        100     100      12.3      24.7        20    0.0123         -    1234.6         3    "
      "250.5\n"
      "      2 ladder        100     100        30        60        25    0.0123         -      2345      4.25    "
      "250.5\n"
      "      2 repeat        100     100         -         -         -         -         -         -       4.2      "
      "260\n"
      "      2 repeat        100     100         -         -         -         -         -         -       4.1      "
      "260\n"
      "      4 bisection     100     100        40        80        50    0.0123         -      3000         4    "
      "250.5\n"
      "     32 ladder        100     100       950      1900      80.5    0.0123         -     20000       0.5    "
      "250.5\n";
  EXPECT_NE(text.find(expected_points), std::string::npos) << text;
  EXPECT_NE(text.find("  repeats of request_goodput: 4.25, 4.2, null   cv 0.004\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  environment warnings: cpu_below_floor\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    cv_primary                  0.004 ratio    repeat point"), std::string::npos) << text;
  EXPECT_NE(text.find("    ttft_ms                      null ms       c = 1 point       mean time to first token\n"),
            std::string::npos)
      << text;
}

// Complete streams that ended before max_tokens, beside their point. The
// records number every measured point, so each is found by its phase, its
// concurrency and the points of both before it (the two repeats at 2 here).
TEST(ReportText, StreamsEndedEarlyBesideTheirPoint) {
  // Builds one complete-or-not request record. stream_end, output_tokens and max_tokens together
  // decide whether a stream ended early.
  const auto request = [](int point, const char* phase, int c, Json end, int out, int max) {
    return Json{{"event", "request"}, {"phase", phase},    {"point", point},       {"concurrency", c},
                {"ok", true},         {"stream_end", end}, {"output_tokens", out}, {"max_tokens", max}}
               .dump() +
           "\n";
  };
  // Measured in the order: 0 ladder c=1, 1 ladder c=32, 2 ladder c=2, 3 bisection c=4, 4 and 5 repeats at c=2.
  const std::string records = request(2, "ladder", 2, "complete", 16, 16) + request(2, "ladder", 2, "complete", 4, 16) +
                              request(2, "ladder", 2, "complete", 12, 16) +
                              request(2, "ladder", 2, "cut", 3, 16) +  // a transport error, not the engine's choice
                              request(4, "repeat", 2, "complete", 8, 8) + request(5, "repeat", 2, "complete", 6, 8) +
                              request(0, "ladder", 1, nullptr, 1, 16);  // a file from before stream_end
  RunData run = read_run(protocol_text(0.004), "a");
  std::istringstream in(records);
  ASSERT_TRUE(report::read_records(in, "r.jsonl", run).has_value());

  const std::string cause = " short: the engine likely ignores min_tokens/ignore_eos\n";
  const std::string ladder_note =
      "          2 of 3 complete streams ended before max_tokens, on average 8 tokens (50%)" + cause;
  const std::string repeat_note =
      "          1 of 1 complete streams ended before max_tokens, on average 2 tokens (25%)" + cause;
  const std::string text = report::text_report(run);
  EXPECT_NE(
      text.find("      2 ladder        100     100        30        60        25    0.0123         -      2345      "
                "4.25    250.5\n" +
                ladder_note +
                "      2 repeat        100     100         -         -         -         -         -         -    "
                "   4.2      260\n"
                "      2 repeat        100     100         -         -         -         -         -         -    "
                "   4.1      260\n" +
                repeat_note + "      4 bisection"),
      std::string::npos)
      << text;
  std::size_t notes_in_text = 0;  // no other point has a note
  for (auto at = text.find("complete streams"); at != std::string::npos; at = text.find("complete streams", at + 1)) {
    ++notes_in_text;
  }
  EXPECT_EQ(notes_in_text, 2u) << text;

  const std::string page = report::html_report({run}, "");
  const std::string open = "id=\"report-data\">";
  // The page's data is the JSON between the report-data script tag and the next closing script
  // tag.
  const auto begin = page.find(open) + open.size();
  const Json points = Json::parse(page.substr(begin, page.find("</script>", begin) - begin))["runs"][0]["points"];
  std::vector<Json> notes;
  // The page lists points in measurement order (0 to 5), unlike the sorted text. So the two notes
  // land at indexes 2 and 5.
  for (const Json& p : points) notes.push_back(p["early"]);
  const Json none = nullptr;
  // substr(10, size - 11) removes the ten leading spaces and the trailing newline from each text
  // note.
  EXPECT_EQ(notes, (std::vector<Json>{none, none, ladder_note.substr(10, ladder_note.size() - 11), none, none,
                                      repeat_note.substr(10, repeat_note.size() - 11)}));
}

// The limits in the column meanings and on the page come from the run's own SLO.
TEST(ReportText, TheSloComesFromTheRun) {
  // Puts the run's own SLO into the metrics. Without it the run has no slo, and the meanings fall
  // back to generic wording.
  const Harm slo = [](Json&, Json& metrics, std::vector<Json>&) {
    metrics["slo"] = {{"ttft_ms", 2000.0}, {"itl_ms", 62.5}, {"good_fraction", 0.99}, {"version", "ttft2000-itl62.5"}};
  };
  const RunData judged = read_run(protocol_text(0.01, "bench-v2:balanced+sampled-s1@abc", slo), "judged");
  const RunData without = read_run(protocol_text(0.01), "without");
  ASSERT_TRUE(judged.result->slo.has_value());
  EXPECT_EQ(judged.result->slo->ttft_ms, 2000.0);
  EXPECT_EQ(judged.result->slo->version, "ttft2000-itl62.5");
  EXPECT_FALSE(without.result->slo.has_value());

  EXPECT_NE(report::text_report(judged).find(
                "good requests per second (TTFT <= 2000 ms, TPOT <= 62.5 ms)\n    goodput_concurrency"),
            std::string::npos);
  EXPECT_NE(report::text_report(judged).find("highest concurrency with p99 TTFT <= 2000 ms and p99 TPOT <= 62.5 ms\n"),
            std::string::npos);
  EXPECT_NE(report::text_report(without).find("highest concurrency with p99 TTFT <= the SLO's TTFT limit and p99 "
                                              "TPOT <= the SLO's TPOT limit\n"),
            std::string::npos);

  const std::string page = report::html_report({without, judged}, "");
  const std::string open = "id=\"report-data\">";
  const auto begin = page.find(open) + open.size();
  const Json data = Json::parse(page.substr(begin, page.find("</script>", begin) - begin));
  EXPECT_TRUE(data["runs"][0]["result"]["slo"].is_null());
  EXPECT_EQ(data["runs"][1]["result"]["slo"]["itl_ms"], 62.5);
  // The goodput_rps meaning takes its limits from the judged run's SLO, even though the first run
  // on the page has none.
  for (const Json& column : data["columns"]) {
    if (column["name"] == "goodput_rps") {
      EXPECT_EQ(column["meaning"], "good requests per second (TTFT <= 2000 ms, TPOT <= 62.5 ms)");
    }
  }
}

TEST(ReportCsv, OneQuotedRowPerPoint) {
  // The label contains a comma and quotes. The CSV wraps it in quotes and doubles the inner
  // quotes.
  std::vector<RunData> runs = {read_run(protocol_text(0.004), "base, \"quoted\"")};
  const std::string csv = report::csv_report(runs);
  std::istringstream lines(csv);
  std::string header, first, line;
  // Rows end in CRLF. getline stops at the newline, so every line read keeps a trailing '\r'.
  std::getline(lines, header);
  EXPECT_EQ(
      header,
      "run,phase,concurrency,num_prompts,power_avg_w,power_max_w,completed,duration_s,mean_ttft_ms,median_ttft_ms,"
      "p99_ttft_ms,mean_itl_ms,median_itl_ms,p99_itl_ms,mean_tpot_ms,median_tpot_ms,p99_tpot_ms,mean_e2el_ms,"
      "median_e2el_ms,p99_e2el_ms,output_throughput,total_token_throughput,request_throughput,request_goodput,"
      "total_output_tokens,avg_power_w,comparable,not_comparable_reason\r");
  std::getline(lines, first);
  // Absent figures are empty cells. Present figures are written as read, for example 24.69
  // unrounded, unlike the text report. A sound run ends with comparable true and an empty reason.
  EXPECT_EQ(
      first,
      "\"base, \"\"quoted\"\"\",ladder,1,100,250.5,,100.0,,,12.345,24.69,,0.0123,,,,20.0,,,,1234.56,,,3.0,,,true,\r");
  std::vector<std::string> order;
  while (std::getline(lines, line)) order.push_back(line.substr(line.find("\",") + 2, 12));
  EXPECT_EQ(order,
            (std::vector<std::string>{"ladder,2,100", "repeat,2,100", "repeat,2,100", "bisection,4,", "ladder,32,10"}));
}

TEST(ReportCompare, DifferencesAndTheNoiseRule) {
  // Builds a run that has only result columns. cv_primary is added only when given, and c_slo_max
  // is the third column, at index 2.
  const auto with = [](double goodput, std::optional<double> cv, double ttft) {
    RunData run;
    run.label = "r" + std::to_string(goodput);
    run.result.emplace();
    run.result->bench_version = "v";
    run.result->columns = {{"goodput_rps", goodput}, {"ttft_p50_ms", ttft}, {"c_slo_max", 0.0}};
    if (cv) run.result->columns.emplace_back("cv_primary", *cv);
    return run;
  };
  const auto diff = [](const report::Comparison& c, std::string_view name) {
    for (const auto& d : c.diffs) {
      if (d.column == name) return d;
    }
    ADD_FAILURE() << name;
    return report::ColumnDiff{};
  };
  // The larger cv (0.06) sets the band: |rel| <= 2 x 0.06 is noise.
  const auto near = report::compare_pair(with(10.0, 0.03, 100.0), with(11.2, 0.06, 100.0));
  EXPECT_EQ(near.noise_cv, 0.06);
  const auto g = diff(near, "goodput_rps");
  EXPECT_NEAR(*g.absolute, 1.2, 1e-12);
  EXPECT_NEAR(*g.relative, 0.12, 1e-12);
  EXPECT_EQ(g.noise, report::Noise::within);
  EXPECT_EQ(diff(near, "ttft_p50_ms").noise, report::Noise::within);  // no difference at all

  // 12 against 10 is +0.2, and 80 against 100 is -0.2. Both exceed the 0.12 band in magnitude.
  // cv_primary itself is never judged against the noise.
  const auto far = report::compare_pair(with(10.0, 0.03, 100.0), with(12.0, 0.06, 80.0));
  EXPECT_EQ(diff(far, "goodput_rps").noise, report::Noise::beyond);
  EXPECT_NEAR(*diff(far, "ttft_p50_ms").relative, -0.2, 1e-12);
  EXPECT_EQ(diff(far, "ttft_p50_ms").noise, report::Noise::beyond);
  EXPECT_EQ(diff(far, "cv_primary").noise, report::Noise::not_applicable);

  // A run without repeats: the noise is unknown, never "within".
  const auto unknown = report::compare_pair(with(10.0, std::nullopt, 100.0), with(10.1, 0.5, 100.0));
  EXPECT_FALSE(unknown.noise_cv.has_value());
  EXPECT_EQ(diff(unknown, "goodput_rps").noise, report::Noise::unknown);

  // From zero there is no relative size; an absent figure gives no difference.
  auto zero_base = with(10.0, 0.1, 100.0);
  auto grown = with(10.0, 0.1, 100.0);
  // columns[2] is c_slo_max, so this raises it from 0 to 4. The result is an absolute difference
  // with no relative one, and therefore noise unknown.
  grown.result->columns[2].second = 4.0;
  const auto from_zero = report::compare_pair(zero_base, grown);
  EXPECT_EQ(diff(from_zero, "c_slo_max").absolute, 4.0);
  EXPECT_FALSE(diff(from_zero, "c_slo_max").relative.has_value());
  EXPECT_EQ(diff(from_zero, "c_slo_max").noise, report::Noise::unknown);
  // A column absent from both runs still gets a diff entry, but with no absolute value.
  EXPECT_FALSE(diff(from_zero, "vram_peak_gb").absolute.has_value());
}

// A run whose engine died during the repeats has goodput repeats like [g, 0, 0]
// and so a cv of 1.73: taken as its noise, any difference up to 346 % would
// pass. A run that failed requests or stopped on a failure gives no noise band;
// it is named as not comparable, with the reason, in every output.
TEST(ReportCompare, ADamagedRunGivesNoNoiseBand) {
  // Sets a column. For "truncated" the metrics are set too, so the run reads the same in both
  // places.
  const auto set_column = [](std::string name, Json value) {
    return [=](Json& columns, Json& metrics, std::vector<Json>&) {
      columns[name] = value;
      if (name == "truncated") metrics["truncated"] = value;
    };
  };
  struct Case {
    std::string name;
    Harm harm;
    std::string reasons;  // empty: a sound run
  };
  // A plateau stop, or a zero error rate with full integrity, is not damage. The damaged cases
  // give one reason each, with figures shown at three significant digits, for example 0.9825 shown
  // as 0.983.
  const std::vector<Case> cases = {
      {"sound", nullptr, ""},
      {"stopped on a plateau", set_column("truncated", "plateau"), ""},
      {"no failure shown",
       [](Json& c, Json&, std::vector<Json>&) {
         c["error_rate_max"] = 0.0;
         c["completion_integrity"] = 1.0;
       },
       ""},
      {"engine died during the repeats",
       [](Json& c, Json& m, std::vector<Json>& repeats) {
         for (Json& r : repeats) r = {{"completed", 0.0}, {"request_goodput", 0.0}};
         m["repeats"]["values"] = {10.0, 0.0, 0.0};
         c["cv_primary"] = 1.7321;
         c["goodput_rps"] = 10.0;
       },
       "2 of 2 repeat points failed requests (completed 0 of 100, 0 of 100)"},
      {"one repeat lost a request", [](Json&, Json&, std::vector<Json>& repeats) { repeats[1]["completed"] = 99.0; },
       "1 of 2 repeat points failed requests (completed 99 of 100)"},
      {"ladder stopped by the engine", set_column("truncated", "engine_failed"),
       "the ladder stopped early (truncated engine_failed)"},
      {"points lost requests",
       [](Json& c, Json&, std::vector<Json>&) {
         c["error_rate_max"] = 0.02;
         c["completion_integrity"] = 0.9825;
       },
       "points failed requests (error_rate_max 0.02, completion_integrity 0.983)"},
  };
  const RunData base = read_run(protocol_text(0.01), "base");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunData run = read_run(protocol_text(0.01, "bench-v2:balanced+sampled-s1@abc", c.harm), "other");
    std::string reasons;
    for (const auto& r : report::not_comparable_reasons(run)) reasons += (reasons.empty() ? "" : "; ") + r;
    EXPECT_EQ(reasons, c.reasons);
    // Either run may be the damaged one.
    for (const auto& cmp : {report::compare_pair(base, run), report::compare_pair(run, base)}) {
      report::Noise goodput = report::Noise::not_applicable;
      for (const auto& d : cmp.diffs) {
        if (d.column == "goodput_rps") goodput = d.noise;
      }
      if (c.reasons.empty()) {
        EXPECT_TRUE(cmp.noise_cv.has_value());
        EXPECT_TRUE(cmp.not_comparable.empty());
        // The sound case has equal goodputs of 4.25 and a cv of 0.01 on both sides, which is
        // within the noise.
        EXPECT_EQ(goodput, report::Noise::within);
      } else {
        EXPECT_FALSE(cmp.noise_cv.has_value());
        EXPECT_EQ(cmp.not_comparable, std::vector<std::string>{"other: " + c.reasons});
        // A comparison that cannot be made marks goodput not_comparable instead of judging it
        // against some band.
        EXPECT_EQ(goodput, report::Noise::not_comparable);
      }
    }
  }

  // Every output names the run and says why.
  const RunData dead = read_run(protocol_text(0.01, "bench-v2:balanced+sampled-s1@abc", cases[3].harm), "dead");
  const std::string why = "2 of 2 repeat points failed requests (completed 0 of 100, 0 of 100)";
  const std::string text = report::text_report(dead) + report::text_comparison({base, dead});
  EXPECT_NE(text.find("  not comparable (its repeats give no noise band): " + why + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  dead vs base   noise cv none: not comparable\n    NOT COMPARABLE dead: " + why + "\n"),
            std::string::npos)
      << text;
  // 10 against 4.25 is +5.75, and 5.75 / 4.25 = 1.3529, shown as +135.3%.
  EXPECT_NE(text.find("    goodput_rps                  4.25         10      +5.75   +135.3%  x not comparable\n"),
            std::string::npos)
      << text;
  const std::string csv = report::csv_report({base, dead});
  // The base row ends comparable with no reason. The dead run's reason is quoted because it
  // contains commas. Each match includes the next row's label after the CRLF.
  EXPECT_NE(csv.find(",true,\r\nbase,"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",false,\"" + why + "\"\r\ndead,"), std::string::npos) << csv;
  const std::string page = report::html_report({base, dead}, "");
  const std::string open = "id=\"report-data\">";
  const auto begin = page.find(open) + open.size();
  const Json data = Json::parse(page.substr(begin, page.find("</script>", begin) - begin));
  // A run lists its reasons plain. Comparisons prefix them with the run's label.
  EXPECT_EQ(data["runs"][1]["not_comparable"], Json::array({why}));
  EXPECT_EQ(data["comparisons"][0]["not_comparable"], Json::array({"dead: " + why}));
  EXPECT_EQ(data["comparisons"][0]["diffs"]["goodput_rps"]["mark"], "x not comparable");
}

TEST(ReportCompare, WarnsWhenRunsUsedDifferentCorpora) {
  const RunData a = read_run(protocol_text(0.01), "a");
  const RunData same = read_run(protocol_text(0.02), "same");
  const RunData other = read_run(protocol_text(0.02, "bench-v2:balanced+sampled-s1@def"), "other");
  // Different cv values alone give no warning. Only a different bench_version does.
  EXPECT_TRUE(report::comparison_warnings({a, same}).empty());
  const auto warnings = report::comparison_warnings({a, same, other});
  // Three runs with one different version give exactly one warning, which names the odd version.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("different bench_version"), std::string::npos);
  EXPECT_NE(warnings[0].find("bench-v2:balanced+sampled-s1@def"), std::string::npos);

  const std::string text = report::text_comparison({a, other});
  EXPECT_NE(text.find("WARNING: different bench_version"), std::string::npos) << text;
  // 4.25 against 4.25: no difference, within the noise of cv 0.02.
  EXPECT_NE(text.find("    goodput_rps                  4.25       4.25          0     +0.0%  ~ within noise\n"),
            std::string::npos)
      << text;
}

TEST(ReportHtml, UntrustedTextCannotLeaveTheDataBlock) {
  // The label and the source both carry markup that would close the data script and open a new
  // one.
  const std::string hostile = "</script><script>alert(1)</script><!--";
  RunData run = read_run(protocol_text(0.01), hostile);
  run.source = hostile + ".jsonl";
  // Index 1 below, because index 0 is the run's own cpu_below_floor warning.
  run.result->env_warnings.push_back("</SCRIPT><img src=x onerror=alert(2)>");
  const std::string page = report::html_report({run, read_run(protocol_text(0.02), "b")}, "/* chart library */");

  EXPECT_EQ(page.find("alert(1)</script>"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("<!--"), std::string::npos);
  // Every script element is one of the page's own, none loads anything.
  std::size_t scripts = 0;
  for (auto at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1)) ++scripts;
  // Five is the number of script elements the page writes itself. A sixth would mean the injected
  // text opened one.
  EXPECT_EQ(scripts, 5u);
  // The data block reads back to the same texts.
  const std::string open = "<script type=\"application/json\" id=\"report-data\">";
  const auto begin = page.find(open) + open.size();
  const auto end = page.find("</script>", begin);
  // Outside the data (where the texts are inert), nothing names another resource.
  const std::string markup = page.substr(0, begin) + page.substr(end);
  for (const char* external : {"src=", "href=", "http:", "https:", "url(", "@import"}) {
    EXPECT_EQ(markup.find(external), std::string::npos) << external;
  }
  // Parsing the data block must give back the label and the warning exactly as written, so
  // escaping loses nothing.
  const Json data = Json::parse(page.substr(begin, end - begin));
  EXPECT_EQ(data["runs"][0]["label"], hostile);
  EXPECT_EQ(data["runs"][0]["result"]["env_warnings"][1], "</SCRIPT><img src=x onerror=alert(2)>");
  // The chart library text passed to html_report is copied into the page as it is.
  EXPECT_NE(page.find("/* chart library */"), std::string::npos);
}

}  // namespace
