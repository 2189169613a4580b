// Fuzz target: one line of a prompt corpus file.
// Promises: a prompt taken from a line is non-empty valid UTF-8 (it goes into
// request bodies as it is); a refused line is named with a column inside it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corpus.hpp"
#include "fuzz_check.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Loading refuses a file that is not UTF-8 before reading any line, and hands
  // over lines without a line break, trimmed and non-empty.
  if (!bench::text::valid_utf8(bytes)) return 0;
  const std::string_view line = bench::text::trim(bytes.substr(0, bytes.find('\n')));
  if (line.empty()) return 0;
  auto prompt = bench::corpus::line_prompt(line);
  if (!prompt) {
    const std::string& message = prompt.error().payload;
    const auto at = message.rfind(" at line 1 column ");
    FUZZ_CHECK(at != std::string::npos);
    const std::string digits = message.substr(at + 18);
    FUZZ_CHECK(!digits.empty() && digits.size() <= 12 && digits.find_first_not_of("0123456789") == std::string::npos);
    const auto column = std::stoull(digits);
    FUZZ_CHECK(column >= 1 && column <= line.size() + 1);
    return 0;
  }
  if (*prompt) {
    FUZZ_CHECK(!(*prompt)->empty());
    FUZZ_CHECK(bench::text::valid_utf8(**prompt));
  }
  return 0;
}
