#pragma once
// The command line: its options, the informational answers, the usage text,
// and the check of an engine artifact identity.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"

namespace bench::cli {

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

}  // namespace bench::cli
