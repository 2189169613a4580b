#include "stream_scan.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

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
// ones, as a map-building parser would. It also picks up what an engine says
// about the request in the root's `usage` and `timings` members (llama.cpp
// sends them on its last chunk): a few numbers found by key on the way, no
// second pass. No allocation in the steady state: the reader's stack is
// reused per thread.
class PieceFinder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, PieceFinder> {
 public:
  enum class Role : std::uint8_t {
    root,
    choices,
    first_choice,
    text,
    delta,
    content,
    usage,
    usage_details,
    timings,
    error,          // the root's `error`: the engine gave up on the request mid-stream
    error_message,  // its `message`
    other,
    // Numbers of `usage`, `usage.prompt_tokens_details` and `timings`, after
    // `other` so that one comparison tells them.
    prompt_tokens,
    completion_tokens,
    details_cached,
    cache_n,
    predicted_n,
    prompt_ms,
    predicted_ms
  };

  void reset() {
    depth_ = 0;
    choices_nonempty_ = false;
    has_text_ = false;
    text_ok_ = false;
    content_ok_ = false;
    if (reported_) {
      usage_ = {};
      timings_ = {};
      reported_ = false;
    }
    if (error_) {
      error_ = false;
      error_text_.clear();
    }
  }
  // Whether the document's root carried `error`, and its message (the
  // member's text when it is a string, else its `message`; empty without one).
  [[nodiscard]] bool error() const { return error_; }
  [[nodiscard]] const std::string& error_text() const { return error_text_; }
  [[nodiscard]] bool piece() const { return choices_nonempty_ && (has_text_ ? text_ok_ : content_ok_); }

  // Whether the document carried any of the figures, and adding them to what
  // earlier chunks of the stream said (a later figure replaces an earlier one).
  [[nodiscard]] bool reported() const { return reported_ && (usage_.any() || timings_.any()); }
  void report_to(records::ServerReport& out) const {
    const auto take = [](auto& to, const auto& from) {
      if (from) to = from;
    };
    take(out.prompt_tokens, usage_.prompt_tokens);
    // The API's count first, the engine's own beside its timings second.
    if (usage_.completion_tokens) {
      out.completion_tokens = usage_.completion_tokens;
    } else if (timings_.completion_tokens) {
      out.completion_tokens = timings_.completion_tokens;
    }
    // The engine's own count beside its timings first, the API's second.
    if (timings_.cached_tokens) {
      out.cached_tokens = timings_.cached_tokens;
    } else if (usage_.cached_tokens) {
      out.cached_tokens = usage_.cached_tokens;
    }
    take(out.prompt_ms, timings_.prompt_ms);
    take(out.predicted_ms, timings_.predicted_ms);
  }

  bool Default() {
    value(false, false);
    return true;
  }
  bool String(const char* str, rapidjson::SizeType length, bool) {
    const Role role = value(false, length > 0);
    if (role == Role::error || role == Role::error_message) [[unlikely]]
      keep_error_text(std::string_view(str, length));
    return true;
  }
  // Token counts are whole numbers, times any number; both not negative.
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Uint64(u); }
  bool Int64(std::int64_t i) {
    return i >= 0 ? Uint64(static_cast<std::uint64_t>(i)) : number(std::nullopt, static_cast<double>(i));
  }
  bool Uint64(std::uint64_t u) { return number(u, static_cast<double>(u)); }
  bool Double(double d) { return number(std::nullopt, d); }
  bool StartObject() { return open(true); }
  bool StartArray() { return open(false); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    if (depth_ <= kTracked) {
      auto& f = frames_[depth_ - 1];
      const std::string_view key(str, length);
      f.key = Role::other;
      // Tests in the order of how often they come: every root key and every
      // key of the first choice pass here for each token.
      if (f.role == Role::root) {
        if (key == "choices") {
          f.key = Role::choices;
        } else if (length == 5 || length == 7) [[unlikely]] {
          if (key == "usage") {
            f.key = Role::usage;
          } else if (key == "timings") {
            f.key = Role::timings;
          } else if (key == "error") {
            f.key = Role::error;
          }
          if (reported_ && f.key != Role::other) forget(f.key);
        }
      } else if (f.role == Role::first_choice) {
        if (key == "text") {
          f.key = Role::text;
        } else if (key == "delta") {
          f.key = Role::delta;
        }
      } else if (f.role == Role::delta) {
        if (key == "content") f.key = Role::content;
      } else if (f.role != Role::other) [[unlikely]] {
        f.key = report_key(f.role, key);
        if (reported_ && f.key != Role::other) forget(f.key);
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
      case Role::error:
        mark_error();
        break;
      default:
        break;
    }
    (void)container;
    return role;
  }

  // The role of a member of `usage`, `usage.prompt_tokens_details` or `timings`.
  [[gnu::cold, gnu::noinline]] static Role report_key(Role parent, std::string_view key) {
    switch (parent) {
      case Role::usage:
        if (key == "prompt_tokens") return Role::prompt_tokens;
        if (key == "completion_tokens") return Role::completion_tokens;
        if (key == "prompt_tokens_details") return Role::usage_details;
        break;
      case Role::usage_details:
        if (key == "cached_tokens") return Role::details_cached;
        break;
      case Role::error:
        if (key == "message") return Role::error_message;
        break;
      case Role::timings:
        if (key == "prompt_ms") return Role::prompt_ms;
        if (key == "predicted_ms") return Role::predicted_ms;
        if (key == "cache_n") return Role::cache_n;
        if (key == "predicted_n") return Role::predicted_n;
        break;
      default: break;
    }
    return Role::other;
  }

  // A member given again replaces what it said before, whatever it is now:
  // forgotten at its key, so the values of every token pay nothing for it.
  // With nothing kept yet (vLLM sends `"usage":null` on every chunk) there is
  // nothing to forget.
  [[gnu::cold, gnu::noinline]] void forget(Role role) {
    switch (role) {
      case Role::usage: usage_ = {}; break;
      case Role::usage_details:
      case Role::details_cached: usage_.cached_tokens.reset(); break;
      case Role::timings: timings_ = {}; break;
      case Role::prompt_tokens: usage_.prompt_tokens.reset(); break;
      case Role::completion_tokens: usage_.completion_tokens.reset(); break;
      case Role::cache_n: timings_.cached_tokens.reset(); break;
      case Role::predicted_n: timings_.completion_tokens.reset(); break;
      case Role::prompt_ms: timings_.prompt_ms.reset(); break;
      case Role::predicted_ms: timings_.predicted_ms.reset(); break;
      default: break;
    }
  }

  // The root's `error` member, whatever its value (the last one given counts).
  [[gnu::cold, gnu::noinline]] void mark_error() {
    error_ = true;
    error_text_.clear();
  }
  // Its text: the bytes an operator needs to see why, no more.
  [[gnu::cold, gnu::noinline]] void keep_error_text(std::string_view text) {
    if (!error_) return;
    error_text_.assign(text.substr(0, std::min(text.size(), kMaxErrorText)));
  }

  // A number starts: kept where its key asks for one and it fits (a count
  // whole and not negative, given as `count`; a time finite and not negative).
  bool number(std::optional<std::uint64_t> count, double x) {
    const Role role = value(false, false);
    if (role <= Role::other) [[likely]]
      return true;
    keep(role, count, x);
    return true;
  }
  [[gnu::cold, gnu::noinline]] void keep(Role role, std::optional<std::uint64_t> count, double x) {
    switch (role) {
      case Role::prompt_ms:
      case Role::predicted_ms:
        if (std::isfinite(x) && x >= 0.0) (role == Role::prompt_ms ? timings_.prompt_ms : timings_.predicted_ms) = x;
        break;
      case Role::prompt_tokens: usage_.prompt_tokens = count; break;
      case Role::completion_tokens: usage_.completion_tokens = count; break;
      case Role::details_cached: usage_.cached_tokens = count; break;
      case Role::cache_n: timings_.cached_tokens = count; break;
      case Role::predicted_n: timings_.completion_tokens = count; break;
      default: break;
    }
    reported_ = true;
  }

  bool open(bool object) {
    // A parser that builds values refuses documents nested this deep; the
    // limit also bounds the recursive reader's stack.
    if (depth_ >= kMaxDepth) return false;
    Role role = value(true, false);
    // Only the containers on the paths root > choices > first choice > delta,
    // root > usage > prompt_tokens_details and root > timings matter, and only
    // when they are objects (choices: an array).
    if (role == Role::choices && object) role = Role::other;
    if (role == Role::root && !object) role = Role::other;
    if (!object && role != Role::choices) role = Role::other;
    if (role > Role::other || role == Role::text || role == Role::content || role == Role::error_message) {
      role = Role::other;
    }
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
  static constexpr std::size_t kMaxErrorText = 1024;
  bool error_ = false;  // the root had `error`
  std::string error_text_;
  bool reported_ = false;          // a figure was kept since the last reset
  records::ServerReport usage_;    // from `usage`: the token counts
  records::ServerReport timings_;  // from `timings`: the times, cache_n and predicted_n
};

struct ParseScratch {
  bench::json::Reader reader;
  PieceFinder finder;
  std::string text;  // NUL-terminated copy parsed in place; keeps its capacity
};

// Parses one data payload: true when it is one JSON document carrying a
// non-empty text piece. What it says about the request goes to `m.server`.
bool carries_piece(std::string_view payload, StreamMeasure& m) {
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
  if (ok.IsError()) return false;
  if (scratch.finder.reported()) scratch.finder.report_to(m.server ? *m.server : m.server.emplace());
  if (scratch.finder.error()) [[unlikely]]
    m.engine_error = scratch.finder.error_text();
  return scratch.finder.piece();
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
  if (!carries_piece(payload, m)) return;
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
