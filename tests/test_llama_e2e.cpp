// The harness against a real engine: llama.cpp's server on the tiny random
// model, started by the project's own scripts. A short serving run with
// open-loop points goes through a recording proxy, so every answer the engine
// sent can be read independently of the harness: the harness's piece counts
// must equal what the bytes hold, the server's own token counts may differ
// from them only where the pieces explain it (a multi-byte character whose
// bytes came as several tokens is sent as one piece), each request's TTFT
// covers the server's own prompt time, and the engine's running and waiting
// figures come from its own `llamacpp:` names.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/e2e.hpp"
#include "support/llama.hpp"
#include "support/recording_proxy.hpp"

namespace bench::testing::e2e {
namespace {

// One HTTP/1.1 response as the engine wrote it: its status, its headers'
// text and its body with any chunked framing removed.
struct Response {
  int status = 0;
  std::string head;
  std::string body;
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Every whole response on one connection's bytes, in order.
std::vector<Response> responses_of(const std::string& bytes) {
  std::vector<Response> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto end_head = bytes.find("\r\n\r\n", at);
    if (end_head == std::string::npos) break;
    Response r;
    r.head = bytes.substr(at, end_head - at);
    r.status = std::stoi(r.head.substr(9, 3));
    at = end_head + 4;
    const std::string head = lower(r.head);
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        const auto nl = bytes.find("\r\n", at);
        if (nl == std::string::npos) return out;  // cut off: not whole
        const std::size_t size = std::stoul(bytes.substr(at, nl - at), nullptr, 16);
        at = nl + 2;
        if (size == 0) {
          at = bytes.find("\r\n", at);  // no trailers are expected
          at = at == std::string::npos ? bytes.size() : at + 2;
          break;
        }
        r.body += bytes.substr(at, size);
        at += size + 2;
      }
    } else if (const auto cl = head.find("content-length: "); cl != std::string::npos) {
      const std::size_t size = std::stoul(head.substr(cl + 16));
      r.body = bytes.substr(at, size);
      at += size;
    } else {
      r.body = bytes.substr(at);  // delimited by the close
      at = bytes.size();
    }
    out.push_back(std::move(r));
  }
  return out;
}

// What one streamed completion held, read with a JSON parser of its own.
struct Streamed {
  std::uint32_t pieces = 0;        // data lines with a non-empty text
  std::uint32_t empty_pieces = 0;  // data lines whose text is empty
  // Tokens that may have been held back inside the pieces: a character of L
  // bytes may have come as up to L tokens, all sent as one piece.
  std::uint32_t held_bound = 0;
  std::optional<Json> usage;
  std::optional<Json> timings;
  // The message of an error the server sent inside the stream instead of
  // finishing it (its chat-output parser refuses some random outputs).
  std::optional<std::string> error;
};

std::uint32_t multibyte_slack(std::string_view text) {
  std::uint32_t slack = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 && c < 0xc0) ++slack;  // each continuation byte may have been a token of its own
  }
  return slack;
}

Streamed read_stream(const std::string& body) {
  Streamed s;
  std::size_t at = 0;
  while (at < body.size()) {
    const auto nl = body.find('\n', at);
    const std::string line = body.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? body.size() : nl + 1;
    if (!line.starts_with("data:")) continue;
    std::string payload = line.substr(5);
    while (!payload.empty() && (payload.front() == ' ')) payload.erase(0, 1);
    while (!payload.empty() && (payload.back() == '\r' || payload.back() == ' ')) payload.pop_back();
    if (payload == "[DONE]") continue;
    const Json j = Json::parse(payload);
    if (j.contains("usage") && j["usage"].is_object()) s.usage = j["usage"];
    if (j.contains("timings") && j["timings"].is_object()) s.timings = j["timings"];
    if (j.contains("error")) s.error = j["error"].value("message", std::string());
    if (!j.contains("choices") || !j["choices"].is_array() || j["choices"].empty()) continue;
    const Json& choice = j["choices"][0];
    const Json* text = nullptr;
    if (choice.contains("text")) {
      text = &choice["text"];
    } else if (choice.contains("delta") && choice["delta"].contains("content")) {
      text = &choice["delta"]["content"];
    }
    if (text == nullptr || !text->is_string()) continue;
    const auto& t = text->get_ref<const std::string&>();
    if (t.empty()) {
      ++s.empty_pieces;
    } else {
      ++s.pieces;
      s.held_bound += multibyte_slack(t);
    }
  }
  return s;
}

TEST(LlamaEndToEnd, ServingRunAgainstTheRealServerAgreesWithItsBytesAndItsOwnFigures) {
  const std::string dir = llama_dir();
  Llama llama(dir);
  RecordingProxy proxy(llama.port());

  Workdir work;
  const auto records = work.path() / "records.jsonl";
  const Json job = {{"baseUrl", proxy.url()},
                    {"model", "tiny-llama"},
                    {"profile", "balanced"},
                    {"objective", "serving"},
                    {"maxParallel", 2},
                    {"arrivals", {{"process", "poisson"}, {"rates", {2, 4}}, {"seconds", 3}}}};
  ProcessOptions options;
  options.env["BENCH_RECORDS"] = records.string();
  options.limit = std::chrono::minutes(15);
  const auto run = run_bench(job, {}, options);
  ASSERT_EQ(run.proc.status, 0) << run.proc.err;
  EXPECT_EQ(run.result()["status"], "ok") << run.result().dump();

  // Every request of every point completed, in closed and open loop alike,
  // unless the server itself ended its answer with an error before any piece.
  const auto lines = json_lines(records);
  std::vector<Json> requests;
  std::map<std::uint32_t, std::uint32_t> failed_in;  // by the point's number
  for (const auto& l : lines) {
    if (l["event"] != "request") continue;
    requests.push_back(l);
    if (!l["ok"].get<bool>()) ++failed_in[l["point"].get<std::uint32_t>()];
  }
  std::size_t points = 0;
  for (const auto& l : lines) {
    if (l["event"] != "point") continue;
    ++points;
    const Json& result = l["result"];
    EXPECT_EQ(result["completed"].get<std::uint32_t>() + failed_in[l["point"].get<std::uint32_t>()],
              result["num_prompts"].get<std::uint32_t>())
        << l.dump();
  }
  ASSERT_GE(points, 3U);
  ASSERT_FALSE(requests.empty());

  // The engine's answers as they crossed the wire: finished ones keyed by the
  // server's own prompt and generation times (figures with microsecond
  // digits), and the pieces of those it ended with an error, by message.
  std::multimap<std::pair<double, double>, Streamed> streamed;
  std::multimap<std::string, std::uint32_t> errored;
  std::size_t metric_pages = 0;
  for (const auto& bytes : proxy.answers()) {
    for (const auto& response : responses_of(bytes)) {
      if (response.body.find("llamacpp:requests_processing") != std::string::npos) {
        ++metric_pages;
        EXPECT_EQ(response.body.find("vllm:"), std::string::npos);
      }
      if (response.status != 200 || response.body.find("data:") == std::string::npos) continue;
      auto s = read_stream(response.body);
      if (s.error) {
        errored.emplace(*s.error, s.pieces);
        continue;
      }
      if (!s.timings) continue;  // the warm-up's answers are cut off after their head
      streamed.emplace(std::pair{(*s.timings)["prompt_ms"].get<double>(), (*s.timings)["predicted_ms"].get<double>()},
                       s);
    }
  }
  EXPECT_GT(metric_pages, 0U);

  std::size_t matched = 0;
  std::size_t ended_by_error = 0;
  std::uint64_t fewer_pieces = 0;
  for (const auto& r : requests) {
    SCOPED_TRACE(r.dump());
    // An error the server sent in its stream: the harness names it with the
    // server's own words and counts exactly the pieces before it.
    if (r["stream_end"] == "error" || r["cause_text"].is_string()) {
      ASSERT_TRUE(r["error"].is_string());
      if (r["ok"].get<bool>()) {
        EXPECT_EQ(r["stream_end"], "error");
      } else {
        EXPECT_EQ(r["cause"], "broken_stream");
        EXPECT_EQ(r["cause_text"].get<std::string>().rfind("the engine sent an error before any output: ", 0), 0U);
      }
      const auto range = errored.equal_range(r["error"].get<std::string>());
      const auto it = std::find_if(range.first, range.second,
                                   [&](const auto& e) { return e.second == r["output_tokens"].get<std::uint32_t>(); });
      ASSERT_NE(it, range.second) << "no error stream with " << r["output_tokens"] << " pieces";
      errored.erase(it);
      ++ended_by_error;
      continue;
    }
    ASSERT_TRUE(r["ok"].get<bool>());
    EXPECT_EQ(r["stream_end"], "complete");
    const Json& server = r["server"];
    ASSERT_TRUE(server.is_object());
    const auto range =
        streamed.equal_range(std::pair{server["prompt_ms"].get<double>(), server["predicted_ms"].get<double>()});
    ASSERT_NE(range.first, range.second);
    const Streamed s = range.first->second;
    streamed.erase(range.first);
    ++matched;
    // The harness's count is exactly the bytes' count of non-empty pieces,
    // and it read the server's own figures as the server wrote them.
    EXPECT_EQ(r["output_tokens"].get<std::uint32_t>(), s.pieces);
    ASSERT_TRUE(s.usage.has_value());
    const auto tokens = (*s.usage)["completion_tokens"].get<std::uint32_t>();
    EXPECT_EQ(server["completion_tokens"].get<std::uint32_t>(), tokens);
    EXPECT_EQ(server["prompt_tokens"].get<std::uint32_t>(), (*s.usage)["prompt_tokens"].get<std::uint32_t>());
    // Fewer pieces than tokens only where the pieces explain it: tokens with
    // no text of their own, bytes of a character sent together, and at most
    // the 3 tokens of a character still incomplete when the answer reached
    // its length (the server never sends those bytes).
    ASSERT_GE(tokens, s.pieces);
    EXPECT_LE(tokens - s.pieces, s.empty_pieces + s.held_bound + 3) << "pieces " << s.pieces << " tokens " << tokens;
    fewer_pieces += tokens - s.pieces;
    // TTFT runs from before the request was sent to the first piece; the
    // server's prompt time lies inside it.
    EXPECT_GE(r["ttft_send_ms"].is_number() ? r["ttft_send_ms"].get<double>() : r["ttft_ms"].get<double>(),
              server["prompt_ms"].get<double>());
  }
  EXPECT_EQ(matched + ended_by_error, requests.size());
  // Most answers finish; the errors are the server's exception, not its rule.
  EXPECT_GT(matched, 3 * ended_by_error);
  RecordProperty("tokens_not_sent_as_pieces", std::to_string(fewer_pieces));
  RecordProperty("streams_ended_by_the_servers_error", std::to_string(ended_by_error));

  // The engine's gauges were read from its own names during the points.
  std::size_t with_running = 0;
  for (const auto& l : lines) {
    if (l["event"] != "point" || !l["engine"].is_object()) continue;
    const Json& e = l["engine"];
    if (e.contains("running") && e["running"].is_object()) ++with_running;
    EXPECT_TRUE(e.contains("waiting") && e["waiting"].is_object()) << e.dump();
  }
  EXPECT_EQ(with_running, points);
}

}  // namespace
}  // namespace bench::testing::e2e
