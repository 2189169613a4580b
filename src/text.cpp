#include "text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace bench::text {

Utf8Step utf8_step(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {1, true};
  unsigned need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2, lo = 0xA0;  // no overlongs
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2, hi = 0x9F;  // no surrogates
  } else if (b == 0xF0) {
    need = 3, lo = 0x90;  // no overlongs
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3, hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  std::size_t j = i + 1;
  unsigned got = 0;
  while (got < need && j < s.size()) {
    const auto c = static_cast<unsigned char>(s[j]);
    if (c < (got == 0 ? lo : 0x80) || c > (got == 0 ? hi : 0xBF)) break;
    ++j;
    ++got;
  }
  return {j - i, got == need};
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // ASCII runs dominate every input: skip them eight bytes at a time.
    while (n - i >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, text.data() + i, 8);
      if (chunk & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const auto step = utf8_step(text, i);
    if (!step.complete) return false;
    i += step.len;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes, std::size_t max_scalars) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(std::min(bytes.size(), max_scalars * 4));
  std::size_t i = 0;
  for (std::size_t count = 0; i < bytes.size() && count < max_scalars; ++count) {
    const auto step = utf8_step(bytes, i);
    // An ill-formed lead byte with its valid continuation prefix is one
    // maximal subpart, replaced by one U+FFFD.
    out.append(step.complete ? bytes.substr(i, step.len) : kReplacement);
    i += step.len;
  }
  return out;
}

namespace {

bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Length of the White_Space character that ends just before s[end], or 0.
// In valid UTF-8 a lead byte always starts a whole character, so matching the
// last one, two or three bytes exactly finds it.
std::size_t space_before(std::string_view s, std::size_t end) {
  const auto at = [&](std::size_t back) { return static_cast<unsigned char>(s[end - back]); };
  if (end >= 1 && ascii_space(at(1))) return 1;
  if (end >= 2 && at(2) == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (end >= 3 && at(3) >= 0xE1 && space_at(s, end - 3) == 3) return 3;
  return 0;
}

}  // namespace

std::size_t space_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const std::size_t left = s.size() - i;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (ascii_space(c)) return 1;
  if (c == 0xC2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (left < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80) {
    const unsigned char d = b(2);  // U+2000..U+200A, U+2028, U+2029, U+202F
    return (d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF ? 3 : 0;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim(std::string_view s) {
  std::size_t a = 0;
  while (const std::size_t n = space_at(s, a)) a += n;
  std::size_t z = s.size();
  while (z > a) {
    const std::size_t n = space_before(s, z);
    if (n == 0 || n > z - a) break;
    z -= n;
  }
  return s.substr(a, z - a);
}

bool is_blank(std::string_view s) {
  std::size_t a = 0;
  while (const std::size_t n = space_at(s, a)) a += n;
  return a == s.size();
}

std::optional<std::size_t> lone_trailing_surrogate(std::string_view text, std::size_t string_end) {
  if (string_end < 2 || string_end > text.size()) return std::nullopt;
  // The opening quote: the nearest one before the closing quote that is not
  // escaped (preceded by an even number of backslashes).
  std::size_t open = string_end - 2;
  for (;;) {
    if (text[open] == '"') {
      std::size_t slashes = 0;
      while (open > slashes && text[open - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) break;
    }
    if (open == 0) return std::nullopt;
    --open;
  }
  const auto hex4 = [&](std::size_t at) -> std::optional<unsigned> {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = text[i];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  };
  for (std::size_t i = open + 1; i + 1 < string_end; ++i) {
    if (text[i] != '\\') continue;
    if (text[i + 1] != 'u') {
      ++i;  // a one-character escape
      continue;
    }
    const auto v = hex4(i + 2);
    if (!v) return std::nullopt;
    if (*v >= 0xDC00 && *v <= 0xDFFF) return i + 6;
    // A leading surrogate comes with its trailing one (the reader refuses it otherwise).
    i += (*v >= 0xD800 && *v <= 0xDBFF) ? 11 : 5;
  }
  return std::nullopt;
}

}  // namespace bench::text
