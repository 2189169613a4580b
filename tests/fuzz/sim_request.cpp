// Fuzz target: engine-sim's reading of a completion request body.
// Promises: an accepted body has at least one prompt token and an output plan
// within its limits; a refused one gets a 4xx status, a message, and an error
// document that is valid JSON.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "fuzz_check.hpp"
#include "request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the endpoint; the rest is the body.
  const auto endpoint = (data[0] & 1) ? engine_sim::Endpoint::Chat : engine_sim::Endpoint::Completions;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  static const engine_sim::Config cfg;
  auto parsed = engine_sim::parse_request(cfg, endpoint, body);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().status >= 400 && parsed.error().status < 500);
    FUZZ_CHECK(!parsed.error().message.empty());
    FUZZ_CHECK(nlohmann::json::accept(engine_sim::error_json(parsed.error())));
    return 0;
  }
  FUZZ_CHECK(parsed->endpoint == endpoint);
  FUZZ_CHECK(parsed->prompt_tokens >= 1);
  const auto plan = engine_sim::plan_output(cfg, *parsed);
  FUZZ_CHECK(plan.tokens <= parsed->max_tokens || parsed->min_tokens > parsed->max_tokens);
  return 0;
}
