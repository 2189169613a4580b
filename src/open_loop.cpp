#include "open_loop.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "generator_http.hpp"
#include "point_stats.hpp"

namespace bench::open_loop {

namespace asio = boost::asio;
using generator::HttpClient;
using generator::point_request;
using generator::point_result;
using generator::PreparedRequest;
using generator::RequestSource;
using generator::SampleSink;
using records::Clock;

namespace {

// The dispatcher looks at the client's cancellation at least this often.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);

double to_seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One open-loop point. The dispatcher's members are touched only on its own
// event loop; the lanes hand finished requests to the sink, and free their
// slot by posting to that loop.
struct OpenLoop {
  OpenLoop(HttpClient& c, RequestSource s, std::span<const std::chrono::nanoseconds> o, std::uint32_t cap,
           records::PointObserver* obs, asio::any_io_executor h)
      : client(c),
        source(std::move(s)),
        offsets(o),
        max_in_flight(std::max<std::uint32_t>(cap, 1)),
        observer(obs),
        home(std::move(h)),
        lane_load(c.lane_count(), 0),
        sink(o.size()) {}

  HttpClient& client;
  RequestSource source;
  std::span<const std::chrono::nanoseconds> offsets;
  std::uint32_t max_in_flight;
  records::PointObserver* observer;
  asio::any_io_executor home;  // the dispatcher's event loop
  Clock::time_point start;
  Clock::time_point end;

  // Dispatcher only.
  std::uint32_t in_flight = 0;
  std::uint32_t peak_in_flight = 0;
  std::uint32_t sent = 0;
  std::uint32_t cap_waits = 0;
  std::vector<std::uint32_t> lane_load;  // this point's requests in flight per lane
  std::size_t next_lane = 0;
  asio::steady_timer* wake = nullptr;  // set while the dispatcher waits for a slot

  // The lanes' side: where the requests end.
  SampleSink sink;

  void release(std::size_t lane) {
    --in_flight;
    --lane_load[lane];
    if (wake != nullptr) wake->cancel();
  }
};

// Hands request `index` to the lane with the fewest of this point's requests
// in flight; the dispatcher never waits for the lane itself.
void launch(const std::shared_ptr<OpenLoop>& run, std::size_t index, PreparedRequest req, Clock::time_point due) {
  OpenLoop& r = *run;
  const std::size_t lanes = r.lane_load.size();
  std::size_t lane = r.next_lane % lanes;
  for (std::size_t k = 1; k < lanes; ++k) {
    const std::size_t candidate = (r.next_lane + k) % lanes;
    if (r.lane_load[candidate] < r.lane_load[lane]) lane = candidate;
  }
  r.next_lane = lane + 1;
  ++r.lane_load[lane];
  ++r.in_flight;
  ++r.sent;
  r.peak_in_flight = std::max(r.peak_in_flight, r.in_flight);
  // The request keeps the point alive while it runs; its sample goes to the sink.
  auto request = [](std::shared_ptr<OpenLoop> run, std::size_t index, PreparedRequest req,
                    Clock::time_point due) -> asio::awaitable<void> {
    co_await point_request(run->client, index, std::move(req), run->observer, run->sink, due);
  };
  asio::co_spawn(r.client.lane(lane), request(run, index, std::move(req), due), [run, lane](const std::exception_ptr&) {
    // Whatever became of the request, its slot is freed.
    asio::post(run->home, [run, lane] { run->release(lane); });
  });
}

// Waits on the dispatcher's timer until `due`; false when the client was
// cancelled first.
asio::awaitable<bool> sleep_until(OpenLoop& r, asio::steady_timer& timer, Clock::time_point due) {
  for (;;) {
    if (r.client.cancelled()) co_return false;
    const auto now = Clock::now();
    if (now >= due) co_return true;
    timer.expires_at(std::min(due, now + kCancelPoll));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Waits until fewer than `limit` requests are in flight; false when the
// client was cancelled first (unless `through_cancel`).
asio::awaitable<bool> wait_for_slot(OpenLoop& r, asio::steady_timer& timer, std::uint32_t limit, bool through_cancel) {
  while (r.in_flight >= limit) {
    if (!through_cancel && r.client.cancelled()) co_return false;
    // A freed slot cancels the wait; the poll bounds it otherwise.
    timer.expires_after(kCancelPoll);
    r.wake = &timer;
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    r.wake = nullptr;
  }
  co_return true;
}

// The dispatcher: one timer on an event loop of its own, so a lane busy
// reading streams never delays a send's start, and the instants come from
// the point's start rather than from the previous send, so late wake-ups do
// not add up.
asio::awaitable<void> dispatch(std::shared_ptr<OpenLoop> run) {
  OpenLoop& r = *run;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  r.start = Clock::now();
  try {
    // The first bodies are built before the clock starts.
    while (r.source.room() && r.source.build_next()) {
    }
    r.start = Clock::now();
    Clock::time_point held_until = r.start;  // when the latest wait at the cap ended
    for (std::size_t i = 0; i < r.offsets.size(); ++i) {
      const auto due = r.start + std::chrono::duration_cast<Clock::duration>(r.offsets[i]);
      auto req = r.source.take(i);
      if (!req) continue;
      // Later bodies are built in the gap, while it leaves room for one more.
      while (r.source.room() && Clock::now() + r.source.slack() < due && r.source.build_next()) {
      }
      if (!co_await sleep_until(r, timer, due)) break;
      // A request waited at the cap when the cap was full at its instant: it
      // finds the cap full now, or it fell due while an earlier one waited.
      if (r.in_flight >= r.max_in_flight) {
        ++r.cap_waits;
        if (!co_await wait_for_slot(r, timer, r.max_in_flight, false)) break;
        held_until = Clock::now();
      } else if (due < held_until) {
        ++r.cap_waits;
      }
      launch(run, i, std::move(*req), due);
    }
  } catch (const std::exception&) {
    // Only the sends stop; what is in flight is still waited for below.
  }
  // Every launched request hands its slot back, also when it was cancelled.
  (void)co_await wait_for_slot(r, timer, 1, true);
  r.end = Clock::now();
}

// Runs `dispatch` on an event loop and thread of its own for one point.
class DispatchThread {
 public:
  DispatchThread() : thread_([this] { context_.run(); }) {}
  ~DispatchThread() {
    guard_.reset();
    thread_.join();
  }
  DispatchThread(const DispatchThread&) = delete;
  DispatchThread& operator=(const DispatchThread&) = delete;
  asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_{context_.get_executor()};
  std::thread thread_;
};

}  // namespace

asio::awaitable<records::PointResult> run_rate_point(HttpClient& client, const corpus::Corpus& corpus,
                                                     std::string base_url, std::string model,
                                                     std::span<const std::chrono::nanoseconds> offsets,
                                                     std::uint32_t max_in_flight, records::PointObserver* observer) {
  const auto num_prompts = static_cast<std::uint32_t>(offsets.size());
  RequestSource source(corpus, std::move(base_url), std::move(model), offsets.size());
  std::shared_ptr<OpenLoop> run;
  {
    DispatchThread home;
    run = std::make_shared<OpenLoop>(client, std::move(source), offsets, max_in_flight, observer, home.executor());
    co_await asio::co_spawn(home.executor(), dispatch(run), asio::use_awaitable);
  }
  // The dispatcher has ended and every request has handed its slot back, so
  // nothing else touches the point any more.
  const auto collected = run->sink.collect();
  const double duration_s = std::max(to_seconds(run->end - run->start), 1e-9);
  point_stats::Sends sends{run->sent, run->cap_waits, run->peak_in_flight, std::nullopt};
  if (collected.first_send && collected.last_send) {
    sends.first_to_last_s = to_seconds(*collected.last_send - *collected.first_send);
  }
  auto result = point_result(collected, num_prompts, duration_s);
  result.rate = point_stats::rate_figures(sends, collected.samples);
  co_return result;
}

}  // namespace bench::open_loop
