// engine-sim end to end: the real binary on a loopback port, spoken to over HTTP.
#include "test_engine_sim_client.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <png.h>
#include <poll.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <numeric>
#include <set>
#include <sstream>

using namespace sim_test;
using nlohmann::json;

namespace {

std::string png_data_url(unsigned w, unsigned h) {
  std::vector<unsigned char> rgb(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 7);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&img, nullptr, &size, 0, rgb.data(), 0, nullptr);
  std::vector<unsigned char> png(size);
  EXPECT_TRUE(png_image_write_to_memory(&img, png.data(), &size, 0, rgb.data(), 0, nullptr));
  png.resize(size);
  std::string b64(4 * ((png.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), png.data(), static_cast<int>(png.size()));
  b64.resize(static_cast<std::size_t>(n));
  return "data:image/png;base64," + b64;
}

json image_part(const std::string& url) { return {{"image_url", {{"url", url}}}, {"type", "image_url"}}; }
json text_part(const std::string& t) { return {{"text", t}, {"type", "text"}}; }

double mean(const std::vector<double>& v) {
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

std::vector<double> gaps_ms(const Reply& r) {
  std::vector<double> g;
  for (std::size_t i = 1; i < r.token_at.size(); ++i) g.push_back(ms_between(r.token_at[i - 1], r.token_at[i]));
  return g;
}

// Runs n identical streaming completions at once and returns the replies.
std::vector<Reply> concurrent(std::uint16_t port, unsigned n, unsigned tokens, const std::string& prompt = "hello") {
  std::vector<std::future<Reply>> fs;
  for (unsigned i = 0; i < n; ++i) {
    fs.push_back(std::async(std::launch::async, [=] {
      return request(port, "POST", "/v1/completions", completion_body(prompt + std::to_string(i), tokens));
    }));
  }
  std::vector<Reply> out;
  for (auto& f : fs) out.push_back(f.get());
  return out;
}

// One request on a raw connection, read without parsing as far as a test asks.
class RawStream {
 public:
  RawStream(std::uint16_t port, const std::string& body) : socket_(ioc_) {
    namespace asio = boost::asio;
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const std::string req =
        "POST /v1/completions HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
        "content-length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(socket_, asio::buffer(req));
  }
  // Reads until `enough` holds, the server closes, or `limit` passes.
  void read_until(const std::function<bool(const RawStream&)>& enough,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + limit;
    char buf[4096];
    while (!closed_ && !enough(*this)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return;
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(boost::asio::buffer(buf), ec);
      if (ec || n == 0) {
        closed_ = true;
        return;
      }
      body_.append(buf, n);
    }
  }
  const std::string& body() const { return body_; }
  // "data: {" lines so far.
  std::size_t events() const {
    std::size_t n = 0;
    for (auto at = body_.find("data: {"); at != std::string::npos; at = body_.find("data: {", at + 1)) ++n;
    return n;
  }
  bool head_done() const { return body_.find("\r\n\r\n") != std::string::npos; }
  bool closed() const { return closed_; }  // the server closed the connection

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  std::string body_;
  bool closed_ = false;
};

}  // namespace

TEST(EngineSimContract, StreamsOneEventPerTokenOnBothEndpoints) {
  Sim sim({"--preset", "fast"});
  auto c = request(sim.port(), "POST", "/v1/completions", completion_body("Tell me a story", 7));
  EXPECT_EQ(c.status, 200u);
  EXPECT_EQ(c.content_type.rfind("text/event-stream", 0), 0u);
  EXPECT_TRUE(c.complete);
  EXPECT_TRUE(c.done_marker);
  ASSERT_EQ(c.token_at.size(), 7u);
  ASSERT_EQ(c.events.size(), 7u);
  EXPECT_TRUE(c.events.back()["choices"][0]["finish_reason"] == "length");
  EXPECT_TRUE(c.events.front()["choices"][0]["finish_reason"].is_null());
  EXPECT_TRUE(c.body.ends_with("data: [DONE]\n\n"));

  auto chat = request(sim.port(), "POST", "/v1/chat/completions", chat_body(json::array({text_part("Hi")}), 5));
  EXPECT_EQ(chat.status, 200u);
  EXPECT_TRUE(chat.complete);
  EXPECT_TRUE(chat.done_marker);
  EXPECT_EQ(chat.token_at.size(), 5u);  // the role event carries empty content and is no token
  EXPECT_TRUE(chat.events.back()["choices"][0]["finish_reason"] == "length");

  // Same prompt and seed, same text.
  auto again = request(sim.port(), "POST", "/v1/completions", completion_body("Tell me a story", 7));
  auto texts = [](const Reply& r) {
    std::string t;
    for (const auto& ev : r.events) t += piece(ev).value_or("");
    return t;
  };
  EXPECT_EQ(texts(again), texts(c));
  EXPECT_FALSE(texts(c).empty());
}

TEST(EngineSimContract, NonStreamingAnswersCarryTheWholeText) {
  Sim sim({"--preset", "fast"});
  auto c = request(sim.port(), "POST", "/v1/completions", completion_body("abcdefgh", 9, false));
  ASSERT_EQ(c.status, 200u);
  auto j = json::parse(c.body);
  EXPECT_EQ(j["usage"]["completion_tokens"], 9);
  EXPECT_EQ(j["usage"]["prompt_tokens"], 2);  // 8 bytes at 4 bytes per token
  EXPECT_FALSE(j["choices"][0]["text"].get<std::string>().empty());

  auto chat = request(sim.port(), "POST", "/v1/chat/completions", chat_body("plain string content", 4, false));
  ASSERT_EQ(chat.status, 200u);
  auto cj = json::parse(chat.body);
  EXPECT_EQ(cj["object"], "chat.completion");
  EXPECT_EQ(cj["usage"]["completion_tokens"], 4);
  EXPECT_EQ(cj["choices"][0]["message"]["role"], "assistant");
}

TEST(EngineSimContract, ModelsMetricsHealthAndUnknownPaths) {
  Sim sim({"--preset", "fast", "--max-model-len", "4096", "--num-gpu-blocks", "1000", "--block-size", "32"});
  auto models = request(sim.port(), "GET", "/v1/models");
  ASSERT_EQ(models.status, 200u);
  auto mj = json::parse(models.body);
  EXPECT_EQ(mj["data"][0]["max_model_len"], 4096);
  EXPECT_EQ(mj["data"][0]["id"], "engine-sim-fast");

  auto metrics = request(sim.port(), "GET", "/metrics");
  ASSERT_EQ(metrics.status, 200u);
  std::string line;
  for (std::size_t pos = 0; pos < metrics.body.size();) {
    auto nl = metrics.body.find('\n', pos);
    std::string l = metrics.body.substr(pos, nl - pos);
    if (l.rfind("vllm:cache_config_info", 0) == 0) {
      line = l;
      break;
    }
    pos = nl + 1;
  }
  EXPECT_NE(line.find("{block_size=\"32\""), std::string::npos) << line;
  EXPECT_NE(line.find(",num_gpu_blocks=\"1000\""), std::string::npos) << line;
  for (const char* name : {"vllm:num_requests_running{", "vllm:num_requests_waiting{", "vllm:kv_cache_usage_perc{"}) {
    EXPECT_NE(metrics.body.find(std::string("\n") + name), std::string::npos) << name;
  }

  EXPECT_EQ(request(sim.port(), "GET", "/health").status, 200u);
  EXPECT_EQ(request(sim.port(), "GET", "/v2/nothing").status, 404u);
  EXPECT_EQ(request(sim.port(), "GET", "/v1/completions").status, 405u);
}

TEST(EngineSimContract, RefusesBadRequestsWithExplanations) {
  Sim sim({"--preset", "fast", "--max-model-len", "256", "--num-gpu-blocks", "64", "--max-body-bytes", "200000",
           "--image-tokens", "100"});
  const std::string good_png = png_data_url(16, 16);
  std::string truncated = good_png.substr(0, good_png.size() / 2);
  truncated.resize(truncated.size() / 4 * 4);
  struct Case {
    const char* name;
    std::string target, body;
    unsigned status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"image not base64", "/v1/chat/completions",
       chat_body(json::array({image_part("data:image/png;base64,@@@@")}), 4), 400, "invalid image"},
      {"image not png", "/v1/chat/completions",
       chat_body(json::array({image_part("data:image/png;base64,aGVsbG8gd29ybGQ=")}), 4), 400, "invalid image"},
      {"png cut short", "/v1/chat/completions", chat_body(json::array({image_part(truncated)}), 4), 400,
       "invalid image"},
      {"remote image url", "/v1/chat/completions", chat_body(json::array({image_part("http://127.0.0.1:1/x.png")}), 4),
       400, "data:image/png;base64"},
      {"prompt too long", "/v1/completions", completion_body(std::string(2000, 'x'), 4), 400,
       "maximum context length is 256 tokens"},
      {"prompt plus output too long", "/v1/completions", completion_body(std::string(400, 'x'), 200), 400,
       "100 in the messages, 200 in the completion"},
      {"not json", "/v1/completions", "{\"prompt\":", 400, "not valid JSON"},
      {"min above max", "/v1/completions", json{{"prompt", "x"}, {"max_tokens", 2}, {"min_tokens", 5}}.dump(), 400,
       "min_tokens"},
      {"body too large", "/v1/completions", completion_body(std::string(300000, 'x'), 4), 413, "exceeds"},
  };
  for (const auto& c : cases) {
    auto r = request(sim.port(), "POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << c.name << ": " << r.body;
  }
  // Bytes that are not HTTP get a 400 and a closed connection; the server lives on.
  {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket raw(ioc);
    raw.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), sim.port()));
    boost::asio::write(raw, boost::asio::buffer(std::string("GARBAGE \x01\x02\r\n\r\n")));
    std::string answer;
    boost::system::error_code ec;
    boost::asio::read(raw, boost::asio::dynamic_buffer(answer), ec);  // until the server closes
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
  }
  // A decodable PNG is accepted, and its image tokens count towards the prompt.
  auto ok = request(sim.port(), "POST", "/v1/chat/completions",
                    chat_body(json::array({text_part("look"), image_part(good_png)}), 3));
  EXPECT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(ok.token_at.size(), 3u);
  auto big = request(sim.port(), "POST", "/v1/chat/completions",
                     chat_body(json::array({image_part(good_png), image_part(good_png), image_part(good_png)}), 3));
  EXPECT_EQ(big.status, 400u) << "three images are 300 prompt tokens, beyond 256";
}

TEST(EngineSimFaults, ImageRefusalAndInjectedErrors) {
  {
    Sim sim({"--refuse-images"});
    auto r = request(sim.port(), "POST", "/v1/chat/completions",
                     chat_body(json::array({text_part("x"), image_part(png_data_url(8, 8))}), 4));
    EXPECT_EQ(r.status, 422u);
    EXPECT_NE(r.body.find("does not support image input"), std::string::npos) << r.body;
    // Text-only chat still works.
    EXPECT_EQ(request(sim.port(), "POST", "/v1/chat/completions", chat_body("x", 2)).status, 200u);
  }
  {
    Sim sim({"--error-share", "0.25", "--error-status", "503"});
    std::vector<unsigned> statuses;
    for (int i = 0; i < 8; ++i) {
      statuses.push_back(request(sim.port(), "POST", "/v1/completions", completion_body("p", 2)).status);
    }
    EXPECT_EQ(statuses, (std::vector<unsigned>{200, 200, 200, 503, 200, 200, 200, 503}));
  }
  {
    Sim sim({"--error-after", "2", "--error-status", "429"});
    for (unsigned expect : {200u, 200u, 429u, 429u}) {
      EXPECT_EQ(request(sim.port(), "POST", "/v1/completions", completion_body("p", 2)).status, expect);
    }
  }
}

TEST(EngineSimFaults, SilenceSlowHeadsAndDroppedStreams) {
  {
    // The head comes at once, the first token only after the delay: with a
    // delay far beyond any wait here, a head that arrives at all came first.
    Sim held({"--first-token-delay-ms", "600000"});
    RawStream head_only(held.port(), completion_body("p", 3));
    head_only.read_until([](const RawStream& r) { return r.head_done(); });
    EXPECT_TRUE(head_only.body().starts_with("HTTP/1.1 200 ")) << head_only.body();
    EXPECT_TRUE(head_only.head_done()) << head_only.body();
    EXPECT_EQ(head_only.events(), 0u);
    Sim sim({"--first-token-delay-ms", "300"});
    auto r = request(sim.port(), "POST", "/v1/completions", completion_body("p", 3));
    EXPECT_EQ(r.token_at.size(), 3u);
    EXPECT_GE(ms_between(r.start, r.token_at.front()), 300.0);
  }
  {
    Sim sim({"--slow-head-ms", "300"});
    auto r = request(sim.port(), "POST", "/v1/completions", completion_body("p", 3));
    EXPECT_GE(ms_between(r.start, r.headers_at), 300.0);
    EXPECT_EQ(r.token_at.size(), 3u);
  }
  {
    Sim sim({"--drop-after-tokens", "4"});
    auto r = request(sim.port(), "POST", "/v1/completions", completion_body("p", 20));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.token_at.size(), 4u);
    EXPECT_FALSE(r.complete);
    EXPECT_FALSE(r.done_marker);
    // The server survives and the next request is whole.
    EXPECT_TRUE(request(sim.port(), "POST", "/v1/completions", completion_body("p", 3)).complete);
  }
  {
    // Four tokens, then nothing while the connection stays open: once they
    // are in, a further read finds the connection open and silent.
    Sim sim({"--stall-after-tokens", "4"});
    RawStream stalled(sim.port(), completion_body("p", 20));
    stalled.read_until([](const RawStream& r) { return r.events() >= 4; });
    stalled.read_until([](const RawStream&) { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(stalled.events(), 4u);
    EXPECT_FALSE(stalled.closed());
    EXPECT_EQ(stalled.body().find("[DONE]"), std::string::npos);
    // Fewer tokens than the stall point: the answer is whole.
    EXPECT_TRUE(request(sim.port(), "POST", "/v1/completions", completion_body("p", 3)).complete);
  }
}

TEST(EngineSimModel, InterTokenLatencyRisesWithBatchSize) {
  Sim sim({"--step-base-ms", "1", "--step-per-seq-ms", "0.5"});
  auto single = request(sim.port(), "POST", "/v1/completions", completion_body("solo", 40));
  auto batch = concurrent(sim.port(), 16, 40);
  const double itl1 = mean(gaps_ms(single));
  std::vector<double> all;
  for (const auto& r : batch) {
    ASSERT_EQ(r.token_at.size(), 40u);
    auto g = gaps_ms(r);
    all.insert(all.end(), g.begin(), g.end());
  }
  const double itl16 = mean(all);
  // Modelled: 1.5 ms per step alone, 9 ms with 16 in the batch.
  EXPECT_GT(itl1, 1.0);
  EXPECT_GT(itl16, 2.5 * itl1) << "itl1=" << itl1 << " itl16=" << itl16;
}

TEST(EngineSimModel, FullSeatsOrKvCacheQueueRequestsAndRaiseTtft) {
  // Two ways to hold only two requests at once: two sequence slots, or a KV
  // cache of 4 blocks x 16 tokens when each request (2 + 30 tokens) reserves 2.
  const std::vector<std::vector<std::string>> configs = {
      {"--step-base-ms", "2", "--step-per-seq-ms", "0", "--max-num-seqs", "2"},
      {"--step-base-ms", "2", "--step-per-seq-ms", "0", "--block-size", "16", "--num-gpu-blocks", "4",
       "--max-model-len", "64"},
  };
  for (const auto& args : configs) {
    Sim sim(args);
    auto fut = std::async(std::launch::async, [&] { return concurrent(sim.port(), 6, 30); });
    // Watch the gauges while the requests run: never more than two running, some waiting.
    double most_running = 0, most_waiting = 0;
    auto gauge = [](const std::string& text, const std::string& name) {
      auto at = text.find("\n" + name + "{");
      return at == std::string::npos ? -1.0 : std::stod(text.substr(text.find("} ", at) + 2));
    };
    while (fut.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      auto text = request(sim.port(), "GET", "/metrics").body;
      most_running = std::max(most_running, gauge(text, "vllm:num_requests_running"));
      most_waiting = std::max(most_waiting, gauge(text, "vllm:num_requests_waiting"));
    }
    auto replies = fut.get();
    std::vector<double> ttft;
    for (const auto& r : replies) {
      ASSERT_EQ(r.token_at.size(), 30u);
      ttft.push_back(ms_between(r.start, r.token_at.front()));
    }
    std::sort(ttft.begin(), ttft.end());
    // Three waves of 30 steps of 2 ms: the last pair's first token comes at
    // least two whole waves (120 ms) after the first pair's.
    EXPECT_GT(ttft.back() - ttft.front(), 100.0) << args[4];
    EXPECT_EQ(most_running, 2.0) << args[4];
    EXPECT_GE(most_waiting, 1.0) << args[4];
  }
}

TEST(EngineSimModel, TraceMatchesWhatTheClientReceived) {
  const auto path = std::filesystem::temp_directory_path() / ("engine-sim-trace-" + std::to_string(::getpid()));
  std::vector<Reply> replies;
  {
    Sim sim({"--step-base-ms", "2", "--trace", path.string()});
    replies = concurrent(sim.port(), 4, 25);
    replies.push_back(request(sim.port(), "POST", "/v1/completions", "{}"));  // refused: traced too
    EXPECT_EQ(sim.stop(), 0);
  }
  std::map<std::string, json> by_id;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto j = json::parse(line);
    by_id[j["id"].get<std::string>()] = j;
  }
  std::filesystem::remove(path);
  ASSERT_EQ(by_id.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& r = replies[i];
    ASSERT_FALSE(r.events.empty());
    const auto& t = by_id.at(r.events.front()["id"].get<std::string>());
    EXPECT_EQ(t["outcome"], "ok");
    EXPECT_EQ(t["output_tokens"].get<std::size_t>(), r.token_at.size());
    const double first_err = static_cast<double>(ns(r.token_at.front()) - t["first_token_ns"].get<std::int64_t>());
    const double last_err = static_cast<double>(ns(r.token_at.back()) - t["last_token_ns"].get<std::int64_t>());
    // Received after it was sent, and soon after.
    EXPECT_GE(first_err, 0.0);
    EXPECT_LT(first_err, 10e6);
    EXPECT_GE(last_err, 0.0);
    EXPECT_LT(last_err, 10e6);
    EXPECT_LE(ns(r.start), t["arrival_ns"].get<std::int64_t>());
  }
  int refused = 0;
  for (const auto& [id, t] : by_id) refused += t["status"] == 400 && t["outcome"] == "refused";
  EXPECT_EQ(refused, 1);
}

// One histogram of a /metrics page: cumulative count per bucket bound (the
// `le` text as written), then _count and _sum.
struct PageHistogram {
  std::vector<std::pair<std::string, double>> buckets;
  std::optional<double> count, sum;
};

double sample_value(const std::string& line) { return std::stod(line.substr(line.rfind(' ') + 1)); }

PageHistogram page_histogram(const std::string& page, const std::string& name) {
  PageHistogram h;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + "_bucket{")) {
      const auto le = line.find("le=\"") + 4;
      h.buckets.emplace_back(line.substr(le, line.find('"', le) - le), sample_value(line));
    } else if (line.starts_with(name + "_count{")) {
      h.count = sample_value(line);
    } else if (line.starts_with(name + "_sum{")) {
      h.sum = sample_value(line);
    }
  }
  return h;
}

std::vector<json> read_trace(const std::filesystem::path& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

TEST(EngineSimMetrics, HistogramsAgreeWithTheTraceInstants) {
  const auto path = std::filesystem::temp_directory_path() / ("engine-sim-hist-" + std::to_string(::getpid()));
  // One seat and 10 ms steps: the requests queue behind each other, so their
  // queue times, TTFTs and e2e latencies spread over several buckets.
  Sim sim({"--step-base-ms", "10", "--step-per-seq-ms", "0", "--max-num-seqs", "1", "--natural-len", "4", "--trace",
           path.string()});
  const json natural = {{"max_tokens", 50}, {"model", "m"}, {"prompt", "short answer"}, {"stream", true}};
  std::vector<std::future<Reply>> fs;
  for (int i = 0; i < 3; ++i) {
    fs.push_back(std::async(std::launch::async, [&, i] {
      return request(sim.port(), "POST", "/v1/completions", completion_body("q" + std::to_string(i), 30));
    }));
  }
  fs.push_back(std::async(std::launch::async,
                          [&] { return request(sim.port(), "POST", "/v1/completions", completion_body("w", 5, false)); }));
  fs.push_back(
      std::async(std::launch::async, [&] { return request(sim.port(), "POST", "/v1/completions", natural.dump()); }));
  for (auto& f : fs) ASSERT_EQ(f.get().status, 200u);
  // A request's figures are recorded just after its last write: wait for all five.
  ASSERT_TRUE(sim.wait_for_metric("vllm:e2e_request_latency_seconds_count", 5));
  const std::string page = request(sim.port(), "GET", "/metrics").body;
  EXPECT_EQ(sim.stop(), 0);
  const auto trace = read_trace(path);
  std::filesystem::remove(path);
  ASSERT_EQ(trace.size(), 5u);

  // The same durations from the trace, per histogram.
  std::map<std::string, std::vector<std::int64_t>> want;
  std::int64_t itl_sum = 0, itl_count = 0, tokens = 0;
  for (const auto& t : trace) {
    ASSERT_EQ(t["outcome"], "ok");
    const auto arrival = t["arrival_ns"].get<std::int64_t>(), admitted = t["admitted_ns"].get<std::int64_t>();
    const auto first = t["first_token_ns"].get<std::int64_t>(), last = t["last_token_ns"].get<std::int64_t>();
    want["vllm:time_to_first_token_seconds"].push_back(first - arrival);
    want["vllm:request_queue_time_seconds"].push_back(admitted - arrival);
    want["vllm:request_prefill_time_seconds"].push_back(first - admitted);
    want["vllm:request_decode_time_seconds"].push_back(last - first);
    want["vllm:e2e_request_latency_seconds"].push_back(last - arrival);
    tokens += t["output_tokens"].get<std::int64_t>();
    if (t["stream"]) {
      itl_sum += last - first;
      itl_count += t["output_tokens"].get<std::int64_t>() - 1;
    }
  }
  std::set<std::string> queue_buckets;
  for (const auto& [name, durations] : want) {
    const auto h = page_histogram(page, name);
    ASSERT_FALSE(h.buckets.empty()) << name;
    EXPECT_EQ(h.buckets.back().first, "+Inf") << name;
    for (const auto& [le, cumulative] : h.buckets) {
      // Bounds are inclusive.
      const std::int64_t bound = le == "+Inf" ? INT64_MAX : std::llround(std::stod(le) * 1e9);
      const auto at_most = std::count_if(durations.begin(), durations.end(), [&](auto d) { return d <= bound; });
      EXPECT_EQ(cumulative, static_cast<double>(at_most)) << name << " le=" << le;
    }
    for (auto d : durations) {
      if (name != "vllm:request_queue_time_seconds") break;
      for (const auto& [le, cumulative] : h.buckets) {
        if (le == "+Inf" || d <= std::llround(std::stod(le) * 1e9)) {
          queue_buckets.insert(le);
          break;
        }
      }
    }
    EXPECT_EQ(h.count, 5.0) << name;
    const std::int64_t sum = std::accumulate(durations.begin(), durations.end(), std::int64_t{0});
    ASSERT_TRUE(h.sum) << name;
    EXPECT_DOUBLE_EQ(*h.sum, static_cast<double>(sum) / 1e9) << name;
  }
  EXPECT_GE(queue_buckets.size(), 2u) << "the queue should spread over buckets";
  // ITL: one observation per streamed token after the first, summing to the decode times.
  const auto itl = page_histogram(page, "vllm:inter_token_latency_seconds");
  EXPECT_EQ(itl.count, static_cast<double>(itl_count));
  ASSERT_TRUE(itl.sum);
  EXPECT_DOUBLE_EQ(*itl.sum, static_cast<double>(itl_sum) / 1e9);
  // The counters by the engine's own count: one answer ended at a natural stop.
  auto series = [&](const std::string& prefix) {
    const auto at = page.find("\n" + prefix);
    return at == std::string::npos ? -1.0 : sample_value(page.substr(at + 1, page.find('\n', at + 1) - at - 1));
  };
  EXPECT_EQ(series("vllm:request_success_total{model_name=\"engine-sim-fast\",finished_reason=\"stop\"}"), 1.0);
  EXPECT_EQ(series("vllm:request_success_total{model_name=\"engine-sim-fast\",finished_reason=\"length\"}"), 4.0);
  EXPECT_EQ(series("vllm:generation_tokens_total{"), static_cast<double>(tokens));
  EXPECT_EQ(series("vllm:num_preemptions_total{"), 0.0);
}

TEST(EngineSimMetrics, LazyKvPolicyPreemptsTheNewestWhoStillGetsEveryToken) {
  const auto path = std::filesystem::temp_directory_path() / ("engine-sim-lazy-" + std::to_string(::getpid()));
  // 20 blocks of 16 tokens; each answer grows to 16 blocks, so the two cannot
  // both finish in the cache: the one admitted later is preempted and
  // recomputed once the other has finished.
  Sim sim({"--kv-policy", "lazy", "--block-size", "16", "--num-gpu-blocks", "20", "--max-model-len", "256",
           "--step-base-ms", "2", "--step-per-seq-ms", "0", "--trace", path.string()});
  const auto replies = concurrent(sim.port(), 2, 250);
  ASSERT_TRUE(sim.wait_for_metric("vllm:request_success_total", 2));
  const auto preemptions = sim.metric("vllm:num_preemptions_total");
  // Every block comes back (the gauge follows at the engine's next turn).
  EXPECT_TRUE(wait_until([&] { return sim.metric("vllm:kv_cache_usage_perc") == 0.0; }));
  EXPECT_EQ(sim.stop(), 0);
  const auto trace = read_trace(path);
  std::filesystem::remove(path);
  for (const auto& r : replies) {
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.token_at.size(), 250u);
  }
  ASSERT_EQ(trace.size(), 2u);
  // One of them gave way, and not the one admitted first.
  const bool second = trace[1]["preemptions"].get<int>() > 0;
  const auto& newer = trace[second ? 1 : 0];
  const auto& older = trace[second ? 0 : 1];
  EXPECT_GE(newer["preemptions"].get<int>(), 1);
  EXPECT_EQ(older["preemptions"], 0);
  EXPECT_GE(newer["admitted_ns"].get<std::int64_t>(), older["admitted_ns"].get<std::int64_t>());
  for (const auto& t : trace) {
    EXPECT_EQ(t["outcome"], "ok");
    EXPECT_EQ(t["output_tokens"], 250);
  }
  EXPECT_EQ(preemptions, newer["preemptions"].get<double>());
}

TEST(EngineSimModel, AClientThatHangsUpWhileQueuedLeavesTheQueue) {
  const auto path = std::filesystem::temp_directory_path() / ("engine-sim-gone-" + std::to_string(::getpid()));
  Sim sim({"--max-num-seqs", "1", "--step-base-ms", "5", "--trace", path.string()});
  // A holds the only seat (for a minute at most) once its tokens flow.
  RawStream a(sim.port(), completion_body("a", 12000));
  a.read_until([](const RawStream& r) { return r.events() >= 1; });
  ASSERT_GE(a.events(), 1u) << a.body();
  auto waiting = [&] { return sim.metric("vllm:num_requests_waiting").value_or(-1); };
  {
    // B queues behind A; its client reads the response head and hangs up.
    namespace beast = boost::beast;
    boost::asio::io_context ioc;
    beast::tcp_stream b(ioc);
    b.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), sim.port()));
    beast::http::request<beast::http::string_body> req(beast::http::verb::post, "/v1/completions", 11);
    req.set(beast::http::field::host, "127.0.0.1");
    req.body() = completion_body("b", 10);
    req.prepare_payload();
    beast::http::write(b, req);
    beast::flat_buffer buf;
    beast::http::response_parser<beast::http::empty_body> head;
    beast::http::read_header(b, buf, head);
    EXPECT_EQ(head.get().result_int(), 200);
    ASSERT_TRUE(wait_until([&] { return waiting() == 1.0; })) << waiting();
  }
  // B is withdrawn at one of the next steps, while A keeps the seat and streams on.
  EXPECT_TRUE(wait_until([&] { return waiting() == 0.0; })) << waiting();
  EXPECT_EQ(sim.metric("vllm:num_requests_running"), 1.0);
  const auto before = a.events();
  a.read_until([&](const RawStream& r) { return r.events() > before; });
  EXPECT_GT(a.events(), before) << "A should still be streaming";
  EXPECT_FALSE(a.closed());
  EXPECT_EQ(sim.stop(), 0);
  std::ifstream in(path);
  int gone = 0;
  for (std::string line; std::getline(in, line);) {
    auto j = json::parse(line);
    if (j["outcome"] == "client_gone") {
      ++gone;
      EXPECT_TRUE(j["admitted_ns"].is_null());
      EXPECT_EQ(j["output_tokens"], 0);
    }
  }
  std::filesystem::remove(path);
  EXPECT_EQ(gone, 1);
}

TEST(EngineSimAuth, KeyGuardsEveryEndpointButHealth) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  Sim sim({}, 0, {{"ENGINE_SIM_API_KEY", "sk-sim-1"}});
  struct Case {
    Headers headers;
    unsigned status;
    std::string message;  // of the 401 error object
  };
  const std::string required = "An API key is required: send it as \"Authorization: Bearer KEY\".";
  const std::string incorrect = "Incorrect API key provided.";
  const std::vector<Case> cases = {
      {{}, 401, required},
      {{{"Authorization", "Bearer sk-sim-2"}}, 401, incorrect},
      {{{"Authorization", "Bearer sk-sim-"}}, 401, incorrect},
      {{{"Authorization", "Bearer sk-sim-11"}}, 401, incorrect},
      {{{"Authorization", "Basic sk-sim-1"}}, 401, incorrect},
      {{{"Authorization", "sk-sim-1"}}, 401, incorrect},
      {{{"Authorization", "Bearer sk-sim-1"}, {"Authorization", "Bearer sk-sim-1"}}, 401, incorrect},
      {{{"Authorization", "Bearer sk-sim-1"}}, 200, ""},
      {{{"authorization", "bearer sk-sim-1"}}, 200, ""},
  };
  for (const auto& c : cases) {
    for (const auto& [method, target] :
         std::vector<std::pair<std::string, std::string>>{{"POST", "/v1/completions"},
                                                          {"POST", "/v1/chat/completions"},
                                                          {"GET", "/metrics"},
                                                          {"GET", "/v1/models"}}) {
      const std::string body = target == "/v1/completions"        ? completion_body("hi", 3)
                               : target == "/v1/chat/completions" ? chat_body("hi", 3)
                                                                  : "";
      const auto r = request(sim.port(), method, target, body, c.headers);
      SCOPED_TRACE(target + " " + (c.headers.empty() ? "no key" : c.headers[0].second));
      EXPECT_EQ(r.status, c.status);
      if (c.status != 401) continue;
      EXPECT_EQ(r.content_type, "application/json");
      EXPECT_EQ(json::parse(r.body), (json{{"error",
                                            {{"code", "invalid_api_key"},
                                             {"message", c.message},
                                             {"param", nullptr},
                                             {"type", "invalid_request_error"}}}}));
    }
  }
  // The health check stays open, with or without a key.
  EXPECT_EQ(request(sim.port(), "GET", "/health").status, 200u);
  EXPECT_EQ(request(sim.port(), "GET", "/health", "", {{"Authorization", "Bearer wrong"}}).status, 200u);
}

TEST(EngineSimAuth, KeyFromTheEnvironmentUnlessTheFlagGivesOne) {
  const std::map<std::string, std::string> env = {{"ENGINE_SIM_API_KEY", "sk-env"}};
  const Sim from_env({}, 0, env);
  // The flag itself is what this case is about; keys belong in the environment.
  const Sim flag_wins({"--api-key", "sk-flag"}, 0, env);
  const auto with = [](const std::string& key) {
    return std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + key}};
  };
  EXPECT_EQ(request(from_env.port(), "GET", "/v1/models").status, 401u);
  EXPECT_EQ(request(from_env.port(), "GET", "/v1/models", "", with("sk-env")).status, 200u);
  EXPECT_EQ(request(flag_wins.port(), "GET", "/v1/models", "", with("sk-env")).status, 401u);
  EXPECT_EQ(request(flag_wins.port(), "GET", "/v1/models", "", with("sk-flag")).status, 200u);
}

TEST(EngineSimOperation, ShutsDownCleanlyMidStream) {
  Sim sim({"--step-base-ms", "5"});
  RawStream r(sim.port(), completion_body("p", 2000));
  r.read_until([](const RawStream& s) { return s.events() >= 1; });
  ASSERT_GE(r.events(), 1u) << r.body();
  EXPECT_EQ(sim.stop(), 0);
  r.read_until([](const RawStream&) { return false; });  // to the end the server gives it
  EXPECT_TRUE(r.closed());
  EXPECT_LT(r.events(), 2000u);
  EXPECT_EQ(r.body().find("[DONE]"), std::string::npos);
  EXPECT_FALSE(r.body().ends_with("0\r\n\r\n")) << "the body breaks off, it does not end";
}

TEST(EngineSimOperation, ListensOnIpv6AndRefusesBadOptions) {
  // The fixture asks for 127.0.0.1; a later --host wins.
  const Sim sim({"--host", "::1"});
  EXPECT_TRUE(sim.url().starts_with("http://[::1]:")) << sim.url();
  for (std::vector<std::string> bad : {std::vector<std::string>{"--nope"},
                                       {"--preset", "nope"},
                                       {"--max-model-len", "100000", "--num-gpu-blocks", "10"}}) {
    EXPECT_THROW(Sim{bad}, std::runtime_error) << bad[0];
  }
}
