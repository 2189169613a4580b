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
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "page_assets.hpp"
#include "report.hpp"
#include "run_model.hpp"

namespace {

// Printed as it stands for --help.
constexpr std::string_view kUsage = R"(usage: bench-report [OPTIONS] [FILE|-]...

Reads the protocol lines of gpu-tarvel-bench runs (one file per run; no FILE or
"-" reads standard input) and prints a text report: each run's header, its
points sorted by concurrency with the phase each came from, its repeats and
its headline columns with where each comes from. With two or more files it
also compares every run with the first: absolute and relative differences of
the headline columns, marked "within noise" when |relative difference| <= 2 x
the larger cv_primary (the spread of the repeats) of the two runs, and a
warning when the runs used different suites or corpus identities. A run whose
repeats or points failed requests, or whose ladder stopped on a failure, gives
no noise band: it is named "not comparable", with the reasons.
Reading standard input, each phase and point is printed as it arrives, and
lines that are not protocol lines are passed through.

options:
  --html OUT       write one self-contained HTML page with the charts to OUT
  --csv OUT        write the points as CSV to OUT (one row per point and run)
  --label NAME     name the next run in charts and tables (default: its file
                   name); the Nth --label names the Nth FILE
  --records FILE   per-request records of the next run (BENCH_RECORDS of the
                   harness), for latency distributions, failures by cause,
                   complete streams that ended before max_tokens, the
                   harness's own read lag, the engine's figures with its split
                   of TTFT and the diagnosis, and TTFT during each rate point;
                   the Nth --records belongs to the Nth FILE
  --twin FILE      with --html: a chart of measured against predicted figures
                   per point from a twin's check (bench-twin check --json FILE)
  --chartjs PATH   Chart.js to inline into the HTML page instead of the copy
                   built in (Debian's libjs-chart.js when bench-report was built)
  -q, --quiet      print no text report
  -h, --help       print this text and exit

exit status: 0 when every run has its result line, 1 when one has none or an
input cannot be read (FILE:LINE: reason on standard error), 2 on a usage error.
)";

// Exit status 2, as the usage text states for a usage error.
int usage_error(const std::string& reason) {
  std::fprintf(stderr, "bench-report: %s (try --help)\n", reason.c_str());
  return 2;
}

// Exit status 1, for an input that cannot be read, a file that cannot be written or a check that
// is refused.
int failure(const std::string& reason) {
  std::fprintf(stderr, "bench-report: %s\n", reason.c_str());
  return 1;
}

std::string fmt_opt(const std::optional<double>& x) { return report::format_optional(x); }

// The live view: a line per phase and per point while the run goes on.
class LivePrinter : public report::LiveSink {
 public:
  // Silences passed-through lines and point lines, but not malformed-line messages, which go to
  // standard error either way.
  bool quiet = false;
  void foreign(std::string_view text) override {
    if (quiet) return;
    // Text that is not a protocol line is echoed unchanged with a newline, so piping through
    // bench-report keeps the harness's other output.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  void malformed(std::string_view message) override {
    std::fprintf(stderr, "bench-report: %.*s\n", static_cast<int>(message.size()), message.data());
    // read_runs copies this flag into live_failed, which makes the exit status 1 even when every
    // run has its result line.
    failed = true;
  }
  bool failed = false;
  void line(const report::ProtocolLine& line) override {
    if (quiet) return;
    if (const auto* phase = std::get_if<report::PhaseLine>(&line)) {
      std::printf("phase %s\n", phase->phase.c_str());
    } else if (const auto* p = std::get_if<report::PointLine>(&line)) {
      // The line is turned into a point so the same columns that read finished points can read it,
      // here without records.
      const report::Point point = report::line_point(*p);
      std::string out;
      unsigned section = report::section::closed;
      // Rate points are labelled by their rate, and by "rate bis." during the rate bisection;
      // other points by their concurrency.
      if (p->phase == "rate") {
        section = report::section::rates;
        out = "  " + pad(p->rate_bisection ? "rate bis." : "rate", 9) + " r=" + pad(fmt_opt(p->rate), 7);
      } else {
        out = "  " + pad(p->phase, 9) + " c=" + pad(std::to_string(p->concurrency), 5);
      }
      for (const report::PointColumn* c : report::columns_in(section, report::View::live)) {
        const report::Value value = c->read({&point, nullptr});
        // Columns marked when_present appear only with a value and are not padded; the others
        // always appear, padded to their width so the rows line up.
        if (c->live.when_present) {
          if (std::holds_alternative<std::monostate>(value)) continue;
          out += " " + std::string(c->live.label) + "=" + report::text_value(*c, value) + " " + std::string(c->unit);
        } else {
          out += " " + std::string(c->live.label) + "=" + pad(report::text_value(*c, value), c->live.width);
        }
      }
      std::printf("%s\n", out.c_str());
    } else {
      // Any other protocol line prints an empty line.
      std::printf("\n");
    }
    std::fflush(stdout);
  }

 private:
  // Left-aligned in `width` columns, as printf's "%-*s".
  static std::string pad(std::string text, std::size_t width) {
    // Longer text is kept whole, so a wide value shifts the columns after it.
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
  }
};

struct Options {
  // Labels and records are matched to files by their order, not by where they stand among the
  // files.
  std::vector<std::string> files, labels, records;
  std::optional<std::string> html, csv, chartjs_path, twin;
  bool quiet = false;
  bool help = false;
};

// The command line, or the one-line reason for a usage error.
std::expected<Options, std::string> parse_options(int argc, char** argv) {
  Options o;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // After "--", each argument is a file; so are "-" and any argument not starting with a dash.
    if (options_done || arg == "-" || !arg.starts_with("-")) {
      o.files.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      o.help = true;
      // Returns at once, so the checks after the loop do not run and --help wins over a bad
      // combination.
      return o;
    }
    if (arg == "-q" || arg == "--quiet") {
      o.quiet = true;
      continue;
    }
    std::string name(arg), value;
    bool has_value = false;
    // Accepts both "--csv=out.csv" and "--csv out.csv".
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name != "--html" && name != "--csv" && name != "--label" && name != "--records" && name != "--chartjs" &&
        name != "--twin") {
      return std::unexpected("unknown option '" + std::string(arg) + "'");
    }
    if (!has_value) {
      if (i + 1 >= argc) return std::unexpected(name + " needs a value");
      value = argv[++i];
    }
    // An empty value is refused in either form, so "--label=" is an error.
    if (value.empty()) return std::unexpected(name + " needs a non-empty value");
    if (name == "--html") {
      // A repeated --html, --csv, --twin or --chartjs replaces the earlier value; --label and
      // --records collect.
      o.html = value;
    } else if (name == "--csv") {
      o.csv = value;
    } else if (name == "--label") {
      o.labels.push_back(value);
    } else if (name == "--records") {
      if (value == "-") return std::unexpected(std::string("--records cannot read standard input"));
      o.records.push_back(value);
    } else if (name == "--twin") {
      o.twin = value;
    } else {
      // The only name left after the test above is --chartjs.
      o.chartjs_path = value;
    }
  }
  if (o.twin && !o.html) return std::unexpected(std::string("--twin draws on the page: it needs --html"));
  // With no file named, standard input is read.
  if (o.files.empty()) o.files.emplace_back("-");
  if (std::count(o.files.begin(), o.files.end(), "-") > 1) {
    return std::unexpected(std::string("standard input can be read only once"));
  }
  // Fewer labels or records than files are allowed; the later files get default labels and no
  // records.
  if (o.labels.size() > o.files.size()) return std::unexpected(std::string("more --label options than protocol files"));
  if (o.records.size() > o.files.size()) {
    return std::unexpected(std::string("more --records options than protocol files"));
  }
  return o;
}

// Chart.js named with --chartjs. It is inlined into a script element, so it must not be able to close it.
std::expected<std::string, std::string> read_chartjs(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read Chart.js at '" + path + "': " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file is refused too, since the page would have no charts.
  if (!in || text.str().empty()) return std::unexpected("cannot read Chart.js at '" + path + "': empty or unreadable");
  std::string lower = text.str();
  // Lowercased so the test below also finds "</SCRIPT" in any mix of cases.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("</script") != std::string::npos) return std::unexpected("'" + path + "' contains </script");
  return text.str();
}

// The Nth --label names the Nth file; else the file's name, or its path when two files share a name.
std::vector<std::string> run_labels(const Options& o) {
  std::set<std::string> names;
  // "-" counts under the name "stdin", so two runs called e.g. run.jsonl in two directories share
  // a name, and both are labelled by their whole paths.
  for (const auto& f : o.files) names.insert(f == "-" ? "stdin" : std::filesystem::path(f).filename().string());
  const bool unique_names = names.size() == o.files.size();
  std::vector<std::string> out;
  for (std::size_t i = 0; i < o.files.size(); ++i) {
    // A --label applies by position, also to standard input.
    if (i < o.labels.size()) {
      out.push_back(o.labels[i]);
    } else if (o.files[i] == "-") {
      out.emplace_back("stdin");
    } else {
      out.push_back(unique_names ? std::filesystem::path(o.files[i]).filename().string() : o.files[i]);
    }
  }
  return out;
}

struct ReadRuns {
  std::vector<report::Run> runs;
  bool live_failed = false;  // a malformed line on standard input, already reported
};

// Every protocol file and its records; the first input that cannot be read ends it.
std::expected<ReadRuns, std::string> read_runs(const Options& o) {
  ReadRuns out;
  out.runs.resize(o.files.size());
  const auto labels = run_labels(o);
  for (std::size_t i = 0; i < o.files.size(); ++i) {
    report::Run& run = out.runs[i];
    run.source = o.files[i];
    run.label = labels[i];
    std::expected<void, std::string> read;
    if (o.files[i] == "-") {
      // Only standard input is read with the live view; files are read silently.
      LivePrinter live;
      live.quiet = o.quiet;
      read = report::read_protocol(std::cin, run, &live);
      if (live.failed) out.live_failed = true;
    } else {
      std::ifstream in(o.files[i], std::ios::binary);
      if (!in) return std::unexpected("cannot open '" + o.files[i] + "': " + std::strerror(errno));
      read = report::read_protocol(in, run);
    }
    // The first unreadable input ends the reading, and main then writes no report.
    if (!read) return std::unexpected(read.error());
    // The Nth --records is read after the Nth file's protocol lines, into the same run.
    if (i < o.records.size()) {
      std::ifstream in(o.records[i], std::ios::binary);
      if (!in) return std::unexpected("cannot open '" + o.records[i] + "': " + std::strerror(errno));
      const auto rec = report::read_records(in, o.records[i], run);
      if (!rec) return std::unexpected(rec.error());
    }
  }
  return out;
}

bool write_file(const std::string& path, const std::string& content, std::string& error) {
  // Truncates any earlier file of that name.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    error = "cannot open '" + path + "' for writing: " + std::strerror(errno);
    return false;
  }
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  // Checked after close so a failure while flushing the buffered content is reported too.
  if (!out) {
    error = "cannot write '" + path + "'";
    return false;
  }
  return true;
}

// The text report on standard output, then the files asked for.
std::expected<void, std::string> write_reports(const Options& o, const std::vector<report::Run>& runs,
                                               std::string_view chartjs, std::string_view twin) {
  if (!o.quiet) {
    std::string text;
    // Runs are separated by an empty line; the comparison follows only when there are two or more
    // runs.
    for (std::size_t i = 0; i < runs.size(); ++i) text += (i ? "\n" : "") + report::text_report(runs[i]);
    if (runs.size() > 1) text += "\n" + report::text_comparison(runs);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  std::string error;
  // The CSV is written before the page; if it cannot be written, the page is not written either.
  if (o.csv && !write_file(*o.csv, report::csv_report(runs), error)) return std::unexpected(error);
  if (o.html && !write_file(*o.html, report::html_report(runs, chartjs, twin), error)) return std::unexpected(error);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) return usage_error(options.error());
  const Options& o = *options;
  if (o.help) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }

  // Read a named Chart.js first: a page without it would be useless, and that should not wait for a long live run.
  std::string chartjs_file;
  // Read only when a page is asked for; without --html the path is not read.
  if (o.html && o.chartjs_path) {
    auto text = read_chartjs(*o.chartjs_path);
    if (!text) return failure(text.error());
    chartjs_file = std::move(*text);
  }
  // The built-in copy unless --chartjs was given.
  const std::string_view chartjs = o.chartjs_path ? std::string_view(chartjs_file) : report::page::chartjs;

  // A twin's check, read before the runs for the same reason.
  std::string twin;
  if (o.twin) {
    std::ifstream in(*o.twin, std::ios::binary);
    if (!in) return failure("cannot open '" + *o.twin + "': " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    // Refused when it is not a check's JSON, before any run is read.
    auto data = report::read_twin_check(text.str());
    if (!data) return failure(*o.twin + ": " + data.error());
    twin = std::move(*data);
  }

  auto read = read_runs(o);
  if (!read) return failure(read.error());
  // The reports are written even when a run lacks its result line; that only changes the exit
  // status below.
  if (const auto written = write_reports(o, read->runs, chartjs, twin); !written) return failure(written.error());

  // Each run without a result line is named on standard error, and any such run makes the status
  // 1.
  int status = read->live_failed ? 1 : 0;
  for (const report::Run& run : read->runs) {
    if (!run.result) {
      std::fprintf(stderr, "bench-report: %s: no result line\n", run.source.c_str());
      status = 1;
    }
  }
  return status;
}
