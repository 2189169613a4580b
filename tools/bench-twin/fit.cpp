/*
 * Turns a benchmark run into a twin: a linear model of engine step time plus seat, KV-cache,
 * TTFT-overhead and answer-length figures. `fit` walks every point, picks each point's prompt size
 * with `point_prompt`, and has `point_rows` turn every gap between two pieces of a stream into a
 * `StepRow`; only rows of fitted points reach the fit. `fit_steps`, `fit_seats`, `fit_kv`,
 * `fit_overhead` and `fit_answers` then fill the `Twin` in that order: `fit_overhead` prices
 * prefill with the step terms already fitted, and `fit_kv` falls back on `kv_max` gathered in the
 * point loop. `to_json` and `from_json` round-trip a twin under `kFormat`, and `describe` renders
 * it as text lines.
 */
#include "fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "lsq.hpp"

namespace twin {
namespace {

using json = nlohmann::json;

// `to_json` writes this string and `from_json` requires it verbatim, so a file with any other
// "format" is refused before any field is read.
constexpr std::string_view kFormat = "bench-twin 1";
// Two pieces of one stream closer than this arrived in one read: the gap
// before them spans two engine steps, so neither gap is one step.
constexpr double kCoalescedMs = 1e-6;
// A step term is pinned when the 95 % interval of its share of a typical step
// is within this fraction of the mean step time.
constexpr double kPinnedShare = 0.10;
// Huber's tuning constant, in robust standard deviations of the residuals.
constexpr double kHuber = 2.5;
// Most rows the fit keeps (20 bytes each); a longer run is thinned evenly,
// every k-th row kept, so each point keeps its share.
constexpr std::size_t kMaxRows = 8'000'000;

// Prints at most `significant` significant digits and shows a non-finite value as "-". A value at
// or above 10^significant is printed whole, so %g never turns it into an exponent: fmt(12345)
// gives "12345", not "1.23e+04". A nonzero value below 1e-3 keeps %g and may come out as an
// exponent.
std::string fmt(double x, int significant = 3) {
  if (!std::isfinite(x)) return "-";
  char buf[48];
  if (x != 0 && std::fabs(x) < 1e-3) {
    std::snprintf(buf, sizeof buf, "%.*g", significant, x);
  } else if (std::fabs(x) >= std::pow(10.0, significant)) {
    std::snprintf(buf, sizeof buf, "%.0f", x);
  } else {
    std::snprintf(buf, sizeof buf, "%.*g", significant, x);
  }
  return buf;
}

// The q-quantile of values with weights (the smallest value whose cumulative
// weight reaches q of the total).
std::optional<double> weighted_quantile(std::vector<std::pair<double, double>> vw, double q) {
  if (vw.empty()) return std::nullopt;
  std::sort(vw.begin(), vw.end());
  double total = 0;
  for (const auto& [v, w] : vw) total += w;
  double acc = 0;
  for (const auto& [v, w] : vw) {
    acc += w;
    if (acc >= q * total) return v;
  }
  // Reached only when rounding leaves the running sum just under q times the total; the largest
  // value is then the answer.
  return vw.back().first;
}

// Every caller in this file passes a non-empty vector. For an even count, nth_element leaves
// everything before `mid` no larger than it, so the largest of that lower half is the other middle
// value: {4, 1, 3, 2} gives (3 + 2) / 2 = 2.5.
double median(std::vector<double> v) {
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  if (v.size() % 2 == 1) return *mid;
  return (*mid + *std::max_element(v.begin(), mid)) / 2;
}

// The design row: an intercept, then prefill tokens, sequences and KV tokens. Indices 0 to 3 match
// `beta`, `held`, `kColumn` and `term_param`.
lsq::Vec columns(const StepRow& r) { return {1.0, r.prefill_tokens, r.seqs, r.kv_tokens}; }

using Held = std::array<std::optional<double>, lsq::kMaxColumns>;

// One robust fit: the coefficients with their standard errors, and the residual scale that set the
// Huber weights of the final pass.
struct RobustFit {
  lsq::Solution solution;
  double scale = 0;  // robust standard deviation of the residuals
};

// Weighted least squares, each step counting once (a step's rows share its
// weight), then Huber reweighting against outliers: a host that stalled the
// engine or the client for a moment makes a few gaps far too long.
std::optional<RobustFit> robust_solve(const std::vector<StepRow>& rows, const Held& held) {
  // One weighted pass. A step with n running sequences yields n rows, one for each stream's gap,
  // so each row weighs 1/n and the whole step counts once. Once a previous `beta` exists, a
  // residual above kHuber times scale has its weight cut to kHuber·scale/res, so its pull stops
  // growing: with scale 2 ms, a 10 ms residual keeps half its weight.
  const auto pass = [&](const std::optional<lsq::Vec>& beta, double scale) {
    lsq::Normal normal(4, held);
    for (const auto& r : rows) {
      double w = 1.0 / r.seqs;
      if (beta) {
        const auto x = columns(r);
        double fitted = 0;
        for (std::size_t j = 0; j < 4; ++j) fitted += x[j] * (*beta)[j];
        const double res = std::fabs(r.gap_ms - fitted);
        if (res > kHuber * scale) w *= kHuber * scale / res;
      }
      normal.add(columns(r), r.gap_ms, w);
    }
    return normal.solve();
  };
  // The first pass is plain weighted least squares; a singular system here means no fit at all.
  auto solution = pass(std::nullopt, 0);
  if (!solution) return std::nullopt;
  double scale = 0;
  // Kept as float because the buffer holds one value per row, up to kMaxRows of them.
  std::vector<float> residuals(rows.size());
  // At most eight reweighting rounds. The loop stops early once no coefficient moves by more than
  // 1e-7 of its size; the 1e-12 keeps a zero coefficient from dividing by zero.
  for (int iteration = 0; iteration < 8; ++iteration) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto x = columns(rows[i]);
      double fitted = 0;
      for (std::size_t j = 0; j < 4; ++j) fitted += x[j] * solution->beta[j];
      residuals[i] = static_cast<float>(std::fabs(rows[i].gap_ms - fitted));
    }
    const auto mid = residuals.begin() + static_cast<std::ptrdiff_t>(residuals.size() / 2);
    std::nth_element(residuals.begin(), mid, residuals.end());
    // 1.4826 times the median absolute residual estimates a normal standard deviation. The 1e-6
    // floor keeps an exact fit from giving a zero scale, which would make every residual an
    // outlier and divide by zero in the weighting.
    scale = std::max(1.4826 * *mid, 1e-6);
    auto next = pass(solution->beta, scale);
    if (!next) return std::nullopt;
    double change = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      change = std::max(change, std::fabs(next->beta[j] - solution->beta[j]) / (std::fabs(solution->beta[j]) + 1e-12));
    }
    solution = next;
    if (change < 1e-7) break;
  }
  return RobustFit{*solution, scale};
}

struct TermInfo {
  const char* what;  // for the reasons
  std::size_t column;
};
// Maps a column index to its `StepRow` field. Entry 0 is never read, because column 0 is the
// intercept; the same holds for `kColumnNoun`.
constexpr float StepRow::*kColumn[4] = {&StepRow::gap_ms, &StepRow::prefill_tokens, &StepRow::seqs,
                                        &StepRow::kv_tokens};
constexpr const char* kColumnNoun[4] = {"", "prompt tokens prefilled", "number of sequences", "KV tokens"};
// `kTerms[j - 1]` describes column j, for the three slope terms only. The intercept is never held
// or judged.
constexpr TermInfo kTerms[] = {
    {"the cost per prompt token", 1}, {"the cost per sequence", 2}, {"the cost per KV token", 3}};

// Any column of 3 or more falls to the per-KV-token term.
Param& term_param(Twin& t, std::size_t column) {
  switch (column) {
    case 0: return t.base_ms;
    case 1: return t.per_prefill_token_ms;
    case 2: return t.per_seq_ms;
    default: return t.per_kv_token_ms;
  }
}

// Fits the four step terms on `rows`, holding at zero any term the run cannot pin. It then records
// the fit's residual scale, outlier share and R² on `twin`.
void fit_steps(Twin& twin, const std::vector<StepRow>& rows) {
  // The row count after `fit` has thinned the rows. A twin with no rows gets only reasons, and its
  // terms keep their default status.
  twin.steps = rows.size();
  if (rows.empty()) {
    for (std::size_t j = 0; j < 4; ++j) {
      term_param(twin, j).basis = "no stream of the fitted points had two pieces: there is no step to fit";
    }
    return;
  }
  // The typical size of each column: what a term adds to a step it acts in.
  double wsum = 0, y = 0, seqs = 0, kv = 0, p_w = 0, p = 0, p_max = 0, kv_max = 0;
  for (const auto& r : rows) {
    const double w = 1.0 / r.seqs;
    wsum += w;
    y += w * r.gap_ms;
    seqs += w * r.seqs;
    kv += w * r.kv_tokens;
    if (r.prefill_tokens > 0) {
      p_w += w;
      p += w * r.prefill_tokens;
    }
    p_max = std::max<double>(p_max, r.prefill_tokens);
    kv_max = std::max<double>(kv_max, r.kv_tokens);
  }
  twin.step_weight = wsum;
  // `wsum` is positive here: `rows` is not empty, and every row has at least one sequence, since
  // `point_rows` drops windows where none ran.
  const double mean_step = y / wsum;
  twin.mean_step_ms = mean_step;
  const double typical[4] = {1.0, p_w > 0 ? p / p_w : 0.0, seqs / wsum, kv / wsum};

  // A column that never changes is the intercept again.
  bool constant[4] = {false, true, true, true};
  for (const auto& r : rows) {
    for (std::size_t j = 1; j < 4; ++j) constant[j] = constant[j] && r.*kColumn[j] == rows.front().*kColumn[j];
  }
  Held held{};
  std::string reasons[4];
  Status statuses[4] = {Status::fitted, Status::fitted, Status::fitted, Status::fitted};
  // A column with nothing in it cannot be fitted at all.
  if (p_max <= 0) {
    held[1] = 0.0;
    statuses[1] = Status::open;
    reasons[1] = "no fitted step prefilled a prompt of known size";
  }
  if (kv_max <= 0) {
    held[3] = 0.0;
    statuses[3] = Status::open;
    reasons[3] = "no fitted step held KV tokens of known size";
  }
  std::optional<RobustFit> result;
  // Each round that does not break holds one more of the three slope terms. Four rounds are
  // therefore enough for the last solve to see every hold.
  for (int round = 0; round < 4; ++round) {
    result = robust_solve(rows, held);
    if (!result) {
      // Singular: some free term is a combination of the others. Hold the
      // first whose holding makes the rest solvable, preferring the KV term,
      // then the prefill term, then the per-sequence term.
      bool freed = false;
      // Holds the first free term, in the order KV, prefill, per-sequence, whose holding at 0
      // makes the system solvable. If none does, the loop breaks with `result` empty, and every
      // basis below reports a singular fit.
      for (const std::size_t j : {std::size_t{3}, std::size_t{1}, std::size_t{2}}) {
        if (held[j]) continue;
        Held trial = held;
        trial[j] = 0.0;
        if (!robust_solve(rows, trial)) continue;
        held = trial;
        statuses[j] = Status::open;
        reasons[j] = constant[j] ? std::string("every fitted step had the same ") + kColumnNoun[j] + " (" +
                                       fmt(rows.front().*kColumn[j]) + "), so the base absorbs " + kTerms[j - 1].what
                                 : std::string("the fitted points cannot tell ") + kTerms[j - 1].what +
                                       " apart from the other terms (its column is a combination of theirs)";
        freed = true;
        break;
      }
      if (!freed) break;
      continue;
    }
    // The worst term that is not pinned, if any, is held at 0 and the rest refitted.
    std::optional<std::size_t> worst;
    double worst_share = 0;
    std::string worst_reason;
    Status worst_status = Status::open;
    for (const auto& term : kTerms) {
      const std::size_t j = term.column;
      if (held[j]) continue;
      const double beta = result->solution.beta[j];
      const double se = result->solution.stderr_[j];
      // The 95 % half-width of what this term adds to a typical step, as a share of the mean step.
      // Example: stderr 0.001 ms per KV token, 2000 typical KV tokens and a 20 ms mean step give
      // 1.96·0.001·2000/20 = 0.196. That is above 0.10, so the term is not pinned.
      const double share = 1.96 * se * typical[j] / mean_step;
      std::string reason;
      Status status = Status::open;
      double badness = share;
      // Order of holding: a term whose whole interval lies below zero goes first (badness 1e9).
      // Next come terms that are not pinned, whose badness exceeds 0.10. A pinned but negative
      // estimate comes last at 0.05 and keeps status fitted, stored as a value of 0. Pinned,
      // non-negative terms are left free.
      if (beta + 1.96 * se < 0) {
        reason = std::string("fitted negative (") + fmt(beta) + " ± " + fmt(1.96 * se) + " ms): the run does not fit " +
                 term.what + "; held at 0";
        badness = 1e9;  // first of all
      } else if (share > kPinnedShare) {
        reason = std::string("not pinned by the run: ") + term.what + " adds " + fmt(beta * typical[j]) + " ± " +
                 fmt(1.96 * se * typical[j]) + " ms to a typical step of " + fmt(mean_step) +
                 " ms, uncertain by more than " + fmt(kPinnedShare * 100, 2) + " %; held at 0";
      } else if (beta < 0) {
        reason = std::string("no measurable cost: ") + fmt(beta) + " ± " + fmt(1.96 * se) + " ms, held at 0";
        status = Status::fitted;
        badness = 0.5 * kPinnedShare;  // after the ones that are not pinned
      } else {
        continue;
      }
      if (!worst || badness > worst_share) {
        worst = j;
        worst_share = badness;
        worst_reason = reason;
        worst_status = status;
      }
    }
    // Every free term is pinned and non-negative, so this fit stands.
    if (!worst) break;
    held[*worst] = 0.0;
    statuses[*worst] = worst_status;
    reasons[*worst] = worst_reason;
  }
  if (!result) {
    for (std::size_t j = 0; j < 4; ++j) {
      term_param(twin, j).basis = "the step fit is singular: the fitted points cannot separate its terms";
    }
    return;
  }
  const auto& s = result->solution;
  for (std::size_t j = 0; j < 4; ++j) {
    Param& p = term_param(twin, j);
    p.status = statuses[j];
    // An open held term keeps `value` empty and stores `held_at`, which `step_ms` still uses. A
    // term held as fitted gets `value` 0.
    if (held[j]) {
      if (statuses[j] == Status::open) {
        p.held_at = *held[j];
      } else {
        p.value = *held[j];
      }
      p.basis = reasons[j];
      continue;
    }
    p.value = s.beta[j];
    p.stderr_ = s.stderr_[j];
    // Rows are gaps between pieces. Because the rows of one step share a weight of 1, the rounded
    // weight sum is the number of engine steps.
    p.basis = "fitted on " + std::to_string(rows.size()) + " gaps between pieces (" +
              std::to_string(static_cast<long long>(std::llround(wsum))) + " engine steps)";
  }
  // The base is never held, so a negative intercept stays in the model and is only flagged in its
  // basis.
  if (twin.base_ms.value && *twin.base_ms.value < 0) {
    twin.base_ms.basis += "; came out negative, which no engine has";
  }
  // The fit's quality: the robust spread of the residuals, the share of gaps
  // far outside it (a host that stalled, reads that gathered pieces), and the
  // share of the gaps' variance the model explains, with the robust weights.
  const double scale = result->scale;
  // Two passes are needed because the total sum of squares is centred on the weighted mean `hy /
  // hw`, which the first pass builds. The weights repeat the final Huber weights at the final
  // scale. Outliers lie beyond five times the scale and are counted in steps, as weight 1/seqs.
  double rss = 0, tss = 0, hw = 0, hy = 0, outliers = 0;
  for (const auto& r : rows) {
    const auto x = columns(r);
    double f = 0;
    for (std::size_t j = 0; j < 4; ++j) f += x[j] * s.beta[j];
    const double res = std::fabs(r.gap_ms - f);
    const double w = (1.0 / r.seqs) * (res > kHuber * scale ? kHuber * scale / res : 1.0);
    rss += w * res * res;
    hw += w;
    hy += w * r.gap_ms;
    if (res > 5 * scale) outliers += 1.0 / r.seqs;
  }
  for (const auto& r : rows) {
    const auto x = columns(r);
    double f = 0;
    for (std::size_t j = 0; j < 4; ++j) f += x[j] * s.beta[j];
    const double res = std::fabs(r.gap_ms - f);
    const double w = (1.0 / r.seqs) * (res > kHuber * scale ? kHuber * scale / res : 1.0);
    tss += w * (r.gap_ms - hy / hw) * (r.gap_ms - hy / hw);
  }
  twin.residual_ms = scale;
  twin.outlier_share = outliers / wsum;
  // If every gap is equal, `tss` is 0 and `r2` stays empty.
  if (tss > 0) twin.r2 = 1.0 - rss / tss;
}

// Finds how many sequences the engine runs at once. First choice: the median of at least two
// running-gauge reads taken while a request waited. Second: the highest client plateau of a
// saturated closed-loop point. Either is refused when requests waited on a nearly full KV cache
// (median usage of at least 90 %), because then the cache, not the seats, caused the queue.
// Otherwise seats stays open with a lower bound.
void fit_seats(Twin& twin, const RunData& run) {
  std::vector<double> running_when_waiting, kv_when_waiting;
  std::optional<double> gauge_max;
  std::optional<double> plateau;
  std::vector<std::string> saturated;
  double client_max = 0;
  for (const auto& use : twin.points) {
    if (!use.fitted) continue;
    // Dereferenced without a check: `fit` built `twin.points` from this same run, so every number
    // is found.
    const Point& p =
        *std::find_if(run.points.begin(), run.points.end(), [&](const Point& q) { return q.number == use.number; });
    // The first and last reads lie outside the point's window.
    for (std::size_t i = 1; i + 1 < p.samples.size(); ++i) {
      const auto& s = p.samples[i];
      if (s.running) gauge_max = std::max(gauge_max.value_or(0.0), *s.running);
      if (s.running && s.waiting && *s.waiting >= 1) {
        running_when_waiting.push_back(*s.running);
        if (s.kv_usage) kv_when_waiting.push_back(*s.kv_usage);
      }
    }
    if (use.load.seqs_p90) {
      client_max = std::max(client_max, *use.load.seqs_p90);
      // A closed-loop point is saturated when even the 90th percentile of sequences per step stays
      // at least one below its concurrency. Example: at c=64 a p90 of 48 adds c=64 to the list and
      // raises the plateau to 48.
      if (!p.open_loop() && *use.load.seqs_p90 <= use.concurrency - 1.0) {
        plateau = std::max(plateau.value_or(0.0), *use.load.seqs_p90);
        saturated.push_back("c=" + std::to_string(use.concurrency));
      }
    }
  }
  const bool kv_full = !kv_when_waiting.empty() && median(kv_when_waiting) >= 0.9;
  std::string client_text;
  if (plateau) {
    std::string list;
    for (const auto& s : saturated) list += (list.empty() ? "" : ", ") + s;
    client_text = "at most " + fmt(*plateau) + " streams sent pieces in one step (90th percentile) at " + list;
  }
  if (running_when_waiting.size() >= 2 && !kv_full) {
    twin.seats.value = std::round(median(running_when_waiting));
    twin.seats.status = Status::fitted;
    twin.seats.basis = "the engine's running gauge while requests waited: median " + fmt(*twin.seats.value) + " over " +
                       std::to_string(running_when_waiting.size()) + " reads";
    if (plateau) twin.seats.basis += "; the client saw " + client_text;
    return;
  }
  if (plateau && !kv_full) {
    twin.seats.value = std::round(*plateau);
    twin.seats.status = Status::fitted;
    twin.seats.basis = "the streams' plateau: " + client_text + " (the engine's gauges " +
                       (gauge_max ? "showed no request waiting)" : "are not exposed)");
    return;
  }
  twin.seats.status = Status::open;
  // The lower bound is the larger of the highest running gauge and the highest rounded p90 of
  // sequences per step across fitted points.
  twin.seats.at_least = std::max(gauge_max.value_or(0.0), std::round(client_max));
  if (kv_full) {
    twin.seats.basis = "requests waited while the KV cache was full (median usage " +
                       fmt(median(kv_when_waiting) * 100, 2) + " %), so the cache, not the seats, limited them";
  } else {
    twin.seats.basis =
        "never reached: every stream of the fitted points ran at once (at most " + fmt(*twin.seats.at_least) + ")";
  }
}

// Tokens the engine holds for the requests running at `t`: their prompts and
// the pieces they had (lazy), or their prompts and max_tokens (reserve).
std::pair<double, double> held_at(const Point& p, double t, double prompt_mean) {
  double held = 0, reserved = 0;
  for (const auto& r : p.requests) {
    // Running: its first piece is out and its last is not (an answer that
    // ended at `t` has given its blocks back).
    if (r.first_ms() > t || r.last_ms() <= t) continue;
    const double prompt = r.server_prompt_tokens.value_or(prompt_mean);
    const auto pieces = std::upper_bound(r.arrivals.begin(), r.arrivals.end(), t) - r.arrivals.begin();
    held += prompt + static_cast<double>(pieces);
    reserved += prompt + r.max_tokens;
  }
  return {held, reserved};
}

// A declared cache size from the protocol wins. Otherwise each gauge read gives one estimate of
// the cache size under each policy: tokens held divided by the usage fraction, so 5000 tokens at
// usage 0.25 imply 20000. The policy whose estimates spread less is kept if that spread is at most
// 15 %.
void fit_kv(Twin& twin, const RunData& run, const std::optional<Protocol>& protocol) {
  std::optional<double> peak;
  std::vector<double> lazy_ratio, reserve_ratio;
  for (const auto& use : twin.points) {
    if (!use.fitted) continue;
    const Point& p =
        *std::find_if(run.points.begin(), run.points.end(), [&](const Point& q) { return q.number == use.number; });
    for (std::size_t i = 1; i + 1 < p.samples.size(); ++i) {
      const auto& s = p.samples[i];
      if (!s.kv_usage) continue;
      peak = std::max(peak.value_or(0.0), *s.kv_usage);
      // Reads below 1 % are skipped because a tiny divisor inflates the ratio. A point with no
      // prompt size is skipped because its token counts would be meaningless.
      if (*s.kv_usage < 0.01 || use.load.prompt_source == PromptSource::none) continue;
      const auto [held, reserved] = held_at(p, s.t_ms, use.load.prompt_tokens);
      if (held > 0) {
        lazy_ratio.push_back(held / *s.kv_usage);
        reserve_ratio.push_back(reserved / *s.kv_usage);
      }
    }
  }
  // The peak is recorded before the protocol branch, so it is reported whichever source wins.
  twin.kv_usage_peak = peak;
  const std::string reached =
      peak ? (*peak >= 0.95 ? "; it was full at times (peak usage " + fmt(*peak * 100, 3) + " %)"
                            : "; never full in the run (peak usage " + fmt(*peak * 100, 3) + " %)")
           : "";
  if (protocol && protocol->kv_tokens) {
    twin.kv_tokens.value = *protocol->kv_tokens;
    twin.kv_tokens.status = Status::declared;
    twin.kv_tokens.basis = "the engine's cache figures read by the capacity phase (num_gpu_blocks " +
                           fmt(protocol->num_gpu_blocks.value_or(0), 12) + " x block_size " +
                           fmt(protocol->block_size.value_or(0), 12) + ")" + reached;
    twin.block_size = protocol->block_size;
    twin.max_model_len = protocol->max_model_len;
    return;
  }
  // The coefficient of variation: population standard deviation over the mean. The caller
  // guarantees at least three values, and both ratio vectors grow together, so their sizes match.
  const auto spread = [](const std::vector<double>& v) {
    double m = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    double ss = 0;
    for (double x : v) ss += (x - m) * (x - m);
    return std::sqrt(ss / static_cast<double>(v.size())) / m;
  };
  if (lazy_ratio.size() >= 3) {
    const double lazy = spread(lazy_ratio), reserve = spread(reserve_ratio);
    const bool by_reserve = reserve < lazy;
    const double cv = std::min(lazy, reserve);
    if (cv <= 0.15) {
      twin.kv_tokens.value = std::round(median(by_reserve ? reserve_ratio : lazy_ratio));
      twin.kv_tokens.status = Status::fitted;
      twin.kv_policy = by_reserve ? "reserve" : "lazy";
      twin.kv_tokens.basis =
          "the KV usage gauge against the tokens the running requests " +
          std::string(by_reserve ? "reserve (prompt + max_tokens)" : "hold (prompt + pieces so far)") + ", over " +
          std::to_string(lazy_ratio.size()) + " reads (spread " + fmt(cv * 100, 2) + " %)" + reached;
      return;
    }
    twin.kv_tokens.basis = "the KV usage gauge does not follow the tokens of the running requests (spread " +
                           fmt(cv * 100, 2) + " % at best)";
  } else if (peak) {
    twin.kv_tokens.basis = "too few reads of the KV usage gauge above 1 %";
  } else {
    twin.kv_tokens.basis = "the engine declares no cache size and exposes no KV usage";
  }
  twin.kv_tokens.status = Status::open;
  // `kv_max` is the highest p90 of KV tokens per step over the fitted points; `fit` sets it before
  // calling this.
  if (twin.kv_max) twin.kv_tokens.at_least = std::ceil(*twin.kv_max);
}

// Uses only fitted closed-loop points at concurrency 1, where a request's first piece follows a
// step that prefilled it alone. Each request gives TTFT minus `step_ms` for that step. Example:
// base 8, 0.02 per prompt token, 0.5 per sequence and 0.001 per KV token price a 500-token prompt
// at 19 ms, so a 25 ms TTFT adds 6 ms.
void fit_overhead(Twin& twin, const RunData& run) {
  std::vector<double> extra;
  for (const auto& use : twin.points) {
    if (!use.fitted || use.concurrency != 1 || use.rate) continue;
    const Point& p =
        *std::find_if(run.points.begin(), run.points.end(), [&](const Point& q) { return q.number == use.number; });
    for (const auto& r : p.requests) {
      const double prompt = r.server_prompt_tokens.value_or(use.load.prompt_tokens);
      // This needs the step terms, so `fit_steps` must run first.
      extra.push_back(r.ttft_ms - step_ms(twin, prompt, 1, prompt));
    }
  }
  if (extra.empty()) {
    twin.ttft_overhead_ms.basis = "no concurrency-1 point among the fitted ones";
    return;
  }
  twin.ttft_overhead_ms.value = median(extra);
  twin.ttft_overhead_ms.status = Status::fitted;
  twin.ttft_overhead_ms.basis = "median over " + std::to_string(extra.size()) +
                                " requests at c=1 of TTFT minus the modelled step that prefilled them";
}

// Counts only requests with a nonzero max_tokens. A cap is set when at least half ended short and
// even the longest answer stayed below the median asked for, meaning something other than
// max_tokens ended them. Example: 80 % short, longest 512 pieces, median asked 1024 gives a cap of
// 512.
void fit_answers(Twin& twin, const RunData& run) {
  std::size_t n = 0, short_ = 0;
  double longest = 0;
  std::vector<double> asked;
  for (const auto& use : twin.points) {
    if (!use.fitted) continue;
    const Point& p =
        *std::find_if(run.points.begin(), run.points.end(), [&](const Point& q) { return q.number == use.number; });
    for (const auto& r : p.requests) {
      if (r.max_tokens == 0) continue;
      ++n;
      const auto pieces = static_cast<double>(r.arrivals.size());
      if (pieces < r.max_tokens) ++short_;
      longest = std::max(longest, pieces);
      asked.push_back(r.max_tokens);
    }
  }
  if (n == 0) {
    twin.answers_basis = "no request line says what it asked for";
    return;
  }
  twin.short_share = static_cast<double>(short_) / static_cast<double>(n);
  if (twin.short_share >= 0.5 && longest < median(asked)) {
    twin.answer_cap = longest;
    twin.answers_basis = fmt(twin.short_share * 100, 3) +
                         " % of the answers ended before their max_tokens, none past " + fmt(longest, 6) +
                         " pieces, while half asked for " + fmt(median(asked), 6) + " or more";
  } else {
    twin.answers_basis = fmt(100 - twin.short_share * 100, 3) + " % of the answers were as long as their max_tokens";
  }
}

json param_json(const Param& p) {
  // An absent optional becomes JSON null; `param_from` reads null back as absent.
  const auto opt = [](const std::optional<double>& x) { return x ? json(*x) : json(nullptr); };
  return json{{"at_least", opt(p.at_least)}, {"basis", p.basis},         {"held_at", opt(p.held_at)},
              {"status", name(p.status)},    {"stderr", opt(p.stderr_)}, {"value", opt(p.value)}};
}

// Anything that is not an object is refused, including the null that `from_json` passes for a
// missing key, so every parameter it reads is required. Numbers may be null or absent, but never a
// non-number or non-finite. A fitted or declared parameter must carry a value.
std::expected<Param, std::string> param_from(const json& j, const std::string& where) {
  if (!j.is_object()) return std::unexpected(where + " is not an object");
  Param p;
  const auto status = j.value("status", std::string());
  if (status == "fitted") {
    p.status = Status::fitted;
  } else if (status == "declared") {
    p.status = Status::declared;
  } else if (status == "open") {
    p.status = Status::open;
  } else {
    return std::unexpected(where + ".status must be fitted, declared or open");
  }
  p.basis = j.value("basis", std::string());
  for (auto [key, out] :
       {std::pair{"value", &p.value}, {"stderr", &p.stderr_}, {"held_at", &p.held_at}, {"at_least", &p.at_least}}) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_number() || !std::isfinite(it->get<double>()))
      return std::unexpected(where + "." + key + " is not a number");
    *out = it->get<double>();
  }
  if (p.status != Status::open && !p.value) return std::unexpected(where + " has no value");
  return p;
}

}  // namespace

// The trailing return covers a value outside the enumerators.
std::string_view name(Status s) {
  switch (s) {
    case Status::fitted: return "fitted";
    case Status::declared: return "declared";
    case Status::open: return "open";
  }
  return "open";
}

std::string_view name(PromptSource s) {
  switch (s) {
    case PromptSource::server: return "server";
    case PromptSource::engine_counter: return "engine_counter";
    case PromptSource::nominal: return "nominal";
    case PromptSource::none: return "none";
  }
  return "none";
}

// Picks the prompt size from the best source available. Per-request server counts are used when at
// least 90 % of requests carry them: 9 of 10 pass, 8 of 10 do not. Next is the engine counter's
// rate over the sampled span, divided by completed requests: 2000 tok/s over 30 s for 120 requests
// gives 500. Then the nominal size, then none.
std::pair<std::optional<double>, PromptSource> point_prompt(const Point& point, const std::optional<double>& nominal) {
  std::size_t with_server = 0;
  double server_sum = 0;
  for (const auto& r : point.requests) {
    if (r.server_prompt_tokens) {
      ++with_server;
      server_sum += *r.server_prompt_tokens;
    }
  }
  // Multiplying by 10 and 9 checks the 90 % share in integers.
  if (with_server > 0 && with_server * 10 >= point.requests.size() * 9) {
    return {server_sum / static_cast<double>(with_server), PromptSource::server};
  }
  // The counter's rate covers the time between the point's first and last read.
  if (point.engine_prompt_tokens_per_s && point.samples.size() >= 2) {
    const double seconds = (point.samples.back().t_ms - point.samples.front().t_ms) / 1000.0;
    const double requests = point.engine_completed.value_or(static_cast<double>(point.requests.size()));
    if (seconds > 0 && requests > 0 && *point.engine_prompt_tokens_per_s > 0) {
      return {*point.engine_prompt_tokens_per_s * seconds / requests, PromptSource::engine_counter};
    }
  }
  if (nominal) return {*nominal, PromptSource::nominal};
  return {std::nullopt, PromptSource::none};
}

// Rebuilds the engine's load at every step of one point and appends one row for each gap to
// `rows`. A gap's step spans from the middle of the gap before, `x`, to the middle of the gap
// after, `y`. Running sequences are requests whose first piece came by `y` minus those whose last
// piece came by `x`. Prefill counts the prompts of requests whose first piece falls in (x, y]. The
// returned load summarises the point's rows.
PointLoad point_rows(const Point& point, std::uint32_t point_index, std::optional<double> prompt_tokens,
                     PromptSource source, std::vector<StepRow>& rows) {
  PointLoad load;
  load.prompt_tokens = prompt_tokens.value_or(0.0);
  load.prompt_source = source;
  const auto& reqs = point.requests;
  if (reqs.empty()) return load;
  const auto prompt_of = [&](const Request& r) {
    return source == PromptSource::server ? r.server_prompt_tokens.value_or(load.prompt_tokens) : load.prompt_tokens;
  };
  // Requests by first piece and by last piece, with running sums, and every
  // piece's arrival: each step's load is then a few binary searches.
  const std::size_t n = reqs.size();
  // Sorted times with prefix sums of size n+1, so a count from `count_le` indexes directly into
  // the sum of that many requests.
  std::vector<std::pair<double, double>> by_first(n), by_last_p(n);
  std::vector<double> last_n(n);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    by_first[i] = {reqs[i].first_ms(), prompt_of(reqs[i])};
    total += reqs[i].arrivals.size();
  }
  std::sort(by_first.begin(), by_first.end());
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return reqs[a].last_ms() < reqs[b].last_ms(); });
  std::vector<double> first_t(n), first_p(n + 1, 0.0), last_t(n), last_p(n + 1, 0.0), last_k(n + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    first_t[i] = by_first[i].first;
    first_p[i + 1] = first_p[i] + by_first[i].second;
    const Request& r = reqs[order[i]];
    last_t[i] = r.last_ms();
    last_p[i + 1] = last_p[i] + prompt_of(r);
    last_k[i + 1] = last_k[i] + static_cast<double>(r.arrivals.size());
  }
  std::vector<double> all;
  all.reserve(total);
  for (const auto& r : reqs) all.insert(all.end(), r.arrivals.begin(), r.arrivals.end());
  std::sort(all.begin(), all.end());
  const auto count_le = [](const std::vector<double>& v, double x) {
    return static_cast<std::size_t>(std::upper_bound(v.begin(), v.end(), x) - v.begin());
  };
  std::vector<std::pair<double, double>> seqs_w, kv_w;
  double gap_sum = 0, weight = 0;
  for (const auto& r : reqs) {
    const auto& a = r.arrivals;
    for (std::size_t k = 1; k < a.size(); ++k) {
      const double g = a[k] - a[k - 1];
      const double next = k + 1 < a.size() ? a[k + 1] - a[k] : g;
      // A coalesced gap on either side means the two pieces did not arrive one step apart, so this
      // gap would not measure one step. The last gap of a stream reuses itself as the gap after.
      if (g < kCoalescedMs || next < kCoalescedMs) continue;
      const double x = a[k] - g / 2, y = a[k] + next / 2;
      const std::size_t firsts = count_le(first_t, y), lasts = count_le(last_t, x);
      // A window where no request is running has no step to describe and is dropped.
      if (firsts <= lasts) continue;
      const double seqs = static_cast<double>(firsts - lasts);
      const double prefill = first_p[firsts] - first_p[count_le(first_t, x)];
      // KV is the prompts of requests begun by `y` and not ended by `x`, plus the pieces they had
      // by `x`. A request that ended by `x` has all its pieces at or before `x`, so subtracting
      // its full count leaves only running pieces. Example: prompts 100+200+300 begun, one of 100
      // prompt and 50 pieces ended, 120 pieces so far give (600−100)+(120−50) = 570.
      const double kv = (first_p[firsts] - last_p[lasts]) + (static_cast<double>(count_le(all, x)) - last_k[lasts]);
      rows.push_back({static_cast<float>(g), static_cast<float>(prefill), static_cast<float>(seqs),
                      static_cast<float>(kv), point_index});
      const double w = 1.0 / seqs;
      seqs_w.emplace_back(seqs, w);
      kv_w.emplace_back(kv, w);
      gap_sum += w * g;
      weight += w;
      load.prefill_max = std::max(load.prefill_max.value_or(0.0), prefill);
      load.seqs_max = std::max(load.seqs_max.value_or(0.0), seqs);
    }
  }
  load.steps = seqs_w.size();
  load.step_weight = weight;
  load.seqs_p90 = weighted_quantile(std::move(seqs_w), 0.9);
  load.kv_p90 = weighted_quantile(std::move(kv_w), 0.9);
  if (weight > 0) load.gap_mean_ms = gap_sum / weight;
  return load;
}

// Each term uses its value, else its held value, else 0. An open term held at 0 therefore adds
// nothing.
double step_ms(const Twin& t, double prefill_tokens, double seqs, double kv_tokens) {
  const auto v = [](const Param& p) { return p.value.value_or(p.held_at.value_or(0.0)); };
  return v(t.base_ms) + v(t.per_prefill_token_ms) * prefill_tokens + v(t.per_seq_ms) * seqs +
         v(t.per_kv_token_ms) * kv_tokens;
}

// Builds the twin. A point is fitted when it completed a request and, under a concurrency limit,
// is closed-loop at or below it. Unfitted points still go through `point_rows`, into a discarded
// scratch vector, so their summaries appear in the JSON.
std::expected<Twin, std::string> fit(const RunData& run, const std::optional<Protocol>& protocol,
                                     const FitOptions& options) {
  Twin twin;
  twin.records = options.records_name;
  twin.protocol = options.protocol_name;
  twin.fit_max_concurrency = options.max_concurrency;
  const std::optional<double> nominal =
      protocol && protocol->profile ? nominal_prompt_tokens(*protocol->profile) : std::nullopt;
  std::vector<StepRow> rows, scratch;
  double prompt_sum = 0, prompt_weight = 0;
  std::size_t by_source[4] = {0, 0, 0, 0};
  for (std::uint32_t i = 0; i < run.points.size(); ++i) {
    const Point& p = run.points[i];
    PointUse use;
    use.number = p.number;
    use.phase = p.phase;
    use.concurrency = p.concurrency;
    use.rate = p.rate;
    use.requests = p.requests.size();
    use.fitted = !p.requests.empty() &&
                 (!options.max_concurrency || (!p.open_loop() && p.concurrency <= *options.max_concurrency));
    const auto [prompt, source] = point_prompt(p, nominal);
    scratch.clear();
    use.load = point_rows(p, i, prompt, source, use.fitted ? rows : scratch);
    // Engine maxima come from the inner samples only, as elsewhere.
    for (std::size_t s = 1; s + 1 < p.samples.size(); ++s) {
      const auto& sample = p.samples[s];
      const auto up = [](std::optional<double>& m, const std::optional<double>& x) {
        if (x) m = std::max(m.value_or(0.0), *x);
      };
      up(use.engine_running_max, sample.running);
      up(use.engine_waiting_max, sample.waiting);
      up(use.engine_kv_usage_max, sample.kv_usage);
    }
    if (use.fitted) {
      // Counts requests by prompt source, indexed by the enumerator's value, so the most-used
      // source describes the twin.
      by_source[static_cast<int>(source)] += use.requests;
      if (prompt) {
        prompt_sum += *prompt * static_cast<double>(use.requests);
        prompt_weight += static_cast<double>(use.requests);
      }
      if (p.open_loop()) {
        if (p.rate) twin.rate_max = std::max(twin.rate_max.value_or(0.0), *p.rate);
      } else {
        twin.concurrency_min = std::min(twin.concurrency_min.value_or(p.concurrency), p.concurrency);
        twin.concurrency_max = std::max(twin.concurrency_max.value_or(0), p.concurrency);
      }
      const auto up = [](std::optional<double>& m, const std::optional<double>& x) {
        if (x) m = std::max(m.value_or(0.0), *x);
      };
      up(twin.seqs_max, use.load.seqs_p90);
      up(twin.kv_max, use.load.kv_p90);
      up(twin.prefill_max, use.load.prefill_max);
    }
    twin.points.push_back(std::move(use));
  }
  // Rows arrive point by point and stream by stream, so keeping every k-th row keeps each share.
  // Example: 20,000,000 rows give k = 3 and keep 6,666,667. Each point's own `steps` keep their
  // unthinned counts.
  if (rows.size() > kMaxRows) {
    // Thin evenly: every k-th row, so each point and stream keeps its share.
    const std::size_t k = (rows.size() + kMaxRows - 1) / kMaxRows;
    std::size_t out = 0;
    for (std::size_t i = 0; i < rows.size(); i += k) rows[out++] = rows[i];
    rows.resize(out);
  }
  if (std::none_of(twin.points.begin(), twin.points.end(), [](const PointUse& u) { return u.fitted; })) {
    return std::unexpected(options.max_concurrency
                               ? "no closed-loop point at or below concurrency " +
                                     std::to_string(*options.max_concurrency) + " completed a request"
                               : std::string("no point of the records completed a request"));
  }
  // `max_element` returns the first maximum, so a tie goes to the earlier enumerator.
  const auto most = std::max_element(std::begin(by_source), std::end(by_source)) - std::begin(by_source);
  twin.prompt_source = static_cast<PromptSource>(most);
  if (prompt_weight > 0) twin.prompt_tokens_mean = prompt_sum / prompt_weight;

  // Order matters: `fit_overhead` prices steps with what `fit_steps` produced, and `fit_kv` reads
  // `kv_max` set above.
  fit_steps(twin, rows);
  fit_seats(twin, run);
  fit_kv(twin, run, protocol);
  fit_overhead(twin, run);
  fit_answers(twin, run);
  return twin;
}

// Writes one entry per point, fitted or not. A point without a prompt source writes null for its
// prompt size.
json to_json(const Twin& t) {
  const auto opt = [](const auto& x) { return x ? json(*x) : json(nullptr); };
  json points = json::array();
  for (const auto& u : t.points) {
    points.push_back(
        {{"concurrency", u.concurrency},
         {"engine_running_max", opt(u.engine_running_max)},
         {"engine_waiting_max", opt(u.engine_waiting_max)},
         {"fitted", u.fitted},
         {"kv_tokens_p90", opt(u.load.kv_p90)},
         {"phase", u.phase},
         {"point", u.number},
         {"prompt_source", name(u.load.prompt_source)},
         {"prompt_tokens", u.load.prompt_source == PromptSource::none ? json(nullptr) : json(u.load.prompt_tokens)},
         {"rate", opt(u.rate)},
         {"requests", u.requests},
         {"seqs_p90", opt(u.load.seqs_p90)},
         {"step_mean_ms", opt(u.load.gap_mean_ms)},
         {"steps", u.load.steps}});
  }
  json out;
  out["format"] = kFormat;
  out["answers"] = {{"basis", t.answers_basis}, {"cap", opt(t.answer_cap)}, {"short_share", t.short_share}};
  out["fitted_on"] = {{"concurrency_max", opt(t.concurrency_max)},
                      {"concurrency_min", opt(t.concurrency_min)},
                      {"fit_max_concurrency", opt(t.fit_max_concurrency)},
                      {"kv_tokens_max", opt(t.kv_max)},
                      {"points", std::move(points)},
                      {"prefill_tokens_max", opt(t.prefill_max)},
                      {"protocol", t.protocol.empty() ? json(nullptr) : json(t.protocol)},
                      {"rate_max", opt(t.rate_max)},
                      {"records", t.records},
                      {"seqs_max", opt(t.seqs_max)}};
  out["kv"] = {{"block_size", opt(t.block_size)},
               {"max_model_len", opt(t.max_model_len)},
               {"policy", opt(t.kv_policy)},
               {"tokens", param_json(t.kv_tokens)},
               {"usage_peak", opt(t.kv_usage_peak)}};
  out["prompt_tokens"] = {{"mean", opt(t.prompt_tokens_mean)}, {"source", name(t.prompt_source)}};
  out["seats"] = param_json(t.seats);
  out["step"] = {{"base_ms", param_json(t.base_ms)},
                 {"mean_ms", opt(t.mean_step_ms)},
                 {"per_kv_token_ms", param_json(t.per_kv_token_ms)},
                 {"per_prefill_token_ms", param_json(t.per_prefill_token_ms)},
                 {"per_seq_ms", param_json(t.per_seq_ms)},
                 {"r2", opt(t.r2)},
                 {"outlier_share", opt(t.outlier_share)},
                 {"residual_ms", opt(t.residual_ms)},
                 {"rows", t.steps},
                 {"steps", t.step_weight}};
  out["ttft_overhead_ms"] = param_json(t.ttft_overhead_ms);
  return out;
}

// Reads a twin written by `to_json`. Missing sections read as empty objects. The four step terms,
// seats, kv.tokens and ttft_overhead_ms must be valid parameters, while the other figures are
// optional numbers. The per-point entries and the step counts are not read back.
std::expected<Twin, std::string> from_json(const json& j) {
  if (!j.is_object() || j.value("format", std::string()) != kFormat) {
    return std::unexpected("not a twin: its \"format\" must be \"" + std::string(kFormat) + "\"");
  }
  Twin t;
  const auto number = [](const json& o, const char* key) -> std::optional<double> {
    if (!o.is_object()) return std::nullopt;
    const auto it = o.find(key);
    if (it == o.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  const json empty = json::object();
  const json& step = j.contains("step") ? j["step"] : empty;
  for (auto [key, out] : {std::pair{"base_ms", &t.base_ms},
                          {"per_prefill_token_ms", &t.per_prefill_token_ms},
                          {"per_seq_ms", &t.per_seq_ms},
                          {"per_kv_token_ms", &t.per_kv_token_ms}}) {
    auto p = param_from(step.contains(key) ? step[key] : json(), std::string("step.") + key);
    if (!p) return std::unexpected(p.error());
    *out = *p;
  }
  t.mean_step_ms = number(step, "mean_ms");
  t.residual_ms = number(step, "residual_ms");
  t.outlier_share = number(step, "outlier_share");
  t.r2 = number(step, "r2");
  auto seats = param_from(j.contains("seats") ? j["seats"] : json(), "seats");
  if (!seats) return std::unexpected(seats.error());
  t.seats = *seats;
  const json& kv = j.contains("kv") ? j["kv"] : empty;
  auto tokens = param_from(kv.contains("tokens") ? kv["tokens"] : json(), "kv.tokens");
  if (!tokens) return std::unexpected(tokens.error());
  t.kv_tokens = *tokens;
  t.block_size = number(kv, "block_size");
  t.max_model_len = number(kv, "max_model_len");
  t.kv_usage_peak = number(kv, "usage_peak");
  if (kv.contains("policy") && kv["policy"].is_string()) t.kv_policy = kv["policy"].get<std::string>();
  if (const auto answers = j.find("answers"); answers != j.end() && answers->is_object()) {
    t.answer_cap = number(*answers, "cap");
    t.short_share = number(*answers, "short_share").value_or(0.0);
    t.answers_basis = answers->value("basis", std::string());
  }
  auto overhead = param_from(j.contains("ttft_overhead_ms") ? j["ttft_overhead_ms"] : json(), "ttft_overhead_ms");
  if (!overhead) return std::unexpected(overhead.error());
  t.ttft_overhead_ms = *overhead;
  const json& on = j.contains("fitted_on") ? j["fitted_on"] : empty;
  // Refuses negatives and anything beyond the uint32 range; the cast drops any fraction.
  const auto whole = [&](const char* key) -> std::optional<std::uint32_t> {
    const auto x = number(on, key);
    if (!x || *x < 0 || *x > 4294967295.0) return std::nullopt;
    return static_cast<std::uint32_t>(*x);
  };
  t.concurrency_min = whole("concurrency_min");
  t.concurrency_max = whole("concurrency_max");
  t.fit_max_concurrency = whole("fit_max_concurrency");
  t.rate_max = number(on, "rate_max");
  t.seqs_max = number(on, "seqs_max");
  t.kv_max = number(on, "kv_tokens_max");
  t.prefill_max = number(on, "prefill_tokens_max");
  if (on.contains("records") && on["records"].is_string()) t.records = on["records"].get<std::string>();
  if (on.contains("protocol") && on["protocol"].is_string()) t.protocol = on["protocol"].get<std::string>();
  return t;
}

// Renders a twin as text lines. A parameter with a value shows it with ±1.96 standard errors, its
// 95 % half-width, and its status. One without a value shows "open" with any held value or lower
// bound. Every line ends with its basis.
std::vector<std::string> describe(const Twin& t) {
  std::vector<std::string> out;
  const auto line = [&](const std::string& label, const Param& p, const std::string& unit) {
    std::string s = label + ": ";
    if (p.value) {
      s += fmt(*p.value, 4) + unit;
      if (p.stderr_) s += " ± " + fmt(1.96 * *p.stderr_, 2);
      s += " (" + std::string(name(p.status)) + ")";
    } else {
      s += "open";
      if (p.held_at) s += ", held at " + fmt(*p.held_at) + unit;
      if (p.at_least) s += ", at least " + fmt(*p.at_least, 6);
    }
    if (!p.basis.empty()) s += " — " + p.basis;
    out.push_back(s);
  };
  line("step base", t.base_ms, " ms");
  line("per prompt token prefilled", t.per_prefill_token_ms, " ms");
  line("per sequence in the step", t.per_seq_ms, " ms");
  line("per KV token of the step's sequences", t.per_kv_token_ms, " ms");
  // Shown only when the step fit produced a residual scale and a mean step.
  if (t.residual_ms && t.mean_step_ms) {
    out.push_back("step fit: " + std::to_string(t.steps) + " gaps, mean step " + fmt(*t.mean_step_ms) +
                  " ms, residuals " + fmt(*t.residual_ms) + " ms (robust spread)" +
                  (t.outlier_share ? ", " + fmt(*t.outlier_share * 100, 2) + " % of steps beyond 5 times that" : "") +
                  (t.r2 ? ", R² " + fmt(*t.r2, 3) : ""));
  }
  line("seats", t.seats, "");
  line("KV cache", t.kv_tokens, " tokens");
  line("TTFT outside the engine's steps", t.ttft_overhead_ms, " ms");
  out.push_back(
      "answers: " + (t.answer_cap ? "end at " + fmt(*t.answer_cap, 6) + " pieces at most — " : std::string()) +
      t.answers_basis);
  std::string prompt = "prompt sizes: ";
  switch (t.prompt_source) {
    case PromptSource::server: prompt += "the engine's own count on each request (server.prompt_tokens)"; break;
    case PromptSource::engine_counter: prompt += "the engine's prompt-token counter per point"; break;
    case PromptSource::nominal: prompt += "the profile's nominal prompt size (the engine gave no count)"; break;
    case PromptSource::none: prompt += "unknown (no engine count and no profile)"; break;
  }
  if (t.prompt_tokens_mean) prompt += ", mean " + fmt(*t.prompt_tokens_mean, 4) + " tokens";
  out.push_back(prompt);
  std::string range = "fitted on";
  // `fit` sets the minimum and maximum concurrency together, so the maximum is present whenever
  // the minimum is.
  if (t.concurrency_min) {
    range += " concurrency " + std::to_string(*t.concurrency_min) + " to " + std::to_string(*t.concurrency_max);
  }
  if (t.rate_max) range += std::string(t.concurrency_min ? "," : "") + " rates up to " + fmt(*t.rate_max) + "/s";
  if (t.seqs_max) range += "; up to " + fmt(*t.seqs_max) + " sequences in a step";
  out.push_back(range);
  return out;
}

}  // namespace twin
