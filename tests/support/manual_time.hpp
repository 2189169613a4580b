#pragma once
// Simulated time for the run monitor (power::TimeSource): it stands still
// until a test moves it, so every instant a test checks is exact.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "power.hpp"

namespace bench::testing {

using power::Clock;
using power::TimeSource;

// Simulated time: it stands still until the test moves it. advance() wakes
// every waiting alarm on its executor; an alarm completes once the time has
// reached its deadline.
class ManualTime final : public TimeSource, public std::enable_shared_from_this<ManualTime> {
 public:
  explicit ManualTime(Clock::time_point start) : now_(start) {}

  Clock::time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void advance(Clock::duration by) {
    std::vector<std::weak_ptr<Core>> wake;
    {
      std::lock_guard lock(mu_);
      now_ += by;
      wake = cores_;
    }
    for (const auto& weak : wake) {
      if (auto core = weak.lock()) {
        boost::asio::post(core->executor, [weak] {
          if (auto c = weak.lock()) c->wake.cancel();
        });
      }
    }
  }

  // The deadline an alarm is waiting for, if one is waiting.
  std::optional<Clock::time_point> waiting_for() const {
    std::lock_guard lock(mu_);
    for (const auto& weak : cores_) {
      if (auto core = weak.lock(); core && core->deadline) return core->deadline;
    }
    return std::nullopt;
  }

  std::unique_ptr<Alarm> alarm(boost::asio::any_io_executor executor) override {
    auto core = std::make_shared<Core>(std::move(executor));
    std::lock_guard lock(mu_);
    cores_.push_back(core);
    return std::make_unique<ManualAlarm>(shared_from_this(), std::move(core));
  }

 private:
  struct Core {
    explicit Core(boost::asio::any_io_executor ex)
        : executor(ex), wake(std::move(ex), boost::asio::steady_timer::time_point::max()) {}
    boost::asio::any_io_executor executor;
    boost::asio::steady_timer wake;             // never expires; cancelled to make the waiter look at the time
    bool cancelled = false;                     // on the executor only
    std::optional<Clock::time_point> deadline;  // under the source's lock
  };

  class ManualAlarm final : public Alarm {
   public:
    ManualAlarm(std::shared_ptr<ManualTime> source, std::shared_ptr<Core> core)
        : source_(std::move(source)), core_(std::move(core)) {}

    boost::asio::awaitable<bool> wait_until(Clock::time_point deadline) override {
      core_->cancelled = false;
      source_->set_deadline(*core_, deadline);
      co_await boost::asio::post(core_->executor, boost::asio::use_awaitable);  // never inline
      while (!core_->cancelled && source_->now() < deadline) {
        boost::system::error_code ec;
        co_await core_->wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      }
      source_->set_deadline(*core_, std::nullopt);
      co_return !core_->cancelled;
    }

    void cancel() override {
      core_->cancelled = true;
      core_->wake.cancel();
    }

   private:
    std::shared_ptr<ManualTime> source_;
    std::shared_ptr<Core> core_;
  };

  void set_deadline(Core& core, std::optional<Clock::time_point> deadline) {
    std::lock_guard lock(mu_);
    core.deadline = deadline;
  }

  mutable std::mutex mu_;
  Clock::time_point now_;
  std::vector<std::weak_ptr<Core>> cores_;
};

}  // namespace bench::testing
