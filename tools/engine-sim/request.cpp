/*
 * Validates a completion or chat request body and turns it into a ParsedRequest: the JSON is
 * parsed without exceptions, the model is checked if strict_model is set, and the prompt is
 * measured by completion_prompt or chat_prompt. The optional flags and counts are then read and
 * checked against max_model_len. Image parts must pass check_png_data_url, which decodes the
 * Base64 with OpenSSL and then the whole PNG with libpng. The prompt's FNV key, mixed with the
 * seed, later drives plan_output's natural answer length. With the prefix cache, the rendered
 * pieces are hashed into per-block keys while the parsed JSON still owns the strings they view.
 */
#include "request.hpp"

#include "kv_cache.hpp"
#include "model.hpp"

#include <openssl/evp.h>
#include <png.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <memory>
#include <vector>

namespace engine_sim {
namespace {

using nlohmann::json;

constexpr std::uint32_t kTemplateTokensPerMessage = 4;
// Larger images than this are refused rather than decoded (about 64 MB of RGBA).
constexpr std::uint64_t kMaxImagePixels = 16ull << 20;

// FNV-1a step chained from h, so a caller can fold several strings into one running hash by
// passing the previous result.
std::uint64_t fnv1a(std::uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Ceiling division, e.g. 10 bytes at 4 bytes per token gives (10 + 3) / 4 = 3; 0 bytes gives 0.
std::uint64_t text_tokens(const Config& cfg, std::uint64_t bytes) {
  return (bytes + cfg.bytes_per_token - 1) / cfg.bytes_per_token;
}

HttpError bad(std::string message) { return HttpError{400, std::move(message)}; }

// Reads an optional non-negative integer member; absent or null gives nothing.
std::expected<std::optional<std::uint64_t>, HttpError> optional_count(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  // nlohmann stores non-negative integers as unsigned, so a negative integer falls through to the
  // refusal. A float passes only if whole and below 1e15 (e.g. 5.0 gives 5); 5.5 or 1e20 is
  // refused.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_float()) {
    double v = it->get<double>();
    if (std::isfinite(v) && v >= 0 && v == std::floor(v) && v < 1e15) return static_cast<std::uint64_t>(v);
  }
  return std::unexpected(bad(std::string(key) + " must be a non-negative integer"));
}

std::expected<bool, HttpError> optional_flag(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return false;
  // Only a JSON boolean counts: 1 or "true" is refused, not coerced.
  if (!it->is_boolean()) return std::unexpected(bad(std::string(key) + " must be a boolean"));
  return it->get<bool>();
}

// key chains the prompt text (and in chat every content text and image URL, but not roles); pieces
// must not outlive the json they view.
struct PromptFigures {
  std::uint64_t tokens = 0;
  std::uint32_t images = 0;
  std::uint64_t key = 0;
  // The rendered prompt the prefix cache hashes (views into the request body).
  std::vector<PromptPiece> pieces;
};

std::expected<PromptFigures, HttpError> completion_prompt(const Config& cfg, const json& body) {
  auto it = body.find("prompt");
  std::string_view text;
  if (it != body.end() && it->is_string()) {
    text = it->get_ref<const std::string&>();
  } else if (it != body.end() && it->is_array() && it->size() == 1 && (*it)[0].is_string()) {
    text = (*it)[0].get_ref<const std::string&>();
  } else {
    return std::unexpected(bad("prompt must be a string (or an array holding one string)"));
  }
  PromptFigures f;
  // An empty prompt still counts as one token.
  f.tokens = std::max<std::uint64_t>(1, text_tokens(cfg, text.size()));
  f.key = fnv1a(0xcbf29ce484222325ull, text);
  f.pieces.push_back({text});
  return f;
}

std::expected<PromptFigures, HttpError> chat_prompt(const Config& cfg, const json& body) {
  auto it = body.find("messages");
  if (it == body.end() || !it->is_array() || it->empty()) {
    return std::unexpected(bad("messages must be a non-empty array"));
  }
  PromptFigures f;
  f.key = 0xcbf29ce484222325ull;
  std::uint64_t text_bytes = 0;
  for (const auto& m : *it) {
    if (!m.is_object()) return std::unexpected(bad("each message must be an object"));
    // Template tokens are added per message even when its content is null or absent.
    f.tokens += kTemplateTokensPerMessage;
    auto role = m.find("role");
    const std::string_view role_text =
        role != m.end() && role->is_string() ? std::string_view(role->get_ref<const std::string&>()) : "";
    f.pieces.push_back(
        {{}, fnv1a(0x7e3b1a7e5ull, role_text), std::uint64_t{kTemplateTokensPerMessage} * cfg.bytes_per_token});
    auto c = m.find("content");
    if (c == m.end() || c->is_null()) continue;
    if (c->is_string()) {
      const auto& s = c->get_ref<const std::string&>();
      // Text bytes from all messages are summed and rounded once at the end: two 5-byte texts at 4
      // bytes per token give ceil(10 / 4) = 3 tokens, not 2 + 2.
      text_bytes += s.size();
      f.key = fnv1a(f.key, s);
      f.pieces.push_back({s});
      continue;
    }
    if (!c->is_array()) return std::unexpected(bad("message content must be a string or an array of parts"));
    for (const auto& part : *c) {
      auto type = part.is_object() ? part.find("type") : part.end();
      if (!part.is_object() || type == part.end() || !type->is_string()) {
        return std::unexpected(bad("each content part must be an object with a type"));
      }
      const auto& t = type->get_ref<const std::string&>();
      if (t == "text") {
        auto txt = part.find("text");
        if (txt == part.end() || !txt->is_string()) {
          return std::unexpected(bad("a text part needs a text string"));
        }
        const auto& s = txt->get_ref<const std::string&>();
        text_bytes += s.size();
        f.key = fnv1a(f.key, s);
        f.pieces.push_back({s});
      } else if (t == "image_url") {
        if (cfg.refuse_images) {
          return std::unexpected(HttpError{422, "Model does not support image input"});
        }
        auto iu = part.find("image_url");
        const json* url = nullptr;
        // image_url may be a bare string or an object with a string url; if both checks could
        // match, the object form is the one used.
        if (iu != part.end() && iu->is_string()) url = &*iu;
        if (iu != part.end() && iu->is_object() && iu->contains("url") && (*iu)["url"].is_string()) {
          url = &(*iu)["url"];
        }
        if (!url) return std::unexpected(bad("an image_url part needs an image_url object with a url"));
        const auto& u = url->get_ref<const std::string&>();
        if (auto ok = check_png_data_url(u); !ok) {
          return std::unexpected(bad("invalid image: " + ok.error()));
        }
        ++f.images;
        f.key = fnv1a(f.key, u);
        // An image stands in as image_tokens tokens' worth of bytes, hashed from its URL, matching
        // the image_tokens added to the count.
        f.pieces.push_back({{}, fnv1a(0x1a9e5ull, u), std::uint64_t{cfg.image_tokens} * cfg.bytes_per_token});
      } else {
        return std::unexpected(bad("unsupported content part type '" + t + "'"));
      }
    }
  }
  // E.g. two messages, 10 text bytes at 4 bytes per token, and one image of 576 tokens: 8 + 3 +
  // 576 = 587.
  f.tokens += text_tokens(cfg, text_bytes) + std::uint64_t{f.images} * cfg.image_tokens;
  return f;
}

}  // namespace

std::expected<void, std::string> check_png_data_url(std::string_view url) {
  constexpr std::string_view prefix = "data:image/png;base64,";
  if (!url.starts_with(prefix)) {
    return std::unexpected("only data:image/png;base64 URLs are accepted");
  }
  std::string_view b64 = url.substr(prefix.size());
  if (b64.empty()) return std::unexpected("empty image data");
  // Every 4 Base64 characters decode to at most 3 bytes; the extra 3 cover a trailing partial
  // group.
  std::vector<unsigned char> raw(b64.size() / 4 * 3 + 3);
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
  if (!ctx) return std::unexpected("out of memory");
  EVP_DecodeInit(ctx.get());
  int out = 0;
  int fin = 0;
  // The length is checked before the narrowing cast to int, since the OpenSSL decoder takes an int
  // length.
  if (b64.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      EVP_DecodeUpdate(ctx.get(), raw.data(), &out, reinterpret_cast<const unsigned char*>(b64.data()),
                       static_cast<int>(b64.size())) < 0 ||
      EVP_DecodeFinal(ctx.get(), raw.data() + out, &fin) < 0) {
    return std::unexpected("image data is not valid Base64");
  }
  raw.resize(static_cast<std::size_t>(out) + static_cast<std::size_t>(fin));

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // This reads only the header, so width and height are known before any pixel buffer is
  // allocated.
  if (!png_image_begin_read_from_memory(&image, raw.data(), raw.size())) {
    std::string why = image.message;
    png_image_free(&image);
    return std::unexpected("not a PNG image (" + why + ")");
  }
  // The product is taken in 64 bits so that large dimensions cannot wrap before the comparison.
  if (std::uint64_t{image.width} * image.height > kMaxImagePixels) {
    png_image_free(&image);
    return std::unexpected("image too large");
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  // Decoding every pixel is what proves the data complete; the pixels themselves are thrown away.
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return std::unexpected("PNG data does not decode (" + why + ")");
  }
  return {};
}

std::expected<ParsedRequest, HttpError> parse_request(const Config& cfg, Endpoint endpoint, std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::unexpected(bad("request body is not valid JSON"));
  if (!j.is_object()) return std::unexpected(bad("request body must be a JSON object"));

  if (cfg.strict_model) {
    auto m = j.find("model");
    // An absent model passes; a non-string model is named in the 404 by its JSON text.
    if (m != j.end() && !(m->is_string() && m->get_ref<const std::string&>() == cfg.model)) {
      std::string name = m->is_string() ? m->get<std::string>() : m->dump();
      return std::unexpected(HttpError{404, "The model `" + name + "` does not exist."});
    }
  }

  ParsedRequest r;
  r.endpoint = endpoint;
  auto prompt = endpoint == Endpoint::Chat ? chat_prompt(cfg, j) : completion_prompt(cfg, j);
  if (!prompt) return std::unexpected(prompt.error());

  // All four values are read first, and their errors are reported in this order: stream,
  // ignore_eos, max, min.
  auto stream = optional_flag(j, "stream");
  auto ignore_eos = optional_flag(j, "ignore_eos");
  auto max_tokens = optional_count(
      j, endpoint == Endpoint::Chat && j.contains("max_completion_tokens") ? "max_completion_tokens" : "max_tokens");
  auto min_tokens = optional_count(j, "min_tokens");
  if (!stream) return std::unexpected(stream.error());
  if (!ignore_eos) return std::unexpected(ignore_eos.error());
  if (!max_tokens) return std::unexpected(max_tokens.error());
  if (!min_tokens) return std::unexpected(min_tokens.error());
  r.stream = *stream;
  r.ignore_eos = *ignore_eos;
  if (auto so = j.find("stream_options"); so != j.end() && so->is_object()) {
    auto iu = so->find("include_usage");
    // A non-boolean include_usage is treated as false rather than refused.
    r.include_usage = iu != so->end() && iu->is_boolean() && iu->get<bool>();
  }

  const std::uint64_t limit = cfg.max_model_len;
  const std::uint64_t p = prompt->tokens;
  const std::string ctx = "This model's maximum context length is " + std::to_string(limit) + " tokens. ";
  // The prompt must leave room for at least one output token, e.g. a 4096-token prompt against a
  // 4096 limit is refused.
  if (p >= limit) {
    return std::unexpected(bad(ctx + "However, your request has " + std::to_string(p) +
                               " input tokens. Please reduce the length of the input messages."));
  }
  // The default is whatever context remains, which is at least 1 here because p < limit, so only
  // an explicit 0 reaches the next check.
  std::uint64_t max_out = max_tokens->value_or(limit - p);
  if (max_out == 0) return std::unexpected(bad("max_tokens must be at least 1"));
  if (p + max_out > limit) {
    return std::unexpected(bad(ctx + "However, you requested " + std::to_string(p + max_out) + " tokens (" +
                               std::to_string(p) + " in the messages, " + std::to_string(max_out) +
                               " in the completion). Please reduce the length of the messages or completion."));
  }
  std::uint64_t min_out = min_tokens->value_or(0);
  if (min_out > max_out) {
    return std::unexpected(bad("min_tokens must be less than or equal to max_tokens"));
  }
  r.prompt_tokens = static_cast<std::uint32_t>(p);
  r.max_tokens = static_cast<std::uint32_t>(max_out);
  r.min_tokens = static_cast<std::uint32_t>(min_out);
  r.images = prompt->images;
  // Mixing in the seed makes the key, and so the token text and natural length, depend on both the
  // prompt and the seed.
  r.key = mix64(prompt->key ^ cfg.seed);
  // Only after the length checks: the keys are bounded by max_model_len / block_size.
  if (cfg.prefix_cache) {
    // Only full blocks get keys, e.g. 100 prompt tokens with block_size 16 give 6 hashes of 16 x
    // bytes_per_token bytes each.
    r.block_hashes = block_hashes(prompt->pieces, std::uint64_t{cfg.block_size} * cfg.bytes_per_token,
                                  r.prompt_tokens / cfg.block_size);
  }
  return r;
}

namespace {

OutputPlan asked_output(const Config& cfg, const ParsedRequest& r) {
  if (r.ignore_eos) return {r.max_tokens, "length"};
  std::uint64_t span = 2ull * cfg.natural_len - 1;
  // With natural_len 100, span is 199 and natural falls in 1..199; a draw at or above max_tokens
  // ends with "length".
  std::uint64_t natural = 1 + mix64(r.key ^ 0x5eedull) % span;
  if (natural >= r.max_tokens) return {r.max_tokens, "length"};
  // A draw below max_tokens is raised to min_tokens if needed; min_tokens <= max_tokens was
  // checked during parsing.
  return {static_cast<std::uint32_t>(std::max<std::uint64_t>(natural, r.min_tokens)), "stop"};
}

}  // namespace

OutputPlan plan_output(const Config& cfg, const ParsedRequest& r) {
  const auto plan = asked_output(cfg, r);
  // An engine that ignores the client's floor stops at its own end of sequence.
  if (cfg.max_output_tokens && plan.tokens > *cfg.max_output_tokens) return {*cfg.max_output_tokens, "stop"};
  return plan;
}

std::string error_json(const HttpError& e) {
  // Any status other than 404 that is below 500 counts as a bad request, e.g. 413 or 422.
  const char* type = e.status == 404 ? "NotFoundError" : e.status < 500 ? "BadRequestError" : "InternalServerError";
  json j = {{"error", {{"code", e.status}, {"message", e.message}, {"param", nullptr}, {"type", type}}}};
  return j.dump();
}

}  // namespace engine_sim
