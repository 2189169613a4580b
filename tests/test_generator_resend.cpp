// Requests whose reused connection the engine closes before answering: sent
// once more on a fresh connection, counted, and timed from the first attempt;
// and the closes that are never resent.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>

#include "generator.hpp"
#include "generator_http.hpp"
#include "support/client_rig.hpp"
#include "support/test_engine.hpp"
#include "support/test_pki.hpp"

namespace bench::generator {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using records::FailureCause;
using records::StreamEnd;
using testing::chunk;
using testing::kLastChunk;
using testing::Session;
using testing::sse_head;
using testing::TestEngine;
using testing::text_event;

// How long a script holds a reused connection before it closes it: the
// first attempt's share of a resent request's TTFT, at the least.
constexpr auto kHeld = 30ms;

std::string answer() { return sse_head() + chunk(text_event("a") + text_event("b")) + std::string(kLastChunk); }

corpus::Corpus text_corpus() {
  corpus::Corpus c;
  for (int i = 0; i < 20; ++i) c.prompts.push_back("p" + std::to_string(i));
  c.probe_prompt = "the probe";
  return c;
}

// Every request of a point, as its runner hands them out.
class Samples final : public records::PointObserver {
 public:
  void started(std::size_t) override {}
  void finished(std::size_t, const RequestSample& sample, Clock::time_point) override {
    std::lock_guard lock(mutex_);
    samples_.push_back(sample);
  }
  std::vector<RequestSample> all() {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  std::mutex mutex_;
  std::vector<RequestSample> samples_;
};

// A plain connection whose writes fail as a closed socket's do (EPIPE) once
// it has read an answer: the write path of the race, made deterministic.
class BrokenOnReuse final : public Stream {
 public:
  BrokenOnReuse(std::unique_ptr<Stream> inner, std::atomic<int>& forced) : inner_(std::move(inner)), forced_(forced) {}
  asio::awaitable<boost::system::error_code> connect(const asio::ip::tcp::endpoint& endpoint) override {
    co_return co_await inner_->connect(endpoint);
  }
  asio::awaitable<IoResult> write(std::span<const asio::const_buffer> data) override {
    if (answered_) {
      ++forced_;
      co_return IoResult{asio::error::broken_pipe, 0, std::nullopt};
    }
    co_return co_await inner_->write(data);
  }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer into) override {
    auto got = co_await inner_->read_some(into);
    if (got.bytes > 0) answered_ = true;
    co_return got;
  }
  void mark_sent() override { inner_->mark_sent(); }
  std::optional<receive_stamp::SentStamp> sent_stamp() override { return inner_->sent_stamp(); }
  void cancel() override { inner_->cancel(); }
  void close() override { inner_->close(); }
  asio::ip::tcp::socket& socket() override { return inner_->socket(); }

 private:
  std::unique_ptr<Stream> inner_;
  std::atomic<int>& forced_;
  bool answered_ = false;
};

class Resend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto dir = std::filesystem::temp_directory_path() / ("bench-resend-pki-" + std::to_string(::getpid()));
    pki_ = new testing::TestPki(testing::make_test_pki(dir));
    ::setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(pki_->dir);
    delete pki_;
  }
  static inline testing::TestPki* pki_ = nullptr;
};

// Each way an engine can close a reused connection before any byte of the
// answer: every request of a closed-loop point ends ok, the point counts each
// resend the script forced, and a resent request's TTFT includes the time
// the closed attempt was held.
TEST_F(Resend, ReusedConnectionClosedBeforeTheAnswerIsSentAgain) {
  enum class How { closes, resets, write_fails, closes_after_answering };
  struct Case {
    const char* name;
    How how;
    bool tls = false;
  };
  const Case cases[] = {
      {"closed after reading the request", How::closes},
      {"reset after reading the request", How::resets},
      {"closed after reading the request, TLS", How::closes, true},
      {"the request's write fails", How::write_fails},
      // As llama.cpp's server does: keep-alive announced, the connection
      // closed after each answer. Whether the pool's check or the resend
      // meets the close is a race; either way no request is lost.
      {"keep-alive announced, closed after each answer", How::closes_after_answering},
  };
  constexpr std::uint32_t kPrompts = 20;
  for (const auto& c : cases) {
    for (const std::uint32_t concurrency : {1u, 4u}) {
      SCOPED_TRACE(std::string(c.name) + ", c=" + std::to_string(concurrency));
      std::atomic<int> forced{0};
      testing::Script script = [&](Session& s) -> asio::awaitable<void> {
        if (c.how == How::closes_after_answering) {
          co_await s.write(
              "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5, max=100\r\n"
              "content-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n" +
              chunk(text_event("a") + text_event("b")) + std::string(kLastChunk));
          s.close();
          co_return;
        }
        if ((c.how == How::closes || c.how == How::resets) && s.sequence() > 0) {
          ++forced;
          co_await s.sleep(kHeld);
          if (c.how == How::resets) {
            s.reset();
          } else {
            s.close();
          }
          co_return;
        }
        co_await s.write(answer());
      };
      std::optional<testing::ServerTls> tls;
      if (c.tls) tls = testing::ServerTls{pki_->server_cert, pki_->server_key};
      TestEngine engine(script, tls);
      std::optional<Rig> rig;
      if (c.how == How::write_fails) {
        ClientSeam seam;
        seam.wrap_stream = [&forced](std::unique_ptr<Stream> inner) -> std::unique_ptr<Stream> {
          return std::make_unique<BrokenOnReuse>(std::move(inner), forced);
        };
        rig.emplace(WaitLimits{}, std::move(seam));
      } else {
        rig.emplace();
      }
      Samples samples;
      const auto point =
          rig->run(run_point(*rig->client, text_corpus(), engine.base_url(), "m", concurrency, kPrompts, &samples));

      EXPECT_EQ(point.summary.completed, kPrompts);
      const auto all = samples.all();
      ASSERT_EQ(all.size(), kPrompts);
      std::uint64_t counted = 0;
      for (const auto& s : all) {
        EXPECT_TRUE(s.ok) << s.cause_text;
        EXPECT_LE(s.resends, 1u);
        counted += s.resends;
        // The closed attempt's wait is part of the request's time.
        if (s.resends > 0 && (c.how == How::closes || c.how == How::resets) && s.ttft_ms) {
          EXPECT_GE(*s.ttft_ms, static_cast<double>(kHeld.count()));
        }
      }
      EXPECT_EQ(point.resends, counted);
      // Each answered request had a connection of its own or a reused one;
      // only the first request of each worker surely had a fresh one.
      if (c.how == How::closes_after_answering) {
        EXPECT_LT(point.resends, kPrompts);
        EXPECT_EQ(engine.accepted(), kPrompts);
        EXPECT_EQ(engine.requests().size(), kPrompts);
        continue;
      }
      EXPECT_EQ(point.resends, static_cast<std::uint64_t>(forced.load()));
      // A worker opens a connection of its own only when its lane has none
      // idle, so all but at most one request per worker went out on a reused one.
      if (concurrency == 1) {
        EXPECT_EQ(point.resends, kPrompts - 1);
      } else {
        EXPECT_GE(point.resends, kPrompts - concurrency);
      }
      // The engine read the closed attempts too, unless their write failed.
      const std::size_t read = kPrompts + (c.how == How::write_fails ? 0 : point.resends);
      EXPECT_EQ(engine.requests().size(), read);
    }
  }
}

// The closes that are not resent: any byte of the answer arrived, the
// connection was opened for the request, the head limit passed, or the
// request was resent once already. The first request of each case is
// answered whole (its connection goes back to the pool); the second is the
// one looked at.
TEST_F(Resend, NeverTwiceNorOnceAnswerBytesCameNorOnAFreshConnection) {
  struct Case {
    const char* name;
    // Whether this request of the engine is answered whole; else `rest` runs.
    std::function<bool(const Session&, int nth)> answers;
    testing::Script rest;
    bool ok;
    std::optional<StreamEnd> end;
    std::optional<FailureCause> cause;
    std::string words;  // the failure text holds these
    std::uint32_t resends;
    std::size_t connections;  // accepted by the engine over both requests
    WaitLimits limits = {};
  };
  const auto reused = [](const Session& s, int) { return s.sequence() == 0; };
  const std::vector<Case> cases = {
      {"part of the head, then closed", reused,
       [](Session& s) -> asio::awaitable<void> {
         co_await s.write("HTTP/1.1 200 OK\r\ncontent-ty");
         s.close();
       },
       false, std::nullopt, FailureCause::other, "partial message", 0, 1},
      {"a fresh connection closed before answering", [](const Session&, int) { return false; },
       [](Session& s) -> asio::awaitable<void> {
         s.close();
         co_return;
       },
       false, std::nullopt, FailureCause::other, "end of stream", 0, 2},
      {"closed after part of the answer", reused,
       [](Session& s) -> asio::awaitable<void> {
         co_await s.write(sse_head() + chunk(text_event("a")));
         co_await s.sleep(10ms);
         s.close();
       },
       true, StreamEnd::cut, std::nullopt, "", 0, 1},
      {"the fresh connection closed too", [](const Session&, int nth) { return nth == 0; },
       [](Session& s) -> asio::awaitable<void> {
         s.close();
         co_return;
       },
       false, std::nullopt, FailureCause::other, "end of stream", 1, 2},
      {"held past the head limit, then closed", reused,
       [](Session& s) -> asio::awaitable<void> {
         co_await s.sleep(3000ms);
         s.close();
       },
       false, std::nullopt, FailureCause::head_timeout, "no response head within 1 s", 0, 1,
       WaitLimits{1000ms, std::chrono::seconds(180)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> seen{0};
    TestEngine engine([&](Session& s) -> asio::awaitable<void> {
      if (c.answers(s, seen++)) {
        co_await s.write(answer());
        co_return;
      }
      co_await c.rest(s);
    });
    Rig rig(c.limits);
    const std::string url = engine.base_url() + "/v1/completions";
    const auto first = rig.stream(url);
    EXPECT_EQ(first.resends, 0u);
    const auto second = rig.stream(url);
    EXPECT_EQ(second.ok, c.ok) << second.cause_text;
    EXPECT_EQ(second.stream_end, c.end);
    EXPECT_EQ(second.cause, c.cause) << second.cause_text;
    EXPECT_NE(second.cause_text.find(c.words), std::string::npos) << second.cause_text;
    EXPECT_EQ(second.resends, c.resends);
    EXPECT_EQ(engine.accepted(), c.connections);
  }
}

// A reader's own connection is resent on too: the metrics page comes back
// although the engine closes the kept connection on every later GET.
TEST_F(Resend, SideReadersHeldConnection) {
  TestEngine engine([](Session& s) -> asio::awaitable<void> {
    if (s.sequence() > 0) {
      s.close();
      co_return;
    }
    co_await s.write(testing::plain_response(200, "page"));
  });
  Rig rig;
  SideReader reader(*rig.client);
  const std::string url = engine.base_url() + "/metrics";
  for (int i = 0; i < 3; ++i) {
    const auto page = rig.run(reader.get(url, 10s));
    ASSERT_TRUE(page) << "read " << i;
    EXPECT_EQ(page->body, "page");
  }
  // Each later GET met a closed connection, then went on a new one.
  EXPECT_EQ(engine.accepted(), 3u);
  EXPECT_EQ(engine.requests().size(), 5u);
}

}  // namespace
}  // namespace bench::generator
