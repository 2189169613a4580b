/*
 * Builds, once, the table of a benchmark point's report columns, which the text, page, live and
 * CSV outputs share. Each row gives a figure's name, unit, group and kind, plus a reader that
 * pulls the figure from a PointView. The reader's source is the point's summary, its own fields,
 * or its records' timing, energy or engine figures, and it yields an empty Value when that part is
 * missing. A row also gives the section bits and view headers that show it, and a CSV number.
 * columns_in filters the table by section and view in table order, and text_value turns a read
 * Value into its text cell.
 */
#include "point_columns.hpp"

#include <string>
#include <utility>

#include "report.hpp"

namespace report {
namespace {

using section::closed;
using section::rates;

// Maps an absent figure to a default-built Value, the same empty Value every reader below returns
// for a missing part.
Value opt(const std::optional<double>& x) { return x ? Value(*x) : Value(); }

// Same for the scheduler's mean/max pairs, which text_value prints as mean and max, each
// multiplied by the column's scale.
Value mean_max(const std::optional<MeanMax>& m) { return m ? Value(*m) : Value(); }

// A figure of the point's summary, by its key.
std::function<Value(const PointView&)> summary(std::string key) {
  // The key is moved into the closure so the reader owns its copy after build_table's string is
  // gone. A view with no point reads as empty, and whatever figure() returns for the key passes
  // through opt.
  return [key = std::move(key)](const PointView& v) -> Value {
    return v.point != nullptr ? opt(figure(v.point->figures, key)) : Value();
  };
}

// A figure of the point's own fields.
template <class Get>
std::function<Value(const PointView&)> point(Get get) {
  // Get receives the Point itself and must return a Value. A view with no point reads empty before
  // Get is ever called.
  return [get](const PointView& v) -> Value { return v.point != nullptr ? get(*v.point) : Value(); };
}

// A figure of the harness's timing or the engine's figures of the point's records.
template <class Get>
std::function<Value(const PointView&)> from_timing(Get get) {
  // Two checks guard the call: the view must have records, and those records must hold timing.
  // Either one missing gives the empty Value, so Get can take its Timing as present.
  return [get](const PointView& v) -> Value {
    return v.records != nullptr && v.records->timing ? get(*v.records->timing) : Value();
  };
}
template <class Get>
std::function<Value(const PointView&)> from_energy(Get get) {
  // The same guard for the records' energy part.
  return [get](const PointView& v) -> Value {
    return v.records != nullptr && v.records->energy ? get(*v.records->energy) : Value();
  };
}
template <class Get>
std::function<Value(const PointView&)> from_engine(Get get) {
  // The same guard for the records' engine figures. Every engine column below goes through this,
  // so a point without engine figures reads empty in all of them.
  return [get](const PointView& v) -> Value {
    return v.records != nullptr && v.records->engine ? get(*v.records->engine) : Value();
  };
}

// One statistic of one of the engine's latency histograms; absent when the engine has no such histogram.
std::function<Value(const PointView&)> histogram(std::string name, std::optional<double> EngineHistogram::*stat) {
  // Histograms are looked up by name in the engine's map. A null stat selects the histogram's
  // count instead of a statistic: histogram("queue", nullptr) yields the queue histogram's count,
  // while passing &EngineHistogram::mean_ms yields its mean or empty.
  return from_engine([name = std::move(name), stat](const EngineFigures& e) -> Value {
    const auto it = e.histograms.find(name);
    if (it == e.histograms.end()) return {};
    return stat != nullptr ? opt(it->second.*stat) : Value(it->second.count);
  });
}

// One quantile of one of the engine's latency histograms, with the bound shown
// in its place when its bucket is too coarse.
std::function<Value(const PointView&)> histogram_quantile(std::string name,
                                                          std::optional<double> EngineHistogram::*stat,
                                                          std::optional<Bucket> EngineHistogram::*bucket) {
  return from_engine([name = std::move(name), stat, bucket](const EngineFigures& e) -> Value {
    const auto it = e.histograms.find(name);
    // A missing histogram and a missing quantile both give an empty cell, so every QuantileValue
    // built below has its ms.
    if (it == e.histograms.end() || !(it->second.*stat)) return {};
    const double ms = *(it->second.*stat);
    const auto& b = it->second.*bucket;
    // at_most is set only when coarse_bound judges the bucket too wide. text_value then prints "≤"
    // and that bound instead of ms.
    return QuantileValue{ms, b ? coarse_bound(ms, *b, it->second.mean_ms) : std::nullopt};
  });
}

// The order of the row calls fixes the order in which columns_in hands columns to the text, page
// and live views. The csv field gives the column's CSV place instead, so the histogram block (1000
// on) is numbered after the scheduler rows (850 to 940) even though it is added before them.
std::vector<PointColumn> build_table() {
  std::vector<PointColumn> t;
  // Every row passes through here, so a row without a reader falls back to summary(name). For
  // example, "completed" reads the summary figure keyed "completed".
  const auto row = [&t](PointColumn c) {
    // A row that names no reader is the point summary's figure of its name.
    if (!c.read) c.read = summary(c.name);
    t.push_back(std::move(c));
  };

  // What was asked. The text and the page show a rate point's asked rate as the first column of its table.
  row({
      .name = "rate",
      .unit = "req/s",
      .group = Group::rate,
      .read = point([](const Point& p) { return opt(p.rate); }),
      .csv = 2000,
  });
  // Counted from the point's num_prompts field and wrapped as uint64_t, so text_value prints it as
  // an integer rather than through format_figure.
  row({.name = "num_prompts",
       .unit = "requests",
       .kind = Kind::count,
       .read = point([](const Point& p) { return Value(std::uint64_t{p.num_prompts}); }),
       .sections = closed | rates,
       .text = {"prompts", 7},
       .page = "prompts",
       .live = {"n", 5},
       .csv = 10});
  // No reader is given, so row() makes it read the summary figure of the same name.
  row({.name = "completed",
       .unit = "requests",
       .sections = closed | rates,
       .text = {"done", 7},
       .page = "completed",
       .live = {"done", 6},
       .csv = 100});
  // No view header is given, so columns_in passes it over in every view. It appears through its
  // CSV number alone, like the other short rows below.
  row({.name = "duration_s", .unit = "s", .csv = 110});
  // Only the rates bit is set, so a closed section leaves it out, unlike prompts and completed.
  row({.name = "achieved_rate",
       .unit = "req/s",
       .group = Group::rate,
       .sections = rates,
       .text = {"achieved", 8},
       .page = "achieved",
       .live = {"achieved", 7},
       .csv = 2010});

  // Latencies: TTFT, TPOT, ITL and end to end.
  row({.name = "mean_ttft_ms", .unit = "ms", .csv = 120});
  // The median TTFT also has a live label. p99 below has none, so View::live skips it even though
  // its sections match.
  row({.name = "median_ttft_ms",
       .unit = "ms",
       .sections = closed | rates,
       .text = {"ttft_p50", 9},
       .page = "TTFT p50",
       .live = {"ttft_p50", 9},
       .csv = 130});
  row({.name = "p99_ttft_ms",
       .unit = "ms",
       .sections = closed | rates,
       .text = {"ttft_p99", 9},
       .page = "TTFT p99",
       .csv = 140});
  row({.name = "mean_tpot_ms", .unit = "ms", .csv = 180});
  // Unlike its p99, the TPOT median is shown only in rate sections.
  row({.name = "median_tpot_ms",
       .unit = "ms",
       .sections = rates,
       .text = {"tpot_p50", 9},
       .page = "TPOT p50",
       .csv = 190});
  row({.name = "p99_tpot_ms",
       .unit = "ms",
       .sections = closed | rates,
       .text = {"tpot_p99", 9},
       .page = "TPOT p99",
       .live = {"tpot_p99", 8},
       .csv = 200});
  row({.name = "mean_itl_ms", .unit = "ms", .csv = 150});
  // The ITL quantiles carry only the closed bit.
  row({.name = "median_itl_ms",
       .unit = "ms",
       .sections = closed,
       .text = {"itl_p50", 9},
       .page = "ITL p50",
       .csv = 160});
  row({.name = "p99_itl_ms", .unit = "ms", .sections = closed, .text = {"itl_p99", 9}, .page = "ITL p99", .csv = 170});
  row({.name = "mean_e2el_ms", .unit = "ms", .csv = 210});
  row({.name = "median_e2el_ms", .unit = "ms", .csv = 220});
  row({.name = "p99_e2el_ms", .unit = "ms", .csv = 230});

  // Throughput, goodput and power.
  row({.name = "output_throughput",
       .unit = "tok/s",
       .sections = closed,
       .text = {"tok/s", 9},
       .page = "output tok/s",
       .live = {"tok/s", 9},
       .csv = 240});
  row({.name = "total_token_throughput", .unit = "tok/s", .csv = 250});
  row({.name = "request_throughput", .unit = "req/s", .csv = 260});
  // Goodput is read from the summary like the other rows here without a reader.
  row({.name = "request_goodput",
       .unit = "req/s",
       .sections = closed,
       .text = {"goodput", 9},
       .page = "goodput req/s",
       .live = {"goodput", 7},
       .csv = 270});
  row({.name = "total_output_tokens", .unit = "tokens", .csv = 280});
  // avg_power_w is the summary's figure, while power_avg_w below is the point's own avg_w field.
  // Only the latter has headers, and its CSV number (20) puts it near the front.
  row({.name = "avg_power_w", .unit = "W", .csv = 290});  // as the point line's summary has it
  row({.name = "power_avg_w",
       .unit = "W",
       .read = point([](const Point& p) { return opt(p.avg_w); }),
       .sections = closed,
       .text = {"power", 8},
       .page = "mean W",
       .live = {"power", 0, true},
       .csv = 20});
  // Shown on the page only: it has no text or live header.
  row({.name = "power_max_w",
       .unit = "W",
       .read = point([](const Point& p) { return opt(p.max_w); }),
       .sections = closed,
       .page = "max W",
       .csv = 30});

  // How the open loop kept its schedule.
  row({.name = "schedule_lag_p99_ms",
       .unit = "ms",
       .group = Group::rate,
       .sections = rates,
       .text = {"lag_p99", 9},
       .page = "schedule lag p99",
       .live = {"lag_p99", 0},
       .csv = 2030});
  // Another rate-only figure from the summary, in the rate group.
  row({.name = "peak_in_flight",
       .unit = "requests",
       .group = Group::rate,
       .sections = rates,
       .text = {"in_flight", 9},
       .page = "peak in flight",
       .csv = 2020});

  // The harness's own lag against the kernel's arrival stamps.
  const auto lag = [&](std::string name, std::optional<double> Timing::*member, std::string_view header,
                       std::string_view page, int csv) {
    // Every harness-lag column is a timing-group ms figure shown in the timing section under an
    // 8-wide text header. Only name, member, headers and csv vary between calls.
    row({.name = std::move(name),
         .unit = "ms",
         .group = Group::timing,
         .read = from_timing([member](const Timing& x) { return opt(x.*member); }),
         .sections = section::timing,
         .text = {header, 8},
         .page = page,
         .csv = csv});
  };
  // A plain count read from Timing without an optional check, so present timing always gives a
  // number.
  row({.name = "reads",
       .unit = "reads",
       .group = Group::timing,
       .kind = Kind::count,
       .read = from_timing([](const Timing& x) { return Value(x.reads); }),
       .sections = section::timing,
       .text = {"reads", 8},
       .page = "reads",
       .csv = 600});
  lag("lag_p50_ms", &Timing::lag_p50_ms, "lag_p50", "lag p50 (ms)", 630);
  lag("lag_p99_ms", &Timing::lag_p99_ms, "lag_p99", "lag p99 (ms)", 640);
  lag("lag_max_ms", &Timing::lag_max_ms, "lag_max", "lag max (ms)", 650);
  // A raw count with no headers, so only the CSV carries it. unstamped_share below is the shown
  // figure.
  row({.name = "unstamped_reads",
       .unit = "reads",
       .group = Group::timing,
       .kind = Kind::count,
       .read = from_timing([](const Timing& x) { return Value(x.unstamped_reads); }),
       .csv = 610});
  // Kind::share makes text_value format the double with format_share.
  row({.name = "unstamped_share",
       .unit = "share",
       .group = Group::timing,
       .kind = Kind::share,
       .read = from_timing([](const Timing& x) { return opt(x.unstamped_share); }),
       .sections = section::timing,
       .text = {"unstamped", 10},
       .page = "reads without stamp",
       .csv = 620});
  row({.name = "pieces",
       .unit = "pieces",
       .group = Group::timing,
       .kind = Kind::count,
       .read = from_timing([](const Timing& x) { return Value(x.pieces); }),
       .csv = 660});
  row({.name = "coalesced_pieces",
       .unit = "pieces",
       .group = Group::timing,
       .kind = Kind::count,
       .read = from_timing([](const Timing& x) { return Value(x.coalesced_pieces); }),
       .csv = 670});
  row({.name = "coalesced_share",
       .unit = "share",
       .group = Group::timing,
       .kind = Kind::share,
       .read = from_timing([](const Timing& x) { return opt(x.coalesced_share); }),
       .sections = section::timing,
       .text = {"coalesced", 10},
       .page = "coalesced pieces",
       .csv = 680});

  // The send side: from a request's start to the kernel's stamp of its last
  // byte leaving. Shown in the timing table; in the CSV after every group
  // that was there before.
  const auto write_lag = [&](std::string name, std::optional<double> Timing::*member, std::string_view header,
                             std::string_view page, int csv) {
    // Like the read lag but in the sends group with a 9-wide header.
    row({.name = std::move(name),
         .unit = "ms",
         .group = Group::sends,
         .read = from_timing([member](const Timing& x) { return opt(x.*member); }),
         .sections = section::timing,
         .text = {header, 9},
         .page = page,
         .csv = csv});
  };
  // These members are optional themselves, so timing without write figures still reads empty here.
  const auto write_count = [&](std::string name, std::optional<std::uint64_t> Timing::*member, int csv) {
    row({.name = std::move(name),
         .unit = "requests",
         .group = Group::sends,
         .kind = Kind::count,
         .read = from_timing([member](const Timing& x) { return x.*member ? Value(*(x.*member)) : Value(); }),
         .csv = csv});
  };
  // The send-side columns take 2100 to 2140, after the rate group's 2000s.
  write_count("writes", &Timing::writes, 2100);
  write_count("unstamped_writes", &Timing::unstamped_writes, 2110);
  write_lag("write_lag_p50_ms", &Timing::write_lag_p50_ms, "wlag_p50", "write lag p50 (ms)", 2120);
  write_lag("write_lag_p99_ms", &Timing::write_lag_p99_ms, "wlag_p99", "write lag p99 (ms)", 2130);
  write_lag("write_lag_max_ms", &Timing::write_lag_max_ms, "wlag_max", "write lag max (ms)", 2140);

  // Requests the engine made the harness send again (a kept-alive connection
  // closed before the answer); the text and the page say it in a note.
  row({.name = "resends",
       .unit = "requests",
       .group = Group::resends,
       .kind = Kind::count,
       .read = [](const PointView& v) -> Value {
         // resends sits on the records directly, not under timing, energy or engine, so it needs
         // its own guard here.
         return v.records != nullptr && v.records->resends ? Value(*v.records->resends) : Value();
       },
       .csv = 700});

  // The engine's side: its split of the mean TTFT, its latency histograms, its scheduler and KV cache.
  const auto engine_figure = [&](std::string name, std::string_view unit, std::optional<double> EngineFigures::*member,
                                 TextCell text, std::string_view page, int csv) {
    // An empty page header turns sections to 0, and no section mask can then select the row. The
    // text header alone does not decide this.
    row({.name = std::move(name),
         .unit = unit,
         .group = Group::engine,
         .read = from_engine([member](const EngineFigures& e) { return opt(e.*member); }),
         .sections = page.empty() ? 0u : section::engine,
         .text = text,
         .page = page,
         .csv = csv});
  };
  engine_figure("engine_ttft_client_ms", "ms", &EngineFigures::client_ms, {"ttft", 8}, "client TTFT", 800);
  engine_figure("engine_ttft_outside_ms", "ms", &EngineFigures::outside_ms, {"outside", 8}, "outside", 810);
  engine_figure("engine_queue_ms", "ms", &EngineFigures::queue_ms, {"queue", 8}, "queue", 830);
  engine_figure("engine_prefill_ms", "ms", &EngineFigures::prefill_ms, {"prefill", 8}, "prefill", 840);
  // The server's TTFT has a page header but an empty TextCell, so it is shown on the page and not
  // in the text table.
  engine_figure("engine_ttft_server_ms", "ms", &EngineFigures::server_ms, {}, "engine TTFT", 820);
  // Each histogram adds five columns in turn: count, mean, p50, p90, p99. The six histograms
  // therefore take 1000 to 1029; for example queue's count is 1005 and its p99 is 1009.
  int histogram_csv = 1000;  // the histograms' columns come after the scheduler's, in this order
  for (const std::string h : {"ttft", "queue", "prefill", "decode", "e2e", "itl"}) {
    row({.name = "engine_" + h + "_count",
         .unit = "requests",
         .group = Group::engine,
         .kind = Kind::count,
         .read = histogram(h, nullptr),
         .csv = histogram_csv++});
    struct Stat {
      const char* name;
      std::optional<double> EngineHistogram::*value;
      std::optional<Bucket> EngineHistogram::*bucket;  // none for the mean
    };
    for (const auto& [stat, member, bucket] :
         {Stat{"mean_ms", &EngineHistogram::mean_ms, nullptr},
          Stat{"p50_ms", &EngineHistogram::p50_ms, &EngineHistogram::p50_bucket},
          Stat{"p90_ms", &EngineHistogram::p90_ms, &EngineHistogram::p90_bucket},
          Stat{"p99_ms", &EngineHistogram::p99_ms, &EngineHistogram::p99_bucket}}) {
      // The queue time's p99 stands beside the split of TTFT.
      const bool shown = h == "queue" && std::string_view(stat) == "p99_ms";
      // Only the mean lacks a bucket, so it stays a plain figure read by histogram(). The
      // quantiles go through histogram_quantile. Every row but queue's p99 gets sections 0 and no
      // headers.
      row({.name = "engine_" + h + "_" + stat,
           .unit = "ms",
           .group = Group::engine,
           .kind = bucket != nullptr ? Kind::quantile : Kind::figure,
           .read = bucket != nullptr ? histogram_quantile(h, member, bucket) : histogram(h, member),
           .sections = shown ? section::engine : 0u,
           .text = shown ? TextCell{"queue_99", 8} : TextCell{},
           .page = shown ? "queue p99" : "",
           .csv = histogram_csv++});
    }
  }
  const auto scheduler = [&](std::string name, std::optional<MeanMax> EngineFigures::*member, TextCell text,
                             std::string_view page, double scale, int csv) {
    // The unit follows scale: 1.0 means request counts, while the KV row's 100 shows a usage share
    // as percent. For example, mean 0.42 and max 0.9 print as format_figure(42) and
    // format_figure(90) joined by "/".
    row({.name = std::move(name),
         .unit = scale == 1.0 ? "requests" : "share",
         .group = Group::engine,
         .kind = Kind::mean_max,
         .read = from_engine([member](const EngineFigures& e) { return mean_max(e.*member); }),
         .sections = section::engine,
         .text = text,
         .page = page,
         .scale = scale,
         .csv = csv});
  };
  scheduler("engine_running", &EngineFigures::running, {"running", 11}, "running mean / max", 1.0, 850);
  scheduler("engine_waiting", &EngineFigures::waiting, {"waiting", 11}, "waiting mean / max", 1.0, 860);
  scheduler("engine_kv_usage", &EngineFigures::kv_usage, {"kv_usage", 11}, "KV % mean / max", 100.0, 870);
  engine_figure("engine_preemptions", "preemptions", &EngineFigures::preemptions, {"preempt", 7}, "preemptions", 880);
  row({.name = "engine_prefix_cache_hit_rate",
       .unit = "share",
       .group = Group::engine,
       .kind = Kind::share,
       .read = from_engine([](const EngineFigures& e) { return opt(e.prefix_cache_hit_rate); }),
       .sections = section::engine,
       .text = {"prefix", 7},
       .page = "prefix hits",
       .csv = 890});
  // One cell holds both counts. second_name names the pair's second half.
  row({.name = "engine_completed",
       .unit = "requests",
       .group = Group::engine,
       .kind = Kind::pair,
       .read = from_engine([](const EngineFigures& e) {
         // text_value prints the first part with format_optional and the second with to_string,
         // joined by "/".
         return Value(PairValue{e.completed, e.harness_completed});
       }),
       .sections = section::engine,
       .text = {"done e/h", 11},
       .page = "done engine / harness",
       .second_name = "engine_harness_completed",
       .csv = 920});
  // The empty page leaves sections at 0, so both token rates are CSV-only despite going through
  // engine_figure.
  engine_figure("engine_prompt_tokens_per_s", "tok/s", &EngineFigures::prompt_tokens_per_s, {}, "", 900);
  engine_figure("engine_generation_tokens_per_s", "tok/s", &EngineFigures::generation_tokens_per_s, {}, "", 910);
  row({.name = "engine_scrapes",
       .unit = "scrapes",
       .group = Group::engine,
       .kind = Kind::count,
       .read = from_engine([](const EngineFigures& e) { return Value(e.scrapes); }),
       .csv = 930});
  row({.name = "engine_failed_scrapes",
       .unit = "scrapes",
       .group = Group::engine,
       .kind = Kind::count,
       .read = from_engine([](const EngineFigures& e) { return Value(e.failed_scrapes); }),
       .csv = 940});
  // Kind::text with a string Value; an engine without a diagnosis reads empty.
  row({.name = "engine_diagnosis",
       .group = Group::engine,
       .kind = Kind::text,
       .read = from_engine([](const EngineFigures& e) { return e.diagnosis ? Value(*e.diagnosis) : Value(); }),
       .csv = 1400});

  // The engine's own clock where it has no histograms (llama.cpp): the split
  // of TTFT request by request from the timings in its answers, its prefill
  // and decode time by its counters, and the queue estimated from its waiting
  // count. The text shows them as lines under the engine's row.
  const auto clock = [&](std::string name, std::string_view unit, std::function<Value(const EngineFigures&)> get,
                         std::string_view page, int csv) {
    // A unit of "requests" makes the column a count. As with engine_figure, an empty page header
    // means sections 0, so the column goes to the CSV only.
    row({.name = std::move(name),
         .unit = unit,
         .group = Group::engine_clock,
         .kind = unit == "requests" ? Kind::count : Kind::figure,
         .read = from_engine(std::move(get)),
         .sections = page.empty() ? 0u : section::engine_clock,
         .page = page,
         .csv = csv});
  };
  // The answer count exists only when the engine figures carry answers.
  clock(
      "engine_answers", "requests",
      [](const EngineFigures& e) { return e.answers ? Value(e.answers->requests) : Value(); }, "answers", 1500);
  // The split's parts by name, statistic and page header (empty: the CSV only).
  struct AnswerStat {
    const char* name;
    Spread3 EngineAnswers::*part;
    double Spread3::*stat;
    std::string_view page;
  };
  // The means have empty page headers, so they reach only the CSV. The p50 and p99 of each part
  // are shown.
  const AnswerStat answer_stats[] = {
      {"engine_answer_prompt_mean_ms", &EngineAnswers::prompt_ms, &Spread3::mean, ""},
      {"engine_answer_prompt_p50_ms", &EngineAnswers::prompt_ms, &Spread3::p50, "prompt p50"},
      {"engine_answer_prompt_p99_ms", &EngineAnswers::prompt_ms, &Spread3::p99, "prompt p99"},
      {"engine_answer_outside_mean_ms", &EngineAnswers::outside_ms, &Spread3::mean, ""},
      {"engine_answer_outside_p50_ms", &EngineAnswers::outside_ms, &Spread3::p50, "before the prompt p50"},
      {"engine_answer_outside_p99_ms", &EngineAnswers::outside_ms, &Spread3::p99, "before the prompt p99"},
  };
  // The six parts take 1510 to 1515, and the TPOT loop continues the count to 1518.
  int answer_csv = 1510;
  for (const AnswerStat& a : answer_stats) {
    clock(
        a.name, "ms",
        [part = a.part, stat = a.stat](const EngineFigures& e) {
          // .* binds left to right, so this takes the part's Spread3 and then its stat.
          return e.answers ? Value((*e.answers).*part.*stat) : Value();
        },
        a.page, answer_csv++);
  }
  const std::pair<const char*, double Spread3::*> tpot_stats[] = {
      {"mean", &Spread3::mean}, {"p50", &Spread3::p50}, {"p99", &Spread3::p99}};
  for (const auto& [stat, of] : tpot_stats) {
    clock(
        std::string("engine_answer_tpot_") + stat + "_ms", "ms",
        [of](const EngineFigures& e) {
          // tpot_ms is optional on its own, so answers without it still read empty.
          return e.answers && e.answers->tpot_ms ? Value((*e.answers->tpot_ms).*of) : Value();
        },
        std::string_view(stat) == "p99" ? "engine TPOT p99" : "", answer_csv++);
  }
  // A shorthand for clock columns read straight from one optional double of the engine figures.
  const auto counted = [&](std::string name, std::string_view unit, std::optional<double> EngineFigures::*member,
                           std::string_view page, int csv) {
    clock(
        std::move(name), unit, [member](const EngineFigures& e) { return opt(e.*member); }, page, csv);
  };
  counted("engine_prefill_seconds", "s", &EngineFigures::prefill_seconds, "prefill s", 1530);
  counted("engine_prefill_ms_per_token", "ms", &EngineFigures::prefill_ms_per_token, "ms per prompt token", 1540);
  counted("engine_decode_seconds", "s", &EngineFigures::decode_seconds, "decode s", 1550);
  counted("engine_decode_ms_per_token", "ms", &EngineFigures::decode_ms_per_token, "ms per generated token", 1560);
  counted("engine_seqs_per_decode", "sequences", &EngineFigures::seqs_per_decode, "sequences per decode step", 1570);
  counted("engine_queue_estimate_ms", "ms", &EngineFigures::queue_estimate_ms, "queue (estimate)", 1580);
  // The GPUs' energy over the point and what it bought. In the CSV after every
  // group that came before it, so earlier files keep their columns' places.
  const auto energy_figure = [&](std::string name, std::string_view unit, std::optional<double> Energy::*member,
                                 TextCell text, std::string_view page, int csv) {
    // Energy columns always carry the energy section bit, unlike engine_figure's, which depend on
    // the page header.
    row({.name = std::move(name),
         .unit = unit,
         .group = Group::energy,
         .read = from_energy([member](const Energy& e) { return opt(e.*member); }),
         .sections = section::energy,
         .text = text,
         .page = page,
         .csv = csv});
  };
  // joules is read without an optional check, so any point with energy figures has it.
  row({.name = "energy_j",
       .unit = "J",
       .group = Group::energy,
       .read = from_energy([](const Energy& e) { return Value(e.joules); }),
       .sections = section::energy,
       .text = {"energy_J", 10},
       .page = "energy (J)",
       .csv = 3000});
  // Kind::text: the source string is shown as it stands.
  row({.name = "energy_source",
       .group = Group::energy,
       .kind = Kind::text,
       .read = from_energy([](const Energy& e) { return Value(e.source); }),
       .sections = section::energy,
       .text = {"source", 9},
       .page = "from",
       .csv = 3010});
  // A count of good requests, shown in the energy section as an integer.
  row({.name = "good_requests",
       .unit = "requests",
       .group = Group::energy,
       .kind = Kind::count,
       .read = from_energy([](const Energy& e) { return Value(e.good_requests); }),
       .sections = section::energy,
       .text = {"good", 7},
       .page = "good requests",
       .csv = 3020});
  // The three per-cost figures are optional, so each reads empty when the Energy part lacks it.
  energy_figure("j_per_output_token", "J/token", &Energy::j_per_output_token, {"J/token", 8}, "J per output token",
                3030);
  energy_figure("j_per_good_request", "J/request", &Energy::j_per_good_request, {"J/good", 8}, "J per good request",
                3040);
  energy_figure("good_requests_per_kj", "requests/kJ", &Energy::good_requests_per_kj, {"good/kJ", 8},
                "good requests per kJ", 3050);
  // The text and the page name and mark the cheapest point; the CSV says it on each row with a figure.
  row({.name = "cheapest_meeting_slo",
       .group = Group::energy,
       .kind = Kind::text,
       .read = [](const PointView& v) -> Value {
         // Only points with energy figures get a cell, so a point without them stays empty instead
         // of reading "false".
         if (v.point == nullptr || energy_of(*v.point) == nullptr) return {};
         return std::string(v.point->cheapest ? "true" : "false");
       },
       .csv = 3060});
  // The vector is moved out or elided into the static in point_columns.
  return t;
}

// Merges the lambdas' call operators into one visitor for std::visit. C++20 aggregate deduction
// lets Overloaded{...} be written without a deduction guide.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

// The table is built on the first call and kept for the program's life. C++ initializes a
// function-local static once even with concurrent callers, so the pointers columns_in returns stay
// valid.
const std::vector<PointColumn>& point_columns() {
  static const std::vector<PointColumn> table = build_table();
  return table;
}

// section is a bitmask, and a column qualifies when it shares a bit with it and has a header for
// the asked view. p99_ttft_ms has closed|rates and a page header but no live label, so
// columns_in(rates, View::page) returns it and columns_in(rates, View::live) does not.
std::vector<const PointColumn*> columns_in(unsigned section, View view) {
  std::vector<const PointColumn*> out;
  for (const PointColumn& c : point_columns()) {
    // Any view other than text or page is tested by its live label.
    const bool shown = view == View::text   ? !c.text.header.empty()
                       : view == View::page ? !c.page.empty()
                                            : !c.live.label.empty();
    if ((c.sections & section) != 0 && shown) out.push_back(&c);
  }
  return out;
}

// Example with bucket 10 to 25 ms: a p50 of 12 gives width 15 ≥ 12, so the result is 25, shown as
// "≤25". A p99 of 40 in a 35 to 50 bucket gives width 15 < 40, so no bound, unless the mean is
// below 35, for example 20, which gives 50.
std::optional<double> coarse_bound(double ms, const Bucket& bucket, std::optional<double> mean_ms) {
  // A bucket with no upper edge gives no bound.
  if (!bucket.hi_ms) return std::nullopt;
  // Either the bucket is at least as wide as the quantile itself, or the mean lies below the
  // bucket's low edge; either case returns the upper edge.
  if (*bucket.hi_ms - bucket.lo_ms >= ms || (mean_ms && *mean_ms < bucket.lo_ms)) return bucket.hi_ms;
  return std::nullopt;
}

// The Value's alternative picks the format. Empty prints "-", and doubles go through format_share
// for share columns and format_figure otherwise. Counts print as integers, pairs and mean/max join
// two parts with "/", strings pass through, and a coarse quantile prints "≤" and its bound.
std::string text_value(const PointColumn& column, const Value& value) {
  return std::visit(
      Overloaded{
          [](std::monostate) { return std::string("-"); },
          [&](double x) { return column.kind == Kind::share ? format_share(x) : format_figure(x); },
          [](std::uint64_t n) { return std::to_string(n); },
          [&](const MeanMax& m) {
            // The column's scale applies only here, to both mean and max. Plain doubles are never
            // scaled.
            return format_figure(m.mean * column.scale) + "/" + format_figure(m.max * column.scale);
          },
          [](const PairValue& p) { return format_optional(p.first) + "/" + std::to_string(p.second); },
          [](const std::string& s) { return s; },
          [](const QuantileValue& q) { return q.at_most ? "\u2264" + format_figure(*q.at_most) : format_figure(q.ms); },
      },
      value);
}

}  // namespace report
