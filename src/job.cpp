#include "job.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <variant>

#include <rapidjson/reader.h>

#include "json_reader.hpp"
#include "protocol.hpp"
#include "text.hpp"

// Every decoding error is one short phrase and a position:
// "{what} at line L column C", where L is the line and C the 1-based column
// (in bytes) of the last byte consumed when reading stopped, 0 when nothing on
// that line was. The phrase names what was found and what the field wanted
// ("invalid type: integer `5`, expected a string", "invalid value: integer
// `-1`, expected u32"), the field ("missing field `model`", "duplicate field
// `model`") or the syntax fault ("expected value", "EOF while parsing a
// string"). Numbers and booleans found are shown between backticks; strings
// in double quotes, with quotes, backslashes and control characters escaped
// (\", \\, \n, \0, \u{1f}); other kinds by name ("null", "map", "sequence").
// Field names go between backticks, and expected numbers are named by sign
// and width ("u32"). RapidJSON's SAX reader does the syntax (its errors are
// put in words by json::syntax_error); this file maps its events onto the
// job's fields.

namespace bench::job {

namespace {

// ---------------------------------------------------------------------------
// Input and positions

// The job text as RapidJSON reads it: a byte stream that knows its offset.
// Peek() gives '\0' at the end; an embedded NUL byte is told apart by offset.
class TextStream {
 public:
  using Ch = char;
  explicit TextStream(std::string_view text) : text_(text) {}
  [[nodiscard]] Ch Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  Ch Take() { return pos_ < text_.size() ? text_[pos_++] : '\0'; }
  [[nodiscard]] std::size_t Tell() const { return pos_; }
  // Write side of the stream concept; never used by a non-insitu parse.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// "{message} at line L column C", where `consumed` bytes have been read.
std::string at_position(std::string_view text, std::string_view message, std::size_t consumed) {
  consumed = std::min(consumed, text.size());
  const std::string_view before = text.substr(0, consumed);
  const std::size_t nl = before.rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  const auto line = 1 + std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
  return std::string(message) + " at line " + std::to_string(line) + " column " +
         std::to_string(consumed - line_start);
}

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

std::size_t skip_ws(std::string_view text, std::size_t i) {
  while (i < text.size() && is_ws(text[i])) ++i;
  return i;
}

// ---------------------------------------------------------------------------
// Message pieces

// Float in a value-quoting message: shortest digits, exponent without '+'.
std::string float_text(double x) {
  std::string s = protocol::format_double(x);
  if (const auto e = s.find("e+"); e != std::string::npos) s.erase(e + 1, 1);
  return s;
}

// A string quoted for a message: escapes for quotes, backslashes and controls.
std::string quoted(std::string_view s) {
  std::string out;
  protocol::append_quoted(s, out, protocol::Escapes::message);
  return out;
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}

// ---------------------------------------------------------------------------
// Numbers, classified by their literal: integer (unsigned, or signed when
// negative) or floating point

struct Number {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;

  [[nodiscard]] std::string unexpected() const {
    switch (kind) {
      case Kind::Unsigned: return "integer `" + std::to_string(u) + "`";
      case Kind::Signed: return "integer `" + std::to_string(i) + "`";
      case Kind::Float: break;
    }
    return "floating point `" + float_text(f) + "`";
  }
};

// Integers without fraction or exponent stay integers (unsigned, or signed when
// negative); -0 and integers beyond 64 bits become floats. Absent: out of range.
std::optional<Number> classify(std::string_view raw) {
  const bool integer = raw.find_first_of(".eE") == std::string_view::npos;
  if (integer) {
    const bool negative = raw.front() == '-';
    std::uint64_t magnitude = 0;
    const auto digits = raw.substr(negative ? 1 : 0);
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (res.ec == std::errc{}) {
      if (!negative) return Number{Number::Kind::Unsigned, magnitude, 0, 0.0};
      const auto neg = static_cast<std::int64_t>(std::uint64_t{0} - magnitude);
      if (neg < 0) return Number{Number::Kind::Signed, 0, neg, 0.0};
      return Number{Number::Kind::Float, 0, 0, -static_cast<double>(magnitude)};
    }
  }
  const std::string copy(raw);
  const double f = std::strtod(copy.c_str(), nullptr);
  if (!std::isfinite(f)) return std::nullopt;
  return Number{Number::Kind::Float, 0, 0, f};
}

// ---------------------------------------------------------------------------
// What each place in the document accepts

enum class Slot : std::uint8_t {
  Str, OptStr, U32, OptU32, F64, OptF64, I64,
  Job, OptPruning, U32List, MapF64, MapI64,
  Ignored,  // an unknown key's value: anything well-formed
  Excess,   // an array element beyond the record's fields
};

std::string_view expected_text(Slot slot) {
  switch (slot) {
    case Slot::Str:
    case Slot::OptStr: return "a string";
    case Slot::U32:
    case Slot::OptU32: return "u32";
    case Slot::F64:
    case Slot::OptF64: return "f64";
    case Slot::I64: return "i64";
    case Slot::Job: return "struct RawJob";
    case Slot::OptPruning: return "struct RawPruning";
    case Slot::U32List: return "a sequence";
    case Slot::MapF64:
    case Slot::MapI64: return "a map";
    case Slot::Ignored:
    case Slot::Excess: break;
  }
  return "any value";
}

struct Field {
  std::string_view name;
  Slot slot;
};

// In file order; the array form lists the values in this order too.
constexpr std::array<Field, 15> kJobFields = {{
    {"baseUrl", Slot::Str},
    {"model", Slot::Str},
    {"profile", Slot::Str},
    {"objective", Slot::OptStr},
    {"pruning", Slot::OptPruning},
    {"maxParallel", Slot::U32},
    {"gpuIds", Slot::U32List},
    {"suite", Slot::OptStr},
    {"corpusDir", Slot::OptStr},
    {"lockedClockMhz", Slot::OptF64},
    {"cpuPhysicalCores", Slot::OptU32},
    {"pcieNewErrors", Slot::OptU32},
    {"pcieMinGen", Slot::OptU32},
    {"pcieMinWidth", Slot::OptU32},
    {"pcieBandwidthGbps", Slot::OptF64},
}};
constexpr std::size_t kRequiredJobFields = 3;  // baseUrl, model, profile

constexpr std::array<Field, 3> kPruningFields = {{
    {"margin", Slot::F64},
    {"incumbents", Slot::MapI64},
    {"bars", Slot::MapF64},
}};
constexpr std::size_t kRequiredPruningFields = 1;  // margin

template <std::size_t N>
int field_index(const std::array<Field, N>& fields, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].name == key) return static_cast<int>(i);
  }
  return -1;
}

// A decoded scalar: none (null into an optional), text, or a number.
using Value = std::variant<std::monostate, std::string, std::uint32_t, double, std::int64_t>;

template <class T>
std::optional<T> optional_of(Value&& v) {
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<T>(std::move(v));
}

// A scalar event from the reader.
struct Scalar {
  enum class Kind { Null, Bool, Number, String } kind;
  bool boolean = false;
  std::string_view text;  // number text or string contents
  std::optional<Number> number;

  [[nodiscard]] std::string unexpected() const {
    switch (kind) {
      case Kind::Null: return "null";
      case Kind::Bool: return boolean ? "boolean `true`" : "boolean `false`";
      case Kind::Number: return number->unexpected();
      case Kind::String: break;
    }
    return "string " + quoted(text);
  }
};

// Converts a scalar for a slot, or gives the type or value message.
std::expected<Value, std::string> convert(Slot slot, const Scalar& s) {
  const bool optional = slot == Slot::OptStr || slot == Slot::OptU32 || slot == Slot::OptF64 || slot == Slot::OptPruning;
  if (s.kind == Scalar::Kind::Null && optional) return Value{};
  const Number* n = s.kind == Scalar::Kind::Number ? &*s.number : nullptr;
  switch (slot) {
    case Slot::Str:
    case Slot::OptStr:
      if (s.kind == Scalar::Kind::String) return Value{std::string(s.text)};
      break;
    case Slot::U32:
    case Slot::OptU32:
      if (n == nullptr || n->kind == Number::Kind::Float) break;
      if (n->kind == Number::Kind::Unsigned && n->u <= std::numeric_limits<std::uint32_t>::max()) {
        return Value{static_cast<std::uint32_t>(n->u)};
      }
      return std::unexpected(invalid_value(n->unexpected(), "u32"));
    case Slot::F64:
    case Slot::OptF64:
      if (n == nullptr) break;
      switch (n->kind) {
        case Number::Kind::Unsigned: return Value{static_cast<double>(n->u)};
        case Number::Kind::Signed: return Value{static_cast<double>(n->i)};
        case Number::Kind::Float: return Value{n->f};
      }
      break;
    case Slot::I64:
      if (n == nullptr || n->kind == Number::Kind::Float) break;
      if (n->kind == Number::Kind::Signed) return Value{n->i};
      if (n->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value{static_cast<std::int64_t>(n->u)};
      }
      return std::unexpected(invalid_value(n->unexpected(), "i64"));
    default: break;
  }
  return std::unexpected(invalid_type(s.unexpected(), expected_text(slot)));
}

// ---------------------------------------------------------------------------
// The SAX handler: a stack of open containers, each knowing what it decodes.

// Containers nested this deep are refused, wherever they are.
constexpr std::size_t kMaxDepth = 128;
// Unknown keys kept for the operator's notes; a job full of them is not worth more.
constexpr std::size_t kMaxUnknownKeys = 32;

class Decoder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Decoder> {
 public:
  Decoder(std::string_view text, const TextStream& stream) : text_(text), stream_(stream) {}

  // Handler events. Offsets: scalars and keys are reported after their last
  // byte; brackets (start and end) while the reader still stands on them.
  bool Null() { return scalar(Scalar{Scalar::Kind::Null, false, {}, std::nullopt}); }
  bool Bool(bool b) { return scalar(Scalar{Scalar::Kind::Bool, b, {}, std::nullopt}); }
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    const std::string_view raw(str, len);
    const std::size_t end = stream_.Tell();
    // The reader takes "01" as 0 followed by stray digits; it is one bad number.
    if ((raw == "0" || raw == "-0") && end < text_.size() && text_[end] >= '0' && text_[end] <= '9') {
      return fail("invalid number", end + 1);
    }
    Scalar s{Scalar::Kind::Number, false, raw, std::nullopt};
    const Slot slot = target().slot;
    if (slot != Slot::Ignored && slot != Slot::Excess) {  // skipped numbers are never converted
      s.number = classify(raw);
      if (!s.number) return fail("number out of range", end);
    }
    return scalar(s);
  }
  bool String(const char* str, rapidjson::SizeType len, bool) {
    if (!text::valid_utf8(std::string_view(str, len))) return fail_surrogate();
    return scalar(Scalar{Scalar::Kind::String, false, std::string_view(str, len), std::nullopt});
  }
  bool StartObject() { return start(true); }
  bool StartArray() { return start(false); }
  bool Key(const char* str, rapidjson::SizeType len, bool);
  bool EndObject(rapidjson::SizeType) { return end(); }
  bool EndArray(rapidjson::SizeType) { return end(); }

  RawJob take_job() { return std::move(job_); }
  // Set when a handler event stopped the reader.
  std::optional<std::string> error;

 private:
  enum class Kind : std::uint8_t { JobObject, JobArray, PruningObject, PruningArray, MapF64, MapI64, U32List, Ignored };
  struct Frame {
    Kind kind;
    std::size_t count = 0;      // elements read so far (arrays)
    std::size_t value_end = 0;  // offset after the last element (arrays)
    std::uint32_t seen = 0;     // fields read so far, one bit each (objects)
    int pending = -1;           // field of the value that comes next (objects); -1: unknown key
    std::string key;            // key of the value that comes next (maps)
  };
  struct Target {
    Slot slot;
    int field = -1;
  };

  bool fail(std::string_view message, std::size_t consumed) {
    error = at_position(text_, message, consumed);
    return false;
  }

  // A decoded text that is not UTF-8 can only come from a lone trailing
  // surrogate escape: refused where it stands, in the reader's own wording.
  bool fail_surrogate() {
    const auto at = text::lone_trailing_surrogate(text_, stream_.Tell());
    return fail("lone leading surrogate in hex escape", at.value_or(stream_.Tell()));
  }

  [[nodiscard]] Target target() const {
    if (frames_.empty()) return {Slot::Job};
    const Frame& f = frames_.back();
    switch (f.kind) {
      case Kind::JobObject: return f.pending < 0 ? Target{Slot::Ignored} : Target{kJobFields[f.pending].slot, f.pending};
      case Kind::PruningObject:
        return f.pending < 0 ? Target{Slot::Ignored} : Target{kPruningFields[f.pending].slot, f.pending};
      case Kind::JobArray:
        return f.count < kJobFields.size() ? Target{kJobFields[f.count].slot, static_cast<int>(f.count)}
                                           : Target{Slot::Excess};
      case Kind::PruningArray:
        return f.count < kPruningFields.size() ? Target{kPruningFields[f.count].slot, static_cast<int>(f.count)}
                                               : Target{Slot::Excess};
      case Kind::MapF64: return {Slot::F64};
      case Kind::MapI64: return {Slot::I64};
      case Kind::U32List: return {Slot::U32};
      case Kind::Ignored: return {Slot::Ignored};
    }
    return {Slot::Ignored};
  }

  // A record holds no more fields: what follows the last one is trailing.
  bool fail_excess() {
    const Frame& f = frames_.back();
    std::size_t i = skip_ws(text_, f.value_end);
    if (i < text_.size() && text_[i] == ',') i = skip_ws(text_, i + 1);
    return fail("trailing characters", i + 1);
  }

  bool scalar(const Scalar& s) {
    const Target t = target();
    if (t.slot == Slot::Excess) return fail_excess();
    if (t.slot != Slot::Ignored) {
      auto value = convert(t.slot, s);
      if (!value) return fail(value.error(), stream_.Tell());
      store(t, std::move(*value));
    }
    value_done(stream_.Tell());
    return true;
  }

  bool start(bool object) {
    const Target t = target();
    if (t.slot == Slot::Excess) return fail_excess();
    std::optional<Kind> kind;
    switch (t.slot) {
      case Slot::Job: kind = object ? Kind::JobObject : Kind::JobArray; break;
      case Slot::OptPruning: kind = object ? Kind::PruningObject : Kind::PruningArray; break;
      case Slot::U32List:
        if (!object) kind = Kind::U32List;
        break;
      case Slot::MapF64:
        if (object) kind = Kind::MapF64;
        break;
      case Slot::MapI64:
        if (object) kind = Kind::MapI64;
        break;
      case Slot::Ignored: kind = Kind::Ignored; break;
      default: break;
    }
    if (!kind) return fail(invalid_type(object ? "map" : "sequence", expected_text(t.slot)), stream_.Tell());
    if (frames_.size() + 1 >= kMaxDepth) return fail("recursion limit exceeded", stream_.Tell() + 1);
    if (*kind == Kind::PruningObject || *kind == Kind::PruningArray) pruning_ = RawPruning{};
    frames_.push_back(Frame{*kind, 0, 0, 0, -1, {}});
    return true;
  }

  bool end() {
    const Frame& f = frames_.back();
    const std::size_t after = stream_.Tell() + 1;  // the closing bracket is consumed
    switch (f.kind) {
      case Kind::JobObject:
        for (std::size_t i = 0; i < kRequiredJobFields; ++i) {
          if ((f.seen & (1U << i)) == 0) return fail("missing field `" + std::string(kJobFields[i].name) + "`", after);
        }
        break;
      case Kind::PruningObject:
        for (std::size_t i = 0; i < kRequiredPruningFields; ++i) {
          if ((f.seen & (1U << i)) == 0) {
            return fail("missing field `" + std::string(kPruningFields[i].name) + "`", after);
          }
        }
        job_.pruning = std::move(pruning_);
        break;
      case Kind::JobArray:
        if (f.count < kRequiredJobFields) {
          return fail("invalid length " + std::to_string(f.count) + ", expected struct RawJob with 15 elements", after);
        }
        break;
      case Kind::PruningArray:
        if (f.count < kRequiredPruningFields) {
          return fail("invalid length " + std::to_string(f.count) + ", expected struct RawPruning with 3 elements",
                      after);
        }
        job_.pruning = std::move(pruning_);
        break;
      default: break;
    }
    frames_.pop_back();
    if (!frames_.empty()) value_done(after);
    return true;
  }

  void value_done(std::size_t end_offset) {
    if (frames_.empty()) return;
    Frame& f = frames_.back();
    f.pending = -1;
    ++f.count;
    f.value_end = end_offset;
  }

  void store(const Target& t, Value&& v) {
    switch (frames_.empty() ? Kind::JobObject : frames_.back().kind) {
      case Kind::JobObject:
      case Kind::JobArray: store_job_field(t.field, std::move(v)); break;
      case Kind::PruningObject:
      case Kind::PruningArray: pruning_.margin = std::get<double>(v); break;  // the only scalar field
      case Kind::MapF64: pruning_.bars.insert_or_assign(frames_.back().key, std::get<double>(v)); break;
      case Kind::MapI64: pruning_.incumbents.insert_or_assign(frames_.back().key, std::get<std::int64_t>(v)); break;
      case Kind::U32List: job_.gpuIds.push_back(std::get<std::uint32_t>(v)); break;
      case Kind::Ignored: break;
    }
  }

  void store_job_field(int field, Value&& v) {
    switch (field) {
      case 0: job_.baseUrl = std::get<std::string>(std::move(v)); break;
      case 1: job_.model = std::get<std::string>(std::move(v)); break;
      case 2: job_.profile = std::get<std::string>(std::move(v)); break;
      case 3: job_.objective = optional_of<std::string>(std::move(v)); break;
      case 4: job_.pruning = std::nullopt; break;  // only null arrives here
      case 5: job_.maxParallel = std::get<std::uint32_t>(v); break;
      case 7: job_.suite = optional_of<std::string>(std::move(v)); break;
      case 8: job_.corpusDir = optional_of<std::string>(std::move(v)); break;
      case 9: job_.lockedClockMhz = optional_of<double>(std::move(v)); break;
      case 10: job_.cpuPhysicalCores = optional_of<std::uint32_t>(std::move(v)); break;
      case 11: job_.pcieNewErrors = optional_of<std::uint32_t>(std::move(v)); break;
      case 12: job_.pcieMinGen = optional_of<std::uint32_t>(std::move(v)); break;
      case 13: job_.pcieMinWidth = optional_of<std::uint32_t>(std::move(v)); break;
      case 14: job_.pcieBandwidthGbps = optional_of<double>(std::move(v)); break;
      default: break;  // 6 (gpuIds) is a container
    }
  }

  std::string_view text_;
  const TextStream& stream_;
  std::vector<Frame> frames_;
  RawJob job_;
  RawPruning pruning_;
};

bool Decoder::Key(const char* str, rapidjson::SizeType len, bool) {
  const std::string_view key(str, len);
  if (!text::valid_utf8(key)) return fail_surrogate();
  Frame& f = frames_.back();
  int index = -1;
  switch (f.kind) {
    case Kind::JobObject: index = field_index(kJobFields, key); break;
    case Kind::PruningObject: index = field_index(kPruningFields, key); break;
    case Kind::MapF64:
    case Kind::MapI64: f.key = key; return true;
    default: return true;
  }
  if (index < 0 && job_.unknown_keys.size() < kMaxUnknownKeys) {
    const std::string_view record = f.kind == Kind::PruningObject ? "pruning" : "";
    const bool seen = std::any_of(job_.unknown_keys.begin(), job_.unknown_keys.end(),
                                  [&](const UnknownKey& k) { return k.record == record && k.name == key; });
    if (!seen) job_.unknown_keys.push_back(UnknownKey{std::string(record), std::string(key)});
  }
  if (index >= 0) {
    const std::uint32_t bit = 1U << index;
    // A repeated field fails here, before its value is read.
    if ((f.seen & bit) != 0) return fail("duplicate field `" + std::string(key) + "`", skip_ws(text_, stream_.Tell()));
    f.seen |= bit;
  }
  f.pending = index;
  return true;
}

}  // namespace

Result<RawJob> decode_raw(std::string_view text) {
  TextStream stream(text);
  Decoder decoder(text, stream);
  bench::json::Reader reader;
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag;
  const rapidjson::ParseResult ok = reader.Parse<kFlags>(stream, decoder);
  if (!ok) {
    if (ok.Code() == rapidjson::kParseErrorTermination && decoder.error) return std::unexpected(error::job_json(*decoder.error));
    const json::SyntaxError fault = json::syntax_error(text, ok.Code(), ok.Offset());
    return std::unexpected(error::job_json(at_position(text, fault.phrase, fault.consumed)));
  }
  // The reader also stops at a NUL byte after a complete document.
  if (stream.Tell() < text.size()) {
    return std::unexpected(error::job_json(at_position(text, "trailing characters", stream.Tell() + 1)));
  }
  return decoder.take_job();
}

Result<Job> Job::from_raw(RawJob raw) {
  if (raw.suite) {
    const std::string_view suite = *raw.suite;
    const bool ours = suite == suite::v2::kSuite ||
                      (suite.starts_with(suite::v2::kSuite) && suite.size() > suite::v2::kSuite.size() &&
                       suite[suite::v2::kSuite.size()] == ':');
    if (!ours) return std::unexpected(error::unsupported_suite(*raw.suite));
  }
  const auto profile = suite::v2::parse_profile(raw.profile);
  if (!profile) return std::unexpected(error::job_invalid("unknown profile '" + raw.profile + "'"));

  std::optional<Objective> objective;
  if (raw.objective && !raw.objective->empty() && *raw.objective != "null") {
    objective = suite::v2::parse_objective(*raw.objective);
    if (!objective) return std::unexpected(error::job_invalid("unknown objective '" + *raw.objective + "'"));
  }

  if (raw.baseUrl.empty()) return std::unexpected(error::job_invalid("baseUrl is empty"));
  std::string base = std::move(raw.baseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();

  Job job;
  job.baseUrl = std::move(base);
  job.model = std::move(raw.model);
  job.profile = *profile;
  job.objective = objective;
  job.pruning = std::move(raw.pruning);
  job.maxParallel = std::max<std::uint32_t>(raw.maxParallel, 1);
  job.gpuIds = std::move(raw.gpuIds);
  job.corpusDir = std::move(raw.corpusDir);
  job.lockedClockMhz = raw.lockedClockMhz;
  job.pcieBandwidthGbps = raw.pcieBandwidthGbps;
  job.cpuPhysicalCores = raw.cpuPhysicalCores;
  job.pcieNewErrors = raw.pcieNewErrors;
  job.pcieMinGen = raw.pcieMinGen;
  job.pcieMinWidth = raw.pcieMinWidth;
  job.unknown_keys = std::move(raw.unknown_keys);
  return job;
}

namespace {

// Lower case, without '_' and '-': "max_parallel" and "maxParallel" meet.
std::string folded(std::string_view key) {
  std::string out;
  for (const char c : key) {
    if (c == '_' || c == '-') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// Edits (insert, delete, replace, swap of neighbours) turning a into b.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

template <std::size_t N>
std::optional<std::string_view> closest_in(const std::array<Field, N>& fields, std::string_view name) {
  // Key names are short; a long unknown key is compared by its fold only.
  constexpr std::size_t kLongest = 64;
  const std::string wanted = folded(name);
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  for (const Field& field : fields) {
    const std::string known = folded(field.name);
    if (known == wanted) return field.name;
    if (wanted.size() > kLongest) continue;
    const std::size_t limit = known.size() <= 4 ? 1 : 2;
    const std::size_t distance = edit_distance(wanted, known);
    if (distance <= limit && (!best || distance < best_distance)) {
      best = field.name;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace

std::optional<std::string_view> closest_key(std::string_view record, std::string_view name) {
  return record == "pruning" ? closest_in(kPruningFields, name) : closest_in(kJobFields, name);
}

std::string unknown_key_note(const UnknownKey& key) {
  const std::string prefix = key.record.empty() ? std::string() : key.record + ".";
  std::string note = "unknown key `" + prefix + key.name + "` ignored";
  if (const auto known = closest_key(key.record, key.name)) {
    note += " \u2014 did you mean `" + prefix + std::string(*known) + "`?";
  }
  return note;
}

Result<Job> Job::parse_json(std::string_view text) {
  auto raw = decode_raw(text);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return from_raw(std::move(*raw));
}

}  // namespace bench::job
