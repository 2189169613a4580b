// The HTML report: one file that opens offline. The page (page/report.html,
// .css, .js, built in) gets the data as one JSON block that its script reads
// and draws with the inlined Chart.js; every text from the data reaches the
// page through textContent, never as markup.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "page_assets.hpp"
#include "report.hpp"

namespace report {
namespace {

using Json = nlohmann::json;

// An absent figure or text becomes JSON null rather than a missing key, so each object built here
// keeps the same keys whatever was recorded.
Json opt(const std::optional<double>& x) { return x ? Json(*x) : Json(nullptr); }
Json opt(const std::optional<std::string>& x) { return x ? Json(*x) : Json(nullptr); }
// An empty text counts as absent here; run_json uses it for the early-end note, so a point with an
// empty note writes null.
Json opt_text(const std::string& x) { return x.empty() ? Json(nullptr) : Json(x); }

// At most `steps` + 1 points of the empirical CDF of `values` (sorted here).
Json cdf(std::vector<double> values, std::size_t steps = 100) {
  // An empty input gives an empty array, so a point without samples draws no curve.
  Json out = Json::array();
  if (values.empty()) return out;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // Starts at n, which no index can reach, so index 0 is never skipped.
  std::size_t last = n;
  for (std::size_t i = 0; i <= steps; ++i) {
    // Index i of the steps rounded to the nearest value: for n = 5 and steps = 100 this is (4i +
    // 50) / 100, so i = 0..12 gives 0, i = 13 gives 1, and i = 100 gives 4, the largest value.
    const std::size_t idx = n == 1 ? 0 : (i * (n - 1) + steps / 2) / steps;
    // Because the values are sorted and idx never decreases as i grows, equal indices come in a
    // row, so this drops every repeat and a short sample gives each of its values once.
    if (idx == last) continue;
    last = idx;
    // Each point is [value, (idx + 1) / n], the value's rank as a fraction; the last point always
    // has fraction 1, and a single value gives the one point [v, 1].
    out.push_back(Json::array({values[idx], static_cast<double>(idx + 1) / static_cast<double>(n)}));
  }
  return out;
}

// A point column's value: null when absent, a number, {mean, max}, [figure, count], a text, or a
// quantile's {ms, at_most} (at_most: the bound shown in its place, or null).
Json value_json(const Value& value) {
  // Each alternative of the variant has its own shape; the page reads it by the column's kind,
  // which point_columns_json writes beside the header.
  if (const double* x = std::get_if<double>(&value)) return *x;
  if (const std::uint64_t* n = std::get_if<std::uint64_t>(&value)) return *n;
  if (const MeanMax* m = std::get_if<MeanMax>(&value)) return {{"mean", m->mean}, {"max", m->max}};
  // A pair is an array, not an object: the figure, which may be null, then the count.
  if (const PairValue* p = std::get_if<PairValue>(&value)) return Json::array({opt(p->first), p->second});
  if (const std::string* s = std::get_if<std::string>(&value)) return *s;
  if (const QuantileValue* q = std::get_if<QuantileValue>(&value)) return {{"at_most", opt(q->at_most)}, {"ms", q->ms}};
  // Any other alternative, such as the empty one of an absent value, is null.
  return nullptr;
}

// The values a point or a point's records has in the page's columns of `sections`, by column name.
Json values_json(unsigned sections, const PointView& view) {
  // Keyed by column name, so a value is found through the name that point_columns_json lists.
  Json out = Json::object();
  for (const PointColumn& c : point_columns()) {
    // A column counts when any of its section bits overlaps `sections` and it has a page header;
    // point_columns_json uses the same header test, so each key written here has a description
    // there.
    if ((c.sections & sections) != 0 && !c.page.empty()) out[c.name] = value_json(c.read(view));
  }
  return out;
}

// The kind as the text written under "kind" in each page column.
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::figure: return "figure";
    case Kind::count: return "count";
    case Kind::share: return "share";
    case Kind::mean_max: return "mean_max";
    case Kind::pair: return "pair";
    case Kind::text: return "text";
    case Kind::quantile: return "quantile";
  }
  // Reached only for a value outside the enumerators; it falls back to a plain figure.
  return "figure";
}

// The page's columns: each with the tables it stands in, its header, and how its value is written.
Json point_columns_json() {
  // Maps each section bit to the name written in a column's "sections" list; a column in several
  // sections lists each of them, in this order.
  static constexpr std::pair<unsigned, std::string_view> kSections[] = {{section::closed, "closed"},
                                                                        {section::rates, "rates"},
                                                                        {section::timing, "timing"},
                                                                        {section::engine, "engine"},
                                                                        {section::engine_clock, "engine_clock"},
                                                                        {section::energy, "energy"}};
  Json out = Json::array();
  for (const PointColumn& c : point_columns()) {
    // Columns without a page header stay off the page, the same filter values_json applies.
    if (c.page.empty()) continue;
    Json sections = Json::array();
    for (const auto& [bit, name] : kSections) {
      if ((c.sections & bit) != 0) sections.push_back(name);
    }
    out.push_back({{"name", c.name},
                   {"header", c.page},
                   {"unit", c.unit},
                   {"kind", kind_name(c.kind)},
                   {"scale", c.scale},
                   {"sections", sections}});
  }
  return out;
}

// A mean and maximum pair as an object, or null when it was not measured.
Json mean_max(const std::optional<MeanMax>& m) { return m ? Json{{"mean", m->mean}, {"max", m->max}} : Json(nullptr); }

// Null when the records have no timing; the notes combine timing_notes with the resend note, added
// only when resend_note gives one.
Json timing_json(const std::optional<Timing>& t, std::optional<std::uint64_t> resends) {
  if (!t) return nullptr;
  auto notes = timing_notes(*t);
  if (auto note = resend_note(resends)) notes.push_back(std::move(*note));
  return {{"reads", t->reads},
          {"unstamped_reads", t->unstamped_reads},
          {"unstamped_share", opt(t->unstamped_share)},
          {"lag_p50_ms", opt(t->lag_p50_ms)},
          {"lag_p99_ms", opt(t->lag_p99_ms)},
          {"lag_max_ms", opt(t->lag_max_ms)},
          {"pieces", t->pieces},
          {"coalesced_pieces", t->coalesced_pieces},
          {"coalesced_share", opt(t->coalesced_share)},
          {"writes", t->writes ? Json(*t->writes) : Json(nullptr)},
          {"unstamped_writes", t->unstamped_writes ? Json(*t->unstamped_writes) : Json(nullptr)},
          {"write_lag_p50_ms", opt(t->write_lag_p50_ms)},
          {"write_lag_p99_ms", opt(t->write_lag_p99_ms)},
          {"write_lag_max_ms", opt(t->write_lag_max_ms)},
          {"notes", std::move(notes)}};
}

// A mean, median and 99th percentile, or null when absent.
Json spread_json(const std::optional<Spread3>& s) {
  if (!s) return nullptr;
  return {{"mean", s->mean}, {"p50", s->p50}, {"p99", s->p99}};
}

// The engine's answers with their three spreads, or null when the engine gave none.
Json answers_json(const std::optional<EngineAnswers>& a) {
  if (!a) return nullptr;
  return {{"requests", a->requests},
          {"prompt_ms", spread_json(a->prompt_ms)},
          {"outside_ms", spread_json(a->outside_ms)},
          {"tpot_ms", spread_json(a->tpot_ms)}};
}

// Null when the records have no engine figures.
Json engine_json(const std::optional<EngineFigures>& e) {
  if (!e) return nullptr;
  Json histograms = Json::object();
  // One object per histogram name, with its count and the optional millisecond figures, each of
  // them null when absent.
  for (const auto& [name, h] : e->histograms) {
    histograms[name] = {{"count", h.count},
                        {"mean", opt(h.mean_ms)},
                        {"p50", opt(h.p50_ms)},
                        {"p90", opt(h.p90_ms)},
                        {"p99", opt(h.p99_ms)}};
  }
  return {{"client_ms", opt(e->client_ms)},
          {"outside_ms", opt(e->outside_ms)},
          {"server_ms", opt(e->server_ms)},
          {"queue_ms", opt(e->queue_ms)},
          {"prefill_ms", opt(e->prefill_ms)},
          {"running", mean_max(e->running)},
          {"waiting", mean_max(e->waiting)},
          {"kv_usage", mean_max(e->kv_usage)},
          {"preemptions", opt(e->preemptions)},
          {"prefix_cache_hit_rate", opt(e->prefix_cache_hit_rate)},
          {"prompt_tokens_per_s", opt(e->prompt_tokens_per_s)},
          {"generation_tokens_per_s", opt(e->generation_tokens_per_s)},
          {"completed", opt(e->completed)},
          {"harness_completed", e->harness_completed},
          {"scrapes", e->scrapes},
          {"failed_scrapes", e->failed_scrapes},
          {"diagnosis", opt(e->diagnosis)},
          {"histograms", histograms},
          {"prefill_seconds", opt(e->prefill_seconds)},
          {"prefill_ms_per_token", opt(e->prefill_ms_per_token)},
          {"decode_seconds", opt(e->decode_seconds)},
          {"decode_ms_per_token", opt(e->decode_ms_per_token)},
          {"seqs_per_decode", opt(e->seqs_per_decode)},
          {"queue_estimate_ms", opt(e->queue_estimate_ms)},
          {"answers", answers_json(e->answers)}};
}

// The engine's samples of a point as [t_s, running, waiting, kv_usage].
Json samples_json(const std::vector<EngineSample>& samples) {
  Json out = Json::array();
  for (const EngineSample& s : samples) {
    // Milliseconds become seconds for the time axis; the three gauges are null where a sample
    // lacks them.
    out.push_back(Json::array({s.t_ms / 1000.0, opt(s.running), opt(s.waiting), opt(s.kv_usage)}));
  }
  return out;
}

// A rate point's requests as [seconds since the first was due, TTFT from the
// schedule]; a long point is thinned evenly to at most `limit` of them.
Json scheduled_json(const std::vector<Scheduled>& scheduled, std::size_t limit = 1000) {
  Json out = Json::array();
  // Returns early so front() below is never taken on an empty list.
  if (scheduled.empty()) return out;
  const std::size_t n = scheduled.size();
  // Times are relative to the first entry, so the first point sits at 0 s.
  const double origin = scheduled.front().scheduled_ms;
  const std::size_t shown = std::min(n, limit);
  for (std::size_t i = 0; i < shown; ++i) {
    // Evenly spaced indices that keep the first and last: n = 2500 and shown = 1000 give
    // i·2499/999, so i = 0 takes 0 and i = 999 takes 2499. When n ≤ limit the index is exactly i.
    // shown == 1 is tested first because it would make the divisor zero.
    const Scheduled& s = scheduled[shown == 1 ? 0 : i * (n - 1) / (shown - 1)];
    out.push_back(Json::array({(s.scheduled_ms - origin) / 1000.0, s.ttft_ms}));
  }
  return out;
}

Json run_json(const Run& run) {
  // The run with its points, rate points, records and result line, for the page script.
  Json j;
  j["label"] = run.label;
  j["source"] = run.source;
  j["phases"] = run.phases;
  Json points = Json::array();
  for (const Point& p : run.points()) {
    Json f = Json::object();
    // The point's named figures are copied as they stand into "f", beside the column values in
    // "v".
    for (const auto& [name, value] : p.figures) f[name] = value;
    points.push_back({{"phase", p.phase},
                      {"c", p.concurrency},
                      {"n", p.num_prompts},
                      {"avg_w", opt(p.avg_w)},
                      {"max_w", opt(p.max_w)},
                      {"early", p.early_ends ? opt_text(early_end_note(*p.early_ends)) : Json(nullptr)},
                      {"f", f},
                      {"v", values_json(section::closed | section::energy, {&p, p.recorded})},
                      {"cheapest", p.cheapest}});
  }
  j["points"] = points;
  Json rate_points = Json::array();
  for (const Point& p : run.rate_points()) {
    Json f = Json::object();
    for (const auto& [name, value] : p.figures) f[name] = value;
    std::optional<std::string> drift;
    // Drift needs the point's records; without them, or when ttft_drift gives nothing, "drift"
    // stays null.
    if (p.recorded) {
      if (const auto d = ttft_drift(*p.recorded)) drift = drift_note(*d);
    }
    rate_points.push_back({{"phase", p.phase},
                           {"rate", opt(p.rate)},
                           {"c", p.concurrency},
                           {"n", p.num_prompts},
                           {"drift", opt(drift)},
                           {"f", f},
                           {"v", values_json(section::rates | section::energy, {&p, p.recorded})},
                           {"cheapest", p.cheapest}});
  }
  j["rate_points"] = rate_points;
  // The cheapest point of each loop that met the SLO, in words; null for a loop without energy figures.
  j["cheapest"] = {{"closed", has_energy(run, Loop::closed) ? Json(cheapest_text(run, Loop::closed)) : Json(nullptr)},
                   {"rates", has_energy(run, Loop::rates) ? Json(cheapest_text(run, Loop::rates)) : Json(nullptr)}};
  // Set to null first so the key is there even when the result line or its arrivals are missing.
  j["arrivals"] = nullptr;
  if (run.result && run.result->arrivals) {
    const Arrivals& a = *run.result->arrivals;
    j["arrivals"] = {{"process", opt(a.process)},
                     {"seconds", opt(a.seconds)},
                     {"max_in_flight", opt(a.max_in_flight)},
                     {"rate_slo_max", opt(a.rate_slo_max)},
                     {"rates", a.rates}};
  }
  j["not_comparable"] = not_comparable_reasons(run);
  // Null when the run has no result line, which main also reports as a failure.
  j["result"] = nullptr;
  if (run.result) {
    const ResultLine& r = *run.result;
    Json res;
    res["status"] = r.status;
    res["bench_version"] = r.bench_version;
    res["profile"] = opt(r.profile);
    res["objective"] = opt(r.objective);
    res["suite"] = opt(r.suite);
    res["truncated"] = opt(r.truncated);
    res["disqualified_reason"] = opt(r.disqualified_reason);
    res["env_warnings"] = r.env_warnings;
    res["vram_peak_gb"] = opt(r.vram_peak_gb);
    res["kv_capacity"] = opt(r.kv_capacity);
    res["kv_tokens"] = opt(r.kv_tokens);
    // The SLO, pruning and repeats keys follow the same rule: null unless the result line carries
    // them.
    res["slo"] = nullptr;
    if (r.slo) {
      res["slo"] = {{"ttft_ms", opt(r.slo->ttft_ms)},
                    {"itl_ms", opt(r.slo->itl_ms)},
                    {"good_fraction", opt(r.slo->good_fraction)},
                    {"version", opt(r.slo->version)}};
    }
    res["pruned"] = nullptr;
    if (r.pruned) {
      res["pruned"] = {
          {"bar_metric", r.pruned->bar_metric},
          {"bar_value", opt(r.pruned->bar_value)},
          {"bound", opt(r.pruned->bound)},
          {"rung", r.pruned->rung},
          {"incumbent", r.pruned->incumbent_benchmark_id ? Json(*r.pruned->incumbent_benchmark_id) : Json(nullptr)}};
    }
    res["repeats"] = nullptr;
    if (r.repeats) {
      Json values = Json::array();
      // Each repeat keeps its place in the array; a missing one is null.
      for (const auto& v : r.repeats->values) values.push_back(opt(v));
      res["repeats"] = {{"metric", opt(r.repeats->metric)}, {"values", values}};
    }
    Json columns = Json::object();
    std::string slo;
    // A result column is a number or a text; any other alternative is written as null.
    for (const auto& [name, value] : r.columns) {
      if (const double* x = std::get_if<double>(&value)) {
        columns[name] = *x;
      } else if (const std::string* s = std::get_if<std::string>(&value)) {
        columns[name] = *s;
      } else {
        columns[name] = nullptr;
      }
    }
    res["columns"] = columns;
    j["result"] = res;
  }
  Json records = Json::array();
  for (const PointRecords& p : run.records) {
    // One entry per records block, with the TTFT and ITL distributions reduced by cdf to at most
    // 101 points each.
    records.push_back({{"point", p.point},
                       {"c", p.concurrency},
                       {"phase", p.phase},
                       {"requests", p.requests},
                       {"failed", p.failed},
                       {"ttft", cdf(p.ttft_ms)},
                       {"itl", cdf(p.itl_ms)},
                       {"rate", opt(p.rate)},
                       {"label", record_label(p)},
                       {"timing", timing_json(p.timing, p.resends)},
                       {"engine", engine_json(p.engine)},
                       {"samples", samples_json(p.samples)},
                       {"sched", scheduled_json(p.scheduled)},
                       {"v", values_json(section::timing | section::engine | section::engine_clock, {nullptr, &p})}});
  }
  j["records"] = records;
  j["causes"] = run.causes;
  return j;
}

Json data_json(const std::vector<Run>& runs) {
  // The whole page's data: the runs, the column descriptions and the comparisons with the first
  // run.
  Json data;
  data["runs"] = Json::array();
  for (const Run& run : runs) data["runs"].push_back(run_json(run));
  // The columns are described with the first run's SLO; a run with another SLO is told apart in its header.
  std::optional<Slo> slo;
  for (const Run& run : runs) {
    // The first run that has a result line with an SLO, in input order; the runs after it do not
    // change it.
    if (run.result && run.result->slo && !slo) slo = run.result->slo;
  }
  Json columns = Json::array();
  std::vector<const Run*> all;
  for (const Run& run : runs) all.push_back(&run);
  // The headline columns across all runs, each with the meaning its SLO gives it.
  for (const ColumnInfo& c : columns_of(all)) {
    columns.push_back({{"name", c.name}, {"unit", c.unit}, {"meaning", column_meaning(c, slo)}, {"from", c.from}});
  }
  data["columns"] = columns;
  data["point_columns"] = point_columns_json();
  Json comparisons = Json::array();
  for (const Comparison& c : compare_runs(runs)) {
    Json diffs = Json::object();
    // Each difference is keyed by its column name: absolute, relative and the noise mark, each of
    // them null when absent.
    for (const ColumnDiff& d : c.diffs) {
      diffs[std::string(d.column)] = {
          {"abs", opt(d.absolute)}, {"rel", opt(d.relative)}, {"mark", noise_mark(d.noise)}};
    }
    comparisons.push_back({{"other", c.other_label},
                           {"noise_cv", opt(c.noise_cv)},
                           {"not_comparable", c.not_comparable},
                           {"diffs", diffs}});
  }
  data["comparisons"] = comparisons;
  data["warnings"] = comparison_warnings(runs);
  // The factor of the noise band is written out too, so the page can state it.
  data["noise_factor"] = kNoiseFactor;
  return data;
}

// JSON inside a script element: no "<" may reach the markup, so no text can close the element.
std::string script_safe(const Json& data) {
  // Compact output without ASCII escaping; with the replace handler, invalid UTF-8 in a text
  // becomes a replacement character instead of an exception.
  const std::string text = data.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 64);
  for (const char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> read_twin_check(std::string_view text) {
  // Parsing without exceptions gives a discarded value on malformed text, which the next test
  // catches.
  const Json in = Json::parse(text, nullptr, false);
  // Only this exact format text is accepted; any other version or kind of file is refused.
  if (in.is_discarded() || !in.is_object() || !in.contains("format") || in["format"] != "bench-twin check 1") {
    return std::unexpected(std::string("not the JSON of bench-twin check (its format must be \"bench-twin check 1\")"));
  }
  // The number under `key`, or null when `o` is not an object, lacks the key or holds a non-number
  // there.
  const auto number = [](const Json& o, const char* key) {
    return o.is_object() && o.contains(key) && o[key].is_number() ? o[key] : Json(nullptr);
  };
  static constexpr const char* kFigures[] = {"ttft_p50_ms", "ttft_p99_ms", "tpot_p50_ms", "tpot_p99_ms",
                                             "output_throughput"};
  Json points = Json::array();
  // A points array is required, though it may be empty.
  if (!in.contains("points") || !in["points"].is_array()) return std::unexpected(std::string("it has no points"));
  for (const Json& p : in["points"]) {
    if (!p.is_object()) return std::unexpected(std::string("a point is not an object"));
    Json measured = Json::object(), predicted = Json::object();
    // Both sides always get all five keys, so the chart can pair the measured and predicted values
    // key by key.
    for (const char* key : kFigures) {
      // A missing "measured" or "predicted" gives a null object here, which `number` turns into
      // nulls.
      measured[key] = number(p.value("measured", Json()), key);
      predicted[key] = number(p.value("predicted", Json()), key);
    }
    const Json rate = number(p, "rate");
    // A rate point is named by its rate, e.g. "rate 2/s", and any other by its concurrency; a
    // point with neither is named c= followed by zero.
    const std::string label =
        rate.is_number()
            ? "rate " + format_figure(rate.get<double>()) + "/s"
            : "c=" + format_figure(number(p, "concurrency").is_number() ? number(p, "concurrency").get<double>() : 0.0);
    const Json extrapolation = p.value("extrapolation", Json::array());
    points.push_back({{"label", label},
                      {"fitted", p.value("fitted", false)},
                      {"beyond", extrapolation.is_array() && !extrapolation.empty()},
                      {"measured", measured},
                      {"predicted", predicted}});
  }
  // The two summary figures, each with a measured and a predicted number, or null.
  const auto pair = [&](const char* key) {
    const Json v = in.value(key, Json());
    return Json{{"measured", number(v, "measured")}, {"predicted", number(v, "predicted")}};
  };
  Json out = {{"points", points}, {"c_slo_max", pair("c_slo_max")}, {"rate_slo_max_rps", pair("rate_slo_max_rps")}};
  // Returned as text; html_report parses it again to place it under "twin".
  return out.dump();
}

std::string html_report(const std::vector<Run>& runs, std::string_view chartjs, std::string_view twin_check) {
  Json page_data = data_json(runs);
  // The twin is added only when main read a check; otherwise the page data has no "twin" key.
  if (!twin_check.empty()) page_data["twin"] = Json::parse(twin_check);
  const std::string data = script_safe(page_data);
  // The page's four marks, in the order they must stand in the page.
  const std::pair<std::string_view, std::string_view> parts[] = {
      {"@REPORT_CSS@", page::css}, {"@REPORT_DATA@", data}, {"@CHART_JS@", chartjs}, {"@REPORT_JS@", page::js}};
  std::string out;
  // Reserved for the page with every part, which the result can only exceed by less than the
  // removed marks.
  out.reserve(page::html.size() + page::css.size() + data.size() + chartjs.size() + page::js.size());
  // The marks stand in the page in this order; the parts are put in as they are.
  std::string_view rest = page::html;
  // Each mark is searched only in the page text after the one before, so a mark out of order is
  // treated as missing and its part is left out; a part's own text is never searched, so a mark
  // inside Chart.js stays as it is.
  for (const auto& [mark, part] : parts) {
    const auto at = rest.find(mark);
    if (at == std::string_view::npos) continue;
    out += rest.substr(0, at);
    out += part;
    rest.remove_prefix(at + mark.size());
  }
  // The page text after the last mark that was found.
  out += rest;
  return out;
}

}  // namespace report
