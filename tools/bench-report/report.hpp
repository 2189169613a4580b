// The report's renderings of one or more runs: text, CSV, HTML, and the
// comparison figures they share.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "point_columns.hpp"
#include "run_model.hpp"

namespace report {

// Where a column of the result line shows.
enum class ColumnRole {
  headline,   // in the headline table with its unit and meaning, and compared between runs
  open_loop,  // a headline column that only runs with rate points carry
  heading,    // named in the headline table's heading (the SLO's version)
  pruning,    // listed under the headline table when the run was pruned
};

// A column of the result line: what it measures and which point it comes from.
struct ColumnInfo {
  std::string_view name;
  std::string_view unit;
  std::string_view meaning;  // {ttft} and {itl} stand for the SLO's limits
  std::string_view from;
  bool higher_is_better;
  ColumnRole role = ColumnRole::headline;
};
// Every column of the result line, in the order the headline table shows them.
const std::vector<ColumnInfo>& result_columns();
// The headline columns the runs have: every headline column, and the open-loop
// column when one of the runs ran rate points.
std::vector<ColumnInfo> columns_of(const std::vector<const Run*>& runs);
// The column's meaning with the limits of the run's SLO in it.
std::string column_meaning(const ColumnInfo& info, const std::optional<Slo>& slo);

// A figure with the precision it deserves: three significant digits below 100
// (so a cv of 0.004 stays 0.004), one decimal from 100 on; trailing zeros dropped.
std::string format_figure(double x);
std::string format_optional(const std::optional<double>& x, std::string_view absent = "-");
std::string join(const std::vector<std::string>& items, std::string_view sep);

// A difference counts as run-to-run noise when |relative difference| <= kNoiseFactor x
// the larger cv_primary of the two runs (the spread of each run's repeats).
inline constexpr double kNoiseFactor = 2.0;

enum class Noise { unknown, within, beyond, not_applicable, not_comparable };

// Why a run's figures cannot be held against another run's: repeat points that
// failed requests, a ladder stopped by a failure, points that lost requests.
// The repeats of such a run measured the damage, not the configuration's
// spread, so they give no noise band. Empty for a sound run.
std::vector<std::string> not_comparable_reasons(const Run& run);

struct ColumnDiff {
  std::string_view column;
  std::optional<double> base, other;
  std::optional<double> absolute;  // other - base
  std::optional<double> relative;  // (other - base) / |base|; absent when base is 0 or absent
  Noise noise = Noise::not_applicable;
};

struct Comparison {
  std::string base_label, other_label;
  std::optional<double> noise_cv;           // the larger cv_primary of the two, when both runs have one and are sound
  std::vector<std::string> not_comparable;  // "label: reason; reason" for each run that is not sound
  std::vector<ColumnDiff> diffs;
};

// Every run after the first against the first.
std::vector<Comparison> compare_runs(const std::vector<Run>& runs);
Comparison compare_pair(const Run& base, const Run& other);
// Warnings about runs that cannot be compared like for like (different suite or corpus identity).
std::vector<std::string> comparison_warnings(const std::vector<Run>& runs);
std::string_view noise_mark(Noise noise);

// What a point's records say about complete streams that ended before
// max_tokens, with the likely cause; empty when none did.
std::string early_end_note(const EarlyEnds& ends);

// Plain-words notes on a point's harness timing: when the read lag's or the
// write lag's p99 passes kLagNoteMs or the share of coalesced pieces passes
// kCoalescedNoteShare.
inline constexpr double kLagNoteMs = 5.0;
inline constexpr double kCoalescedNoteShare = 0.05;
std::vector<std::string> timing_notes(const Timing& timing);
// A plain-words note on a point's requests sent again on a fresh connection;
// absent for none.
std::optional<std::string> resend_note(std::optional<std::uint64_t> resends);

// A share (0..1) as a percentage with the figure's precision: "1.25%".
std::string format_share(const std::optional<double>& share);

// Whether a point met the SLO by its p99 TTFT and p99 TPOT; absent when it cannot be judged.
std::optional<bool> meets_slo(const Figures& figures, const std::optional<Slo>& slo);

// The open-loop signature of a rate point: the median TTFT (taken from the
// scheduled instants) of the requests due in the first and in the last fifth
// of the point's schedule. Absent with fewer than 10 scheduled requests.
struct Drift {
  double first_p50_ms = 0.0, last_p50_ms = 0.0;
};
std::optional<Drift> ttft_drift(const PointRecords& records);
std::string drift_note(const Drift& drift);

// Records in the order the report lists points: closed-loop points by
// concurrency, then rate points by rate; ties keep the measurement order.
std::vector<const PointRecords*> records_in_order(const Run& run);
// "c=32" or, for a rate point, "r=12.5".
std::string record_label(const PointRecords& records);

// The loops a point belongs to: the closed loop's concurrencies, or the open loop's rates.
enum class Loop { closed, rates };
// The run's points of a loop, as the tables list them: by concurrency (the
// repeats among them), or by rate.
std::vector<Point> loop_points(const Run& run, Loop loop);
// Whether one of the run's points of the loop has an energy figure.
bool has_energy(const Run& run, Loop loop);
// The run's point of the loop marked cheapest (Point::cheapest): "c=4" or
// "r=1.5 req/s", its phase and its energy per good request. Absent when no
// point of the loop met the SLO with that figure.
struct Cheapest {
  std::string label;
  std::string phase;
  double j_per_good_request = 0.0;
};
std::optional<Cheapest> cheapest_of(const Run& run, Loop loop);
// "c=4 (ladder), 51.2 J per good request", or the reason there is none.
std::string cheapest_text(const Run& run, Loop loop);

std::string text_report(const Run& run);
std::string text_comparison(const std::vector<Run>& runs);

// One row per point and run (RFC 4180 quoting).
std::string csv_report(const std::vector<Run>& runs);

// A twin's check (`bench-twin check --json`): the page's data for its chart of
// measured against predicted figures, or why the text is not one.
std::expected<std::string, std::string> read_twin_check(std::string_view text);

// One self-contained page: `chartjs` is the text of Chart.js, inlined;
// `twin_check`, when not empty, the data read_twin_check made.
std::string html_report(const std::vector<Run>& runs, std::string_view chartjs, std::string_view twin_check = {});

}  // namespace report
