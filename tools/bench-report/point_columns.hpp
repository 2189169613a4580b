// The point columns: every figure bench-report shows for a point, one row
// each, with its name, unit, how it is read and its group. The text report,
// the CSV, the live view and the page all iterate this one table, in its
// order, so a new figure is one new row.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "run_model.hpp"

namespace report {

// Where a column's figure comes from, and so when it is there at all.
enum class Group {
  point,    // a point's summary and power: every point has them
  rate,     // the open-loop figures: only rate points have them
  timing,   // the harness's read lag, from the records file
  sends,    // the harness's write lag, from records files that have it
  resends,  // requests sent again on a fresh connection, from the records file
  engine,   // the engine's own figures, from the records file
  // The engine's own clock where it has no histograms (llama.cpp): the TTFT
  // split by the timings in its answers, its prefill and decode counters, the
  // queue estimated from its waiting count; from the records file.
  engine_clock,
  energy,  // the GPUs' energy over the point and what it bought, from the records file
};

// The tables of the text report and the page, and the lines of the live view,
// that show a column: a set of these bits. The CSV shows every column.
namespace section {
inline constexpr unsigned closed = 1u << 0;        // the closed loop's points (and their live lines)
inline constexpr unsigned rates = 1u << 1;         // the open-loop rate points (and their live lines)
inline constexpr unsigned timing = 1u << 2;        // the harness's timing per point
inline constexpr unsigned engine = 1u << 3;        // the engine's figures per point
inline constexpr unsigned engine_clock = 1u << 4;  // the engine's own clock per point (the page's table)
inline constexpr unsigned energy = 1u << 5;  // the energy per point, of either loop
}  // namespace section

// How a column's value is written.
enum class Kind {
  figure,    // a number with the figure's precision ("12.3")
  count,     // a whole count
  share,     // a fraction, shown as a percentage ("1.25%")
  mean_max,  // a mean and a maximum: "mean/max"; the CSV has NAME_mean and NAME_max
  pair,      // a figure beside a count: "10/10"; the CSV has NAME and `second_name`
  text,      // a text
  quantile,  // a histogram's estimate: the figure, or "≤300" when its bucket says no more; the CSV has the figure
};

// A figure beside a count, such as the engine's completed requests beside the harness's.
struct PairValue {
  std::optional<double> first;
  std::uint64_t second = 0;
};

// A histogram's estimate, and the bound shown in its place when its bucket
// is too coarse for the estimate to say more (coarse_bound).
struct QuantileValue {
  double ms = 0.0;
  std::optional<double> at_most;
};

// Whether a quantile's bucket is too coarse for its interpolated value to say
// more than the bucket's upper bound: the bucket is at least as wide as the
// value, or the histogram's mean lies below the bucket; then the upper bound.
// Never for the +Inf bucket. The harness's notes apply the same rule.
std::optional<double> coarse_bound(double ms, const Bucket& bucket, std::optional<double> mean_ms);

// One column's value for one point; monostate when the point has no such figure.
using Value = std::variant<std::monostate, double, std::uint64_t, MeanMax, PairValue, std::string, QuantileValue>;

// What a column reads: a point of the protocol, the records of a point, or
// both; either may be missing (the text's timing and engine tables list the
// records, the live view has only the point line).
struct PointView {
  const Point* point = nullptr;
  const PointRecords* records = nullptr;
};

// A column in the text report's tables: its header, right-aligned to `width`.
struct TextCell {
  std::string_view header;  // empty: the text does not show the column
  int width = 0;
};

// A column in the live view's lines: " label=value", the value padded to `width`.
struct LiveCell {
  std::string_view label;  // empty: the live view does not show the column
  int width = 0;
  bool when_present = false;  // left out when the point has no figure, else written with its unit
};

// One row of the table: a column of a point.
struct PointColumn {
  std::string name;  // the CSV header and the key in the page's data
  std::string_view unit{};
  Group group = Group::point;
  Kind kind = Kind::figure;
  std::function<Value(const PointView&)> read{};  // none: the point summary's figure of the column's name
  unsigned sections = 0;                          // the sections that show it; 0: the CSV only
  TextCell text{};                                // the text report's tables
  std::string_view page{};                        // the page's table header; empty: not on the page
  LiveCell live{};                                // the live view's lines
  double scale = 1.0;              // a mean_max shown scaled (a KV fraction as a percentage); the CSV keeps it unscaled
  std::string_view second_name{};  // a pair's second CSV field
  // The column's place in the CSV, ascending (ties in the table's order).
  // The CSV keeps the layout it had before the table existed, which files
  // already written and the spreadsheets reading them rely on: the point's
  // own columns, the comparability verdict (kCsvVerdict), then the groups.
  int csv = 0;
};

// Where the CSV writes its `comparable` and `not_comparable_reason` fields:
// after every column placed below this.
inline constexpr int kCsvVerdict = 500;

// The table, in the order every output shows the columns.
const std::vector<PointColumn>& point_columns();

// The columns a section shows in the text, on the page or in the live view, in the table's order.
enum class View { text, page, live };
std::vector<const PointColumn*> columns_in(unsigned section, View view);

// A value as the text report and the live view write it; "-" when absent.
std::string text_value(const PointColumn& column, const Value& value);

}  // namespace report
