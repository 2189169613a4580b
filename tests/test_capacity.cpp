// The engine's KV capacity: the cache metric's labels read from a metrics
// page line by line, the model list's maximum length, and the figures derived
// from them.

#include "capacity.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "prom_text.hpp"

namespace {

using namespace bench;
using namespace bench::capacity;
using bench::suite::v2::LoadProfile;
using namespace std::string_literals;

TEST(KvCapacity, ExampleMetricLine) {
  const std::string text =
      "# HELP vllm:cache_config_info Information of the LLMEngine CacheConfig\n"
      "# TYPE vllm:cache_config_info gauge\n"
      "vllm:cache_config_info{block_size=\"16\",cache_dtype=\"auto\",num_gpu_blocks=\"8192\"} 1.0\r\n"
      "vllm:num_requests_running{model_name=\"m\"} 0.0\n";
  const auto info = parse_cache_config_info(text);
  EXPECT_EQ(info.block_size, 16.0);
  EXPECT_EQ(info.num_gpu_blocks, 8192.0);

  const auto cap = compute_kv_capacity({info.num_gpu_blocks, info.block_size, 4096.0}, 512.0);
  EXPECT_EQ(cap.kv_tokens, 131072.0);
  EXPECT_EQ(cap.kv_capacity, 32.0);
  EXPECT_EQ(cap.seats_at_profile, 256.0);
  EXPECT_EQ(cap.basis, "kv_blocks");
  EXPECT_EQ(cap.max_model_len, 4096.0);
}

TEST(KvCapacity, LabelValues) {
  struct Case {
    const char* text;
    std::optional<double> blocks;
    std::optional<double> block_size;
  };
  const Case cases[] = {
      {"vllm:cache_config_info{num_gpu_blocks=\"0\",block_size=\"16\"} 1", std::nullopt, 16.0},
      {"vllm:cache_config_info{num_gpu_blocks=\"-5\",block_size=\"16\"} 1", std::nullopt, 16.0},
      {"vllm:cache_config_info{num_gpu_blocks=\"abc\",block_size=\"16\"} 1", std::nullopt, 16.0},
      {"vllm:cache_config_info{num_gpu_blocks=\"inf\",block_size=\"16\"} 1", std::nullopt, 16.0},
      {"vllm:cache_config_info{num_gpu_blocks=\"nan\",block_size=\"16\"} 1", std::nullopt, 16.0},
      {"vllm:cache_config_info{num_gpu_blocks=\"16abc\",block_size=\"16\"} 1", std::nullopt, 16.0},
      {"vllm:cache_config_info{num_gpu_blocks=\"\",block_size=\"16\"} 1", std::nullopt, 16.0},
      {"vllm:cache_config_info{num_gpu_blocks=\" 16\",block_size=\"16\"} 1", std::nullopt, 16.0},
      {"vllm:cache_config_info{num_gpu_blocks=\"1e400\",block_size=\"16\"} 1", std::nullopt, 16.0},
      {"vllm:cache_config_info{num_gpu_blocks=\"100\",block_size=\"16.5\"} 1", 100.0, 16.5},
      {"vllm:cache_config_info{num_gpu_blocks=\"2.5e3\",block_size=\"+8\"} 1", 2500.0, 8.0},
      // Only the first occurrence per separator counts.
      {"vllm:cache_config_info{a=\"1\",block_size=\"0\",block_size=\"16\",num_gpu_blocks=\"7\"}", 7.0, std::nullopt},
      // "{" fails, "," still finds a later label of that name.
      {"vllm:cache_config_info{block_size=\"x\",block_size=\"32\"}", std::nullopt, 32.0},
      // No closing quote.
      {"vllm:cache_config_info{block_size=\"16", std::nullopt, std::nullopt},
      // A suffixed metric name still matches; a label name that merely ends the same does not.
      {"vllm:cache_config_info_extra{xnum_gpu_blocks=\"9\",block_size=\"4\"}", std::nullopt, 4.0},
      // Only the first matching line is read.
      {"vllm:cache_config_info{block_size=\"0\"}\nvllm:cache_config_info{block_size=\"16\",num_gpu_blocks=\"8\"}",
       std::nullopt, std::nullopt},
      {"# vllm:cache_config_info{block_size=\"16\"}\nother 1\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto info = parse_cache_config_info(c.text);
    EXPECT_EQ(info.num_gpu_blocks, c.blocks) << c.text;
    EXPECT_EQ(info.block_size, c.block_size) << c.text;
  }
}

TEST(KvCapacity, ModelListAndRequestSize) {
  EXPECT_EQ(parse_max_model_len(R"({"data":[{"id":"m","max_model_len":4096}]})"), 4096.0);
  EXPECT_EQ(parse_max_model_len(R"({"data":[{"max_model_len":2048.5},{"max_model_len":1}]})"), 2048.5);
  for (const char* body :
       {R"({"data":[{"id":"m"}]})", R"({"data":[{"max_model_len":0}]})", R"({"data":[{"max_model_len":"4096"}]})",
        R"({"data":[]})", R"({"data":{}})", R"([1,2])", "not json", ""}) {
    EXPECT_FALSE(parse_max_model_len(body).has_value()) << body;
  }
  EXPECT_EQ(tokens_per_request(LoadProfile::balanced), 512.0);
  EXPECT_EQ(tokens_per_request(LoadProfile::context_max), 8320.0);
  EXPECT_EQ(tokens_per_request(LoadProfile::vision), 384.0);
}

TEST(KvCapacity, DerivedFigures) {
  // Without valid blocks nothing is derived, but the inputs are still reported.
  const auto none = compute_kv_capacity({std::nullopt, 16.0, 4096.0}, 512.0);
  EXPECT_EQ(none.kv_tokens, std::nullopt);
  EXPECT_EQ(none.kv_capacity, std::nullopt);
  EXPECT_EQ(none.seats_at_profile, std::nullopt);
  EXPECT_EQ(none.basis, std::nullopt);
  EXPECT_EQ(none.block_size, 16.0);
  EXPECT_EQ(none.max_model_len, 4096.0);
  EXPECT_EQ(compute_kv_capacity({-1.0, 16.0, 4096.0}, 512.0).basis, std::nullopt);

  // Floors apply to the float quotients only: 1650 tokens.
  const auto frac = compute_kv_capacity({100.0, 16.5, 1000.0}, 512.0);
  EXPECT_EQ(frac.kv_tokens, 1650.0);
  EXPECT_EQ(frac.kv_capacity, 1.0);
  EXPECT_EQ(frac.seats_at_profile, 3.0);

  const auto no_len = compute_kv_capacity({8192.0, 16.0, std::nullopt}, std::nullopt);
  EXPECT_EQ(no_len.kv_tokens, 131072.0);
  EXPECT_EQ(no_len.kv_capacity, std::nullopt);
  EXPECT_EQ(no_len.seats_at_profile, std::nullopt);
  EXPECT_EQ(no_len.basis, "kv_blocks");

  // Figures that overflow or vanish are no figures; the inputs are still reported.
  const auto huge = compute_kv_capacity({1e200, 1e200, 4096.0}, 512.0);
  EXPECT_EQ(huge.kv_tokens, std::nullopt);
  EXPECT_EQ(huge.kv_capacity, std::nullopt);
  EXPECT_EQ(huge.basis, std::nullopt);
  EXPECT_EQ(huge.num_gpu_blocks, 1e200);
  EXPECT_EQ(compute_kv_capacity({1e-200, 1e-200, 4096.0}, 512.0).basis, std::nullopt);
  const auto tiny_len = compute_kv_capacity({8192.0, 16.0, 1e-310}, 512.0);
  EXPECT_EQ(tiny_len.kv_tokens, 131072.0);
  EXPECT_EQ(tiny_len.kv_capacity, std::nullopt);
  EXPECT_EQ(tiny_len.seats_at_profile, 256.0);
}

// The cache line is read line by line whatever the rest of the page holds:
// pages the full reader refuses still give the figures of that one line, and
// its label values are taken as written.
TEST(KvCapacity, PagesTheFullReaderRefusesStillGiveTheLine) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<double> blocks;
    std::optional<double> block_size;
  };
  const Case cases[] = {
      {"a broken line after it", "vllm:cache_config_info{block_size=\"16\",num_gpu_blocks=\"8\"} 1\nbroken{ line\n",
       8.0, 16.0},
      {"a broken line before it", "<html>\nvllm:cache_config_info{num_gpu_blocks=\"8\",block_size=\"16\"} 1\n", 8.0,
       16.0},
      {"no sample value", "vllm:cache_config_info{block_size=\"16\",num_gpu_blocks=\"8\"}", 8.0, 16.0},
      {"a repeated label", "vllm:cache_config_info{block_size=\"16\",block_size=\"16\",num_gpu_blocks=\"8\"} 1", 8.0,
       16.0},
      // The value runs to the next quote, escape or not: 1\ is no number.
      {"an escaped quote in a value", "vllm:cache_config_info{block_size=\"1\\\"6\",num_gpu_blocks=\"8\"} 1", 8.0,
       std::nullopt},
      // A label's text inside another label's value is found all the same.
      {"a label inside an unclosed value", "vllm:cache_config_info{x=\"y,block_size=\"4\"} 1", std::nullopt, 4.0},
      {"a label named in another value", "vllm:cache_config_info{x=\"a,block_size=\",num_gpu_blocks=\"2\"} 1", 2.0,
       std::nullopt},
      // Lines are not trimmed and a byte-order mark is not skipped.
      {"a blank before the name", " vllm:cache_config_info{block_size=\"16\"} 1", std::nullopt, std::nullopt},
      {"a byte-order mark before the name", "\xEF\xBB\xBFvllm:cache_config_info{block_size=\"16\"} 1", std::nullopt,
       std::nullopt},
      {"a NUL byte elsewhere", "vllm:cache_config_info{block_size=\"16\"} 1\n\0\n"s, std::nullopt, 16.0},
      {"CR LF line ends, the last line without one",
       "a 1\r\nvllm:cache_config_info{block_size=\"16\",num_gpu_blocks=\"8\"}\r", 8.0, 16.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info = parse_cache_config_info(c.text);
    EXPECT_EQ(info.num_gpu_blocks, c.blocks);
    EXPECT_EQ(info.block_size, c.block_size);
  }
  // The first two pages are ones the full reader refuses.
  EXPECT_FALSE(prom::parse(cases[0].text).has_value());
  EXPECT_FALSE(prom::parse(cases[1].text).has_value());
}

}  // namespace
