#pragma once
// A reader of the text format engines use for their metrics page: one sample
// per line ("name{label="value",...} value [timestamp]"), "# HELP" and
// "# TYPE" lines, other comments, and an optional "# EOF" that ends the page.
// Pure: it reads a string it is given and knows nothing of how it came.
//
// It runs in one pass over the text, in time linear in its size, without
// recursion, and refuses pages beyond its limits with a reason rather than
// grow without bound. A page that is not metrics text at all (an HTML error
// page, a JSON document, binary data) is refused with a reason that says so.
// Reasons never quote the page's bytes, so they are safe to show as they are.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench::prom {

// What a "# TYPE" line declares. The newer format's words for kinds the
// analysis does not use (info, stateset, gaugehistogram, unknown) read as
// untyped.
enum class MetricType : std::uint8_t { untyped, counter, gauge, histogram, summary };

std::string_view name(MetricType type);

struct Label {
  std::string name;
  std::string value;  // unescaped: \\, \" and \n are one byte each
  friend bool operator==(const Label&, const Label&) = default;
};

// One sample line.
struct Sample {
  std::string name;                 // as written, e.g. "vllm:e2e_request_latency_seconds_bucket"
  std::vector<Label> labels;        // in the order written
  double value = 0.0;               // +Inf, -Inf and NaN as such
  std::optional<double> timestamp;  // as written (milliseconds in the classic format)
  [[nodiscard]] const std::string* label(std::string_view label_name) const;
};

struct Page {
  std::vector<Sample> samples;                           // in page order
  std::map<std::string, MetricType, std::less<>> types;  // family name -> declared type
  std::map<std::string, std::string, std::less<>> help;  // family name -> help text, unescaped
  bool saw_eof = false;                                  // the page ended with "# EOF"

  // The declared type of the family a sample name belongs to: the name
  // itself, or, without its suffix, the histogram or summary it is a
  // "_bucket", "_sum" or "_count" of, or the counter it is the "_total" of
  // (counters are declared with and without "_total"). Untyped when nothing
  // declares it.
  [[nodiscard]] MetricType type_of(std::string_view sample_name) const;
};

// How much a page may hold. The defaults are far above any engine's page
// (a few hundred KB, a few thousand samples) and keep a hostile one to a
// bounded amount of memory.
struct Limits {
  std::size_t max_bytes = std::size_t{16} << 20;
  std::size_t max_samples = 200'000;
  std::size_t max_labels = 64;  // per sample
};

struct ParseError {
  std::size_t line = 0;  // 1-based; 0 when the whole page is refused (its size)
  std::string reason;
  // "line 3: expected '=' after a label name", or the reason alone for line 0.
  [[nodiscard]] std::string text() const;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

std::expected<Page, ParseError> parse(std::string_view text, const Limits& limits = {});

// Line-level access, lenient: for readers that take single lines of a page
// whatever the rest of it holds, where `parse` would refuse the whole page.
// A page's lines are split at each line feed, a carriage return just before
// it removed; a last line without a line feed counts, the empty piece after
// a final one does not. Nothing else is done to a line: no byte-order mark is
// skipped, no blank trimmed, no escape undone. `parse` splits lines the same way.

// The first line of `rest`, which then starts after it; absent once `rest`
// is empty.
std::optional<std::string_view> next_line(std::string_view& rest);

// The first line of the page that begins with `prefix` (comment lines begin
// with "#"); the lines after it are not looked at. Absent when none does.
std::optional<std::string_view> first_line_starting_with(std::string_view text, std::string_view prefix);

// A label's value on one sample line as written, escapes not undone: the
// text after the first occurrence of `opener`, the label's name, "=" and a
// double quote, up to the next double quote. Absent when the line holds no
// such opening or the value is not closed. `opener` "{" finds a label that
// stands first in the brace list, "," any later one; the first occurrence is
// the only one looked at, wherever it stands (also inside another value).
std::optional<std::string_view> raw_label_value(std::string_view line, char opener, std::string_view name);

// A number as the format writes values (and histogram bounds in labels):
// decimal or exponent form with an optional sign, or Inf, +Inf, -Inf, NaN in
// any case; the whole text or nothing.
std::optional<double> parse_number(std::string_view text);

}  // namespace bench::prom
