/*
 * Parses the harness's JSON-lines output into the plain structs of run_data.hpp. each_line hands
 * every non-blank line, parsed as a JSON object, to a callback, and turns a LineError thrown
 * inside it into a "NAME:LINE: reason" error that stops the read. Records lines are grouped by
 * point number in a map, so the request, point and sample lines of one point may come in any order
 * and still merge. The map then yields the points in number order, each with its samples sorted by
 * time. Protocol reading keeps only the last result line, and the small accessors treat a missing
 * or mistyped member as absent instead of failing.
 */
#include "run_data.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace twin {
namespace {

using json = nlohmann::json;

// A member counts when it is a finite JSON number; anything else is absent.
std::optional<double> number(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double x = it->get<double>();
  return std::isfinite(x) ? std::optional(x) : std::nullopt;
}

// Like number, but for strings; no other JSON type is converted.
std::optional<std::string> text(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A whole number within 0..2^32-1.
std::optional<std::uint32_t> count(const json& object, const char* key) {
  const auto x = number(object, key);
  // 3.0 passes; 3.5 fails the floor test; -1 and 4294967296 fail the range test.
  if (!x || *x < 0 || *x > 4294967295.0 || std::floor(*x) != *x) return std::nullopt;
  return static_cast<std::uint32_t>(*x);
}

struct LineError {
  std::string reason;
};

// Finds or creates the point for the line's number, then overwrites phase, concurrency, rate and
// bisection with whichever of them this line carries, so a later line of the same point can fill
// in what an earlier one lacked. A number above 1000000 is refused with the same reason as a
// missing one.
Point& point_of(std::map<int, Point>& points, const json& line) {
  const auto number_of = count(line, "point");
  if (!number_of || *number_of > 1'000'000) throw LineError{"no point number"};
  Point& p = points[static_cast<int>(*number_of)];
  p.number = static_cast<int>(*number_of);
  if (const auto phase = text(line, "phase")) p.phase = *phase;
  if (const auto c = count(line, "concurrency")) p.concurrency = *c;
  if (const auto r = number(line, "rate")) p.rate = r;
  if (const auto b = line.find("bisection"); b != line.end() && b->is_boolean()) p.bisection = b->get<bool>();
  return p;
}

// A line with ok false, or without a usable ttft_ms, is only counted as failed, and its other
// members are not checked. For a good line, start_ms 100, ttft 40 and itl_ms [10, 5] give the
// arrivals 140, 150 and 155.
void read_request(Point& p, const json& line) {
  const auto ok = line.find("ok");
  if (ok == line.end() || !ok->is_boolean()) throw LineError{"request line without ok"};
  const auto ttft = number(line, "ttft_ms");
  if (!ok->get<bool>() || !ttft) {
    ++p.failed;
    return;
  }
  Request r;
  const auto start = number(line, "start_ms");
  if (!start) throw LineError{"request line without start_ms"};
  r.start_ms = *start;
  // A rate point's TTFT counts from the schedule; the send is what the engine saw.
  r.ttft_ms = number(line, "ttft_send_ms").value_or(*ttft);
  // A missing request index or max_tokens becomes 0.
  r.index = count(line, "request").value_or(0);
  r.max_tokens = count(line, "max_tokens").value_or(0);
  const auto itl = line.find("itl_ms");
  if (itl == line.end() || !itl->is_array()) throw LineError{"request line without itl_ms"};
  r.arrivals.reserve(itl->size() + 1);
  double t = r.start_ms + r.ttft_ms;
  r.arrivals.push_back(t);
  for (const auto& gap : *itl) {
    if (!gap.is_number()) throw LineError{"itl_ms holds something other than numbers"};
    const double g = gap.get<double>();
    if (!std::isfinite(g) || g < 0) throw LineError{"itl_ms holds a negative or non-finite gap"};
    t += g;
    r.arrivals.push_back(t);
  }
  // Only prompt_tokens is taken from a server object; without it the count stays absent.
  if (const auto server = line.find("server"); server != line.end() && server->is_object()) {
    r.server_prompt_tokens = number(*server, "prompt_tokens");
  }
  p.requests.push_back(std::move(r));
}

// Marks that the point line was seen. Figures missing from result or engine stay empty instead of
// failing the read.
void read_point(Point& p, const json& line) {
  p.has_line = true;
  p.num_prompts = count(line, "num_prompts").value_or(0);
  if (const auto result = line.find("result"); result != line.end() && result->is_object()) {
    p.figures.ttft_p50_ms = number(*result, "median_ttft_ms");
    p.figures.ttft_p99_ms = number(*result, "p99_ttft_ms");
    p.figures.tpot_p50_ms = number(*result, "median_tpot_ms");
    p.figures.tpot_p99_ms = number(*result, "p99_tpot_ms");
    p.figures.output_throughput = number(*result, "output_throughput");
    p.figures.request_throughput = number(*result, "request_throughput");
    p.figures.completed = number(*result, "completed");
  }
  if (const auto engine = line.find("engine"); engine != line.end() && engine->is_object()) {
    p.engine_prompt_tokens_per_s = number(*engine, "prompt_tokens_per_s");
    p.engine_completed = number(*engine, "completed");
  }
}

template <class Each>
std::expected<void, std::string> each_line(std::istream& in, const std::string& name, Each&& each) {
  std::string line;
  // Every line read is counted, blank ones included, so an error names the file's own line number.
  for (std::uint64_t number = 1; std::getline(in, line); ++number) {
    // Drops a trailing carriage return so that files with CRLF line ends parse.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    // The non-throwing parse: invalid JSON comes back as a discarded value instead of an
    // exception.
    const json value = json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
      return std::unexpected(name + ":" + std::to_string(number) + ": not a JSON object");
    }
    try {
      each(value);
    } catch (const LineError& e) {
      return std::unexpected(name + ":" + std::to_string(number) + ": " + e.reason);
    }
  }
  // Reaching the end of the file sets eof and fail but not bad, so only a real read error is
  // reported here.
  if (in.bad()) return std::unexpected(name + ": read error");
  return {};
}

}  // namespace

// Lines of other events, or with no event, are skipped. request_lines counts every request line
// read, including those counted as failed.
std::expected<RunData, std::string> read_records(std::istream& in, const std::string& name) {
  std::map<int, Point> points;
  RunData out;
  auto read = each_line(in, name, [&](const json& line) {
    const auto event = text(line, "event").value_or("");
    if (event == "request") {
      read_request(point_of(points, line), line);
      ++out.request_lines;
    } else if (event == "point") {
      read_point(point_of(points, line), line);
    } else if (event == "engine_sample") {
      const auto t = number(line, "t_ms");
      if (!t) throw LineError{"engine_sample line without t_ms"};
      point_of(points, line)
          .samples.push_back({*t, number(line, "running"), number(line, "waiting"), number(line, "kv_usage")});
    }
  });
  if (!read) return std::unexpected(read.error());
  for (auto& [number, p] : points) {
    // Samples are ordered by t_ms alone; std::sort is not stable, so samples with equal times come
    // out in no set order.
    std::sort(p.samples.begin(), p.samples.end(), [](const Sample& a, const Sample& b) { return a.t_ms < b.t_ms; });
    out.points.push_back(std::move(p));
  }
  return out;
}

std::expected<Protocol, std::string> read_protocol(std::istream& in, const std::string& name) {
  Protocol out;
  auto read = each_line(in, name, [&](const json& line) {
    // Non-result lines are ignored. Each result line builds a fresh Protocol, so the last one
    // replaces the earlier ones completely.
    if (text(line, "event").value_or("") != "result") return;
    Protocol p;
    p.has_result = true;
    p.bench_version = text(line, "bench_version");
    p.status = text(line, "status");
    // A missing or non-object columns or metrics member is read as an empty object, which leaves
    // every figure taken from it absent.
    const json empty = json::object();
    const auto columns = line.find("columns");
    const json& cols = columns != line.end() && columns->is_object() ? *columns : empty;
    p.c_slo_max = number(cols, "c_slo_max");
    p.rate_slo_max = number(cols, "rate_slo_max_rps");
    const auto metrics = line.find("metrics");
    const json& blob = metrics != line.end() && metrics->is_object() ? *metrics : empty;
    p.profile = text(blob, "profile");
    p.objective = text(blob, "objective");
    p.max_parallel = count(blob, "max_parallel_requests");
    if (const auto cap = blob.find("capacity"); cap != blob.end() && cap->is_object()) {
      p.kv_tokens = number(*cap, "kv_tokens");
      // A non-object inputs member leaves the three figures empty, because number returns nothing
      // for a non-object.
      if (const auto inputs = cap->find("inputs"); inputs != cap->end()) {
        p.block_size = number(*inputs, "block_size");
        p.num_gpu_blocks = number(*inputs, "num_gpu_blocks");
        p.max_model_len = number(*inputs, "max_model_len");
      }
    }
    if (const auto arrivals = blob.find("arrivals"); arrivals != blob.end() && arrivals->is_object()) {
      p.arrivals = *arrivals;
    }
    out = std::move(p);
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

// Known profile names map to their nominal prompt tokens; balanced and vision share 256, and any
// other name gives nothing.
std::optional<double> nominal_prompt_tokens(const std::string& profile) {
  if (profile == "balanced" || profile == "vision") return 256.0;
  if (profile == "prefill_heavy") return 2048.0;
  if (profile == "decode_heavy") return 128.0;
  if (profile == "context_max") return 8192.0;
  return std::nullopt;
}

}  // namespace twin
