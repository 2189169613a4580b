#include "recorder.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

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
  return protocol::to_compact(line);
}

std::string point_line(const PointTag& tag, const ladder::LadderPoint& point, double start_ms, double end_ms) {
  Json line = tag_json(tag);
  line["event"] = "point";
  line["num_prompts"] = point.num_prompts;
  line["start_ms"] = jsonval::number_or_null(start_ms);
  line["end_ms"] = jsonval::number_or_null(end_ms);
  line["power"] = reduce::power_json(point.power);
  line["result"] = reduce::summary_json(point.summary);
  return protocol::to_compact(line);
}

std::expected<std::unique_ptr<Recorder>, std::string> Recorder::open(const std::string& path,
                                                                     Clock::time_point run_start,
                                                                     std::size_t max_queued_bytes) {
  std::FILE* file = std::fopen(path.c_str(), "we");
  if (file == nullptr) return std::unexpected(std::string(std::strerror(errno)));
  return std::unique_ptr<Recorder>(new Recorder(file, run_start, max_queued_bytes));
}

Recorder::Recorder(std::FILE* file, Clock::time_point run_start, std::size_t max_queued_bytes)
    : file_(file), run_start_(run_start), max_queued_bytes_(max_queued_bytes) {
  writer_ = std::thread([this] { write_loop(); });
}

Recorder::~Recorder() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  writer_.join();
  std::fclose(file_);
}

void Recorder::push(std::string line) {
  line += '\n';
  std::unique_lock lock(mutex_);
  // Backpressure only when the writer is far behind; a line larger than the
  // bound still goes in once the queue is empty.
  changed_.wait(lock, [&] { return queued_bytes_ == 0 || queued_bytes_ + line.size() <= max_queued_bytes_; });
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

void Recorder::point(const PointTag& tag, const ladder::LadderPoint& point, Clock::time_point start,
                     Clock::time_point end) {
  push(point_line(tag, point, ms_between(run_start_, start), ms_between(run_start_, end)));
}

void Recorder::flush() {
  std::unique_lock lock(mutex_);
  const auto target = pushed_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return written_ >= target; });
}

void Recorder::write_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !queue_.empty() || closing_; });
    if (queue_.empty() && closing_) break;
    std::deque<std::string> batch;
    batch.swap(queue_);
    queued_bytes_ = 0;
    lock.unlock();
    changed_.notify_all();  // producers waiting for room
    for (const auto& line : batch) (void)std::fwrite(line.data(), 1, line.size(), file_);
    (void)std::fflush(file_);
    lock.lock();
    written_ += batch.size();
    changed_.notify_all();  // flush() waiters
  }
}

}  // namespace bench::recorder
