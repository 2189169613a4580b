// bench-report: turns gpu-tarvel-bench protocol lines (standard input) into a
// readable summary as they arrive: phases, one row per measured point, and the
// result's per-concurrency table and headline columns at the end.
//
//   gpu-tarvel-bench --job job.json | tee run.jsonl | bench-report

#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

std::string fmt(const Json& value, int decimals = 1) {
  if (value.is_number_integer() || value.is_number_unsigned()) return std::to_string(value.get<long long>());
  if (value.is_number_float()) {
    const double x = value.get<double>();
    if (!std::isfinite(x)) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    return buf;
  }
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  if (value.is_string()) return value.get<std::string>();
  return "-";
}

const Json& member(const Json& obj, std::string_view key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  const auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

void print_point(const Json& line) {
  const Json& s = member(line, "summary");
  std::printf("  %-9s c=%-5s n=%-5s done=%-6s ttft_p50=%-9s tpot_p99=%-8s tok/s=%-9s goodput=%-7s%s\n",
              fmt(member(line, "phase")).c_str(), fmt(member(line, "concurrency")).c_str(),
              fmt(member(line, "num_prompts")).c_str(), fmt(member(s, "completed"), 0).c_str(),
              fmt(member(s, "median_ttft_ms")).c_str(), fmt(member(s, "p99_tpot_ms"), 2).c_str(),
              fmt(member(s, "output_throughput")).c_str(), fmt(member(s, "request_goodput"), 2).c_str(),
              member(s, "avg_power_w").is_number() ? (" power=" + fmt(member(s, "avg_power_w")) + " W").c_str() : "");
}

void print_result(const Json& line) {
  const Json& metrics = member(line, "metrics");
  const Json& columns = member(line, "columns");
  std::printf("\nresult: status=%s\n  bench_version=%s\n", fmt(member(line, "status")).c_str(),
              fmt(member(line, "bench_version")).c_str());
  if (member(metrics, "disqualified_reason").is_string()) {
    std::printf("  disqualified: %s\n", fmt(member(metrics, "disqualified_reason")).c_str());
  }
  if (member(metrics, "truncated").is_string()) {
    std::printf("  ladder stopped early: %s\n", fmt(member(metrics, "truncated")).c_str());
  }

  const Json& ladder = member(metrics, "ladder");
  if (ladder.is_array() && !ladder.empty()) {
    std::printf("\n  %-6s %-5s %-10s %-10s %-10s %-10s %-10s %-10s %-9s\n", "conc", "bis", "completed", "ttft_p50",
                "ttft_p99", "tpot_p99", "itl_p99", "tok/s", "goodput");
    for (const Json& point : ladder) {
      const Json& r = member(point, "result");
      std::printf("  %-6s %-5s %-10s %-10s %-10s %-10s %-10s %-10s %-9s\n", fmt(member(point, "concurrency")).c_str(),
                  member(point, "bisection").is_boolean() ? "yes" : "", fmt(member(r, "completed")).c_str(),
                  fmt(member(r, "median_ttft_ms")).c_str(), fmt(member(r, "p99_ttft_ms")).c_str(),
                  fmt(member(r, "p99_tpot_ms"), 2).c_str(), fmt(member(r, "p99_itl_ms"), 2).c_str(),
                  fmt(member(r, "output_throughput")).c_str(), fmt(member(r, "request_goodput"), 2).c_str());
    }
  }

  if (columns.is_object()) {
    std::printf("\n  headline columns (SLO %s):\n", fmt(member(columns, "slo_version")).c_str());
    for (const auto& [key, value] : columns.items()) {
      if (key == "slo_version") continue;
      std::printf("    %-24s %s\n", key.c_str(), value.is_null() ? "null" : fmt(value, 2).c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: gpu-tarvel-bench --job job.json | bench-report\n");
    return std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h" ? 0 : 2;
  }
  std::string text;
  bool saw_result = false;
  while (std::getline(std::cin, text)) {
    const Json line = Json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object()) {
      std::printf("%s\n", text.c_str());  // not a protocol line (e.g. the probe mode's evidence)
    } else if (member(line, "event") == "phase") {
      std::printf("phase %s\n", fmt(member(line, "phase")).c_str());
    } else if (member(line, "event") == "point") {
      print_point(line);
    } else if (member(line, "event") == "result") {
      print_result(line);
      saw_result = true;
    } else {
      std::printf("%s\n", text.c_str());
    }
    std::fflush(stdout);
  }
  return saw_result ? 0 : 1;
}
