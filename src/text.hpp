#pragma once
// UTF-8 validation and decoding, and Unicode white-space trimming: the one
// place the program looks inside text it did not write (job file, corpus,
// streamed lines, error bodies, the engine evidence).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bench::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

// The UTF-8 sequence starting at s[i]: its length (for an ill-formed one, the
// lead byte plus its valid continuation prefix, at least 1) and whether it is
// a complete, well-formed scalar.
struct Utf8Step {
  std::size_t len;
  bool complete;
};
Utf8Step utf8_step(std::string_view s, std::size_t i);

// UTF-8 with every ill-formed subsequence replaced by U+FFFD (maximal subparts),
// cut after `max_scalars` Unicode scalar values.
std::string decode_utf8_lossy(std::string_view bytes, std::size_t max_scalars);

// White space is Unicode White_Space: ASCII 0x09-0x0D and 0x20, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.

// Length of the White_Space character starting at s[i], or 0. Matches whole
// encodings only, so it is safe on any bytes.
std::size_t space_at(std::string_view s, std::size_t i);

// Trims White_Space at both ends. The end is read backwards, which assumes
// valid UTF-8 (callers validate or decode first).
std::string_view trim(std::string_view s);

// True when the text is empty or nothing but White_Space. Reads forwards
// only, so it holds for any bytes.
bool is_blank(std::string_view s);

// A JSON reader turns a "\uDC00"-"\uDFFF" escape that follows no leading
// surrogate into bytes that are not UTF-8. Given the JSON text and the offset
// just past one of its strings' closing quote, the offset just past the four
// hex digits of the first such escape in that string (where a reader that
// refuses it stops); absent when the string holds none.
std::optional<std::size_t> lone_trailing_surrogate(std::string_view json, std::size_t string_end);

}  // namespace bench::text
