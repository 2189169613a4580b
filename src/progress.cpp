#include "progress.hpp"

#include <cmath>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "console.hpp"

namespace bench::progress {

namespace asio = boost::asio;

namespace {

constexpr double kFirstBucketMs = 0.01;
constexpr double kBucketGrowth = 1.05;

std::size_t bucket_of(double ms) {
  if (!(ms > kFirstBucketMs)) return 0;
  const double k = std::log(ms / kFirstBucketMs) / std::log(kBucketGrowth);
  return k >= 419.0 ? 419 : static_cast<std::size_t>(k);
}

// The geometric middle of a bucket.
double bucket_middle(std::size_t k) {
  return kFirstBucketMs * std::pow(kBucketGrowth, static_cast<double>(k) + 0.5);
}

std::string fixed(double x, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

}  // namespace

Style style_for(std::optional<std::string_view> bench_progress, std::optional<std::string_view> term,
                bool no_color, bool stderr_terminal) {
  if (bench_progress == "off") return {};
  if (bench_progress == "plain") return {Mode::plain, false, false};
  if (!stderr_terminal) return {};
  const bool dumb = term == "dumb";
  return {Mode::live, !dumb, !dumb && !no_color};
}

void Counter::started(std::size_t) { started_.fetch_add(1, std::memory_order_relaxed); }

void Counter::finished(std::size_t, const records::RequestSample& sample, records::Clock::time_point) {
  if (sample.ok) {
    tokens_.fetch_add(sample.output_tokens, std::memory_order_relaxed);
    if (sample.ttft_ms) ttft_[bucket_of(*sample.ttft_ms)].fetch_add(1, std::memory_order_relaxed);
  } else {
    failed_.fetch_add(1, std::memory_order_relaxed);
  }
  finished_.fetch_add(1, std::memory_order_release);
}

Snapshot Counter::snapshot() const {
  Snapshot s;
  s.finished = finished_.load(std::memory_order_acquire);
  s.started = started_.load(std::memory_order_relaxed);
  s.failed = failed_.load(std::memory_order_relaxed);
  s.tokens = tokens_.load(std::memory_order_relaxed);
  std::array<std::uint32_t, kBuckets> counts{};
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < kBuckets; ++k) {
    counts[k] = ttft_[k].load(std::memory_order_relaxed);
    total += counts[k];
  }
  if (total > 0) {
    const std::uint64_t half = (total + 1) / 2;
    std::uint64_t seen = 0;
    for (std::size_t k = 0; k < kBuckets; ++k) {
      seen += counts[k];
      if (seen >= half) {
        s.ttft_p50_ms = bucket_middle(k);
        break;
      }
    }
  }
  return s;
}

std::string duration_text(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  const auto total = static_cast<long long>(std::llround(seconds));
  const long long h = total / 3600, m = (total / 60) % 60, s = total % 60;
  char buf[48];
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "%lldh%02lldm", h, m);
  } else if (m > 0) {
    std::snprintf(buf, sizeof buf, "%lldm%02llds", m, s);
  } else {
    std::snprintf(buf, sizeof buf, "%llds", s);
  }
  return buf;
}

std::string status_text(const Plan& plan, const Snapshot& now, double elapsed_s, bool color) {
  const auto bold = [&](const std::string& text) { return color ? "\x1b[1m" + text + "\x1b[0m" : text; };
  std::string out;
  if (plan.rate) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g", *plan.rate);
    out = bold(plan.phase + " " + rate + "/s");
  } else {
    out = bold(plan.phase + " c=" + std::to_string(plan.concurrency));
  }
  out += "  " + std::to_string(now.finished) + "/" + std::to_string(plan.planned) + " done";
  const std::uint64_t in_flight = now.started > now.finished ? now.started - now.finished : 0;
  out += "  " + std::to_string(in_flight) + " in flight";
  out += "  " + std::to_string(now.failed) + " failed";
  out += "  " + duration_text(elapsed_s);
  if (now.finished > 0 && now.finished < plan.planned) {
    const double left = elapsed_s * static_cast<double>(plan.planned - now.finished) / static_cast<double>(now.finished);
    out += " (~" + duration_text(left) + " left)";
  }
  if (elapsed_s > 0) out += "  " + fixed(static_cast<double>(now.tokens) / elapsed_s, 0) + " tok/s";
  if (now.ttft_p50_ms) out += "  TTFT p50 " + fixed(*now.ttft_p50_ms, *now.ttft_p50_ms < 10 ? 2 : 0) + " ms";
  return out;
}

struct StatusLine::State {
  State(asio::any_io_executor ex, Style s, Plan p, const Counter& c)
      : timer(ex), style(s), plan(std::move(p)), counter(c), start(records::Clock::now()) {}
  asio::steady_timer timer;
  Style style;
  Plan plan;
  const Counter& counter;
  records::Clock::time_point start;
  std::size_t drawn = 0;  // visible width of the last drawing
  bool stopped = false;
};

StatusLine::StatusLine(asio::any_io_executor executor, Style style, Plan plan, const Counter& counter)
    : state_(std::make_shared<State>(executor, style, std::move(plan), counter)) {
  if (style.mode == Mode::off) return;
  asio::co_spawn(executor, loop(state_), asio::detached);
}

void StatusLine::stop() {
  if (state_->stopped) return;
  state_->stopped = true;
  state_->timer.cancel();
  if (state_->style.mode == Mode::live && state_->drawn > 0) {
    std::string clear = "\r";
    if (state_->style.escapes) {
      clear += "\x1b[K";
    } else {
      clear += std::string(state_->drawn, ' ') + "\r";
    }
    console::write(clear);
  }
}

asio::awaitable<void> StatusLine::loop(std::shared_ptr<State> s) {
  const auto period =
      s->style.mode == Mode::live ? std::chrono::milliseconds(250) : std::chrono::milliseconds(10000);
  for (;;) {
    s->timer.expires_after(period);
    (void)co_await s->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Stopped while waiting: the counts may be gone already; touch nothing.
    if (s->stopped) co_return;
    const double elapsed = std::chrono::duration<double>(records::Clock::now() - s->start).count();
    const auto snapshot = s->counter.snapshot();
    const auto plain = status_text(s->plan, snapshot, elapsed, false);
    if (s->style.mode == Mode::plain) {
      console::line(plain);
      continue;
    }
    std::string text = "\r" + (s->style.color ? status_text(s->plan, snapshot, elapsed, true) : plain);
    if (s->style.escapes) {
      text += "\x1b[K";
    } else if (plain.size() < s->drawn) {
      text += std::string(s->drawn - plain.size(), ' ');
    }
    s->drawn = plain.size();
    console::write(text);
  }
}

}  // namespace bench::progress
