/*
 * Turns the argument list into either the run's options or an informational answer, and checks an
 * engine artifact identity. parse_args walks the arguments once, left to right. Value options take
 * the next argument through a shared lambda that advances the loop index. The first informational
 * option returns at once, without looking at anything after it. exact_engine_evidence accepts
 * either a named image pinned by a sha256 digest or a bare digest.
 */
#include "cli.hpp"

#include <algorithm>
#include <utility>

#include "suite/v2/mod.hpp"
#include "text.hpp"

namespace bench::cli {

namespace {

// Searched with rfind, so the last occurrence splits the text, and a NAME that itself contains the
// marker keeps everything before the final one.
constexpr std::string_view kShaMarker = "@sha256:";
constexpr std::string_view kBarePrefix = "sha256:";
constexpr std::size_t kDigestLength = 64;

// True for empty input, so callers check the length first; upper- and lower-case digits both pass.
bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

}  // namespace

std::string usage_text() {
  return "usage: gpu-tarvel-bench --job job.json [--corpus-dir DIR] [--vision-compatibility-probe --engine-evidence "
         "IMAGE@sha256:DIGEST]\n"
         "other: --versions | --version/-V | --constants\n";
}

std::string version_line() { return std::string(suite::v2::kSuite); }

Result<Parsed> parse_args(std::span<const std::string> args) {
  Args out;
  bool have_job = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A value option takes the next argument, whatever it looks like.
    const auto value = [&](std::string_view missing) -> Result<std::string> {
      if (i + 1 >= args.size()) return std::unexpected(error::usage(std::string(missing)));
      // Advances the outer loop's index so the value is not read again as an option; a value that
      // starts with "--" is still taken as the value.
      return args[++i];
    };
    if (arg == "--job") {
      auto v = value("--job needs a path");
      if (!v) return std::unexpected(v.error());
      out.job = std::move(*v);
      have_job = true;
    } else if (arg == "--corpus-dir") {
      auto v = value("--corpus-dir needs a path");
      if (!v) return std::unexpected(v.error());
      out.corpus_dir = std::move(*v);
    } else if (arg == "--engine-evidence") {
      auto v = value("--engine-evidence needs an immutable engine artifact identity");
      if (!v) return std::unexpected(v.error());
      out.engine_evidence = std::move(*v);
    } else if (arg == "--vision-compatibility-probe") {
      out.vision_compatibility_probe = true;
    } else if (arg == "--version" || arg == "-V") {
      return Info{std::string(kProgramName) + " " + std::string(kProgramVersion) + "\n", ""};
    } else if (arg == "--versions") {
      return Info{version_line() + "\n", ""};
    } else if (arg == "--constants") {
      return Info{suite::v2::constants_json() + "\n", ""};
    } else if (arg == "--help" || arg == "-h") {
      // Help writes to standard error only, with empty standard output.
      return Info{"", usage_text()};
    } else {
      return std::unexpected(error::usage("unknown argument '" + arg + "'"));
    }
  }
  // Checked only after the loop, so "--version" given alone answers even without --job, while
  // "--job x --bogus" fails on the unknown argument first.
  if (!have_job) return std::unexpected(error::usage("--job is required"));
  return out;
}

bool exact_engine_evidence(std::string_view text) {
  // With the marker present the bare form is never tried: "@sha256:" plus 64 hex digits fails on
  // its blank name, and so does "img@sha256:" plus 63 digits.
  if (const auto at = text.rfind(kShaMarker); at != std::string_view::npos) {
    const std::string_view digest = text.substr(at + kShaMarker.size());
    return !text::is_blank(text.substr(0, at)) && digest.size() == kDigestLength && all_hex(digest);
  }
  // Without the marker only exactly 71 characters pass: the 7-character prefix followed by 64 hex
  // digits.
  return text.size() == kBarePrefix.size() + kDigestLength && text.starts_with(kBarePrefix) &&
         all_hex(text.substr(kBarePrefix.size()));
}

}  // namespace bench::cli
