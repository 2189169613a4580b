// UTF-8 validation and decoding, and Unicode white-space trimming.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text.hpp"

namespace bench::text {
namespace {

// Shown in failure messages: bytes as hex, so invisible characters can be told apart.
std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
    out += ' ';
  }
  return out;
}

TEST(ValidUtf8, AcceptsWellFormedAndRejectsEveryIllFormedShape) {
  struct Case {
    std::string in;
    bool valid;
  };
  const std::string ascii16(16, 'a');
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {std::string("nul\0inside", 10), true},
      {"\xC3\xA9t\xC3\xA9", true},              // two-byte
      {"\xE2\x82\xAC", true},                   // three-byte
      {"\xEF\xBF\xBF", true},                   // U+FFFF
      {"\xF0\x9F\x98\x80", true},               // four-byte
      {"\xF4\x8F\xBF\xBF", true},               // U+10FFFF, the last scalar
      {"\xED\x9F\xBF", true},                   // U+D7FF, just below the surrogates
      {"\xFF", false},
      {"\x80", false},                          // lone continuation byte
      {"\xC0\xAF", false},                      // overlong two-byte
      {"\xC1\xBF", false},
      {"\xE0\x80\xAF", false},                  // overlong three-byte
      {"\xF0\x80\x80\xAF", false},              // overlong four-byte
      {"\xED\xA0\x80", false},                  // surrogate
      {"\xF4\x90\x80\x80", false},              // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE2\x82", false},                      // truncated at the end
      {"\xE2\x82" "a", false},                  // truncated before ASCII
      {"\xC3\xA9\xA9", false},                  // one continuation too many
      // The eight-byte ASCII skip must not step over what follows a run.
      {ascii16 + "\xFF", false},
      {std::string(7, 'a') + "\xC3\xA9" + std::string(9, 'b'), true},
      {std::string(9, 'a') + "\xC3" + std::string(8, 'b'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.in), c.valid) << hex(c.in);
}

TEST(DecodeUtf8Lossy, ReplacesMaximalSubpartsAndCutsAtScalars) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"abc", 10, "abc"},
      {"abc", 2, "ab"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
      {"a\xFF" "b", 10, "a" + R + "b"},
      {"\xE2\x82", 10, R},                    // truncated sequence: one replacement
      {"\xF0\x90\x80" "A", 10, R + "A"},      // lead plus valid continuation prefix
      {"\xED\xA0\x80", 10, R + R + R},        // surrogate: each byte replaced
      {"\xC0\xAF", 10, R + R},                // overlong
      {"\xF0\x9F\x98\x80" "x", 1, "\xF0\x9F\x98\x80"},
      {"\xFF\xFF", 1, R},                     // a replacement counts as one scalar
  };
  for (const auto& c : cases) {
    const auto out = decode_utf8_lossy(c.in, c.max);
    EXPECT_EQ(out, c.out) << hex(c.in);
    EXPECT_TRUE(valid_utf8(out)) << hex(c.in);
  }
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"a", "a"},
      {" \t\n\v\f\r a b \r\n", "a b"},
      // Every non-ASCII White_Space character, at either end.
      {"\xC2\x85" "a" "\xC2\x85", "a"},          // U+0085
      {"\xC2\xA0" "a" "\xC2\xA0", "a"},          // U+00A0
      {"\xE1\x9A\x80" "a" "\xE1\x9A\x80", "a"},  // U+1680
      {"\xE2\x80\x80" "a" "\xE2\x80\x8A", "a"},  // U+2000, U+200A
      {"\xE2\x80\xA8" "a" "\xE2\x80\xA9", "a"},  // U+2028, U+2029
      {"\xE2\x80\xAF" "a" "\xE2\x81\x9F", "a"},  // U+202F, U+205F
      {"\xE3\x80\x80" "a" "\xE3\x80\x80", "a"},  // U+3000
      {" \xE3\x80\x80\t\xC2\xA0 ", ""},
      // Inside the text white space stays.
      {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},
      // Look-alikes that are not White_Space stay.
      {"\xE2\x80\x8B" "a" "\xE2\x80\x8B", "\xE2\x80\x8B" "a" "\xE2\x80\x8B"},  // U+200B zero-width space
      {"\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a"},                                // U+FEFF
      {"\xE1\xA0\x8E" "a", "\xE1\xA0\x8E" "a"},                                // U+180E
      {"\x1F" "a" "\x1C", "\x1F" "a" "\x1C"},                                  // ASCII separators
      {"a" "\xE2\x80\xB0", "a" "\xE2\x80\xB0"},                                // U+2030
      // A character ending in the last byte of a space is not a space.
      {"a" "\xC4\xA0", "a" "\xC4\xA0"},          // U+0120 ends in A0
      {"a" "\xF0\x9F\x80\x80", "a" "\xF0\x9F\x80\x80"},  // ends in 80 80 like U+3000
      {"a" "\xE5\x80\x80", "a" "\xE5\x80\x80"},  // ends in 80 80 like U+3000
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.out) << hex(c.in);
    EXPECT_EQ(is_blank(c.in), c.out.empty()) << hex(c.in);
  }
}

TEST(IsBlank, HoldsForAnyBytes) {
  // Text from the command line is not known to be UTF-8: only whole
  // White_Space encodings count.
  struct Case {
    std::string in;
    bool blank;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"\t \xE3\x80\x80", true},
      {"\xFF", false},
      {"\x85", false},                 // U+0085 without its lead byte
      {" \xC2", false},                // truncated U+0085 / U+00A0
      {"\xE3\x80", false},             // truncated U+3000
      {"\xE2\x80\x80\x80", false},     // U+2000 plus a stray continuation byte
      {"\x80\xE3\x80\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_blank(c.in), c.blank) << hex(c.in);
}

}  // namespace
}  // namespace bench::text
