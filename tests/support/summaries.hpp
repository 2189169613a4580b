#pragma once
// Point summaries for tests, written as (key, value) lists in the keys of the
// rendered summary so a table of cases stays readable. An unknown key throws:
// a misspelt figure must fail the test, not read as absent.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    } else if (const auto figure = records::figure_named(key); figure != nullptr) {
      s.*figure = value;
    } else {
      throw std::invalid_argument("no point summary figure is named " + std::string(key));
    }
  }
  return s;
}

}  // namespace bench::testing
