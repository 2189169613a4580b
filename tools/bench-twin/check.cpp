/*
 * Checks a fitted twin of a serving engine by replaying a measured run against it and comparing
 * point by point. run_check reads the measured records and the optional protocol and job, then
 * loads a given twin or fits one, which may be fitted only on the lower half of the concurrencies.
 * It writes the twin into a working directory and starts engine-sim on it on a loopback port. It
 * then runs the bench harness with the replay job against that URL and reads back the replay's
 * records and protocol. compare pairs each usable measured point with the replay point at the same
 * concurrency or rate, interpolating between neighbours when none matches, and notes where the
 * point lies beyond what the fit saw. render_text prints the table, and comparison_json optionally
 * writes JSON; the working directory is removed unless kept.
 */
#include "check.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "replay.hpp"

namespace twin {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Decimals shrink as magnitude grows: 123.4 → "123", 12.34 → "12.3", 1.234 → "1.23", 0.01234 →
// "0.0123". Whole values under 1e9 print without decimals, and non-finite values print as "-".
std::string fmt(double x) {
  if (!std::isfinite(x)) return "-";
  char buf[48];
  const double a = std::fabs(x);
  if (a < 1e9 && x == std::round(x)) {
    std::snprintf(buf, sizeof buf, "%.0f", x);
  } else if (a >= 100) {
    std::snprintf(buf, sizeof buf, "%.0f", x);
  } else if (a >= 10) {
    std::snprintf(buf, sizeof buf, "%.1f", x);
  } else if (a >= 1) {
    std::snprintf(buf, sizeof buf, "%.2f", x);
  } else {
    std::snprintf(buf, sizeof buf, "%.3g", x);
  }
  return buf;
}

// A signed percentage from a fraction: 0.123 → "+12.3%", -0.05 → "-5.0%".
std::string percent(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%+.1f%%", x * 100);
  return buf;
}

// Right-aligns by default. A string at or over the width comes back with one trailing space, so
// adjacent columns never touch.
std::string pad(std::string s, std::size_t width, bool right = true) {
  if (s.size() >= width) return s + " ";
  return right ? std::string(width - s.size(), ' ') + s : s + std::string(width - s.size(), ' ');
}

std::string point_name(const PointComparison& p) {
  if (p.rate) return "rate " + fmt(*p.rate) + "/s";
  return "c=" + std::to_string(p.concurrency);
}

// Repeat points and points without a line or without completed requests take no part in the
// comparison.
bool usable(const Point& p) {
  return p.has_line && p.phase != "repeat" && p.figures.completed && *p.figures.completed > 0;
}

// The first usable point of each key (a concurrency, or a rate), closed loop
// and open loop apart.
std::map<double, const Point*> by_key(const RunData& run, bool open_loop) {
  // emplace keeps the first point for each key. Open-loop points without a rate get key -1 and are
  // dropped.
  std::map<double, const Point*> out;
  for (const auto& p : run.points) {
    if (!usable(p) || p.open_loop() != open_loop) continue;
    const double key = open_loop ? p.rate.value_or(-1) : p.concurrency;
    if (key >= 0) out.emplace(key, &p);
  }
  return out;
}

// Missing on either side gives no value. Example: a=100, b=200, t=0.25 gives 125.
std::optional<double> lerp(const std::optional<double>& a, const std::optional<double>& b, double t) {
  if (!a || !b) return std::nullopt;
  return *a + (*b - *a) * t;
}

// Measures the load the replayed point put on the twin, from its step rows, against the largest
// values the fit saw. Each case that exceeds them adds a note.
void add_load_reasons(PointComparison& c, const Point& replayed, const std::optional<Protocol>& replay_protocol,
                      const Twin& twin) {
  const auto nominal =
      replay_protocol && replay_protocol->profile ? nominal_prompt_tokens(*replay_protocol->profile) : std::nullopt;
  const auto [prompt, source] = point_prompt(replayed, nominal);
  std::vector<StepRow> rows;
  const PointLoad load = point_rows(replayed, 0, prompt, source, rows);
  // The check allows 5% plus half a sequence of slack. With seqs_max 20 the threshold is 21.5, so
  // a p90 of 22 is flagged.
  if (load.seqs_p90 && twin.seqs_max && *load.seqs_p90 > *twin.seqs_max * 1.05 + 0.5) {
    c.extrapolation.push_back("the twin ran " + fmt(*load.seqs_p90) + " sequences in a step; the fit saw at most " +
                              fmt(*twin.seqs_max));
  }
  if (load.kv_p90 && twin.kv_max && *load.kv_p90 > *twin.kv_max * 1.05) {
    c.extrapolation.push_back("its steps held " + fmt(*load.kv_p90) + " KV tokens; the fit saw at most " +
                              fmt(*twin.kv_max));
  }
  // With seats open the twin has no sequence limit. Running more sequences than the fit saw may
  // therefore hide a limit the real engine has.
  if (twin.seats.status == Status::open && twin.seats.at_least && load.seqs_p90 &&
      *load.seqs_p90 > *twin.seats.at_least + 0.5) {
    c.extrapolation.push_back("seats are open (the fit never saw more than " + fmt(*twin.seats.at_least) +
                              " running): a limit the engine may have is not in the twin");
  }
}

// Each figure key is always present, as null when the figure is missing, so every point has the
// same JSON shape.
json figures_json(const PointFigures& f) {
  json out = json::object();
  for (const auto& fig : kFigures) out[fig.key] = f.*fig.member ? json(*(f.*fig.member)) : json(nullptr);
  return out;
}

// Reads the whole file and returns its last lines, each indented by two spaces. A file that cannot
// be opened gives an empty string.
std::string read_tail(const std::string& path, std::size_t lines) {
  std::ifstream in(path);
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) all.push_back(line);
  std::string out;
  for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += "  " + all[i] + "\n";
  return out;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

// The return after the switch covers values outside the enumerators.
std::string_view name(Prediction p) {
  switch (p) {
    case Prediction::replayed: return "replayed";
    case Prediction::interpolated: return "interpolated";
    case Prediction::none: return "none";
  }
  return "none";
}

// Finds the longest silence across all token arrivals of the point while some stream was still
// open. This is read as a stall of the host, not of the engine's pacing. It needs at least 100
// gaps between pieces; below that, or when no silence passes the limit, it returns nullopt.
std::optional<double> stall_ms(const Point& point) {
  std::vector<double> all, gaps;
  std::vector<std::pair<double, double>> streaming;  // first and last piece of each stream
  for (const auto& r : point.requests) {
    all.insert(all.end(), r.arrivals.begin(), r.arrivals.end());
    for (std::size_t k = 1; k < r.arrivals.size(); ++k) gaps.push_back(r.arrivals[k] - r.arrivals[k - 1]);
    streaming.emplace_back(r.first_ms(), r.last_ms());
  }
  if (gaps.size() < 100) return std::nullopt;
  std::sort(all.begin(), all.end());
  // The gap at the 99th percentile index: with 250 gaps that is index 247. The limit is ten times
  // that gap but at least 50 ms, so a p99 gap of 8 ms gives 80 ms.
  const auto at = gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() * 99 / 100);
  std::nth_element(gaps.begin(), at, gaps.end());
  const double limit = std::max(50.0, 10 * *at);
  // Streams by first piece, and the latest last piece among those started.
  std::sort(streaming.begin(), streaming.end());
  std::optional<double> longest;
  std::size_t next = 0;
  double open_until = -1;
  // Streams are consumed in order of their first piece. open_until is the latest end among streams
  // started by the previous arrival, so a silence counts only if some started stream ended at or
  // after it.
  for (std::size_t i = 1; i < all.size(); ++i) {
    while (next < streaming.size() && streaming[next].first <= all[i - 1]) {
      open_until = std::max(open_until, streaming[next].second);
      ++next;
    }
    const double silence = all[i] - all[i - 1];
    if (silence > limit && open_until >= all[i]) longest = std::max(longest.value_or(0.0), silence);
  }
  return longest;
}

// No value when either side is missing or the measured value is zero. Example: measured 200,
// predicted 230 gives 0.15.
std::optional<double> relative_error(const std::optional<double>& measured, const std::optional<double>& predicted) {
  if (!measured || !predicted || *measured == 0) return std::nullopt;
  return (*predicted - *measured) / *measured;
}

Comparison compare(const RunData& measured, const std::optional<Protocol>& measured_protocol, const RunData& replay,
                   const std::optional<Protocol>& replay_protocol, const Twin& twin) {
  Comparison out;
  std::set<int> fitted;
  // Fitted status is matched by point number between the twin's points and the measured points.
  for (const auto& u : twin.points) {
    if (u.fitted) fitted.insert(u.number);
  }
  const auto closed = by_key(replay, false), open = by_key(replay, true);
  for (const auto& p : measured.points) {
    if (!usable(p)) continue;
    PointComparison c;
    c.phase = p.phase;
    c.concurrency = p.concurrency;
    c.rate = p.rate;
    c.fitted = fitted.contains(p.number);
    c.measured = p.figures;
    c.measured_stall_ms = stall_ms(p);
    const bool open_loop = p.open_loop();
    if (open_loop) out.has_rates = true;
    const auto& replayed = open_loop ? open : closed;
    const double key = open_loop ? p.rate.value_or(-1) : p.concurrency;
    const auto unit = [&](double k) {
      return open_loop ? fmt(k) + "/s" : "c=" + std::to_string(static_cast<long long>(k));
    };
    // An exact key match takes the replayed figures and checks that point's load against the fit.
    if (const auto it = replayed.find(key); it != replayed.end()) {
      c.prediction = Prediction::replayed;
      c.predicted = it->second->figures;
      c.predicted_stall_ms = stall_ms(*it->second);
      add_load_reasons(c, *it->second, replay_protocol, twin);
    } else {
      // Interpolation needs replayed keys strictly on both sides. For example, key 12 between 8
      // and 16 gives t = 0.5. A key below the lowest or above the highest replayed key takes
      // neither branch.
      const auto hi = replayed.upper_bound(key);
      if (hi != replayed.end() && hi != replayed.begin()) {
        const auto lo = std::prev(hi);
        const double t = (key - lo->first) / (hi->first - lo->first);
        c.prediction = Prediction::interpolated;
        for (const auto& fig : kFigures) {
          c.predicted.*fig.member = lerp(lo->second->figures.*fig.member, hi->second->figures.*fig.member, t);
        }
        c.extrapolation.push_back("the replay measured no point here: interpolated between " + unit(lo->first) +
                                  " and " + unit(hi->first));
      }
    }
    // Range notes apply only to points outside the fit. They are inserted at the front so that
    // they come before the replay notes, and a concurrency above the maximum is checked before one
    // below the minimum.
    if (!c.fitted) {
      if (open_loop) {
        if (!twin.rate_max) {
          c.extrapolation.insert(c.extrapolation.begin(), "open loop: the fit saw no rate point");
        } else if (p.rate && *p.rate > *twin.rate_max) {
          c.extrapolation.insert(c.extrapolation.begin(),
                                 "beyond the fitted rates (up to " + fmt(*twin.rate_max) + "/s)");
        }
      } else if (twin.concurrency_max && p.concurrency > *twin.concurrency_max) {
        c.extrapolation.insert(c.extrapolation.begin(),
                               "beyond the fitted concurrencies (up to " + std::to_string(*twin.concurrency_max) + ")");
      } else if (twin.concurrency_min && p.concurrency < *twin.concurrency_min) {
        c.extrapolation.insert(c.extrapolation.begin(),
                               "below the fitted concurrencies (from " + std::to_string(*twin.concurrency_min) + ")");
      }
    }
    out.points.push_back(std::move(c));
  }
  // Closed-loop points by concurrency, then rate points by rate; a tie keeps the measurement order.
  std::stable_sort(out.points.begin(), out.points.end(), [](const PointComparison& a, const PointComparison& b) {
    // Points without a rate sort before points with one.
    if (a.rate.has_value() != b.rate.has_value()) return !a.rate.has_value();
    return a.rate ? *a.rate < *b.rate : a.concurrency < b.concurrency;
  });
  if (measured_protocol) {
    out.c_slo_max_measured = measured_protocol->c_slo_max;
    out.rate_slo_max_measured = measured_protocol->rate_slo_max;
  }
  if (replay_protocol) {
    out.c_slo_max_predicted = replay_protocol->c_slo_max;
    out.rate_slo_max_predicted = replay_protocol->rate_slo_max;
  }
  // Rate limits in either protocol also mark the comparison as having rates, even with no rate
  // points.
  if (out.rate_slo_max_measured || out.rate_slo_max_predicted) out.has_rates = true;
  return out;
}

// Each figure takes three 8-wide columns, measured, predicted and error, under a 24-wide label.
// Trailing spaces are trimmed from every line.
std::string render_text(const Comparison& cmp, const Twin& twin) {
  std::string out;
  out += "measured against predicted (the twin replayed by engine-sim; error = (predicted - measured) / measured)\n";
  std::string head1 = pad("point", 14, false) + pad("fit", 8, false);
  std::string head2 = std::string(22, ' ');
  for (const auto& fig : kFigures) {
    head1 += pad("  " + std::string(fig.label), 24, false);
    head2 += pad("meas", 8) + pad("pred", 8) + pad("err", 8);
  }
  while (head1.back() == ' ') head1.pop_back();
  out += head1 + "\n" + head2 + "\n";
  for (const auto& p : cmp.points) {
    // A "*" marks bisection points, and "held >" marks unfitted points that carry extrapolation
    // notes.
    std::string row = pad(point_name(p) + (p.phase == "bisection" ? "*" : ""), 14, false);
    row += pad(p.fitted ? "fitted" : (p.extrapolation.empty() ? "held" : "held >"), 8, false);
    for (const auto& fig : kFigures) {
      const auto m = p.measured.*fig.member, q = p.predicted.*fig.member;
      const auto e = relative_error(m, q);
      row += pad(m ? fmt(*m) : "-", 8) + pad(q ? fmt(*q) : "-", 8) + pad(e ? percent(*e) : "-", 8);
    }
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out += row + "\n";
    for (const auto& why : p.extrapolation) out += "      " + point_name(p) + ": " + why + "\n";
    // A stall line is written for the run and for the replay separately, each only when stall_ms
    // found one.
    for (const auto& [stall, where] :
         {std::pair{p.measured_stall_ms, "the run"}, {p.predicted_stall_ms, "the replay"}}) {
      if (!stall) continue;
      out += "      " + point_name(p) + ": every stream stood still for " + fmt(*stall) + " ms in " + where +
             ": the host stopped the engine or the client; throughput and the p99s carry it\n";
    }
  }
  out += "  (* a bisection point; \"held >\": outside what the fit saw, see the line below it)\n";
  const auto limit = [&](const char* label, const std::optional<double>& m, const std::optional<double>& q) {
    std::string s = pad(label, 18, false) + "measured " + (m ? fmt(*m) : "-") + ", predicted " + (q ? fmt(*q) : "-");
    if (const auto e = relative_error(m, q)) s += " (" + percent(*e) + ")";
    out += s + "\n";
  };
  limit("c_slo_max", cmp.c_slo_max_measured, cmp.c_slo_max_predicted);
  if (cmp.has_rates) limit("rate_slo_max_rps", cmp.rate_slo_max_measured, cmp.rate_slo_max_predicted);
  // Mean absolute errors, over the fitted points and over the others.
  for (const bool fitted_side : {true, false}) {
    std::size_t n = 0;
    std::string parts;
    for (const auto& fig : kFigures) {
      double sum = 0;
      std::size_t k = 0;
      for (const auto& p : cmp.points) {
        if (p.fitted != fitted_side) continue;
        if (const auto e = relative_error(p.measured.*fig.member, p.predicted.*fig.member)) {
          sum += std::fabs(*e);
          ++k;
        }
      }
      // The count printed is the largest number of errors found for any one figure over that
      // side's points.
      n = std::max(n, k);
      if (k > 0) parts += std::string(parts.empty() ? "" : ", ") + fig.label + " " + fmt(sum / k * 100) + "%";
    }
    // A side with no relative errors at all is left out.
    if (n == 0) continue;
    out += std::string("mean |error| over ") + (fitted_side ? "the fitted points" : "the points held out") + " (" +
           std::to_string(n) + "): " + parts + "\n";
  }
  (void)twin;
  return out;
}

json comparison_json(const Comparison& cmp, const Twin& twin) {
  json points = json::array();
  for (const auto& p : cmp.points) {
    json e = json::object();
    for (const auto& fig : kFigures) {
      const auto err = relative_error(p.measured.*fig.member, p.predicted.*fig.member);
      e[fig.key] = err ? json(*err) : json(nullptr);
    }
    // Keys are listed in sorted order. Each error is null when relative_error gives none.
    points.push_back({{"concurrency", p.concurrency},
                      {"error", std::move(e)},
                      {"extrapolation", p.extrapolation},
                      {"fitted", p.fitted},
                      {"measured", figures_json(p.measured)},
                      {"phase", p.phase},
                      {"predicted", figures_json(p.predicted)},
                      {"prediction", name(p.prediction)},
                      {"rate", p.rate ? json(*p.rate) : json(nullptr)},
                      {"stall_ms",
                       {{"measured", p.measured_stall_ms ? json(*p.measured_stall_ms) : json(nullptr)},
                        {"predicted", p.predicted_stall_ms ? json(*p.predicted_stall_ms) : json(nullptr)}}}});
  }
  const auto pair = [](const std::optional<double>& m, const std::optional<double>& q) {
    const auto e = relative_error(m, q);
    return json{{"error", e ? json(*e) : json(nullptr)},
                {"measured", m ? json(*m) : json(nullptr)},
                {"predicted", q ? json(*q) : json(nullptr)}};
  };
  json out;
  out["format"] = "bench-twin check 1";
  out["c_slo_max"] = pair(cmp.c_slo_max_measured, cmp.c_slo_max_predicted);
  out["points"] = std::move(points);
  // rate_slo_max_rps is null rather than absent when the comparison has no rates.
  out["rate_slo_max_rps"] = cmp.has_rates ? pair(cmp.rate_slo_max_measured, cmp.rate_slo_max_predicted) : json(nullptr);
  out["twin"] = to_json(twin);
  return out;
}

// A given job is copied with its pruning and GPU ids removed. Otherwise the job is rebuilt from
// the protocol's result line, which needs a profile and max_parallel.
std::expected<json, std::string> replay_job(const std::optional<json>& job, const std::optional<Protocol>& protocol,
                                            const std::string& url) {
  json out;
  if (job) {
    if (!job->is_object()) return std::unexpected("the job is not a JSON object");
    out = *job;
    // The replay measures every point and no GPU.
    out.erase("pruning");
    out.erase("gpuIds");
  } else {
    if (!protocol || !protocol->has_result) {
      return std::unexpected("the protocol has no result line to rebuild the job from (give --job FILE)");
    }
    if (!protocol->profile || !protocol->max_parallel) {
      return std::unexpected("the result line names no profile or max_parallel_requests (give --job FILE)");
    }
    out = json::object();
    out["profile"] = *protocol->profile;
    out["maxParallel"] = *protocol->max_parallel;
    if (protocol->objective) out["objective"] = *protocol->objective;
    if (protocol->arrivals) {
      // The rates the run walked, asked for explicitly, so that the replay
      // measures the same ones.
      const auto& a = *protocol->arrivals;
      json arrivals = json::object();
      if (a.contains("process") && a["process"].is_string()) arrivals["process"] = a["process"];
      if (a.contains("rates") && a["rates"].is_array() && !a["rates"].empty()) arrivals["rates"] = a["rates"];
      if (a.contains("seconds") && a["seconds"].is_number()) arrivals["seconds"] = a["seconds"];
      // Keys from the protocol's arrivals are renamed into the job's form, and only well-typed
      // fields are copied.
      if (a.contains("max_in_flight") && a["max_in_flight"].is_number()) arrivals["maxInFlight"] = a["max_in_flight"];
      out["arrivals"] = std::move(arrivals);
    }
  }
  // baseUrl always points at the twin. A job without a string model gets "twin".
  out["baseUrl"] = url;
  if (!out.contains("model") || !out["model"].is_string()) out["model"] = "twin";
  return out;
}

// The lower median of the closed-loop concurrencies that have requests. {1,2,4,8} gives index 1
// (2), and {1,2,4} also gives 2. Fewer than two concurrencies give nullopt.
std::optional<std::uint32_t> hold_out_limit(const RunData& run) {
  std::set<std::uint32_t> seen;
  for (const auto& p : run.points) {
    if (!p.open_loop() && !p.requests.empty()) seen.insert(p.concurrency);
  }
  if (seen.size() < 2) return std::nullopt;
  std::vector<std::uint32_t> sorted(seen.begin(), seen.end());
  return sorted[(sorted.size() + 1) / 2 - 1];
}

int run_check(const CheckOptions& o, const char* /*argv0*/) {
  replay::install_interrupt_handler();
  // Every error path prints one prefixed message to stderr and returns exit status 1.
  const auto fail = [](const std::string& why) {
    std::fprintf(stderr, "bench-twin: %s\n", why.c_str());
    return 1;
  };
  std::ifstream records_in(o.records, std::ios::binary);
  if (!records_in) return fail("cannot open '" + o.records + "': " + std::strerror(errno));
  auto measured = read_records(records_in, o.records);
  if (!measured) return fail(measured.error());
  std::optional<Protocol> protocol;
  if (o.protocol) {
    std::ifstream in(*o.protocol, std::ios::binary);
    if (!in) return fail("cannot open '" + *o.protocol + "': " + std::strerror(errno));
    auto p = read_protocol(in, *o.protocol);
    if (!p) return fail(p.error());
    protocol = std::move(*p);
  }
  std::optional<json> job;
  if (o.job) {
    std::ifstream in(*o.job, std::ios::binary);
    if (!in) return fail("cannot open '" + *o.job + "': " + std::strerror(errno));
    std::stringstream text;
    text << in.rdbuf();
    // Parsing without exceptions: a malformed file yields a discarded value, which is checked
    // next.
    json parsed = json::parse(text.str(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return fail("'" + *o.job + "' is not a JSON object");
    job = std::move(parsed);
  }

  // The twin: given, or fitted on all points, the ones up to a concurrency,
  // or the lower half of the run's concurrencies.
  Twin model;
  if (o.twin) {
    std::ifstream in(*o.twin, std::ios::binary);
    if (!in) return fail("cannot open '" + *o.twin + "': " + std::strerror(errno));
    std::stringstream text;
    text << in.rdbuf();
    json parsed = json::parse(text.str(), nullptr, false);
    if (parsed.is_discarded()) return fail("'" + *o.twin + "' is not JSON");
    auto t = from_json(parsed);
    if (!t) return fail("'" + *o.twin + "': " + t.error());
    model = std::move(*t);
  } else {
    // An explicit maximum concurrency is replaced by the hold-out limit when hold-out is asked
    // for.
    std::optional<std::uint32_t> limit = o.max_concurrency;
    if (o.hold_out) {
      limit = hold_out_limit(*measured);
      if (!limit) return fail("--hold-out needs closed-loop points at two or more concurrencies");
    }
    auto t = fit(*measured, protocol, {limit, o.records, o.protocol.value_or("")});
    if (!t) return fail(t.error());
    model = std::move(*t);
  }

  // The first lookup uses the "tools/engine-sim" path, the second the bare name. The error from
  // the second lookup is the one reported.
  auto engine_sim = replay::locate(o.engine_sim, "tools/engine-sim");
  if (!engine_sim) engine_sim = replay::locate(o.engine_sim, "engine-sim");
  if (!engine_sim) return fail(engine_sim.error());
  auto bench = replay::locate(o.bench, "gpu-tarvel-bench");
  if (!bench) return fail(bench.error());

  std::string dir;
  if (o.keep) {
    std::error_code ec;
    fs::create_directories(*o.keep, ec);
    if (ec) return fail("cannot make '" + *o.keep + "': " + ec.message());
    dir = *o.keep;
  } else {
    auto d = replay::make_temp_dir();
    if (!d) return fail(d.error());
    dir = *d;
  }
  // From here on, every return removes the working directory unless a keep directory was given.
  struct Cleanup {
    std::string dir;
    bool keep;
    ~Cleanup() {
      if (!keep) replay::remove_tree(dir);
    }
  } cleanup{dir, o.keep.has_value()};

  const std::string twin_text = to_json(model).dump(2) + "\n";
  const std::string twin_path = dir + "/twin.json";
  // The twin always goes into the working directory for engine-sim, and also to twin_out when that
  // is set.
  for (const auto& path : {std::optional<std::string>(twin_path), o.twin_out}) {
    if (!path) continue;
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out << twin_text;
    out.close();
    // The stream's state is checked after close, so a failed flush is caught too.
    if (!out) return fail("cannot write '" + *path + "': " + std::strerror(errno));
  }

  std::printf("twin of %s%s\n", o.records.c_str(),
              model.fit_max_concurrency
                  ? (", fitted on the points up to concurrency " + std::to_string(*model.fit_max_concurrency)).c_str()
                  : "");
  for (const auto& line : describe(model)) std::printf("  %s\n", line.c_str());
  std::fflush(stdout);

  // engine-sim plays the twin on a free loopback port.
  replay::Child::Options sim_options;
  sim_options.unset_env = {"ENGINE_SIM_API_KEY"};
  sim_options.stderr_file = dir + "/engine-sim.log";
  // Port 0 lets the system pick a free port. engine-sim is expected to print "listening on URL"
  // within 30 seconds.
  auto sim =
      replay::Child::spawn({*engine_sim, "--twin", twin_path, "--host", "127.0.0.1", "--port", "0"}, sim_options);
  if (!sim) return fail(sim.error());
  const auto line = sim->read_line(std::chrono::seconds(30));
  const std::string prefix = "listening on ";
  if (!line || !line->starts_with(prefix)) {
    // After an interrupt, the start check is skipped so that the signal handling below stops the
    // child and ends the process.
    if (replay::interrupted_signal() == 0) {
      sim->stop();
      return fail("engine-sim did not start:\n" + read_tail(dir + "/engine-sim.log", 10));
    }
  }
  std::vector<std::string> mapping;
  for (const auto& l : read_lines(dir + "/engine-sim.log")) {
    // The 18 characters dropped are the "engine-sim: twin: " prefix.
    if (l.starts_with("engine-sim: twin: ")) mapping.push_back(l.substr(18));
  }
  std::printf("engine-sim plays it with:\n");
  for (const auto& m : mapping) std::printf("  %s\n", m.c_str());
  std::fflush(stdout);

  std::optional<std::string> failure;
  if (replay::interrupted_signal() == 0) {
    const std::string url = line->substr(prefix.size());
    auto replay_job_json = replay_job(job, protocol, url);
    if (!replay_job_json) {
      sim->stop();
      return fail(replay_job_json.error());
    }
    const std::string job_path = dir + "/job.json";
    {
      std::ofstream out(job_path, std::ios::binary | std::ios::trunc);
      out << replay_job_json->dump() << "\n";
    }
    // The span is the latest last-piece time over all measured requests, in ms, printed in seconds
    // as a rough duration.
    double span = 0;
    for (const auto& p : measured->points) {
      for (const auto& r : p.requests) span = std::max(span, r.last_ms());
    }
    std::fprintf(stderr, "bench-twin: replaying the run's job against the twin at %s (the run took about %.0f s)\n",
                 url.c_str(), span / 1000.0);
    std::vector<std::string> argv = {*bench, "--job", job_path};
    if (o.corpus_dir) {
      argv.push_back("--corpus-dir");
      argv.push_back(*o.corpus_dir);
    }
    replay::Child::Options bench_options;
    // The harness writes its records to BENCH_RECORDS and its protocol to stdout. Both files are
    // read back below.
    bench_options.set_env = {{"BENCH_RECORDS", dir + "/records.jsonl"}};
    // The twin asks for no key; none is sent to it.
    bench_options.unset_env = {"BENCH_API_KEY", "OPENAI_API_KEY"};
    bench_options.stdout_file = dir + "/protocol.jsonl";
    bench_options.stderr_file = dir + "/bench.log";
    auto harness = replay::Child::spawn(argv, bench_options);
    if (!harness) {
      failure = harness.error();
    } else {
      const int status = harness->wait();
      // A non-zero exit is a failure only when no interrupt arrived.
      if (replay::interrupted_signal() == 0 && status != 0) {
        failure = "the replay failed (gpu-tarvel-bench exit status " + std::to_string(status) + "):\n" +
                  read_tail(dir + "/bench.log", 10);
      }
    }
  }
  // engine-sim is stopped on every path that reaches here, whether the replay succeeded, failed or
  // was interrupted.
  sim->stop();
  if (const int sig = replay::interrupted_signal(); sig != 0) {
    // Children are stopped and the directory removed before ending by the signal.
    if (!o.keep) replay::remove_tree(dir);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return 128 + sig;
  }
  if (failure) return fail(*failure);

  std::ifstream replay_records(dir + "/records.jsonl", std::ios::binary);
  auto replayed = read_records(replay_records, "the replay's records");
  if (!replayed) return fail(replayed.error());
  std::ifstream replay_protocol_in(dir + "/protocol.jsonl", std::ios::binary);
  auto replay_protocol = read_protocol(replay_protocol_in, "the replay's protocol");
  if (!replay_protocol) return fail(replay_protocol.error());
  // A bench_version mismatch only prints a warning, and the comparison still runs.
  if (protocol && protocol->bench_version && replay_protocol->bench_version &&
      *protocol->bench_version != *replay_protocol->bench_version) {
    std::fprintf(stderr, "bench-twin: the replay sent another corpus (%s, the run %s): give --corpus-dir\n",
                 replay_protocol->bench_version->c_str(), protocol->bench_version->c_str());
  }
  const Comparison cmp = compare(*measured, protocol, *replayed, *replay_protocol, model);
  std::fputs(render_text(cmp, model).c_str(), stdout);
  std::fflush(stdout);
  if (o.json_out) {
    std::ofstream out(*o.json_out, std::ios::binary | std::ios::trunc);
    json j = comparison_json(cmp, model);
    // The lines engine-sim printed about how it plays the twin are added to the JSON.
    j["replay"] = {{"engine_sim", mapping}};
    out << j.dump(2) << "\n";
    out.close();
    if (!out) return fail("cannot write '" + *o.json_out + "': " + std::strerror(errno));
  }
  return 0;
}

}  // namespace twin
