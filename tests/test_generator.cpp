// Pure parts of the load generator: line scanning and piece timing, URL
// parsing, request bodies, lane assignment and the image-refusal rule.

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "generator.hpp"
#include "generator_http.hpp"
#include "protocol.hpp"
#include "stream_scan.hpp"
#include "text.hpp"

namespace bench::generator {
namespace {

// What one scan leaves behind: the pieces counted, how many inter-piece gaps were recorded, and
// the bytes still waiting for a line break.
struct Scanned {
  std::uint32_t pieces;
  std::size_t gaps;
  std::string pending;
};

using namespace std::chrono_literals;

// An arbitrary instant; the scanner only ever subtracts instants.
const Clock::time_point kT0{100s};

// Feeds the chunks in order through one shared pending buffer and one StreamMeasure, all stamped
// at kT0, so a line split across chunks is joined before it is judged. Every recorded gap is
// therefore zero, and only the gap count is kept.
Scanned scan(const std::vector<std::string>& chunks) {
  std::string pending;
  StreamMeasure m;
  for (const auto& c : chunks) scan_lines(pending, c, kT0, m);
  return {m.pieces, m.gaps_ms.size(), pending};
}

// One complete event ending in a bare line feed, with one-character text: exactly one piece.
const std::string kA = "data: {\"choices\":[{\"text\":\"a\"}]}\n";

// A piece is counted only when a complete data line parses as a JSON object whose first choice
// carries a non-empty string, either as text or, when text is absent, as delta.content.
TEST(ScanLines, CountsOnlyNonEmptyTextPieces) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::uint32_t pieces;
  };
  // Each case lists its chunks as they would arrive. The expected count is the same however the
  // bytes are split, because lines are only judged once their line feed has come.
  const std::vector<Case> cases = {
      {"three events then DONE", {kA + "\n" + kA + "\n" + kA + "\ndata: [DONE]\n\n"}, 3},
      {"split inside the prefix", {"da", "ta: {\"choices\":[{\"te", "xt\":\"a\"}]}\n"}, 1},
      {"several events in one chunk and one split", {kA + kA + "data: {\"cho", "ices\":[{\"text\":\"b\"}]}\n"}, 3},
      {"no space after data:", {"data:{\"choices\":[{\"text\":\"a\"}]}\n"}, 1},
      {"CRLF line ends", {"data: {\"choices\":[{\"text\":\"a\"}]}\r\n\r\n"}, 1},
      {"chat delta content", {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n"}, 1},
      {"comment, event name, empty data", {": ping\nevent: message\ndata:\ndata: \n"}, 0},
      {"empty and null text", {"data: {\"choices\":[{\"text\":\"\"}]}\ndata: {\"choices\":[{\"text\":null}]}\n"}, 0},
      {"text wins over delta", {"data: {\"choices\":[{\"text\":\"\",\"delta\":{\"content\":\"x\"}}]}\n"}, 0},
      {"empty delta content", {"data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n"}, 0},
      {"delta without content", {"data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n"}, 0},
      {"choices empty or not an array", {"data: {\"choices\":[]}\ndata: {\"choices\":{\"text\":\"a\"}}\n"}, 0},
      {"only the first choice counts", {"data: {\"choices\":[{\"text\":\"\"},{\"text\":\"b\"}]}\n"}, 0},
      {"text must be a string", {"data: {\"choices\":[{\"text\":5}]}\ndata: {\"choices\":[{\"text\":[\"a\"]}]}\n"}, 0},
      {"invalid JSON and trailing garbage",
       {"data: {\"choices\":[{\"text\":\"a\"}]\ndata: {\"choices\":[{\"text\":\"a\"}]} x\n"},
       0},
      {"root not an object", {"data: [{\"choices\":[{\"text\":\"a\"}]}]\ndata: \"a\"\n"}, 0},
      {"invalid UTF-8 line skipped", {"data: {\"choices\":[{\"text\":\"\xff\"}]}\n" + kA}, 1},
      {"later duplicate key replaces earlier",
       {"data: {\"choices\":[{\"text\":\"a\",\"text\":\"\"}]}\n"
        "data: {\"choices\":[],\"choices\":[{\"text\":\"a\"}]}\n"},
       1},
      {"Unicode white space trimmed", {"data:\xC2\xA0{\"choices\":[{\"text\":\"a\"}]}\xE3\x80\x80\n"}, 1},
      {"unterminated last line not counted", {kA + "data: {\"choices\":[{\"text\":\"b\"}]}"}, 1},
      {"deep nesting is just invalid", {"data: " + std::string(100000, '[') + "\n" + kA}, 1},
  };
  // The case name is streamed into the failure message, so a broken row names itself.
  for (const auto& c : cases) {
    EXPECT_EQ(scan(c.chunks).pieces, c.pieces) << c.name;
  }
}

// What an engine says about the request in its answer: llama.cpp's last
// chunks carry `timings` (and `usage` on completions, or on the chat stream's
// extra chunk); only the root's members count, read by key, a later chunk's
// figure replacing an earlier one. Nothing changes about the pieces.
TEST(ScanLines, ReadsWhatTheEngineSaysAboutTheRequest) {
  // The engine's timings object. Only prompt_ms, predicted_ms, predicted_n and cache_n reach the
  // report: "timings alone" below fills every field except the prompt token count, so prompt_n
  // does not stand in for it.
  const std::string timings =
      R"("timings":{"cache_n":8,"prompt_n":32,"prompt_ms":12.5,"prompt_per_token_ms":0.39,"prompt_per_second":2560.0,)"
      R"("predicted_n":16,"predicted_ms":30.0,"predicted_per_token_ms":2.0,"predicted_per_second":500.0})";
  // usage supplies the prompt token count (40), the completion count (16) and the cached count (8,
  // through prompt_tokens_details). total_tokens is not part of the expected report.
  const std::string usage = R"("usage":{"completion_tokens":16,"prompt_tokens":40,"total_tokens":56,)"
                            R"("prompt_tokens_details":{"cached_tokens":8}})";
  // llama.cpp's /v1/completions: the last token's chunk with its timings, then
  // the final chunk (no text) with usage and timings.
  const std::string completions =
      kA +
      R"(data: {"choices":[{"text":"b","index":0,"logprobs":null,"finish_reason":null}],"object":"text_completion",)" +
      timings + "}\n" +
      R"(data: {"choices":[{"text":"","index":0,"logprobs":null,"finish_reason":"length"}],"created":1,"model":"m",)"
      R"("object":"text_completion",)" +
      usage + R"(,"id":"cmpl-1",)" + timings + "}\ndata: [DONE]\n";
  // Chat shape: one delta with content counts as a piece, the finish chunk with an empty delta
  // does not, and the last chunk has no choices but carries usage and timings.
  const std::string chat =
      R"(data: {"choices":[{"finish_reason":null,"index":0,"delta":{"content":"a"}}],"object":"chat.completion.chunk"})"
      "\n"
      R"(data: {"choices":[{"finish_reason":"length","index":0,"delta":{}}],"object":"chat.completion.chunk"})"
      "\n"
      R"(data: {"choices":[],"object":"chat.completion.chunk",)" +
      usage + "," + timings + "}\n";
  using records::ServerReport;
  // want is nullopt when nothing the engine said was usable; otherwise it is the merged report.
  struct Case {
    const char* name;
    std::string stream;
    std::uint32_t pieces;
    std::optional<ServerReport> want;
  };
  // In "the largest count", 2^64-1 still fits the count field. In "values that do not fit",
  // negative, fractional, string and null values are each dropped rather than clamped, and an
  // all-absent report compares equal to nullopt.
  const Case cases[] = {
      {"vLLM: usage null", "data: {\"choices\":[{\"text\":\"a\"}],\"usage\":null}\n", 1, std::nullopt},
      {"llama.cpp completions", completions, 2, ServerReport{40, 16, 8, 12.5, 30.0}},
      {"llama.cpp chat, usage apart", chat, 1, ServerReport{40, 16, 8, 12.5, 30.0}},
      {"timings alone", "data: {\"choices\":[]," + timings + "}\n", 0, ServerReport{std::nullopt, 16, 8, 12.5, 30.0}},
      {"a later chunk replaces an earlier figure",
       "data: {\"timings\":{\"prompt_ms\":5,\"predicted_ms\":1.5}}\ndata: {\"timings\":{\"prompt_ms\":7}}\n", 0,
       ServerReport{std::nullopt, std::nullopt, std::nullopt, 7.0, 1.5}},
      {"a member given twice: the second replaces the first whole",
       "data: {\"usage\":{\"prompt_tokens\":3},\"usage\":{\"completion_tokens\":2}}\n", 0,
       ServerReport{std::nullopt, 2, std::nullopt, std::nullopt, std::nullopt}},
      {"the API's cached tokens without the engine's",
       "data: {\"usage\":{\"prompt_tokens_details\":{\"cached_tokens\":9}}}\n", 0,
       ServerReport{std::nullopt, std::nullopt, 9, std::nullopt, std::nullopt}},
      {"only the root's members",
       R"(data: {"choices":[{"text":"a","usage":{"prompt_tokens":3}}],"x":{"timings":{"prompt_ms":1}},)"
       R"("usage":{"x":{"prompt_tokens":4}},"timings":[{"prompt_ms":2}]})"
       "\n",
       1, std::nullopt},
      {"values that do not fit are absent",
       R"(data: {"usage":{"prompt_tokens":-1,"completion_tokens":2.5},)"
       R"("timings":{"prompt_ms":"12","predicted_ms":-3,"cache_n":null}})"
       "\n",
       0, std::nullopt},
      {"the largest count", "data: {\"usage\":{\"prompt_tokens\":18446744073709551615}}\n", 0,
       ServerReport{18446744073709551615u, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"an invalid document says nothing", "data: {\"choices\":[]," + usage + "\n", 0, std::nullopt},
  };
  // Each case runs twice: once with the whole stream as a single chunk, and once cut every 7
  // bytes. The second run splits keys and numbers mid-token, so any state held across chunks other
  // than the pending line would show.
  for (const auto& c : cases) {
    // Whole, and cut into chunks of 7 bytes: the same.
    for (const std::size_t step : {c.stream.size(), std::size_t{7}}) {
      // A fresh buffer and measure for each split, so the first run cannot leak into the second.
      std::string pending;
      StreamMeasure m;
      // substr clamps the last slice to what remains. For example, a 20-byte stream with step 7
      // gives slices of 7, 7 and 6.
      for (std::size_t at = 0; at < c.stream.size(); at += step) scan_lines(pending, c.stream.substr(at, step), kT0, m);
      EXPECT_EQ(m.pieces, c.pieces) << c.name;
      EXPECT_EQ(m.server, c.want) << c.name << " in chunks of " << step;
    }
  }
}

// An engine that fails mid-answer may end its 200 stream with an error event
// instead of pieces (llama.cpp: a data line whose root is `error`). The
// pieces before it count as ever; the error's message is kept for the
// records and the notes.
TEST(ScanLines, AnErrorSentInsideTheStreamIsKept) {
  // llama.cpp's in-stream error: a data line whose root holds error with code, message and type,
  // followed by the blank line that ends the event.
  const std::string llama =
      R"(data: {"error":{"code":500,"message":"The model produced output that does not match the expected )"
      R"(Content-only format","type":"server_error"}})"
      "\n\n";
  struct Case {
    const char* name;
    std::string stream;
    std::uint32_t pieces;
    std::optional<std::string> error;
  };
  // An error object without a message, or a null error, still records an error, with an empty
  // message. An error nested under choices or another member records none. A 5000-byte message
  // keeps its first 1024 bytes.
  const Case cases[] = {
      {"llama.cpp after two pieces", kA + kA + llama, 2,
       "The model produced output that does not match the expected Content-only format"},
      {"before any piece", llama, 0,
       "The model produced output that does not match the expected Content-only format"},
      {"a bare string", kA + "data: {\"error\":\"out of memory\"}\n", 1, "out of memory"},
      {"no message", "data: {\"error\":{\"code\":500}}\n", 0, ""},
      {"null counts too", "data: {\"error\":null}\n", 0, ""},
      {"the last error replaces an earlier one",
       "data: {\"error\":\"first\"}\ndata: {\"error\":{\"message\":\"second\"}}\n", 0, "second"},
      {"a message elsewhere is not the error's",
       "data: {\"error\":{\"code\":1},\"message\":\"not it\",\"x\":{\"message\":\"nor this\"}}\n", 0, ""},
      {"only the root's error",
       "data: {\"choices\":[{\"text\":\"a\",\"error\":\"x\"}],\"x\":{\"error\":\"y\"}}\n", 1, std::nullopt},
      {"an invalid document says nothing", "data: {\"error\":\"x\"\n", 0, std::nullopt},
      {"a long message is bounded", "data: {\"error\":\"" + std::string(5000, 'e') + "\"}\n", 0,
       std::string(1024, 'e')},
  };
  // Same check as for the server report, but with a step of 5 so the split lands at different
  // places.
  for (const auto& c : cases) {
    for (const std::size_t step : {c.stream.size(), std::size_t{5}}) {
      std::string pending;
      StreamMeasure m;
      for (std::size_t at = 0; at < c.stream.size(); at += step) scan_lines(pending, c.stream.substr(at, step), kT0, m);
      EXPECT_EQ(m.pieces, c.pieces) << c.name;
      EXPECT_EQ(m.engine_error, c.error) << c.name << " in chunks of " << step;
    }
  }
}

// Gaps are measured between the instants of the chunks that completed the pieces. The pieces
// arrive at 0, 3, 3.25, 10 and 10 ms after kT0, giving gaps of 3.0, 0.25, 6.75 and 0.0, and four
// gaps for five pieces.
TEST(ScanLines, PiecesAreTimedAtTheInstantOfTheirChunk) {
  std::string pending;
  StreamMeasure m;
  scan_lines(pending, kA, kT0, m);
  ASSERT_EQ(m.pieces, 1u);
  EXPECT_TRUE(m.gaps_ms.empty());
  EXPECT_EQ(m.first_piece, kT0);
  EXPECT_EQ(m.last_piece, kT0);
  // Chunks without a piece leave the times alone.
  scan_lines(pending, ": keep-alive\n\n", kT0 + 1ms, m);
  scan_lines(pending, "data: [DONE]\n", kT0 + 2ms, m);
  scan_lines(pending, kA, kT0 + 3ms, m);
  scan_lines(pending, kA, kT0 + 3ms + 250us, m);
  // Two pieces in one chunk share its instant: the second gap is zero.
  scan_lines(pending, kA + kA, kT0 + 10ms, m);
  ASSERT_EQ(m.pieces, 5u);
  EXPECT_EQ(m.gaps_ms, (std::vector<double>{3.0, 0.25, 6.75, 0.0}));
  EXPECT_EQ(m.first_piece, kT0);
  EXPECT_EQ(m.last_piece, kT0 + 10ms);
  // Every chunk ended on a line feed, so nothing is left pending.
  EXPECT_TRUE(pending.empty());
}

// The first 9 bytes have no line feed, so they only wait in pending: no piece is counted and no
// time is set.
TEST(ScanLines, ASplitLineIsTimedByTheChunkThatCompletesIt) {
  std::string pending;
  StreamMeasure m;
  scan_lines(pending, kA.substr(0, 9), kT0, m);
  EXPECT_EQ(m.pieces, 0u);
  EXPECT_FALSE(m.first_piece);
  scan_lines(pending, kA.substr(9), kT0 + 20ms, m);
  ASSERT_EQ(m.pieces, 1u);
  EXPECT_EQ(m.first_piece, kT0 + 20ms);
  // Sub-millisecond gaps keep their nanoseconds.
  scan_lines(pending, kA, kT0 + 20ms + 1234567ns, m);
  // 1234567 ns is 1.234567 ms. The gap is kept as a double built from nanoseconds, not rounded to
  // whole milliseconds.
  EXPECT_EQ(m.gaps_ms, (std::vector<double>{1.234567}));
}

// Pending is bounded at 65536 bytes. Reaching the bound is allowed; exceeding it, either within
// one chunk or by appending a later chunk, discards everything pending.
TEST(ScanLines, UnterminatedDataIsBoundedTo64KiB) {
  // Exactly 65536 pending bytes survive; one more empties the buffer.
  EXPECT_EQ(scan({std::string(65536, 'x')}).pending.size(), 65536u);
  EXPECT_TRUE(scan({std::string(65536, 'x'), "y"}).pending.empty());
  EXPECT_TRUE(scan({std::string(70000, 'x')}).pending.empty());
  // After the flush, the next complete line stands on its own.
  const auto after = scan({std::string(70000, 'x'), "tail\n" + kA});
  EXPECT_EQ(after.pieces, 1u);
  // A tail longer than the bound after the last line break is dropped too.
  EXPECT_TRUE(scan({kA + std::string(65537, 'x')}).pending.empty());
  // A short tail after the last line break is kept exactly as received, for the next chunk to
  // complete.
  EXPECT_EQ(scan({kA + "data: {"}).pending, "data: {");
}

// The scheme is matched without regard to case. The port defaults to 443 for https, and the target
// to "/". The query stays in the target while the fragment is dropped. An IPv6 host loses its
// brackets in host but keeps them in host_header.
TEST(ParseUrl, AcceptsHttpUrlsAndRejectsTheRest) {
  const auto v4 = parse_url("http://127.0.0.1:8000/prefix/v1/completions");
  ASSERT_TRUE(v4);
  EXPECT_FALSE(v4->tls);
  EXPECT_EQ(v4->host, "127.0.0.1");
  EXPECT_EQ(v4->port, "8000");
  EXPECT_EQ(v4->target, "/prefix/v1/completions");
  EXPECT_EQ(v4->host_header, "127.0.0.1:8000");
  EXPECT_TRUE(v4->host_is_ip);

  const auto v6 = parse_url("HTTPS://[::1]:8443/v1/models?x=1#frag");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->tls);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->target, "/v1/models?x=1");
  EXPECT_EQ(v6->host_header, "[::1]:8443");
  EXPECT_TRUE(v6->host_is_ip);

  const auto named = parse_url("https://engine.local");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->port, "443");
  EXPECT_EQ(named->target, "/");
  EXPECT_FALSE(named->host_is_ip);

  // Refused: an empty string, a missing scheme or host, a port of 0, above 65535 or not numeric,
  // user info, a bad or unclosed IPv6 literal, a space or CR/LF anywhere, and a single slash after
  // the scheme.
  for (const char* bad :
       {"", "localhost:8000", "ftp://h/x", "http://", "http://:80/", "http://h:0/", "http://h:65536/", "http://h:8x/",
        "http://u:p@h/", "http://[::1/", "http://[zz]/", "http://h/a b", "http://h/a\r\nX: y", "http:/h/"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

// check_url gives the reason after the fixed "URL refused: " prefix and never echoes the URL. The
// user-info case checks that its password does not appear in the message.
TEST(ParseUrl, RefusalsSayWhyWithoutQuotingTheUrl) {
  const struct {
    const char* url;
    const char* why;
  } cases[] = {
      {"localhost:8000", "no scheme"},
      {"ftp://h/x", "the scheme is not http or https"},
      {"http://", "no host"},
      {"http://:80/", "no host"},
      {"http://h:0/", "the port is not a number from 1 to 65535"},
      {"http://h:8x/", "the port is not a number from 1 to 65535"},
      {"http://user:pa55@h/", "user info in the URL"},
      {"http://[::1/", "unclosed IPv6 literal"},
      {"http://[::1]x/", "text after the IPv6 literal"},
      {"http://[zz]/", "bad IPv6 literal"},
      {"http://h/a\r\nX: y", "spaces or control characters in the URL"},
  };
  for (const auto& c : cases) {
    // The last case, which is valid, shows check_url succeeds where parse_url would.
    const auto url = check_url(c.url);
    ASSERT_FALSE(url) << c.url;
    EXPECT_TRUE(url.error().starts_with(std::string("URL refused: ") + c.why)) << c.url << ": " << url.error();
    EXPECT_EQ(url.error().find("pa55"), std::string::npos);
  }
  EXPECT_TRUE(check_url("http://h:8000/v1"));
}

// Each run of controls (C0, DEL, C1 and the bidi override shown) becomes a single space, and
// leading and trailing runs vanish. Invalid bytes become U+FFFD. max counts bytes: "ab" plus the
// two-byte é is 4 bytes, so a limit of 3 drops the é whole rather than splitting it.
TEST(HarmlessText, ControlsBecomeOneSpaceAndTheCutKeepsWholeCharacters) {
  const struct {
    std::string raw;
    std::size_t max;
    std::string shown;
  } cases[] = {
      {"plain", 240, "plain"},
      {"  line one\r\n\tline two\n", 240, "line one line two"},
      {"esc\x1b[2Jbell\x07"
       "del\x7f",
       240, "esc [2Jbell del"},
      {"c1\xc2\x85x\xc2\x9b", 240, "c1 x"},  // U+0085, U+009B
      {"bidi\xe2\x80\xae"
       "evil",
       240, "bidi evil"},  // U+202E
      {"bad\xff\xfe"
       "bytes",
       240,
       "bad\xef\xbf\xbd\xef\xbf\xbd"
       "bytes"},
      {"ab\xc3\xa9", 3, "ab"},  // é would cross the limit
      {"ab\xc3\xa9", 4, "ab\xc3\xa9"},
      {std::string(1000, 'x'), 200, std::string(200, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(harmless_text(c.raw, c.max), c.shown) << c.raw;
  // Durations that are whole seconds print in s; anything else prints in ms, as 10500 ms shows.
  EXPECT_EQ(limit_text(180s), "180 s");
  EXPECT_EQ(limit_text(10500ms), "10500 ms");
}

// 1000 prompts named p0 to p999 and a fixed probe prompt, so tests can tell which prompt a request
// carried.
corpus::Corpus text_corpus() {
  corpus::Corpus c;
  for (int i = 0; i < 1000; ++i) c.prompts.push_back("p" + std::to_string(i));
  c.probe_prompt = "probe";
  return c;
}

// Idle connections are reused up to an even share of the workers, and the remaining workers go to
// the least loaded lane. Tracing {1,0,2} with 5 workers: lane 0 reuses 1 and lane 2 reuses 2, then
// lane 1 takes one and lane 0 the last, giving {0,2,2,1,0}. With no lanes known, every worker
// lands on lane 0.
TEST(AssignLanes, ReusesIdleConnectionsWhileKeepingLanesEven) {
  using Lanes = std::vector<std::size_t>;
  struct Case {
    Lanes idle;
    std::size_t workers;
    Lanes expected;
  };
  const std::vector<Case> cases = {
      {{0, 0}, 4, {0, 1, 0, 1}},        // nothing idle: alternate
      {{0, 1}, 1, {1}},                 // the one idle connection wins
      {{3, 0}, 4, {0, 0, 1, 1}},        // reuse only up to an even share
      {{5, 5}, 4, {0, 0, 1, 1}},        // more idle than workers
      {{1, 0, 2}, 5, {0, 2, 2, 1, 0}},  // three lanes, the rest to the least loaded
      {{}, 2, {0, 0}},                  // no lanes known: everything on the first
      {{2, 2}, 0, {}},
  };
  // The worker count is streamed into the message to tell the rows apart.
  for (const auto& c : cases) EXPECT_EQ(assign_lanes(c.idle, c.workers), c.expected) << c.workers;
}

TEST(Request, CompletionsBodyIsCompactSortedWithIntegerTemperature) {
  const auto c = text_corpus();
  const auto r = request(c, "http://h:1/pre", "m\"x", "hi \u00e9", 16);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, "http://h:1/pre/v1/completions");
  EXPECT_EQ(r->max_tokens, 16u);
  EXPECT_EQ(r->body,
            "{\"ignore_eos\":true,\"max_tokens\":16,\"min_tokens\":16,\"model\":\"m\\\"x\",\"prompt\":\"hi \u00e9\","
            "\"stream\":true,\"temperature\":0}");
  // A text-only request leaves the image cursor untouched.
  EXPECT_EQ(c.image_cursor.peek(), 0u);
}

// Every text a body carries is UTF-8: the model name (the job decoder refuses
// anything else), the prompts (corpus loading does, escapes included) and what
// the body adds itself. Unusual but valid characters go through unchanged.
TEST(Request, BodiesFromALoadedCorpusAreUtf8AndCarryThePromptAsWritten) {
  // The directory name carries the process id, so parallel test processes do not share a corpus
  // file.
  const auto dir = std::filesystem::temp_directory_path() / ("bench-utf8-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "balanced.jsonl")
      << R"({"prompt":"nul \u0000 pair \ud83d\ude00 sep \u2028 slash \\udc00 ctl \u001f"})"
      << "\n";
  const auto corpus = corpus::load(suite::v2::LoadProfile::balanced, std::nullopt, dir.string());
  // Removed before the assertions, so a failing ASSERT still leaves no file behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(corpus) << corpus.error().message();
  // What the JSON escapes decode to: a real NUL, the surrogate pair as one four-byte character,
  // U+2028, a literal backslash-u text (the source escaped its backslash) and 0x1F. sizeof minus 1
  // keeps the embedded NUL but not the terminator.
  const char raw[] = "nul \0 pair \xF0\x9F\x98\x80 sep \xE2\x80\xA8 slash \\udc00 ctl \x1f";
  EXPECT_EQ(corpus->probe_prompt, std::string(raw, sizeof raw - 1));
  for (const std::string& prompt : {corpus->probe_prompt, corpus->prompts[0]}) {
    // The model name is non-ASCII too, so the check covers every text field the body adds.
    const auto r = request(*corpus, "http://h", "m\u00e9", prompt, 4);
    ASSERT_TRUE(r);
    EXPECT_TRUE(text::valid_utf8(r->body)) << r->body;
    // Parsing the body back must yield the prompt byte for byte, NUL included.
    EXPECT_EQ(nlohmann::json::parse(r->body).at("prompt").get<std::string>(), prompt);
  }
}

// A vision corpus switches to the chat endpoint, sends messages instead of a prompt, and advances
// the image cursor once for the request.
TEST(Request, VisionUsesChatWithOneImagePartPerUrlAndTakesACursorValue) {
  auto c = text_corpus();
  c.image = suite::v2::ImageSpec{2, 4, 3};
  const auto r = request(c, "http://h", "m", "look", 8);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, "http://h/v1/chat/completions");
  EXPECT_EQ(r->max_tokens, 8u);
  EXPECT_EQ(c.image_cursor.peek(), 1u);
  const auto body = Json::parse(r->body);
  // Seven keys with messages taking prompt's place, matching the completions body's seven.
  EXPECT_EQ(body.size(), 7u);  // no prompt key
  EXPECT_TRUE(body["temperature"].is_number_integer());
  ASSERT_EQ(body["messages"].size(), 1u);
  const auto& msg = body["messages"][0];
  EXPECT_EQ(msg["role"], "user");
  ASSERT_EQ(msg["content"].size(), 3u);
  // The text part comes first; the image parts follow as PNG data URLs.
  EXPECT_EQ(msg["content"][0], (Json{{"text", "look"}, {"type", "text"}}));
  for (int k = 1; k <= 2; ++k) {
    EXPECT_EQ(msg["content"][k]["type"], "image_url");
    EXPECT_EQ(msg["content"][k]["image_url"].size(), 1u);
    EXPECT_TRUE(msg["content"][k]["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,"));
  }
  // The two images in one request differ.
  EXPECT_NE(msg["content"][1], msg["content"][2]);
  // The body is written by the program's writer: keys sorted at every level.
  EXPECT_EQ(protocol::to_compact(body), r->body);
}

// 404 and 405 mean unavailable whatever the text says. 400, 415 and 422 need text that names
// image, multimodal or vision input as unsupported or unavailable, compared without regard to
// case. 429, 500 and a missing status never count, and a 400 about image size does not either.
TEST(ExplicitVisionUnavailable, DecidesFromStatusAndText) {
  struct Case {
    std::optional<std::uint16_t> status;
    std::optional<std::string> text;
    bool expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "image not supported", false},
      {404, std::nullopt, true},
      {405, "anything", true},
      {422, "Model does not support Image input", true},
      {400, "MULTIMODAL input UNAVAILABLE", true},
      {415, "vision is not available", true},
      {400, "bad image size", false},
      {400, "unsupported parameter", false},
      {400, std::nullopt, false},
      {500, "Model does not support Image input", false},
      {429, "image unsupported", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(explicit_vision_unavailable(c.status, c.text), c.expected)
        << (c.status ? *c.status : 0) << " " << c.text.value_or("<none>");
  }
}

}  // namespace
}  // namespace bench::generator
