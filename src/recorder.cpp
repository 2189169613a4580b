#include "recorder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "console.hpp"
#include "jsonval.hpp"
#include "protocol.hpp"
#include "reduce.hpp"
#include "text.hpp"

namespace bench::recorder {

namespace {

constexpr std::size_t kErrorTextBytes = 200;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// At most `max` bytes of valid UTF-8 text, cut at a character boundary.
std::string cut_utf8(std::string_view text, std::size_t max) {
  std::size_t end = 0;
  while (end < text.size()) {
    const auto step = text::utf8_step(text, end);
    if (end + step.len > max) break;
    end += step.len;
  }
  return std::string(text.substr(0, end));
}

Json tag_json(const PointTag& tag) {
  Json out = Json::object();
  out["bisection"] = tag.bisection;
  out["concurrency"] = tag.concurrency;
  out["phase"] = tag.phase;
  out["point"] = tag.index;
  if (tag.rate) out["rate"] = jsonval::number_or_null(*tag.rate);
  return out;
}

// How the point's bytes were read and its requests sent: counts as
// integers, shares and lags null when there is nothing to take them over.
Json timing_json(const records::ReadTiming& t) {
  Json out = Json::object();
  out["coalesced_pieces"] = t.coalesced_pieces;
  out["coalesced_share"] = jsonval::number_or_null(t.coalesced_share());
  out["lag_max_ms"] = jsonval::number_or_null(t.lag_max_ms);
  out["lag_p50_ms"] = jsonval::number_or_null(t.lag_p50_ms);
  out["lag_p99_ms"] = jsonval::number_or_null(t.lag_p99_ms);
  out["pieces"] = t.pieces;
  out["reads"] = t.reads;
  out["unstamped_reads"] = t.unstamped_reads;
  out["unstamped_share"] = jsonval::number_or_null(t.unstamped_share());
  out["writes"] = t.writes;
  out["unstamped_writes"] = t.unstamped_writes;
  out["write_lag_max_ms"] = jsonval::number_or_null(t.write_lag_max_ms);
  out["write_lag_p50_ms"] = jsonval::number_or_null(t.write_lag_p50_ms);
  out["write_lag_p99_ms"] = jsonval::number_or_null(t.write_lag_p99_ms);
  return out;
}

// What the engine's answer said about the request; null when it said nothing.
Json server_json(const std::optional<records::ServerReport>& server) {
  if (!server) return nullptr;
  const auto count = [](const std::optional<std::uint64_t>& n) { return n ? Json(*n) : Json(nullptr); };
  Json out = Json::object();
  out["cached_tokens"] = count(server->cached_tokens);
  out["completion_tokens"] = count(server->completion_tokens);
  out["predicted_ms"] = jsonval::number_or_null(server->predicted_ms);
  out["prompt_ms"] = jsonval::number_or_null(server->prompt_ms);
  out["prompt_tokens"] = count(server->prompt_tokens);
  return out;
}

// The point's energy and what it bought; null when the point has no figure.
Json energy_json(const measured::LadderPoint& point) {
  const auto figures = measured::energy_figures(point);
  if (!figures) return nullptr;
  Json out = Json::object();
  out["good_requests"] = figures->good_requests;
  out["good_requests_per_kj"] = jsonval::number_or_null(figures->good_requests_per_kj);
  out["j_per_good_request"] = jsonval::number_or_null(figures->j_per_good_request);
  out["j_per_output_token"] = jsonval::number_or_null(figures->j_per_output_token);
  out["joules"] = jsonval::number_or_null(figures->energy.joules);
  out["source"] = std::string(records::name(figures->energy.source));
  return out;
}

}  // namespace

std::string request_line(const PointTag& tag, std::size_t request, const records::RequestSample& sample,
                         double start_ms) {
  Json line = tag_json(tag);
  line["event"] = "request";
  line["request"] = request;
  line["start_ms"] = jsonval::number_or_null(start_ms);
  line["ok"] = sample.ok;
  line["http_status"] = sample.http_status ? Json(*sample.http_status) : Json(nullptr);
  line["ttft_ms"] = jsonval::number_or_null(sample.ttft_ms);
  line["timed_out"] = !sample.ok && sample.ttft_ms.has_value();
  line["e2el_ms"] = jsonval::number_or_null(sample.e2el_ms);
  line["tpot_ms"] = jsonval::number_or_null(sample.tpot_ms);
  line["output_tokens"] = sample.output_tokens;
  line["max_tokens"] = sample.max_tokens;
  line["stream_end"] = sample.stream_end ? Json(std::string(records::name(*sample.stream_end))) : Json(nullptr);
  Json itl = Json::array();
  for (const double gap : sample.itl_ms) itl.push_back(jsonval::number_or_null(gap));
  line["itl_ms"] = std::move(itl);
  line["error"] = sample.error_body ? Json(cut_utf8(*sample.error_body, kErrorTextBytes)) : Json(nullptr);
  line["cause"] = sample.cause ? Json(std::string(records::name(*sample.cause))) : Json(nullptr);
  line["cause_text"] = sample.cause ? Json(sample.cause_text) : Json(nullptr);
  line["server"] = server_json(sample.server);
  line["resent"] = sample.resends > 0;
  line["write_lag_ms"] = jsonval::number_or_null(sample.write_lag_ms);
  if (tag.rate) {
    // `start_ms` is when the request was handed to the client; it was due
    // `send_lag_ms` earlier.
    line["scheduled_ms"] = sample.send_lag_ms ? jsonval::number_or_null(start_ms - *sample.send_lag_ms) : Json(nullptr);
    line["send_lag_ms"] = jsonval::number_or_null(sample.send_lag_ms);
    line["ttft_send_ms"] = jsonval::number_or_null(sample.ttft_send_ms);
    line["e2el_send_ms"] = jsonval::number_or_null(sample.e2el_send_ms);
  }
  return protocol::to_compact(line);
}

std::string point_line(const PointTag& tag, const measured::LadderPoint& point, double start_ms, double end_ms,
                       const Json& engine, const records::RateFigures* rate) {
  Json line = tag_json(tag);
  line["event"] = "point";
  line["engine"] = engine;
  line["num_prompts"] = point.num_prompts;
  line["start_ms"] = jsonval::number_or_null(start_ms);
  line["end_ms"] = jsonval::number_or_null(end_ms);
  line["power"] = reduce::power_json(point.power);
  line["energy"] = energy_json(point);
  line["result"] =
      rate != nullptr ? reduce::rate_summary_json(point.summary, *rate) : reduce::summary_json(point.summary);
  line["timing"] = timing_json(point.timing);
  line["resends"] = point.resends;
  return protocol::to_compact(line);
}

std::string engine_sample_line(const PointTag& tag, Json members) {
  Json line = std::move(members);
  if (tag.bisection) line["bisection"] = true;
  line["concurrency"] = tag.concurrency;
  line["event"] = "engine_sample";
  line["phase"] = tag.phase;
  line["point"] = tag.index;
  if (tag.rate) line["rate"] = jsonval::number_or_null(*tag.rate);
  return protocol::to_compact(line);
}

namespace {

// Lines go to the system in pieces of about this size.
constexpr std::size_t kChunkBytes = 1 << 20;

// The records file, written through its descriptor, so that a failure comes
// with the bytes that went out before it.
class FileSink final : public Sink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  std::expected<void, Failure> write(std::string_view lines) override {
    std::size_t done = 0;
    while (done < lines.size()) {
      const auto n = ::write(fd_, lines.data() + done, lines.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return std::unexpected(give_up(lines.substr(0, done), n < 0 ? std::strerror(errno) : "the system took no bytes"));
    }
    whole_bytes_ += lines.size();
    return {};
  }

  std::expected<void, std::string> close() override {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
  }

 private:
  // The whole lines of what went out count as written; a piece of a line at
  // the end is cut off again where the file allows it, so that the file ends
  // with its last whole line.
  Failure give_up(std::string_view written, const char* reason) {
    const auto whole = written.rfind('\n') == std::string_view::npos ? 0 : written.rfind('\n') + 1;
    if (whole < written.size()) (void)::ftruncate(fd_, static_cast<off_t>(whole_bytes_ + whole));
    return {static_cast<std::size_t>(std::count(written.begin(), written.end(), '\n')), reason};
  }

  int fd_;
  std::uint64_t whole_bytes_ = 0;  // bytes of whole lines written so far
};

void say(const std::string& text) { console::line(text); }

}  // namespace

std::expected<std::unique_ptr<Recorder>, std::string> Recorder::open(const std::string& path,
                                                                     Clock::time_point run_start,
                                                                     std::size_t max_queued_bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return to_sink(std::make_unique<FileSink>(fd), path, run_start, max_queued_bytes);
}

std::unique_ptr<Recorder> Recorder::to_sink(std::unique_ptr<Sink> sink, std::string name, Clock::time_point run_start,
                                            std::size_t max_queued_bytes) {
  return std::unique_ptr<Recorder>(new Recorder(std::move(sink), std::move(name), run_start, max_queued_bytes));
}

Recorder::Recorder(std::unique_ptr<Sink> sink, std::string name, Clock::time_point run_start,
                   std::size_t max_queued_bytes)
    : sink_(std::move(sink)), name_(std::move(name)), run_start_(run_start), max_queued_bytes_(max_queued_bytes) {
  writer_ = std::thread([this] { write_loop(); });
}

Recorder::~Recorder() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  writer_.join();
  const auto closed = sink_->close();
  // The user asked for the file, so a loss is said even without notes: once
  // when it began (write_loop) and here with its final count.
  if (lost_ > 0) {
    say("BENCH_RECORDS: '" + name_ + "' is missing " + std::to_string(lost_) + " of its " + std::to_string(pushed_) +
        " lines");
  } else if (!closed) {
    say("BENCH_RECORDS: closing '" + name_ + "' failed: " + closed.error() + "; its last lines may be missing");
  }
}

void Recorder::push(std::string line) {
  line += '\n';
  std::unique_lock lock(mutex_);
  // Backpressure only when the writer is far behind; a line larger than the
  // bound still goes in once the queue is empty.
  const auto fits = [&] { return queued_bytes_ == 0 || queued_bytes_ + line.size() <= max_queued_bytes_; };
  if (!fits()) {
    ++waiting_;
    changed_.wait(lock, fits);
    --waiting_;
  }
  queued_bytes_ += line.size();
  queue_.push_back(std::move(line));
  ++pushed_;
  lock.unlock();
  changed_.notify_all();
}

void Recorder::request(const PointTag& tag, std::size_t request, const records::RequestSample& sample,
                       Clock::time_point started_at) {
  push(request_line(tag, request, sample, ms_between(run_start_, started_at)));
}

void Recorder::point(const PointTag& tag, const measured::LadderPoint& point, Clock::time_point start,
                     Clock::time_point end, const Json& engine, const records::RateFigures* rate) {
  push(point_line(tag, point, ms_between(run_start_, start), ms_between(run_start_, end), engine, rate));
}

void Recorder::engine_sample(const PointTag& tag, Json members) { push(engine_sample_line(tag, std::move(members))); }

void Recorder::flush() {
  std::unique_lock lock(mutex_);
  const auto target = pushed_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return handled_ >= target; });
}

Recorder::Backlog Recorder::backlog() {
  std::lock_guard lock(mutex_);
  return {queued_bytes_, waiting_};
}

void Recorder::write_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !queue_.empty() || closing_; });
    if (queue_.empty()) break;  // closing, and everything is handled
    std::deque<std::string> batch;
    batch.swap(queue_);
    queued_bytes_ = 0;
    lock.unlock();
    changed_.notify_all();  // producers waiting for room
    // After a failure nothing more is written: the file stays a run of whole
    // lines from the start, and the rest is counted.
    const bool failed_before = failure_.has_value();
    const auto lost = failed_before ? batch.size() : write_batch(batch);
    if (!failed_before && failure_) {
      say("BENCH_RECORDS: cannot write to '" + name_ + "': " + *failure_ + "; the run goes on without further records");
    }
    lock.lock();
    handled_ += batch.size();
    lost_ += lost;
    changed_.notify_all();  // flush() waiters
  }
}

std::size_t Recorder::write_batch(const std::deque<std::string>& batch) {
  std::string chunk;
  std::size_t written = 0;   // lines of the batch that went out
  std::size_t in_chunk = 0;  // lines in `chunk`
  for (std::size_t i = 0; i < batch.size(); ++i) {
    chunk += batch[i];
    ++in_chunk;
    if (chunk.size() < kChunkBytes && i + 1 < batch.size()) continue;
    auto result = sink_->write(chunk);
    if (!result) {
      failure_ = std::move(result.error().reason);
      return batch.size() - written - std::min(result.error().lines_written, in_chunk);
    }
    written += in_chunk;
    chunk.clear();
    in_chunk = 0;
  }
  return 0;
}

}  // namespace bench::recorder
