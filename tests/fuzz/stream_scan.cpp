// Fuzz target: the stream line scanner (the bytes of one streamed answer).
// Promises: the pending buffer never holds more than 64 KiB; the same pieces
// are found, the same report of the engine's (`usage`, `timings`) is read and
// the same bytes are left over whether the stream arrives whole or cut into
// chunks anywhere, except where the 64 KiB bound drops the unterminated start
// of an overlong line, and then exactly that is dropped. A report's times are
// finite and not negative.

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "stream_scan.hpp"

namespace {

using bench::generator::Clock;
using bench::generator::scan_lines;
using bench::generator::StreamMeasure;

constexpr std::size_t kBound = 65536;

struct Outcome {
  std::uint32_t pieces = 0;
  std::size_t gaps = 0;
  std::string pending;
  std::optional<bench::records::ServerReport> server;
};

Outcome feed(std::string_view stream, const std::vector<std::size_t>& cuts) {
  Outcome out;
  StreamMeasure m;
  std::size_t at = 0;
  std::int64_t tick = 0;
  for (const std::size_t len : cuts) {
    scan_lines(out.pending, stream.substr(at, len), Clock::time_point(std::chrono::milliseconds(++tick)), m);
    FUZZ_CHECK(out.pending.size() <= kBound);
    at += len;
  }
  FUZZ_CHECK(at == stream.size());
  out.pieces = m.pieces;
  out.gaps = m.gaps_ms.size();
  FUZZ_CHECK(out.gaps == (m.pieces == 0 ? 0 : m.pieces - 1));
  FUZZ_CHECK(m.first_piece.has_value() == (m.pieces > 0));
  if (m.server) {
    FUZZ_CHECK(m.server->any());
    for (const auto& ms : {m.server->prompt_ms, m.server->predicted_ms}) {
      FUZZ_CHECK(!ms || (std::isfinite(*ms) && *ms >= 0.0));
    }
  }
  out.server = m.server;
  return out;
}

// What survives the 64 KiB bound when the stream arrives in these chunks: the
// complete lines, in full (`lines`), and the bytes left pending. A buffer with
// no line break that grows past the bound is emptied, and so is a remainder
// after the last line break that is longer than the bound.
struct Survivors {
  std::string lines;
  std::string pending;
};

Survivors survivors(std::string_view stream, const std::vector<std::size_t>& cuts) {
  Survivors s;
  std::size_t at = 0;
  for (const std::size_t len : cuts) {
    s.pending.append(stream.substr(at, len));
    at += len;
    const auto last = s.pending.rfind('\n');
    if (last != std::string::npos) {
      s.lines.append(s.pending, 0, last + 1);
      s.pending.erase(0, last + 1);
    }
    if (s.pending.size() > kBound) s.pending.clear();
  }
  return s;
}

// Chunk lengths drawn from the input itself, so a crash replays exactly.
std::vector<std::size_t> chunking(std::string_view stream, std::uint64_t seed) {
  std::vector<std::size_t> cuts;
  std::uint64_t x = seed ^ 0x9e3779b97f4a7c15ull;
  for (const unsigned char c : stream.substr(0, 64)) x = (x ^ c) * 0x100000001b3ull;
  std::size_t left = stream.size();
  while (left > 0) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Chunks of every scale, up to 80 KiB so lines past the bound also arrive in one piece.
    constexpr std::size_t kCaps[] = {8, 256, 4096, 81920};
    const std::size_t cap = kCaps[x & 3];
    const std::size_t len = std::min<std::size_t>(left, 1 + (x >> 11) % cap);
    cuts.push_back(len);
    left -= len;
  }
  return cuts;
}

bool has_overlong_line(std::string_view stream) {
  std::size_t start = 0;
  for (;;) {
    const auto nl = stream.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? stream.size() : nl;
    if (end - start > kBound) return true;
    if (nl == std::string_view::npos) return false;
    start = nl + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  const Outcome whole = feed(stream, size == 0 ? std::vector<std::size_t>{} : std::vector<std::size_t>{size});
  const bool overlong = has_overlong_line(stream);

  std::vector<std::vector<std::size_t>> splits{chunking(stream, 1), chunking(stream, 2)};
  if (size <= 1024) splits.emplace_back(size, 1);  // byte by byte
  for (const auto& cuts : splits) {
    const Outcome split = feed(stream, cuts);
    if (!overlong) {
      FUZZ_CHECK(split.pieces == whole.pieces);
      FUZZ_CHECK(split.server == whole.server);
      FUZZ_CHECK(split.pending == whole.pending);
    }
    // Whatever the chunks, the outcome is that of the surviving lines read whole.
    const Survivors s = survivors(stream, cuts);
    const Outcome reference = feed(s.lines, s.lines.empty() ? std::vector<std::size_t>{}
                                                            : std::vector<std::size_t>{s.lines.size()});
    FUZZ_CHECK(reference.pending.empty());
    FUZZ_CHECK(split.pieces == reference.pieces);
    FUZZ_CHECK(split.server == reference.server);
    FUZZ_CHECK(split.pending == s.pending);
  }
  return 0;
}
