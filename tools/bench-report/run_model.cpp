/*
 * Reads two line-by-line JSON streams into a Run: the protocol (phase, point and result lines) and
 * the records file (request, point and engine-sample lines). Each line reader returns a value or a
 * LineError; small accessors check the JSON type before every read, so malformed input becomes an
 * error and never an exception. Optional members share one error string, and the line is refused
 * once that string is not empty. Run::points and Run::rate_points rebuild a loop's points from the
 * result line, or from the point lines when there is none. They then attach each point's records
 * by phase, concurrency, rate and occurrence, and mark the point with the lowest energy per good
 * request. The records must be read before points are built: points hold pointers into
 * Run::records.
 */
#include "run_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "report.hpp"

namespace report {
namespace {

using Json = nlohmann::json;

// Every accessor checks the type before reading: a reader must not throw.
const Json* member(const Json& obj, std::string_view key) {
  // A non-object gives nullptr rather than an error, so a caller can look up a member of a member
  // without checking the outer value first; the inner lookup then simply comes back absent.
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Any JSON number is accepted, integer or floating, and read as a double; a string such as "12" is
// refused rather than converted.
std::optional<double> number(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double x = value->get<double>();
  // A non-finite value counts as absent, so callers never carry NaN or infinity into sums or
  // comparisons.
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

std::optional<std::string> text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Only JSON integers pass: 4.0 is refused because it is stored as a float, and both -1 and
// 4294967296 fall outside the 32-bit unsigned range and give nullopt.
std::optional<std::uint32_t> u32(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  const auto v = value->get<std::int64_t>();
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// The second field of LineError is false: the line was recognised as the tool's own but its
// content is wrong. read_protocol uses the distinction to tell malformed lines from foreign text.
std::unexpected<LineError> bad(std::string reason) { return std::unexpected(LineError{std::move(reason), false}); }

// A member that must be there with the given reader; `what` names it in the reason.
template <class T>
std::expected<T, LineError> required(const Json& obj, std::string_view key, std::optional<T> (*read)(const Json*),
                                     std::string_view what) {
  // The two failures get different reasons, for example "missing `phase`" against "`phase` is not
  // a text", so a user can tell an absent member from a mistyped one.
  const Json* value = member(obj, key);
  if (value == nullptr) return bad("missing `" + std::string(key) + "`");
  auto got = read(value);
  if (!got) return bad("`" + std::string(key) + "` is not " + std::string(what));
  return std::move(*got);
}

// Numeric members of a summary object; null members are absent, anything else is refused.
std::expected<Figures, LineError> figures(const Json* value, std::string_view key) {
  // A missing or non-object summary refuses the whole line; an empty object is fine and gives
  // empty Figures.
  if (value == nullptr || !value->is_object()) return bad("`" + std::string(key) + "` is not an object");
  Figures out;
  for (const auto& [name, v] : value->items()) {
    // Null members drop out, so a figure the writer could not compute is simply not found later by
    // figure(); booleans are skipped rather than refused.
    if (v.is_null() || v.is_boolean()) continue;  // `bisection` is a flag beside the figures
    if (!v.is_number()) return bad("`" + std::string(key) + "." + name + "` is not a number");
    if (const auto x = number(&v)) out.emplace(name, *x);
  }
  return out;
}

// A quantile's bucket, [lo, hi] with hi null for +Inf; absent when the member is.
std::optional<Bucket> bucket(const Json& obj, std::string_view key, std::string& error) {
  const Json* value = member(obj, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  // Both ends must be finite numbers; only the upper end may be null, which stands for the +Inf
  // bucket. [250, 500] gives lo 250 and hi 500, [1000, null] gives lo 1000 with hi absent.
  const auto ok = [](const Json& x) { return x.is_number() && std::isfinite(x.get<double>()); };
  if (!value->is_array() || value->size() != 2 || !ok((*value)[0]) || !((*value)[1].is_null() || ok((*value)[1]))) {
    // Only the first problem is kept, so a later bad member cannot overwrite the reason already
    // recorded for an earlier one.
    if (error.empty()) error = "`" + std::string(key) + "` is not a bucket [lo, hi]";
    return std::nullopt;
  }
  Bucket b{(*value)[0].get<double>(), std::nullopt};
  if (!(*value)[1].is_null()) b.hi_ms = (*value)[1].get<double>();
  return b;
}

std::optional<double> optional_number(const Json& obj, std::string_view key, std::string& error) {
  const Json* value = member(obj, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  // The value still goes through number(), which returns nullopt for the wrong type, so the field
  // stays absent while the error string marks the line for refusal.
  if (!value->is_number()) error = "`" + std::string(key) + "` is not a number";
  return number(value);
}

std::optional<std::uint32_t> optional_u32(const Json& obj, std::string_view key, std::string& error) {
  const Json* value = member(obj, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  // A float, a negative number or a value above 4294967295 all fail alike here and are reported
  // with the same reason.
  const auto x = u32(value);
  if (!x) error = "`" + std::string(key) + "` is not a 32-bit unsigned integer";
  return x;
}

std::optional<std::string> optional_text(const Json& obj, std::string_view key, std::string& error) {
  const Json* value = member(obj, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  // A number or an object given where a text belongs is an error; only a missing member or JSON
  // null means absent.
  if (!value->is_string()) error = "`" + std::string(key) + "` is not a text";
  return text(value);
}

using Status = std::expected<void, LineError>;

// The result columns: a number, a text or null each.
Status read_columns(const Json& line, ResultLine& r) {
  // nlohmann::json keeps object members in a sorted map, so r.columns comes out ordered by column
  // name rather than in the order the writer used.
  const Json* columns = member(line, "columns");
  if (columns == nullptr || !columns->is_object()) return bad("`columns` is not an object");
  for (const auto& [name, v] : columns->items()) {
    if (v.is_null()) {
      r.columns.emplace_back(name, std::monostate{});
    } else if (v.is_string()) {
      r.columns.emplace_back(name, v.get<std::string>());
    } else if (const auto x = number(&v)) {
      r.columns.emplace_back(name, *x);
    } else {
      // A boolean, an array or an object as a column value refuses the whole result line.
      return bad("column `" + name + "` is neither a number, a text nor null");
    }
  }
  return {};
}

// What the run was and how it ended: profile, objective, suite, truncation, disqualification, warnings.
Status read_header(const Json& m, ResultLine& r) {
  // All six optional members are read before the one check, so a single refusal reports the
  // problem; none of them stops the others from being read.
  std::string error;
  r.profile = optional_text(m, "profile", error);
  r.objective = optional_text(m, "objective", error);
  r.suite = optional_text(m, "suite", error);
  r.truncated = optional_text(m, "truncated", error);
  r.disqualified_reason = optional_text(m, "disqualified_reason", error);
  r.vram_peak_gb = optional_number(m, "vram_peak_gb", error);
  if (!error.empty()) return bad("metrics: " + error);
  if (const Json* warnings = member(m, "env_warnings")) {
    // Unlike the optional members above, a present but null `env_warnings` is refused, because
    // only an array passes this check.
    if (!warnings->is_array()) return bad("metrics: `env_warnings` is not an array");
    for (const Json& w : *warnings) {
      if (!w.is_string()) return bad("metrics: `env_warnings` holds a non-text");
      r.env_warnings.push_back(w.get<std::string>());
    }
  }
  return {};
}

Status read_ladder(const Json& m, ResultLine& r) {
  const Json* ladder = member(m, "ladder");
  // A run without a ladder, for example one that only ran rate points, leaves r.ladder empty and
  // is not an error.
  if (ladder == nullptr) return {};
  if (!ladder->is_array()) return bad("metrics: `ladder` is not an array");
  std::string error;
  for (const Json& p : *ladder) {
    LadderPoint point;
    const auto c = u32(member(p, "concurrency"));
    const auto n = u32(member(p, "num_prompts"));
    // Each rung needs both integers; a float concurrency such as 8.0 is refused by u32.
    if (!c || !n) return bad("metrics: a ladder point lacks an integer `concurrency` or `num_prompts`");
    point.concurrency = *c;
    point.num_prompts = *n;
    const Json* bisection = member(p, "bisection");
    // Anything but a literal true, including a missing member or the string "true", leaves the
    // point marked as a plain ladder point.
    point.bisection = bisection != nullptr && bisection->is_boolean() && bisection->get<bool>();
    // Power is optional per rung; when the object is there, each figure inside is still optional,
    // and only a wrong type refuses the rung.
    if (const Json* power = member(p, "power")) {
      point.avg_w = optional_number(*power, "avg_w", error);
      point.max_w = optional_number(*power, "max_w", error);
      if (!error.empty()) return bad("metrics: ladder power: " + error);
    }
    // The rung's figures must be an object even when empty; a rung without `result` refuses the
    // whole result line.
    auto result = figures(member(p, "result"), "result");
    if (!result) return bad("metrics: ladder point: " + result.error().reason);
    point.result = std::move(*result);
    r.ladder.push_back(std::move(point));
  }
  return {};
}

Status read_repeats(const Json& m, ResultLine& r) {
  const Json* repeats = member(m, "repeats");
  if (repeats == nullptr) return {};
  Repeats rep;
  std::string error;
  rep.metric = optional_text(*repeats, "metric", error);
  const Json* values = member(*repeats, "values");
  // `values` must be an array even when `metric` is absent; a null or missing array refuses the
  // line as malformed.
  if (!error.empty() || values == nullptr || !values->is_array()) return bad("metrics: `repeats` is malformed");
  for (const Json& v : *values) {
    if (!v.is_null() && !v.is_number()) return bad("metrics: a repeat value is not a number");
    // Null entries are kept as absent values rather than dropped, so each value stays at the
    // position of its repeat.
    rep.values.push_back(number(&v));
  }
  r.repeats = std::move(rep);
  return {};
}

Status read_pruned(const Json& m, ResultLine& r) {
  const Json* pruned = member(m, "pruned");
  if (pruned == nullptr) return {};
  Pruned p;
  auto metric = required<std::string>(*pruned, "bar_metric", text, "a text");
  auto rung = required<std::uint32_t>(*pruned, "rung", u32, "an integer");
  // Both members are needed; the two specific reasons from required() are replaced here by one
  // combined message.
  if (!metric || !rung) return bad("metrics: `pruned` lacks `bar_metric` or `rung`");
  p.bar_metric = *metric;
  p.rung = *rung;
  std::string error;
  p.bar_value = optional_number(*pruned, "bar_value", error);
  p.bound = optional_number(*pruned, "bound", error);
  const Json* id = member(*pruned, "incumbent_benchmark_id");
  // A negative id is accepted as it stands; an unsigned id is taken only up to the int64 maximum,
  // so 2^63 or a float id leaves the id absent without any error.
  if (id != nullptr && id->is_number_integer() && !id->is_number_unsigned())
    p.incumbent_benchmark_id = id->get<std::int64_t>();
  if (id != nullptr && id->is_number_unsigned() &&
      id->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
    p.incumbent_benchmark_id = static_cast<std::int64_t>(id->get<std::uint64_t>());
  }
  if (!error.empty()) return bad("metrics: pruned: " + error);
  r.pruned = std::move(p);
  return {};
}

// The engine's KV capacity, the probe's figures and the SLO the run was judged by.
Status read_engine_figures(const Json& m, ResultLine& r) {
  std::string error;
  // A `capacity` that is not an object gives absent figures with no error, because member()
  // returns nullptr inside a non-object.
  if (const Json* capacity = member(m, "capacity")) {
    r.kv_capacity = optional_number(*capacity, "kv_capacity", error);
    r.kv_tokens = optional_number(*capacity, "kv_tokens", error);
    if (!error.empty()) return bad("metrics: capacity: " + error);
  }
  // A probe of the wrong type is ignored rather than refused, which differs from `slo` below,
  // where anything but null or an object refuses the line.
  if (const Json* probe = member(m, "probe"); probe != nullptr && probe->is_object()) {
    r.probe_ttft_ms = optional_number(*probe, "ttft_ms", error);
    r.probe_itl_ms = optional_number(*probe, "itl_ms", error);
    if (!error.empty()) return bad("metrics: probe: " + error);
  }
  // A null `slo` means the run had none, so r.slo stays empty; later SLO checks then have nothing
  // to judge the points by.
  if (const Json* slo = member(m, "slo"); slo != nullptr && !slo->is_null()) {
    if (!slo->is_object()) return bad("metrics: `slo` is not an object");
    Slo s;
    s.ttft_ms = optional_number(*slo, "ttft_ms", error);
    s.itl_ms = optional_number(*slo, "itl_ms", error);
    s.good_fraction = optional_number(*slo, "good_fraction", error);
    s.version = optional_text(*slo, "version", error);
    if (!error.empty()) return bad("metrics: slo: " + error);
    r.slo = std::move(s);
  }
  return {};
}

// The open-loop rate points and what they were run with.
Status read_arrivals(const Json& m, ResultLine& r) {
  const Json* arrivals = member(m, "arrivals");
  // A run without open-loop points may omit `arrivals` or write null; either case leaves
  // r.arrivals empty.
  if (arrivals == nullptr || arrivals->is_null()) return {};
  if (!arrivals->is_object()) return bad("metrics: `arrivals` is not an object");
  Arrivals a;
  std::string error;
  a.process = optional_text(*arrivals, "process", error);
  a.seconds = optional_number(*arrivals, "seconds", error);
  a.max_in_flight = optional_number(*arrivals, "max_in_flight", error);
  a.rate_slo_max = optional_number(*arrivals, "rate_slo_max", error);
  if (!error.empty()) return bad("metrics: arrivals: " + error);
  if (const Json* rates = member(*arrivals, "rates"); rates != nullptr && !rates->is_null()) {
    if (!rates->is_array()) return bad("metrics: arrivals: `rates` is not an array");
    for (const Json& rate : *rates) {
      // Because such nulls are skipped, a.rates can be shorter than the list that was written, and
      // its positions need not match the written ones.
      if (rate.is_null()) continue;  // a rate the writer could not represent
      const auto x = number(&rate);
      if (!x) return bad("metrics: arrivals: `rates` holds a non-number");
      a.rates.push_back(*x);
    }
  }
  if (const Json* points = member(*arrivals, "points"); points != nullptr && !points->is_null()) {
    if (!points->is_array()) return bad("metrics: arrivals: `points` is not an array");
    for (const Json& p : *points) {
      RatePoint point;
      const auto c = u32(member(p, "concurrency"));
      const auto n = u32(member(p, "num_prompts"));
      const auto rate = number(member(p, "rate"));
      // The rate must be a finite number; an integer rate such as 2 is accepted and read as 2.0.
      if (!c || !n || !rate) {
        return bad("metrics: a rate point lacks an integer `concurrency` or `num_prompts` or a number `rate`");
      }
      point.concurrency = *c;
      point.num_prompts = *n;
      point.rate = *rate;
      const Json* bisection = member(p, "bisection");
      point.bisection = bisection != nullptr && bisection->is_boolean() && bisection->get<bool>();
      // As for ladder rungs, a rate point without a result object refuses the whole result line.
      auto result = figures(member(p, "result"), "result");
      if (!result) return bad("metrics: rate point: " + result.error().reason);
      point.result = std::move(*result);
      a.points.push_back(std::move(point));
    }
  }
  r.arrivals = std::move(a);
  return {};
}

std::expected<ResultLine, LineError> read_result(const Json& line) {
  ResultLine r;
  // `status` and `bench_version` are checked before anything else, so a line missing both reports
  // only `status`.
  auto status = required<std::string>(line, "status", text, "a text");
  if (!status) return std::unexpected(status.error());
  r.status = *status;
  auto version = required<std::string>(line, "bench_version", text, "a text");
  if (!version) return std::unexpected(version.error());
  r.bench_version = *version;
  if (auto read = read_columns(line, r); !read) return std::unexpected(read.error());

  const Json* metrics = member(line, "metrics");
  if (metrics == nullptr || !metrics->is_object()) return bad("`metrics` is not an object");
  // The readers run in this fixed order and the first failure ends the line. Every reader fills
  // its own part of r, so each one only decides whether its members are well formed.
  for (const auto read : {read_header, read_ladder, read_repeats, read_pruned, read_engine_figures, read_arrivals}) {
    if (auto done = read(*metrics, r); !done) return std::unexpected(done.error());
  }
  return r;
}

}  // namespace

std::optional<double> figure(const Figures& figures, std::string_view name) {
  // A figure that was null or missing in the JSON was never stored, so both cases come back as
  // nullopt here.
  const auto it = figures.find(name);
  if (it == figures.end()) return std::nullopt;
  return it->second;
}

std::expected<ProtocolLine, LineError> read_protocol_line(std::string_view text_line) {
  // With exceptions turned off, the parser marks bad text as discarded instead of throwing.
  const Json line = Json::parse(text_line.begin(), text_line.end(), nullptr, false);
  // These three failures are marked foreign (true): text that is not a JSON object with a text
  // `event` is not a protocol line at all, so the live view can pass it through unchanged.
  if (line.is_discarded()) return std::unexpected(LineError{"not JSON", true});
  if (!line.is_object()) return std::unexpected(LineError{"not a JSON object", true});
  const auto event = text(member(line, "event"));
  if (!event) return std::unexpected(LineError{"no `event` member", true});

  if (*event == "phase") {
    auto phase = required<std::string>(line, "phase", text, "a text");
    if (!phase) return std::unexpected(phase.error());
    // A phase line carries only its name; read_protocol uses it to tell the rate points that
    // follow it.
    return PhaseLine{*phase};
  }
  if (*event == "point") {
    PointLine p;
    auto phase = required<std::string>(line, "phase", text, "a text");
    if (!phase) return std::unexpected(phase.error());
    auto c = required<std::uint32_t>(line, "concurrency", u32, "a 32-bit unsigned integer");
    if (!c) return std::unexpected(c.error());
    auto n = required<std::uint32_t>(line, "num_prompts", u32, "a 32-bit unsigned integer");
    if (!n) return std::unexpected(n.error());
    // The summary is read before the optional rate, so a line with a bad summary reports that
    // problem even when its rate is also wrong.
    auto summary = figures(member(line, "summary"), "summary");
    if (!summary) return std::unexpected(summary.error());
    std::string error;
    // The rate stays absent for closed-loop points; rate_bisection is not read from the line but
    // set by read_protocol from the phase line before it.
    p.rate = optional_number(line, "rate", error);
    if (!error.empty()) return bad(error);
    p.phase = *phase;
    p.concurrency = *c;
    p.num_prompts = *n;
    p.summary = std::move(*summary);
    return p;
  }
  if (*event == "result") {
    auto r = read_result(line);
    if (!r) return std::unexpected(r.error());
    return std::move(*r);
  }
  // An unknown event is marked foreign, so a newer writer's events reach the live view as text
  // instead of stopping it.
  return std::unexpected(LineError{"unknown event \"" + *event + "\"", true});
}

namespace {

std::optional<std::uint64_t> u64(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // Like u32 but without an upper limit; negative signed values and floats are refused.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const auto v = value->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// A count that must be there: a non-negative integer.
bool read_count(const Json& obj, std::string_view key, std::uint64_t& out, std::string& error) {
  const auto x = u64(member(obj, key));
  if (!x) {
    // The first missing count names the reason; out keeps its earlier value when the member fails.
    if (error.empty()) error = "`" + std::string(key) + "` is not a count";
    return false;
  }
  out = *x;
  return true;
}

std::expected<Timing, LineError> read_timing(const Json& t) {
  if (!t.is_object()) return bad("`timing` is not an object");
  Timing out;
  std::string error;
  // These four counts must be present, and each refusal also stops the figures below from being
  // used, because the check comes at the end.
  read_count(t, "reads", out.reads, error);
  read_count(t, "unstamped_reads", out.unstamped_reads, error);
  read_count(t, "pieces", out.pieces, error);
  read_count(t, "coalesced_pieces", out.coalesced_pieces, error);
  out.unstamped_share = optional_number(t, "unstamped_share", error);
  out.coalesced_share = optional_number(t, "coalesced_share", error);
  out.lag_p50_ms = optional_number(t, "lag_p50_ms", error);
  out.lag_p99_ms = optional_number(t, "lag_p99_ms", error);
  out.lag_max_ms = optional_number(t, "lag_max_ms", error);
  for (const auto& [key, count] :
       {std::pair{"writes", &out.writes}, std::pair{"unstamped_writes", &out.unstamped_writes}}) {
    const Json* value = member(t, key);
    if (value == nullptr || value->is_null()) continue;
    *count = u64(value);
    if (!*count && error.empty()) error = "`" + std::string(key) + "` is not a count";
  }
  out.write_lag_p50_ms = optional_number(t, "write_lag_p50_ms", error);
  out.write_lag_p99_ms = optional_number(t, "write_lag_p99_ms", error);
  out.write_lag_max_ms = optional_number(t, "write_lag_max_ms", error);
  if (!error.empty()) return bad("timing: " + error);
  return out;
}

// {"max":x,"mean":x} or null.
std::optional<MeanMax> mean_max(const Json& obj, std::string_view key, std::string& error) {
  const Json* value = member(obj, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  // Both `mean` and `max` must be finite numbers; an object with only one of them is refused, not
  // half read.
  const auto mean = number(member(*value, "mean"));
  const auto max = number(member(*value, "max"));
  if (!mean || !max) {
    if (error.empty()) error = "`" + std::string(key) + "` is not an object of `mean` and `max`";
    return std::nullopt;
  }
  return MeanMax{*mean, *max};
}

std::expected<EngineFigures, LineError> read_engine(const Json& e) {
  if (!e.is_object()) return bad("`engine` is not an object");
  EngineFigures out;
  std::string error;
  out.completed = optional_number(e, "completed", error);
  out.diagnosis = optional_text(e, "diagnosis", error);
  // The engine's own completed count is optional, but the harness's count and the scrape counts
  // are required.
  read_count(e, "harness_completed", out.harness_completed, error);
  read_count(e, "scrapes", out.scrapes, error);
  read_count(e, "failed_scrapes", out.failed_scrapes, error);
  out.generation_tokens_per_s = optional_number(e, "generation_tokens_per_s", error);
  out.prompt_tokens_per_s = optional_number(e, "prompt_tokens_per_s", error);
  out.preemptions = optional_number(e, "preemptions", error);
  out.prefix_cache_hit_rate = optional_number(e, "prefix_cache_hit_rate", error);
  out.kv_usage = mean_max(e, "kv_usage", error);
  out.running = mean_max(e, "running", error);
  out.waiting = mean_max(e, "waiting", error);
  // The TTFT split is optional as a whole; when it is present, each part inside it stays optional
  // on its own.
  if (const Json* split = member(e, "ttft_split"); split != nullptr && !split->is_null()) {
    if (!split->is_object()) return bad("engine: `ttft_split` is not an object");
    out.client_ms = optional_number(*split, "client_ms", error);
    out.server_ms = optional_number(*split, "server_ms", error);
    out.outside_ms = optional_number(*split, "outside_ms", error);
    out.queue_ms = optional_number(*split, "queue_ms", error);
    out.prefill_ms = optional_number(*split, "prefill_ms", error);
  }
  out.prefill_seconds = optional_number(e, "prefill_seconds", error);
  out.prefill_ms_per_token = optional_number(e, "prefill_ms_per_token", error);
  out.decode_seconds = optional_number(e, "decode_seconds", error);
  out.decode_ms_per_token = optional_number(e, "decode_ms_per_token", error);
  out.seqs_per_decode = optional_number(e, "seqs_per_decode", error);
  out.queue_estimate_ms = optional_number(e, "queue_estimate_ms", error);
  if (const Json* answers = member(e, "answers"); answers != nullptr && !answers->is_null()) {
    if (!answers->is_object()) return bad("engine: `answers` is not an object");
    // Each spread needs a finite mean, p50 and p99 together; a partial object records an error and
    // yields nothing.
    const auto spread = [&](std::string_view key) -> std::optional<Spread3> {
      const Json* v = member(*answers, key);
      if (v == nullptr || v->is_null()) return std::nullopt;
      const auto mean = number(member(*v, "mean"));
      const auto p50 = number(member(*v, "p50"));
      const auto p99 = number(member(*v, "p99"));
      if (!mean || !p50 || !p99) {
        if (error.empty()) error = "answers: `" + std::string(key) + "` is not an object of `mean`, `p50` and `p99`";
        return std::nullopt;
      }
      return Spread3{*mean, *p50, *p99};
    };
    EngineAnswers a;
    read_count(*answers, "requests", a.requests, error);
    const auto prompt = spread("prompt_ms");
    const auto outside = spread("outside_ms");
    a.tpot_ms = spread("tpot_ms");
    // The check is made only when no reason is recorded yet, so a malformed spread reports its own
    // reason rather than this more general one.
    if (error.empty() && (!prompt || !outside)) error = "answers: `prompt_ms` and `outside_ms` are needed";
    if (!error.empty()) return bad("engine: " + error);
    // Dereferencing is sound here because the return just above leaves only the case where both
    // prompt and outside were read.
    a.prompt_ms = *prompt;
    a.outside_ms = *outside;
    out.answers = a;
  }
  if (const Json* histograms = member(e, "histograms"); histograms != nullptr && !histograms->is_null()) {
    if (!histograms->is_object()) return bad("engine: `histograms` is not an object");
    for (const auto& [name, h] : histograms->items()) {
      // A null histogram is skipped; every present one needs a count, while its figures and
      // buckets are optional.
      if (h.is_null()) continue;
      if (!h.is_object()) return bad("engine: histogram `" + name + "` is not an object");
      EngineHistogram hist;
      read_count(h, "count", hist.count, error);
      hist.mean_ms = optional_number(h, "mean_ms", error);
      hist.p50_ms = optional_number(h, "p50_ms", error);
      hist.p90_ms = optional_number(h, "p90_ms", error);
      hist.p99_ms = optional_number(h, "p99_ms", error);
      hist.p50_bucket = bucket(h, "p50_bucket_ms", error);
      hist.p90_bucket = bucket(h, "p90_bucket_ms", error);
      hist.p99_bucket = bucket(h, "p99_bucket_ms", error);
      // A histogram with a bad member refuses the whole engine object, naming the histogram in the
      // reason.
      if (!error.empty()) return bad("engine: histogram `" + name + "`: " + error);
      out.histograms.emplace(name, hist);
    }
  }
  // This catches errors left by members read before the answers and histograms, in case neither of
  // those two blocks ran.
  if (!error.empty()) return bad("engine: " + error);
  return out;
}

std::expected<Energy, LineError> read_energy(const Json& e) {
  if (!e.is_object()) return bad("`energy` is not an object");
  Energy out;
  std::string error;
  const auto joules = optional_number(e, "joules", error);
  const auto source = optional_text(e, "source", error);
  // `joules` and `source` are required together; a missing one is reported only when no type error
  // came first.
  if (error.empty() && (!joules || !source)) error = "`joules` or `source` is missing";
  read_count(e, "good_requests", out.good_requests, error);
  out.j_per_output_token = optional_number(e, "j_per_output_token", error);
  out.j_per_good_request = optional_number(e, "j_per_good_request", error);
  out.good_requests_per_kj = optional_number(e, "good_requests_per_kj", error);
  if (!error.empty()) return bad("energy: " + error);
  // Safe to dereference: the return above leaves only the case where both were read.
  out.joules = *joules;
  out.source = *source;
  return out;
}

}  // namespace

std::expected<RecordLine, LineError> read_record_line(std::string_view text_line) {
  const Json line = Json::parse(text_line.begin(), text_line.end(), nullptr, false);
  // Unlike protocol lines, no failure here is foreign: the records file holds only the tool's own
  // lines, so any bad line is an error.
  if (line.is_discarded()) return bad("not JSON");
  if (!line.is_object()) return bad("not a JSON object");
  const auto event = text(member(line, "event"));
  if (!event) return bad("no `event` member");
  // Every record kind needs phase, point and concurrency, so an unknown event that also lacks a
  // phase reports the missing phase first.
  auto phase = required<std::string>(line, "phase", text, "a text");
  if (!phase) return std::unexpected(phase.error());
  auto point = required<std::uint32_t>(line, "point", u32, "a 32-bit unsigned integer");
  if (!point) return std::unexpected(point.error());
  auto c = required<std::uint32_t>(line, "concurrency", u32, "a 32-bit unsigned integer");
  if (!c) return std::unexpected(c.error());
  std::string error;

  if (*event == "point") {
    PointRecord p{*point, *c, *phase, {}, {}, {}, {}};
    p.rate = optional_number(line, "rate", error);
    p.start_ms = optional_number(line, "start_ms", error);
    if (!error.empty()) return bad(error);
    if (const Json* timing = member(line, "timing"); timing != nullptr && !timing->is_null()) {
      auto t = read_timing(*timing);
      if (!t) return std::unexpected(t.error());
      p.timing = *t;
    }
    if (const Json* engine = member(line, "engine"); engine != nullptr && !engine->is_null()) {
      auto e = read_engine(*engine);
      if (!e) return std::unexpected(e.error());
      p.engine = std::move(*e);
    }
    // Here a null `resends` is refused, because u64 of null fails; for timing, engine and energy,
    // null means absent.
    if (const Json* resends = member(line, "resends"); resends != nullptr) {
      p.resends = u64(resends);
      if (!p.resends) return bad("`resends` is not a count");
    }
    if (const Json* energy = member(line, "energy"); energy != nullptr && !energy->is_null()) {
      auto e = read_energy(*energy);
      if (!e) return std::unexpected(e.error());
      p.energy = std::move(*e);
    }
    return p;
  }
  if (*event == "engine_sample") {
    EngineSample s{*point, *c, *phase, 0.0, {}, {}, {}};
    // t_ms is required and must be finite; the three gauges are optional and refused only for a
    // wrong type.
    auto t = required<double>(line, "t_ms", number, "a number");
    if (!t) return std::unexpected(t.error());
    s.t_ms = *t;
    s.running = optional_number(line, "running", error);
    s.waiting = optional_number(line, "waiting", error);
    s.kv_usage = optional_number(line, "kv_usage", error);
    if (!error.empty()) return bad(error);
    return s;
  }
  // Only point, engine_sample and request are known; any other event refuses the line.
  if (*event != "request") return bad("unknown event \"" + *event + "\"");

  RequestRecord r;
  r.point = *point;
  r.concurrency = *c;
  r.phase = *phase;
  const Json* ok = member(line, "ok");
  // A missing `ok`, or a string such as "true", refuses the line: the request must be counted
  // either as succeeded or as failed.
  if (ok == nullptr || !ok->is_boolean()) return bad("`ok` is not true or false");
  r.ok = ok->get<bool>();
  r.rate = optional_number(line, "rate", error);
  r.scheduled_ms = optional_number(line, "scheduled_ms", error);
  r.ttft_ms = optional_number(line, "ttft_ms", error);
  r.cause = optional_text(line, "cause", error);
  r.cause_text = optional_text(line, "cause_text", error);
  r.stream_end = optional_text(line, "stream_end", error);
  r.output_tokens = optional_u32(line, "output_tokens", error);
  r.max_tokens = optional_u32(line, "max_tokens", error);
  if (!error.empty()) return bad(error);
  // A missing `itl_ms` leaves the gaps empty; a present array must hold finite numbers only.
  if (const Json* itl = member(line, "itl_ms")) {
    if (!itl->is_array()) return bad("`itl_ms` is not an array");
    r.itl_ms.reserve(itl->size());
    for (const Json& gap : *itl) {
      const auto x = number(&gap);
      if (!x) return bad("`itl_ms` holds a non-number");
      r.itl_ms.push_back(*x);
    }
  }
  return r;
}

namespace {

Point point_of(std::string phase, std::uint32_t c, std::uint32_t n, std::optional<double> avg_w,
               std::optional<double> max_w, const Figures& figures) {
  Point p;
  p.phase = std::move(phase);
  p.concurrency = c;
  p.num_prompts = n;
  p.avg_w = avg_w;
  p.max_w = max_w;
  // The figures are copied, so the Point does not depend on the line it came from.
  p.figures = figures;
  return p;
}

}  // namespace

Point line_point(const PointLine& line) {
  const bool rate = line.phase == "rate";
  // The average power comes from the summary's avg_power_w; the maximum is left absent because
  // point lines carry no power maximum.
  Point p = point_of(rate && line.rate_bisection ? "rate bisection" : line.phase, line.concurrency, line.num_prompts,
                     figure(line.summary, "avg_power_w"), std::nullopt, line.summary);
  // Only rate-phase lines keep their rate, so a closed-loop point's rate stays absent;
  // attach_records relies on this for its key.
  if (rate) p.rate = line.rate;
  return p;
}

std::vector<Point> Run::points() const {
  // The order matters: mark_cheapest reads energy from the attached records, so marking before
  // attaching would find no candidates.
  std::vector<Point> out = kept_points();
  attach_records(out);
  mark_cheapest(out);
  return out;
}

std::optional<std::size_t> cheapest_point(const std::vector<EnergyCandidate>& candidates) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const EnergyCandidate& c = candidates[i];
    // A point whose SLO verdict is false or absent, or that has no energy per good request, is
    // never a candidate.
    if (c.meets_slo != true || !c.j_per_good_request) continue;
    if (!best) {
      best = i;
      continue;
    }
    const EnergyCandidate& b = candidates[*best];
    // Lower wins; of equal figures, the one measured first.
    if (*c.j_per_good_request < *b.j_per_good_request ||
        (*c.j_per_good_request == *b.j_per_good_request && c.order < b.order)) {
      best = i;
    }
  }
  return best;
}

const Energy* energy_of(const Point& point) {
  // Null for a point without attached records, or whose records carry no energy.
  return point.recorded != nullptr && point.recorded->energy ? &*point.recorded->energy : nullptr;
}

// The cheapest point of the loop the points belong to. A repeat measures a
// point of the ladder or the bisection again, so it is not a candidate of its own.
void Run::mark_cheapest(std::vector<Point>& points) const {
  // Without a result line there is no SLO to pass to meets_slo.
  const std::optional<Slo> slo = result ? result->slo : std::nullopt;
  std::vector<EnergyCandidate> candidates;
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Point& p = points[i];
    const Energy* energy = energy_of(p);
    if (p.phase == "repeat" || energy == nullptr) continue;
    // The order is the records' point number, so on equal energy the point measured first wins.
    // index maps each candidate back to its position in points.
    candidates.push_back({p.recorded->point, meets_slo(p.figures, slo), energy->j_per_good_request});
    index.push_back(i);
  }
  // At most one point per call is marked; points() and rate_points() call this separately, so each
  // loop gets its own cheapest point.
  if (const auto best = cheapest_point(candidates)) points[index[*best]].cheapest = true;
}

std::vector<Point> Run::rate_points() const {
  std::vector<Point> out;
  // The result line's arrivals are preferred. Only a run without a result, one still running or
  // cut off, falls back to the rate point lines.
  if (result && result->arrivals) {
    for (const RatePoint& p : result->arrivals->points) {
      Point point = point_of(p.bisection ? "rate bisection" : "rate", p.concurrency, p.num_prompts,
                             figure(p.result, "avg_power_w"), std::nullopt, p.result);
      point.rate = p.rate;
      out.push_back(std::move(point));
    }
  } else {
    for (const PointLine& p : point_lines) {
      if (p.phase == "rate") out.push_back(line_point(p));
    }
  }
  // Records are attached before sorting: attach_records matches points by occurrence, which must
  // follow the order the points were measured in.
  attach_records(out);
  mark_cheapest(out);
  // Stable, so points with equal rates keep their measurement order; a point without a rate sorts
  // as rate 0.
  std::stable_sort(out.begin(), out.end(),
                   [](const Point& a, const Point& b) { return a.rate.value_or(0.0) < b.rate.value_or(0.0); });
  return out;
}

// The records number every measured point, also one the protocol leaves out
// (it completed nothing); a point is found by its phase, its concurrency, its
// rate and how many points of all three came before it.
void Run::attach_records(std::vector<Point>& points) const {
  using Key = std::tuple<std::string, std::uint32_t, std::optional<double>>;
  const auto key_of = [](std::string_view phase, std::uint32_t c, std::optional<double> rate) {
    // Rate points carry the phase "rate" in the records whether they swept or bisected, so "rate
    // bisection" is folded back to "rate" to match them.
    return Key{phase == "rate bisection" ? std::string("rate") : std::string(phase), c, rate};
  };
  // run.records is ordered by point number, so each key's list runs in measurement order. The rate
  // compares by exact double equality.
  std::map<Key, std::vector<const PointRecords*>> recorded;
  for (const PointRecords& r : records) recorded[key_of(r.phase, r.concurrency, r.rate)].push_back(&r);
  std::map<Key, std::size_t> seen;
  for (Point& p : points) {
    const Key key = key_of(p.phase, p.concurrency, p.rate);
    // Example: two ladder points at c=8 with no rate get k=0 and k=1, and so the first and the
    // second records of that key.
    const std::size_t k = seen[key]++;
    const auto it = recorded.find(key);
    // A point with no matching records keeps recorded as null. The pointers stay valid only while
    // run.records is left unchanged.
    if (it == recorded.end() || k >= it->second.size()) continue;
    p.early_ends = it->second[k]->early_ends;
    p.recorded = it->second[k];
  }
}

std::vector<Point> Run::kept_points() const {
  std::vector<Point> out;
  if (result) {
    for (const LadderPoint& p : result->ladder) {
      // Ladder rungs take their power average and maximum from the result line's power object,
      // which point lines do not have.
      out.push_back(
          point_of(p.bisection ? "bisection" : "ladder", p.concurrency, p.num_prompts, p.avg_w, p.max_w, p.result));
    }
    // Repeat points appear only as point lines.
    for (const PointLine& p : point_lines) {
      if (p.phase == "repeat") out.push_back(line_point(p));
    }
  } else {
    // Without a result, every closed-loop point line is kept, repeats included, in the order they
    // arrived.
    for (const PointLine& p : point_lines) {
      if (p.phase != "rate") out.push_back(line_point(p));  // the open-loop points are rate_points()
    }
  }
  return out;
}

bool Run::has_column(std::string_view name) const {
  if (!result) return false;
  // True for any column the result line holds, even one whose value is null or a text.
  return std::any_of(result->columns.begin(), result->columns.end(),
                     [&](const auto& column) { return column.first == name; });
}

std::optional<double> Run::column(std::string_view name) const {
  if (!result) return std::nullopt;
  for (const auto& [key, value] : result->columns) {
    if (key == name) {
      // A text or null column gives nullopt, so has_column can be true where column() has no
      // number.
      if (const double* x = std::get_if<double>(&value)) return *x;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

namespace {

std::string where(std::string_view source, std::size_t line_no) {
  // Gives a prefix such as "run.jsonl:12: " for messages that point the user to a line.
  return std::string(source) + ":" + std::to_string(line_no) + ": ";
}

void count_complete(EarlyEnds& ends, const RequestRecord& rec) {
  ++ends.complete;
  // A stream counts as early only when both token counts are known and it produced fewer tokens
  // than allowed.
  if (!rec.output_tokens || !rec.max_tokens || *rec.output_tokens >= *rec.max_tokens) return;
  // Example: max_tokens 256 and 200 output tokens give 56 missing tokens and add 56/256, about
  // 0.219, to missing_share.
  const double missing = static_cast<double>(*rec.max_tokens - *rec.output_tokens);
  ++ends.early;
  ends.missing_tokens += missing;
  ends.missing_share += missing / static_cast<double>(*rec.max_tokens);
}

}  // namespace

std::expected<void, std::string> read_protocol(std::istream& in, Run& run, LiveSink* live) {
  std::string text_line;
  std::size_t line_no = 0;
  // Rate points carry the phase "rate" whether they sweep or bisect; the phase line before them tells.
  bool rate_bisection = !run.phases.empty() && run.phases.back() == "rate bisection";
  while (std::getline(in, text_line)) {
    ++line_no;
    // A trailing carriage return is removed so that files with CRLF line endings parse.
    if (!text_line.empty() && text_line.back() == '\r') text_line.pop_back();
    auto line = read_protocol_line(text_line);
    if (!line) {
      // With a live sink, foreign text such as the engine's own log output is passed on and
      // reading continues. Without one, only blank lines are skipped and any other bad line ends
      // the read.
      if (live != nullptr && line.error().foreign) {
        live->foreign(text_line);
        continue;
      }
      if (text_line.empty()) continue;
      if (live != nullptr) {
        live->malformed(where(run.source, line_no) + line.error().reason);
        continue;
      }
      return std::unexpected(where(run.source, line_no) + line.error().reason);
    }
    // A result line ends the protocol, so any well-formed line after it is refused when reading
    // strictly and only reported in the live view.
    if (run.result) {
      if (live == nullptr) return std::unexpected(where(run.source, line_no) + "a line after the result line");
      live->malformed(where(run.source, line_no) + "a line after the result line");
      continue;
    }
    if (auto* phase = std::get_if<PhaseLine>(&*line)) {
      run.phases.push_back(phase->phase);
      rate_bisection = phase->phase == "rate bisection";
    } else if (auto* point = std::get_if<PointLine>(&*line)) {
      // A rate point counts as bisecting when the most recent phase line named the rate bisection.
      point->rate_bisection = point->phase == "rate" && rate_bisection;
      run.point_lines.push_back(*point);
    } else {
      run.result = std::get<ResultLine>(*line);
    }
    // The sink sees each line only after it is stored, so whatever it shows matches the state of
    // run.
    if (live != nullptr) live->line(*line);
  }
  // Only a stream failure is an error; reaching end of file is the normal way out of the loop.
  if (in.bad()) return std::unexpected(std::string(run.source) + ": read error");
  return {};
}

std::expected<void, std::string> read_records(std::istream& in, std::string_view source, Run& run) {
  std::string text_line;
  std::size_t line_no = 0;
  // Records are grouped by point number, so the points come out in measurement order whatever
  // order their lines arrive in. Nothing in run changes until the whole file has been read.
  std::map<std::uint32_t, PointRecords> by_point;
  std::map<std::string, std::uint64_t> causes;
  while (std::getline(in, text_line)) {
    ++line_no;
    if (text_line.empty()) continue;
    auto line = read_record_line(text_line);
    // Reading is strict: the first bad line ends the read and leaves run as it was.
    if (!line) return std::unexpected(where(source, line_no) + line.error().reason);
    std::visit(
        [&](auto& rec) {
          using Line = std::decay_t<decltype(rec)>;
          PointRecords& p = by_point[rec.point];
          p.point = rec.point;
          p.concurrency = rec.concurrency;
          // A sample names its point by number; the point's own lines say which phase it was.
          if (!std::is_same_v<Line, EngineSample> || p.phase.empty()) p.phase = rec.phase;
          if constexpr (std::is_same_v<Line, RequestRecord>) {
            if (rec.rate) p.rate = rec.rate;
            ++p.requests;
            if (rec.ok) {
              // Only succeeded requests add TTFT, inter-token gaps and early ends; failed ones are
              // counted by cause, with "unknown" when no cause is given.
              if (rec.ttft_ms) p.ttft_ms.push_back(*rec.ttft_ms);
              // Only requests with both a schedule time and a TTFT can place a point's TTFT on its
              // schedule.
              if (rec.ttft_ms && rec.scheduled_ms) p.scheduled.push_back({*rec.scheduled_ms, *rec.ttft_ms});
              p.itl_ms.insert(p.itl_ms.end(), rec.itl_ms.begin(), rec.itl_ms.end());
              if (rec.stream_end == "complete") count_complete(p.early_ends, rec);
            } else {
              ++p.failed;
              ++causes[rec.cause.value_or("unknown")];
            }
          } else if constexpr (std::is_same_v<Line, PointRecord>) {
            // A point line can arrive before or after its requests; its summary members replace
            // any earlier ones, while the counts built from requests are left untouched.
            if (rec.rate) p.rate = rec.rate;
            p.start_ms = rec.start_ms;
            p.timing = rec.timing;
            p.engine = std::move(rec.engine);
            p.resends = rec.resends;
            p.energy = std::move(rec.energy);
          } else {
            p.samples.push_back(std::move(rec));
          }
        },
        *line);
  }
  if (in.bad()) return std::unexpected(std::string(source) + ": read error");
  run.records_source = std::string(source);
  run.causes = std::move(causes);
  // Records from an earlier read are replaced, not merged, and any Point built earlier still
  // points into the records cleared here.
  run.records.clear();
  for (auto& [_, p] : by_point) {
    // Sorting by scheduled time lets later code split the schedule into its first and last fifths.
    std::sort(p.scheduled.begin(), p.scheduled.end(),
              [](const Scheduled& a, const Scheduled& b) { return a.scheduled_ms < b.scheduled_ms; });
    run.records.push_back(std::move(p));
  }
  return {};
}

}  // namespace report
