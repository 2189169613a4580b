// The per-request records file: the lines it writes, the bound on what it
// keeps queued, that every queued line is on disk after a flush, and what a
// failed write leaves and says.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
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
  ok.write_lag_ms = 0.125;
  EXPECT_EQ(request_line(tag, 17, ok, 1500.25),
            R"({"bisection":true,"cause":null,"cause_text":null,"concurrency":6,"e2el_ms":20.5,"error":null,)"
            R"("event":"request","http_status":null,)"
            R"("itl_ms":[3.0,5.0],"max_tokens":256,"ok":true,"output_tokens":3,"phase":"bisection","point":5,)"
            R"("request":17,"resent":false,"server":null,"start_ms":1500.25,"stream_end":"cut","timed_out":false,)"
            R"("tpot_ms":4.0,"ttft_ms":12.5,"write_lag_ms":0.125})");
  // A request sent again on a fresh connection says so.
  ok.resends = 1;
  EXPECT_EQ(nlohmann::json::parse(request_line(tag, 17, ok, 0.0))["resent"], true);
  ok.resends = 0;
  for (const auto end : {records::StreamEnd::complete, records::StreamEnd::silence}) {
    ok.stream_end = end;
    EXPECT_EQ(nlohmann::json::parse(request_line(tag, 17, ok, 0.0))["stream_end"], records::name(end));
  }
  // What the engine's answer said, each figure null where it said nothing.
  ok.server = records::ServerReport{512, 3, std::nullopt, 41.25, 8.0};
  EXPECT_EQ(nlohmann::json::parse(request_line(tag, 17, ok, 0.0))["server"].dump(),
            R"({"cached_tokens":null,"completion_tokens":3,"predicted_ms":8.0,"prompt_ms":41.25,"prompt_tokens":512})");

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
  EXPECT_TRUE(line["write_lag_ms"].is_null());  // no transmit stamp, no lag
  records::RequestSample silent;
  silent.ttft_ms = std::numeric_limits<double>::quiet_NaN();
  const auto timed_out = nlohmann::json::parse(request_line(tag, 1, silent, 0.0));
  EXPECT_EQ(timed_out["timed_out"], true);
  EXPECT_TRUE(timed_out["ttft_ms"].is_null());

  measured::LadderPoint point;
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
  // The point's resends, as an integer, also when there were none.
  EXPECT_NE(point_line(tag, point, 10.0, 75010.0).find(R"("resends":0,)"), std::string::npos);
  point.resends = 12;
  EXPECT_NE(point_line(tag, point, 10.0, 75010.0).find(R"("resends":12,)"), std::string::npos);

  // How the point's bytes were read, in the records file's own number format:
  // counts as integers; shares and lags null with nothing to take them over.
  const auto timing_of = [&] {
    const auto text = point_line(tag, point, 10.0, 75010.0);
    const auto at = text.find("\"timing\":");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('}', at) + 1 - at);
  };
  EXPECT_EQ(timing_of(),
            R"("timing":{"coalesced_pieces":0,"coalesced_share":null,"lag_max_ms":null,"lag_p50_ms":null,)"
            R"("lag_p99_ms":null,"pieces":0,"reads":0,"unstamped_reads":0,"unstamped_share":null,)"
            R"("unstamped_writes":0,"write_lag_max_ms":null,"write_lag_p50_ms":null,"write_lag_p99_ms":null,)"
            R"("writes":0})");
  point.timing.reads = 4;
  point.timing.unstamped_reads = 1;
  point.timing.pieces = 10;
  point.timing.coalesced_pieces = 5;
  point.timing.lag_p50_ms = 0.25;
  point.timing.lag_p99_ms = 1.5;
  point.timing.lag_max_ms = 2.0;
  point.timing.writes = 3;
  point.timing.unstamped_writes = 1;
  point.timing.write_lag_p50_ms = 0.05;
  point.timing.write_lag_p99_ms = 0.5;
  point.timing.write_lag_max_ms = 0.75;
  EXPECT_EQ(timing_of(),
            R"("timing":{"coalesced_pieces":5,"coalesced_share":0.5,"lag_max_ms":2.0,"lag_p50_ms":0.25,)"
            R"("lag_p99_ms":1.5,"pieces":10,"reads":4,"unstamped_reads":1,"unstamped_share":0.25,)"
            R"("unstamped_writes":1,"write_lag_max_ms":0.75,"write_lag_p50_ms":0.05,"write_lag_p99_ms":0.5,)"
            R"("writes":3})");

  // The point's energy and what it bought, in the file's number format:
  // null without a figure, the ratios null where they would divide by 0.
  const auto energy_of = [&] {
    const auto text = point_line(tag, point, 10.0, 75010.0);
    const auto at = text.find("\"energy\":");
    if (at == std::string::npos) return std::string();
    const auto end = text.compare(at + 9, 4, "null") == 0 ? at + 13 : text.find('}', at) + 1;
    return text.substr(at, end - at);
  };
  EXPECT_EQ(energy_of(), R"("energy":null)");
  point.energy = records::PointEnergy{4000.5, records::EnergySource::counter};
  EXPECT_EQ(energy_of(), R"("energy":{"good_requests":0,"good_requests_per_kj":0.0,"j_per_good_request":null,)"
                         R"("j_per_output_token":null,"joules":4000.5,"source":"counter"})");
  point.energy = records::PointEnergy{4000.0, records::EnergySource::estimate};
  point.summary.good_requests = 80;
  point.summary.total_output_tokens = 16000;
  EXPECT_EQ(energy_of(), R"("energy":{"good_requests":80,"good_requests_per_kj":20.0,"j_per_good_request":50.0,)"
                         R"("j_per_output_token":0.25,"joules":4000.0,"source":"estimate"})");
  point.energy = records::PointEnergy{0.0, records::EnergySource::counter};
  EXPECT_EQ(energy_of(), R"("energy":{"good_requests":80,"good_requests_per_kj":null,"j_per_good_request":0.0,)"
                         R"("j_per_output_token":0.0,"joules":0.0,"source":"counter"})");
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

records::RequestSample ok_sample() {
  records::RequestSample sample;
  sample.ok = true;
  sample.ttft_ms = 1.0;
  sample.e2el_ms = 1.0;
  sample.output_tokens = 1;
  sample.stream_end = records::StreamEnd::complete;
  return sample;
}

// A disk that takes nothing: every line is missing, the user is told so once
// when it happens and once with the final count, and a flush still returns.
TEST(Recorder, AFullDiskIsReportedWithTheLinesItLost) {
  const auto start = Clock::now();
  testing::internal::CaptureStderr();
  {
    auto opened = Recorder::open("/dev/full", start);
    ASSERT_TRUE(opened) << opened.error();
    for (std::size_t i = 0; i < 3; ++i) (*opened)->request({"ladder", 0, 1, false}, i, ok_sample(), start);
    (*opened)->flush();
    measured::LadderPoint point;
    (*opened)->point({"ladder", 0, 1, false}, point, start, start);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[bench] BENCH_RECORDS: cannot write to '/dev/full': No space left on device; the run goes on without "
            "further records\n"
            "[bench] BENCH_RECORDS: '/dev/full' is missing 4 of its 4 lines\n");
}

// A file that stops growing part-way through a line: the lines before it stay
// whole, the piece is cut off again, and the rest is counted.
TEST(Recorder, AFileThatStopsGrowingKeepsItsWholeLinesAndCountsTheRest) {
  const auto path = temp_path("bench-records-limit-");
  const auto start = Clock::now();
  const PointTag tag{"ladder", 0, 1, false};
  const auto line_bytes = request_line(tag, 10, ok_sample(), 0.0).size() + 1;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit limit = old;
  limit.rlim_cur = 3 * line_bytes + line_bytes / 2;  // three lines and half of the fourth
  ASSERT_LE(limit.rlim_cur, old.rlim_max);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead
  testing::internal::CaptureStderr();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  {
    auto opened = Recorder::open(path, start);
    if (opened) {
      for (std::size_t i = 10; i < 15; ++i) (*opened)->request(tag, i, ok_sample(), start);
    }
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[bench] BENCH_RECORDS: cannot write to '" + path +
                                                        "': File too large; the run goes on without further records\n"
                                                        "[bench] BENCH_RECORDS: '" +
                                                        path + "' is missing 2 of its 5 lines\n");
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(nlohmann::json::parse(lines[i])["request"], 10 + i);
  EXPECT_EQ(std::filesystem::file_size(path), 3 * line_bytes);
  std::filesystem::remove(path);
}

// A sink whose first write holds the writer until the test lets it go.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
  std::string text;

  void let_go() {
    const std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

class HeldSink final : public Sink {
 public:
  explicit HeldSink(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  std::expected<void, Failure> write(std::string_view lines) override {
    std::unique_lock lock(gate_->mutex);
    gate_->entered = true;
    gate_->changed.notify_all();
    gate_->changed.wait(lock, [&] { return gate_->open; });
    gate_->text += lines;
    return {};
  }
  std::expected<void, std::string> close() override { return {}; }

 private:
  std::shared_ptr<Gate> gate_;
};

// With the writer held, producers fill the queue up to its bound and then
// wait; let go, every line arrives.
TEST(Recorder, AHeldWriterStopsTheQueueAtItsBound) {
  const auto start = Clock::now();
  const PointTag tag{"ladder", 0, 1, false};
  const auto sample = ok_sample();
  const auto line_bytes = request_line(tag, 100, sample, 0.0).size() + 1;  // requests 100-199 share a size
  const std::size_t bound = 5 * line_bytes + line_bytes / 2;               // room for five lines, not six
  auto gate = std::make_shared<Gate>();
  auto rec = Recorder::to_sink(std::make_unique<HeldSink>(gate), "held", start, bound);
  const struct LetGo {
    Gate& gate;
    ~LetGo() { gate.let_go(); }  // a failed check must not leave the writer held
  } let_go{*gate};

  rec->request(tag, 100, sample, start);  // the writer takes this one and is held
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate->entered; }));
  }
  std::atomic<std::size_t> queued{0};
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (std::size_t i = 101; i <= 120; ++i) {
      rec->request(tag, i, sample, start);
      ++queued;
    }
    done = true;
  });
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (rec->backlog().waiting_producers == 0 && !done && std::chrono::steady_clock::now() < guard) {
    std::this_thread::yield();
  }
  const auto held = rec->backlog();
  EXPECT_EQ(held.waiting_producers, 1u);
  EXPECT_EQ(held.queued_bytes, 5 * line_bytes);
  EXPECT_EQ(queued.load(), 5u);

  gate->let_go();
  producer.join();
  rec->flush();
  EXPECT_EQ(rec->backlog().queued_bytes, 0u);
  std::vector<std::size_t> got;
  std::istringstream text(gate->text);
  for (std::string line; std::getline(text, line);) got.push_back(nlohmann::json::parse(line)["request"]);
  std::vector<std::size_t> all(21);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = 100 + i;
  EXPECT_EQ(got, all);
}

}  // namespace
}  // namespace bench::recorder
