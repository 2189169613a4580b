#include "job.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <span>
#include <type_traits>
#include <utility>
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
  Str,
  OptStr,
  U32,
  OptU32,
  F64,
  OptF64,
  I64,        // a map entry of the incumbents
  Record,     // the job itself
  OptRecord,  // a record under a key, or null
  U32List,
  OptF64List,  // a list of numbers, or null
  MapF64,
  MapI64,
  Ignored,  // an unknown key's value: anything well-formed
  Excess,   // an array element beyond the record's fields
};

enum class Need : std::uint8_t { optional, required };

// A decoded scalar: none (null into an optional), text, or a number.
using Value = std::variant<std::monostate, std::string, std::uint32_t, double, std::int64_t>;

struct RecordType;

// A record being filled: its fields, and the object they belong to.
struct RecordRef {
  const RecordType* type;
  void* object;
};

// Where the contents of an open container go: a record's fields, a list's
// elements, a map's entries, or nowhere (a skipped value).
using Sink = std::variant<std::monostate, RecordRef, std::vector<std::uint32_t>*, std::vector<double>*,
                          std::map<std::string, double>*, std::map<std::string, std::int64_t>*>;

// One key of a record: its name, whether it must be given, what it accepts,
// and how a value reaches its member.
struct FieldType {
  std::string_view name;
  Need need;
  Slot slot;
  const RecordType* nested;                    // the record of an OptRecord field
  void (*store)(void* record, Value&& value);  // a scalar, or null into an optional
  Sink (*open)(void* record);                  // the member a container fills
};

// A record the decoder fills: its keys in file order, its name in messages.
struct RecordType {
  std::string_view expected;  // "struct RawJob"
  std::span<const FieldType> fields;
  std::size_t required;  // the first `required` fields must be given
  std::size_t listed;    // the array form lists the first `listed` fields
};

// The table of each record type the decoder fills (below).
template <class R>
struct Table;

template <class T>
concept Tabled = requires {
  Table<T>::type;
};

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool kIsScalar = std::is_same_v<T, std::string> || std::is_same_v<T, std::uint32_t> ||
                                  std::is_same_v<T, double> || std::is_same_v<T, std::int64_t>;

// The slot of a member, told by its type: the table names members, never kinds.
template <class T>
inline constexpr Slot kSlotOf = Slot::Ignored;  // not a member type the decoder fills
template <>
inline constexpr Slot kSlotOf<std::string> = Slot::Str;
template <>
inline constexpr Slot kSlotOf<std::optional<std::string>> = Slot::OptStr;
template <>
inline constexpr Slot kSlotOf<std::uint32_t> = Slot::U32;
template <>
inline constexpr Slot kSlotOf<std::optional<std::uint32_t>> = Slot::OptU32;
template <>
inline constexpr Slot kSlotOf<double> = Slot::F64;
template <>
inline constexpr Slot kSlotOf<std::optional<double>> = Slot::OptF64;
template <>
inline constexpr Slot kSlotOf<std::vector<std::uint32_t>> = Slot::U32List;
template <>
inline constexpr Slot kSlotOf<std::optional<std::vector<double>>> = Slot::OptF64List;
template <>
inline constexpr Slot kSlotOf<std::map<std::string, double>> = Slot::MapF64;
template <>
inline constexpr Slot kSlotOf<std::map<std::string, std::int64_t>> = Slot::MapI64;
template <Tabled T>
inline constexpr Slot kSlotOf<std::optional<T>> = Slot::OptRecord;

// A scalar (or null, into an optional) stored in its member. Containers are
// filled element by element through their sink instead.
template <class T>
void assign(T& member, Value&& v) {
  if constexpr (kIsOptional<T>) {
    if (std::holds_alternative<std::monostate>(v)) {
      member.reset();
    } else if constexpr (kIsScalar<typename T::value_type>) {
      member = std::get<typename T::value_type>(std::move(v));
    }
  } else if constexpr (kIsScalar<T>) {
    member = std::get<T>(std::move(v));
  }
}

// The sink a container member is filled through: itself, or the record it
// holds (engaged afresh). Scalars have none.
template <class T>
Sink sink_of(T& member) {
  if constexpr (kSlotOf<T> == Slot::U32List || kSlotOf<T> == Slot::MapF64 || kSlotOf<T> == Slot::MapI64) {
    return &member;
  } else if constexpr (kSlotOf<T> == Slot::OptRecord) {
    return RecordRef{&Table<typename T::value_type>::type, &member.emplace()};
  } else if constexpr (kSlotOf<T> == Slot::OptF64List) {
    return &member.emplace();
  } else {
    return std::monostate{};
  }
}

template <class R, auto M>
void store_member(void* record, Value&& v) {
  assign(static_cast<R*>(record)->*M, std::move(v));
}

template <class R, auto M>
Sink open_member(void* record) {
  return sink_of(static_cast<R*>(record)->*M);
}

// The row of member M of record R, decoded under `name`.
template <class R, auto M>
consteval FieldType field(std::string_view name, Need need = Need::optional) {
  using T = std::remove_cvref_t<decltype(std::declval<R&>().*M)>;
  static_assert(kSlotOf<T> != Slot::Ignored, "no JSON kind for this member type");
  const RecordType* nested = nullptr;
  if constexpr (kSlotOf<T> == Slot::OptRecord) nested = &Table<typename T::value_type>::type;
  return FieldType{name, need, kSlotOf<T>, nested, &store_member<R, M>, &open_member<R, M>};
}

// The record of `fields`, checked when compiled: required fields first, every
// key once, at most 64 fields (one bit each marks the keys seen).
template <std::size_t N>
consteval RecordType record(std::string_view expected, const std::array<FieldType, N>& fields, std::size_t listed) {
  std::size_t required = 0;
  while (required < N && fields[required].need == Need::required) ++required;
  for (std::size_t i = required; i < N; ++i) {
    if (fields[i].need == Need::required) throw "required fields must come first";
  }
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (fields[i].name == fields[j].name) throw "a key is listed twice";
    }
  }
  if (listed < required || listed > N || N > 64) throw "bad record";
  return RecordType{expected, fields, required, listed};
}

template <>
struct Table<RawPruning> {
  static constexpr std::array fields = {
      field<RawPruning, &RawPruning::margin>("margin", Need::required),
      field<RawPruning, &RawPruning::incumbents>("incumbents"),
      field<RawPruning, &RawPruning::bars>("bars"),
  };
  static constexpr RecordType type = record("struct RawPruning", fields, fields.size());
};

template <>
struct Table<RawArrivals> {
  static constexpr std::array fields = {
      field<RawArrivals, &RawArrivals::process>("process"),
      field<RawArrivals, &RawArrivals::rates>("rates"),
      field<RawArrivals, &RawArrivals::seconds>("seconds"),
      field<RawArrivals, &RawArrivals::maxInFlight>("maxInFlight"),
  };
  static constexpr RecordType type = record("struct RawArrivals", fields, fields.size());
};

// In file order. The array form lists the first fifteen values in this order;
// keys added after them are read from the object form only, so the array form
// and its messages stay as they are.
template <>
struct Table<RawJob> {
  static constexpr std::array fields = {
      field<RawJob, &RawJob::baseUrl>("baseUrl", Need::required),
      field<RawJob, &RawJob::model>("model", Need::required),
      field<RawJob, &RawJob::profile>("profile", Need::required),
      field<RawJob, &RawJob::objective>("objective"),
      field<RawJob, &RawJob::pruning>("pruning"),
      field<RawJob, &RawJob::maxParallel>("maxParallel"),
      field<RawJob, &RawJob::gpuIds>("gpuIds"),
      field<RawJob, &RawJob::suite>("suite"),
      field<RawJob, &RawJob::corpusDir>("corpusDir"),
      field<RawJob, &RawJob::lockedClockMhz>("lockedClockMhz"),
      field<RawJob, &RawJob::cpuPhysicalCores>("cpuPhysicalCores"),
      field<RawJob, &RawJob::pcieNewErrors>("pcieNewErrors"),
      field<RawJob, &RawJob::pcieMinGen>("pcieMinGen"),
      field<RawJob, &RawJob::pcieMinWidth>("pcieMinWidth"),
      field<RawJob, &RawJob::pcieBandwidthGbps>("pcieBandwidthGbps"),
      field<RawJob, &RawJob::arrivals>("arrivals"),
  };
  static constexpr RecordType type = record("struct RawJob", fields, 15);
};

int field_index(const RecordType& record, std::string_view key) {
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    if (record.fields[i].name == key) return static_cast<int>(i);
  }
  return -1;
}

// What a place accepts: its slot, and for a record which one.
struct Target {
  Slot slot;
  int field = -1;                      // the field of the enclosing record
  const RecordType* record = nullptr;  // Record and OptRecord
};

std::string_view expected_text(const Target& t) {
  switch (t.slot) {
    case Slot::Str:
    case Slot::OptStr: return "a string";
    case Slot::U32:
    case Slot::OptU32: return "u32";
    case Slot::F64:
    case Slot::OptF64: return "f64";
    case Slot::I64: return "i64";
    case Slot::Record:
    case Slot::OptRecord: return t.record->expected;
    case Slot::U32List:
    case Slot::OptF64List: return "a sequence";
    case Slot::MapF64:
    case Slot::MapI64: return "a map";
    case Slot::Ignored:
    case Slot::Excess: break;
  }
  return "any value";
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

// Converts a scalar for a place, or gives the type or value message.
std::expected<Value, std::string> convert(const Target& t, const Scalar& s) {
  const Slot slot = t.slot;
  const bool optional = slot == Slot::OptStr || slot == Slot::OptU32 || slot == Slot::OptF64 ||
                        slot == Slot::OptRecord || slot == Slot::OptF64List;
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
  return std::unexpected(invalid_type(s.unexpected(), expected_text(t)));
}

// ---------------------------------------------------------------------------
// The SAX handler: a stack of open containers, each knowing where its
// contents go.

// Containers nested this deep are refused, wherever they are.
constexpr std::size_t kMaxDepth = 128;
// Unknown keys kept for the operator's notes; a job full of them is not worth more.
constexpr std::size_t kMaxUnknownKeys = 32;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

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
  struct Frame {
    Frame(Sink into, bool is_object, std::string_view name = {})
        : sink(std::move(into)), object(is_object), record(name) {}
    Sink sink;
    bool object;                // an object, not an array
    std::string_view record;    // a record's name in unknown-key notes: "" for the job, else its key
    std::size_t count = 0;      // elements read so far (arrays)
    std::size_t value_end = 0;  // offset after the last element (arrays)
    std::uint64_t seen = 0;     // fields read so far, one bit each (record objects)
    int pending = -1;           // field of the value that comes next (record objects); -1: unknown key
    std::string key;            // key of the value that comes next (maps)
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
    if (frames_.empty()) return {Slot::Record, -1, &Table<RawJob>::type};
    const Frame& f = frames_.back();
    return std::visit(Overloaded{
                          [](std::monostate) { return Target{Slot::Ignored}; },
                          [&f](const RecordRef& r) {
                            if (f.object && f.pending < 0) return Target{Slot::Ignored};
                            if (!f.object && f.count >= r.type->listed) return Target{Slot::Excess};
                            const auto i = f.object ? static_cast<std::size_t>(f.pending) : f.count;
                            const FieldType& field = r.type->fields[i];
                            return Target{field.slot, static_cast<int>(i), field.nested};
                          },
                          [](std::vector<std::uint32_t>*) { return Target{Slot::U32}; },
                          [](std::vector<double>*) { return Target{Slot::F64}; },
                          [](std::map<std::string, double>*) { return Target{Slot::F64}; },
                          [](std::map<std::string, std::int64_t>*) { return Target{Slot::I64}; },
                      },
                      f.sink);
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
      auto value = convert(t, s);
      if (!value) return fail(value.error(), stream_.Tell());
      store(t, std::move(*value));
    }
    value_done(stream_.Tell());
    return true;
  }

  bool start(bool object) {
    const Target t = target();
    if (t.slot == Slot::Excess) return fail_excess();
    std::optional<Frame> frame;
    switch (t.slot) {
      case Slot::Record: frame = Frame{RecordRef{t.record, &job_}, object, ""}; break;  // the job itself
      case Slot::OptRecord: frame = Frame{open_field(t), object, field_of(t).name}; break;
      case Slot::U32List:
      case Slot::OptF64List:
        if (!object) frame = Frame{open_field(t), object};
        break;
      case Slot::MapF64:
      case Slot::MapI64:
        if (object) frame = Frame{open_field(t), object};
        break;
      case Slot::Ignored: frame = Frame{std::monostate{}, object}; break;
      default: break;
    }
    if (!frame) return fail(invalid_type(object ? "map" : "sequence", expected_text(t)), stream_.Tell());
    if (frames_.size() + 1 >= kMaxDepth) return fail("recursion limit exceeded", stream_.Tell() + 1);
    frames_.push_back(std::move(*frame));
    return true;
  }

  bool end() {
    const Frame& f = frames_.back();
    const std::size_t after = stream_.Tell() + 1;  // the closing bracket is consumed
    if (const auto* r = std::get_if<RecordRef>(&f.sink)) {
      const RecordType& type = *r->type;
      if (f.object) {
        for (std::size_t i = 0; i < type.required; ++i) {
          if ((f.seen & (std::uint64_t{1} << i)) == 0) {
            return fail("missing field `" + std::string(type.fields[i].name) + "`", after);
          }
        }
      } else if (f.count < type.required) {
        return fail("invalid length " + std::to_string(f.count) + ", expected " + std::string(type.expected) +
                        " with " + std::to_string(type.listed) + " elements",
                    after);
      }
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

  // The field of the enclosing record that `t` is for.
  [[nodiscard]] const FieldType& field_of(const Target& t) const {
    return std::get<RecordRef>(frames_.back().sink).type->fields[static_cast<std::size_t>(t.field)];
  }

  Sink open_field(const Target& t) { return field_of(t).open(std::get<RecordRef>(frames_.back().sink).object); }

  void store(const Target& t, Value&& v) {
    Frame& f = frames_.back();
    std::visit(
        Overloaded{
            [](std::monostate) {},
            [&](const RecordRef& r) {
              r.type->fields[static_cast<std::size_t>(t.field)].store(r.object, std::move(v));
            },
            [&](std::vector<std::uint32_t>* list) { list->push_back(std::get<std::uint32_t>(v)); },
            [&](std::vector<double>* list) { list->push_back(std::get<double>(v)); },
            [&](std::map<std::string, double>* map) { map->insert_or_assign(f.key, std::get<double>(v)); },
            [&](std::map<std::string, std::int64_t>* map) { map->insert_or_assign(f.key, std::get<std::int64_t>(v)); },
        },
        f.sink);
  }

  std::string_view text_;
  const TextStream& stream_;
  std::vector<Frame> frames_;
  RawJob job_;
};

bool Decoder::Key(const char* str, rapidjson::SizeType len, bool) {
  const std::string_view key(str, len);
  if (!text::valid_utf8(key)) return fail_surrogate();
  Frame& f = frames_.back();
  if (std::holds_alternative<std::map<std::string, double>*>(f.sink) ||
      std::holds_alternative<std::map<std::string, std::int64_t>*>(f.sink)) {
    f.key = key;
    return true;
  }
  const auto* r = std::get_if<RecordRef>(&f.sink);
  if (r == nullptr) return true;  // a skipped object
  const int index = field_index(*r->type, key);
  if (index < 0 && job_.unknown_keys.size() < kMaxUnknownKeys) {
    const bool seen = std::any_of(job_.unknown_keys.begin(), job_.unknown_keys.end(),
                                  [&](const UnknownKey& k) { return k.record == f.record && k.name == key; });
    if (!seen) job_.unknown_keys.push_back(UnknownKey{std::string(f.record), std::string(key)});
  }
  if (index >= 0) {
    const std::uint64_t bit = std::uint64_t{1} << index;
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

namespace {

// The arrivals record's values, checked; rates sorted ascending, each once.
Result<Arrivals> validate_arrivals(const RawArrivals& raw, std::uint32_t max_parallel) {
  Arrivals out;
  if (raw.process) {
    const auto process = arrivals::process_named(*raw.process);
    if (!process) return std::unexpected(error::job_invalid("unknown arrival process '" + *raw.process + "'"));
    out.process = *process;
  }
  if (raw.rates) {
    if (raw.rates->empty()) return std::unexpected(error::job_invalid("arrivals.rates is empty"));
    for (const double rate : *raw.rates) {
      if (!(rate > 0)) {
        return std::unexpected(error::job_invalid("arrival rate " + float_text(rate) + " is not above 0"));
      }
    }
    out.rates = *raw.rates;
    std::sort(out.rates.begin(), out.rates.end());
    out.rates.erase(std::unique(out.rates.begin(), out.rates.end()), out.rates.end());
  }
  out.seconds = raw.seconds.value_or(kDefaultArrivalSeconds);
  if (!(out.seconds > 0)) {
    return std::unexpected(error::job_invalid("arrivals.seconds " + float_text(out.seconds) + " is not above 0"));
  }
  if (raw.maxInFlight && *raw.maxInFlight == 0) {
    return std::unexpected(error::job_invalid("arrivals.maxInFlight is 0, expected at least 1"));
  }
  out.maxInFlight = raw.maxInFlight.value_or(std::max(max_parallel, kMinDefaultInFlight));
  return out;
}

}  // namespace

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

  std::optional<Arrivals> arrivals;
  if (raw.arrivals) {
    auto checked = validate_arrivals(*raw.arrivals, std::max<std::uint32_t>(raw.maxParallel, 1));
    if (!checked) return std::unexpected(std::move(checked.error()));
    arrivals = std::move(*checked);
  }

  Job job;
  static_cast<JobCommon&>(job) = std::move(static_cast<JobCommon&>(raw));
  job.arrivals = std::move(arrivals);
  job.baseUrl = std::move(base);
  job.profile = *profile;
  job.objective = objective;
  job.maxParallel = std::max<std::uint32_t>(raw.maxParallel, 1);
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

std::optional<std::string_view> closest_in(const RecordType& record, std::string_view name) {
  // Key names are short; a long unknown key is compared by its fold only.
  constexpr std::size_t kLongest = 64;
  const std::string wanted = folded(name);
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  for (const FieldType& field : record.fields) {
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
  const RecordType* type = &Table<RawJob>::type;
  if (!record.empty()) {
    const auto& fields = Table<RawJob>::type.fields;
    const auto holder = std::find_if(fields.begin(), fields.end(),
                                     [&](const FieldType& f) { return f.nested != nullptr && f.name == record; });
    if (holder == fields.end()) return std::nullopt;
    type = holder->nested;
  }
  return closest_in(*type, name);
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
