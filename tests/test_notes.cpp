// The operator's notes on a point: failure and short-stream lines, the
// clock that says since when the engine is out of reach, and what an
// interrupted run had measured.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "notes.hpp"

namespace bench::notes {
namespace {

using namespace std::chrono_literals;
using records::FailureCause;
using records::RequestSample;

// An arbitrary instant; the clock only compares instants.
const Clock::time_point kT0{100s};

RequestSample failure(FailureCause cause, std::string text) {
  RequestSample s;
  s.cause = cause;
  s.cause_text = std::move(text);
  return s;
}

// Each listed cause becomes one line of count, a multiplication sign and the cause text, in the
// order given. The TLS certificate cause gains a hint to trust the certificate through
// SSL_CERT_FILE, while connection refused gets none. other_causes comes last as its own line.
TEST(FailureLines, FailedRequestsByCauseWithWhatToDo) {
  records::FailureBreakdown breakdown;
  // Each entry is a cause, the text shown for it and how many requests failed with it.
  breakdown.causes = {{FailureCause::tls_certificate, "TLS: certificate verify failed (self-signed certificate)", 2},
                      {FailureCause::connection_refused, "connection refused (h:1)", 1}};
  breakdown.other_causes = 1;
  EXPECT_EQ(failure_lines(breakdown),
            (std::vector<std::string>{
                "2 \u00d7 TLS: certificate verify failed (self-signed certificate) \u2014 trust it through "
                "SSL_CERT_FILE",
                "1 \u00d7 connection refused (h:1)", "1 \u00d7 other causes"}));
}

// Short streams are grouped in three kinds, each turned into one line giving the average tokens
// got and asked, rounded to whole tokens.
TEST(FailureLines, StreamsThatEndedShortSayHowManyTokensTheyGot) {
  // Builds a ShortStreams by adding each (got, asked) pair, so a case can state its streams
  // inline.
  const auto shorts = [](std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> got_asked) {
    records::ShortStreams out;
    for (const auto& [got, asked] : got_asked) out.add(got, asked);
    return out;
  };
  struct Case {
    const char* name;
    records::ShortStreams cut;
    records::ShortStreams silent;
    records::ShortStreams early;
    std::vector<std::string> lines;
  };
  // Worked cases: "asks differ" averages got 61/3 = 20.33 to 20 and asked 701/3 = 233.67 to 234,
  // and adds "on average" because the asks differ. "ended early" averages 64, 64, 65 to 64 of 128
  // and adds the min_tokens/ignore_eos hint. Lines always come in the order cut, silent, ended
  // early.
  const std::vector<Case> cases = {
      {"none", {}, {}, {}, {}},
      {"one cut", shorts({{153, 256}}), {}, {}, {"1 stream cut short (about 153 of 256 tokens)"}},
      // 152.5 rounds away from zero.
      {"same ask", shorts({{152, 256}, {153, 256}}), {}, {}, {"2 streams cut short (about 153 of 256 tokens)"}},
      {"asks differ", shorts({{10, 100}, {20, 300}, {31, 301}}), {}, {},
       {"3 streams cut short (about 20 of 234 tokens on average)"}},
      {"both kinds", shorts({{0, 64}}), shorts({{50, 256}, {70, 256}}), {},
       {"1 stream cut short (about 0 of 64 tokens)", "2 streams fell silent (about 60 of 256 tokens)"}},
      {"ended early", {}, {}, shorts({{64, 128}, {64, 128}, {65, 128}}),
       {"3 streams ended early (about 64 of 128 tokens) \u2014 the engine may ignore min_tokens/ignore_eos"}},
      {"every kind", shorts({{1, 8}}), shorts({{2, 8}}), shorts({{10, 100}, {20, 300}}),
       {"1 stream cut short (about 1 of 8 tokens)", "1 stream fell silent (about 2 of 8 tokens)",
        "2 streams ended early (about 15 of 200 tokens on average) \u2014 the engine may ignore "
        "min_tokens/ignore_eos"}},
  };
  // empty() must agree with failure_lines: a breakdown is empty exactly when it yields no line.
  for (const auto& c : cases) {
    records::FailureBreakdown breakdown;
    breakdown.cut = c.cut;
    breakdown.silent = c.silent;
    breakdown.ended_early = c.early;
    EXPECT_EQ(breakdown.empty(), c.lines.empty()) << c.name;
    EXPECT_EQ(failure_lines(breakdown), c.lines) << c.name;
  }
  // Streams the engine ended with an error event: the count and its first message.
  records::FailureBreakdown errored;
  // Got 87 and 89 average to 88 of 256, and the engine's message follows after a colon.
  errored.engine_error = shorts({{87, 256}, {89, 256}});
  errored.engine_error_text = "The model produced output that does not match the expected Content-only format";
  // Engine errors alone make the breakdown non-empty.
  EXPECT_FALSE(errored.empty());
  EXPECT_EQ(failure_lines(errored),
            (std::vector<std::string>{"2 streams ended by an error the engine sent (about 88 of 256 tokens): The "
                                      "model produced output that does not match the expected Content-only format"}));
  // Failed requests come first.
  records::FailureBreakdown both;
  // 44 refused requests and one cut stream: the cause line precedes the short-stream line.
  both.causes = {{records::FailureCause::connection_refused, "connection refused (h:1)", 44}};
  both.cut = shorts({{153, 256}});
  EXPECT_EQ(failure_lines(both), (std::vector<std::string>{"44 \u00d7 connection refused (h:1)",
                                                           "1 stream cut short (about 153 of 256 tokens)"}));
  // The seconds are shown with one decimal, so 12.44 becomes 12.4 and zero still prints as 0.0.
  EXPECT_EQ(unreachable_line(12.44), "engine unreachable since 12.4 s into the run");
  EXPECT_EQ(unreachable_line(0.0), "engine unreachable since 0.0 s into the run");
}

// Requests sent again on a fresh connection get one line in plain words,
// singular or plural; none without.
TEST(ResendLine, SaysHowManyAndThatTheirTtftIncludesTheFirstAttempt) {
  // Zero resends give no line; one takes the singular wording ("was", "it", "its"), any other
  // count the plural.
  EXPECT_EQ(resend_line(0), std::nullopt);
  EXPECT_EQ(resend_line(1),
            "1 request was sent again on a fresh connection: the engine closed a kept-alive "
            "connection before answering it (its TTFT includes the first attempt)");
  EXPECT_EQ(resend_line(12),
            "12 requests were sent again on a fresh connection: the engine closed a kept-alive "
            "connection before answering them (their TTFT includes the first attempt)");
}

// One line on how the point's bytes were read; a warning only past 5 ms of
// lag at p99 or 5 % coalesced pieces, saying what that does and does not touch.
TEST(TimingLines, FiguresThenAWarningPastEitherBar) {
  // Builds read timing figures. With no p99 the lag fields stay unset, which the last case shows
  // as "no kernel stamps"; otherwise p50 and max are fixed at 0.04 and 9.5 ms.
  const auto timing = [](std::uint64_t reads, std::uint64_t unstamped, std::uint64_t pieces, std::uint64_t coalesced,
                         std::optional<double> p99) {
    records::ReadTiming t;
    t.reads = reads;
    t.unstamped_reads = unstamped;
    t.pieces = pieces;
    t.coalesced_pieces = coalesced;
    if (p99) {
      t.lag_p50_ms = 0.04;
      t.lag_p99_ms = p99;
      t.lag_max_ms = 9.5;
    }
    return t;
  };
  // Shared tail of every read-side warning, explaining why coalesced pieces distort ITL.
  const std::string effect =
      "pieces read together share one arrival time, so their ITL gaps (near 0) are artifacts of coalescing, not of "
      "the engine";
  // The bars are strict: p99 of exactly 5.0 ms and 50 of 1000 pieces (5.0 %) give no warning,
  // while 5.01 ms does. The figure line prints lag with two decimals, but the warning prints it
  // with one (5.01 shows as 5.0). Coalesced is a share of pieces and unstamped a share of reads,
  // so 100 of 1000 pieces is 10.0 % although only 900 reads were made.
  const struct {
    std::string name;
    records::ReadTiming timing;
    std::vector<std::string> lines;
  } cases[] = {
      {"no read, no note", timing(0, 0, 0, 0, std::nullopt), {}},
      {"at both bars: no warning",
       timing(1000, 0, 1000, 50, 5.0),
       {"read timing: lag p50 0.04 ms, p99 5.00 ms, max 9.50 ms; 0.0 % of 1000 reads unstamped; 5.0 % of 1000 "
        "pieces coalesced"}},
      {"late reads",
       timing(1000, 0, 1000, 10, 5.01),
       {"read timing: lag p50 0.04 ms, p99 5.01 ms, max 9.50 ms; 0.0 % of 1000 reads unstamped; 1.0 % of 1000 "
        "pieces coalesced",
        "warning: the harness read late (lag p99 5.0 ms). Arrival times come from the kernel, so the lag itself "
        "does not inflate TTFT or ITL; but " + effect}},
      {"pieces read together",
       timing(900, 0, 1000, 100, 0.5),
       {"read timing: lag p50 0.04 ms, p99 0.50 ms, max 9.50 ms; 0.0 % of 900 reads unstamped; 10.0 % of 1000 "
        "pieces coalesced",
        "warning: 10.0 % of pieces came in one read with an earlier piece. Arrival times come from the kernel, so "
        "TTFT and ITL are not delayed; but " + effect}},
      {"both",
       timing(500, 0, 1000, 500, 12.3),
       {"read timing: lag p50 0.04 ms, p99 12.30 ms, max 9.50 ms; 0.0 % of 500 reads unstamped; 50.0 % of 1000 "
        "pieces coalesced",
        "warning: the harness read late (lag p99 12.3 ms) and 50.0 % of pieces came in one read with an earlier "
        "piece. Arrival times come from the kernel, so the lag itself does not inflate TTFT or ITL; but " + effect}},
      {"no stamps at all",
       timing(8, 8, 8, 0, std::nullopt),
       {"read timing: no kernel stamps, pieces timed when read; 100.0 % of 8 reads unstamped; 0.0 % of 8 pieces "
        "coalesced"}},
  };
  for (const auto& c : cases) EXPECT_EQ(timing_lines(c.timing), c.lines) << c.name;

  // The send side follows the read side, with its own warning.
  const auto sends = [&](records::ReadTiming t, std::uint64_t writes, std::uint64_t unstamped,
                         std::optional<double> p99) {
    // Adds write figures to a read timing. Without a p99 the write lag stays unset and prints as
    // "no kernel stamps".
    t.writes = writes;
    t.unstamped_writes = unstamped;
    if (p99) {
      t.write_lag_p50_ms = 0.02;
      t.write_lag_p99_ms = p99;
      t.write_lag_max_ms = 30.0;
    }
    return t;
  };
  // The read line expected for timing(10, 0, 10, 0, 0.5), shared by the send cases.
  const std::string reads =
      "read timing: lag p50 0.04 ms, p99 0.50 ms, max 9.50 ms; 0.0 % of 10 reads unstamped; 0.0 % of 10 pieces "
      "coalesced";
  // Write-side warning, shown with the p99 at one decimal as the read warning is.
  const std::string late =
      "warning: requests left the harness late (write lag p99 5.0 ms). TTFT counts from each request's start, so up "
      "to that much of it is the harness's own time before the engine had the request (opening connections on a busy "
      "client, or a loaded machine)";
  // The write line follows the read line and any read warning, and its own warning comes last. One
  // of 4 writes unstamped gives 25.0 %. With zero reads, no read line appears at all.
  const struct {
    std::string name;
    records::ReadTiming timing;
    std::vector<std::string> lines;
  } send_cases[] = {
      {"at the bar: no warning",
       sends(timing(10, 0, 10, 0, 0.5), 4, 1, 5.0),
       {reads,
        "write timing: lag p50 0.02 ms, p99 5.00 ms, max 30.00 ms from a request's start to its last byte sent; "
        "25.0 % of 4 writes unstamped"}},
      {"late writes, after the read side's warning",
       sends(timing(10, 0, 10, 5, 0.5), 4, 0, 5.01),
       {"read timing: lag p50 0.04 ms, p99 0.50 ms, max 9.50 ms; 0.0 % of 10 reads unstamped; 50.0 % of 10 pieces "
        "coalesced",
        "warning: 50.0 % of pieces came in one read with an earlier piece. Arrival times come from the kernel, so "
        "TTFT and ITL are not delayed; but " +
            effect,
        "write timing: lag p50 0.02 ms, p99 5.01 ms, max 30.00 ms from a request's start to its last byte sent; "
        "0.0 % of 4 writes unstamped",
        late}},
      {"no stamp on any write, and no read",
       sends(timing(0, 0, 0, 0, std::nullopt), 3, 3, std::nullopt),
       {"write timing: no kernel stamps on the requests' last bytes; 100.0 % of 3 writes unstamped"}},
  };
  for (const auto& c : send_cases) EXPECT_EQ(timing_lines(c.timing), c.lines) << c.name;
}

// Requests end in any order across lanes; the clock follows their start times.
TEST(EnergyLine, FiguresOfThePointOrNothing) {
  using records::EnergySource;
  // Builds a ladder point carrying only an energy figure, good requests and output tokens, the
  // inputs energy_line reads.
  const auto point = [](std::optional<records::PointEnergy> energy, std::uint64_t good, std::uint64_t tokens) {
    measured::LadderPoint p;
    p.energy = energy;
    p.summary.good_requests = good;
    p.summary.total_output_tokens = tokens;
    return p;
  };
  struct Case {
    const char* name;
    measured::LadderPoint point;
    std::optional<std::string> line;
  };
  // Worked numbers: 41270.5 J shows as 41.3 kJ. That is 41270.5/80000 = 0.516 J per token,
  // 41270.5/806 = 51.2 J per good request and 806/41.27 = 19.5 good requests per kJ. Under 1 kJ
  // the figure stays in J, so 812.25 J shows as 812.2 J and 812.25/250 = 3.25 J per token. With
  // zero good requests, the per-request figures give way to a sentence.
  const std::vector<Case> cases = {
      {"no figure, no line", point(std::nullopt, 806, 80000), std::nullopt},
      {"from the counters, in kJ", point(records::PointEnergy{41270.5, EnergySource::counter}, 806, 80000),
       "energy 41.3 kJ (GPU energy counters): 0.516 J per output token, 51.2 J per good request (806 good requests, "
       "19.5 per kJ)"},
      {"an estimate says so; below 1 kJ in J", point(records::PointEnergy{812.25, EnergySource::estimate}, 1, 250),
       "energy about 812.2 J (estimated from the sampled power: no GPU energy counter): 3.25 J per output token, "
       "812 J per good request (1 good request, 1.23 per kJ)"},
      {"no good request: no energy per good request", point(records::PointEnergy{90.0, EnergySource::counter}, 0, 0),
       "energy 90.0 J (GPU energy counters): no request within the SLO's limits, so no energy per good request"},
  };
  for (const auto& c : cases) EXPECT_EQ(energy_line(c.point), c.line) << c.name;
}

// Connection refused and unreachable count as refusals. The clock reports the earliest refusal's
// start unless some answer started after it, whether ok or an HTTP status such as 503. Head
// timeouts neither open nor close an outage, and the order in which requests finish does not
// matter.
TEST(OutageClock, MarksTheFirstRefusalThatNoLaterStartedAnswerContradicts) {
  RequestSample ok;
  ok.ok = true;
  const auto refused = failure(FailureCause::connection_refused, "connection refused (h:1)");
  const auto unreachable = failure(FailureCause::unreachable, "no route");
  auto refusal = failure(FailureCause::http_status, "HTTP 503");
  refusal.http_status = 503;
  const auto silent = failure(FailureCause::head_timeout, "no response head");
  struct End {
    RequestSample sample;
    int started_s;
  };
  struct Case {
    const char* name;
    std::vector<End> ends;
    std::optional<int> since_s;
  };
  const std::vector<Case> cases = {
      {"never refused", {{ok, 1}, {silent, 2}}, std::nullopt},
      {"refused after answers", {{ok, 1}, {refused, 2}, {refused, 3}}, 2},
      {"earliest refusal wins whatever the order", {{refused, 5}, {unreachable, 4}}, 4},
      {"a stream cut by the kill ends after the first refusal", {{refused, 5}, {ok, 3}, {refused, 6}}, 5},
      {"an answer started later ends the outage", {{refused, 5}, {ok, 6}}, std::nullopt},
      {"an HTTP refusal is an answer too", {{refused, 5}, {refusal, 6}}, std::nullopt},
      {"a late-ending old refusal does not reopen it", {{ok, 6}, {refused, 5}}, std::nullopt},
      {"down again after a restart", {{refused, 2}, {ok, 3}, {refused, 9}}, 9},
      {"timeouts say nothing", {{refused, 2}, {silent, 3}}, 2},
  };
  for (const auto& c : cases) {
    OutageClock clock;
    // Samples are fed in finishing order, each with the instant its request started.
    for (const auto& e : c.ends) clock.finished(e.sample, kT0 + std::chrono::seconds(e.started_s));
    const auto since = clock.since();
    ASSERT_EQ(since.has_value(), c.since_s.has_value()) << c.name;
    if (since) {
      EXPECT_EQ(*since, kT0 + std::chrono::seconds(*c.since_s)) << c.name;
    }
  }
}

TEST(InterruptionSummary, ShowsEachKeptPoint) {
  EXPECT_EQ(interruption_summary({}), (std::vector<std::string>{"interrupted before any point was measured"}));
  records::PointSummary ladder;
  ladder.completed = 48;
  ladder.median_ttft_ms = 101.25;
  ladder.p99_ttft_ms = 512.0;
  ladder.p99_tpot_ms = 21.04;
  ladder.output_throughput = 1234.56;
  // A default summary has no figures, so each one prints as "-" and completed as 0.
  const records::PointSummary bisection;
  const std::vector<measured::LadderPoint> points = {{8, 50, ladder, {}, false, {}, {}},
                                                     {6, 40, bisection, {}, true, {}, {}}};
  EXPECT_EQ(interruption_summary(points),
            (std::vector<std::string>{
                "interrupted; points measured:",
                "ladder c=8: 48/50 completed, TTFT p50 101.2 ms p99 512.0 ms, TPOT p99 21.0 ms, 1234.6 output tok/s",
                "bisection c=6: 0/40 completed, TTFT p50 - ms p99 - ms, TPOT p99 - ms, - output tok/s"}));
  // Rate points wrap the same ladder points. The label uses rate_text of the rate, and the inner
  // point's bisection flag turns "rate" into "rate bisection".
  const std::vector<measured::RatePoint> rates = {{12.5, points[0], {}}, {0.25, points[1], {}}};
  EXPECT_EQ(interruption_summary({}, rates),
            (std::vector<std::string>{
                "interrupted; points measured:",
                "rate 12.5/s: 48/50 completed, TTFT p50 101.2 ms p99 512.0 ms, TPOT p99 21.0 ms, 1234.6 output tok/s",
                "rate bisection 0.25/s: 0/40 completed, TTFT p50 - ms p99 - ms, TPOT p99 - ms, - output tok/s"}));
  // rate_text keeps up to six significant digits with no trailing zeros, and switches to exponent
  // form for 1234567.
  EXPECT_EQ(rate_text(12.5), "12.5");
  EXPECT_EQ(rate_text(0.25), "0.25");
  EXPECT_EQ(rate_text(1234567.0), "1.23457e+06");
}

}  // namespace
}  // namespace bench::notes
