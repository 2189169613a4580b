// A point's statistics from its samples: the summary, the failed requests
// by cause and the short streams, an open-loop sample's latencies from its
// scheduled instant, and an open-loop point's rate figures.

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "point_stats.hpp"

namespace bench::point_stats {
namespace {

using records::PointSummary;
using records::RequestSample;

RequestSample failure(records::FailureCause cause, std::string text) {
  RequestSample s;
  s.cause = cause;
  s.cause_text = std::move(text);
  return s;
}

TEST(FailureBreakdown, GroupsByCauseAndTextMostFrequentFirst) {
  using records::FailureCause;
  using records::FailureCount;
  RequestSample ok;
  ok.ok = true;
  const auto refused = failure(FailureCause::connection_refused, "connection refused (h:1)");
  const auto status = failure(FailureCause::http_status, "HTTP 503: busy");
  const auto other_status = failure(FailureCause::http_status, "HTTP 500: oops");
  const auto cert = failure(FailureCause::tls_certificate, "TLS: certificate verify failed (self-signed certificate)");
  RequestSample unexplained;  // a failed sample without a cause still counts
  struct Case {
    const char* name;
    std::vector<RequestSample> samples;
    std::size_t listed;
    std::vector<FailureCount> causes;
    std::uint64_t others;
  };
  const std::vector<Case> cases = {
      {"none", {ok, ok}, 8, {}, 0},
      {"one cause", {ok, refused, refused, ok}, 8, {{FailureCause::connection_refused, refused.cause_text, 2}}, 0},
      {"count, then first occurrence",
       {status, other_status, refused, other_status, refused, ok},
       8,
       {{FailureCause::http_status, "HTTP 500: oops", 2},
        {FailureCause::connection_refused, refused.cause_text, 2},
        {FailureCause::http_status, "HTTP 503: busy", 1}},
       0},
      {"bounded",
       {refused, refused, status, other_status, cert, unexplained},
       2,
       {{FailureCause::connection_refused, refused.cause_text, 2}, {FailureCause::http_status, "HTTP 503: busy", 1}},
       3},
      {"no cause", {unexplained}, 8, {{FailureCause::other, "unknown", 1}}, 0},
  };
  for (const auto& c : cases) {
    const auto got = failure_breakdown(c.samples, c.listed);
    EXPECT_EQ(got.causes, c.causes) << c.name;
    EXPECT_EQ(got.other_causes, c.others) << c.name;
  }

  // Ok samples that ended short are counted by how they ended, against what each asked for.
  const auto ended = [](records::StreamEnd end, std::uint32_t got, std::uint32_t asked) {
    RequestSample s;
    s.ok = true;
    s.stream_end = end;
    s.output_tokens = got;
    s.max_tokens = asked;
    return s;
  };
  // A complete stream counts as early only below a known ask.
  const auto shorts = failure_breakdown(std::vector<RequestSample>{
      ended(records::StreamEnd::cut, 10, 100), ended(records::StreamEnd::complete, 64, 64), refused,
      ended(records::StreamEnd::silence, 5, 64), ended(records::StreamEnd::cut, 20, 300),
      ended(records::StreamEnd::complete, 64, 128), ended(records::StreamEnd::complete, 7, 0),
      ended(records::StreamEnd::complete, 70, 64)});
  records::ShortStreams cut;
  cut.add(10, 100);
  cut.add(20, 300);
  records::ShortStreams silent;
  silent.add(5, 64);
  records::ShortStreams early;
  early.add(64, 128);
  EXPECT_EQ(shorts.cut, cut);
  EXPECT_EQ(shorts.silent, silent);
  EXPECT_EQ(shorts.ended_early, early);
  EXPECT_EQ(shorts.causes.size(), 1u);
}

RequestSample ok_sample(double ttft, std::optional<double> tpot, double e2el, std::vector<double> itl,
                        std::uint32_t tokens) {
  RequestSample s;
  s.ttft_ms = ttft;
  s.tpot_ms = tpot;
  s.e2el_ms = e2el;
  s.itl_ms = std::move(itl);
  s.output_tokens = tokens;
  s.ok = true;
  return s;
}

TEST(ReducePoint, NoOkSampleGivesZerosAndAbsentStatistics) {
  RequestSample timed_out;
  timed_out.ttft_ms = std::numeric_limits<double>::quiet_NaN();
  RequestSample refused;
  refused.http_status = 429;
  refused.error_body = "busy";
  const std::vector<RequestSample> samples = {timed_out, refused};
  PointSummary want;
  want.num_prompts = 7;
  want.duration_s = 2.0;
  want.output_throughput = 0.0;
  want.total_token_throughput = 0.0;
  want.request_throughput = 0.0;
  want.request_goodput = 0.0;
  EXPECT_EQ(reduce_point(samples, 7, 2.0), want);
}

TEST(ReducePoint, StatisticsGoodputAndRounding) {
  const std::vector<RequestSample> samples = {
      ok_sample(1000.0, 50.0, 1100.0, {40.0, 60.0}, 3),  // boundary: good
      ok_sample(10.0, std::nullopt, 10.0, {}, 1),        // one piece: never good
      ok_sample(1000.5, 10.0, 1020.5, {10.0, 10.0}, 3),  // TTFT just over: not good
  };
  const auto m = reduce_point(samples, 4, 0.004);
  EXPECT_EQ(m.completed, 3u);
  EXPECT_EQ(m.total_output_tokens, 7u);
  EXPECT_EQ(m.duration_s, 0.0);
  EXPECT_DOUBLE_EQ(*m.output_throughput, 7 / 0.004);
  EXPECT_EQ(m.total_token_throughput, m.output_throughput);
  EXPECT_DOUBLE_EQ(*m.request_throughput, 3 / 0.004);
  EXPECT_DOUBLE_EQ(*m.request_goodput, 1 / 0.004);
  EXPECT_DOUBLE_EQ(*m.mean_itl_ms, 30.0);  // pooled: 40, 60, 10, 10
  EXPECT_DOUBLE_EQ(*m.median_itl_ms, 25.0);
  EXPECT_DOUBLE_EQ(*m.mean_tpot_ms, 30.0);
  EXPECT_DOUBLE_EQ(*m.median_ttft_ms, 1000.0);
  EXPECT_DOUBLE_EQ(*m.mean_e2el_ms, (1100.0 + 10.0 + 1020.5) / 3);

  EXPECT_EQ(reduce_point({}, 0, 12.345).duration_s, 12.35);
  EXPECT_EQ(reduce_point({}, 0, 1.005).duration_s, 1.0);
}

TEST(ReducePoint, RatesThatOverflowAreAbsentNotInfinite) {
  // A duration too short for the count: the rate is no finite number.
  const std::vector<RequestSample> samples = {ok_sample(1.0, 1.0, 2.0, {1.0}, 2)};
  const auto m = reduce_point(samples, 1, 1e-320);
  EXPECT_FALSE(m.output_throughput.has_value());
  EXPECT_FALSE(m.request_throughput.has_value());
  EXPECT_EQ(m.completed, 1u);
}

// An open-loop sample sent late: both latencies move by the lag and keep
// their values from the send; a timed-out one keeps its NaN; the rate
// figures take the sends as counted and the 99th percentile of the lags.
TEST(OpenLoopSamples, LatenciesFromTheScheduleAndTheRateFigures) {
  auto sample = ok_sample(100.0, 10.0, 300.0, {10.0}, 2);
  from_schedule(sample, 25.0);
  EXPECT_EQ(sample.send_lag_ms, 25.0);
  EXPECT_EQ(sample.ttft_ms, 125.0);
  EXPECT_EQ(sample.ttft_send_ms, 100.0);
  EXPECT_EQ(sample.e2el_ms, 325.0);
  EXPECT_EQ(sample.e2el_send_ms, 300.0);
  EXPECT_EQ(sample.tpot_ms, 10.0);
  RequestSample timed_out;
  timed_out.ttft_ms = std::numeric_limits<double>::quiet_NaN();
  from_schedule(timed_out, 5.0);
  EXPECT_TRUE(std::isnan(*timed_out.ttft_ms));
  EXPECT_FALSE(timed_out.ttft_send_ms.has_value());
  EXPECT_FALSE(timed_out.e2el_ms.has_value());

  std::vector<RequestSample> samples(100);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i].send_lag_ms = static_cast<double>(i);
  const auto rate = rate_figures({101, 7, 12, 4.0}, samples);
  EXPECT_EQ(rate.sent, 101u);
  EXPECT_EQ(rate.cap_waits, 7u);
  EXPECT_EQ(rate.peak_in_flight, 12u);
  EXPECT_EQ(rate.achieved_rate, 25.0);  // 100 gaps in 4 s
  EXPECT_DOUBLE_EQ(*rate.schedule_lag_p99_ms, 98.01);
  // One send, or none at all: no rate and no lag.
  const auto one = rate_figures({1, 0, 1, std::nullopt}, {});
  EXPECT_FALSE(one.achieved_rate.has_value());
  EXPECT_FALSE(one.schedule_lag_p99_ms.has_value());
}

}  // namespace
}  // namespace bench::point_stats
