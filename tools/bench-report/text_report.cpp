#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "report.hpp"

namespace report {
namespace {

void append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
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
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  big.pop_back();
  out += big;
}

std::string fig(const Figures& f, std::string_view name) { return format_optional(figure(f, name)); }

std::string column_text(const ColumnValue& v) {
  if (const double* x = std::get_if<double>(&v)) return format_figure(*x);
  if (const std::string* s = std::get_if<std::string>(&v)) return *s;
  return "null";
}

}  // namespace

std::string text_report(const Run& run) {
  std::string out;
  append(out, "run %s", run.label.c_str());
  if (run.source != run.label) append(out, " (%s)", run.source.c_str());
  out += "\n";
  if (!run.result) {
    append(out, "  no result line: the run did not finish (%zu point lines read)\n", run.point_lines.size());
  } else {
    const ResultLine& r = *run.result;
    append(out, "  status %s   profile %s   objective %s   suite %s\n", r.status.c_str(),
           r.profile.value_or("-").c_str(), r.objective.value_or("-").c_str(), r.suite.value_or("-").c_str());
    append(out, "  bench_version %s\n", r.bench_version.c_str());
    if (r.disqualified_reason) append(out, "  disqualified: %s\n", r.disqualified_reason->c_str());
    if (r.truncated) append(out, "  ladder stopped early: %s\n", r.truncated->c_str());
    if (r.pruned) {
      append(out, "  pruned: the bar %s = %s was out of reach (bound %s) after rung %u", r.pruned->bar_metric.c_str(),
             format_optional(r.pruned->bar_value).c_str(), format_optional(r.pruned->bound).c_str(), r.pruned->rung);
      if (r.pruned->incumbent_benchmark_id) {
        append(out, "; incumbent %lld", static_cast<long long>(*r.pruned->incumbent_benchmark_id));
      }
      out += "\n";
    }
    if (!r.env_warnings.empty()) append(out, "  environment warnings: %s\n", join(r.env_warnings, ", ").c_str());
  }
  if (const auto reasons = not_comparable_reasons(run); !reasons.empty()) {
    append(out, "  not comparable (its repeats give no noise band): %s\n", join(reasons, "; ").c_str());
  }

  auto points = run.points();
  std::stable_sort(points.begin(), points.end(),
                   [](const Point& a, const Point& b) { return a.concurrency < b.concurrency; });
  if (points.empty()) {
    out += "\n  no points measured\n";
  } else {
    out += "\n  points by concurrency (ms; tok/s; req/s; W)\n";
    append(out, "  %5s %-9s %7s %7s %9s %9s %9s %9s %9s %9s %9s %8s\n", "conc", "phase", "prompts", "done", "ttft_p50",
           "ttft_p99", "tpot_p99", "itl_p50", "itl_p99", "tok/s", "goodput", "power");
    for (const Point& p : points) {
      append(out, "  %5u %-9s %7u %7s %9s %9s %9s %9s %9s %9s %9s %8s\n", p.concurrency, p.phase.c_str(), p.num_prompts,
             fig(p.figures, "completed").c_str(), fig(p.figures, "median_ttft_ms").c_str(),
             fig(p.figures, "p99_ttft_ms").c_str(), fig(p.figures, "p99_tpot_ms").c_str(),
             fig(p.figures, "median_itl_ms").c_str(), fig(p.figures, "p99_itl_ms").c_str(),
             fig(p.figures, "output_throughput").c_str(), fig(p.figures, "request_goodput").c_str(),
             format_optional(p.avg_w).c_str());
      if (p.early_ends) {
        if (const auto note = early_end_note(*p.early_ends); !note.empty()) append(out, "          %s\n", note.c_str());
      }
    }
  }

  if (run.result && run.result->repeats) {
    const Repeats& rep = *run.result->repeats;
    std::vector<std::string> values;
    for (const auto& v : rep.values) values.push_back(format_optional(v, "null"));
    append(out, "\n  repeats of %s: %s   cv %s\n", rep.metric.value_or("(no objective)").c_str(),
           join(values, ", ").c_str(), format_optional(run.column("cv_primary")).c_str());
  }
  if (run.result && (run.result->kv_capacity || run.result->vram_peak_gb)) {
    append(out, "  kv_capacity %s requests (%s tokens)   vram peak %s GiB\n",
           format_optional(run.result->kv_capacity).c_str(), format_optional(run.result->kv_tokens).c_str(),
           format_optional(run.result->vram_peak_gb).c_str());
  }

  if (!run.records.empty()) {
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
  }

  if (run.result) {
    const ResultLine& r = *run.result;
    std::string slo = "-";
    for (const auto& [key, value] : r.columns) {
      if (key == "slo_version") slo = column_text(value);
    }
    append(out, "\n  headline columns (SLO %s)\n", slo.c_str());
    append(out, "    %-22s %10s %-8s %-17s %s\n", "column", "value", "unit", "from", "meaning");
    for (const ColumnInfo& info : headline_columns()) {
      std::string value = "null";
      for (const auto& [key, v] : r.columns) {
        if (key == info.name) value = column_text(v);
      }
      append(out, "    %-22.*s %10s %-8.*s %-17.*s %s\n", static_cast<int>(info.name.size()), info.name.data(),
             value.c_str(), static_cast<int>(info.unit.size()), info.unit.data(), static_cast<int>(info.from.size()),
             info.from.data(), column_meaning(info, r.slo).c_str());
    }
    if (r.pruned) {
      for (const auto& [key, v] : r.columns) {
        if (key.starts_with("pruned_") || key == "incumbent_benchmark_id") {
          append(out, "    %-22s %10s\n", key.c_str(), column_text(v).c_str());
        }
      }
    }
  }
  return out;
}

std::string text_comparison(const std::vector<Run>& runs) {
  std::string out;
  if (runs.size() < 2) return out;
  append(out, "comparison against %s (the first run); noise: |relative difference| <= %s x the larger cv_primary\n",
         runs[0].label.c_str(), format_figure(kNoiseFactor).c_str());
  for (const std::string& w : comparison_warnings(runs)) append(out, "  WARNING: %s\n", w.c_str());
  for (const Comparison& c : compare_runs(runs)) {
    std::string noise = "unknown (a run has no repeats)";
    if (c.noise_cv) {
      noise = format_figure(*c.noise_cv);
    } else if (!c.not_comparable.empty()) {
      noise = "none: not comparable";
    }
    append(out, "\n  %s vs %s   noise cv %s\n", c.other_label.c_str(), c.base_label.c_str(), noise.c_str());
    for (const std::string& why : c.not_comparable) append(out, "    NOT COMPARABLE %s\n", why.c_str());
    append(out, "    %-22s %10s %10s %10s %9s  %s\n", "column", c.base_label.substr(0, 10).c_str(),
           c.other_label.substr(0, 10).c_str(), "diff", "rel", "");
    for (const ColumnDiff& d : c.diffs) {
      if (!d.base && !d.other) continue;
      std::string rel = "-";
      if (d.relative) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%+.1f%%", *d.relative * 100.0);
        rel = buf;
      }
      std::string diff = d.absolute ? format_figure(*d.absolute) : "-";
      if (d.absolute && *d.absolute > 0) diff = "+" + diff;
      append(out, "    %-22.*s %10s %10s %10s %9s  %.*s\n", static_cast<int>(d.column.size()), d.column.data(),
             format_optional(d.base, "null").c_str(), format_optional(d.other, "null").c_str(), diff.c_str(),
             rel.c_str(), static_cast<int>(noise_mark(d.noise).size()), noise_mark(d.noise).data());
    }
  }
  return out;
}

}  // namespace report
