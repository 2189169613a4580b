// Fuzz target: the engine's metrics page, as the metrics reader reads it
// during a point: `prom::parse`, then `engine_metrics::read_snapshot` and the
// point figures of two scrapes of the page.
// Promises: a refusal names a line inside the input and a reason of printable
// ASCII (it is shown as it is); an accepted page holds only well-formed
// names, no label twice, and no more samples or labels than the limits; the
// samples written back out in the format parse to the same samples; the page
// with CRLF line ends reads the same; every figure of the snapshot is finite,
// histograms are cumulative and end at +Inf, every quantile lies inside its
// bucket; a point whose two scrapes are the same page has counted nothing.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

#include "engine_metrics.hpp"
#include "fuzz_check.hpp"
#include "prom_text.hpp"

namespace {

using namespace bench;

bool name_ok(std::string_view n, bool colon) {
  if (n.empty()) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':') ||
                    (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string number(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

std::string render(const prom::Page& page) {
  std::string out;
  for (const auto& s : page.samples) {
    out += s.name;
    if (!s.labels.empty()) {
      out += '{';
      for (const auto& l : s.labels) {
        out += l.name + "=\"";
        for (const char c : l.value) {
          if (c == '\\')
            out += "\\\\";
          else if (c == '"')
            out += "\\\"";
          else if (c == '\n')
            out += "\\n";
          else
            out += c;
        }
        out += "\",";
      }
      out += '}';
    }
    out += ' ' + number(s.value);
    if (s.timestamp) out += ' ' + number(*s.timestamp);
    out += '\n';
  }
  return out;
}

bool same_value(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

bool same_samples(const prom::Page& a, const prom::Page& b) {
  if (a.samples.size() != b.samples.size()) return false;
  for (std::size_t i = 0; i < a.samples.size(); ++i) {
    const auto& x = a.samples[i];
    const auto& y = b.samples[i];
    if (x.name != y.name || x.labels != y.labels || !same_value(x.value, y.value)) return false;
    if (x.timestamp.has_value() != y.timestamp.has_value()) return false;
    if (x.timestamp && !same_value(*x.timestamp, *y.timestamp)) return false;
  }
  return true;
}

void check_quantile(const std::optional<engine_metrics::Quantile>& q) {
  if (!q) return;
  FUZZ_CHECK(std::isfinite(q->ms) && std::isfinite(q->lo_ms));
  if (q->hi_ms) {
    FUZZ_CHECK(std::isfinite(*q->hi_ms));
    FUZZ_CHECK(q->lo_ms <= q->ms && q->ms <= *q->hi_ms);
  } else {
    FUZZ_CHECK(q->ms == q->lo_ms);
  }
}

void check_snapshot(const engine_metrics::Snapshot& s) {
  for (const auto& h : s.histograms) {
    if (!h) continue;
    FUZZ_CHECK(!h->buckets.empty() && h->buckets.back().le == std::numeric_limits<double>::infinity());
    for (std::size_t i = 0; i < h->buckets.size(); ++i) {
      FUZZ_CHECK(std::isfinite(h->buckets[i].count) && h->buckets[i].count >= 0.0);
      if (i > 0) FUZZ_CHECK(h->buckets[i].le > h->buckets[i - 1].le && h->buckets[i].count >= h->buckets[i - 1].count);
    }
    for (const double q : {0.5, 0.9, 0.99}) check_quantile(engine_metrics::quantile(h->buckets, q));
  }
  for (const auto& g : s.gauges) {
    if (g) FUZZ_CHECK(std::isfinite(g->sum) && std::isfinite(g->mean) && std::isfinite(g->max) && g->sets > 0);
  }
  for (const auto& c : s.counters) {
    if (c) FUZZ_CHECK(*c >= 0.0);  // may overflow to +Inf when sets are summed
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  prom::Limits limits;
  limits.max_samples = 2000;  // small enough for the fuzzer to reach
  limits.max_labels = 8;
  const auto parsed = prom::parse(text, limits);
  if (!parsed) {
    const auto& e = parsed.error();
    FUZZ_CHECK(!e.reason.empty());
    FUZZ_CHECK(std::all_of(e.reason.begin(), e.reason.end(), [](char c) { return c >= 0x20 && c < 0x7f; }));
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    FUZZ_CHECK(e.line >= 1 && e.line <= lines);
  } else {
    FUZZ_CHECK(parsed->samples.size() <= limits.max_samples);
    for (const auto& s : parsed->samples) {
      FUZZ_CHECK(name_ok(s.name, true));
      FUZZ_CHECK(s.labels.size() <= limits.max_labels);
      for (std::size_t i = 0; i < s.labels.size(); ++i) {
        FUZZ_CHECK(name_ok(s.labels[i].name, false));
        for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(s.labels[i].name != s.labels[j].name);
      }
      if (s.timestamp) FUZZ_CHECK(std::isfinite(*s.timestamp));
    }
    const auto again = prom::parse(render(*parsed), limits);
    FUZZ_CHECK(again && same_samples(*parsed, *again));

    const auto snapshot = engine_metrics::read_snapshot(*parsed, "m");
    check_snapshot(snapshot);
    engine_metrics::PointScrapes scrapes;
    scrapes.add(0.0, snapshot);
    scrapes.add(1000.0, snapshot);
    const auto f = engine_metrics::point_figures(scrapes, {});
    for (const auto& h : f.histograms) {
      if (h) FUZZ_CHECK(h->count == 0 && !h->mean_ms && !h->p50 && !h->p99);
    }
    FUZZ_CHECK(!f.preemptions || *f.preemptions == 0);
    FUZZ_CHECK(!f.prefix_cache_hit_rate);
    if (f.generation_tokens_per_s) FUZZ_CHECK(*f.generation_tokens_per_s == 0.0);
    (void)engine_metrics::engine_json(f);
    (void)engine_metrics::note_line(f);
  }

  // CRLF line ends read the same (for input without carriage returns of its own).
  if (text.find('\r') == std::string_view::npos && size < 8192) {
    std::string crlf;
    for (const char c : text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    const auto other = prom::parse(crlf, limits);
    FUZZ_CHECK(other.has_value() == parsed.has_value());
    if (parsed) {
      FUZZ_CHECK(same_samples(*parsed, *other));
    } else {
      FUZZ_CHECK(other.error() == parsed.error());
    }
  }
  return 0;
}
