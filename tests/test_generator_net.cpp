// The load generator against a scripted engine on loopback: stream shapes,
// refusals, silence, broken and hostile servers, keep-alive, TLS, the point
// runner, warm-up, probe and plain GETs.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "conn_stream.hpp"
#include "generator.hpp"
#include "generator_http.hpp"
#include "jsonval.hpp"
#include "notes.hpp"
#include "open_loop.hpp"
#include "receive_stamp.hpp"
#include "support/client_rig.hpp"
#include "support/test_engine.hpp"
#include "support/test_pki.hpp"
#include "text.hpp"

namespace bench::generator {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::chunk;
using testing::delta_event;
using testing::kLastChunk;
using testing::plain_response;
using testing::Session;
using testing::sse_head;
using testing::TestEngine;
using testing::text_event;

void expect_failed_plain(const RequestSample& s) {
  EXPECT_FALSE(s.ok);
  EXPECT_FALSE(s.ttft_ms);
  EXPECT_FALSE(s.tpot_ms);
  EXPECT_FALSE(s.e2el_ms);
  EXPECT_FALSE(s.http_status);
  EXPECT_FALSE(s.error_body);
  EXPECT_TRUE(s.itl_ms.empty());
  EXPECT_EQ(s.output_tokens, 0u);
}

double since_ms(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

TEST(Stream, ChunkedEventsSplitAndBatchedAreMeasured) {
  TestEngine engine([](Session& s) -> asio::awaitable<void> {
    co_await s.write(sse_head());
    const auto e = text_event("a");
    co_await s.write(chunk(e.substr(0, 7)));  // one event across two chunks
    co_await s.sleep(20ms);
    co_await s.write(chunk(e.substr(7) + ": keep-alive\n\nevent: x\n"));
    co_await s.sleep(20ms);
    co_await s.write(chunk(text_event("b") + text_event("") + "data: {\"choices\":[{\"text\":null}]}\n\n"));
    co_await s.sleep(20ms);
    co_await s.write(chunk(text_event("c") + "data: [DONE]\n\n"));
    co_await s.write(kLastChunk);
  });
  Rig rig;
  const auto s = rig.stream(engine.base_url() + "/pre/v1/completions");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.output_tokens, 3u);
  ASSERT_EQ(s.itl_ms.size(), 2u);
  // The gaps run from the first piece to the last.
  EXPECT_GE(s.itl_ms[0], 0.0);
  EXPECT_GE(s.itl_ms[1], 0.0);
  EXPECT_NEAR(s.itl_ms[0] + s.itl_ms[1], *s.e2el_ms - *s.ttft_ms, 1e-6);
  EXPECT_DOUBLE_EQ(*s.tpot_ms, (*s.e2el_ms - *s.ttft_ms) / 2);
  // Lower bounds the engine's sleeps guarantee: the first piece completes only
  // with the second chunk, the last comes after all three sleeps.
  EXPECT_GE(*s.ttft_ms, 20.0);
  EXPECT_GE(*s.e2el_ms, 60.0);
  EXPECT_EQ(s.stream_end, records::StreamEnd::complete);
  EXPECT_FALSE(s.http_status);
  EXPECT_FALSE(s.error_body);

  const auto reqs = engine.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/pre/v1/completions");
  EXPECT_EQ(reqs[0].content_type, "application/json");
  EXPECT_EQ(reqs[0].host, "127.0.0.1:" + std::to_string(engine.port()));
  EXPECT_EQ(reqs[0].body, Rig::kBody);
}

TEST(Stream, ContentLengthAndCloseDelimitedBodies) {
  const std::string events = delta_event("x") + delta_event("y") + "data: {\"choices\":[{\"text\":\"z\"}]}";
  TestEngine sized([&](Session& s) -> asio::awaitable<void> {
    co_await s.write(plain_response(200, events, "text/event-stream"));
  });
  TestEngine closing([&](Session& s) -> asio::awaitable<void> {
    co_await s.write("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n\r\n" + text_event("a"));
    co_await s.sleep(10ms);
    co_await s.write(text_event("b"));
    s.close();
  });
  Rig rig;
  const auto a = rig.stream(sized.base_url() + "/v1/chat/completions");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.output_tokens, 2u);  // the unterminated last line is not counted
  const auto b = rig.stream(closing.base_url() + "/v1/completions");
  EXPECT_TRUE(b.ok);
  EXPECT_EQ(b.output_tokens, 2u);
  // Neither sent "[DONE]"; both bodies ended as their framing says a body ends.
  EXPECT_EQ(a.stream_end, records::StreamEnd::complete);
  EXPECT_EQ(b.stream_end, records::StreamEnd::complete);
}

TEST(Stream, SinglePieceHasNoTpotAndNoGaps) {
  TestEngine engine([](Session& s) -> asio::awaitable<void> {
    co_await s.write(sse_head() + chunk(text_event("only")) + std::string(kLastChunk));
  });
  Rig rig;
  const auto s = rig.stream(engine.base_url() + "/v1/completions");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.output_tokens, 1u);
  EXPECT_EQ(*s.ttft_ms, *s.e2el_ms);
  EXPECT_FALSE(s.tpot_ms);
  EXPECT_TRUE(s.itl_ms.empty());
}

TEST(Stream, RefusalKeepsStatusAndFirst4096Characters) {
  // 10 000 characters, two bytes each past the first 4000: the cut is by scalars.
  std::string body = std::string(4000, 'e');
  for (int i = 0; i < 6000; ++i) body += "\xC3\xA9";
  TestEngine engine([&](Session& s) -> asio::awaitable<void> { co_await s.write(plain_response(429, body)); });
  Rig rig;
  const auto s = rig.stream(engine.base_url() + "/v1/completions");
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.http_status, 429);
  ASSERT_TRUE(s.error_body);
  EXPECT_EQ(*s.error_body, std::string(4000, 'e') + body.substr(4000, 96 * 2));
  EXPECT_FALSE(s.ttft_ms);
  EXPECT_EQ(s.output_tokens, 0u);
}

TEST(Stream, EndlessErrorBodyIsReadOnlyAsFarAsItIsKept) {
  // A refusal whose body never ends: the client keeps its first 4096
  // characters (invalid bytes replaced) and hangs up.
  std::atomic<bool> hung_up{false};
  TestEngine engine([&hung_up](Session& s) -> asio::awaitable<void> {
    co_await s.write("HTTP/1.1 500 X\r\ncontent-length: 1000000000\r\n\r\n\xff");
    const std::string block(64 * 1024, 'z');
    for (int i = 0; i < 16000; ++i) {
      if (!co_await s.write(block)) {
        hung_up = true;
        break;
      }
    }
  });
  Rig rig;
  const auto s = rig.stream(engine.base_url() + "/v1/completions");
  EXPECT_EQ(s.http_status, 500);
  ASSERT_TRUE(s.error_body);
  EXPECT_EQ(*s.error_body, "\xEF\xBF\xBD" + std::string(4095, 'z'));
  // The engine's writes start failing once the client has closed; a client
  // that read the whole gigabyte would let them all succeed. The 30 s are a
  // hang guard only.
  for (int i = 0; i < 3000 && !hung_up; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(hung_up);
}

TEST(Stream, FirstTokenLimitAppliesToEachWait) {
  // First-token timeout 500 ms: each wait before the first piece is 1 s. The
  // silent engine never sends its piece, so the wait ends; the slow one sends
  // a comment every 50 ms for 2 s, so each wait starts afresh and the first
  // piece, twice the limit after the head, is still read.
  TestEngine silent([](Session& s) -> asio::awaitable<void> {
    co_await s.write(sse_head());
    co_await s.sleep(120s);  // beyond the test's hang guard: never sent
    co_await s.write(chunk(text_event("late")) + std::string(kLastChunk));
  });
  TestEngine slow_but_in_time([](Session& s) -> asio::awaitable<void> {
    co_await s.write(sse_head());
    for (int i = 0; i < 40; ++i) {
      co_await s.sleep(50ms);
      co_await s.write(chunk(": still here\n\n"));  // restarts the wait
    }
    co_await s.write(chunk(text_event("a")) + std::string(kLastChunk));
  });
  Rig rig;
  const auto timed_out = rig.stream(silent.base_url() + "/v1/completions", 500ms);
  EXPECT_FALSE(timed_out.ok);
  EXPECT_EQ(timed_out.output_tokens, 0u);
  ASSERT_TRUE(timed_out.ttft_ms);
  EXPECT_TRUE(std::isnan(*timed_out.ttft_ms));
  EXPECT_FALSE(timed_out.http_status);

  const auto in_time = rig.stream(slow_but_in_time.base_url() + "/v1/completions", 500ms);
  EXPECT_TRUE(in_time.ok);
  EXPECT_EQ(in_time.output_tokens, 1u);
  EXPECT_GE(*in_time.ttft_ms, 2000.0);
}

TEST(Stream, SilenceAfterOutputKeepsWhatArrived) {
  // Once output flows, the 300 ms body limit applies, not the 10.5 s
  // first-token one: the piece after 2 s of silence is never read.
  TestEngine engine([](Session& s) -> asio::awaitable<void> {
    co_await s.write(sse_head() + chunk(text_event("a") + text_event("b")));
    co_await s.sleep(2000ms);
    co_await s.write(chunk(text_event("c")) + std::string(kLastChunk));
  });
  Rig rig(WaitLimits{std::chrono::seconds(180), 300ms});
  const auto s = rig.stream(engine.base_url() + "/v1/completions", 10000ms);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.output_tokens, 2u);
  EXPECT_EQ(s.itl_ms.size(), 1u);
  EXPECT_EQ(s.stream_end, records::StreamEnd::silence);
}

TEST(Stream, BrokenStreamsEndAsPartialOrFailedSamples) {
  using records::StreamEnd;
  struct Case {
    const char* name;
    testing::Script script;
    bool ok;
    std::uint32_t pieces;
    std::optional<StreamEnd> end = std::nullopt;  // a failed sample has a cause instead
  };
  const std::vector<Case> cases = {
      {"disconnect mid-stream",
       [](Session& s) -> asio::awaitable<void> {
         co_await s.write(sse_head() + chunk(text_event("a") + text_event("b")));
         co_await s.sleep(10ms);
         s.close();
       },
       true, 2, StreamEnd::cut},
      {"reset mid-chunk",
       [](Session& s) -> asio::awaitable<void> {
         co_await s.write(sse_head() + chunk(text_event("a")) + "40\r\ndata: {\"cho");
         co_await s.sleep(20ms);
         s.reset();
       },
       true, 1, StreamEnd::cut},
      {"chunk-size garbage",
       [](Session& s) -> asio::awaitable<void> {
         co_await s.write(sse_head() + chunk(text_event("a")) + "zz\r\n" + text_event("b") + "\r\n");
         co_await s.sleep(200ms);
       },
       true, 1, StreamEnd::cut},
      {"body ends before any piece",
       [](Session& s) -> asio::awaitable<void> {
         co_await s.write(sse_head() + chunk(": nothing\n\n") + std::string(kLastChunk));
       },
       false, 0},
      {"reset before the head",
       [](Session& s) -> asio::awaitable<void> {
         s.reset();
         co_return;
       },
       false, 0},
      {"garbage instead of a head",
       [](Session& s) -> asio::awaitable<void> {
         co_await s.write("SSH-2.0-OpenSSH\r\n\r\n");
         s.close();
       },
       false, 0},
  };
  Rig rig;
  for (const auto& c : cases) {
    TestEngine engine(c.script);
    const auto s = rig.stream(engine.base_url() + "/v1/completions");
    EXPECT_EQ(s.ok, c.ok) << c.name;
    EXPECT_EQ(s.output_tokens, c.pieces) << c.name;
    EXPECT_EQ(s.stream_end, c.end) << c.name;
    if (!c.ok) expect_failed_plain(s);
  }
}

TEST(Stream, EndlessLineWithoutLineFeedStaysBounded) {
  // 8 MiB without a line break, then one proper event: only that event counts.
  TestEngine engine([](Session& s) -> asio::awaitable<void> {
    co_await s.write(sse_head());
    const std::string block(64 * 1024, 'q');
    for (int i = 0; i < 128; ++i) co_await s.write(chunk(block));
    co_await s.write(chunk("\n" + text_event("a")) + std::string(kLastChunk));
  });
  Rig rig;
  const auto s = rig.stream(engine.base_url() + "/v1/completions");
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.output_tokens, 1u);
}

TEST(Stream, HeadLimitCoversSlowAndTricklingHeads) {
  // Both answers are whole after 1.5 s, beyond the 300 ms head limit. The
  // trickling head sends a line every 200 ms: the limit covers the whole head,
  // not each wait.
  TestEngine slow_head([](Session& s) -> asio::awaitable<void> {
    co_await s.sleep(1500ms);
    co_await s.write(sse_head() + chunk(text_event("a")) + std::string(kLastChunk));
  });
  TestEngine trickling_head([](Session& s) -> asio::awaitable<void> {
    const std::string head = sse_head();
    const auto status_line = head.find('\n') + 1;
    co_await s.write(head.substr(0, status_line));
    for (int i = 0; i < 8; ++i) {
      co_await s.sleep(200ms);
      if (!co_await s.write("x-pad: " + std::to_string(i) + "\r\n")) co_return;
    }
    co_await s.write(head.substr(status_line) + chunk(text_event("a")) + std::string(kLastChunk));
  });
  Rig rig(WaitLimits{300ms, std::chrono::seconds(180)});
  for (const auto* engine : {&slow_head, &trickling_head}) {
    expect_failed_plain(rig.stream(engine->base_url() + "/v1/completions", 10000ms));  // no timed-out marker
  }
}

TEST(Stream, UnreachableOrMalformedTargetsFailQuietly) {
  Rig rig;
  unsigned short closed_port = 0;
  {
    TestEngine gone([](Session&) -> asio::awaitable<void> { co_return; });
    closed_port = gone.port();
  }
  for (const std::string& url :
       {"http://127.0.0.1:" + std::to_string(closed_port) + "/v1/completions", std::string("not a url"),
        std::string("http://[::1/v1"), std::string("gopher://127.0.0.1/")}) {
    expect_failed_plain(rig.stream(url));
  }
}

// Each way a request can fail keeps a class and a text naming what happened;
// the URL's user info never shows in it.
TEST(Causes, EachFailureKeepsItsClassAndText) {
  using records::FailureCause;
  struct Case {
    const char* name;
    testing::Script script;  // null: no engine, `target` is the whole URL
    std::string target;
    FailureCause cause;
    std::string words;  // the text contains these
    WaitLimits limits = {};
    std::optional<std::chrono::milliseconds> first_token = std::nullopt;
  };
  unsigned short closed_port = 0;
  {
    TestEngine gone([](Session&) -> asio::awaitable<void> { co_return; });
    closed_port = gone.port();
  }
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port);
  const std::vector<Case> cases = {
      {"refused port", nullptr, "http://" + closed + "/v1/completions", FailureCause::connection_refused,
       "connection refused (" + closed + ")"},
      {"503 with a body",
       [](Session& s) -> asio::awaitable<void> {
         co_await s.write(plain_response(503, "engine\r\n\x1b[31moverloaded\x01" + std::string(400, 'x')));
       },
       "", FailureCause::http_status, "HTTP 503: engine [31moverloaded xxx"},
      {"401", [](Session& s) -> asio::awaitable<void> { co_await s.write(plain_response(401, "{}")); }, "",
       FailureCause::api_key_refused, "the engine wants an API key (401) \u2014 none was sent; set BENCH_API_KEY"},
      {"403", [](Session& s) -> asio::awaitable<void> { co_await s.write(plain_response(403, "no")); }, "",
       FailureCause::api_key_refused, "the engine wants an API key (403) \u2014 none was sent; set BENCH_API_KEY"},
      {"head time-out",
       [](Session& s) -> asio::awaitable<void> {
         co_await s.sleep(1500ms);
         co_await s.write(sse_head());
       },
       "", FailureCause::head_timeout, "no response head within 300 ms", WaitLimits{300ms, 300ms}},
      {"silence before the first piece",
       [](Session& s) -> asio::awaitable<void> {
         co_await s.write(sse_head() + chunk(": waiting\n\n"));
         co_await s.sleep(1500ms);
       },
       "", FailureCause::silence_timeout, "no output within 600 ms", WaitLimits{}, 100ms},
      {"reset before any piece",
       [](Session& s) -> asio::awaitable<void> {
         co_await s.write(sse_head() + chunk(": nothing yet\n\n"));
         co_await s.sleep(20ms);
         s.reset();
       },
       "", FailureCause::broken_stream, "the stream broke before any output: Connection reset by peer (127.0.0.1:"},
      {"body ends before any piece",
       [](Session& s) -> asio::awaitable<void> {
         co_await s.write(sse_head() + chunk(": nothing\n\n") + std::string(kLastChunk));
       },
       "", FailureCause::broken_stream, "the stream ended before any output"},
      {"reset before the head",
       [](Session& s) -> asio::awaitable<void> {
         s.reset();
         co_return;
       },
       "", FailureCause::broken_stream, "before the response head"},
      {"garbage instead of a head",
       [](Session& s) -> asio::awaitable<void> {
         co_await s.write("SSH-2.0-OpenSSH\r\n\r\n");
         s.close();
       },
       "", FailureCause::other, "not an HTTP response"},
      {"other scheme", nullptr, "gopher://127.0.0.1/", FailureCause::url_refused, "the scheme is not http or https"},
      {"no scheme", nullptr, "not a url", FailureCause::url_refused, "no scheme"},
      {"user info", nullptr, "http://user:s3cret@" + closed + "/v1", FailureCause::url_refused, "user info"},
      {"port 0", nullptr, "http://127.0.0.1:0/v1", FailureCause::url_refused, "port"},
      {"port too large", nullptr, "http://127.0.0.1:65536/v1", FailureCause::url_refused, "port"},
      {"space in the path", nullptr, "http://127.0.0.1/v1 x", FailureCause::url_refused, "control characters"},
      {"unclosed IPv6", nullptr, "http://[::1/v1", FailureCause::url_refused, "IPv6"},
      {"unknown name", nullptr, "http://no-such-engine.invalid/v1", FailureCause::dns, "no-such-engine.invalid"},
  };
  for (const auto& c : cases) {
    std::optional<TestEngine> engine;
    if (c.script) engine.emplace(c.script);
    const std::string url = engine ? engine->base_url() + "/v1/completions" : c.target;
    Rig rig(c.limits);
    const auto s = rig.stream(url, c.first_token);
    EXPECT_FALSE(s.ok) << c.name;
    ASSERT_TRUE(s.cause) << c.name;
    EXPECT_EQ(*s.cause, c.cause) << c.name << ": " << s.cause_text;
    EXPECT_NE(s.cause_text.find(c.words), std::string::npos) << c.name << ": " << s.cause_text;
    EXPECT_LE(s.cause_text.size(), records::kCauseTextBytes) << c.name;
    EXPECT_TRUE(text::valid_utf8(s.cause_text)) << c.name;
    EXPECT_EQ(s.cause_text.find_first_of("\r\n\x1b\x01"), std::string::npos) << c.name;
    EXPECT_EQ(s.cause_text.find("s3cret"), std::string::npos) << c.name;
  }
}

TEST(Causes, SamplesWithOutputCarryNoCause) {
  // A stream that broke after its pieces is a measured, ok sample.
  TestEngine whole([](Session& s) -> asio::awaitable<void> {
    co_await s.write(sse_head() + chunk(text_event("a")) + std::string(kLastChunk));
  });
  TestEngine broken([](Session& s) -> asio::awaitable<void> {
    co_await s.write(sse_head() + chunk(text_event("a")));
    co_await s.sleep(10ms);
    s.reset();
  });
  Rig rig;
  for (const auto* engine : {&whole, &broken}) {
    const auto s = rig.stream(engine->base_url() + "/v1/completions");
    EXPECT_TRUE(s.ok);
    EXPECT_FALSE(s.cause);
    EXPECT_TRUE(s.cause_text.empty());
  }
}

TEST(Stream, KeepAliveReusesOneConnection) {
  TestEngine engine([](Session& s) -> asio::awaitable<void> {
    co_await s.write(sse_head() + chunk(text_event("a") + text_event("b")) + std::string(kLastChunk));
  });
  TestEngine closing([](Session& s) -> asio::awaitable<void> {
    co_await s.write("HTTP/1.1 200 OK\r\nconnection: close\r\ntransfer-encoding: chunked\r\n\r\n" +
                     chunk(text_event("a")) + std::string(kLastChunk));
    s.close();
  });
  Rig rig;
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(rig.stream(engine.base_url() + "/v1/completions").ok);
    EXPECT_TRUE(rig.stream(closing.base_url() + "/v1/completions").ok);
  }
  EXPECT_EQ(engine.accepted(), 1u);
  EXPECT_EQ(closing.accepted(), 4u);
  // A refusal read to its end keeps the connection too.
  TestEngine refusing([](Session& s) -> asio::awaitable<void> { co_await s.write(plain_response(503, "later")); });
  EXPECT_EQ(rig.stream(refusing.base_url() + "/v1/completions").http_status, 503);
  EXPECT_EQ(rig.stream(refusing.base_url() + "/v1/completions").error_body, "later");
  EXPECT_EQ(refusing.accepted(), 1u);
}

TEST(Stream, IdleConnectionClosedByTheEngineIsNotReused) {
  TestEngine engine([](Session& s) -> asio::awaitable<void> {
    co_await s.write(sse_head() + chunk(text_event("a")) + std::string(kLastChunk));
    co_await s.sleep(20ms);
    s.close();  // closes after answering, without announcing it
  });
  Rig rig;
  EXPECT_TRUE(rig.stream(engine.base_url() + "/v1/completions").ok);
  // The second request goes out only once the engine has closed the first connection.
  for (int i = 0; i < 6000 && engine.closed() == 0; ++i) std::this_thread::sleep_for(10ms);  // hang guard: 60 s
  ASSERT_EQ(engine.closed(), 1u);
  EXPECT_TRUE(rig.stream(engine.base_url() + "/v1/completions").ok);
  EXPECT_EQ(engine.accepted(), 2u);
}

TEST(Stream, Ipv6Loopback) {
  std::unique_ptr<TestEngine> engine;
  try {
    engine = std::make_unique<TestEngine>(
        [](Session& s) -> asio::awaitable<void> {
          co_await s.write(sse_head() + chunk(text_event("a")) + std::string(kLastChunk));
        },
        std::nullopt, "::1");
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  Rig rig;
  EXPECT_TRUE(rig.stream(engine->base_url("::1") + "/v1/completions").ok);
  EXPECT_EQ(engine->requests().at(0).host, "[::1]:" + std::to_string(engine->port()));
}

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto dir = std::filesystem::temp_directory_path() / ("bench-gen-pki-" + std::to_string(::getpid()));
    pki_ = new testing::TestPki(testing::make_test_pki(dir));
    ::setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(pki_->dir);
    delete pki_;
  }
  static asio::awaitable<void> answer(Session& s) {
    co_await s.write(sse_head() + chunk(text_event("a") + text_event("b")) + std::string(kLastChunk));
  }
  static inline testing::TestPki* pki_ = nullptr;
};

TEST_F(Tls, TrustedThroughSslCertFileByAddressAndName) {
  TestEngine engine(answer, testing::ServerTls{pki_->server_cert, pki_->server_key});
  Rig rig;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    const auto s = rig.stream(engine.base_url(host) + "/v1/completions");
    EXPECT_TRUE(s.ok) << host;
    EXPECT_EQ(s.output_tokens, 2u) << host;
  }
  EXPECT_LE(engine.accepted(), 2u);  // keep-alive per host
}

TEST_F(Tls, UntrustedOrMisnamedCertificatesFail) {
  TestEngine rogue(answer, testing::ServerTls{pki_->rogue_cert, pki_->rogue_key});
  TestEngine misnamed(answer, testing::ServerTls{pki_->other_cert, pki_->other_key});
  Rig rig;
  expect_failed_plain(rig.stream(rogue.base_url() + "/v1/completions"));
  expect_failed_plain(rig.stream(misnamed.base_url() + "/v1/completions"));
  EXPECT_TRUE(rogue.requests().empty());
  EXPECT_TRUE(misnamed.requests().empty());
}

TEST_F(Tls, FailuresNameTheCertificateProblem) {
  using records::FailureCause;
  TestEngine rogue(answer, testing::ServerTls{pki_->rogue_cert, pki_->rogue_key});
  TestEngine misnamed(answer, testing::ServerTls{pki_->other_cert, pki_->other_key});
  TestEngine plain(answer);
  Rig rig(WaitLimits{2000ms, 2000ms});
  const struct {
    std::string url;
    FailureCause cause;
    std::string words;
  } cases[] = {
      {rogue.base_url() + "/v1/completions", FailureCause::tls_certificate,
       "TLS: certificate verify failed (self-signed certificate)"},
      {misnamed.base_url() + "/v1/completions", FailureCause::tls_certificate, "TLS: certificate verify failed (IP"},
      {misnamed.base_url("localhost") + "/v1/completions", FailureCause::tls_certificate,
       "TLS: certificate verify failed (hostname mismatch)"},
      {"https://127.0.0.1:" + std::to_string(plain.port()) + "/v1/completions", FailureCause::tls_handshake,
       "TLS handshake failed (127.0.0.1:" + std::to_string(plain.port()) + ")"},
  };
  for (const auto& c : cases) {
    const auto s = rig.stream(c.url);
    ASSERT_TRUE(s.cause) << c.url;
    EXPECT_EQ(*s.cause, c.cause) << c.url << ": " << s.cause_text;
    EXPECT_NE(s.cause_text.find(c.words), std::string::npos) << c.url << ": " << s.cause_text;
  }
}

TEST_F(Tls, PlainHttpAgainstTlsServerFails) {
  TestEngine engine(answer, testing::ServerTls{pki_->server_cert, pki_->server_key});
  Rig rig(WaitLimits{500ms, 500ms});
  expect_failed_plain(rig.stream("http://127.0.0.1:" + std::to_string(engine.port()) + "/v1/completions"));
}

// --- point runner, warm-up, probe, GET --------------------------------------

corpus::Corpus text_corpus() {
  corpus::Corpus c;
  for (int i = 0; i < 1000; ++i) c.prompts.push_back("p" + std::to_string(i));
  c.probe_prompt = "the probe";
  return c;
}

testing::Script pieces(int n, std::chrono::milliseconds gap = 0ms) {
  return [n, gap](Session& s) -> asio::awaitable<void> {
    co_await s.write(sse_head());
    for (int i = 0; i < n; ++i) {
      if (gap > 0ms) co_await s.sleep(gap);
      co_await s.write(chunk(text_event("t")));
    }
    co_await s.write(kLastChunk);
  };
}

// Plain and TLS connections read through the kernel's receive stamps: every
// read that brought a piece has one, also when TLS decrypts it after the read.
TEST_F(Tls, EveryReadCarriesTheKernelsStampPlainAndTls) {
  TestEngine plain(pieces(8, 2ms));
  TestEngine tls(pieces(8, 2ms), testing::ServerTls{pki_->server_cert, pki_->server_key});
  Rig rig;
  for (const auto* engine : {&plain, &tls}) {
    SCOPED_TRACE(engine->base_url());
    const auto point = rig.run(run_point(*rig.client, text_corpus(), engine->base_url(), "m", 2, 4));
    EXPECT_EQ(point.summary.completed, 4u);
    const auto& t = point.timing;
    EXPECT_EQ(t.pieces, 32u);
    EXPECT_EQ(t.unstamped_reads, 0u);
    EXPECT_GE(t.reads, 4u);
    // Each counted read has one piece that is not coalesced: its first.
    EXPECT_EQ(t.pieces - t.coalesced_pieces, t.reads);
    ASSERT_TRUE(t.lag_p50_ms && t.lag_p99_ms && t.lag_max_ms);
    EXPECT_GE(*t.lag_p50_ms, 0.0);
    EXPECT_LE(*t.lag_p99_ms, *t.lag_max_ms);
    // Every request's last byte was stamped as it left (under TLS, that of
    // the record carrying it), after its start.
    EXPECT_EQ(t.writes, 4u);
    EXPECT_EQ(t.unstamped_writes, 0u);
    ASSERT_TRUE(t.write_lag_p50_ms && t.write_lag_p99_ms && t.write_lag_max_ms);
    EXPECT_GE(*t.write_lag_p50_ms, 0.0);
    EXPECT_LE(*t.write_lag_p50_ms, *t.write_lag_p99_ms);
    EXPECT_LE(*t.write_lag_p99_ms, *t.write_lag_max_ms);
  }
}

// The transmit stamp a stream reports after a request is that of the
// request's own last byte, keyed by its offset: not the stamp of bytes
// written before it (an instant read between the two writes precedes it),
// also when the request leaves in many segments and write calls.
TEST(TransmitStamps, EachRequestGetsTheStampOfItsOwnLastByte) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
  TcpStream stream(ioc.get_executor());
  asio::ip::tcp::socket peer(ioc);
  struct Request {
    receive_stamp::Readings between;  // after its head, before its body
    std::optional<receive_stamp::SentStamp> sent;
  };
  std::vector<Request> requests;
  std::optional<receive_stamp::SentStamp> unmarked;
  bool done = false;
  // The peer reads everything, so a large body can leave.
  auto drain = [&]() -> asio::awaitable<void> {
    auto [accepted] = co_await acceptor.async_accept(peer, asio::as_tuple(asio::use_awaitable));
    if (accepted) co_return;
    std::vector<char> sink(1 << 16);
    for (;;) {
      auto [ec, n] = co_await peer.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  };
  auto send = [&]() -> asio::awaitable<void> {
    const auto ec = co_await stream.connect(acceptor.local_endpoint());
    EXPECT_FALSE(ec) << ec.message();
    unmarked = stream.sent_stamp();  // nothing was marked yet
    const std::string head = "POST / HTTP/1.1\r\n\r\n";
    const std::string small(100, 'a');
    const std::string large(1'000'000, 'b');
    for (const std::string* body : {&small, &large, &small}) {
      Request r;
      EXPECT_FALSE((co_await stream.write(std::array{asio::buffer(head)})).ec);
      r.between = receive_stamp::read_clocks();
      EXPECT_FALSE((co_await stream.write(std::array{asio::buffer(*body)})).ec);
      stream.mark_sent();
      // Over loopback the stamp is queued within the write; each ask looks again.
      for (int i = 0; i < 10'000 && !r.sent; ++i) {
        r.sent = stream.sent_stamp();
        if (!r.sent) co_await asio::post(ioc, asio::use_awaitable);
      }
      requests.push_back(r);
    }
    stream.close();
    done = true;
  };
  asio::co_spawn(ioc, drain(), asio::detached);
  asio::co_spawn(ioc, send(), asio::detached);
  ioc.run_for(60s);  // a hang guard
  ASSERT_TRUE(done);
  EXPECT_FALSE(unmarked);
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = requests[i];
    ASSERT_TRUE(r.sent);
    // Stamped after the head was written, and before it was taken.
    EXPECT_GE(r.sent->stamp, r.between.wall);
    EXPECT_LE(r.sent->stamp, r.sent->read_at.wall);
    if (i > 0) {
      EXPECT_GT(r.sent->stamp, requests[i - 1].sent->stamp);
    }
  }
}

// A connection whose reads are scripted: what each read returns and whether
// it carries a stamp, with the stamps placed on the wall clock when the first
// read comes (after 20 ms, so every stamp lies after the request's start).
class ScriptedStream final : public Stream {
 public:
  struct Read {
    std::string bytes;
    std::optional<std::chrono::milliseconds> stamp;  // before the first read's wall clock
  };
  ScriptedStream(const asio::any_io_executor& ex, std::vector<Read> reads)
      : socket_(ex), timer_(ex), reads_(std::move(reads)) {}
  asio::awaitable<boost::system::error_code> connect(const asio::ip::tcp::endpoint&) override {
    co_return boost::system::error_code{};
  }
  asio::awaitable<IoResult> write(std::span<const asio::const_buffer> data) override {
    co_return IoResult{{}, asio::buffer_size(data), std::nullopt};
  }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer into) override {
    if (next_ == 0) {
      timer_.expires_after(20ms);
      co_await timer_.async_wait(asio::use_awaitable);
      wall0_ = receive_stamp::read_clocks().wall;
    }
    if (next_ >= reads_.size()) co_return IoResult{asio::error::eof, 0, std::nullopt};
    const auto& r = reads_[next_++];
    const auto n = asio::buffer_copy(into, asio::buffer(r.bytes));
    std::optional<receive_stamp::WallTime> stamp;
    if (r.stamp) stamp = wall0_ - *r.stamp;
    co_return IoResult{{}, n, stamp};
  }
  // No socket under it: its writes come without a transmit stamp.
  void mark_sent() override {}
  std::optional<receive_stamp::SentStamp> sent_stamp() override { return std::nullopt; }
  void cancel() override {}
  void close() override {}
  asio::ip::tcp::socket& socket() override { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  std::vector<Read> reads_;
  std::size_t next_ = 0;
  receive_stamp::WallTime wall0_{0};
};

// The stamps a stream's reads carry decide its pieces' times: body bytes that
// came with the head carry the head read's stamp, pieces read together share
// one, a read without a stamp is timed when processed and counted, and no
// arrival ever precedes the one before it.
TEST(ReadStamps, PiecesTakeTheirReadsStampOrTheProcessingInstantWithout) {
  const std::vector<ScriptedStream::Read> reads = {
      {sse_head() + chunk(text_event("a")), 15ms},
      {chunk(text_event("b") + text_event("c")), 12ms},
      {chunk(text_event("d")), std::nullopt},
      {chunk(text_event("e")) + std::string(kLastChunk), 11ms},  // stamped before d was processed
  };
  ClientSeam seam;
  seam.plain_stream = [&](const asio::any_io_executor& ex) { return std::make_unique<ScriptedStream>(ex, reads); };
  asio::ssl::context tls(asio::ssl::context::tls_client);
  auto client = std::make_shared<HttpClient>(std::move(tls), 1, seam);
  struct Keep final : records::PointObserver {
    void started(std::size_t) override {}
    void finished(std::size_t, const RequestSample& s, Clock::time_point) override { sample = s; }
    RequestSample sample;
  } keep;
  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  // The corpus outlives the point: the coroutine reads it on the runner's thread.
  const auto corpus = text_corpus();
  auto fut = asio::co_spawn(ioc, run_point(*client, corpus, "http://127.0.0.1:9", "m", 1, 1, &keep), asio::use_future);
  const bool ready = fut.wait_for(60s) == std::future_status::ready;  // a hang guard
  guard.reset();
  ioc.stop();
  runner.join();
  ASSERT_TRUE(ready);
  const auto point = fut.get();
  const auto& s = keep.sample;
  ASSERT_TRUE(s.ok) << s.cause_text;
  ASSERT_EQ(s.itl_ms.size(), 4u);
  EXPECT_NEAR(s.itl_ms[0], 3.0, 0.05);  // a -> b: the stamps' spacing
  EXPECT_EQ(s.itl_ms[1], 0.0);          // b and c: one read
  EXPECT_GE(s.itl_ms[2], 12.0);         // d: processed at least 12 ms after c's stamp
  EXPECT_EQ(s.itl_ms[3], 0.0);          // e's stamp is older than d's instant
  EXPECT_GE(*s.ttft_ms, 5.0 - 0.05);    // a arrived 15 ms before the first read, 20 ms or more after the start

  const auto& t = point.timing;
  EXPECT_EQ(t.reads, 4u);
  EXPECT_EQ(t.unstamped_reads, 1u);
  EXPECT_EQ(t.pieces, 5u);
  EXPECT_EQ(t.coalesced_pieces, 1u);
  ASSERT_TRUE(t.lag_max_ms);
  EXPECT_GE(*t.lag_max_ms, 15.0 * 0.99);
  // No transmit stamp under this stream: the write is counted, its lag left absent.
  EXPECT_FALSE(s.write_lag_ms);
  EXPECT_EQ(t.writes, 1u);
  EXPECT_EQ(t.unstamped_writes, 1u);
  EXPECT_FALSE(t.write_lag_p50_ms || t.write_lag_p99_ms || t.write_lag_max_ms);
}

TEST(RunPoint, ClosedLoopSendsEveryPromptOnceWithBoundedConcurrency) {
  TestEngine engine(pieces(3, 2ms));
  auto corpus = text_corpus();
  corpus.output_lens = std::vector<std::uint32_t>{5, 6, 7};
  Rig rig;
  const auto m = rig.run(run_point(*rig.client, corpus, engine.base_url(), "m", 4, 1003)).summary;
  EXPECT_EQ(m.completed, 1003u);
  EXPECT_EQ(m.num_prompts, 1003u);
  EXPECT_EQ(m.total_output_tokens, 3009u);
  EXPECT_EQ(engine.max_in_flight(), 4u);
  EXPECT_LE(engine.accepted(), 4u);  // each worker keeps its connection
  // The next point's workers find those connections, whatever lane they wait on.
  const auto again = rig.run(run_point(*rig.client, corpus, engine.base_url(), "m", 4, 8)).summary;
  EXPECT_EQ(again.completed, 8u);
  EXPECT_LE(engine.accepted(), 4u);
  std::map<std::string, int> seen;
  const auto requests = engine.requests();
  for (std::size_t i = 0; i < 1003; ++i) {
    const auto body = Json::parse(requests.at(i).body);
    ++seen[body["prompt"].get<std::string>() + "/" + std::to_string(body["max_tokens"].get<unsigned>())];
  }
  // Conversations wrap at 1000 and lengths at their own count: request i
  // carries conversation i mod 1000 and length i mod 3.
  EXPECT_EQ(seen.size(), 1003u);
  for (const char* key : {"p0/5", "p1/6", "p2/7", "p3/5", "p999/5", "p0/6", "p1/7", "p2/5"}) {
    EXPECT_EQ(seen[key], 1) << key;
  }
}

TEST(RunPoint, EdgeSizesAndFailures) {
  TestEngine engine(pieces(2));
  const auto corpus = text_corpus();
  Rig rig;
  const auto none = rig.run(run_point(*rig.client, corpus, engine.base_url(), "m", 8, 0)).summary;
  EXPECT_EQ(none.completed, 0u);
  EXPECT_TRUE(engine.requests().empty());

  const auto single = rig.run(run_point(*rig.client, corpus, engine.base_url(), "m", 0, 3)).summary;
  EXPECT_EQ(single.completed, 3u);
  EXPECT_EQ(engine.max_in_flight(), 1u);
  // Nominal output length of the balanced profile.
  EXPECT_EQ(Json::parse(engine.requests().at(0).body)["max_tokens"], 256u);

  const auto surplus = rig.run(run_point(*rig.client, corpus, engine.base_url(), "m", 50, 2)).summary;
  EXPECT_EQ(surplus.completed, 2u);
  EXPECT_EQ(engine.requests().size(), 5u);

  const auto down = rig.run(run_point(*rig.client, corpus, "http://127.0.0.1:1", "m", 2, 5));
  EXPECT_EQ(down.summary.completed, 0u);
  EXPECT_EQ(down.summary.num_prompts, 5u);
  EXPECT_FALSE(down.summary.mean_ttft_ms.has_value());
  records::FailureBreakdown refused;
  refused.causes = {{records::FailureCause::connection_refused, "connection refused (127.0.0.1:1)", 5}};
  EXPECT_EQ(down.failures, refused);
  // Every request ok: no cause, though the two-piece answers ended short of what they asked.
  const auto fine = rig.run(run_point(*rig.client, corpus, engine.base_url(), "m", 2, 2)).failures;
  EXPECT_TRUE(fine.causes.empty());
  EXPECT_EQ(fine.cut.count + fine.silent.count, 0u);
  EXPECT_EQ(fine.ended_early.count, 2u);
}

// Streams cut after their pieces count as completed, and the point says how
// short they fell of what each asked for.
TEST(RunPoint, StreamsCutShortAreCountedWithWhatTheyAsked) {
  TestEngine engine([](Session& s) -> asio::awaitable<void> {
    co_await s.write(sse_head() + chunk(text_event("a") + text_event("b")));
    co_await s.sleep(5ms);
    s.reset();
  });
  auto corpus = text_corpus();
  corpus.output_lens = std::vector<std::uint32_t>{5, 7};
  Rig rig;
  const auto point = rig.run(run_point(*rig.client, corpus, engine.base_url(), "m", 2, 4));
  EXPECT_EQ(point.summary.completed, 4u);
  EXPECT_TRUE(point.failures.causes.empty());
  records::ShortStreams cut;
  for (const std::uint32_t asked : {5u, 7u, 5u, 7u}) cut.add(2, asked);
  EXPECT_EQ(point.failures.cut, cut);
  EXPECT_EQ(point.failures.silent, records::ShortStreams{});
  EXPECT_EQ(notes::failure_lines(point.failures),
            (std::vector<std::string>{"4 streams cut short (about 2 of 6 tokens on average)"}));
}

// An engine that gives up mid-answer and says so inside its 200 stream (as
// llama.cpp does): the pieces before it count, the stream end says `error`
// and the notes quote the engine; one that does so before any piece fails
// the request with its message.
TEST(RunPoint, AnErrorTheEngineSendsInsideTheStreamIsNamed) {
  const std::string error_event =
      "data: {\"error\":{\"code\":500,\"message\":\"model output does not match\\nthe format\","
      "\"type\":\"server_error\"}}\n\n";
  TestEngine engine([&](Session& s) -> asio::awaitable<void> {
    // Built before the write: GCC 12 may destroy temporaries of a suspending expression twice.
    const bool early = Json::parse(s.request().body)["max_tokens"].get<unsigned>() == 7;
    std::string events = early ? std::string() : text_event("a") + text_event("b");
    events += error_event;
    std::string answer = sse_head() + chunk(events);
    answer += kLastChunk;
    co_await s.write(answer);
  });
  auto corpus = text_corpus();
  corpus.output_lens = std::vector<std::uint32_t>{5, 7};
  Rig rig;
  const auto point = rig.run(run_point(*rig.client, corpus, engine.base_url(), "m", 2, 4));
  EXPECT_EQ(point.summary.completed, 2u);
  EXPECT_EQ(point.summary.total_output_tokens, 4u);
  records::ShortStreams errored;
  errored.add(2, 5);
  errored.add(2, 5);
  EXPECT_EQ(point.failures.engine_error, errored);
  EXPECT_EQ(point.failures.ended_early, records::ShortStreams{});
  EXPECT_EQ(notes::failure_lines(point.failures),
            (std::vector<std::string>{"2 \u00d7 the engine sent an error before any output: model output does not "
                                      "match the format",
                                      "2 streams ended by an error the engine sent (about 2 of 5 tokens): model "
                                      "output does not match the format"}));
}

TEST(RunPoint, RunningOutOfDescriptorsFailsRequestsNotTheProcess) {
  TestEngine engine(pieces(2, 20ms));
  // The engine shares the limit: connections it can no longer accept wait
  // for a head that never comes, so the head limit is short here.
  Rig rig(WaitLimits{500ms, 500ms});
  const auto corpus = text_corpus();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Room for a few sockets only: most of the 64 workers cannot connect.
  int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(probe) + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const auto point = rig.run(run_point(*rig.client, corpus, engine.base_url(), "m", 64, 64));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  const auto& m = point.summary;
  EXPECT_EQ(m.num_prompts, 64u);
  EXPECT_LT(m.completed, 64u);
  // The operator learns why: requests that got no socket say so.
  std::string shown;
  for (const auto& line : notes::failure_lines(point.failures)) shown += line + "\n";
  const auto& causes = point.failures.causes;
  const auto no_socket = std::find_if(causes.begin(), causes.end(), [](const records::FailureCount& c) {
    return c.cause == records::FailureCause::descriptors_exhausted;
  });
  ASSERT_NE(no_socket, causes.end()) << shown;
  EXPECT_TRUE(no_socket->text.starts_with("no socket: ")) << shown;
}

TEST(RunPoint, FailedImageBuildsSendNothing) {
  auto corpus = text_corpus();
  corpus.image = suite::v2::ImageSpec{1, 0xFFFFFFFFu, 0xFFFFFFFFu};  // too large to encode
  TestEngine engine(pieces(1));
  Rig rig;
  const auto m = rig.run(run_point(*rig.client, corpus, engine.base_url(), "m", 2, 3)).summary;
  EXPECT_EQ(m.completed, 0u);
  EXPECT_EQ(m.num_prompts, 3u);
  EXPECT_TRUE(engine.requests().empty());
}

TEST(Warmup, FiveSequentialRequestsThatWaitOnlyForTheHead) {
  // Answers the head, then stays silent for longer than the test allows.
  TestEngine engine([](Session& s) -> asio::awaitable<void> {
    co_await s.write(sse_head());
    co_await s.sleep(30000ms);
  });
  Rig rig;
  const auto corpus = text_corpus();
  const auto t0 = std::chrono::steady_clock::now();
  rig.run(warmup(*rig.client, corpus, engine.base_url(), "m"));
  // Hang guard: a warm-up that read the body would wait out the engine's 30 s.
  EXPECT_LT(since_ms(t0), 5000.0);
  const auto reqs = engine.requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    const auto body = Json::parse(reqs[i].body);
    EXPECT_EQ(body["prompt"], "Warmup request " + std::to_string(i) + ".");
    EXPECT_EQ(body["max_tokens"], 32u);
  }
  EXPECT_EQ(engine.accepted(), 5u);  // each head-only exchange closes its connection
  // An engine that is down costs nothing and raises nothing.
  rig.run(warmup(*rig.client, corpus, "http://127.0.0.1:1", "m"));
}

TEST(Probe, ClassifiesEveryOutcome) {
  Rig rig;
  auto text = text_corpus();
  auto vision = text_corpus();
  vision.image = suite::v2::ImageSpec{1, 8, 8};
  auto probe = [&](const TestEngine& e, const corpus::Corpus& c, double cap = 10000.0) {
    return rig.run(run_probe(*rig.client, e.base_url(), "m", c, cap, 32));
  };

  TestEngine six(pieces(6, 2ms));
  const auto r6 = probe(six, text);
  ASSERT_TRUE(r6 && *r6);
  EXPECT_EQ((*r6)->output_tokens, 6u);
  EXPECT_TRUE((*r6)->itl_ms);
  EXPECT_FALSE((*r6)->timed_out);
  EXPECT_EQ(Json::parse(six.requests().at(0).body)["prompt"], "the probe");

  TestEngine five(pieces(5));
  const auto r5 = probe(five, text);
  ASSERT_TRUE(r5 && *r5);
  EXPECT_FALSE((*r5)->itl_ms);

  TestEngine refuse_422([](Session& s) -> asio::awaitable<void> {
    co_await s.write(plain_response(422, "  Model does not support Image input\n"));
  });
  const auto unavailable = probe(refuse_422, vision);
  ASSERT_TRUE(unavailable && *unavailable);
  EXPECT_EQ(**unavailable, (ProbeResult{std::nullopt, std::nullopt, 0, false, true}));
  EXPECT_EQ(vision.image_cursor.peek(), 1u);
  const auto refused_text = probe(refuse_422, text);
  ASSERT_FALSE(refused_text);
  EXPECT_EQ(refused_text.error().message(),
            "engine produced no measurable response: probe request failed with HTTP 422: Model does not support "
            "Image input");

  TestEngine not_found([](Session& s) -> asio::awaitable<void> { co_await s.write(plain_response(404, "")); });
  const auto nf = probe(not_found, text);
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().payload, "probe request failed with HTTP 404: ");

  TestEngine silent([](Session& s) -> asio::awaitable<void> {
    co_await s.write(sse_head());
    co_await s.sleep(3000ms);
  });
  const auto to = probe(silent, text, 200.9);
  ASSERT_TRUE(to && *to);
  EXPECT_TRUE((*to)->timed_out);
  EXPECT_EQ((*to)->ttft_ms, 200.9);  // the cap as passed, not the rounded wait

  TestEngine empty([](Session& s) -> asio::awaitable<void> { co_await s.write(sse_head() + std::string(kLastChunk)); });
  const auto nothing = probe(empty, text);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  // A probe whose images cannot be built sends nothing and reports nothing.
  auto broken = text_corpus();
  broken.image = suite::v2::ImageSpec{1, 0xFFFFFFFFu, 0xFFFFFFFFu};
  const auto unbuilt = probe(empty, broken);
  ASSERT_TRUE(unbuilt);
  EXPECT_FALSE(*unbuilt);
  EXPECT_EQ(empty.requests().size(), 1u);
}

TEST(Cancel, EndsARunningPointAndEveryLaterRequest) {
  // The first four requests are answered at once; the later ones stream one
  // token per 50 ms for a minute.
  std::atomic<int> answered{0};
  TestEngine engine([&answered](Session& s) -> asio::awaitable<void> {
    const bool quick = answered.fetch_add(1) < 4;
    co_await s.write(sse_head());
    for (int i = 0; i < (quick ? 3 : 1200); ++i) {
      if (!quick) co_await s.sleep(50ms);
      if (!co_await s.write(chunk(text_event("t")))) co_return;
    }
    co_await s.write(kLastChunk);
  });
  Rig rig;
  const auto corpus = text_corpus();
  // Cancels from another thread once both workers are inside slow streams.
  std::thread canceller([&] {
    for (int i = 0; i < 2000 && engine.requests().size() < 6; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);
    cancel(*rig.client);
  });
  const auto t0 = std::chrono::steady_clock::now();
  const auto m = rig.run(run_point(*rig.client, corpus, engine.base_url(), "m", 2, 50)).summary;
  canceller.join();
  // Hang guard: without the cancellation the slow streams run for a minute.
  EXPECT_LT(since_ms(t0), 10000.0);
  // The quick requests stay; the two cut short, tokens received or not, are failed.
  EXPECT_EQ(m.completed, 4u);
  EXPECT_EQ(m.total_output_tokens, 12u);
  EXPECT_EQ(m.num_prompts, 50u);
  EXPECT_EQ(engine.requests().size(), 6u);  // no prompt taken after the cancellation
  EXPECT_TRUE(cancelled(*rig.client));

  // Every later request fails at once without reaching the engine.
  expect_failed_plain(rig.stream(engine.base_url() + "/v1/completions"));
  EXPECT_FALSE(rig.run(http_get(*rig.client, engine.base_url() + "/metrics")));
  rig.run(warmup(*rig.client, corpus, engine.base_url(), "m"));
  const auto probe = rig.run(run_probe(*rig.client, engine.base_url(), "m", corpus, 10000.0, 32));
  ASSERT_TRUE(probe);
  EXPECT_FALSE(*probe);
  EXPECT_EQ(engine.requests().size(), 6u);
}

TEST(Cancel, ReachesConnectsAndSilentHeads) {
  // An engine that accepts and never answers: the exchange waits on the response head.
  TestEngine silent([](Session& s) -> asio::awaitable<void> { co_await s.sleep(30000ms); });
  Rig rig;
  std::thread canceller([&] {
    for (int i = 0; i < 2000 && silent.accepted() < 4; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    cancel(*rig.client);
  });
  const auto t0 = std::chrono::steady_clock::now();
  const auto m = rig.run(run_point(*rig.client, text_corpus(), silent.base_url(), "m", 4, 8)).summary;
  canceller.join();
  EXPECT_LT(since_ms(t0), 10000.0);  // the head limit is 180 s
  EXPECT_EQ(m.completed, 0u);
  EXPECT_EQ(silent.accepted(), 4u);
}

// --- open-loop runner ---------------------------------------------------------

// What the rate point's observer heard of each request.
class SendLog final : public records::PointObserver {
 public:
  struct Entry {
    bool started = false;
    bool finished = false;
    Clock::time_point sent;
    RequestSample sample;
  };
  explicit SendLog(std::size_t n) : entries_(n) {}
  void started(std::size_t index) override {
    std::lock_guard lock(mutex_);
    entries_.at(index).started = true;
  }
  void finished(std::size_t index, const RequestSample& sample, Clock::time_point started_at) override {
    std::lock_guard lock(mutex_);
    auto& e = entries_.at(index);
    e.finished = true;
    e.sent = started_at;
    e.sample = sample;
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

double as_ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(RatePoint, EachRequestLeavesAtItsInstantWithItsPrompt) {
  TestEngine engine(pieces(3, 1ms));
  corpus::Corpus corpus = text_corpus();
  corpus.prompts.resize(4);  // the schedule outlasts the corpus: prompts start again
  corpus.output_lens = std::vector<std::uint32_t>{5, 6, 7};
  // Gaps that differ, so a schedule taken from the previous send, or shifted
  // by one, shows.
  const std::vector<std::chrono::nanoseconds> offsets = {0ms, 5ms, 40ms, 41ms, 90ms, 150ms, 151ms, 152ms, 230ms, 300ms};
  SendLog log(offsets.size());
  Rig rig;
  const auto t0 = Clock::now();
  const auto point = rig.run(open_loop::run_rate_point(*rig.client, corpus, engine.base_url(), "m", offsets, 64, &log));
  // The point lasts at least its schedule.
  EXPECT_GE(since_ms(t0), 300.0);
  EXPECT_EQ(point.summary.completed, 10u);
  EXPECT_EQ(point.summary.num_prompts, 10u);
  ASSERT_TRUE(point.rate);
  EXPECT_EQ(point.rate->sent, 10u);
  EXPECT_EQ(point.rate->cap_waits, 0u);
  EXPECT_GE(point.rate->peak_in_flight, 1u);
  ASSERT_TRUE(point.rate->achieved_rate);
  EXPECT_GT(*point.rate->achieved_rate, 0.0);
  ASSERT_TRUE(point.rate->schedule_lag_p99_ms);
  EXPECT_GE(*point.rate->schedule_lag_p99_ms, 0.0);

  const auto entries = log.entries();
  ASSERT_TRUE(entries[0].finished);
  const auto& first = entries[0];
  const auto scheduled_0 = first.sent - std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double, std::milli>(*first.sample.send_lag_ms));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    ASSERT_TRUE(e.started && e.finished) << i;
    ASSERT_TRUE(e.sample.ok) << i;
    ASSERT_TRUE(e.sample.send_lag_ms) << i;
    // Never before its instant; and every instant counts from the point's
    // start: the sends less their lags lie exactly the schedule's gaps apart.
    EXPECT_GE(*e.sample.send_lag_ms, 0.0) << i;
    const double scheduled_ms = as_ms(e.sent - scheduled_0) - *e.sample.send_lag_ms;
    EXPECT_NEAR(scheduled_ms, as_ms(offsets[i]), 0.01) << i;
    // Latency from the schedule is latency from the send plus the lag.
    ASSERT_TRUE(e.sample.ttft_send_ms && e.sample.e2el_send_ms) << i;
    EXPECT_NEAR(*e.sample.ttft_ms, *e.sample.ttft_send_ms + *e.sample.send_lag_ms, 1e-9) << i;
    EXPECT_NEAR(*e.sample.e2el_ms, *e.sample.e2el_send_ms + *e.sample.send_lag_ms, 1e-9) << i;
  }
  // Request i carries conversation i mod 4 and length i mod 3.
  std::map<std::string, int> seen;
  for (const auto& r : engine.requests()) {
    const auto body = Json::parse(r.body);
    ++seen[body["prompt"].get<std::string>() + "/" + std::to_string(body["max_tokens"].get<unsigned>())];
  }
  const std::map<std::string, int> want = {{"p0/5", 1}, {"p1/6", 1}, {"p2/7", 1}, {"p3/5", 1}, {"p0/6", 1},
                                           {"p1/7", 1}, {"p2/5", 1}, {"p3/6", 1}, {"p0/7", 1}, {"p1/5", 1}};
  EXPECT_EQ(seen, want);
}

// An engine that holds every answer 100 ms. With room for two, six requests
// due at once go out two by two: the later ones wait for a slot, the waits
// are counted, and their latency from the schedule carries the wait their
// latency from the send hides.
TEST(RatePoint, TheCapHoldsRequestsBackAndTheirWaitCountsInTheirLatency) {
  TestEngine engine([](Session& s) -> asio::awaitable<void> {
    co_await s.write(sse_head());
    co_await s.sleep(100ms);
    co_await s.write(chunk(text_event("a") + text_event("b")) + std::string(kLastChunk));
  });
  const std::vector<std::chrono::nanoseconds> offsets(6, 0ms);
  SendLog log(offsets.size());
  Rig rig;
  const auto point =
      rig.run(open_loop::run_rate_point(*rig.client, text_corpus(), engine.base_url(), "m", offsets, 2, &log));
  EXPECT_EQ(point.summary.completed, 6u);
  EXPECT_EQ(engine.max_in_flight(), 2u);
  ASSERT_TRUE(point.rate);
  EXPECT_EQ(point.rate->sent, 6u);
  EXPECT_EQ(point.rate->cap_waits, 4u);
  EXPECT_EQ(point.rate->peak_in_flight, 2u);
  // The third pair waited for two answers of 100 ms each before it was sent,
  // then took 100 ms itself.
  ASSERT_TRUE(point.rate->schedule_lag_p99_ms);
  EXPECT_GE(*point.rate->schedule_lag_p99_ms, 200.0);
  ASSERT_TRUE(point.summary.p99_ttft_ms);
  EXPECT_GE(*point.summary.p99_ttft_ms, 300.0);
  // Lower bounds only: a slow machine lengthens every wait.
  int waited = 0;
  int waited_twice = 0;
  for (const auto& e : log.entries()) {
    ASSERT_TRUE(e.sample.ok);
    EXPECT_GE(*e.sample.ttft_send_ms, 100.0);
    if (*e.sample.send_lag_ms >= 100.0) ++waited;
    if (*e.sample.send_lag_ms >= 200.0) ++waited_twice;
  }
  EXPECT_GE(waited, 4);
  EXPECT_GE(waited_twice, 2);
}

TEST(RatePoint, NothingToSendEndsAtOnce) {
  TestEngine engine(pieces(1));
  Rig rig;
  const auto t0 = Clock::now();
  const auto none = rig.run(open_loop::run_rate_point(*rig.client, text_corpus(), engine.base_url(), "m", {}, 4));
  EXPECT_EQ(none.summary.completed, 0u);
  ASSERT_TRUE(none.rate);
  EXPECT_EQ(none.rate->sent, 0u);
  EXPECT_FALSE(none.rate->achieved_rate);
  EXPECT_FALSE(none.rate->schedule_lag_p99_ms);
  // Requests that cannot be built are dropped without waiting for their instants.
  auto images = text_corpus();
  images.image = suite::v2::ImageSpec{1, 0xFFFFFFFFu, 0xFFFFFFFFu};  // too large to encode
  const std::vector<std::chrono::nanoseconds> far = {0ms, 30s, 60s};
  const auto unbuilt = rig.run(open_loop::run_rate_point(*rig.client, images, engine.base_url(), "m", far, 4));
  EXPECT_EQ(unbuilt.summary.num_prompts, 3u);
  EXPECT_EQ(unbuilt.rate->sent, 0u);
  auto empty = text_corpus();
  empty.prompts.clear();
  EXPECT_EQ(rig.run(open_loop::run_rate_point(*rig.client, empty, engine.base_url(), "m", far, 4)).rate->sent, 0u);
  EXPECT_LT(since_ms(t0), 20000.0);  // hang guard: the schedules reach 60 s
  EXPECT_TRUE(engine.requests().empty());
}

// More requests than the bodies built ahead of the sends (4096): every one is
// sent once with its own conversation and length.
TEST(RatePoint, LongPointsBuildTheirBodiesAsTheyGo) {
  TestEngine engine(pieces(1));
  auto corpus = text_corpus();
  corpus.output_lens = std::vector<std::uint32_t>{5, 6, 7};
  const std::size_t n = 4500;
  Rig rig;
  const auto point = rig.run(open_loop::run_rate_point(*rig.client, corpus, engine.base_url(), "m",
                                                       std::vector<std::chrono::nanoseconds>(n, 0ms), 16));
  EXPECT_EQ(point.summary.completed, n);
  EXPECT_EQ(point.rate->sent, n);
  EXPECT_EQ(point.rate->peak_in_flight, 16u);
  EXPECT_LE(engine.max_in_flight(), 16u);
  std::map<std::string, int> want;
  for (std::size_t i = 0; i < n; ++i) ++want["p" + std::to_string(i % 1000) + "/" + std::to_string(5 + i % 3)];
  std::map<std::string, int> seen;
  for (const auto& r : engine.requests()) {
    const auto body = Json::parse(r.body);
    ++seen[body["prompt"].get<std::string>() + "/" + std::to_string(body["max_tokens"].get<unsigned>())];
  }
  EXPECT_EQ(seen, want);
  // A cap of 0 still lets one request through at a time.
  const auto single = rig.run(open_loop::run_rate_point(*rig.client, corpus, engine.base_url(), "m",
                                                        std::vector<std::chrono::nanoseconds>(3, 0ms), 0));
  EXPECT_EQ(single.summary.completed, 3u);
  EXPECT_EQ(single.rate->peak_in_flight, 1u);
  EXPECT_EQ(single.rate->cap_waits, 2u);
}

TEST(RatePoint, CancellationEndsThePointAndItsLaterSends) {
  // Every answer sends its head, then nothing for a minute: the cancellation
  // always comes before a first piece, however slow the machine.
  TestEngine engine([](Session& s) -> asio::awaitable<void> {
    co_await s.write(sse_head());
    co_await s.sleep(60s);
    for (int i = 0; i < 1200; ++i) {
      co_await s.sleep(50ms);
      if (!co_await s.write(chunk(text_event("t")))) co_return;
    }
    co_await s.write(kLastChunk);
  });
  Rig rig;
  // Three requests at once, then one a minute later: the dispatcher is
  // waiting for that instant when the cancellation comes.
  const std::vector<std::chrono::nanoseconds> offsets = {0ms, 0ms, 0ms, 60s};
  std::thread canceller([&] {
    for (int i = 0; i < 2000 && engine.requests().size() < 3; ++i) std::this_thread::sleep_for(5ms);
    cancel(*rig.client);
  });
  const auto t0 = Clock::now();
  const auto point = rig.run(open_loop::run_rate_point(*rig.client, text_corpus(), engine.base_url(), "m", offsets, 8));
  canceller.join();
  EXPECT_LT(since_ms(t0), 20000.0);  // hang guard: the schedule and the streams last a minute
  EXPECT_EQ(point.summary.completed, 0u);
  EXPECT_EQ(point.summary.num_prompts, 4u);
  ASSERT_TRUE(point.rate);
  EXPECT_EQ(point.rate->sent, 3u);
  records::FailureBreakdown cut;
  cut.causes = {{records::FailureCause::cancelled, "cancelled by an interruption", 3}};
  EXPECT_EQ(point.failures, cut);
  EXPECT_EQ(engine.requests().size(), 3u);
}

TEST(HttpGet, ReturnsStatusAndBodyWithinBounds) {
  TestEngine engine([](Session& s) -> asio::awaitable<void> {
    if (s.request().target == "/metrics") {
      co_await s.write(plain_response(200, "vllm:cache_config_info{num_gpu_blocks=\"10\"} 1.0\n"));
    } else if (s.request().target == "/huge") {
      co_await s.write("HTTP/1.1 200 OK\r\ncontent-length: 17000000\r\n\r\n");
      const std::string block(1 << 20, 'h');
      for (int i = 0; i < 17; ++i) {
        if (!co_await s.write(block)) break;
      }
    } else {
      co_await s.write(plain_response(404, "no"));
    }
  });
  Rig rig;
  const auto metrics = rig.run(http_get(*rig.client, engine.base_url() + "/metrics"));
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200u);
  EXPECT_EQ(metrics->body, "vllm:cache_config_info{num_gpu_blocks=\"10\"} 1.0\n");
  const auto missing = rig.run(http_get(*rig.client, engine.base_url() + "/v1/models"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);
  EXPECT_EQ(engine.requests().at(0).method, "GET");
  EXPECT_FALSE(rig.run(http_get(*rig.client, engine.base_url() + "/huge")));
  EXPECT_FALSE(rig.run(http_get(*rig.client, "http://127.0.0.1:1/metrics")));
}

// Reads beside a point (the engine's metrics page): on a connection of the
// reader's own, kept from one read to the next and never a pooled one, with
// the API key, on the caller's single-threaded loop as the driver runs it;
// a read that gets no whole answer within its limit ends absent.
TEST(SideReader, OwnConnectionKeptBetweenReadsAndEveryReadBounded) {
  TestEngine engine([](Session& s) -> asio::awaitable<void> {
    const auto& target = s.request().target;
    if (target == "/silent") {
      co_await s.sleep(600000ms);  // longer than the test's hang guard
    } else if (target == "/trickle") {
      // Each byte comes well within any single wait, the whole never.
      co_await s.write("HTTP/1.1 200 OK\r\ncontent-length: 1000000000\r\n\r\n");
      while (co_await s.write("x")) co_await s.sleep(10ms);
    } else {
      co_await s.write(plain_response(target == "/metrics" ? 200 : 404, "a_total 1\n"));
    }
  });
  Rig rig;
  set_api_key(*rig.client, "sk-side");
  // The loop outlives the reader, whose connection belongs to it.
  asio::io_context driver(1);
  SideReader reader(*rig.client);
  const auto read = [&](const std::string& path, std::chrono::milliseconds limit) {
    auto done = asio::co_spawn(driver, reader.get(engine.base_url() + path, limit), asio::use_future);
    driver.restart();
    driver.run_for(60s);  // hang guard
    if (done.wait_for(0s) != std::future_status::ready) throw std::runtime_error("reader hung");
    return done.get();
  };

  for (int i = 0; i < 3; ++i) {
    const auto page = read("/metrics", 2000ms);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200u);
    EXPECT_EQ(page->body, "a_total 1\n");
  }
  const auto missing = read("/nothing", 2000ms);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);
  EXPECT_EQ(engine.accepted(), 1u);  // one connection for every read
  const auto key = parse_url(engine.base_url())->pool_key();
  for (const auto idle : rig.client->idle_per_lane(key)) EXPECT_EQ(idle, 0u);  // nothing handed to the lanes
  // A lane's GET does not find the reader's connection.
  EXPECT_TRUE(rig.run(http_get(*rig.client, engine.base_url() + "/metrics")));
  EXPECT_EQ(engine.accepted(), 2u);
  for (const auto& r : engine.requests()) EXPECT_EQ(r.authorization, std::vector<std::string>{"Bearer sk-side"});

  EXPECT_FALSE(read("/silent", 300ms));
  EXPECT_FALSE(read("/trickle", 300ms));
  // A read that failed leaves no connection behind it; the next one opens its own.
  const auto again = read("/metrics", 2000ms);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200u);
}

// Answers completions with two pieces and any GET with a small page.
asio::awaitable<void> completions_and_pages(Session& s) {
  if (s.request().method == "GET") {
    co_await s.write(plain_response(200, "page"));
  } else {
    co_await s.write(sse_head() + chunk(text_event("a") + text_event("b")) + std::string(kLastChunk));
  }
}

// Every kind of request the harness sends, once or more: a measured stream,
// a point, the warm-up, the probe and both plain GETs.
void send_one_of_each(Rig& rig, const TestEngine& engine) {
  const auto corpus = text_corpus();
  EXPECT_TRUE(rig.stream(engine.base_url() + "/v1/completions").ok);
  EXPECT_EQ(rig.run(run_point(*rig.client, corpus, engine.base_url(), "m", 2, 3)).summary.completed, 3u);
  rig.run(warmup(*rig.client, corpus, engine.base_url(), "m"));
  const auto probed = rig.run(run_probe(*rig.client, engine.base_url(), "m", corpus, 10000.0, 32));
  EXPECT_TRUE(probed && *probed);
  EXPECT_TRUE(rig.run(http_get(*rig.client, engine.base_url() + "/metrics")));
  EXPECT_TRUE(rig.run(http_get(*rig.client, engine.base_url() + "/v1/models")));
}

TEST(ApiKey, EveryRequestCarriesOneBearerHeaderOnlyWhenAKeyIsSet) {
  TestEngine plain(completions_and_pages);
  Rig without;
  send_one_of_each(without, plain);
  ASSERT_EQ(plain.requests().size(), 1u + 3u + 5u + 1u + 2u);
  for (const auto& r : plain.requests()) EXPECT_TRUE(r.authorization.empty()) << r.method << " " << r.target;

  TestEngine keyed(completions_and_pages);
  Rig with;
  set_api_key(*with.client, "sk-test-123");
  send_one_of_each(with, keyed);
  ASSERT_EQ(keyed.requests().size(), 1u + 3u + 5u + 1u + 2u);
  for (const auto& r : keyed.requests()) {
    EXPECT_EQ(r.authorization, std::vector<std::string>{"Bearer sk-test-123"}) << r.method << " " << r.target;
  }
}

TEST(ApiKey, AKeyEchoedByTheEngineIsBlankedOutOfErrorTexts) {
  TestEngine echoing([](Session& s) -> asio::awaitable<void> {
    co_await s.write(plain_response(401, "Incorrect API key provided: sk-secret; sk-secretsk-secret."));
  });
  Rig rig;
  set_api_key(*rig.client, "sk-secret");
  const auto sample = rig.stream(echoing.base_url() + "/v1/completions");
  EXPECT_EQ(sample.http_status, 401);
  EXPECT_EQ(sample.error_body, "Incorrect API key provided: [api key]; [api key][api key].");
  // With a key sent, the cause says it was refused (without a key it says one is wanted).
  EXPECT_EQ(sample.cause, records::FailureCause::api_key_refused);
  EXPECT_EQ(sample.cause_text, "the engine refused the API key (401)");
  const auto probed = rig.run(run_probe(*rig.client, echoing.base_url(), "m", text_corpus(), 10000.0, 32));
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().payload,
            "probe request failed with HTTP 401: Incorrect API key provided: [api key]; [api key][api key].");
}

// An engine may echo the key inside JSON (quote, backslash and slash escaped)
// or inside a URL (percent-encoded, either case), in any mix.
TEST(ApiKey, EscapedAndEncodedCopiesAreBlankedOutToo) {
  const std::string key = R"(sk-"q\/%z)";
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"(raw sk-"q\/%z.)", "raw [api key]."},
      {R"({"message":"bad key sk-\"q\\/%z"})", R"({"message":"bad key [api key]"})"},
      {R"({"message":"sk-\"q\\\/%z"})", R"({"message":"[api key]"})"},
      {R"(\u0073k-\u0022q\u005C\u002f%z)", "[api key]"},
      {"/v1?key=sk-%22q%5C%2F%25z&x=1", "/v1?key=[api key]&x=1"},
      {"/v1?key=sk-%22q%5c%2f%25z", "/v1?key=[api key]"},
      {"%73%6B%2D%22%71%5C%2F%25%7A", "[api key]"},
      {R"(sk-"q\/%zsk-%22q%5C/%z)", "[api key][api key]"},
      // Near misses stay as they are.
      {R"(sk-"q\/%y sk-"q\/ sk-%2q\/%z sk-\q\/%z)", R"(sk-"q\/%y sk-"q\/ sk-%2q\/%z sk-\q\/%z)"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    redact_key(text, key);
    EXPECT_EQ(text, c.want) << c.text;
  }
  // A "%" of the key may be itself or "%25", whichever lets the rest match.
  std::string percent = "k%41 k%2541 kA";
  redact_key(percent, "k%41");
  EXPECT_EQ(percent, "[api key] [api key] kA");
}

}  // namespace
}  // namespace bench::generator
