#pragma once
// Points and their summaries for tests, the summaries written as (key, value)
// lists in the keys of the rendered summary (and `good_requests`, which is
// not rendered) so a table of cases stays readable. An unknown key throws: a misspelt figure must fail the test, not
// read as absent.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ladder.hpp"
#include "records.hpp"

namespace bench::testing {

using Figures = std::vector<std::pair<std::string_view, double>>;

inline records::PointSummary summary_of(const Figures& figures) {
  records::PointSummary s;
  for (const auto& [key, value] : figures) {
    if (key == "completed") {
      s.completed = static_cast<std::uint64_t>(value);
    } else if (key == "num_prompts") {
      s.num_prompts = static_cast<std::uint32_t>(value);
    } else if (key == "total_output_tokens") {
      s.total_output_tokens = static_cast<std::uint64_t>(value);
    } else if (key == "good_requests") {
      s.good_requests = static_cast<std::uint64_t>(value);
    } else if (const auto figure = records::figure_named(key); figure != nullptr) {
      s.*figure = value;
    } else {
      throw std::invalid_argument("no point summary figure is named " + std::string(key));
    }
  }
  return s;
}

// What a test point has besides its concurrency and summary; the defaults
// make a ladder point of 100 requests without power figures.
struct PointParts {
  std::uint32_t num_prompts = 100;
  records::PointPower power = {};
  bool bisection = false;
};

// The one way tests build a point: point_of(4, {{"output_throughput", 90.0}},
// {.num_prompts = 15, .power = {200.0, 210.0}}).
inline ladder::LadderPoint point_of(std::uint32_t concurrency, const Figures& summary, const PointParts& parts = {}) {
  ladder::LadderPoint p;
  p.concurrency = concurrency;
  p.num_prompts = parts.num_prompts;
  p.summary = summary_of(summary);
  p.power = parts.power;
  p.bisection = parts.bisection;
  return p;
}

}  // namespace bench::testing
