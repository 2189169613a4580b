#include "protocol.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <mutex>
#include <system_error>

namespace bench::protocol {

namespace {

// Appends the shortest round-trip form of a finite double.
void append_double(double x, std::string& out) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  if (x == 0.0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  // Scientific shortest form: [-]d[.ddd]e(+|-)XX
  std::array<char, 64> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific);
  const std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));

  std::size_t pos = 0;
  if (sci[pos] == '-') {
    out += '-';
    ++pos;
  }
  const std::size_t e_at = sci.find('e', pos);
  std::array<char, 24> digits{};
  std::size_t nd = 0;
  for (std::size_t i = pos; i < e_at; ++i) {
    if (sci[i] != '.') digits[nd++] = sci[i];
  }
  int exp = 0;
  std::from_chars(sci.data() + e_at + 2, sci.data() + sci.size(), exp);  // after the sign
  if (sci[e_at + 1] == '-') exp = -exp;
  const std::string_view d(digits.data(), nd);

  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += d;
    } else {
      const auto int_len = static_cast<std::size_t>(exp) + 1;
      if (nd <= int_len) {
        out += d;
        out.append(int_len - nd, '0');
        out += ".0";
      } else {
        out += d.substr(0, int_len);
        out += '.';
        out += d.substr(int_len);
      }
    }
    return;
  }
  out += d[0];
  if (nd > 1) {
    out += '.';
    out += d.substr(1);
  }
  out += exp < 0 ? "e-" : "e+";
  std::array<char, 8> eb{};
  const auto er = std::to_chars(eb.data(), eb.data() + eb.size(), exp < 0 ? -exp : exp);
  out.append(eb.data(), er.ptr);
}

constexpr char kHex[] = "0123456789abcdef";

template <class T>
void append_integer(T v, std::string& out) {
  std::array<char, 24> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), res.ptr);
}

void append_scalar(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::string: append_quoted(v.get_ref<const std::string&>(), out, Escapes::json); break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: append_integer(v.get<std::int64_t>(), out); break;
    case Json::value_t::number_unsigned: append_integer(v.get<std::uint64_t>(), out); break;
    case Json::value_t::number_float: append_double(v.get<double>(), out); break;
    default: out += "null"; break;  // null, discarded
  }
}

// Binary values have no JSON form of their own; they are written as byte arrays.
Json binary_as_array(const Json& v) {
  Json arr = Json::array();
  for (auto b : v.get_binary()) arr.push_back(static_cast<std::uint64_t>(b));
  return arr;
}

void write_pretty(const Json& v, std::string& out, std::size_t depth) {
  const auto indent = [&](std::size_t d) { out.append(2 * d, ' '); };
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& [key, member] : v.items()) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      append_quoted(key, out, Escapes::json);
      out += ": ";
      write_pretty(member, out, depth + 1);
    }
    out += '\n';
    indent(depth);
    out += '}';
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& element : v) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      write_pretty(element, out, depth + 1);
    }
    out += '\n';
    indent(depth);
    out += ']';
  } else if (v.is_binary()) {
    write_pretty(binary_as_array(v), out, depth);
  } else {
    append_scalar(v, out);
  }
}

std::mutex& output_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void append_quoted(std::string_view s, std::string& out, Escapes escapes) {
  const bool message = escapes == Escapes::message;
  const int del = message ? 0x7f : 0x100;  // DEL is escaped only in messages
  out += '"';
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != del) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (message) {
          if (c == 0) {
            out += "\\0";
          } else {
            out += "\\u{";
            if (c >= 0x10) out += kHex[c >> 4];
            out += kHex[c & 0xF];
            out += '}';
          }
        } else if (c == '\b') {
          out += "\\b";
        } else if (c == '\f') {
          out += "\\f";
        } else {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

std::string format_double(double x) {
  std::string out;
  append_double(x, out);
  return out;
}

void write_compact(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_quoted(key, out, Escapes::json);
        out += ':';
        write_compact(member, out);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        write_compact(element, out);
      }
      out += ']';
      break;
    }
    case Json::value_t::binary: write_compact(binary_as_array(value), out); break;
    default: append_scalar(value, out); break;
  }
}

std::string to_compact(const Json& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

std::string to_pretty(const Json& value) {
  std::string out;
  write_pretty(value, out, 0);
  return out;
}

void write_raw_line(std::FILE* out, std::string line) {
  line += '\n';
  const std::lock_guard lock(output_mutex());
  // A reader that went away must not disturb the run: errors are dropped, and
  // the error flag is cleared so later lines are still attempted.
  (void)std::fwrite(line.data(), 1, line.size(), out);
  (void)std::fflush(out);
  std::clearerr(out);
}

void write_raw_text(std::FILE* out, std::string_view text) {
  const std::lock_guard lock(output_mutex());
  (void)std::fwrite(text.data(), 1, text.size(), out);
  (void)std::fflush(out);
  std::clearerr(out);
}

std::string vision_compatibility_line(const VisionCompatibility& v) {
  Json probe = Json::object();
  probe["itl_ms"] = jsonval::number_or_null(v.itl_ms);
  probe["output_tokens"] = v.output_tokens;
  probe["timed_out"] = v.timed_out;
  probe["ttft_ms"] = jsonval::number_or_null(v.ttft_ms);
  Json line = Json::object();
  line["bench_binary_version"] = v.bench_binary_version;
  line["bench_version"] = v.bench_version;
  line["engine_artifact"] = v.engine_artifact;
  line["engine_base_url"] = v.engine_base_url;
  line["event"] = "vision_compatibility";
  line["model"] = v.model;
  line["probe"] = std::move(probe);
  line["profile_unavailable"] = v.profile_unavailable;
  line["schema_version"] = 1U;
  line["suite_identity"] = v.bench_version;
  line["supported"] = !v.profile_unavailable;
  return to_compact(line);
}

void Emitter::write_line(const Json& value) { write_raw_line(out_ != nullptr ? out_ : stdout, to_compact(value)); }

void Emitter::phase(std::string_view name) {
  write_line(Json{{"event", "phase"}, {"phase", name}});
}

namespace {
// A point line's members; an open-loop point adds its rate.
Json point_members(std::string_view phase, std::uint32_t concurrency, std::uint32_t num_prompts, Json summary) {
  Json line = Json::object();
  line["concurrency"] = concurrency;
  line["event"] = "point";
  line["num_prompts"] = num_prompts;
  line["phase"] = phase;
  line["summary"] = std::move(summary);
  return line;
}
}  // namespace

void Emitter::point(std::string_view phase, std::uint32_t concurrency, std::uint32_t num_prompts, Json summary) {
  write_line(point_members(phase, concurrency, num_prompts, std::move(summary)));
}

void Emitter::rate_point(std::string_view phase, std::uint32_t concurrency, std::uint32_t num_prompts, double rate,
                         Json summary) {
  Json line = point_members(phase, concurrency, num_prompts, std::move(summary));
  line["rate"] = jsonval::number_or_null(rate);
  write_line(line);
}

void Emitter::result(std::string_view status, std::string_view bench_version, Json columns, Json metrics) {
  Json line = Json::object();
  line["bench_version"] = bench_version;
  line["columns"] = std::move(columns);
  line["event"] = "result";
  line["metrics"] = std::move(metrics);
  line["status"] = status;
  write_line(line);
}

}  // namespace bench::protocol
