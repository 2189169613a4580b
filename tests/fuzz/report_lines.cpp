// Fuzz target: bench-report's readers of one protocol line and one records line.
// Promises: neither throws; every figure read is finite (the page's charts and
// the text report take them as they are); every text read is valid UTF-8, so
// it can go into the page's embedded data; a foreign line is not a JSON object
// with a known event.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "run_model.hpp"
#include "text.hpp"

namespace {

void check_figures(const report::Figures& figures) {
  for (const auto& [name, value] : figures) {
    FUZZ_CHECK(bench::text::valid_utf8(name));
    FUZZ_CHECK(std::isfinite(value));
  }
}

void check_number(const std::optional<double>& value) { FUZZ_CHECK(!value || std::isfinite(*value)); }

void check_text(std::string_view text) { FUZZ_CHECK(bench::text::valid_utf8(text)); }

void check_optional_text(const std::optional<std::string>& text) {
  if (text) check_text(*text);
}

void check(const report::PhaseLine& line) { check_text(line.phase); }

void check(const report::PointLine& line) {
  check_text(line.phase);
  check_figures(line.summary);
}

void check(const report::ResultLine& line) {
  check_text(line.status);
  check_text(line.bench_version);
  for (const auto& [key, value] : line.columns) {
    check_text(key);
    if (const auto* number = std::get_if<double>(&value)) FUZZ_CHECK(std::isfinite(*number));
    if (const auto* text = std::get_if<std::string>(&value)) check_text(*text);
  }
  for (const auto* text : {&line.profile, &line.objective, &line.suite, &line.truncated, &line.disqualified_reason}) {
    check_optional_text(*text);
  }
  for (const auto& warning : line.env_warnings) check_text(warning);
  for (const auto& point : line.ladder) {
    check_number(point.avg_w);
    check_number(point.max_w);
    check_figures(point.result);
  }
  if (line.repeats) {
    check_optional_text(line.repeats->metric);
    for (const auto& value : line.repeats->values) check_number(value);
  }
  if (line.pruned) {
    check_text(line.pruned->bar_metric);
    check_number(line.pruned->bar_value);
    check_number(line.pruned->bound);
  }
  for (const auto& value : {line.vram_peak_gb, line.kv_capacity, line.kv_tokens, line.probe_ttft_ms, line.probe_itl_ms}) {
    check_number(value);
  }
}

void check(const report::RequestRecord& record) {
  check_text(record.phase);
  check_number(record.ttft_ms);
  check_number(record.scheduled_ms);
  for (const double gap : record.itl_ms) FUZZ_CHECK(std::isfinite(gap));
  check_optional_text(record.cause);
  check_optional_text(record.cause_text);
}

void check(const report::PointRecord& record) {
  check_text(record.phase);
  check_number(record.rate);
  if (record.timing) {
    for (const auto& value : {record.timing->unstamped_share, record.timing->coalesced_share, record.timing->lag_p50_ms,
                              record.timing->lag_p99_ms, record.timing->lag_max_ms}) {
      check_number(value);
    }
  }
  if (record.engine) {
    const auto& e = *record.engine;
    check_optional_text(e.diagnosis);
    for (const auto& value : {e.completed, e.client_ms, e.server_ms, e.outside_ms, e.queue_ms, e.prefill_ms,
                              e.preemptions, e.prefix_cache_hit_rate}) {
      check_number(value);
    }
    for (const auto& [name, h] : e.histograms) {
      check_text(name);
      for (const auto& value : {h.mean_ms, h.p50_ms, h.p90_ms, h.p99_ms}) check_number(value);
    }
  }
}

void check(const report::EngineSample& sample) {
  check_text(sample.phase);
  FUZZ_CHECK(std::isfinite(sample.t_ms));
  for (const auto& value : {sample.running, sample.waiting, sample.kv_usage}) check_number(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  try {
    if (auto protocol = report::read_protocol_line(line)) {
      std::visit([](const auto& value) { check(value); }, *protocol);
    } else {
      check_text(protocol.error().reason);
      // A JSON object with a known event is a protocol line, however malformed its members.
      if (protocol.error().foreign) {
        const auto json = nlohmann::json::parse(line, nullptr, false);
        const bool known = json.is_object() && json.contains("event") && json["event"].is_string() &&
                           (json["event"] == "phase" || json["event"] == "point" || json["event"] == "result");
        FUZZ_CHECK(!known);
      }
    }
    if (auto record = report::read_record_line(line)) {
      std::visit([](const auto& value) { check(value); }, *record);
    } else {
      check_text(record.error().reason);
    }
  } catch (...) {
    FUZZ_CHECK(!"a reader threw");
  }
  return 0;
}
