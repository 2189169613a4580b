#pragma once
// The load generator's per-token hot path: the streamed body is cut into
// lines, each "data:" line is checked for a non-empty text piece, and every
// piece is timed. No I/O and no clock read happen here: the read loop passes
// the instant its bytes came back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records.hpp"

namespace bench::generator {

using records::Clock;

// Whole seconds plus nanoseconds / 1e9, as the reported figures are defined.
inline double to_seconds(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

inline double to_ms(Clock::duration d) { return to_seconds(d) * 1000.0; }

// Running measurements of one stream.
struct StreamMeasure {
  std::optional<Clock::time_point> first_piece;
  std::optional<Clock::time_point> last_piece;
  std::vector<double> gaps_ms;
  std::uint32_t pieces = 0;
  // What the engine said about the request in its answer (`usage`,
  // `timings`), a later chunk's figure replacing an earlier one.
  std::optional<records::ServerReport> server;
  // An error the engine sent inside the stream (a data line whose root has
  // `error`; llama.cpp ends a 200 stream that way when it fails mid-answer):
  // its message, or empty when it gave none; a later one replaces an earlier.
  std::optional<std::string> engine_error;
};

// Feeds one received chunk that arrived at `now`: completes lines and times
// every non-empty text piece among them at `now`; the root's `usage` and
// `timings` members of any data line go to `measure.server`, its `error` to
// `measure.engine_error`. At most 64 KiB of an
// unterminated line are kept in `pending`.
void scan_lines(std::string& pending, std::string_view chunk, Clock::time_point now, StreamMeasure& measure);

}  // namespace bench::generator
