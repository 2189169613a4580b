/*
 * Renders one parsed benchmark run, or a list of runs compared against the first, as a fixed-width
 * plain-text report. text_report writes the run's header and result line, then the closed-loop
 * points sorted by concurrency, the repeats and KV figures, and the open-loop rate section. When
 * the run has per-point records it adds their totals and failure causes, then the timing, engine
 * and energy sections, and it ends with the headline columns. Every section appends to one shared
 * output string through append. Each table takes its columns from columns_in, so header_cells and
 * value_cells use the same widths. text_comparison walks the results of compare_runs, each later
 * run against runs[0], and follows each table with the energy comparison.
 */
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "report.hpp"

namespace report {
namespace {

// The attribute makes the compiler check the variadic arguments against the printf-style format
// string.
void append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a 1024-byte stack buffer first. vsnprintf returns the length the whole text needs,
// so only text of 1024 bytes or more takes the second pass. A negative return, which is a
// formatting error, appends nothing.
void append(std::string& out, const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<std::size_t>(n));
    return;
  }
  // The n + 1 bytes leave room for the terminating NUL that vsnprintf writes. For example, a
  // 1500-character line gets a 1501-byte string, and pop_back then drops the NUL before appending.
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  // The first vsnprintf consumed args, so the list must be started again before the second pass.
  va_start(args, format);
  std::vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  big.pop_back();
  out += big;
}

// Numbers go through format_figure and strings are used as they are. Any other alternative of the
// variant prints as "null".
std::string column_text(const ColumnValue& v) {
  if (const double* x = std::get_if<double>(&v)) return format_figure(*x);
  if (const std::string* s = std::get_if<std::string>(&v)) return *s;
  return "null";
}

// The headers of a section's columns, each right-aligned to its width.
void header_cells(std::string& out, const std::vector<const PointColumn*>& columns) {
  for (const PointColumn* c : columns) {
    // The precision equal to the header's size prints exactly that many bytes, so the header needs
    // no terminating NUL. The width right-aligns it in its column.
    append(out, " %*.*s", c->text.width, static_cast<int>(c->text.header.size()), c->text.header.data());
  }
}

// A point's values in a section's columns.
void value_cells(std::string& out, const std::vector<const PointColumn*>& columns, const PointView& view) {
  for (const PointColumn* c : columns) {
    const std::string text = text_value(*c, c->read(view));
    // Padded by characters, not bytes: a bound's "≤" is three bytes wide.
    const auto chars = static_cast<int>(std::count_if(
        text.begin(), text.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
    // Every byte not of the form 10xxxxxx starts a UTF-8 character. So "≤5" is four bytes but two
    // characters, and in a width-6 column it gets four spaces. Text wider than its column is
    // written whole and pushes the later cells right.
    out += ' ';
    if (chars < c->text.width) out.append(static_cast<std::size_t>(c->text.width - chars), ' ');
    out += text;
  }
}

// The open-loop points: asked and achieved rate, latencies, the schedule's lag and the SLO verdict.
void rate_section(std::string& out, const Run& run) {
  // A run with no rate points writes nothing, not even the heading.
  const auto points = run.rate_points();
  if (points.empty()) return;
  // a is null when there is no result line or no arrivals block. Each detail of the heading is
  // then left out, and so is the closing rate_slo_max line.
  const Arrivals* a = run.result && run.result->arrivals ? &*run.result->arrivals : nullptr;
  std::string how;
  if (a && a->process) how += ", " + *a->process + " arrivals";
  if (a && a->seconds) how += ", " + format_figure(*a->seconds) + " s each";
  if (a && a->max_in_flight) how += ", at most " + format_figure(*a->max_in_flight) + " in flight";
  append(out, "\n  rate points (open loop%s; req/s; ms)\n", how.c_str());
  const auto columns = columns_in(section::rates, View::text);
  // The rate and step cells lead each row with the same widths as these header cells, which keeps
  // the value columns aligned.
  append(out, "  %7s %-9s", "rate", "step");
  header_cells(out, columns);
  out += " SLO\n";
  // With no result line there is no SLO. Each point's verdict then comes from meets_slo with
  // nullopt.
  const std::optional<Slo> slo = run.result ? run.result->slo : std::nullopt;
  for (const Point& p : points) {
    const auto verdict = meets_slo(p.figures, slo);
    // Only the phase "rate bisection" is labelled bisection; every other phase prints as sweep.
    append(out, "  %7s %-9s", format_optional(p.rate).c_str(), p.phase == "rate bisection" ? "bisection" : "sweep");
    value_cells(out, columns, {&p, p.recorded});
    // The verdict is three-way: "-" when meets_slo gives no answer, otherwise meets or misses.
    append(out, " %s\n", !verdict ? "-" : *verdict ? "meets" : "misses");
    if (p.recorded) {
      // A drift note appears only for points that have records, and only when ttft_drift finds
      // something.
      if (const auto drift = ttft_drift(*p.recorded)) append(out, "          %s\n", drift_note(*drift).c_str());
    }
  }
  if (a) append(out, "  rate_slo_max %s req/s\n", format_optional(a->rate_slo_max, "null").c_str());
}

// Per point from the records: how late the harness read against the kernel's stamps.
void timing_section(std::string& out, const Run& run) {
  // Records without timing get no row. The whole section is skipped when none of them has timing.
  const auto order = records_in_order(run);
  if (std::none_of(order.begin(), order.end(), [](const PointRecords* r) { return r->timing.has_value(); })) return;
  out += "\n  harness timing per point (lag: when the harness processed a read, after the kernel stamped it; ms)\n";
  auto columns = columns_in(section::timing, View::text);
  // Records that predate the write lag keep the table they had.
  if (std::none_of(order.begin(), order.end(), [](const PointRecords* r) { return r->timing && r->timing->writes; })) {
    std::erase_if(columns, [](const PointColumn* c) { return c->group == Group::sends; });
  }
  append(out, "  %-9s %-9s", "point", "phase");
  header_cells(out, columns);
  out += "\n";
  for (const PointRecords* r : order) {
    if (!r->timing) continue;
    append(out, "  %-9s %-9s", record_label(*r).c_str(), r->phase.c_str());
    // These rows have no Point, so the columns read their values from the records alone.
    value_cells(out, columns, {nullptr, r});
    out += "\n";
    for (const std::string& note : timing_notes(*r->timing)) append(out, "          %s\n", note.c_str());
    if (const auto note = resend_note(r->resends)) append(out, "          %s\n", note->c_str());
  }
}

// What an engine without histograms tells of its own clock (llama.cpp): the
// TTFT split by its answers, request by request, its counters' times and the
// queue estimated from its waiting count.
std::vector<std::string> own_clock_lines(const EngineFigures& e) {
  // Yields at most two lines: one from the engine's answers and one joining its metric figures.
  // The result is empty when neither is present, and then the caller prints nothing.
  std::vector<std::string> lines;
  if (const auto& a = e.answers) {
    std::string line = "by its answers (" + std::to_string(a->requests) + " requests, ms): prompt p50 " +
                       format_figure(a->prompt_ms.p50) + " p99 " + format_figure(a->prompt_ms.p99) +
                       ", before the prompt p50 " + format_figure(a->outside_ms.p50) + " p99 " +
                       format_figure(a->outside_ms.p99);
    if (a->tpot_ms) line += ", engine TPOT p99 " + format_figure(a->tpot_ms->p99);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> parts;
  // The per-token figure is added in parentheses only when it exists. Example: "prefill 12 s (0.5
  // ms per prompt token)".
  if (e.prefill_seconds) {
    parts.push_back("prefill " + format_figure(*e.prefill_seconds) + " s" +
                    (e.prefill_ms_per_token ? " (" + format_figure(*e.prefill_ms_per_token) + " ms per prompt token)"
                                            : std::string()));
  }
  if (e.decode_seconds) {
    parts.push_back("decode " + format_figure(*e.decode_seconds) + " s" +
                    (e.decode_ms_per_token ? " (" + format_figure(*e.decode_ms_per_token) + " ms per generated token)"
                                           : std::string()));
  }
  if (e.seqs_per_decode) parts.push_back(format_figure(*e.seqs_per_decode) + " sequences per decode step");
  if (e.queue_estimate_ms)
    parts.push_back("queue ~" + format_figure(*e.queue_estimate_ms) + " ms (an estimate from waiting)");
  // The parts are joined by commas into a single line, for example "by its metrics: prefill 12 s,
  // decode 40 s".
  if (!parts.empty()) lines.push_back("by its metrics: " + join(parts, ", "));
  return lines;
}

// Per point from the records: the engine's own figures, its split of TTFT and the diagnosis lines.
void engine_section(std::string& out, const Run& run) {
  const auto order = records_in_order(run);
  if (std::none_of(order.begin(), order.end(), [](const PointRecords* r) { return r->engine.has_value(); })) return;
  out += "\n  engine per point (from its metrics; TTFT split by means in ms; running, waiting: mean/max; KV %)\n";
  const auto columns = columns_in(section::engine, View::text);
  append(out, "  %-9s %-9s", "point", "phase");
  header_cells(out, columns);
  out += "\n";
  // Diagnoses are collected during the table and printed after it, so the table rows stay
  // together.
  std::vector<std::pair<const PointRecords*, std::string>> diagnoses;
  for (const PointRecords* r : order) {
    if (!r->engine) continue;
    const EngineFigures& e = *r->engine;
    append(out, "  %-9s %-9s", record_label(*r).c_str(), r->phase.c_str());
    value_cells(out, columns, {nullptr, r});
    out += "\n";
    // A failed-scrape line appears only when at least one scrape failed. It shows the failures
    // over the total, e.g. "3 of 120".
    if (e.failed_scrapes > 0) {
      append(out, "          %llu of %llu scrapes of the metrics page failed\n",
             static_cast<unsigned long long>(e.failed_scrapes), static_cast<unsigned long long>(e.scrapes));
    }
    for (const std::string& line : own_clock_lines(e)) append(out, "          %s\n", line.c_str());
    if (e.diagnosis) diagnoses.emplace_back(r, *e.diagnosis);
  }
  // The heading is not written when no record had a diagnosis. The stable sort below orders by
  // point number and keeps the records' order among diagnoses of the same point.
  if (diagnoses.empty()) return;
  out += "  why the SLO broke:\n";
  // Measurement order: the first ladder point that missed, then the points either side of the limit.
  std::stable_sort(diagnoses.begin(), diagnoses.end(),
                   [](const auto& a, const auto& b) { return a.first->point < b.first->point; });
  for (const auto& [r, text] : diagnoses) append(out, "    %s\n", text.c_str());
}

// Per point from the records: the GPUs' energy and what it bought, then the
// cheapest point of each loop that met the SLO.
void energy_section(std::string& out, const Run& run) {
  // Each flag says whether that loop has any point with energy. The section, and each loop's
  // closing cheapest line, depend on them.
  const bool closed = has_energy(run, Loop::closed), rates = has_energy(run, Loop::rates);
  if (!closed && !rates) return;
  out += "\n  energy per point (the GPUs' energy over the point; good: requests within the SLO's per-request limits)\n";
  const auto columns = columns_in(section::energy, View::text);
  append(out, "  %-9s %-14s", "point", "phase");
  header_cells(out, columns);
  out += " SLO\n";
  const std::optional<Slo> slo = run.result ? run.result->slo : std::nullopt;
  // Closed-loop points come first, then rate points. Points with no energy figures get no row.
  for (const Loop loop : {Loop::closed, Loop::rates}) {
    for (const Point& p : loop_points(run, loop)) {
      if (energy_of(p) == nullptr) continue;
      const auto verdict = meets_slo(p.figures, slo);
      // A rate point is labelled by its rate ("r=…") and any other by its concurrency ("c=…").
      const std::string label = p.rate ? "r=" + format_optional(p.rate) : "c=" + std::to_string(p.concurrency);
      append(out, "  %-9s %-14s", label.c_str(), p.phase.c_str());
      value_cells(out, columns, {&p, p.recorded});
      // The cheapest marker comes from the point's own flag. It is printed after the verdict.
      append(out, " %s%s\n", !verdict ? "-" : *verdict ? "meets" : "misses", p.cheapest ? "  <- cheapest" : "");
    }
  }
  if (closed) append(out, "  cheapest concurrency meeting the SLO: %s\n", cheapest_text(run, Loop::closed).c_str());
  if (rates) append(out, "  cheapest rate meeting the SLO: %s\n", cheapest_text(run, Loop::rates).c_str());
}

}  // namespace

// Sections are appended in a fixed order into one string, which is returned whole. Sections
// without data are either skipped or replaced by a one-line note.
std::string text_report(const Run& run) {
  std::string out;
  append(out, "run %s", run.label.c_str());
  // The source is shown only when it differs from the label, to avoid repeating the same text.
  if (run.source != run.label) append(out, " (%s)", run.source.c_str());
  out += "\n";
  // Without a result line, only the number of point lines read is reported.
  if (!run.result) {
    append(out, "  no result line: the run did not finish (%zu point lines read)\n", run.point_lines.size());
  } else {
    const ResultLine& r = *run.result;
    // Missing optional fields print as "-".
    append(out, "  status %s   profile %s   objective %s   suite %s\n", r.status.c_str(),
           r.profile.value_or("-").c_str(), r.objective.value_or("-").c_str(), r.suite.value_or("-").c_str());
    append(out, "  bench_version %s\n", r.bench_version.c_str());
    if (r.disqualified_reason) append(out, "  disqualified: %s\n", r.disqualified_reason->c_str());
    if (r.truncated) append(out, "  ladder stopped early: %s\n", r.truncated->c_str());
    if (r.pruned) {
      // The rung is printed with %u. The bar value and the bound go through format_optional.
      append(out, "  pruned: the bar %s = %s was out of reach (bound %s) after rung %u", r.pruned->bar_metric.c_str(),
             format_optional(r.pruned->bar_value).c_str(), format_optional(r.pruned->bound).c_str(), r.pruned->rung);
      if (r.pruned->incumbent_benchmark_id) {
        append(out, "; incumbent %lld", static_cast<long long>(*r.pruned->incumbent_benchmark_id));
      }
      out += "\n";
    }
    if (!r.env_warnings.empty()) append(out, "  environment warnings: %s\n", join(r.env_warnings, ", ").c_str());
  }
  // The reasons are joined with semicolons. The line appears only when there is at least one
  // reason.
  if (const auto reasons = not_comparable_reasons(run); !reasons.empty()) {
    append(out, "  not comparable (its repeats give no noise band): %s\n", join(reasons, "; ").c_str());
  }

  // The sort is stable, so points at the same concurrency keep the order run.points() gave them.
  auto points = run.points();
  std::stable_sort(points.begin(), points.end(),
                   [](const Point& a, const Point& b) { return a.concurrency < b.concurrency; });
  if (points.empty()) {
    out += "\n  no points measured\n";
  } else {
    out += "\n  points by concurrency (ms; tok/s; req/s; W)\n";
    const auto columns = columns_in(section::closed, View::text);
    append(out, "  %5s %-9s", "conc", "phase");
    header_cells(out, columns);
    out += "\n";
    for (const Point& p : points) {
      append(out, "  %5u %-9s", p.concurrency, p.phase.c_str());
      value_cells(out, columns, {&p, p.recorded});
      out += "\n";
      if (p.early_ends) {
        // An early-end note is printed only when early_end_note returns non-empty text.
        if (const auto note = early_end_note(*p.early_ends); !note.empty()) append(out, "          %s\n", note.c_str());
      }
    }
  }

  if (run.result && run.result->repeats) {
    const Repeats& rep = *run.result->repeats;
    std::vector<std::string> values;
    // Each repeat value prints as "null" when absent. The cv is read from the result column
    // cv_primary.
    for (const auto& v : rep.values) values.push_back(format_optional(v, "null"));
    append(out, "\n  repeats of %s: %s   cv %s\n", rep.metric.value_or("(no objective)").c_str(),
           join(values, ", ").c_str(), format_optional(run.column("cv_primary")).c_str());
  }
  // The KV and VRAM line appears when either figure exists. A missing one prints through
  // format_optional.
  if (run.result && (run.result->kv_capacity || run.result->vram_peak_gb)) {
    append(out, "  kv_capacity %s requests (%s tokens)   vram peak %s GiB\n",
           format_optional(run.result->kv_capacity).c_str(), format_optional(run.result->kv_tokens).c_str(),
           format_optional(run.result->vram_peak_gb).c_str());
  }

  // The rate section depends only on the run's rate points, not on the records.
  rate_section(out, run);

  if (!run.records.empty()) {
    // Request and failure counts are summed over all point records in 64 bits before printing.
    std::uint64_t requests = 0, failed = 0;
    for (const PointRecords& p : run.records) {
      requests += p.requests;
      failed += p.failed;
    }
    append(out, "\n  records %s: %llu requests, %llu failed\n", run.records_source.value_or("").c_str(),
           static_cast<unsigned long long>(requests), static_cast<unsigned long long>(failed));
    for (const auto& [cause, count] : run.causes) {
      append(out, "    %-22s %llu\n", cause.c_str(), static_cast<unsigned long long>(count));
    }
    // The timing, engine and energy sections read the records, so they run only when the run has
    // records.
    timing_section(out, run);
    engine_section(out, run);
    energy_section(out, run);
  }

  if (run.result) {
    const ResultLine& r = *run.result;
    std::string slo = "-";
    // The SLO label stays "-" when no slo_version column exists. If the key repeats, the last
    // match wins.
    for (const auto& [key, value] : r.columns) {
      if (key == "slo_version") slo = column_text(value);
    }
    append(out, "\n  headline columns (SLO %s)\n", slo.c_str());
    append(out, "    %-22s %10s %-8s %-17s %s\n", "column", "value", "unit", "from", "meaning");
    // A column with no matching key prints "null". Name, unit and source are written with
    // precision so that each prints exactly its size.
    for (const ColumnInfo& info : columns_of({&run})) {
      std::string value = "null";
      for (const auto& [key, v] : r.columns) {
        if (key == info.name) value = column_text(v);
      }
      append(out, "    %-22.*s %10s %-8.*s %-17.*s %s\n", static_cast<int>(info.name.size()), info.name.data(),
             value.c_str(), static_cast<int>(info.unit.size()), info.unit.data(), static_cast<int>(info.from.size()),
             info.from.data(), column_meaning(info, r.slo).c_str());
    }
    // Pruning-role columns are listed only for pruned runs, and only those present in the result
    // line.
    if (r.pruned) {
      for (const ColumnInfo& info : result_columns()) {
        if (info.role != ColumnRole::pruning) continue;
        for (const auto& [key, v] : r.columns) {
          if (key == info.name) append(out, "    %-22s %10s\n", key.c_str(), column_text(v).c_str());
        }
      }
    }
  }
  return out;
}

namespace {

// The cheapest point of each loop that met the SLO, in both runs, with the
// relative difference of their energy per good request.
void energy_comparison(std::string& out, const Run& base, const Run& other) {
  // Each loop is skipped when neither run has energy for it. When only one has, the other shows
  // "none".
  for (const auto& [loop, what] : {std::pair{Loop::closed, "concurrency"}, std::pair{Loop::rates, "rate"}}) {
    if (!has_energy(base, loop) && !has_energy(other, loop)) continue;
    const auto a = cheapest_of(base, loop), b = cheapest_of(other, loop);
    append(out, "    cheapest %s meeting the SLO, J per good request: %s %s, %s %s", what, base.label.c_str(),
           a ? (a->label + " " + format_figure(a->j_per_good_request)).c_str() : "none", other.label.c_str(),
           b ? (b->label + " " + format_figure(b->j_per_good_request)).c_str() : "none");
    // The difference is relative to the base run, for example 2.0 J then 1.5 J gives -25.0%. It is
    // omitted when either side is missing or the base is zero.
    if (a && b && a->j_per_good_request != 0.0) {
      append(out, " (%+.1f%%)", (b->j_per_good_request - a->j_per_good_request) / a->j_per_good_request * 100.0);
    }
    out += "\n";
  }
}

}  // namespace

std::string text_comparison(const std::vector<Run>& runs) {
  std::string out;
  // Fewer than two runs give an empty string: there is nothing to compare.
  if (runs.size() < 2) return out;
  append(out, "comparison against %s (the first run); noise: |relative difference| <= %s x the larger cv_primary\n",
         runs[0].label.c_str(), format_figure(kNoiseFactor).c_str());
  for (const std::string& w : comparison_warnings(runs)) append(out, "  WARNING: %s\n", w.c_str());
  const auto comparisons = compare_runs(runs);
  for (std::size_t i = 0; i < comparisons.size(); ++i) {
    const Comparison& c = comparisons[i];  // runs[i + 1] against runs[0]
    // Three cases: a noise cv when both runs have one, "not comparable" when reasons were found,
    // otherwise unknown.
    std::string noise = "unknown (a run has no repeats)";
    if (c.noise_cv) {
      noise = format_figure(*c.noise_cv);
    } else if (!c.not_comparable.empty()) {
      noise = "none: not comparable";
    }
    append(out, "\n  %s vs %s   noise cv %s\n", c.other_label.c_str(), c.base_label.c_str(), noise.c_str());
    for (const std::string& why : c.not_comparable) append(out, "    NOT COMPARABLE %s\n", why.c_str());
    // Run labels are cut to 10 characters so that they fit the 10-wide value columns.
    append(out, "    %-22s %10s %10s %10s %9s  %s\n", "column", c.base_label.substr(0, 10).c_str(),
           c.other_label.substr(0, 10).c_str(), "diff", "rel", "");
    for (const ColumnDiff& d : c.diffs) {
      // Columns null in both runs are skipped entirely.
      if (!d.base && !d.other) continue;
      std::string rel = "-";
      if (d.relative) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%+.1f%%", *d.relative * 100.0);
        rel = buf;
      }
      std::string diff = d.absolute ? format_figure(*d.absolute) : "-";
      // Positive differences get an explicit "+". A zero difference stays unsigned.
      if (d.absolute && *d.absolute > 0) diff = "+" + diff;
      // The noise mark is printed with precision equal to its size, since it is a view rather than
      // a NUL-terminated string.
      append(out, "    %-22.*s %10s %10s %10s %9s  %.*s\n", static_cast<int>(d.column.size()), d.column.data(),
             format_optional(d.base, "null").c_str(), format_optional(d.other, "null").c_str(), diff.c_str(),
             rel.c_str(), static_cast<int>(noise_mark(d.noise).size()), noise_mark(d.noise).data());
    }
    energy_comparison(out, runs[0], runs[i + 1]);
  }
  return out;
}

}  // namespace report
