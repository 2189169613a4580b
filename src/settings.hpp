#pragma once
// The process's settings from its environment, read once at start-up and
// handed to whoever needs them; nothing else looks at the environment.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace bench::settings {

// A metrics page every two seconds: fine enough for a point's timeline, too
// rare to load an engine's API server.
inline constexpr std::chrono::milliseconds kDefaultScrapeInterval{2000};

struct Settings {
  // The engine's API key: BENCH_API_KEY, else OPENAI_API_KEY (the first one
  // set to a non-empty value).
  std::optional<std::string> api_key;
  // BENCH_IO_LIMIT_MS: replaces both of the client's 180 s waits.
  std::optional<std::chrono::milliseconds> io_limit;
  // BENCH_SCRAPE_MS: how often the engine's metrics page is read during a
  // point; zero turns that reader off.
  std::chrono::milliseconds scrape_interval = kDefaultScrapeInterval;
  // BENCH_RECORDS, when set and not empty: the per-request records file.
  std::optional<std::string> records_path;
  // BENCH_CORPUS_DIR, when set and valid UTF-8 (otherwise passed over silently).
  std::optional<std::string> corpus_dir;
  // BENCH_VERBOSE=1: operator notes even when standard error is no terminal.
  bool verbose = false;
  // BENCH_PROGRESS ("plain", "off"), TERM and NO_COLOR (set, whatever its
  // value): how a point's progress is drawn.
  std::optional<std::string> progress;
  std::optional<std::string> term;
  bool no_color = false;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// A variable's value by name; absent when the variable is not set.
using Lookup = std::function<std::optional<std::string_view>(std::string_view name)>;

// Reads and checks every setting; the first bad one (BENCH_IO_LIMIT_MS, then
// BENCH_SCRAPE_MS, then the API key) is a Usage error naming its variable.
Result<Settings> parse(const Lookup& lookup);

// The process environment as a Lookup.
Lookup process_environment();

// The engine's API key from the values of BENCH_API_KEY and OPENAI_API_KEY
// (absent: the variable is not set). The first one set to a non-empty value
// wins; neither: no key. The key goes into a request header and must be found
// again in whatever an engine echoes, so only visible ASCII (0x21-0x7E) is
// accepted, which every real key format is made of; anything else is a Usage
// error that names the variable and never quotes the key.
Result<std::optional<std::string>> choose_api_key(std::optional<std::string_view> bench_api_key,
                                                  std::optional<std::string_view> openai_api_key);

// The value of BENCH_IO_LIMIT_MS (absent: not set): a whole number of
// milliseconds from 1 to 180000, for tests that must not wait that long.
// Unset or empty: no change. Anything else is a Usage error naming the variable.
Result<std::optional<std::chrono::milliseconds>> io_limit(std::optional<std::string_view> value);

// The value of BENCH_SCRAPE_MS (absent: not set): 0 (no reading of the
// engine's metrics during points) or a whole number of milliseconds from 100
// to 3600000. Unset or empty: every 2000 ms. Anything else is a Usage error
// naming the variable.
Result<std::chrono::milliseconds> scrape_interval(std::optional<std::string_view> value);

}  // namespace bench::settings
