#pragma once
// A load generator client for network tests: two I/O lanes, driven from a
// two-thread runtime, as the program runs it.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>

#include "generator.hpp"
#include "generator_http.hpp"

namespace bench::generator {

class Rig {
 public:
  explicit Rig(WaitLimits limits = {}) : Rig(limits, made_client()) {}
  // A client whose connections are made through `seam`.
  Rig(WaitLimits limits, ClientSeam seam)
      : Rig(limits, std::make_shared<HttpClient>(boost::asio::ssl::context(boost::asio::ssl::context::tls_client), 2,
                                                 std::move(seam))) {}
  ~Rig() {
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    client.reset();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    auto fut = boost::asio::co_spawn(ioc_, std::move(work), boost::asio::use_future);
    if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) throw std::runtime_error("client hung");
    return fut.get();
  }
  RequestSample stream(const std::string& url, std::optional<std::chrono::milliseconds> ftt = std::nullopt) {
    return run(stream_completion(*client, url, kBody, ftt));
  }
  std::shared_ptr<HttpClient> client;
  static inline const std::string kBody = "{\"prompt\":\"x\"}";

 private:
  Rig(WaitLimits limits, std::shared_ptr<HttpClient> made) : client(std::move(made)), guard_(ioc_.get_executor()) {
    set_wait_limits(*client, limits);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  static std::shared_ptr<HttpClient> made_client() {
    auto made = make_client(2);
    if (!made) throw std::runtime_error(made.error());
    return *made;
  }

  boost::asio::io_context ioc_{2};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace bench::generator
