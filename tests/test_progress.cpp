// The point status line: which style the environment asks for, the counts a
// point's requests feed, and the text drawn from them.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "progress.hpp"

namespace bench::progress {
namespace {

records::RequestSample ok_sample(double ttft_ms, std::uint32_t tokens) {
  records::RequestSample s;
  s.ok = true;
  s.ttft_ms = ttft_ms;
  s.output_tokens = tokens;
  return s;
}

TEST(ProgressStyle, FromTheEnvironment) {
  struct Case {
    std::optional<std::string_view> bench_progress;
    std::optional<std::string_view> term;
    bool no_color;
    bool terminal;
    Style want;
  };
  const Case cases[] = {
      {std::nullopt, "xterm-256color", false, true, {Mode::live, true, true}},
      {std::nullopt, "xterm", true, true, {Mode::live, true, false}},      // NO_COLOR: no colour, still redrawn
      {std::nullopt, "dumb", false, true, {Mode::live, false, false}},     // no control sequences at all
      {std::nullopt, std::nullopt, false, false, {}},                      // not a terminal: nothing
      {"plain", std::nullopt, false, false, {Mode::plain, false, false}},  // asked for, for a log
      {"plain", "xterm", false, true, {Mode::plain, false, false}},
      {"off", "xterm", false, true, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(style_for(c.bench_progress, c.term, c.no_color, c.terminal), c.want) << (&c - cases);
  }
}

TEST(ProgressCounter, CountsAndARunningMedianFromManyThreads) {
  Counter counter;
  // 4 threads x 250 requests: TTFT 1..1000 ms, one in ten failed.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counter, t] {
      for (int i = 0; i < 250; ++i) {
        const int n = t * 250 + i + 1;
        counter.started(static_cast<std::size_t>(n));
        records::RequestSample failed;
        counter.finished(static_cast<std::size_t>(n), n % 10 == 0 ? failed : ok_sample(n, 4), {});
      }
    });
  }
  for (auto& t : threads) t.join();
  counter.started(0);  // one still in flight
  const auto s = counter.snapshot();
  EXPECT_EQ(s.started, 1001u);
  EXPECT_EQ(s.finished, 1000u);
  EXPECT_EQ(s.failed, 100u);
  EXPECT_EQ(s.tokens, 3600u);
  ASSERT_TRUE(s.ttft_p50_ms);
  // The true median of the 900 good TTFTs is 500 ms; buckets are 5 % wide.
  EXPECT_NEAR(*s.ttft_p50_ms, 500.0, 500.0 * 0.05);

  const Counter empty;
  EXPECT_FALSE(empty.snapshot().ttft_p50_ms.has_value());
}

TEST(ProgressText, StatusLineAndDurations) {
  Snapshot s;
  s.started = 140;
  s.finished = 108;
  s.failed = 3;
  s.tokens = 27648;
  s.ttft_p50_ms = 212.4;
  EXPECT_EQ(status_text({"ladder", 32, 450}, s, 36.0, false),
            "ladder c=32  108/450 done  32 in flight  3 failed  36s (~1m54s left)  768 tok/s  TTFT p50 212 ms");
  EXPECT_EQ(status_text({"repeat", 1, 15}, Snapshot{}, 0.0, true), "\x1b[1mrepeat c=1\x1b[0m  0/15 done  0 in flight  0 failed  0s");
  // An open-loop point shows its rate; its cap is no news while it runs.
  EXPECT_EQ(status_text({"rate", 1024, 900, 12.5}, Snapshot{}, 0.0, false),
            "rate 12.5/s  0/900 done  0 in flight  0 failed  0s");
  for (const auto& [seconds, text] : std::vector<std::pair<double, std::string>>{
           {0.4, "0s"}, {59.6, "1m00s"}, {65, "1m05s"}, {3600 * 2 + 180, "2h03m"}, {NAN, "0s"}, {-5, "0s"}}) {
    EXPECT_EQ(duration_text(seconds), text) << seconds;
  }
}

}  // namespace
}  // namespace bench::progress
