#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "report.hpp"

namespace report {
namespace {

// The point summary's figures, in a fixed order so the header never depends on the data.
constexpr std::array<std::string_view, 20> kSummaryColumns = {
    "completed",          "duration_s",      "mean_ttft_ms",        "median_ttft_ms",
    "p99_ttft_ms",        "mean_itl_ms",     "median_itl_ms",       "p99_itl_ms",
    "mean_tpot_ms",       "median_tpot_ms",  "p99_tpot_ms",         "mean_e2el_ms",
    "median_e2el_ms",     "p99_e2el_ms",     "output_throughput",   "total_token_throughput",
    "request_throughput", "request_goodput", "total_output_tokens", "avg_power_w"};

std::string quote(std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
  std::string out = "\"";
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The number as the protocol line writes it; absent is an empty field.
std::string number(const std::optional<double>& x) { return x ? nlohmann::json(*x).dump() : std::string(); }

}  // namespace

std::string csv_report(const std::vector<Run>& runs) {
  std::string out = "run,phase,concurrency,num_prompts,power_avg_w,power_max_w";
  for (const auto name : kSummaryColumns) out += "," + std::string(name);
  out += ",comparable,not_comparable_reason\r\n";
  for (const Run& run : runs) {
    // Whether the run's figures may be held against another run's, on every row of the run.
    const auto reasons = not_comparable_reasons(run);
    const std::string verdict = std::string(reasons.empty() ? ",true," : ",false,") + quote(join(reasons, "; "));
    auto points = run.points();
    std::stable_sort(points.begin(), points.end(),
                     [](const Point& a, const Point& b) { return a.concurrency < b.concurrency; });
    for (const Point& p : points) {
      out += quote(run.label) + "," + quote(p.phase) + "," + std::to_string(p.concurrency) + "," +
             std::to_string(p.num_prompts) + "," + number(p.avg_w) + "," + number(p.max_w);
      for (const auto name : kSummaryColumns) out += "," + number(figure(p.figures, name));
      out += verdict + "\r\n";
    }
  }
  return out;
}

}  // namespace report
