#include "stream_scan.hpp"

#include <array>
#include <cstddef>

// SSE2 is part of x86-64; it lets the reader skip white space and scan
// strings 16 bytes at a time.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>

#include "json_reader.hpp"
#include "text.hpp"

namespace bench::generator {

namespace {

constexpr std::size_t kMaxPending = 65536;

// --- The piece finder -------------------------------------------------------
//
// A SAX pass over one data payload that validates the whole document and
// remembers only what decides the piece: whether the last `choices` member of
// the root object is a non-empty array, and for its first element whether it
// has `text` (and if so whether that is a non-empty string) or else whether
// `delta.content` is a non-empty string. Later duplicate keys replace earlier
// ones, as a map-building parser would. No allocation in the steady state: the
// reader's stack is reused per thread.
class PieceFinder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, PieceFinder> {
 public:
  enum class Role : std::uint8_t { root, choices, first_choice, text, delta, content, other };

  void reset() {
    depth_ = 0;
    choices_nonempty_ = false;
    has_text_ = false;
    text_ok_ = false;
    content_ok_ = false;
  }
  [[nodiscard]] bool piece() const { return choices_nonempty_ && (has_text_ ? text_ok_ : content_ok_); }

  bool Default() {
    value(false, false);
    return true;
  }
  bool String(const char*, rapidjson::SizeType length, bool) {
    value(false, length > 0);
    return true;
  }
  bool StartObject() { return open(true); }
  bool StartArray() { return open(false); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    if (depth_ <= kTracked) {
      auto& f = frames_[depth_ - 1];
      const std::string_view key(str, length);
      f.key = Role::other;
      if (f.role == Role::root && key == "choices") {
        f.key = Role::choices;
      } else if (f.role == Role::first_choice && key == "text") {
        f.key = Role::text;
      } else if (f.role == Role::first_choice && key == "delta") {
        f.key = Role::delta;
      } else if (f.role == Role::delta && key == "content") {
        f.key = Role::content;
      }
    }
    return true;
  }

 private:
  static constexpr std::size_t kTracked = 4;
  static constexpr std::size_t kMaxDepth = 128;
  struct Frame {
    Role role = Role::other;
    bool object = false;
    Role key = Role::other;      // role of the member value that follows the last key
    std::uint32_t elements = 0;  // arrays: values seen so far
  };

  // The role of the value that starts now, decided by its parent.
  Role next_role() {
    if (depth_ == 0) return Role::root;
    if (depth_ > kTracked) return Role::other;
    auto& f = frames_[depth_ - 1];
    if (f.object) return f.key;
    const bool first = f.elements++ == 0;
    return (f.role == Role::choices && first) ? Role::first_choice : Role::other;
  }

  // A value starts; `container` says whether it opens an object or array.
  Role value(bool container, bool nonempty_string) {
    const Role role = next_role();
    switch (role) {
      case Role::choices:
        choices_nonempty_ = false;
        has_text_ = false;
        text_ok_ = false;
        content_ok_ = false;
        break;
      case Role::first_choice:
        choices_nonempty_ = true;
        break;
      case Role::text:
        has_text_ = true;
        text_ok_ = nonempty_string;
        break;
      case Role::delta:
        content_ok_ = false;
        break;
      case Role::content:
        content_ok_ = nonempty_string;
        break;
      default:
        break;
    }
    (void)container;
    return role;
  }

  bool open(bool object) {
    // A parser that builds values refuses documents nested this deep; the
    // limit also bounds the recursive reader's stack.
    if (depth_ >= kMaxDepth) return false;
    Role role = value(true, false);
    // Only the containers on the path root > choices > first choice > delta matter.
    if (role == Role::choices && object) role = Role::other;
    if (role == Role::first_choice && !object) role = Role::other;
    if (role == Role::delta && !object) role = Role::other;
    if (role == Role::root && !object) role = Role::other;
    if (role == Role::text || role == Role::content) role = Role::other;
    if (depth_ < kTracked) frames_[depth_] = Frame{role, object, Role::other, 0};
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::array<Frame, kTracked> frames_{};
  std::size_t depth_ = 0;
  bool choices_nonempty_ = false;
  bool has_text_ = false;
  bool text_ok_ = false;
  bool content_ok_ = false;
};

struct ParseScratch {
  bench::json::Reader reader;
  PieceFinder finder;
  std::string text;  // NUL-terminated copy parsed in place; keeps its capacity
};

// True when `payload` is one JSON document carrying a non-empty text piece.
bool carries_piece(std::string_view payload) {
  // A raw NUL is never valid JSON; excluding it lets the reader stop at the
  // terminator instead of bounds-checking every byte.
  if (payload.find('\0') != std::string_view::npos) return false;
  thread_local ParseScratch scratch;
  scratch.finder.reset();
  scratch.text.assign(payload);
  // The SSE2 scans load whole aligned 16-byte blocks; the padding keeps the
  // block holding the terminator inside the allocation.
  scratch.text.append(16, '\0');
  rapidjson::InsituStringStream is(scratch.text.data());
  const auto ok = scratch.reader.Parse<rapidjson::kParseInsituFlag>(is, scratch.finder);
  return !ok.IsError() && scratch.finder.piece();
}

// One more piece arrived at `now`.
void time_piece(StreamMeasure& m, Clock::time_point now) {
  if (m.last_piece) m.gaps_ms.push_back(to_ms(now - *m.last_piece));
  if (!m.first_piece) m.first_piece = now;
  m.last_piece = now;
  ++m.pieces;
}

void scan_line(std::string_view line, Clock::time_point now, StreamMeasure& m) {
  if (!text::valid_utf8(line)) return;
  line = text::trim(line);
  if (line.size() < 5 || line.substr(0, 5) != "data:") return;
  const auto payload = text::trim(line.substr(5));
  if (payload == "[DONE]") return;
  if (!carries_piece(payload)) return;
  time_piece(m, now);
}

void scan_complete_lines(std::string_view head, Clock::time_point now, StreamMeasure& m) {
  while (!head.empty()) {
    const auto nl = head.find('\n');
    scan_line(head.substr(0, nl), now, m);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
}

}  // namespace

void scan_lines(std::string& pending, std::string_view chunk, Clock::time_point now, StreamMeasure& measure) {
  if (pending.empty()) {
    // Common case: the chunk starts on a line boundary, so no copy is needed.
    const auto last = chunk.rfind('\n');
    if (last == std::string_view::npos) {
      if (chunk.size() <= kMaxPending) pending.assign(chunk);
      return;
    }
    scan_complete_lines(chunk.substr(0, last), now, measure);
    const auto rest = chunk.substr(last + 1);
    if (rest.size() <= kMaxPending) pending.assign(rest);
    return;
  }
  pending.append(chunk);
  const auto last = pending.rfind('\n');
  if (last == std::string::npos) {
    if (pending.size() > kMaxPending) pending.clear();
    return;
  }
  scan_complete_lines(std::string_view(pending).substr(0, last), now, measure);
  pending.erase(0, last + 1);
  if (pending.size() > kMaxPending) pending.clear();
}

}  // namespace bench::generator
