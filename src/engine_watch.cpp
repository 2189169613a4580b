#include "engine_watch.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bench::engine_watch {

namespace asio = boost::asio;

std::chrono::milliseconds read_limit(std::chrono::milliseconds interval) {
  return std::min(interval, std::chrono::milliseconds(5000));
}

PointReads::PointReads(Fetch fetch, std::chrono::milliseconds interval, OnScrape on_scrape,
                       std::function<bool()> stopped)
    : fetch_(std::move(fetch)),
      interval_(std::max(interval, std::chrono::milliseconds(1))),
      on_scrape_(std::move(on_scrape)),
      stopped_(std::move(stopped)) {}

asio::awaitable<void> PointReads::read_once() {
  if (stopped_ && stopped_()) co_return;
  const auto sent = Clock::now();
  if (first_ == Clock::time_point{}) first_ = sent;
  auto page = co_await fetch_(read_limit(interval_));
  const auto back = Clock::now();
  on_scrape_(Scrape{sent + (back - sent) / 2, std::move(page)});
}

void PointReads::stop_ticks() {
  ticking_ = false;
  if (ticks_) ticks_->cancel();
}

asio::awaitable<void> PointReads::tick_loop() {
  if (first_ == Clock::time_point{}) first_ = Clock::now();
  while (ticking_) {
    // The next tick of the grid that starts at the first read, skipping those
    // a slow read let pass.
    const auto since = Clock::now() - first_;
    const auto next = first_ + (since / interval_ + 1) * interval_;
    ticks_->expires_at(next);
    (void)co_await ticks_->async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ticking_) co_return;
    co_await read_once();
  }
}

}  // namespace bench::engine_watch
