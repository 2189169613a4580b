#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "report.hpp"

namespace report {
namespace {

std::string quote(std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
  std::string out = "\"";
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The number as the protocol line writes it; absent is an empty field.
std::string number(const std::optional<double>& x) { return x ? nlohmann::json(*x).dump() : std::string(); }

// Whether one of the runs has a group's figures. The CSV writes a group's
// columns only then, so a CSV of runs without them has none of those columns.
bool present(Group group, const std::vector<Run>& runs) {
  const auto any_record = [&](auto has) {
    return std::any_of(runs.begin(), runs.end(),
                       [&](const Run& run) { return std::any_of(run.records.begin(), run.records.end(), has); });
  };
  switch (group) {
    case Group::point: return true;
    case Group::rate:
      return std::any_of(runs.begin(), runs.end(), [](const Run& run) { return !run.rate_points().empty(); });
    case Group::timing: return any_record([](const PointRecords& r) { return r.timing.has_value(); });
    // Records written before writes were counted keep their layout.
    case Group::sends: return any_record([](const PointRecords& r) { return r.timing && r.timing->writes; });
    // Only when some run had any, so the CSV of runs without them keeps its layout.
    case Group::resends: return any_record([](const PointRecords& r) { return r.resends.value_or(0) > 0; });
    case Group::engine: return any_record([](const PointRecords& r) { return r.engine.has_value(); });
    case Group::engine_clock:
      return any_record([](const PointRecords& r) { return r.engine && r.engine->own_clock(); });
    case Group::energy: return any_record([](const PointRecords& r) { return r.energy.has_value(); });
  }
  return false;
}

// A column's header fields: one, or two for a mean and maximum or a pair.
std::vector<std::string> names(const PointColumn& c) {
  if (c.kind == Kind::mean_max) return {c.name + "_mean", c.name + "_max"};
  if (c.kind == Kind::pair) return {c.name, std::string(c.second_name)};
  return {c.name};
}

// A value's fields, as many as the column's header has; absent figures are empty fields.
void append_fields(std::string& out, const PointColumn& c, const Value& value) {
  if (const double* x = std::get_if<double>(&value)) {
    out += "," + number(*x);
  } else if (const std::uint64_t* n = std::get_if<std::uint64_t>(&value)) {
    out += "," + std::to_string(*n);
  } else if (const MeanMax* m = std::get_if<MeanMax>(&value)) {
    out += "," + number(m->mean) + "," + number(m->max);
  } else if (const PairValue* p = std::get_if<PairValue>(&value)) {
    out += "," + number(p->first) + "," + std::to_string(p->second);
  } else if (const std::string* s = std::get_if<std::string>(&value)) {
    out += "," + quote(*s);
  } else if (const QuantileValue* q = std::get_if<QuantileValue>(&value)) {
    out += "," + number(q->ms);  // the estimate itself: the bound is the records' bucket
  } else {
    out += std::string(names(c).size(), ',');
  }
}

}  // namespace

std::string csv_report(const std::vector<Run>& runs) {
  std::map<Group, bool> groups;
  std::vector<const PointColumn*> columns;
  for (const PointColumn& c : point_columns()) {
    const auto [at, fresh] = groups.try_emplace(c.group, false);
    if (fresh) at->second = present(c.group, runs);
    if (at->second) columns.push_back(&c);
  }
  std::stable_sort(columns.begin(), columns.end(),
                   [](const PointColumn* a, const PointColumn* b) { return a->csv < b->csv; });
  // The columns before the comparability verdict, and those after it.
  const auto split = static_cast<std::size_t>(
      std::find_if(columns.begin(), columns.end(), [](const PointColumn* c) { return c->csv >= kCsvVerdict; }) -
      columns.begin());
  std::string out = "run,phase,concurrency";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i == split) out += ",comparable,not_comparable_reason";
    for (const std::string& name : names(*columns[i])) out += "," + name;
  }
  if (split == columns.size()) out += ",comparable,not_comparable_reason";
  out += "\r\n";
  for (const Run& run : runs) {
    // Whether the run's figures may be held against another run's, on every row of the run.
    const auto reasons = not_comparable_reasons(run);
    const std::string verdict = std::string(reasons.empty() ? ",true," : ",false,") + quote(join(reasons, "; "));
    auto points = run.points();
    std::stable_sort(points.begin(), points.end(),
                     [](const Point& a, const Point& b) { return a.concurrency < b.concurrency; });
    // The rate points follow the closed loop's, by ascending rate.
    for (Point& p : run.rate_points()) points.push_back(std::move(p));
    for (const Point& p : points) {
      out += quote(run.label) + "," + quote(p.phase) + "," + std::to_string(p.concurrency);
      for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i == split) out += verdict;
        append_fields(out, *columns[i], columns[i]->read({&p, p.recorded}));
      }
      if (split == columns.size()) out += verdict;
      out += "\r\n";
    }
  }
  return out;
}

}  // namespace report
