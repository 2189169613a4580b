#include "prom_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace bench::prom;

constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<Label> labels(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<Label> out;
  for (const auto& [n, v] : list) out.push_back({n, v});
  return out;
}

TEST(PromText, ReadsEveryKindOfLine) {
  // CRLF line ends, comments of every sort, a histogram with escaped label
  // values, special values, timestamps, and text after "# EOF" that is not read.
  const std::string page =
      "# HELP vllm:num_requests_running Number of requests in model execution batches.\r\n"
      "# TYPE vllm:num_requests_running gauge\r\n"
      "vllm:num_requests_running{engine=\"0\",model_name=\"m\"} 32\r\n"
      "# a comment of the engine's own\n"
      "#no space after the hash\n"
      "\n"
      "   \t\n"
      "# TYPE vllm:num_preemptions counter\n"
      "vllm:num_preemptions_total{model_name=\"m\"} 7 1700000000000\n"
      "# HELP lat A help text with \\\\ and \\n escapes\n"
      "# TYPE lat histogram\n"
      "lat_bucket{le=\"0.5\",path=\"C:\\\\dir\",quote=\"say \\\"hi\\\"\",nl=\"a\\nb\"} 3\n"
      "lat_bucket{le=\"+Inf\",path=\"C:\\\\dir\",quote=\"say \\\"hi\\\"\",nl=\"a\\nb\",} 5\n"
      "lat_sum { path = \"x\" } 2.5e0\n"
      "lat_count 5\n"
      "odd NaN\n"
      "low -Inf -12\n"
      "  indented +1.5\t\n"
      "with_exemplar 2 # {trace_id=\"abc\"} 1.0\n"
      "# EOF\n"
      "this is not read at all {{{\n";
  const auto parsed = parse(page);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_TRUE(parsed->saw_eof);
  const auto& s = parsed->samples;
  ASSERT_EQ(s.size(), 10u);
  EXPECT_EQ(s[0].name, "vllm:num_requests_running");
  EXPECT_EQ(s[0].labels, labels({{"engine", "0"}, {"model_name", "m"}}));
  EXPECT_EQ(s[0].value, 32.0);
  EXPECT_FALSE(s[0].timestamp);
  EXPECT_EQ(s[1].timestamp, 1700000000000.0);
  EXPECT_EQ(s[2].labels, labels({{"le", "0.5"}, {"path", "C:\\dir"}, {"quote", "say \"hi\""}, {"nl", "a\nb"}}));
  EXPECT_EQ(s[3].labels.size(), 4u);  // trailing comma
  EXPECT_EQ(*s[3].label("le"), "+Inf");
  EXPECT_EQ(s[4].labels, labels({{"path", "x"}}));  // blanks inside the braces
  EXPECT_EQ(s[4].value, 2.5);
  EXPECT_TRUE(std::isnan(s[6].value));
  EXPECT_EQ(s[7].value, -kInf);
  EXPECT_EQ(s[7].timestamp, -12.0);
  EXPECT_EQ(s[8].name, "indented");
  EXPECT_EQ(s[8].value, 1.5);
  EXPECT_EQ(s[9].value, 2.0);
  EXPECT_EQ(parsed->help.at("lat"), "A help text with \\ and \n escapes");
  EXPECT_EQ(parsed->types.at("vllm:num_requests_running"), MetricType::gauge);
}

TEST(PromText, TypeOfResolvesSuffixes) {
  const auto page = parse(
      "# TYPE a counter\n# TYPE b_total counter\n# TYPE h histogram\n# TYPE s summary\n# TYPE g gauge\n"
      "# TYPE i info\n");
  ASSERT_TRUE(page);
  const std::pair<const char*, MetricType> cases[] = {
      {"a_total", MetricType::counter}, {"a", MetricType::counter},
      {"b_total", MetricType::counter}, {"h_bucket", MetricType::histogram},
      {"h_sum", MetricType::histogram}, {"h_count", MetricType::histogram},
      {"s_sum", MetricType::summary},   {"s_bucket", MetricType::untyped},
      {"g_total", MetricType::untyped}, {"g", MetricType::gauge},
      {"i", MetricType::untyped},       {"nothing", MetricType::untyped},
  };
  for (const auto& [sample, want] : cases) EXPECT_EQ(page->type_of(sample), want) << sample;
}

TEST(PromText, Numbers) {
  const std::pair<const char*, double> good[] = {
      {"0", 0.0},     {"-0.5", -0.5}, {"+2", 2.0},     {".5", 0.5},   {"1.", 1.0},        {"1e3", 1000.0},
      {"2E-3", 2e-3}, {"+Inf", kInf}, {"-inf", -kInf}, {"Inf", kInf}, {"Infinity", kInf}, {"8.128902e+06", 8128902.0},
  };
  for (const auto& [text, want] : good) {
    const auto v = parse_number(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(*v, want) << text;
  }
  EXPECT_TRUE(std::isnan(*parse_number("NaN")));
  EXPECT_TRUE(std::isnan(*parse_number("nan")));
  for (const char* bad : {"", "+", "-", "--1", "+-1", "0x10", "1e", "1_000", "inf5", "1 ", "e5", "1e400", "nan(1)"}) {
    EXPECT_FALSE(parse_number(bad)) << '"' << bad << '"';
  }
}

TEST(PromText, MalformedLinesNameTheLineAndWhy) {
  const std::pair<std::string, std::string> cases[] = {
      {"ok 1\r\nmetric\n", "line 2: expected a number as the value of metric"},
      {"m abc", "line 1: expected a number as the value of m"},
      {"m 0x10", "line 1: expected a number as the value of m"},
      {"m{a=\"1\" 2", "line 1: expected ',' or '}' in the labels of m"},
      {"m{a=\"1\"", "line 1: the label list of m is not closed"},
      {"m{a=\"1} 2", "line 1: a label value of m is not closed"},
      {"m{a=\"\\t\"} 1", "line 1: an unknown escape in a label value of m"},
      {"m{a=\"1\",a=\"2\"} 1", "line 1: the label a appears twice in m"},
      {"m{1a=\"x\"} 1", "line 1: expected a label name in the labels of m"},
      {"m{a 1", "line 1: expected '=' after a label name of m"},
      {"m{a=1} 1", "line 1: expected a quoted label value in the labels of m"},
      {"m{a=\"1\"}x 1", "line 1: expected a blank after the metric name m"},
      {"m 1 2 3", "line 1: unexpected text after the value of m"},
      {"m 1 # no exemplar", "line 1: unexpected text after the value of m"},
      {"m 1 soon", "line 1: expected a timestamp after the value of m"},
      {"m 1 +Inf", "line 1: expected a timestamp after the value of m"},
      {"3m 1", "line 1: expected a metric name"},
      {"# TYPE m bogus", "line 1: unknown metric type in # TYPE m"},
      {"# TYPE m counter extra", "line 1: unknown metric type in # TYPE m"},
      {"# TYPE", "line 1: expected a metric name after # TYPE"},
      {"# HELP 9x text", "line 1: expected a metric name after # HELP"},
      {"# TYPE m counter\n# TYPE m counter\n# TYPE m gauge\n", "line 3: a second, different # TYPE for m"},
  };
  for (const auto& [page, want] : cases) {
    const auto parsed = parse(page);
    ASSERT_FALSE(parsed) << page;
    EXPECT_EQ(parsed.error().text(), want) << page;
  }
}

TEST(PromText, PagesThatAreNotMetricsTextSaySo) {
  const std::pair<std::string, std::string> cases[] = {
      {"<!DOCTYPE html>\n<html><body>404 Not Found</body></html>\n", "line 1: an HTML or XML page, not metrics text"},
      {"\r\n  <html>\n", "line 2: an HTML or XML page, not metrics text"},
      {"{\"detail\":\"Not Found\"}", "line 1: a JSON document, not metrics text"},
      {"\n\n  [1, 2]\n", "line 3: a JSON document, not metrics text"},
      {std::string("ok 1\nab\0cd 1\n", 13), "line 2: binary data (a NUL byte), not metrics text"},
      {"Not Found", "line 1: expected a number as the value of Not"},
      {"Internal Server Error\n", "line 1: expected a number as the value of Internal"},
  };
  for (const auto& [page, want] : cases) {
    const auto parsed = parse(page);
    ASSERT_FALSE(parsed) << page;
    EXPECT_EQ(parsed.error().text(), want);
  }
  // A brace inside a real page is a malformed line, not a foreign page.
  const auto later = parse("m 1\n{\"x\":1}\n");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(), "line 2: expected a metric name");
  // An empty page, and one of comments only, are metrics text with no samples.
  for (const char* empty : {"", "\n\n", "# HELP x y\n# EOF\n"}) {
    const auto parsed = parse(empty);
    ASSERT_TRUE(parsed) << empty;
    EXPECT_TRUE(parsed->samples.empty());
  }
}

TEST(PromText, LimitsRefuseWithAReason) {
  Limits small;
  small.max_bytes = 10;
  const auto big = parse("metric_name 1\n", small);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().line, 0u);
  EXPECT_EQ(big.error().text(), "the page holds 14 bytes, above the limit of 10");

  Limits few;
  few.max_samples = 2;
  const auto many = parse("a 1\nb 2\n# c\nd 3\n", few);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().text(), "line 4: more than 2 samples");

  Limits narrow;
  narrow.max_labels = 2;
  EXPECT_TRUE(parse("m{a=\"1\",b=\"2\"} 1", narrow));
  const auto wide = parse("m{a=\"1\",b=\"2\",c=\"3\"} 1", narrow);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().text(), "line 1: more than 2 labels on m");
}

TEST(PromText, ReadsAPageOfSeveralMegabytes) {
  // About 4 MB: an engine with many label sets, one histogram per set.
  std::string page = "# TYPE lat histogram\n";
  std::size_t expected = 0;
  for (int set = 0; page.size() < (4u << 20); ++set) {
    const std::string labels = "engine=\"" + std::to_string(set) + "\",model_name=\"org/model-7b\"";
    for (const char* le : {"0.001", "0.01", "0.1", "1.0", "10.0", "+Inf"}) {
      page += "lat_bucket{" + labels + ",le=\"" + le + "\"} " + std::to_string(set) + "\n";
      ++expected;
    }
    page += "lat_sum{" + labels + "} 1.5\nlat_count{" + labels + "} " + std::to_string(set) + "\n";
    expected += 2;
  }
  const auto parsed = parse(page);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->samples.size(), expected);
  EXPECT_EQ(*parsed->samples.back().label("model_name"), "org/model-7b");
}

}  // namespace
