#include "prom_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

namespace bench::prom {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool blank(char c) { return c == ' ' || c == '\t'; }
bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }
bool label_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool label_char(char c) { return label_start(c) || (c >= '0' && c <= '9'); }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::optional<double> parse_number(std::string_view token) {
  if (token.empty()) return std::nullopt;
  bool negative = false;
  std::string_view body = token;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  if (iequals(body, "inf") || iequals(body, "infinity")) return negative ? -kInf : kInf;
  if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // from_chars would also take "inf" and "nan" spelt otherwise and hex only
  // with a format flag; here only digits, a point and an exponent remain.
  if (!std::all_of(body.begin(), body.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
      })) {
    return std::nullopt;
  }
  double value = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return negative ? -value : value;
}

std::optional<std::string_view> next_line(std::string_view& rest) {
  if (rest.empty()) return std::nullopt;
  const auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::optional<std::string_view> first_line_starting_with(std::string_view text, std::string_view prefix) {
  while (const auto line = next_line(text)) {
    if (line->starts_with(prefix)) return line;
  }
  return std::nullopt;
}

std::optional<std::string_view> raw_label_value(std::string_view line, char opener, std::string_view name) {
  std::string needle(1, opener);
  needle += name;
  needle += "=\"";
  const auto at = line.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + needle.size();
  const auto end = line.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return line.substr(start, end - start);
}

namespace {

std::optional<MetricType> parse_type(std::string_view word) {
  if (word == "counter") return MetricType::counter;
  if (word == "gauge") return MetricType::gauge;
  if (word == "histogram") return MetricType::histogram;
  if (word == "summary") return MetricType::summary;
  if (word == "untyped" || word == "unknown" || word == "info" || word == "stateset" || word == "gaugehistogram") {
    return MetricType::untyped;
  }
  return std::nullopt;
}

// A cursor over one line.
struct Cursor {
  std::string_view line;
  std::size_t pos = 0;
  [[nodiscard]] bool done() const { return pos >= line.size(); }
  [[nodiscard]] char peek() const { return done() ? '\0' : line[pos]; }
  void skip_blanks() {
    while (!done() && blank(line[pos])) ++pos;
  }
  // The characters up to the next blank or the end.
  std::string_view token() {
    const auto start = pos;
    while (!done() && !blank(line[pos])) ++pos;
    return line.substr(start, pos - start);
  }
  std::string_view metric_name() {
    const auto start = pos;
    if (!done() && name_start(line[pos])) {
      ++pos;
      while (!done() && name_char(line[pos])) ++pos;
    }
    return line.substr(start, pos - start);
  }
  std::string_view label_name() {
    const auto start = pos;
    if (!done() && label_start(line[pos])) {
      ++pos;
      while (!done() && label_char(line[pos])) ++pos;
    }
    return line.substr(start, pos - start);
  }
};

// Help text escapes only the backslash and the line feed.
std::string unescape_help(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == 'n')) {
      out.push_back(text[i + 1] == 'n' ? '\n' : '\\');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// What a page that fails on its first line looks like, when it is plainly
// something else than metrics text.
std::optional<std::string> foreign_page(std::string_view first_line) {
  const auto start = first_line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  const char c = first_line[start];
  if (c == '<') return "an HTML or XML page, not metrics text";
  if (c == '{' || c == '[') return "a JSON document, not metrics text";
  return std::nullopt;
}

class Parser {
 public:
  Parser(std::string_view text, const Limits& limits) : text_(text), limits_(limits) {}

  std::expected<Page, ParseError> run() {
    if (text_.size() > limits_.max_bytes) {
      return fail(0, "the page holds " + std::to_string(text_.size()) + " bytes, above the limit of " +
                         std::to_string(limits_.max_bytes));
    }
    // Binary data first: a NUL byte is in no text page.
    if (const auto nul = text_.find('\0'); nul != std::string_view::npos) {
      const auto line = 1 + static_cast<std::size_t>(
                                std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(nul), '\n'));
      return fail(line, "binary data (a NUL byte), not metrics text");
    }
    std::string_view rest = text_;
    // A byte-order mark some servers put first.
    if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    std::size_t line_no = 0;
    bool content_seen = false;
    while (const auto next = next_line(rest)) {
      const std::string_view line = *next;
      ++line_no;
      const bool first_content = !content_seen && line.find_first_not_of(" \t") != std::string_view::npos;
      if (first_content) content_seen = true;
      auto done = read_line(line, line_no);
      if (!done) {
        // The first line that says something decides whether this is metrics
        // text that went wrong or another kind of page altogether.
        if (first_content) {
          if (auto foreign = foreign_page(line)) return fail(line_no, std::move(*foreign));
        }
        return std::unexpected(std::move(done.error()));
      }
      if (*done) break;  // "# EOF"
    }
    return std::move(page_);
  }

 private:
  static std::unexpected<ParseError> fail(std::size_t line, std::string reason) {
    return std::unexpected(ParseError{line, std::move(reason)});
  }

  // true when the page ends here.
  std::expected<bool, ParseError> read_line(std::string_view line, std::size_t line_no) {
    Cursor cur{line};
    cur.skip_blanks();
    if (cur.done()) return false;
    if (cur.peek() == '#') {
      ++cur.pos;
      return read_comment(cur, line_no);
    }
    if (auto ok = read_sample(cur, line_no); !ok) return std::unexpected(std::move(ok.error()));
    return false;
  }

  std::expected<bool, ParseError> read_comment(Cursor& cur, std::size_t line_no) {
    cur.skip_blanks();
    const auto keyword = cur.token();
    if (keyword == "EOF") {
      cur.skip_blanks();
      if (cur.done()) {
        page_.saw_eof = true;
        return true;
      }
      return false;  // a comment that starts with the word
    }
    if (keyword != "HELP" && keyword != "TYPE") return false;  // any other comment
    cur.skip_blanks();
    const auto family = cur.metric_name();
    if (family.empty() || (!cur.done() && !blank(cur.peek()))) {
      return fail(line_no, "expected a metric name after # " + std::string(keyword));
    }
    cur.skip_blanks();
    if (keyword == "HELP") {
      page_.help.insert_or_assign(std::string(family), unescape_help(cur.line.substr(cur.pos)));
      return false;
    }
    const auto word = cur.token();
    cur.skip_blanks();
    const auto type = parse_type(word);
    if (!type || !cur.done()) return fail(line_no, "unknown metric type in # TYPE " + std::string(family));
    const auto [it, inserted] = page_.types.try_emplace(std::string(family), *type);
    if (!inserted && it->second != *type) {
      return fail(line_no, "a second, different # TYPE for " + std::string(family));
    }
    return false;
  }

  std::expected<void, ParseError> read_sample(Cursor& cur, std::size_t line_no) {
    if (page_.samples.size() >= limits_.max_samples) {
      return fail(line_no, "more than " + std::to_string(limits_.max_samples) + " samples");
    }
    const auto metric = cur.metric_name();
    if (metric.empty()) return fail(line_no, "expected a metric name");
    Sample sample;
    sample.name = std::string(metric);
    const auto after_name = cur.pos;
    cur.skip_blanks();
    bool separated = cur.pos > after_name || cur.done();
    if (cur.peek() == '{') {
      ++cur.pos;
      if (auto ok = read_labels(cur, sample, line_no); !ok) return ok;
      separated = cur.done() || blank(cur.peek());
    }
    if (!separated) {
      return fail(line_no, "expected a blank after the metric name " + sample.name);
    }
    cur.skip_blanks();
    const auto value = parse_number(cur.token());
    if (!value) return fail(line_no, "expected a number as the value of " + sample.name);
    sample.value = *value;
    cur.skip_blanks();
    if (!cur.done() && cur.peek() != '#') {
      const auto stamp = parse_number(cur.token());
      if (!stamp || !std::isfinite(*stamp))
        return fail(line_no, "expected a timestamp after the value of " + sample.name);
      sample.timestamp = *stamp;
      cur.skip_blanks();
    }
    // An exemplar ("# {labels} value") of the newer format is skipped.
    if (!cur.done()) {
      const auto rest = cur.line.substr(cur.pos);
      if (!rest.starts_with("#")) return fail(line_no, "unexpected text after the value of " + sample.name);
      const auto after = rest.substr(1).find_first_not_of(" \t");
      if (after == std::string_view::npos || rest[1 + after] != '{') {
        return fail(line_no, "unexpected text after the value of " + sample.name);
      }
    }
    page_.samples.push_back(std::move(sample));
    return {};
  }

  std::expected<void, ParseError> read_labels(Cursor& cur, Sample& sample, std::size_t line_no) {
    while (true) {
      cur.skip_blanks();
      if (cur.peek() == '}') {
        ++cur.pos;
        return {};
      }
      const auto label = cur.label_name();
      if (label.empty()) {
        return fail(line_no, cur.done() ? "the label list of " + sample.name + " is not closed"
                                        : "expected a label name in the labels of " + sample.name);
      }
      cur.skip_blanks();
      if (cur.peek() != '=') return fail(line_no, "expected '=' after a label name of " + sample.name);
      ++cur.pos;
      cur.skip_blanks();
      if (cur.peek() != '"') return fail(line_no, "expected a quoted label value in the labels of " + sample.name);
      ++cur.pos;
      std::string value;
      bool closed = false;
      while (!cur.done()) {
        const char c = cur.line[cur.pos++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\') {
          value.push_back(c);
          continue;
        }
        const char e = cur.peek();
        if (e == '\\' || e == '"') {
          value.push_back(e);
        } else if (e == 'n') {
          value.push_back('\n');
        } else {
          return fail(line_no, "an unknown escape in a label value of " + sample.name);
        }
        ++cur.pos;
      }
      if (!closed) return fail(line_no, "a label value of " + sample.name + " is not closed");
      const bool repeated =
          std::any_of(sample.labels.begin(), sample.labels.end(), [&](const Label& l) { return l.name == label; });
      if (repeated) return fail(line_no, "the label " + std::string(label) + " appears twice in " + sample.name);
      if (sample.labels.size() >= limits_.max_labels) {
        return fail(line_no, "more than " + std::to_string(limits_.max_labels) + " labels on " + sample.name);
      }
      sample.labels.push_back({std::string(label), std::move(value)});
      cur.skip_blanks();
      if (cur.peek() == ',') {
        ++cur.pos;
        continue;
      }
      if (cur.peek() == '}') {
        ++cur.pos;
        return {};
      }
      return fail(line_no, cur.done() ? "the label list of " + sample.name + " is not closed"
                                      : "expected ',' or '}' in the labels of " + sample.name);
    }
  }

  std::string_view text_;
  Limits limits_;
  Page page_;
};

}  // namespace

std::string_view name(MetricType type) {
  constexpr std::array<std::string_view, 5> kNames = {"untyped", "counter", "gauge", "histogram", "summary"};
  return kNames[static_cast<std::size_t>(type)];
}

const std::string* Sample::label(std::string_view label_name) const {
  for (const auto& l : labels) {
    if (l.name == label_name) return &l.value;
  }
  return nullptr;
}

MetricType Page::type_of(std::string_view sample_name) const {
  if (const auto it = types.find(sample_name); it != types.end()) return it->second;
  const auto declared = [&](std::string_view suffix) -> std::optional<MetricType> {
    if (!sample_name.ends_with(suffix)) return std::nullopt;
    const auto it = types.find(sample_name.substr(0, sample_name.size() - suffix.size()));
    if (it == types.end()) return std::nullopt;
    return it->second;
  };
  if (const auto t = declared("_bucket"); t == MetricType::histogram) return *t;
  for (const std::string_view suffix : {"_sum", "_count"}) {
    if (const auto t = declared(suffix); t == MetricType::histogram || t == MetricType::summary) return *t;
  }
  if (const auto t = declared("_total"); t == MetricType::counter) return *t;
  return MetricType::untyped;
}

std::string ParseError::text() const {
  if (line == 0) return reason;
  return "line " + std::to_string(line) + ": " + reason;
}

std::expected<Page, ParseError> parse(std::string_view text, const Limits& limits) {
  return Parser(text, limits).run();
}

}  // namespace bench::prom
