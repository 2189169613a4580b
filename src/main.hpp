#pragma once
// The entry point: runtime, crypto provider, command line, and the run task.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"

namespace bench::main {

inline constexpr std::string_view kProgramName = "gpu-tarvel-bench";
inline constexpr std::string_view kProgramVersion = "0.1.0";

struct Args {
  std::string job;
  std::optional<std::string> corpus_dir;       // replaces the job's corpusDir
  std::optional<std::string> engine_evidence;  // kept exactly as typed
  bool vision_compatibility_probe = false;
  friend bool operator==(const Args&, const Args&) = default;
};

// An informational option's answer: printed as is, then the process exits 0.
struct Info {
  std::string out;  // standard output
  std::string err;  // standard error
  friend bool operator==(const Info&, const Info&) = default;
};

using Parsed = std::variant<Args, Info>;

// Reads the arguments after the program name, left to right. An informational
// option answers the moment it is reached; the first bad argument is a Usage error.
Result<Parsed> parse_args(std::span<const std::string> args);

// The two usage lines written by --help and -h.
std::string usage_text();

// The suite name printed by --versions: "bench-v2".
std::string version_line();

// "NAME@sha256:<64 hex>" (non-blank NAME) or "sha256:<64 hex>", nothing else.
bool exact_engine_evidence(std::string_view text);

// The engine's API key from the values of BENCH_API_KEY and OPENAI_API_KEY
// (absent: the variable is not set). The first one set to a non-empty value
// wins; neither: no key. A chosen key holding a control character (a line
// break, tab, NUL, DEL...) is a Usage error that names the variable and never
// quotes the key.
Result<std::optional<std::string>> choose_api_key(std::optional<std::string_view> bench_api_key,
                                                  std::optional<std::string_view> openai_api_key);

// The value of BENCH_IO_LIMIT_MS (absent: not set): a whole number of
// milliseconds from 1 to 180000 that replaces both of the client's 180 s
// waits, for tests that must not wait that long. Unset or empty: no change.
// Anything else is a Usage error naming the variable.
Result<std::optional<std::chrono::milliseconds>> io_limit(std::optional<std::string_view> value);

// Makes the TLS layer's default provider the process-wide default, once;
// a provider already in place is kept.
void init_crypto_provider();

// Reads the whole job file as UTF-8 text (JobRead errors carry the system's message).
Result<std::string> read_job_file(const std::string& path);

// A benchmark run, or the probe mode, for parsed arguments.
boost::asio::awaitable<Result<void>> run(Args args);

// The whole program: returns the process exit status.
int entry(int argc, char** argv);

}  // namespace bench::main
