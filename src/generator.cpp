#include "generator.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>
// SSE2 is part of x86-64; it lets the reader skip white space and scan
// strings 16 bytes at a time.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>

#include "generator_http.hpp"
#include "host.hpp"
#include "protocol.hpp"
#include "suite/v2/mod.hpp"

namespace bench::generator {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::size_t kMaxPending = 65536;
constexpr std::size_t kErrorBodyScalars = 4096;
// Every scalar takes 1..4 bytes, so the first 4096 scalars of an error body lie
// in its first 4 * 4096 bytes; the rest is never read.
constexpr std::size_t kErrorBodyBytes = kErrorBodyScalars * 4;
constexpr std::size_t kGetBodyLimit = 16 * 1024 * 1024;
constexpr std::size_t kReadChunk = 8 * 1024;
// Longest first-token wait representable on the steady clock with room to spare.
constexpr std::chrono::milliseconds kMaxWait = std::chrono::hours(24 * 365 * 10);

// Whole seconds plus nanoseconds / 1e9, as the reported figures are defined.
double to_seconds(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

double to_ms(Clock::duration d) { return to_seconds(d) * 1000.0; }

// --- UTF-8 validity and Unicode white-space trimming ------------------------


bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Length of a White_Space character ending at s[n-1] (beyond ASCII), else 0.
std::size_t ws_suffix(std::string_view s) {
  const auto n = s.size();
  auto at = [&](std::size_t back) { return static_cast<unsigned char>(s[n - back]); };
  if (n >= 2 && at(2) == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (n >= 3) {
    const unsigned a = at(3), b = at(2), c = at(1);
    if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;                                      // U+1680
    if (a == 0xE2 && b == 0x80 && ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF))
      return 3;                                                                             // U+2000..200A, 2028, 2029, 202F
    if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;                                      // U+205F
    if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;                                      // U+3000
  }
  return 0;
}

// Length of a White_Space character starting at s[0] (beyond ASCII), else 0.
std::size_t ws_prefix(std::string_view s) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() >= 2 && at(0) == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    std::string_view tail = s.substr(0, 3);
    if (ws_suffix(tail) == 3) return 3;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  for (;;) {
    if (!s.empty() && ascii_space(static_cast<unsigned char>(s.front()))) {
      s.remove_prefix(1);
    } else if (const auto k = s.empty() ? 0 : ws_prefix(s); k != 0) {
      s.remove_prefix(k);
    } else {
      break;
    }
  }
  for (;;) {
    if (!s.empty() && ascii_space(static_cast<unsigned char>(s.back()))) {
      s.remove_suffix(1);
    } else if (const auto k = ws_suffix(s); k != 0) {
      s.remove_suffix(k);
    } else {
      break;
    }
  }
  return s;
}

namespace {

// --- The piece finder -------------------------------------------------------
//
// A SAX pass over one data payload that validates the whole document and
// remembers only what decides the piece: whether the last `choices` member of
// the root object is a non-empty array, and for its first element whether it
// has `text` (and if so whether that is a non-empty string) or else whether
// `delta.content` is a non-empty string. Later duplicate keys replace earlier
// ones, as a map-building parser would. No allocation in the steady state: the
// reader's stack is reused per thread.
class PieceFinder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, PieceFinder> {
 public:
  enum class Role : std::uint8_t { root, choices, first_choice, text, delta, content, other };

  void reset() {
    depth_ = 0;
    choices_nonempty_ = false;
    has_text_ = false;
    text_ok_ = false;
    content_ok_ = false;
  }
  [[nodiscard]] bool piece() const { return choices_nonempty_ && (has_text_ ? text_ok_ : content_ok_); }

  bool Default() {
    value(false, false);
    return true;
  }
  bool String(const char*, rapidjson::SizeType length, bool) {
    value(false, length > 0);
    return true;
  }
  bool StartObject() { return open(true); }
  bool StartArray() { return open(false); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }
  bool Key(const char* str, rapidjson::SizeType length, bool) {
    if (depth_ <= kTracked) {
      auto& f = frames_[depth_ - 1];
      const std::string_view key(str, length);
      f.key = Role::other;
      if (f.role == Role::root && key == "choices") {
        f.key = Role::choices;
      } else if (f.role == Role::first_choice && key == "text") {
        f.key = Role::text;
      } else if (f.role == Role::first_choice && key == "delta") {
        f.key = Role::delta;
      } else if (f.role == Role::delta && key == "content") {
        f.key = Role::content;
      }
    }
    return true;
  }

 private:
  static constexpr std::size_t kTracked = 4;
  static constexpr std::size_t kMaxDepth = 128;
  struct Frame {
    Role role = Role::other;
    bool object = false;
    Role key = Role::other;      // role of the member value that follows the last key
    std::uint32_t elements = 0;  // arrays: values seen so far
  };

  // The role of the value that starts now, decided by its parent.
  Role next_role() {
    if (depth_ == 0) return Role::root;
    if (depth_ > kTracked) return Role::other;
    auto& f = frames_[depth_ - 1];
    if (f.object) return f.key;
    const bool first = f.elements++ == 0;
    return (f.role == Role::choices && first) ? Role::first_choice : Role::other;
  }

  // A value starts; `container` says whether it opens an object or array.
  Role value(bool container, bool nonempty_string) {
    const Role role = next_role();
    switch (role) {
      case Role::choices:
        choices_nonempty_ = false;
        has_text_ = false;
        text_ok_ = false;
        content_ok_ = false;
        break;
      case Role::first_choice:
        choices_nonempty_ = true;
        break;
      case Role::text:
        has_text_ = true;
        text_ok_ = nonempty_string;
        break;
      case Role::delta:
        content_ok_ = false;
        break;
      case Role::content:
        content_ok_ = nonempty_string;
        break;
      default:
        break;
    }
    (void)container;
    return role;
  }

  bool open(bool object) {
    // A parser that builds values refuses documents nested this deep; the
    // limit also bounds the recursive reader's stack.
    if (depth_ >= kMaxDepth) return false;
    Role role = value(true, false);
    // Only the containers on the path root > choices > first choice > delta matter.
    if (role == Role::choices && object) role = Role::other;
    if (role == Role::first_choice && !object) role = Role::other;
    if (role == Role::delta && !object) role = Role::other;
    if (role == Role::root && !object) role = Role::other;
    if (role == Role::text || role == Role::content) role = Role::other;
    if (depth_ < kTracked) frames_[depth_] = Frame{role, object, Role::other, 0};
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::array<Frame, kTracked> frames_{};
  std::size_t depth_ = 0;
  bool choices_nonempty_ = false;
  bool has_text_ = false;
  bool text_ok_ = false;
  bool content_ok_ = false;
};

struct ParseScratch {
  rapidjson::Reader reader;
  PieceFinder finder;
  std::string text;  // NUL-terminated copy parsed in place; keeps its capacity
};

// True when `payload` is one JSON document carrying a non-empty text piece.
bool carries_piece(std::string_view payload) {
  // A raw NUL is never valid JSON; excluding it lets the reader stop at the
  // terminator instead of bounds-checking every byte.
  if (payload.find('\0') != std::string_view::npos) return false;
  thread_local ParseScratch scratch;
  scratch.finder.reset();
  scratch.text.assign(payload);
  // The SSE2 scans load whole aligned 16-byte blocks; the padding keeps the
  // block holding the terminator inside the allocation.
  scratch.text.append(16, '\0');
  rapidjson::InsituStringStream is(scratch.text.data());
  const auto ok = scratch.reader.Parse<rapidjson::kParseInsituFlag>(is, scratch.finder);
  return !ok.IsError() && scratch.finder.piece();
}

void scan_line(std::string_view line, StreamMeasure& m) {
  if (!jsonval::valid_utf8(line)) return;
  line = trim_unicode(line);
  if (line.size() < 5 || line.substr(0, 5) != "data:") return;
  const auto payload = trim_unicode(line.substr(5));
  if (payload == "[DONE]") return;
  if (!carries_piece(payload)) return;
  const auto now = Clock::now();
  if (m.last_piece) m.gaps_ms.push_back(to_ms(now - *m.last_piece));
  if (!m.first_piece) m.first_piece = now;
  m.last_piece = now;
  ++m.pieces;
}

void scan_complete_lines(std::string_view head, StreamMeasure& m) {
  while (!head.empty()) {
    const auto nl = head.find('\n');
    scan_line(head.substr(0, nl), m);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
}

}  // namespace

void scan_lines(std::string& pending, std::string_view chunk, StreamMeasure& measure) {
  if (pending.empty()) {
    // Common case: the chunk starts on a line boundary, so no copy is needed.
    const auto last = chunk.rfind('\n');
    if (last == std::string_view::npos) {
      if (chunk.size() <= kMaxPending) pending.assign(chunk);
      return;
    }
    scan_complete_lines(chunk.substr(0, last), measure);
    const auto rest = chunk.substr(last + 1);
    if (rest.size() <= kMaxPending) pending.assign(rest);
    return;
  }
  pending.append(chunk);
  const auto last = pending.rfind('\n');
  if (last == std::string::npos) {
    if (pending.size() > kMaxPending) pending.clear();
    return;
  }
  scan_complete_lines(std::string_view(pending).substr(0, last), measure);
  pending.erase(0, last + 1);
  if (pending.size() > kMaxPending) pending.clear();
}

// ---------------------------------------------------------------------------

std::expected<std::shared_ptr<HttpClient>, std::string> make_client(unsigned lanes) {
  // Every program that builds a client (the harness, tests, benchmarks) gets
  // the descriptors a large point needs.
  host::raise_open_file_limit();
  try {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    // Honours SSL_CERT_FILE / SSL_CERT_DIR as well as the system store.
    tls.set_default_verify_paths(ec);
    if (ec) return std::unexpected(ec.message());
    tls.set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    if (lanes == 0) lanes = host::usable_cpus();
    return std::make_shared<HttpClient>(std::move(tls), lanes);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

Result<PreparedRequest> request(const corpus::Corpus& corpus, std::string_view base_url, std::string_view model,
                                std::string_view prompt, std::uint32_t max_tokens) {
  Json body = Json::object();
  body["ignore_eos"] = true;
  body["max_tokens"] = max_tokens;
  body["min_tokens"] = max_tokens;
  body["model"] = std::string(model);
  body["stream"] = true;
  body["temperature"] = 0;
  if (corpus.image) {
    auto urls = corpus::next_image_urls(corpus);
    if (!urls) return std::unexpected(urls.error());
    Json parts = Json::array();
    Json text = Json::object();
    text["text"] = std::string(prompt);
    text["type"] = "text";
    parts.push_back(std::move(text));
    for (auto& url : *urls) {
      Json image_url = Json::object();
      image_url["url"] = std::move(url);
      Json part = Json::object();
      part["image_url"] = std::move(image_url);
      part["type"] = "image_url";
      parts.push_back(std::move(part));
    }
    Json message = Json::object();
    message["content"] = std::move(parts);
    message["role"] = "user";
    body["messages"] = Json::array({std::move(message)});
    return PreparedRequest{std::string(base_url) + "/v1/chat/completions", protocol::to_compact(body)};
  }
  body["prompt"] = std::string(prompt);
  return PreparedRequest{std::string(base_url) + "/v1/completions", protocol::to_compact(body)};
}

namespace {

// The measurement itself; runs on one lane of the client.
asio::awaitable<RequestSample> measure(HttpClient& client, std::string_view url_text, std::string_view body,
                                       std::optional<std::chrono::milliseconds> first_token_timeout) {
  const auto start = Clock::now();
  RequestSample sample;
  try {
    const auto url = parse_url(url_text);
    if (!url) co_return sample;
    const auto limits = client.limits();
    Exchange exchange(client);
    if (!co_await exchange.start(*url, http::verb::post, body, start + limits.head)) co_return sample;

    const unsigned status = exchange.status();
    if (status < 200 || status > 299) {
      sample.http_status = static_cast<std::uint16_t>(status);
      std::string raw;
      bool complete = false;
      const bool read = co_await exchange.read_up_to(raw, kErrorBodyBytes, limits.idle, complete);
      sample.error_body = read ? decode_utf8_lossy(raw, kErrorBodyScalars) : std::string();
      if (complete) exchange.finish();
      co_return sample;
    }

    StreamMeasure m;
    m.gaps_ms.reserve(256);
    std::string pending;
    std::array<char, kReadChunk> buffer;
    const Clock::duration before_first =
        first_token_timeout ? Clock::duration(std::clamp(*first_token_timeout, std::chrono::milliseconds(0), kMaxWait) +
                                        std::chrono::milliseconds(500))
                            : limits.idle;
    bool timed_out = false;
    for (;;) {
      const auto piece = co_await exchange.read(buffer, m.pieces > 0 ? limits.idle : before_first);
      if (piece.what == Exchange::Read::data) {
        if (piece.size > 0) scan_lines(pending, std::string_view(buffer.data(), piece.size), m);
        continue;
      }
      if (piece.what == Exchange::Read::timed_out && m.pieces == 0) timed_out = true;
      if (piece.what == Exchange::Read::end) exchange.finish();
      break;
    }
    // Bytes after the last line break stay in `pending`, unparsed.
    if (m.pieces > 0) {
      const double ttft = to_ms(*m.first_piece - start);
      const double e2el = to_ms(*m.last_piece - start);
      sample.ttft_ms = ttft;
      sample.e2el_ms = e2el;
      if (m.pieces >= 2) sample.tpot_ms = (e2el - ttft) / static_cast<double>(m.pieces - 1);
      sample.itl_ms = std::move(m.gaps_ms);
      sample.output_tokens = m.pieces;
      sample.ok = true;
    } else if (timed_out) {
      sample.ttft_ms = std::numeric_limits<double>::quiet_NaN();
    }
  } catch (const std::exception&) {
    sample = RequestSample{};
  }
  co_return sample;
}

asio::awaitable<void> head_only(HttpClient& client, std::string url_text, std::string body) {
  try {
    const auto url = parse_url(url_text);
    if (!url) co_return;
    Exchange exchange(client);
    (void)co_await exchange.start(*url, http::verb::post, body, Clock::now() + client.limits().head);
    // The body is never read; closing the connection drops it.
  } catch (const std::exception&) {
  }
}

asio::awaitable<std::optional<HttpResponse>> get_on_lane(HttpClient& client, std::string url_text) {
  try {
    const auto url = parse_url(url_text);
    if (!url) co_return std::nullopt;
    const auto limits = client.limits();
    Exchange exchange(client);
    if (!co_await exchange.start(*url, http::verb::get, {}, Clock::now() + limits.head)) co_return std::nullopt;
    HttpResponse response;
    response.status = exchange.status();
    bool complete = false;
    if (!co_await exchange.read_up_to(response.body, kGetBodyLimit, limits.idle, complete) || !complete) {
      co_return std::nullopt;
    }
    exchange.finish();
    co_return response;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// A one-off request goes to a lane that holds an idle connection to its engine.
asio::any_io_executor lane_for_url(HttpClient& client, std::string_view url_text) {
  const auto url = parse_url(url_text);
  return client.lane_for(url ? url->pool_key() : std::string());
}

}  // namespace

asio::awaitable<RequestSample> stream_completion(HttpClient& client, const std::string& url, const std::string& body,
                                                 std::optional<std::chrono::milliseconds> first_token_timeout) {
  co_return co_await asio::co_spawn(lane_for_url(client, url), measure(client, url, body, first_token_timeout),
                                    asio::use_awaitable);
}

asio::awaitable<std::optional<HttpResponse>> http_get(HttpClient& client, std::string url) {
  auto lane = lane_for_url(client, url);
  co_return co_await asio::co_spawn(std::move(lane), get_on_lane(client, std::move(url)), asio::use_awaitable);
}

// ---------------------------------------------------------------------------

Json reduce_point(std::span<const RequestSample> samples, std::uint32_t num_prompts, double duration_s) {
  std::vector<double> ttft;
  std::vector<double> tpot;
  std::vector<double> e2el;
  std::vector<double> itl;
  std::uint64_t completed = 0;
  std::uint64_t tokens = 0;
  std::uint64_t good = 0;
  for (const auto& s : samples) {
    if (!s.ok) continue;
    ++completed;
    tokens += s.output_tokens;
    if (s.ttft_ms) ttft.push_back(*s.ttft_ms);
    if (s.tpot_ms) tpot.push_back(*s.tpot_ms);
    if (s.e2el_ms) e2el.push_back(*s.e2el_ms);
    itl.insert(itl.end(), s.itl_ms.begin(), s.itl_ms.end());
    if (s.ttft_ms && *s.ttft_ms <= 1000.0 && s.tpot_ms && *s.tpot_ms <= 50.0) ++good;
  }
  using jsonval::mean;
  using jsonval::number_or_null;
  using jsonval::percentile;
  Json out = Json::object();
  auto stats = [&](const std::vector<double>& values, const char* name) {
    const std::string n(name);
    out["mean_" + n + "_ms"] = number_or_null(mean(values));
    out["median_" + n + "_ms"] = number_or_null(percentile(values, 50.0));
    out["p99_" + n + "_ms"] = number_or_null(percentile(values, 99.0));
  };
  stats(ttft, "ttft");
  stats(itl, "itl");
  stats(tpot, "tpot");
  stats(e2el, "e2el");
  const double d = duration_s;
  out["completed"] = completed;
  out["num_prompts"] = num_prompts;
  out["duration_s"] = number_or_null(jsonval::round_dp(d, 2));
  out["output_throughput"] = number_or_null(static_cast<double>(tokens) / d);
  out["total_token_throughput"] = number_or_null(static_cast<double>(tokens) / d);
  out["request_throughput"] = number_or_null(static_cast<double>(completed) / d);
  out["request_goodput"] = number_or_null(static_cast<double>(good) / d);
  out["total_output_tokens"] = tokens;
  return out;
}

namespace {

// Shared by the workers of one point.
struct PointState {
  std::vector<PreparedRequest> prepared;
  std::uint32_t num_prompts = 0;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::vector<RequestSample> samples;
  bool poisoned = false;  // an append failed half-way; the list cannot be trusted
};

asio::awaitable<void> point_worker(HttpClient& client, std::shared_ptr<PointState> state) {
  for (;;) {
    const std::size_t i = state->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= state->num_prompts || i >= state->prepared.size()) co_return;
    const auto& req = state->prepared[i];
    auto sample = co_await measure(client, req.url, req.body, std::nullopt);
    std::lock_guard lock(state->mutex);
    try {
      state->samples.push_back(std::move(sample));
    } catch (...) {
      state->poisoned = true;
      throw;
    }
  }
}

using Joiner = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

}  // namespace

asio::awaitable<Json> run_point(HttpClient& client, const corpus::Corpus& corpus, std::string base_url,
                                std::string model, std::uint32_t concurrency, std::uint32_t num_prompts) {
  auto state = std::make_shared<PointState>();
  state->num_prompts = num_prompts;
  state->prepared.reserve(num_prompts);
  const std::uint32_t nominal = suite::v2::info(corpus.profile).nominal_output_tokens;
  const bool has_lens = corpus.output_lens && !corpus.output_lens->empty();
  for (std::uint32_t i = 0; i < num_prompts && !corpus.prompts.empty(); ++i) {
    const auto& prompt = corpus.prompts[i % corpus.prompts.size()];
    const std::uint32_t n = has_lens ? (*corpus.output_lens)[i % corpus.output_lens->size()] : nominal;
    if (auto built = request(corpus, base_url, model, prompt, n)) state->prepared.push_back(std::move(*built));
  }
  state->samples.reserve(state->prepared.size());

  const std::uint32_t workers = std::max<std::uint32_t>(concurrency, 1);
  auto joiner = std::make_shared<Joiner>(co_await asio::this_coro::executor, workers);
  // Workers go where idle connections to the engine wait, lanes kept even.
  const auto url = state->prepared.empty() ? std::nullopt : parse_url(state->prepared.front().url);
  const auto lanes = assign_lanes(client.idle_per_lane(url ? url->pool_key() : std::string()), workers);
  const auto start = Clock::now();
  for (std::uint32_t w = 0; w < workers; ++w) {
    asio::co_spawn(client.lane(lanes[w]), point_worker(client, state),
                   [joiner](const std::exception_ptr& error) { joiner->try_send(boost::system::error_code{}, error != nullptr); });
  }
  for (std::uint32_t w = 0; w < workers; ++w) {
    // A worker that ended abnormally is only counted; its samples so far stand.
    (void)co_await joiner->async_receive(asio::use_awaitable);
  }
  const double duration_s = std::max(to_seconds(Clock::now() - start), 1e-9);

  std::vector<RequestSample> samples;
  {
    std::lock_guard lock(state->mutex);
    if (!state->poisoned) samples = std::move(state->samples);
  }
  co_return reduce_point(samples, num_prompts, duration_s);
}

asio::awaitable<void> warmup(HttpClient& client, const corpus::Corpus& corpus, std::string base_url,
                             std::string model) {
  for (int i = 0; i < 5; ++i) {
    const std::string prompt = "Warmup request " + std::to_string(i) + ".";
    auto built = request(corpus, base_url, model, prompt, 32);
    if (!built) continue;
    try {
      auto lane = lane_for_url(client, built->url);
      co_await asio::co_spawn(std::move(lane), head_only(client, std::move(built->url), std::move(built->body)),
                              asio::use_awaitable);
    } catch (const std::exception&) {
    }
  }
}

bool explicit_vision_unavailable(std::optional<std::uint16_t> http_status,
                                 const std::optional<std::string>& error_body) {
  if (!http_status) return false;
  const auto status = *http_status;
  if (status == 404 || status == 405) return true;
  if (status != 400 && status != 415 && status != 422) return false;
  std::string text = error_body.value_or(std::string());
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto any_of = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return text.find(w) != std::string::npos; });
  };
  return any_of({"image", "vision", "multimodal"}) &&
         any_of({"unsupported", "not supported", "does not support", "unavailable", "not available"});
}

asio::awaitable<Result<std::optional<ProbeResult>>> run_probe(HttpClient& client, std::string base_url,
                                                              std::string model, const corpus::Corpus& corpus,
                                                              double cap_ms, std::uint32_t max_tokens) {
  using Outcome = Result<std::optional<ProbeResult>>;
  auto built = request(corpus, base_url, model, corpus.probe_prompt, max_tokens);
  if (!built) co_return Outcome{std::nullopt};

  // Whole milliseconds, fractions dropped; negative or NaN as 0.
  std::chrono::milliseconds cap{0};
  if (cap_ms > 0) {
    cap = cap_ms >= static_cast<double>(kMaxWait.count()) ? kMaxWait
                                                           : std::chrono::milliseconds(static_cast<std::int64_t>(cap_ms));
  }
  const auto sample = co_await stream_completion(client, built->url, built->body, cap);

  if (sample.ok) {
    ProbeResult r;
    r.ttft_ms = sample.ttft_ms;
    if (sample.output_tokens > 5) r.itl_ms = jsonval::mean(sample.itl_ms);
    r.output_tokens = sample.output_tokens;
    co_return Outcome{r};
  }
  if (corpus.image && explicit_vision_unavailable(sample.http_status, sample.error_body)) {
    ProbeResult r;
    r.profile_unavailable = true;
    co_return Outcome{r};
  }
  if (sample.http_status) {
    const std::string text(trim_unicode(sample.error_body.value_or(std::string())));
    co_return Outcome{std::unexpect,
                      error::engine("probe request failed with HTTP " + std::to_string(*sample.http_status) + ": " +
                                    text)};
  }
  if (sample.ttft_ms && std::isnan(*sample.ttft_ms)) {
    ProbeResult r;
    r.ttft_ms = cap_ms;
    r.timed_out = true;
    co_return Outcome{r};
  }
  co_return Outcome{std::nullopt};
}

}  // namespace bench::generator
