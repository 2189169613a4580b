#pragma once
// The JSON reader every parser here uses: the SAX reader of RapidJSON, with its
// state stack allocated when the reader is made, and its syntax errors in words.
//
// The packaged RapidJSON (1.1) allocates that stack on the first push, and the
// room check before that push computes `top + size` while `top` is still a null
// pointer. That is undefined behaviour, and the undefined-behaviour sanitizer
// reports it on every parse that pushes anything (every iterative parse does).
// With the memory in place from the start, `top` is never null when a push
// checks for room. Only readers of this type get the changed constructor: the
// allocator type below exists to select it.

#include <cstddef>
#include <string_view>

#include <rapidjson/allocators.h>
#include <rapidjson/error/error.h>
#include <rapidjson/internal/stack.h>
#include <rapidjson/reader.h>

namespace bench::json {

// The C allocator under a name of its own.
struct ReaderStackAllocator : rapidjson::CrtAllocator {};

}  // namespace bench::json

RAPIDJSON_NAMESPACE_BEGIN
namespace internal {

// Expand with room for one byte (pushing nothing) is the stack's own first
// allocation, at its initial capacity (at least one byte), so it stays valid
// for every capacity a caller passes.
template <>
inline Stack<bench::json::ReaderStackAllocator>::Stack(bench::json::ReaderStackAllocator* allocator,
                                                       std::size_t stackCapacity)
    : allocator_(allocator),
      ownAllocator_(0),
      stack_(0),
      stackTop_(0),
      stackEnd_(0),
      initialCapacity_(stackCapacity) {
  Expand<char>(1);
}

}  // namespace internal
RAPIDJSON_NAMESPACE_END

namespace bench::json {

// A UTF-8 in, UTF-8 out reader whose stack never starts out null.
using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, ReaderStackAllocator>;

// A syntax error in words: one short phrase ("expected value", "trailing
// comma", "EOF while parsing a string") and how many bytes of the text count
// as read where reading stopped (the offending byte counts as read).
struct SyntaxError {
  std::string_view phrase;
  std::size_t consumed;
};

// The reader's `code` and `offset` for `text`, the whole input it was given.
SyntaxError syntax_error(std::string_view text, rapidjson::ParseErrorCode code, std::size_t offset);

}  // namespace bench::json
