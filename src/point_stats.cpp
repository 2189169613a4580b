/*
 * Turns a point's request samples into its reported figures. reduce_point folds the successful
 * samples into latency lists, token and good-request counts, and divides them by the point's
 * duration. failure_breakdown sorts successful samples by how their stream ended and groups failed
 * ones by cause and text. from_schedule moves an open-loop sample's TTFT and end-to-end time by
 * its send lag, and rate_figures later takes the p99 of those lags. Every derived figure goes
 * through finite, so a zero duration yields absent rates, not infinities.
 */
#include "point_stats.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jsonval.hpp"

namespace bench::point_stats {

using records::FailureCause;
using records::PointSummary;
using records::RequestSample;

namespace {

// A figure that is finite, else absent (a rate over an absurd duration).
std::optional<double> finite(std::optional<double> x) {
  // Both NaN (0/0) and infinity (x/0) fail isfinite, so both become absent.
  if (x && std::isfinite(*x)) return x;
  return std::nullopt;
}

// Mean, median and p99 of one list into the summary's three members for it.
void set_stats(PointSummary& out, std::span<const double> values, records::SummaryFigure mean,
               records::SummaryFigure median, records::SummaryFigure p99) {
  // The summary members are passed as pointers to members, so one helper fills any of the four
  // latency families.
  out.*mean = finite(jsonval::mean(values));
  out.*median = finite(jsonval::percentile(values, 50.0));
  out.*p99 = finite(jsonval::percentile(values, 99.0));
}

}  // namespace

PointSummary reduce_point(std::span<const RequestSample> samples, std::uint32_t num_prompts, double duration_s) {
  std::vector<double> ttft;
  std::vector<double> tpot;
  std::vector<double> e2el;
  std::vector<double> itl;
  std::uint64_t completed = 0;
  std::uint64_t tokens = 0;
  std::uint64_t good = 0;
  for (const auto& s : samples) {
    // Failed samples add nothing here, so throughput and goodput count successful requests only.
    if (!s.ok) continue;
    ++completed;
    tokens += s.output_tokens;
    if (s.ttft_ms) ttft.push_back(*s.ttft_ms);
    if (s.tpot_ms) tpot.push_back(*s.tpot_ms);
    if (s.e2el_ms) e2el.push_back(*s.e2el_ms);
    // Every sample's token gaps are pooled into one list, so a long answer weighs more in the ITL
    // figures than a short one.
    itl.insert(itl.end(), s.itl_ms.begin(), s.itl_ms.end());
    // A sample missing either TTFT or TPOT is never good.
    if (s.ttft_ms && *s.ttft_ms <= kGoodTtftMs && s.tpot_ms && *s.tpot_ms <= kGoodTpotMs) ++good;
  }
  PointSummary out;
  set_stats(out, ttft, &PointSummary::mean_ttft_ms, &PointSummary::median_ttft_ms, &PointSummary::p99_ttft_ms);
  set_stats(out, itl, &PointSummary::mean_itl_ms, &PointSummary::median_itl_ms, &PointSummary::p99_itl_ms);
  set_stats(out, tpot, &PointSummary::mean_tpot_ms, &PointSummary::median_tpot_ms, &PointSummary::p99_tpot_ms);
  set_stats(out, e2el, &PointSummary::mean_e2el_ms, &PointSummary::median_e2el_ms, &PointSummary::p99_e2el_ms);
  const double d = duration_s;
  out.completed = completed;
  out.num_prompts = num_prompts;
  // Only the reported duration is rounded; the rates below divide by the unrounded value.
  out.duration_s = finite(jsonval::round_dp(d, 2));
  out.output_throughput = finite(static_cast<double>(tokens) / d);
  out.total_token_throughput = finite(static_cast<double>(tokens) / d);
  out.request_throughput = finite(static_cast<double>(completed) / d);
  out.request_goodput = finite(static_cast<double>(good) / d);
  out.total_output_tokens = tokens;
  out.good_requests = good;
  return out;
}

records::FailureBreakdown failure_breakdown(std::span<const RequestSample> samples, std::size_t max_listed) {
  std::vector<records::FailureCount> groups;
  std::unordered_map<std::string, std::size_t> index;  // cause and text -> group
  std::string key;
  records::FailureBreakdown out;
  for (const auto& s : samples) {
    if (s.ok) {
      if (s.stream_end == records::StreamEnd::cut) out.cut.add(s.output_tokens, s.max_tokens);
      if (s.stream_end == records::StreamEnd::silence) out.silent.add(s.output_tokens, s.max_tokens);
      if (s.stream_end == records::StreamEnd::error) {
        // Only the first errored sample's body is kept; if that one had none, no text is kept.
        if (out.engine_error.count == 0 && s.error_body) out.engine_error_text = *s.error_body;
        out.engine_error.add(s.output_tokens, s.max_tokens);
      }
      // A clean end short of the ask (unknown asks are 0, so never short).
      if (s.stream_end == records::StreamEnd::complete && s.output_tokens < s.max_tokens) {
        out.ended_early.add(s.output_tokens, s.max_tokens);
      }
      continue;
    }
    const auto cause = s.cause.value_or(FailureCause::other);
    const std::string_view text = s.cause ? std::string_view(s.cause_text) : std::string_view("unknown");
    // The key is the cause's byte followed by its text, so the same text under two causes makes
    // two groups; reusing the string avoids a new allocation per sample.
    key.assign(1, static_cast<char>(cause));
    key.append(text);
    // The new group's index is stored only when the key is new; a repeat key finds the existing
    // group.
    const auto [it, fresh] = index.try_emplace(key, groups.size());
    if (fresh) groups.push_back({cause, std::string(text), 0});
    ++groups[it->second].count;
  }
  // Stable: equal counts keep the order in which they first occurred.
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
  // With max_listed 8 and 10 groups, the counts of the two least frequent groups are summed into
  // other_causes.
  for (auto& g : groups) {
    if (out.causes.size() < max_listed) {
      out.causes.push_back(std::move(g));
    } else {
      out.other_causes += g.count;
    }
  }
  return out;
}

void from_schedule(RequestSample& sample, double lag_ms) {
  sample.send_lag_ms = lag_ms;
  // The send-based copies are taken before the lag is added: a TTFT of 120 ms with a 30 ms lag
  // keeps 120 as ttft_send_ms and becomes 150.
  if (sample.ttft_ms && std::isfinite(*sample.ttft_ms)) {
    sample.ttft_send_ms = sample.ttft_ms;
    *sample.ttft_ms += lag_ms;
  }
  if (sample.e2el_ms) {
    sample.e2el_send_ms = sample.e2el_ms;
    *sample.e2el_ms += lag_ms;
  }
}

records::RateFigures rate_figures(const Sends& sends, std::span<const RequestSample> samples) {
  records::RateFigures rate;
  rate.sent = sends.sent;
  rate.cap_waits = sends.cap_waits;
  rate.peak_in_flight = sends.peak_in_flight;
  // Eleven sends over 5 s give 10 gaps, so the achieved rate is 2 requests/s.
  if (sends.sent >= 2 && sends.first_to_last_s && *sends.first_to_last_s > 0) {
    rate.achieved_rate = finite(static_cast<double>(sends.sent - 1) / *sends.first_to_last_s);
  }
  std::vector<double> lags;
  lags.reserve(samples.size());
  for (const auto& s : samples) {
    // Only samples that from_schedule gave a lag enter the percentile.
    if (s.send_lag_ms) lags.push_back(*s.send_lag_ms);
  }
  rate.schedule_lag_p99_ms = finite(jsonval::percentile(lags, 99.0));
  return rate;
}

}  // namespace bench::point_stats
