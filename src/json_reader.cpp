#include "json_reader.hpp"

#include <algorithm>

namespace bench::json {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The last non-whitespace byte before `i`, or '\0'.
char previous_token_char(std::string_view text, std::size_t i) {
  while (i > 0) {
    if (!is_ws(text[--i])) return text[i];
  }
  return '\0';
}

constexpr std::string_view kControl = "control character (\\u0000-\\u001F) found while parsing a string";

}  // namespace

// The reader names the state it was in; the phrase names what was wrong
// there, looking at the bytes around the offset where the code alone is
// ambiguous (end of input, a trailing comma, a literal or number cut short).
SyntaxError syntax_error(std::string_view text, rapidjson::ParseErrorCode code, std::size_t offset) {
  const bool eof = offset >= text.size();
  const std::size_t peek = std::min(offset + 1, text.size());
  const char before = previous_token_char(text, offset);
  const bool at_control = !eof && static_cast<unsigned char>(text[offset]) < 0x20;
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty: return {eof ? "EOF while parsing a value" : "expected value", peek};
    case rapidjson::kParseErrorDocumentRootNotSingular: return {"trailing characters", peek};
    case rapidjson::kParseErrorObjectMissName:
      if (eof) return {before == ',' ? "EOF while parsing a value" : "EOF while parsing an object", peek};
      return {text[offset] == '}' ? "trailing comma" : "key must be a string", peek};
    case rapidjson::kParseErrorObjectMissColon: return {eof ? "EOF while parsing an object" : "expected `:`", peek};
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return {eof ? "EOF while parsing an object" : "expected `,` or `}`", peek};
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return {eof ? "EOF while parsing a list" : "expected `,` or `]`", peek};
    case rapidjson::kParseErrorValueInvalid: {
      if (eof) return {before == '[' ? "EOF while parsing a list" : "EOF while parsing a value", peek};
      if (text[offset] == ']' && before == ',') return {"trailing comma", peek};
      const char prev = offset > 0 ? text[offset - 1] : '\0';
      if (prev >= 'a' && prev <= 'z') return {"expected ident", peek};  // inside true/false/null
      if (prev == '-') return {"invalid number", peek};
      return {"expected value", peek};
    }
    case rapidjson::kParseErrorStringMissQuotationMark:
      // The reader stops at a NUL byte as if the text ended there.
      return {eof ? "EOF while parsing a string" : kControl, peek};
    case rapidjson::kParseErrorStringEscapeInvalid:
      // Also where the reader files a raw control character.
      if (at_control) return {kControl, peek};
      return offset + 1 >= text.size() ? SyntaxError{"EOF while parsing a string", text.size()}
                                       : SyntaxError{"invalid escape", offset + 2};
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      return offset + 6 > text.size() ? SyntaxError{"EOF while parsing a string", text.size()}
                                      : SyntaxError{"invalid escape", offset + 6};
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return {"lone leading surrogate in hex escape", offset + 6};
    case rapidjson::kParseErrorStringInvalidEncoding:
      return {at_control ? kControl : "invalid unicode code point", peek};
    case rapidjson::kParseErrorNumberTooBig: {
      std::size_t end = offset;
      while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) ++end;
      return {"number out of range", end};
    }
    case rapidjson::kParseErrorNumberMissFraction:
    case rapidjson::kParseErrorNumberMissExponent: return {eof ? "EOF while parsing a value" : "invalid number", peek};
    default: return {"expected value", peek};
  }
}

}  // namespace bench::json
