#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "protocol.hpp"

namespace {

using bench::Json;
using bench::protocol::Emitter;
using bench::protocol::format_double;
using bench::protocol::to_compact;
using bench::protocol::to_pretty;

TEST(FormatDouble, LayoutAtTheBoundaries) {
  struct Case {
    double x;
    const char* want;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.0, "2.0"},
      {48.0, "48.0"},
      {0.99, "0.99"},
      {1000.0, "1000.0"},
      {-1.5, "-1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {-1e-5, "-0.00001"},
      {1e-6, "1e-6"},
      {9.99e-6, "9.99e-6"},
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},  // 2^53 + 1 rounds to 2^53
      {1e16, "1e+16"},
      {2.5e16, "2.5e+16"},
      {-2.5e16, "-2.5e+16"},
      {123456.789, "123456.789"},
      {1.0 / 3.0, "0.3333333333333333"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {-DBL_MAX, "-1.7976931348623157e+308"},
      {DBL_MIN, "2.2250738585072014e-308"},
      {DBL_TRUE_MIN, "5e-324"},
      {1e-310, "1e-310"},
      {2.5e-320, "2.5e-320"},
      {1e100, "1e+100"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.x), c.want) << c.want;
}

TEST(FormatDouble, NonFiniteIsNull) {
  EXPECT_EQ(format_double(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(format_double(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(format_double(-std::numeric_limits<double>::infinity()), "null");
}

TEST(FormatDouble, EveryFormReadsBackExactly) {
  // Walk through many magnitudes and mantissas; the text must parse to the
  // same bits and always carry a point or an exponent.
  for (int e = -320; e <= 308; e += 7) {
    for (double m : {1.0, 1.2345678901234567, 3.0, 9.999999999999998}) {
      const double x = m * std::pow(10.0, e);
      if (!std::isfinite(x) || x == 0.0) continue;
      const std::string s = format_double(x);
      EXPECT_EQ(std::strtod(s.c_str(), nullptr), x) << s;
      EXPECT_NE(s.find_first_of(".e"), std::string::npos) << s;
    }
  }
}

TEST(Compact, NumbersKeysAndNesting) {
  Json v = Json::object();
  v["zeta"] = 1;
  v["alpha"] = Json::array({std::uint64_t{18446744073709551615ULL}, std::int64_t{-9223372036854775807LL - 1}, 2.0});
  v["Beta"] = Json::object({{"y", nullptr}, {"x", true}, {"é", false}});
  v["nan"] = std::numeric_limits<double>::quiet_NaN();
  v["empty_obj"] = Json::object();
  v["empty_arr"] = Json::array();
  EXPECT_EQ(to_compact(v),
            R"({"Beta":{"x":true,"y":null,"é":false},"alpha":[18446744073709551615,-9223372036854775808,2.0],)"
            R"("empty_arr":[],"empty_obj":{},"nan":null,"zeta":1})");
}

TEST(Compact, StringEscapes) {
  const std::string raw = std::string("q\"b\\s/\n\r\t\b\f") + '\x01' + '\x1f' + '\x7f' + "é\xff" + '\0' + "end";
  EXPECT_EQ(to_compact(Json(raw)),
            "\"q\\\"b\\\\s/\\n\\r\\t\\b\\f\\u0001\\u001f\x7f" "é\xff\\u0000end\"");
  // Keys follow the same rules.
  EXPECT_EQ(to_compact(Json::object({{"a\"\n", 1}})), R"({"a\"\n":1})");
}

TEST(Pretty, LayoutAndEmptyContainers) {
  Json v = Json::object();
  v["b"] = Json::array({1, 2.5, "x"});
  v["a"] = Json::object({{"k", 1e-6}});
  v["e"] = Json::object();
  v["f"] = Json::array();
  EXPECT_EQ(to_pretty(v),
            "{\n"
            "  \"a\": {\n"
            "    \"k\": 1e-6\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": []\n"
            "}");
  EXPECT_EQ(to_pretty(Json(3.0)), "3.0");
}

// Runs `emit` against a temporary file and returns everything written.
template <class F>
std::string capture(F emit) {
  std::FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  {
    Emitter em(f);
    emit(em);
  }
  std::rewind(f);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST(Emitter, ExactLines) {
  EXPECT_EQ(capture([](Emitter& e) { e.phase("warmup"); }), "{\"event\":\"phase\",\"phase\":\"warmup\"}\n");

  Json summary = Json::object();
  summary["z_ms"] = 48.0;
  summary["a"] = "say \"hi\"\nthere";
  summary["completed"] = 64;
  EXPECT_EQ(capture([&](Emitter& e) { e.point("ladder", 8, 64, summary); }),
            "{\"concurrency\":8,\"event\":\"point\",\"num_prompts\":64,\"phase\":\"ladder\","
            "\"summary\":{\"a\":\"say \\\"hi\\\"\\nthere\",\"completed\":64,\"z_ms\":48.0}}\n");
  // An open-loop point: the asked rate sorts between the phase and the summary.
  EXPECT_EQ(capture([&](Emitter& e) { e.rate_point("rate", 1024, 900, 12.0, Json::object({{"completed", 900.0}})); }),
            "{\"concurrency\":1024,\"event\":\"point\",\"num_prompts\":900,\"phase\":\"rate\",\"rate\":12.0,"
            "\"summary\":{\"completed\":900.0}}\n");

  Json columns = Json::object({{"goodput_rps", 0.99}});
  Json metrics = Json::object({{"version", 6}});
  EXPECT_EQ(capture([&](Emitter& e) { e.result("ok", "bench-v2:balanced", columns, metrics); }),
            "{\"bench_version\":\"bench-v2:balanced\",\"columns\":{\"goodput_rps\":0.99},\"event\":\"result\","
            "\"metrics\":{\"version\":6},\"status\":\"ok\"}\n");
}

TEST(VisionCompatibilityLine, GoldenLines) {
  using bench::protocol::VisionCompatibility;
  using bench::protocol::vision_compatibility_line;
  const std::string artifact = "registry.example/engine@sha256:" + std::string(64, 'a');
  VisionCompatibility v;
  v.bench_binary_version = "0.1.0";
  v.bench_version = "bench-v2:vision:abc";
  v.engine_artifact = artifact;
  v.engine_base_url = "http://127.0.0.1:8000";
  v.model = "m \"q\"";
  v.ttft_ms = 812.5;
  v.itl_ms = 12.0;
  v.output_tokens = 32;
  EXPECT_EQ(vision_compatibility_line(v),
            "{\"bench_binary_version\":\"0.1.0\",\"bench_version\":\"bench-v2:vision:abc\","
            "\"engine_artifact\":\"registry.example/engine@sha256:" + std::string(64, 'a') + "\","
            "\"engine_base_url\":\"http://127.0.0.1:8000\",\"event\":\"vision_compatibility\","
            "\"model\":\"m \\\"q\\\"\",\"probe\":{\"itl_ms\":12.0,\"output_tokens\":32,\"timed_out\":false,"
            "\"ttft_ms\":812.5},\"profile_unavailable\":false,\"schema_version\":1,"
            "\"suite_identity\":\"bench-v2:vision:abc\",\"supported\":true}");

  // Refused images: no times (a non-finite one is no time either), not supported.
  v.ttft_ms = std::nullopt;
  v.itl_ms = std::numeric_limits<double>::infinity();
  v.output_tokens = 0;
  v.timed_out = true;
  v.profile_unavailable = true;
  EXPECT_EQ(vision_compatibility_line(v),
            "{\"bench_binary_version\":\"0.1.0\",\"bench_version\":\"bench-v2:vision:abc\","
            "\"engine_artifact\":\"registry.example/engine@sha256:" + std::string(64, 'a') + "\","
            "\"engine_base_url\":\"http://127.0.0.1:8000\",\"event\":\"vision_compatibility\","
            "\"model\":\"m \\\"q\\\"\",\"probe\":{\"itl_ms\":null,\"output_tokens\":0,\"timed_out\":true,"
            "\"ttft_ms\":null},\"profile_unavailable\":true,\"schema_version\":1,"
            "\"suite_identity\":\"bench-v2:vision:abc\",\"supported\":false}");
}

TEST(Emitter, ConcurrentLinesNeverInterleave) {
  const std::string out = capture([](Emitter& e) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&e, t] {
        Json big = Json::object({{"pad", std::string(5000, static_cast<char>('a' + t))}});
        for (int i = 0; i < 50; ++i) e.write_line(big);
      });
    }
    for (auto& th : threads) th.join();
  });
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t nl = out.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = out.substr(start, nl - start);
    ASSERT_EQ(line.size(), 5000 + 10);
    EXPECT_EQ(line.find_first_not_of(line[8], 8), line.size() - 2) << "mixed line";
    ++lines;
    start = nl + 1;
  }
  EXPECT_EQ(lines, 200U);
}

TEST(Emitter, FailedWritesAreDropped) {
  // Every write to /dev/full fails; the emitter returns normally each time and
  // leaves the stream ready for the next line instead of stuck in error.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  Emitter e(full);
  for (int i = 0; i < 3; ++i) {
    e.phase("warmup");
    EXPECT_EQ(std::ferror(full), 0);
  }
  std::fclose(full);
}

}  // namespace
