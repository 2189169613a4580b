// bench-report: reads gpu-tarvel-bench protocol files (and optionally their
// per-request records) and writes a text report, a CSV of the points and a
// self-contained HTML page with charts; two or more files are compared.
// Reading standard input, it prints each phase and point as it arrives:
//
//   gpu-tarvel-bench --job job.json | tee run.jsonl | bench-report

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "report.hpp"
#include "run_model.hpp"

namespace {

constexpr std::string_view kDefaultChartJs = "/usr/share/javascript/chart.js/chart.min.js";

constexpr std::string_view kUsage = R"(usage: bench-report [OPTIONS] [FILE|-]...

Reads the protocol lines of gpu-tarvel-bench runs (one file per run; no FILE or
"-" reads standard input) and prints a text report: each run's header, its
points sorted by concurrency with the phase each came from, its repeats and
its headline columns with where each comes from. With two or more files it
also compares every run with the first: absolute and relative differences of
the headline columns, marked "within noise" when |relative difference| <= 2 x
the larger cv_primary (the spread of the repeats) of the two runs, and a
warning when the runs used different suites or corpus identities.
Reading standard input, each phase and point is printed as it arrives, and
lines that are not protocol lines are passed through.

options:
  --html OUT       write one self-contained HTML page with the charts to OUT
  --csv OUT        write the points as CSV to OUT (one row per point and run)
  --label NAME     name the next run in charts and tables (default: its file
                   name); the Nth --label names the Nth FILE
  --records FILE   per-request records of the next run (BENCH_RECORDS of the
                   harness), for latency distributions and failures by cause;
                   the Nth --records belongs to the Nth FILE
  --chartjs PATH   Chart.js to inline into the HTML page
                   (default /usr/share/javascript/chart.js/chart.min.js,
                   from the Debian package libjs-chart.js)
  -q, --quiet      print no text report
  -h, --help       print this text and exit

exit status: 0 when every run has its result line, 1 when one has none or an
input cannot be read (FILE:LINE: reason on standard error), 2 on a usage error.
)";

int usage_error(const std::string& reason) {
  std::fprintf(stderr, "bench-report: %s (try --help)\n", reason.c_str());
  return 2;
}

int failure(const std::string& reason) {
  std::fprintf(stderr, "bench-report: %s\n", reason.c_str());
  return 1;
}

std::string fmt_opt(const std::optional<double>& x) { return report::format_optional(x); }

// The live view: a line per phase and per point while the run goes on.
class LivePrinter : public report::LiveSink {
 public:
  bool quiet = false;
  void foreign(std::string_view text) override {
    if (quiet) return;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  void malformed(std::string_view message) override {
    std::fprintf(stderr, "bench-report: %.*s\n", static_cast<int>(message.size()), message.data());
    failed = true;
  }
  bool failed = false;
  void line(const report::ProtocolLine& line) override {
    if (quiet) return;
    if (const auto* phase = std::get_if<report::PhaseLine>(&line)) {
      std::printf("phase %s\n", phase->phase.c_str());
    } else if (const auto* p = std::get_if<report::PointLine>(&line)) {
      const auto& s = p->summary;
      std::printf("  %-9s c=%-5u n=%-5u done=%-6s ttft_p50=%-9s tpot_p99=%-8s tok/s=%-9s goodput=%-7s",
                  p->phase.c_str(), p->concurrency, p->num_prompts, fmt_opt(report::figure(s, "completed")).c_str(),
                  fmt_opt(report::figure(s, "median_ttft_ms")).c_str(),
                  fmt_opt(report::figure(s, "p99_tpot_ms")).c_str(),
                  fmt_opt(report::figure(s, "output_throughput")).c_str(),
                  fmt_opt(report::figure(s, "request_goodput")).c_str());
      if (const auto w = report::figure(s, "avg_power_w"))
        std::printf(" power=%s W", report::format_figure(*w).c_str());
      std::printf("\n");
    } else {
      std::printf("\n");
    }
    std::fflush(stdout);
  }
};

bool write_file(const std::string& path, const std::string& content, std::string& error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    error = "cannot open '" + path + "' for writing: " + std::strerror(errno);
    return false;
  }
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) {
    error = "cannot write '" + path + "'";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files, labels, records;
  std::optional<std::string> html, csv;
  std::string chartjs_path(kDefaultChartJs);
  bool quiet = false, options_done = false;

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options_done || arg == "-" || !arg.starts_with("-")) {
      files.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
    if (arg == "-q" || arg == "--quiet") {
      quiet = true;
      continue;
    }
    std::string name(arg), value;
    bool has_value = false;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name != "--html" && name != "--csv" && name != "--label" && name != "--records" && name != "--chartjs") {
      return usage_error("unknown option '" + std::string(arg) + "'");
    }
    if (!has_value) {
      if (i + 1 >= argc) return usage_error(name + " needs a value");
      value = argv[++i];
    }
    if (value.empty()) return usage_error(name + " needs a non-empty value");
    if (name == "--html") {
      html = value;
    } else if (name == "--csv") {
      csv = value;
    } else if (name == "--label") {
      labels.push_back(value);
    } else if (name == "--records") {
      if (value == "-") return usage_error("--records cannot read standard input");
      records.push_back(value);
    } else {
      chartjs_path = value;
    }
  }
  if (files.empty()) files.emplace_back("-");
  if (std::count(files.begin(), files.end(), "-") > 1) return usage_error("standard input can be read only once");
  if (labels.size() > files.size()) return usage_error("more --label options than protocol files");
  if (records.size() > files.size()) return usage_error("more --records options than protocol files");

  // Read Chart.js first: a page without it would be useless, and that should not wait for a long live run.
  std::string chartjs;
  if (html) {
    std::ifstream in(chartjs_path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || text.str().empty()) {
      return failure("cannot read Chart.js at '" + chartjs_path +
                     "': install the Debian package libjs-chart.js, or name the file with --chartjs");
    }
    chartjs = text.str();
    // The library is inlined into a script element, so it must not be able to close it.
    std::string lower = chartjs;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("</script") != std::string::npos) return failure("'" + chartjs_path + "' contains </script");
  }

  std::vector<report::Run> runs(files.size());
  std::set<std::string> names;
  for (const auto& f : files) names.insert(f == "-" ? "stdin" : std::filesystem::path(f).filename().string());
  const bool unique_names = names.size() == files.size();
  bool live_failed = false;  // a malformed line on standard input, already reported
  for (std::size_t i = 0; i < files.size(); ++i) {
    report::Run& run = runs[i];
    run.source = files[i];
    if (i < labels.size()) {
      run.label = labels[i];
    } else if (files[i] == "-") {
      run.label = "stdin";
    } else {
      run.label = unique_names ? std::filesystem::path(files[i]).filename().string() : files[i];
    }
    std::expected<void, std::string> read;
    if (files[i] == "-") {
      LivePrinter live;
      live.quiet = quiet;
      read = report::read_protocol(std::cin, run, &live);
      if (live.failed) live_failed = true;
    } else {
      std::ifstream in(files[i], std::ios::binary);
      if (!in) return failure("cannot open '" + files[i] + "': " + std::strerror(errno));
      read = report::read_protocol(in, run);
    }
    if (!read) return failure(read.error());
    if (i < records.size()) {
      std::ifstream in(records[i], std::ios::binary);
      if (!in) return failure("cannot open '" + records[i] + "': " + std::strerror(errno));
      const auto rec = report::read_records(in, records[i], run);
      if (!rec) return failure(rec.error());
    }
  }

  if (!quiet) {
    std::string text;
    for (std::size_t i = 0; i < runs.size(); ++i) text += (i ? "\n" : "") + report::text_report(runs[i]);
    if (runs.size() > 1) text += "\n" + report::text_comparison(runs);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  std::string error;
  if (csv && !write_file(*csv, report::csv_report(runs), error)) return failure(error);
  if (html && !write_file(*html, report::html_report(runs, chartjs), error)) return failure(error);

  int status = live_failed ? 1 : 0;
  for (const report::Run& run : runs) {
    if (!run.result) {
      std::fprintf(stderr, "bench-report: %s: no result line\n", run.source.c_str());
      status = 1;
    }
  }
  return status;
}
