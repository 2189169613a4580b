// Fuzz target: the job file decoder and validation.
// Promises: an accepted job holds only valid UTF-8 texts; every decode error
// names a line and column that lie inside the input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "job.hpp"
#include "text.hpp"

namespace {

using bench::text::valid_utf8;

// "... at line L column C" with L a line of `input` and C at most that line's length.
bool names_a_place_inside(std::string_view message, std::string_view input) {
  const auto at = message.rfind(" at line ");
  if (at == std::string_view::npos) return false;
  const auto col = message.find(" column ", at + 9);
  if (col == std::string_view::npos) return false;
  std::size_t line = 0, column = 0;
  const auto number = [](std::string_view digits, std::size_t& out) {
    if (digits.empty() || digits.size() > 12) return false;
    out = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<std::size_t>(c - '0');
    }
    return true;
  };
  if (!number(message.substr(at + 9, col - (at + 9)), line)) return false;
  if (!number(message.substr(col + 8), column)) return false;
  if (line == 0) return false;
  // Find line `line` of the input.
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const auto nl = input.find('\n', start);
    if (nl == std::string_view::npos) return false;
    start = nl + 1;
  }
  const auto end = input.find('\n', start);
  const std::size_t length = (end == std::string_view::npos ? input.size() : end) - start;
  return column <= length;
}

void check_texts(const bench::job::RawJob& job) {
  FUZZ_CHECK(valid_utf8(job.baseUrl));
  FUZZ_CHECK(valid_utf8(job.model));
  FUZZ_CHECK(valid_utf8(job.profile));
  if (job.objective) FUZZ_CHECK(valid_utf8(*job.objective));
  if (job.suite) FUZZ_CHECK(valid_utf8(*job.suite));
  if (job.corpusDir) FUZZ_CHECK(valid_utf8(*job.corpusDir));
  if (job.pruning) {
    for (const auto& [key, value] : job.pruning->incumbents) FUZZ_CHECK(valid_utf8(key));
    for (const auto& [key, value] : job.pruning->bars) FUZZ_CHECK(valid_utf8(key));
  }
  for (const auto& unknown : job.unknown_keys) {
    FUZZ_CHECK(valid_utf8(unknown.record));
    FUZZ_CHECK(valid_utf8(unknown.name));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto raw = bench::job::decode_raw(input);
  if (!raw) {
    FUZZ_CHECK(raw.error().kind == bench::error::Kind::JobJson);
    FUZZ_CHECK(names_a_place_inside(raw.error().payload, input));
    return 0;
  }
  check_texts(*raw);
  // Validation takes over from here; what it accepts is what a run uses.
  auto job = bench::job::Job::from_raw(std::move(*raw));
  if (job) {
    FUZZ_CHECK(valid_utf8(job->baseUrl));
    FUZZ_CHECK(valid_utf8(job->model));
    FUZZ_CHECK(job->maxParallel >= 1);
  }
  return 0;
}
