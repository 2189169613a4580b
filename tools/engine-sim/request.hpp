// Turning a completion request body into the figures the serving model needs.
#pragma once

#include "config.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace engine_sim {

enum class Endpoint { Completions, Chat };

// An HTTP refusal with an OpenAI-style error object.
struct HttpError {
  unsigned status = 400;
  std::string message;
};

struct ParsedRequest {
  Endpoint endpoint = Endpoint::Completions;
  bool stream = false;
  bool include_usage = false;
  bool ignore_eos = false;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t max_tokens = 0;  // after defaulting to what the context leaves
  std::uint32_t min_tokens = 0;
  std::uint32_t images = 0;
  // Seeds the token texts and the natural answer length: same prompt, same answer.
  std::uint64_t key = 0;
  // With the prefix cache: the keys of the prompt's full KV blocks (see block_hashes).
  std::vector<std::uint64_t> block_hashes;
};

// Validates the body and estimates its prompt tokens: ceil(bytes / bytes_per_token)
// of prompt text (at least 1); in chat, 4 tokens of template per message plus
// image_tokens per image. Images must be decodable PNG data URLs.
// With the prefix cache, token i of the prompt is bytes [i, i + 1) x
// bytes_per_token of its rendered text: the prompt itself, or in chat every
// message in turn as its template's stand-in (4 tokens' worth, standing for
// the role) followed by its parts, an image as a stand-in of image_tokens
// tokens' worth (standing for its URL).
std::expected<ParsedRequest, HttpError> parse_request(const Config& cfg, Endpoint endpoint, std::string_view body);

struct OutputPlan {
  std::uint32_t tokens = 0;
  const char* finish_reason = "length";
};

// How many tokens the request gets: max_tokens with ignore_eos, otherwise a
// natural length drawn from the request key (uniform over 1..2*natural_len-1),
// clamped to [min_tokens, max_tokens]; then at most --max-output-tokens,
// ending with "stop".
OutputPlan plan_output(const Config& cfg, const ParsedRequest& r);

// {"error":{"code":..,"message":..,"param":null,"type":..}}
std::string error_json(const HttpError& e);

// Checks that url is "data:image/png;base64," followed by the Base64 of a PNG
// that decodes completely. The error says what is wrong.
std::expected<void, std::string> check_png_data_url(std::string_view url);

}  // namespace engine_sim
