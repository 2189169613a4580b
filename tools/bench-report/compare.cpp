/*
 * Turns benchmark runs into the figures and notes of a comparison report. A fixed column table
 * supplies names, units and meanings, and columns_of picks the ones a comparison shows. The
 * formatting helpers render figures, shares and notes on early ends, timing, resends and TTFT
 * drift. compare_runs holds the first run as the base and pairs it with each later run through
 * compare_pair. compare_pair first gathers the reasons either run cannot be compared, then takes a
 * noise scale from cv_primary and judges each column difference against it.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "report.hpp"

namespace report {

// The table is built once, on the first call, and its order is the order columns appear in a
// comparison. The last field, where given, is the column's role, which columns_of uses to decide
// what is shown; {ttft} and {itl} in a meaning are filled in by column_meaning.
const std::vector<ColumnInfo>& result_columns() {
  using enum ColumnRole;
  static const std::vector<ColumnInfo> columns = {
      {"ttft_ms", "ms", "mean time to first token", "c = 1 point", false},
      {"ttft_p50_ms", "ms", "median time to first token", "c = 1 point", false},
      {"ttft_p99_ms", "ms", "99th-percentile time to first token", "c = 1 point", false},
      {"itl_p50_ms", "ms", "median inter-token latency", "c = 1 point", false},
      {"itl_p99_ms", "ms", "99th-percentile inter-token latency", "c = 1 point", false},
      {"e2e_p50_ms", "ms", "median end-to-end latency", "c = 1 point", false},
      {"e2e_p99_ms", "ms", "99th-percentile end-to-end latency", "c = 1 point", false},
      {"tokens_per_sec_single", "tok/s", "one stream's speed (1000 / mean TPOT)", "c = 1 point", true},
      {"tokens_per_sec_multi", "tok/s", "peak output throughput", "saturation point", true},
      {"goodput_rps", "req/s", "good requests per second (TTFT <= {ttft}, TPOT <= {itl})", "goodput point", true},
      {"goodput_concurrency", "streams", "the goodput point's concurrency", "goodput point", true},
      {"c_slo_max", "streams", "highest concurrency with p99 TTFT <= {ttft} and p99 TPOT <= {itl}", "all points", true},
      {"avg_power_w", "W", "mean GPU power", "saturation point", false},
      {"max_power_w", "W", "highest GPU power seen", "all points", false},
      {"vram_peak_gb", "GiB", "highest GPU memory in use", "whole run", false},
      {"kv_capacity", "requests", "full-context requests that fit in the KV cache", "capacity phase", true},
      {"cv_primary", "ratio", "spread (sd / mean) of the primary metric over the repeats", "repeat point", false},
      {"error_rate_max", "ratio", "highest share of a point's prompts without output", "all points", false},
      {"completion_integrity", "ratio", "completed requests / prompts", "all points", true},
      {"rate_slo_max_rps", "req/s", "highest asked request rate with p99 TTFT <= {ttft} and p99 TPOT <= {itl}",
       "rate points", true, open_loop},
      {"slo_version", "", "the SLO the points were judged by", "the suite", false, heading},
      {"incumbent_benchmark_id", "", "the incumbent whose bar was out of reach", "pruning", false, pruning},
      {"pruned_bar_metric", "", "the column the bar is on", "pruning", false, pruning},
      {"pruned_bar_value", "", "the incumbent's value of that column", "pruning", false, pruning},
      {"pruned_rung", "", "the rung after which the run was pruned", "pruning", false, pruning},
  };
  return columns;
}

// Headline columns are kept whether or not any run carries them, and open_loop columns only when
// at least one of the runs has them. Heading, pruning and any other role never appear. The output
// keeps the table's order.
std::vector<ColumnInfo> columns_of(const std::vector<const Run*>& runs) {
  std::vector<ColumnInfo> out;
  for (const ColumnInfo& c : result_columns()) {
    const bool carried = std::any_of(runs.begin(), runs.end(), [&](const Run* run) { return run->has_column(c.name); });
    if (c.role == ColumnRole::headline || (c.role == ColumnRole::open_loop && carried)) out.push_back(c);
  }
  return out;
}

// Only the first occurrence of each mark is replaced. With no SLO, or an SLO lacking that limit,
// the fallback phrase goes in instead, so the text never shows a raw mark. An SLO with ttft_ms
// 2000 turns "TTFT <= {ttft}" into "TTFT <= 2000 ms".
std::string column_meaning(const ColumnInfo& info, const std::optional<Slo>& slo) {
  const auto limit = [](const std::optional<double>& ms, std::string_view absent) {
    return ms ? format_figure(*ms) + " ms" : std::string(absent);
  };
  std::string out(info.meaning);
  for (const auto& [mark, value] :
       {std::pair{std::string_view("{ttft}"), limit(slo ? slo->ttft_ms : std::nullopt, "the SLO's TTFT limit")},
        std::pair{std::string_view("{itl}"), limit(slo ? slo->itl_ms : std::nullopt, "the SLO's TPOT limit")}}) {
    if (const auto at = out.find(mark); at != std::string::npos) out.replace(at, mark.size(), value);
  }
  return out;
}

// Below 100 a figure gets three significant digits, and from 100 up it gets one decimal; trailing
// zeros and a bare point are then stripped. For 0.01234, floor(log10) is -2, giving 4 decimals and
// "0.0123". 12.5 gets 1 decimal, 5.0 prints "5", and 1234.56 prints "1234.6". Non-finite values
// print "-".
std::string format_figure(double x) {
  if (!std::isfinite(x)) return "-";
  if (x == 0.0) return "0";
  const double a = std::fabs(x);
  int decimals = 1;
  // The clamp keeps the precision between 0 and 15 decimals for very small magnitudes.
  if (a < 100.0) decimals = std::clamp(2 - static_cast<int>(std::floor(std::log10(a))), 0, 15);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  std::string s = buf;
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  // A tiny negative value rounded to 15 decimals strips down to "-0", which is shown as "0".
  if (s == "-0") s = "0";
  return s;
}

std::string format_optional(const std::optional<double>& x, std::string_view absent) {
  return x ? format_figure(*x) : std::string(absent);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  // The separator goes only between items, so an empty list gives an empty string.
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? std::string(sep) : "") + items[i];
  return out;
}

// Not applicable maps to an empty string, so such a diff carries no mark at all.
std::string_view noise_mark(Noise noise) {
  switch (noise) {
    case Noise::within: return "~ within noise";
    case Noise::beyond: return "real";
    case Noise::unknown: return "? noise unknown";
    case Noise::not_applicable: return "";
    case Noise::not_comparable: return "x not comparable";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

// The missing token and share figures are divided by the early count, so they are treated as
// totals over the early streams. For example, 4 early streams with 40 missing tokens and a missing
// share of 0.8 read "10 tokens (20%) short". No early ends gives an empty note.
std::string early_end_note(const EarlyEnds& ends) {
  if (ends.early == 0) return {};
  const double n = static_cast<double>(ends.early);
  char share[32];
  std::snprintf(share, sizeof share, "%.0f%%", 100.0 * ends.missing_share / n);
  return std::to_string(ends.early) + " of " + std::to_string(ends.complete) +
         " complete streams ended before max_tokens, on average " + format_figure(ends.missing_tokens / n) +
         " tokens (" + share + ") short: the engine likely ignores min_tokens/ignore_eos";
}

// Each repeat-phase point whose completed count is absent or below its prompt count is a failure.
// The other checks read the run's result and its columns.
std::vector<std::string> not_comparable_reasons(const Run& run) {
  std::vector<std::string> out;
  std::size_t repeats = 0;
  std::vector<std::string> failed;
  for (const PointLine& p : run.point_lines) {
    if (p.phase != "repeat") continue;
    ++repeats;
    const auto completed = figure(p.summary, "completed");
    // An absent completed figure counts as a failure and is shown as "none".
    if (!completed || *completed < p.num_prompts) {
      failed.push_back(format_optional(completed, "none") + " of " + std::to_string(p.num_prompts));
    }
  }
  if (!failed.empty()) {
    out.push_back(std::to_string(failed.size()) + " of " + std::to_string(repeats) +
                  " repeat points failed requests (completed " + join(failed, ", ") + ")");
  }
  // Without a result, only the repeat-point reason can be given.
  if (!run.result) return out;
  // A plateau or a dominated bound ends the ladder by design; anything else means it broke.
  if (const auto& t = run.result->truncated; t && *t != "plateau" && *t != "dominated") {
    out.push_back("the ladder stopped early (truncated " + *t + ")");
  }
  std::vector<std::string> lost;
  if (const auto rate = run.column("error_rate_max"); rate && *rate > 0.0) {
    lost.push_back("error_rate_max " + format_figure(*rate));
  }
  if (const auto integrity = run.column("completion_integrity"); integrity && *integrity < 1.0) {
    lost.push_back("completion_integrity " + format_figure(*integrity));
  }
  if (!lost.empty()) {
    out.push_back("points failed requests (" + join(lost, ", ") + ")");
  }
  return out;
}

// A share of 0.125 prints "12.5%", and an absent share prints "-".
std::string format_share(const std::optional<double>& share) {
  return share ? format_figure(*share * 100.0) + "%" : std::string("-");
}

// Each note is added only when its figure is present and exceeds its threshold, so absent figures
// give no note.
std::vector<std::string> timing_notes(const Timing& t) {
  std::vector<std::string> out;
  if (t.lag_p99_ms && *t.lag_p99_ms > kLagNoteMs) {
    std::string note = "harness lag p99 " + format_figure(*t.lag_p99_ms) + " ms (over " + format_figure(kLagNoteMs) +
                       " ms): the harness read its sockets late; arrival times come from the kernel's stamps and do "
                       "not carry that delay";
    // The share of unstamped reads is mentioned only when at least one read had no kernel stamp.
    if (t.unstamped_reads > 0) note += " (except on the " + format_share(t.unstamped_share) + " of reads without one)";
    out.push_back(note + ", but a late read gathers more pieces, which share one arrival time");
  }
  if (t.coalesced_share && *t.coalesced_share > kCoalescedNoteShare) {
    out.push_back(format_share(t.coalesced_share) + " of pieces arrived in one read with an earlier piece (over " +
                  format_share(kCoalescedNoteShare) +
                  "): pieces read together share one arrival time, so their ITL gaps come from the reads, not from "
                  "the engine");
  }
  if (t.write_lag_p99_ms && *t.write_lag_p99_ms > kLagNoteMs) {
    out.push_back("harness write lag p99 " + format_figure(*t.write_lag_p99_ms) + " ms (over " +
                  format_figure(kLagNoteMs) +
                  " ms): requests left the harness late; TTFT counts from each request's start, so up to that much "
                  "of it is the harness's own time before the engine had the request");
  }
  return out;
}

// No note when the count is absent or zero; the wording switches between singular and plural.
std::optional<std::string> resend_note(std::optional<std::uint64_t> resends) {
  if (!resends || *resends == 0) return std::nullopt;
  return std::to_string(*resends) + (*resends == 1 ? " request was" : " requests were") +
         " sent again on a fresh connection: the engine closed a kept-alive connection before answering (TTFT "
         "includes the first attempt)";
}

// The answer is unknown unless the SLO has both limits and the figures have both p99 values. Both
// limits are inclusive.
std::optional<bool> meets_slo(const Figures& figures, const std::optional<Slo>& slo) {
  if (!slo || !slo->ttft_ms || !slo->itl_ms) return std::nullopt;
  const auto ttft = figure(figures, "p99_ttft_ms");
  const auto tpot = figure(figures, "p99_tpot_ms");
  if (!ttft || !tpot) return std::nullopt;
  return *ttft <= *slo->ttft_ms && *tpot <= *slo->itl_ms;
}

namespace {

// Takes its own copy because nth_element reorders it, and the vector must not be empty. For an
// even size, the lower middle is the largest element left of mid. For [4,1,3,2], mid is 2, upper
// is 3, the largest of the left part is 2, and the median is 2.5.
double median(std::vector<double> values) {
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  const double upper = values[mid];
  if (values.size() % 2 == 1) return upper;
  return (*std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid)) + upper) / 2.0;
}

}  // namespace

// Ten records guarantee at least two per fifth. With 23 records, fifth is 4, so records 0–3 and
// 19–22 are compared and the middle 15 are ignored.
std::optional<Drift> ttft_drift(const PointRecords& records) {
  const auto& s = records.scheduled;  // sorted by scheduled instant
  if (s.size() < 10) return std::nullopt;
  const std::size_t fifth = s.size() / 5;
  std::vector<double> first, last;
  for (std::size_t i = 0; i < fifth; ++i) {
    first.push_back(s[i].ttft_ms);
    last.push_back(s[s.size() - fifth + i].ttft_ms);
  }
  return Drift{median(std::move(first)), median(std::move(last))};
}

// The growing-queue remark appears only when the last fifth's median is more than twice the
// first's.
std::string drift_note(const Drift& d) {
  std::string note = "TTFT from the schedule: median " + format_figure(d.first_p50_ms) +
                     " ms for the requests due in the first fifth of the point, " + format_figure(d.last_p50_ms) +
                     " ms in the last";
  // A queue that grows without bound shows as a TTFT that keeps rising during the point.
  if (d.last_p50_ms > 2.0 * d.first_p50_ms)
    note += ": it kept growing, requests arrived faster than the engine served them";
  return note;
}

// Points without a rate come first, ordered by concurrency, followed by rate points in rising
// rate. The stable sort keeps the input order on ties.
std::vector<const PointRecords*> records_in_order(const Run& run) {
  std::vector<const PointRecords*> out;
  for (const PointRecords& r : run.records) out.push_back(&r);
  std::stable_sort(out.begin(), out.end(), [](const PointRecords* a, const PointRecords* b) {
    const bool a_rate = a->rate.has_value(), b_rate = b->rate.has_value();
    // With differing kinds, a comes first exactly when b has a rate, that is, when a has none.
    if (a_rate != b_rate) return b_rate;
    if (a_rate) return *a->rate < *b->rate;
    return a->concurrency < b->concurrency;
  });
  return out;
}

std::string record_label(const PointRecords& records) {
  if (records.rate) return "r=" + format_figure(*records.rate);
  return "c=" + std::to_string(records.concurrency);
}

// Rate points keep the order the run returns them in; concurrency points are stably sorted by
// concurrency.
std::vector<Point> loop_points(const Run& run, Loop loop) {
  if (loop == Loop::rates) return run.rate_points();
  auto points = run.points();
  std::stable_sort(points.begin(), points.end(),
                   [](const Point& a, const Point& b) { return a.concurrency < b.concurrency; });
  return points;
}

bool has_energy(const Run& run, Loop loop) {
  const auto points = loop_points(run, loop);
  return std::any_of(points.begin(), points.end(), [](const Point& p) { return energy_of(p) != nullptr; });
}

// Picks the first point, in loop order, flagged cheapest that also has an energy per good request.
std::optional<Cheapest> cheapest_of(const Run& run, Loop loop) {
  for (const Point& p : loop_points(run, loop)) {
    const Energy* energy = energy_of(p);
    if (!p.cheapest || energy == nullptr || !energy->j_per_good_request) continue;
    std::string label = p.rate ? "r=" + format_optional(p.rate) + " req/s" : "c=" + std::to_string(p.concurrency);
    return Cheapest{std::move(label), p.phase, *energy->j_per_good_request};
  }
  return std::nullopt;
}

// When there is no cheapest point, the wording says why: either the run names no SLO, or no
// SLO-meeting point has energy figures.
std::string cheapest_text(const Run& run, Loop loop) {
  if (const auto c = cheapest_of(run, loop)) {
    return c->label + " (" + c->phase + "), " + format_figure(c->j_per_good_request) + " J per good request";
  }
  return run.result && run.result->slo ? "none (no point that met the SLO has an energy per good request)"
                                       : "none (the run names no SLO to judge its points by)";
}

// Both runs are checked, so a fault in either one marks every column not comparable.
Comparison compare_pair(const Run& base, const Run& other) {
  Comparison c{base.label, other.label, std::nullopt, {}, {}};
  for (const Run* run : {&base, &other}) {
    const auto reasons = not_comparable_reasons(*run);
    if (reasons.empty()) continue;
    c.not_comparable.push_back(run->label + ": " + join(reasons, "; "));
  }
  const auto cv_a = base.column("cv_primary");
  const auto cv_b = other.column("cv_primary");
  // The noise scale exists only when both runs report cv_primary and neither has a reason against
  // comparison; the larger spread is used.
  if (cv_a && cv_b && c.not_comparable.empty()) c.noise_cv = std::max(std::fabs(*cv_a), std::fabs(*cv_b));
  for (const ColumnInfo& info : columns_of({&base, &other})) {
    ColumnDiff d{info.name, base.column(info.name), other.column(info.name), {}, {}, Noise::not_applicable};
    if (d.base && d.other) {
      d.absolute = *d.other - *d.base;
      // Dividing by |base| keeps the sign of the change. A base of 100 and an other of 90 give an
      // absolute of -10 and a relative of -0.1. With a zero base, the relative stays unset.
      if (*d.base != 0.0) d.relative = *d.absolute / std::fabs(*d.base);
      // cv_primary itself, and any column missing from either run, keeps not_applicable.
      if (info.name != "cv_primary") {
        if (!c.not_comparable.empty()) {
          d.noise = Noise::not_comparable;
        } else if (!c.noise_cv) {
          d.noise = Noise::unknown;
        } else if (*d.absolute == 0.0) {
          d.noise = Noise::within;
        } else if (d.relative) {
          // A change counts as within noise when its relative size is at most kNoiseFactor times
          // the noise scale.
          d.noise = std::fabs(*d.relative) <= kNoiseFactor * *c.noise_cv ? Noise::within : Noise::beyond;
        } else {
          d.noise = Noise::unknown;  // from 0 to something: no relative size to judge
        }
      }
    }
    c.diffs.push_back(d);
  }
  return c;
}

// The first run is the base for every pair; fewer than two runs give no comparisons.
std::vector<Comparison> compare_runs(const std::vector<Run>& runs) {
  std::vector<Comparison> out;
  for (std::size_t i = 1; i < runs.size(); ++i) out.push_back(compare_pair(runs[0], runs[i]));
  return out;
}

// A suite mismatch takes precedence, and bench_version is compared only when the suites match.
// Runs without a result fall back to placeholders, so two such runs compare as equal.
std::vector<std::string> comparison_warnings(const std::vector<Run>& runs) {
  std::vector<std::string> out;
  if (runs.size() < 2) return out;
  const auto version = [](const Run& r) { return r.result ? r.result->bench_version : std::string("(no result)"); };
  const auto suite = [](const Run& r) {
    return r.result && r.result->suite ? *r.result->suite : std::string("(unknown)");
  };
  for (std::size_t i = 1; i < runs.size(); ++i) {
    if (suite(runs[i]) != suite(runs[0])) {
      out.push_back("different suites: " + runs[0].label + " ran " + suite(runs[0]) + ", " + runs[i].label + " ran " +
                    suite(runs[i]) + "; the figures are not comparable");
    } else if (version(runs[i]) != version(runs[0])) {
      out.push_back("different bench_version (suite, profile, output-length policy or corpus): " + runs[0].label +
                    " has " + version(runs[0]) + ", " + runs[i].label + " has " + version(runs[i]) +
                    "; the figures are not comparable like for like");
    }
  }
  return out;
}

}  // namespace report
