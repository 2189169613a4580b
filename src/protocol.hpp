#pragma once
// The one JSON writer used for every output line and request body, and the
// emitter of protocol lines on standard output.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "jsonval.hpp"

namespace bench::protocol {

// Shortest round-trip form: plain decimal with at least one fractional digit
// for decimal exponents -5..15 (2.0, 0.00001), otherwise exponent notation with
// an explicit sign (1e-6, 2.5e+16). Callers never pass a non-finite value; if
// one does, "null" is returned.
std::string format_double(double x);

// How append_quoted escapes a string. Both forms escape '"', '\\', line feed,
// carriage return and tab in short form (\", \\, \n, \r, \t) and leave every
// other byte from 0x20 up unchanged, non-ASCII UTF-8 included.
enum class Escapes : std::uint8_t {
  json,     // a JSON string: \b and \f, other bytes below 0x20 as \u00XX (lower-case hex)
  message,  // a value shown in a message: NUL as \0, other bytes below 0x20 and DEL as
            // \u{X} (lower-case hex without leading zeros: \u{1}, \u{1f}, \u{7f})
};

// Appends `s` between double quotes, escaped as `escapes` says.
void append_quoted(std::string_view s, std::string& out, Escapes escapes);

// Compact rendering (no spaces); objects in ascending key order; non-finite
// floats as null; only '"', '\\' and control characters escaped.
void write_compact(const Json& value, std::string& out);
std::string to_compact(const Json& value);

// Two-space indented rendering with the same number and string rules.
std::string to_pretty(const Json& value);

// Writes one rendered line plus a line feed and flushes, under the same
// process-wide lock as the Emitter; write and flush errors are dropped. For
// single-line outputs on standard output that do not go through an Emitter.
void write_raw_line(std::FILE* out, std::string line);
// The same for text that is not a whole line (a status line redrawn in place).
void write_raw_text(std::FILE* out, std::string_view text);

// What the vision compatibility line reports: who asked, of which engine, and
// the probe request's figures.
struct VisionCompatibility {
  std::string_view bench_binary_version;
  std::string_view bench_version;  // also written as the suite identity
  std::string_view engine_artifact;
  std::string_view engine_base_url;
  std::string_view model;
  std::optional<double> ttft_ms;
  std::optional<double> itl_ms;
  std::uint32_t output_tokens = 0;
  bool timed_out = false;
  bool profile_unavailable = false;
};

// The rendered "vision_compatibility" line (without its line feed): eleven
// members in key order, the probe figures in a nested "probe" object, absent
// or non-finite times as null, "supported" the opposite of
// "profile_unavailable". Written with write_raw_line.
std::string vision_compatibility_line(const VisionCompatibility& v);

// Writes protocol lines. Each line is rendered first, then written and flushed
// under one process-wide lock; failed writes are dropped (a closed stdout must
// not disturb the run).
class Emitter {
 public:
  Emitter() = default;
  // For tests: write to another stream instead of standard output.
  explicit Emitter(std::FILE* out) : out_(out) {}

  void phase(std::string_view name);
  void point(std::string_view phase, std::uint32_t concurrency, std::uint32_t num_prompts, Json summary);
  // An open-loop point: the point line with the asked `rate` between `phase`
  // and `summary`; `concurrency` holds the in-flight cap.
  void rate_point(std::string_view phase, std::uint32_t concurrency, std::uint32_t num_prompts, double rate,
                  Json summary);
  void result(std::string_view status, std::string_view bench_version, Json columns, Json metrics);
  void write_line(const Json& value);

 private:
  std::FILE* out_ = nullptr;  // null: standard output
};

}  // namespace bench::protocol
