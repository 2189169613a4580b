// bench-twin: fits a serving model of the engine from one run of
// gpu-tarvel-bench and checks it by replaying the run's job against it
// (docs/twin.md).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "fit.hpp"
#include "replay.hpp"
#include "run_data.hpp"

namespace {

// The text printed for -h or --help on standard output. Usage errors print only a one-line reason
// that points at --help, and exit with status 2.
constexpr const char* kUsage =
    "usage: bench-twin fit --records FILE [--protocol FILE] [--max-concurrency N] -o TWIN.json\n"
    "       bench-twin check --records FILE --protocol FILE [--hold-out | --max-concurrency N | --twin TWIN.json]\n"
    "                        [--job FILE] [--json OUT] [--twin-out FILE] [--keep DIR] [--corpus-dir DIR]\n"
    "                        [--bench PATH] [--engine-sim PATH]\n"
    "\n"
    "fit     fits a model of the engine (step time, seats, KV cache) from a run's records file\n"
    "        (BENCH_RECORDS) and, with --protocol, its protocol lines (the job's profile, the\n"
    "        engine's cache figures); writes it as JSON. Parameters the run does not pin stay open.\n"
    "check   fits the twin (or takes --twin), runs `engine-sim --twin` on a free loopback port,\n"
    "        replays the run's job against it with the real gpu-tarvel-bench, and prints measured\n"
    "        against predicted figures per point, c_slo_max and rate_slo_max_rps.\n"
    "\n"
    "  --records FILE        the run's per-request records file\n"
    "  --protocol FILE       the run's protocol lines (standard output of gpu-tarvel-bench)\n"
    "  --max-concurrency N   fit only closed-loop points up to concurrency N (no rate point)\n"
    "  --hold-out            fit on the lower half of the run's concurrencies, predict the rest\n"
    "  --twin FILE           check this twin instead of fitting one\n"
    "  --job FILE            the job to replay (its baseUrl is replaced); default: rebuilt from the\n"
    "                        result line (profile, objective, maxParallel, arrivals)\n"
    "  --json OUT            write the comparison as JSON (bench-report --twin reads it)\n"
    "  --twin-out FILE       keep the twin the check fitted\n"
    "  --keep DIR            keep the replay's files (protocol, records, engine-sim's log) in DIR\n"
    "  --corpus-dir DIR      passed on to gpu-tarvel-bench\n"
    "  --bench PATH          gpu-tarvel-bench to run (default: the build's, beside this program)\n"
    "  --engine-sim PATH     engine-sim to run (default: the build's, beside this program)\n"
    "  -o, --out FILE        where fit writes the twin ('-': standard output)\n"
    "  -h, --help            this text\n"
    "\n"
    "Exit status: 0 done, 1 an input could not be read or the replay failed, 2 a usage error.\n";

// The parsed command line. Each option is either absent or holds its last given value, because a
// repeated option simply overwrites its slot.
struct Args {
  std::string command;
  std::optional<std::string> records, protocol, out, twin, job, json, twin_out, keep, corpus_dir, bench, engine_sim;
  std::optional<std::uint32_t> max_concurrency;
  bool hold_out = false;
};

// Thrown by parse for any misuse of the command line; main catches it, prints the reason and exits
// with status 2.
struct UsageError {
  std::string reason;
};

// The first argument must be fit, check or a help flag; options follow in any order, as "--key
// value" or "--key=value". Rules between options are checked only after the whole line is read, so
// "fit -o x --twin t" fails on the fit-only rule, not part way through.
Args parse(int argc, char** argv) {
  Args a;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) throw UsageError{"missing command (fit or check)"};
  std::size_t i = 0;
  // A help flag in first place wins before the command is checked, so "bench-twin --help" works
  // with no command at all.
  if (args[0] == "-h" || args[0] == "--help") {
    a.command = "help";
    return a;
  }
  a.command = args[i++];
  if (a.command != "fit" && a.command != "check") throw UsageError{"unknown command '" + a.command + "'"};
  for (; i < args.size(); ++i) {
    std::string key = args[i];
    std::optional<std::string> inline_value;
    // Only long options split at '=', so "-o=FILE" stays one unknown key. The split is at the
    // first '=': "--records=a=b" gives the key "--records" and the value "a=b".
    if (const auto eq = key.find('='); key.starts_with("--") && eq != std::string::npos) {
      inline_value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    // Returns the inline value if there was one, else consumes the next argument and advances i so
    // the loop skips it. The next argument is taken even if it looks like an option: "--keep
    // --json" takes "--json" as the directory.
    const auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) throw UsageError{key + " needs a value"};
      return args[++i];
    };
    // A help flag after the command also returns at once, before later options are read or any
    // rule is checked.
    if (key == "-h" || key == "--help") {
      a.command = "help";
      return a;
    } else if (key == "--hold-out") {
      if (inline_value) throw UsageError{"--hold-out takes no value"};
      a.hold_out = true;
    } else if (key == "--max-concurrency") {
      const std::string v = value();
      char* end = nullptr;
      errno = 0;
      const unsigned long n = std::strtoul(v.c_str(), &end, 10);
      // strtoul accepts a leading minus and wraps it to a large value, so the sign is refused by
      // the v[0] test. Empty text, trailing characters, errno's range error, zero and anything
      // above a million are refused too; "12x" leaves end on 'x' and fails.
      if (v.empty() || *end != '\0' || errno != 0 || n == 0 || n > 1'000'000 || v[0] == '-') {
        throw UsageError{"--max-concurrency must be a whole number from 1 to 1000000, not '" + v + "'"};
      }
      a.max_concurrency = static_cast<std::uint32_t>(n);
    } else {
      std::optional<std::string>* slot = nullptr;
      if (key == "--records") slot = &a.records;
      if (key == "--protocol") slot = &a.protocol;
      if (key == "-o" || key == "--out") slot = &a.out;
      if (key == "--twin") slot = &a.twin;
      if (key == "--job") slot = &a.job;
      if (key == "--json") slot = &a.json;
      if (key == "--twin-out") slot = &a.twin_out;
      if (key == "--keep") slot = &a.keep;
      if (key == "--corpus-dir") slot = &a.corpus_dir;
      if (key == "--bench") slot = &a.bench;
      if (key == "--engine-sim") slot = &a.engine_sim;
      // The message quotes the argument as typed, including any "=value" part.
      if (slot == nullptr) throw UsageError{"unknown option '" + args[i] + "'"};
      *slot = value();
    }
  }
  // For fit this is the only check on --records; check also meets its own records check below.
  if (!a.records && !(a.command == "check" && a.twin && a.protocol)) throw UsageError{"--records FILE is required"};
  if (a.command == "fit") {
    if (!a.out) throw UsageError{"fit needs -o FILE"};
    // fit refuses every check-only option instead of ignoring it.
    if (a.hold_out || a.twin || a.job || a.json || a.twin_out || a.keep || a.corpus_dir || a.bench || a.engine_sim) {
      throw UsageError{"fit takes only --records, --protocol, --max-concurrency and -o"};
    }
  } else {
    if (a.out) throw UsageError{"check writes no twin with -o (use --twin-out)"};
    if (!a.protocol && !a.job) throw UsageError{"check needs --protocol FILE (or --job FILE to replay)"};
    if (!a.records) throw UsageError{"check needs --records FILE: the measured figures come from it"};
    // At most one source of the twin may be chosen: holding out half of the concurrencies, capping
    // the concurrency, or a ready twin file.
    if ((a.hold_out ? 1 : 0) + (a.max_concurrency ? 1 : 0) + (a.twin ? 1 : 0) > 1) {
      throw UsageError{"--hold-out, --max-concurrency and --twin exclude each other"};
    }
  }
  return a;
}

// Opens the file here so that a failure to open reports errno's text; errors inside the file come
// from read_records as "PATH:LINE: reason".
std::expected<twin::RunData, std::string> load_records(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open '" + path + "': " + std::strerror(errno));
  return twin::read_records(in, path);
}

std::expected<twin::Protocol, std::string> load_protocol(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open '" + path + "': " + std::strerror(errno));
  return twin::read_protocol(in, path);
}

// "-" means standard output. A file is truncated, written and closed before the stream is tested,
// so a failure on open, write or the flush at close is caught. Only the file branch prints its own
// message.
bool write_file(const std::string& path, const std::string& text) {
  if (path == "-") {
    std::cout << text << std::flush;
    return static_cast<bool>(std::cout);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "bench-twin: cannot write '%s': %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// Loads the records, then the protocol if one was given, fits, writes the twin as JSON indented by
// two, then prints the summary lines. Any load or fit failure prints its message and returns 1
// before anything is written.
int run_fit(const Args& a) {
  auto run = load_records(*a.records);
  if (!run) {
    std::fprintf(stderr, "bench-twin: %s\n", run.error().c_str());
    return 1;
  }
  std::optional<twin::Protocol> protocol;
  if (a.protocol) {
    auto p = load_protocol(*a.protocol);
    if (!p) {
      std::fprintf(stderr, "bench-twin: %s\n", p.error().c_str());
      return 1;
    }
    protocol = std::move(*p);
  }
  // The paths travel with the data, the protocol's as an empty string when none was given,
  // together with the concurrency cap.
  auto fitted = twin::fit(*run, protocol, {a.max_concurrency, *a.records, a.protocol.value_or("")});
  if (!fitted) {
    std::fprintf(stderr, "bench-twin: %s\n", fitted.error().c_str());
    return 1;
  }
  if (!write_file(*a.out, twin::to_json(*fitted).dump(2) + "\n")) return 1;
  // The summary goes where the twin does not.
  std::FILE* summary = *a.out == "-" ? stderr : stdout;
  for (const auto& line : twin::describe(*fitted)) std::fprintf(summary, "%s\n", line.c_str());
  return 0;
}

}  // namespace

// Exit status: 2 for a usage error, 0 for help, otherwise whatever run_fit or run_check returns.
int main(int argc, char** argv) {
  Args a;
  try {
    a = parse(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "bench-twin: %s (see --help)\n", e.reason.c_str());
    return 2;
  }
  if (a.command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (a.command == "fit") return run_fit(a);

  // Every parsed option is copied into the check's options; argv[0] is passed on as well.
  twin::CheckOptions options;
  options.records = *a.records;
  options.protocol = a.protocol;
  options.twin = a.twin;
  options.job = a.job;
  options.json_out = a.json;
  options.twin_out = a.twin_out;
  options.keep = a.keep;
  options.corpus_dir = a.corpus_dir;
  options.bench = a.bench;
  options.engine_sim = a.engine_sim;
  options.hold_out = a.hold_out;
  options.max_concurrency = a.max_concurrency;
  return twin::run_check(options, argv[0]);
}
