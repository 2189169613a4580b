/*
 * Turns a point's recorded figures into plain-text lines for the operator: failure causes and
 * short streams, read and write timing with warnings past fixed thresholds, resends, energy, and
 * what an interrupted run had measured. Each function builds strings from the records it is handed
 * and returns them without writing anywhere. OutageClock is the one stateful piece: request
 * completions from any thread update two timestamps under a mutex, and since() reads the resulting
 * outage start.
 */
#include "notes.hpp"

#include <cmath>
#include <cstdio>

namespace bench::notes {

using records::FailureCause;

std::string describe_failure(FailureCause cause, std::string_view text) {
  std::string out(text);
  // Only a certificate failure gets advice appended; every other cause keeps its recorded text
  // unchanged.
  if (cause == FailureCause::tls_certificate) out += " \u2014 trust it through SSL_CERT_FILE";
  return out;
}

namespace {

std::string short_stream_line(const records::ShortStreams& streams, std::string_view how) {
  // Each call in this file follows a count above 0 check, so the mean never divides by zero; 78336
  // tokens over 512 streams round to 153.
  const auto per_stream = [&](std::uint64_t total) {
    return std::to_string(std::llround(static_cast<double>(total) / static_cast<double>(streams.count)));
  };
  std::string out = std::to_string(streams.count) + (streams.count == 1 ? " stream " : " streams ") + std::string(how) +
                    " (about " + per_stream(streams.tokens_got) + " of ";
  // When every stream asked the same amount the exact ask is shown, otherwise the rounded mean ask
  // with "on average".
  out += streams.min_asked == streams.max_asked ? std::to_string(streams.max_asked) + " tokens)"
                                                : per_stream(streams.tokens_asked) + " tokens on average)";
  return out;
}

}  // namespace

std::vector<std::string> failure_lines(const records::FailureBreakdown& breakdown) {
  std::vector<std::string> out;
  // Itemised causes come first in the breakdown's own order, then one tally line for the causes
  // not itemised.
  for (const auto& c : breakdown.causes) {
    out.push_back(std::to_string(c.count) + " \u00d7 " + describe_failure(c.cause, c.text));
  }
  if (breakdown.other_causes > 0) out.push_back(std::to_string(breakdown.other_causes) + " \u00d7 other causes");
  if (breakdown.cut.count > 0) out.push_back(short_stream_line(breakdown.cut, "cut short"));
  if (breakdown.silent.count > 0) out.push_back(short_stream_line(breakdown.silent, "fell silent"));
  if (breakdown.engine_error.count > 0) {
    std::string line = short_stream_line(breakdown.engine_error, "ended by an error the engine sent");
    // The engine's own error text, when it sent any, follows after a colon.
    if (!breakdown.engine_error_text.empty()) line += ": " + breakdown.engine_error_text;
    out.push_back(std::move(line));
  }
  // The request asks for exactly max_tokens (min_tokens equal, ignore_eos set),
  // so a clean early end means the point ran a lighter load than the profile's.
  if (breakdown.ended_early.count > 0) {
    out.push_back(short_stream_line(breakdown.ended_early, "ended early") +
                  " \u2014 the engine may ignore min_tokens/ignore_eos");
  }
  return out;
}

namespace {

std::string fixed(double x, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

// A share of 0.0523 prints as "5.2 %".
std::string percent(double share) { return fixed(share * 100.0, 1) + " %"; }

}  // namespace

namespace {

// The send side: how long the requests took to leave the harness.
void write_lines(const records::ReadTiming& timing, std::vector<std::string>& out) {
  // A point that wrote no request whole gets no write lines, which also keeps the unstamped share
  // from dividing by zero.
  if (timing.writes == 0) return;
  std::string line = "write timing: ";
  // All three lag figures must be present; one missing falls back to the no-stamps wording.
  if (timing.write_lag_p50_ms && timing.write_lag_p99_ms && timing.write_lag_max_ms) {
    line += "lag p50 " + fixed(*timing.write_lag_p50_ms, 2) + " ms, p99 " + fixed(*timing.write_lag_p99_ms, 2) +
            " ms, max " + fixed(*timing.write_lag_max_ms, 2) + " ms from a request's start to its last byte sent; ";
  } else {
    line += "no kernel stamps on the requests' last bytes; ";
  }
  line += percent(static_cast<double>(timing.unstamped_writes) / static_cast<double>(timing.writes)) + " of " +
          std::to_string(timing.writes) + " writes unstamped";
  out.push_back(std::move(line));
  // Tests the p99 alone, strictly above 5 ms: 6.2 ms warns, exactly 5 ms does not.
  if (timing.write_lag_p99_ms && *timing.write_lag_p99_ms > kTimingLagWarnMs) {
    out.push_back("warning: requests left the harness late (write lag p99 " + fixed(*timing.write_lag_p99_ms, 1) +
                  " ms). TTFT counts from each request's start, so up to that much of it is the harness's own time "
                  "before the engine had the request (opening connections on a busy client, or a loaded machine)");
  }
}

}  // namespace

std::vector<std::string> timing_lines(const records::ReadTiming& timing) {
  std::vector<std::string> out;
  // Without reads the read line and its warning are skipped, but write lines can still follow.
  if (timing.reads == 0) {
    write_lines(timing, out);
    return out;
  }
  std::string line = "read timing: ";
  if (timing.lag_p50_ms && timing.lag_p99_ms && timing.lag_max_ms) {
    line += "lag p50 " + fixed(*timing.lag_p50_ms, 2) + " ms, p99 " + fixed(*timing.lag_p99_ms, 2) + " ms, max " +
            fixed(*timing.lag_max_ms, 2) + " ms; ";
  } else {
    line += "no kernel stamps, pieces timed when read; ";
  }
  // An absent share prints as 0.0 %.
  line += percent(timing.unstamped_share().value_or(0.0)) + " of " + std::to_string(timing.reads) +
          " reads unstamped; " + percent(timing.coalesced_share().value_or(0.0)) + " of " +
          std::to_string(timing.pieces) + " pieces coalesced";
  out.push_back(std::move(line));

  const bool late = timing.lag_p99_ms && *timing.lag_p99_ms > kTimingLagWarnMs;
  // Strictly above 0.05: exactly 5 % coalesced pieces raises no warning.
  const bool together = timing.coalesced_share().value_or(0.0) > kTimingCoalescedWarnShare;
  if (!late && !together) {
    write_lines(timing, out);
    return out;
  }
  std::string warning = "warning: ";
  if (late) warning += "the harness read late (lag p99 " + fixed(*timing.lag_p99_ms, 1) + " ms)";
  if (late && together) warning += " and ";
  if (together) {
    // `together` is true only when coalesced_share() held a value, so it holds one here.
    warning += percent(*timing.coalesced_share()) + " of pieces came in one read with an earlier piece";
  }
  warning += ". Arrival times come from the kernel, so ";
  // Only the middle clause changes with lateness; the coalescing caveat is appended even when
  // lateness alone raised the warning.
  warning += late ? "the lag itself does not inflate TTFT or ITL; but " : "TTFT and ITL are not delayed; but ";
  warning +=
      "pieces read together share one arrival time, so their ITL gaps (near 0) are artifacts of coalescing, not of "
      "the engine";
  out.push_back(std::move(warning));
  // Write lines always come after the read line and any read warning.
  write_lines(timing, out);
  return out;
}

std::string rate_text(double rate) {
  char buf[32];
  // %g keeps six significant digits and switches to exponent form beyond them, so 1000000 prints
  // as 1e+06.
  std::snprintf(buf, sizeof buf, "%g", rate);
  return buf;
}

std::vector<std::string> interruption_summary(std::span<const measured::LadderPoint> points,
                                              std::span<const measured::RatePoint> rate_points) {
  const auto figure = [](std::optional<double> x) {
    // An absent figure prints as a dash so every line keeps its shape.
    if (!x) return std::string("-");
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", *x);
    return std::string(buf);
  };
  const auto figures = [&](const measured::LadderPoint& p) {
    const records::PointSummary& s = p.summary;
    return std::to_string(s.completed) + "/" + std::to_string(p.num_prompts) + " completed, TTFT p50 " +
           figure(s.median_ttft_ms) + " ms p99 " + figure(s.p99_ttft_ms) + " ms, TPOT p99 " + figure(s.p99_tpot_ms) +
           " ms, " + figure(s.output_throughput) + " output tok/s";
  };
  std::vector<std::string> out;
  if (points.empty() && rate_points.empty()) {
    out.emplace_back("interrupted before any point was measured");
    return out;
  }
  out.emplace_back("interrupted; points measured:");
  // Closed-loop points come first, then rate points, each in the order given.
  for (const auto& p : points) {
    out.push_back(std::string(p.bisection ? "bisection" : "ladder") + " c=" + std::to_string(p.concurrency) + ": " +
                  figures(p));
  }
  for (const auto& r : rate_points) {
    out.push_back(std::string(r.point.bisection ? "rate bisection " : "rate ") + rate_text(r.rate) +
                  "/s: " + figures(r.point));
  }
  return out;
}

std::optional<std::string> resend_line(std::uint64_t resends) {
  if (resends == 0) return std::nullopt;
  if (resends == 1) {
    return "1 request was sent again on a fresh connection: the engine closed a kept-alive connection before "
           "answering it (its TTFT includes the first attempt)";
  }
  return std::to_string(resends) +
         " requests were sent again on a fresh connection: the engine closed a kept-alive connection before "
         "answering them (their TTFT includes the first attempt)";
}

namespace {

// Three significant digits, without an exponent from 100 on: 0.516, 51.2, 812.
std::string energy_figure(double x) {
  char buf[64];
  // From 100 up no decimals are printed, so %.3g never falls into exponent form: 1234 prints 1234,
  // not 1.23e+03; below that, 0.5163 prints 0.516.
  if (std::fabs(x) >= 100.0) {
    std::snprintf(buf, sizeof buf, "%.0f", x);
  } else {
    std::snprintf(buf, sizeof buf, "%.3g", x);
  }
  return buf;
}

}  // namespace

std::optional<std::string> energy_line(const measured::LadderPoint& point) {
  const auto figures = measured::energy_figures(point);
  if (!figures) return std::nullopt;
  const double joules = figures->energy.joules;
  const bool estimate = figures->energy.source == records::EnergySource::estimate;
  std::string line = std::string("energy ") + (estimate ? "about " : "");
  // From 1000 J on the total is shown in kJ with one decimal: 41300 J prints 41.3 kJ.
  line += joules >= 1000.0 ? fixed(joules / 1000.0, 1) + " kJ" : fixed(joules, 1) + " J";
  line += estimate ? " (estimated from the sampled power: no GPU energy counter)" : " (GPU energy counters)";
  std::vector<std::string> parts;
  if (figures->j_per_output_token) parts.push_back(energy_figure(*figures->j_per_output_token) + " J per output token");
  // This figure is absent when no request was good, since its divisor is then 0; the else branch
  // says so instead.
  if (figures->j_per_good_request) {
    std::string part = energy_figure(*figures->j_per_good_request) + " J per good request (" +
                       std::to_string(figures->good_requests) +
                       (figures->good_requests == 1 ? " good request" : " good requests");
    if (figures->good_requests_per_kj) part += ", " + energy_figure(*figures->good_requests_per_kj) + " per kJ";
    parts.push_back(part + ")");
  } else {
    parts.emplace_back("no request within the SLO's limits, so no energy per good request");
  }
  // The first part follows a colon, later ones a comma.
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? ": " : ", ") + parts[i];
  return line;
}

std::string unreachable_line(double since_s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", since_s);
  return std::string("engine unreachable since ") + buf + " s into the run";
}

bool out_of_reach(FailureCause cause) {
  return cause == FailureCause::connection_refused || cause == FailureCause::unreachable;
}

void OutageClock::finished(const records::RequestSample& sample, Clock::time_point started_at) {
  // Any HTTP status counts as an answer, an error status too, since only a running engine sends
  // one.
  const bool answered = sample.ok || sample.http_status.has_value();
  const bool unreachable = !sample.ok && sample.cause && out_of_reach(*sample.cause);
  // Failures of any other cause leave the clock untouched.
  if (!answered && !unreachable) return;
  std::lock_guard lock(mutex_);
  if (answered) {
    if (!last_answer_ || started_at > *last_answer_) last_answer_ = started_at;
    // An answer to a request started after the outage's start ends that outage.
    if (since_ && started_at > *since_) since_.reset();
    return;
  }
  // A refusal older than the latest answer says nothing about the engine now.
  if (last_answer_ && started_at < *last_answer_) return;
  // Keeps the earliest unrefuted start: refusals started at 8 s then 5 s give 5 s; an answer
  // started at 6 s clears it, and a refusal started at 4 s reported afterwards is ignored as older
  // than that answer.
  if (!since_ || started_at < *since_) since_ = started_at;
}

std::optional<Clock::time_point> OutageClock::since() const {
  // Reads under the same mutex that finished() takes, since completions arrive from many threads.
  std::lock_guard lock(mutex_);
  return since_;
}

}  // namespace bench::notes
