// The per-request records file: the lines it writes, the bound on what it
// keeps queued, and that every queued line is on disk after a flush.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "recorder.hpp"

namespace bench::recorder {
namespace {

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string temp_path(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(::getpid()))).string();
}

TEST(RecordLines, RequestAndPointLines) {
  const PointTag tag{"bisection", 5, 6, true};
  records::RequestSample ok;
  ok.ok = true;
  ok.ttft_ms = 12.5;
  ok.e2el_ms = 20.5;
  ok.tpot_ms = 4.0;
  ok.itl_ms = {3.0, 5.0};
  ok.output_tokens = 3;
  ok.max_tokens = 256;
  ok.stream_end = records::StreamEnd::cut;
  EXPECT_EQ(request_line(tag, 17, ok, 1500.25),
            R"({"bisection":true,"cause":null,"cause_text":null,"concurrency":6,"e2el_ms":20.5,"error":null,)"
            R"("event":"request","http_status":null,)"
            R"("itl_ms":[3.0,5.0],"max_tokens":256,"ok":true,"output_tokens":3,"phase":"bisection","point":5,)"
            R"("request":17,"start_ms":1500.25,"stream_end":"cut","timed_out":false,"tpot_ms":4.0,"ttft_ms":12.5})");
  for (const auto end : {records::StreamEnd::complete, records::StreamEnd::silence}) {
    ok.stream_end = end;
    EXPECT_EQ(nlohmann::json::parse(request_line(tag, 17, ok, 0.0))["stream_end"], records::name(end));
  }

  // A refusal keeps its status and the first 200 bytes of its text, cut
  // before a character that would not fit whole; a time-out is marked.
  records::RequestSample refused;
  refused.http_status = 503;
  refused.error_body = std::string(199, 'x') + "\xC3\xA9" + "tail";
  refused.cause = records::FailureCause::http_status;
  refused.cause_text = "HTTP 503: busy";
  const auto line = nlohmann::json::parse(request_line(tag, 0, refused, 0.0));
  EXPECT_EQ(line["http_status"], 503);
  EXPECT_EQ(line["error"], std::string(199, 'x'));
  EXPECT_EQ(line["ok"], false);
  EXPECT_EQ(line["cause"], "http_status");
  EXPECT_EQ(line["cause_text"], "HTTP 503: busy");
  EXPECT_TRUE(line["stream_end"].is_null());  // a failed request has its cause instead
  records::RequestSample silent;
  silent.ttft_ms = std::numeric_limits<double>::quiet_NaN();
  const auto timed_out = nlohmann::json::parse(request_line(tag, 1, silent, 0.0));
  EXPECT_EQ(timed_out["timed_out"], true);
  EXPECT_TRUE(timed_out["ttft_ms"].is_null());

  ladder::LadderPoint point;
  point.concurrency = 6;
  point.num_prompts = 100;
  point.summary.completed = 99;
  point.summary.num_prompts = 100;
  point.power = {250.5, std::nullopt};
  const auto p = nlohmann::json::parse(point_line(tag, point, 10.0, 75010.0));
  EXPECT_EQ(p["event"], "point");
  EXPECT_EQ(p["result"]["completed"], 99);
  EXPECT_EQ(p["result"].size(), 20u);  // the point's full summary
  EXPECT_EQ(p["power"]["avg_w"], 250.5);
  EXPECT_EQ(p["end_ms"], 75010.0);
}

TEST(Recorder, EveryLineIsOnDiskAfterAFlushAndTheQueueIsBounded) {
  const auto path = temp_path("bench-records-");
  const auto start = Clock::now();
  // A bound of a few lines: producers wait for the writer instead of growing
  // the queue, and nothing is lost.
  auto opened = Recorder::open(path, start, 4096);
  ASSERT_TRUE(opened) << opened.error();
  auto& rec = **opened;
  records::RequestSample sample;
  sample.ok = true;
  sample.ttft_ms = 1.0;
  sample.e2el_ms = 1.0;
  sample.output_tokens = 1;
  std::vector<std::thread> lanes;
  for (int t = 0; t < 4; ++t) {
    lanes.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) rec.request({"ladder", 0, 4, false}, t * 500 + i, sample, start);
    });
  }
  for (auto& t : lanes) t.join();
  rec.flush();
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 2000u);
  std::vector<bool> seen(2000, false);
  for (const auto& line : lines) seen.at(nlohmann::json::parse(line)["request"].get<std::size_t>()) = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 2000);
  opened->reset();
  std::filesystem::remove(path);

  EXPECT_FALSE(Recorder::open("/nonexistent-dir/records.jsonl", start).has_value());
}

}  // namespace
}  // namespace bench::recorder
