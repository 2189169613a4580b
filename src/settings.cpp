#include "settings.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "text.hpp"

namespace bench::settings {

Result<std::optional<std::string>> choose_api_key(std::optional<std::string_view> bench_api_key,
                                                  std::optional<std::string_view> openai_api_key) {
  const auto is_control = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  };
  const auto is_visible = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x21 && u <= 0x7e;
  };
  const std::pair<std::string_view, std::optional<std::string_view>> sources[] = {{"BENCH_API_KEY", bench_api_key},
                                                                                  {"OPENAI_API_KEY", openai_api_key}};
  for (const auto& [name, value] : sources) {
    if (!value || value->empty()) continue;
    // A key read from a file often keeps its line break; sent as is it would
    // end the header early, so it is refused rather than trimmed.
    if (std::any_of(value->begin(), value->end(), is_control)) {
      return std::unexpected(
          error::usage(std::string(name) + " must not contain control characters such as line breaks or tabs"));
    }
    if (!std::all_of(value->begin(), value->end(), is_visible)) {
      return std::unexpected(
          error::usage(std::string(name) + " must hold only visible ASCII characters (no spaces, no other letters)"));
    }
    return std::string(*value);
  }
  return std::optional<std::string>{};
}

Result<std::optional<std::chrono::milliseconds>> io_limit(std::optional<std::string_view> value) {
  using Limit = std::optional<std::chrono::milliseconds>;
  if (!value || value->empty()) return Limit{};
  constexpr std::int64_t kMostMs = 180'000;
  std::int64_t ms = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9' || ms > kMostMs) {
      ms = 0;
      break;
    }
    ms = ms * 10 + (c - '0');
  }
  if (ms < 1 || ms > kMostMs) {
    return std::unexpected(error::usage("BENCH_IO_LIMIT_MS must be a whole number of milliseconds from 1 to 180000"));
  }
  return Limit{std::chrono::milliseconds(ms)};
}

namespace {

// A whole number of at most `most` from plain decimal digits (leading zeros
// allowed); absent for anything else.
std::optional<std::int64_t> whole_number(std::string_view text, std::int64_t most) {
  if (text.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    if (n > most) return std::nullopt;
  }
  return n;
}

}  // namespace

Result<std::chrono::milliseconds> scrape_interval(std::optional<std::string_view> value) {
  if (!value || value->empty()) return kDefaultScrapeInterval;
  constexpr std::int64_t kFewestMs = 100;
  constexpr std::int64_t kMostMs = 3'600'000;
  const auto ms = whole_number(*value, kMostMs);
  if (!ms || (*ms != 0 && *ms < kFewestMs)) {
    return std::unexpected(
        error::usage("BENCH_SCRAPE_MS must be 0 (off) or a whole number of milliseconds from 100 to 3600000"));
  }
  return std::chrono::milliseconds(*ms);
}

Result<Settings> parse(const Lookup& lookup) {
  const auto text = [&](std::string_view name) -> std::optional<std::string> {
    const auto value = lookup(name);
    if (!value) return std::nullopt;
    return std::string(*value);
  };
  Settings s;
  auto limit = io_limit(lookup("BENCH_IO_LIMIT_MS"));
  if (!limit) return std::unexpected(limit.error());
  s.io_limit = *limit;
  auto scrape = scrape_interval(lookup("BENCH_SCRAPE_MS"));
  if (!scrape) return std::unexpected(scrape.error());
  s.scrape_interval = *scrape;
  auto key = choose_api_key(lookup("BENCH_API_KEY"), lookup("OPENAI_API_KEY"));
  if (!key) return std::unexpected(key.error());
  s.api_key = std::move(*key);
  if (auto records = lookup("BENCH_RECORDS"); records && !records->empty()) s.records_path = std::string(*records);
  if (auto dir = lookup("BENCH_CORPUS_DIR"); dir && text::valid_utf8(*dir)) s.corpus_dir = std::string(*dir);
  s.verbose = lookup("BENCH_VERBOSE") == std::optional<std::string_view>("1");
  s.progress = text("BENCH_PROGRESS");
  s.term = text("TERM");
  s.no_color = lookup("NO_COLOR").has_value();
  return s;
}

Lookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string_view> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
  };
}

}  // namespace bench::settings
