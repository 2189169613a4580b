#pragma once
// When the engine's metrics page is read during a point: once at the point's
// start, every interval while it runs and once at its end, one read at a
// time, on the run driver's thread. What a page says is for its taker; this
// module only fetches and times.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "records.hpp"

namespace bench::engine_watch {

using records::Clock;

// What one GET of the metrics page brought back.
struct Page {
  unsigned status = 0;
  std::string body;
};

// One GET of the metrics page, bounded by `limit`; absent when no whole answer
// came within it.
using Fetch = std::function<boost::asio::awaitable<std::optional<Page>>(std::chrono::milliseconds limit)>;

// The bound on one read: the interval, but never over 5 s, so a stuck engine
// holds neither the next read nor the point's end for long.
std::chrono::milliseconds read_limit(std::chrono::milliseconds interval);

// One read as its taker hears of it: the middle of the GET on the run's
// clock (the instant the engine's figures belong to, give or take half the
// GET), and the page when one came.
struct Scrape {
  Clock::time_point at;
  std::optional<Page> page;
};
using OnScrape = std::function<void(Scrape)>;

// The reads around one piece of work (a point's measurement). The taker hears
// of every read in order, on the executor's thread, and of none after
// `around` returns.
class PointReads {
 public:
  // `stopped`: whether the run was interrupted; then no further read starts.
  PointReads(Fetch fetch, std::chrono::milliseconds interval, OnScrape on_scrape, std::function<bool()> stopped);
  PointReads(const PointReads&) = delete;
  PointReads& operator=(const PointReads&) = delete;

  // One read, then `work` with a read every interval beside it (counted from
  // the first read; a read that overruns skips the ticks it missed), then a
  // last read once `work` ended. `work`'s result is handed back.
  template <typename T>
  boost::asio::awaitable<T> around(boost::asio::awaitable<T> work) {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await read_once();
    const auto executor = co_await boost::asio::this_coro::executor;
    ticks_ = std::make_unique<boost::asio::steady_timer>(executor);
    ticking_ = true;
    auto first = stop_ticks_after(std::move(work));
    auto beside = tick_loop();
    // Named, not a temporary: GCC 12 may destroy a temporary of a suspending
    // full expression twice.
    auto both = std::move(first) && std::move(beside);
    T out = co_await std::move(both);
    ticks_.reset();
    co_await read_once();
    co_return out;
  }

 private:
  template <typename T>
  boost::asio::awaitable<T> stop_ticks_after(boost::asio::awaitable<T> work) {
    struct Stop {
      PointReads& self;
      ~Stop() { self.stop_ticks(); }
    } stop{*this};
    co_return co_await std::move(work);
  }
  boost::asio::awaitable<void> read_once();
  boost::asio::awaitable<void> tick_loop();
  void stop_ticks();

  Fetch fetch_;
  std::chrono::milliseconds interval_;
  OnScrape on_scrape_;
  std::function<bool()> stopped_;
  Clock::time_point first_{};
  bool ticking_ = false;
  std::unique_ptr<boost::asio::steady_timer> ticks_;
};

}  // namespace bench::engine_watch
