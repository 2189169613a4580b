#include "generator_http.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>

#include "text.hpp"

namespace bench::generator {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Idle connections kept per scheme/host/port; more are closed.
constexpr std::size_t kMaxIdlePerKey = 4096;

bool ascii_ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool has_control_or_space(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// A non-blocking peek: an idle connection is usable only while the peer has
// neither closed it nor sent anything unasked.
bool still_idle(tcp::socket& socket) {
  char byte = 0;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Whether a character is shown as a space: C0 controls, DEL, C1 controls, and
// the bidirectional controls that could make a shown text read otherwise.
bool shown_as_space(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

char32_t scalar_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    case 3: return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
  }
}

}  // namespace

std::string harmless_text(std::string_view raw, std::size_t max_bytes) {
  // Decoding first makes every step below a whole, well-formed scalar.
  const std::string decoded = text::decode_utf8_lossy(raw.substr(0, std::min(raw.size(), max_bytes * 4)), max_bytes);
  std::string out;
  out.reserve(std::min(decoded.size(), max_bytes));
  for (std::size_t i = 0; i < decoded.size();) {
    const auto len = text::utf8_step(decoded, i).len;
    const char32_t c = scalar_at(decoded, i, len);
    if (shown_as_space(c) || c == U' ') {
      if (!out.empty() && out.back() != ' ') {
        if (out.size() + 1 > max_bytes) break;
        out.push_back(' ');
      }
    } else {
      if (out.size() + len > max_bytes) break;
      out.append(decoded, i, len);
    }
    i += len;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string limit_text(Clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string Url::pool_key() const { return (tls ? "https://[" : "http://[") + host + "]:" + port; }

std::optional<Url> parse_url(std::string_view text) {
  auto url = check_url(text);
  if (!url) return std::nullopt;
  return std::move(*url);
}

namespace {

using Refusal = std::unexpected<std::string>;

Refusal refused(std::string_view why) { return std::unexpected("URL refused: " + std::string(why)); }

// The scheme: sets `url.tls` and gives the text after "://".
std::expected<std::string_view, std::string> after_scheme(std::string_view text, Url& url) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return refused("no scheme (http:// or https://)");
  const auto scheme = text.substr(0, sep);
  if (ascii_ieq(scheme, "http")) {
    url.tls = false;
  } else if (ascii_ieq(scheme, "https")) {
    url.tls = true;
  } else {
    return refused("the scheme is not http or https");
  }
  return text.substr(sep + 3);
}

// Host and port of an authority without user info: a bracketed IPv6 literal,
// or a name or IPv4 literal, each with an optional port.
std::expected<void, std::string> split_authority(std::string_view authority, Url& url) {
  std::string_view host;
  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return refused("unclosed IPv6 literal");
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return refused("text after the IPv6 literal");
      port = after.substr(1);
    }
    boost::system::error_code ec;
    (void)asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return refused("bad IPv6 literal");
    url.host_is_ip = true;
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    boost::system::error_code ec;
    (void)asio::ip::make_address_v4(std::string(host), ec);
    url.host_is_ip = !ec;
  }
  if (host.empty()) return refused("no host");
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
      return refused("the port is not a number from 1 to 65535");
    }
    url.port = std::to_string(value);
  } else {
    url.port = url.tls ? "443" : "80";
  }
  url.host = std::string(host);
  return {};
}

}  // namespace

std::expected<Url, std::string> check_url(std::string_view text) {
  Url url;
  const auto after = after_scheme(text, url);
  if (!after) return std::unexpected(after.error());
  auto rest = *after;
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto auth_end = rest.find_first_of("/?");
  const auto authority = rest.substr(0, auth_end);
  const std::string_view target = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  if (authority.empty()) return refused("no host");
  if (has_control_or_space(authority) || has_control_or_space(target)) {
    return refused("spaces or control characters in the URL");
  }
  if (authority.find('@') != std::string_view::npos) return refused("user info in the URL (it would travel in clear)");
  if (auto split = split_authority(authority, url); !split) return std::unexpected(split.error());
  url.host_header = std::string(authority);
  if (target.empty()) {
    url.target = "/";
  } else if (target.front() == '?') {
    url.target = "/" + std::string(target);
  } else {
    url.target = std::string(target);
  }
  return url;
}

// ---------------------------------------------------------------------------

HttpClient::HttpClient(asio::ssl::context tls, unsigned lanes, ClientSeam seam)
    : tls_(std::move(tls)), plain_stream_(std::move(seam.plain_stream)), wrap_stream_(std::move(seam.wrap_stream)) {
  lanes = std::max(lanes, 1U);
  for (unsigned i = 0; i < lanes; ++i) {
    auto lane = std::make_unique<Lane>(seam.lane_hint);
    lane->thread = std::thread([ctx = &lane->context] {
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (...) {
          // A handler that throws loses its own request only; the lane goes on.
        }
      }
    });
    lanes_.push_back(std::move(lane));
  }
}

HttpClient::~HttpClient() {
  {
    std::lock_guard lock(mutex_);
    idle_.clear();
  }
  for (auto& lane : lanes_) {
    lane->guard.reset();
    lane->context.stop();
  }
  for (auto& lane : lanes_) {
    if (!lane->thread.joinable()) continue;
    // Never join oneself: released from inside a lane, that lane winds down alone.
    if (lane->thread.get_id() == std::this_thread::get_id()) {
      lane->thread.detach();
      (void)lane.release();
    } else {
      lane->thread.join();
    }
  }
}

asio::any_io_executor HttpClient::lane(std::size_t index) {
  return lanes_[index % lanes_.size()]->context.get_executor();
}

std::size_t HttpClient::lane_of(const asio::any_io_executor& executor) const {
  const auto* context = &asio::query(executor, asio::execution::context);
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    if (&lanes_[i]->context == context) return i;
  }
  return 0;
}

asio::any_io_executor HttpClient::lane_for(const std::string& key) {
  const auto start = next_lane_.fetch_add(1, std::memory_order_relaxed);
  const auto idle = idle_per_lane(key);
  for (std::size_t k = 0; k < lanes_.size(); ++k) {
    const auto i = (start + k) % lanes_.size();
    if (idle[i] > 0) return lane(i);
  }
  return lane(start);
}

std::vector<std::size_t> HttpClient::idle_per_lane(const std::string& key) const {
  std::vector<std::size_t> out(lanes_.size(), 0);
  std::lock_guard lock(mutex_);
  if (const auto it = idle_.find(key); it != idle_.end()) {
    for (std::size_t i = 0; i < it->second.size() && i < out.size(); ++i) out[i] = it->second[i].size();
  }
  return out;
}

std::vector<std::size_t> assign_lanes(const std::vector<std::size_t>& idle_per_lane, std::size_t workers) {
  const std::size_t lanes = std::max<std::size_t>(idle_per_lane.size(), 1);
  const std::size_t cap = (workers + lanes - 1) / lanes;
  std::vector<std::size_t> load(lanes, 0);
  std::vector<std::size_t> out;
  out.reserve(workers);
  for (std::size_t i = 0; i < lanes && out.size() < workers; ++i) {
    const std::size_t take = std::min({i < idle_per_lane.size() ? idle_per_lane[i] : 0, cap, workers - out.size()});
    out.insert(out.end(), take, i);
    load[i] += take;
  }
  while (out.size() < workers) {
    const auto least = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    out.push_back(least);
    ++load[least];
  }
  return out;
}

WaitLimits HttpClient::limits() const {
  std::lock_guard lock(mutex_);
  return limits_;
}

void HttpClient::set_limits(WaitLimits limits) {
  std::lock_guard lock(mutex_);
  limits_ = limits;
}

void set_wait_limits(HttpClient& client, WaitLimits limits) { client.set_limits(limits); }

void HttpClient::set_api_key(std::string key) {
  authorization_ = key.empty() ? std::string() : "Bearer " + key;
  api_key_ = std::move(key);
}

void HttpClient::redact_api_key(std::string& text) const { redact_key(text, api_key_); }

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte `n` hex digits at `at` stand for, when they are all hex digits.
std::optional<char> hex_byte(std::string_view text, std::size_t at, std::size_t n) {
  if (at + n > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int digit = hex_value(text[at + i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + digit;
  }
  if (value > 0x7f) return std::nullopt;
  return static_cast<char>(value);
}

// Where each way of writing `c` at `at` ends: as itself, as %XX, as \c (for
// the three characters JSON may escape that way) or as \u00XX.
void spellings_end(std::string_view text, std::size_t at, char c, std::vector<std::size_t>& ends) {
  if (at >= text.size()) return;
  if (text[at] == c) ends.push_back(at + 1);
  if (text[at] == '%' && hex_byte(text, at + 1, 2) == c) ends.push_back(at + 3);
  if (text[at] == '\\' && at + 1 < text.size()) {
    if (text[at + 1] == c && (c == '"' || c == '\\' || c == '/')) ends.push_back(at + 2);
    if (text[at + 1] == 'u' && hex_byte(text, at + 2, 4) == c) ends.push_back(at + 6);
  }
}

// The end of the longest spelling of `key` that starts at `start`, if any.
// Spellings can overlap ("%" itself or "%25"), so every end reached so far is
// carried along; there are at most a few at any step.
std::optional<std::size_t> key_end(std::string_view text, std::size_t start, std::string_view key) {
  std::vector<std::size_t> ends{start};
  std::vector<std::size_t> next;
  for (const char c : key) {
    next.clear();
    for (const std::size_t at : ends) spellings_end(text, at, c, next);
    if (next.empty()) return std::nullopt;
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    ends.swap(next);
  }
  return ends.back();
}

}  // namespace

void redact_key(std::string& text, std::string_view key) {
  if (key.empty()) return;
  constexpr std::string_view kMark = "[api key]";
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = 0; at < text.size();) {
    const char first = text[at];
    const bool may_start = first == key.front() || first == '%' || first == '\\';
    const auto end = may_start ? key_end(text, at, key) : std::nullopt;
    if (!end) {
      ++at;
      continue;
    }
    out.append(text, copied, at - copied);
    out += kMark;
    at = copied = *end;
  }
  if (copied == 0) return;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

std::unique_ptr<Connection> HttpClient::checkout(const std::string& key, std::size_t lane) {
  for (;;) {
    std::unique_ptr<Connection> conn;
    {
      std::lock_guard lock(mutex_);
      const auto it = idle_.find(key);
      if (it == idle_.end() || lane >= it->second.size() || it->second[lane].empty()) return nullptr;
      conn = std::move(it->second[lane].back());
      it->second[lane].pop_back();
    }
    if (still_idle(conn->stream->socket())) return conn;
    // Closed by the peer while idle: drop it (outside the lock) and try the next.
  }
}

void HttpClient::checkin(const std::string& key, std::size_t lane, std::unique_ptr<Connection> conn) {
  std::unique_ptr<Connection> surplus;
  {
    std::lock_guard lock(mutex_);
    auto& lanes = idle_[key];
    if (lanes.size() < lanes_.size()) lanes.resize(lanes_.size());
    auto& list = lanes[lane % lanes_.size()];
    if (list.size() < kMaxIdlePerKey) {
      list.push_back(std::move(conn));
    } else {
      surplus = std::move(conn);
    }
  }
}

void HttpClient::cancel() {
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  // Each lane closes its own exchanges' sockets: they are touched by no other thread.
  for (auto& lane : lanes_) {
    asio::post(lane->context, [lane = lane.get()] {
      // Closing completes the pending operations later, never inline: the list stays intact.
      for (Exchange* e = lane->live; e != nullptr; e = e->live_next_) e->abort();
    });
  }
}

bool HttpClient::enlist(Exchange& exchange, std::size_t lane) {
  if (cancelled()) return false;
  Lane& home = *lanes_[lane % lanes_.size()];
  // An exchange driven from outside the lanes is only refused once cancelled.
  if (!home.context.get_executor().running_in_this_thread()) return true;
  exchange.live_head_ = &home.live;
  exchange.live_next_ = home.live;
  if (home.live != nullptr) home.live->live_prev_ = &exchange;
  home.live = &exchange;
  return true;
}

// ---------------------------------------------------------------------------

// The per-exchange watchdog. Waits are bounded by moving `deadline`, which is
// a plain store; the timer only re-arms when it fires early or a nearer
// deadline is set. On expiry it cancels whatever I/O is in flight.
struct Exchange::Watch {
  explicit Watch(const asio::any_io_executor& ex) : timer(ex), executor(ex) {}
  asio::steady_timer timer;
  asio::any_io_executor executor;
  Clock::time_point deadline{};
  std::uint64_t generation = 0;
  bool waiting = false;
  bool expired = false;
  bool stopped = false;
  bool cancelled = false;  // the client's cancel() closed the exchange
  tcp::resolver* resolver = nullptr;
  Stream* stream = nullptr;

  static void wait(const std::shared_ptr<Watch>& self) {
    self->waiting = true;
    const auto gen = ++self->generation;
    self->timer.async_wait(asio::bind_executor(self->executor, [self, gen](const boost::system::error_code& ec) {
      if (self->stopped || gen != self->generation) return;
      self->waiting = false;
      if (ec && ec != asio::error::operation_aborted) return;
      if (Clock::now() >= self->deadline) {
        self->expired = true;
        if (self->resolver != nullptr) self->resolver->cancel();
        if (self->stream != nullptr) self->stream->cancel();
        return;
      }
      self->timer.expires_at(self->deadline);
      wait(self);
    }));
  }
};

Exchange::Exchange(HttpClient& client) : client_(client) {}

Exchange::Exchange(HttpClient& client, std::unique_ptr<Connection>& own) : client_(client), own_(&own) {}

Exchange::~Exchange() {
  delist();
  if (watch_) {
    watch_->stopped = true;
    watch_->resolver = nullptr;
    watch_->stream = nullptr;
    watch_->timer.cancel();
  }
}

void Exchange::delist() {
  if (live_head_ == nullptr) return;
  if (live_prev_ != nullptr) {
    live_prev_->live_next_ = live_next_;
  } else {
    *live_head_ = live_next_;
  }
  if (live_next_ != nullptr) live_next_->live_prev_ = live_prev_;
  live_head_ = nullptr;
  live_prev_ = nullptr;
  live_next_ = nullptr;
}

void Exchange::abort() {
  if (!watch_) return;
  watch_->cancelled = true;
  if (watch_->resolver != nullptr) watch_->resolver->cancel();
  if (watch_->stream != nullptr) watch_->stream->close();
}

bool Exchange::cancelled() const { return watch_ && watch_->cancelled; }

void Exchange::arm(Clock::time_point deadline) {
  auto& w = *watch_;
  w.deadline = deadline;
  if (!w.waiting || deadline < w.timer.expiry()) {
    w.timer.expires_at(deadline);
    Watch::wait(watch_);
  }
}

std::string Exchange::endpoint() const {
  // Made from the pool key ("http://[host]:port") when a failure needs it, so
  // a request that succeeds builds no text.
  const auto open = key_.find('[');
  const auto close = key_.rfind(']');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  const std::string host = key_.substr(open + 1, close - open - 1);
  const std::string port = key_.substr(close + 1);  // ":port"
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + port;
}

bool Exchange::fail(records::FailureCause cause, std::string text) {
  if (!failure_) failure_ = Failure{cause, harmless_text(text)};
  return false;
}

bool Exchange::fail_connect(const boost::system::error_code& last) {
  using records::FailureCause;
  const std::string where = " (" + endpoint() + ")";
  if (last == asio::error::connection_refused)
    return fail(FailureCause::connection_refused, "connection refused" + where);
  if (last == asio::error::network_unreachable) return fail(FailureCause::unreachable, "network unreachable" + where);
  if (last == asio::error::host_unreachable) return fail(FailureCause::unreachable, "no route to host" + where);
  if (last == asio::error::timed_out) return fail(FailureCause::unreachable, "connect timed out" + where);
  if (last == asio::error::no_descriptors || last == boost::system::errc::too_many_files_open_in_system) {
    return fail(FailureCause::descriptors_exhausted, "no socket: " + last.message());
  }
  return fail(FailureCause::other, "connect failed" + where + ": " + last.message());
}

bool Exchange::fail_after_connect(const boost::system::error_code& ec, std::string_view what) {
  using records::FailureCause;
  if (watch_->expired) {
    return fail(FailureCause::head_timeout,
                "no response head within " + limit_text(client_.limits().head) + " (" + endpoint() + ")");
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return fail(FailureCause::broken_stream, "connection closed " + std::string(what) + " (" + endpoint() + ")");
  }
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return fail(FailureCause::other, "not an HTTP response (" + endpoint() + "): " + ec.message());
  }
  return fail(FailureCause::broken_stream,
              "connection failed " + std::string(what) + " (" + endpoint() + "): " + ec.message());
}

asio::awaitable<std::optional<Exchange::Endpoints>> Exchange::resolve(const Url& url) {
  using records::FailureCause;
  Endpoints endpoints;
  const auto port = static_cast<unsigned short>(std::stoul(url.port));
  if (url.host_is_ip) {
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(url.host, ec);
    if (ec) {
      fail(FailureCause::url_refused, "URL refused: bad IP address");
      co_return std::nullopt;
    }
    endpoints.emplace_back(addr, port);
    co_return endpoints;
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  watch_->resolver = &resolver;
  auto [ec, results] = co_await resolver.async_resolve(url.host, url.port, kTuple);
  watch_->resolver = nullptr;
  if (watch_->expired) {
    fail(FailureCause::dns, "name resolution of " + url.host + " took over " + limit_text(client_.limits().head));
    co_return std::nullopt;
  }
  if (ec) {
    fail(FailureCause::dns, "name resolution failed for " + url.host + ": " + ec.message());
    co_return std::nullopt;
  }
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

asio::awaitable<bool> Exchange::connect(Stream& stream, const Endpoints& endpoints) {
  // Every address in turn; the last one's error tells why none took.
  bool connected = false;
  boost::system::error_code last;
  for (const auto& address : endpoints) {
    if (watch_->expired || watch_->cancelled) break;
    last = co_await stream.connect(address);
    if (!last) {
      connected = true;
      break;
    }
  }
  if (watch_->expired) {
    co_return fail(records::FailureCause::unreachable,
                   "no answer to connect within " + limit_text(client_.limits().head) + " (" + endpoint() + ")");
  }
  if (!connected) co_return fail_connect(last);
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  co_return true;
}

asio::awaitable<bool> Exchange::handshake(TlsOverTcp& stream, const Url& url) {
  using records::FailureCause;
  SSL* ssl = stream.tls().native_handle();
  if (!url.host_is_ip && SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1) {
    co_return fail(FailureCause::tls_handshake, "TLS: the host name cannot be sent (" + endpoint() + ")");
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int set = url.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str())
                                 : X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), 0);
  if (set != 1) co_return fail(FailureCause::tls_handshake, "TLS: the host cannot be verified (" + endpoint() + ")");
  stream.tls().set_verify_mode(asio::ssl::verify_peer);
  auto [ec] = co_await stream.tls().async_handshake(asio::ssl::stream_base::client, kTuple);
  if (watch_->expired) co_return fail_after_connect(ec, "");
  if (ec) {
    if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
      co_return fail(FailureCause::tls_certificate,
                     std::string("TLS: certificate verify failed (") + X509_verify_cert_error_string(verify) + ")");
    }
    co_return fail(FailureCause::tls_handshake, "TLS handshake failed (" + endpoint() + "): " + ec.message());
  }
  co_return true;
}

asio::awaitable<bool> Exchange::open(const Url& url, bool may_reuse) {
  reused_ = false;
  if (own_ != nullptr) {
    // The held connection serves only the engine it was opened to, and only
    // while its peer has not closed it.
    if (may_reuse && *own_ && (*own_)->key == key_ && still_idle((*own_)->stream->socket())) {
      conn_ = std::move(*own_);
      reused_ = true;
      co_return true;
    }
    own_->reset();
  } else if (may_reuse) {
    conn_ = client_.checkout(key_, lane_);
    reused_ = conn_ != nullptr;
    if (conn_) co_return true;
  }
  const auto endpoints = co_await resolve(url);
  if (!endpoints) co_return false;

  const auto ex = co_await asio::this_coro::executor;
  TlsOverTcp* tls = nullptr;
  std::unique_ptr<Stream> stream;
  if (url.tls) {
    auto made = std::make_unique<TlsOverTcp>(ex, client_.tls_context());
    tls = made.get();
    stream = std::move(made);
  } else {
    stream = client_.plain_stream_ ? client_.plain_stream_(ex) : std::make_unique<TcpStream>(ex);
  }
  if (client_.wrap_stream_) stream = client_.wrap_stream_(std::move(stream));
  // Kept from here on, so the watchdog's pointer to its stream stays valid
  // whatever step fails.
  conn_ = std::make_unique<Connection>(std::move(stream));
  conn_->key = key_;
  watch_->stream = conn_->stream.get();
  if (!co_await connect(*conn_->stream, *endpoints)) co_return false;
  if (tls != nullptr && !co_await handshake(*tls, url)) co_return false;
  co_return true;
}

asio::awaitable<boost::system::error_code> Exchange::write_request(const Url& url, http::verb verb,
                                                                   std::string_view body) {
  http::request<http::span_body<const char>> req{verb, url.target, 11};
  req.set(http::field::host, url.host_header);
  if (verb == http::verb::post) req.set(http::field::content_type, "application/json");
  if (!client_.authorization_.empty()) req.set(http::field::authorization, client_.authorization_);
  req.body() = boost::span<const char>(body.data(), body.size());
  req.prepare_payload();

  // The serializer hands out the head and the body as buffers; each batch is
  // written whole before the next is asked for.
  http::request_serializer<http::span_body<const char>> serializer(req);
  std::vector<asio::const_buffer> pieces;
  boost::system::error_code ec;
  while (!serializer.is_done()) {
    pieces.clear();
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      for (const auto buffer : beast::buffers_range_ref(buffers)) pieces.push_back(buffer);
    });
    if (ec) co_return ec;
    const auto written = co_await conn_->stream->write(pieces);
    if (written.ec) co_return written.ec;
    serializer.consume(written.bytes);
  }
  co_return ec;
}

asio::awaitable<boost::system::error_code> Exchange::read_head() {
  // As Beast reads a head: parse what is buffered, read more while the parser
  // needs it, never beyond the buffer's bound; a close before any byte is
  // "end of stream", one inside the head an incomplete message.
  auto& buffer = conn_->buffer;
  boost::system::error_code ec;
  while (!parser_->is_header_done()) {
    if (buffer.size() > 0) {
      buffer.consume(parser_->put(buffer.data(), ec));
      if (ec && ec != http::error::need_more) co_return ec;
      ec = {};
      if (parser_->is_header_done()) break;
    }
    if (buffer.size() >= buffer.max_size()) co_return http::error::buffer_overflow;
    const auto got = co_await conn_->stream->read_some(buffer.prepare(buffer.max_size() - buffer.size()));
    buffer.commit(got.bytes);
    if (got.bytes > 0) last_stamp_ = got.stamp;
    if (got.ec == asio::error::eof) {
      if (!parser_->got_some()) co_return http::error::end_of_stream;
      parser_->put_eof(ec);
      co_return ec;
    }
    if (got.ec) co_return got.ec;
  }
  co_return ec;
}

bool Exchange::may_resend(const boost::system::error_code& ec) const {
  if (!reused_ || resends_ > 0 || watch_->expired || watch_->cancelled || client_.cancelled()) return false;
  // Not a byte of the answer arrived: nothing of it is lost by asking again.
  if (parser_ && (parser_->got_some() || conn_->buffer.size() > 0)) return false;
  return ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated;
}

asio::awaitable<bool> Exchange::start(const Url& url, http::verb verb, std::string_view body,
                                      Clock::time_point head_deadline) {
  const auto ex = co_await asio::this_coro::executor;
  watch_ = std::make_shared<Watch>(ex);
  arm(head_deadline);
  // Pooled connections belong to the lane that opened them.
  lane_ = client_.lane_of(ex);
  if (!client_.enlist(*this, lane_)) {
    watch_->cancelled = true;
    co_return false;
  }
  key_ = url.pool_key();
  if (!co_await open(url, true)) co_return false;
  // A kept-alive connection can pass the pool's check and still be closed by
  // the engine before it reads the request (the close was on its way). Such a
  // request is sent once more on a connection opened for it, as HTTP clients
  // do; a connection opened for the request, or any byte of an answer, ends
  // the exchange as it is.
  for (;;) {
    watch_->stream = conn_->stream.get();
    auto ec = co_await write_request(url, verb, body);
    if (ec || watch_->expired) {
      if (ec && may_resend(ec)) {
        if (!co_await open_again(url)) co_return false;
        continue;
      }
      co_return fail_after_connect(ec, "while sending the request");
    }
    // The request's last byte is the stream's last so far: its transmit stamp
    // tells when it left.
    conn_->stream->mark_sent();
    wrote_ = true;

    parser_.emplace();
    parser_->body_limit(boost::none);  // streams are long; memory is bounded by the caller's buffer
    ec = co_await read_head();
    if (ec || watch_->expired) {
      if (ec && may_resend(ec)) {
        if (!co_await open_again(url)) co_return false;
        continue;
      }
      failed_ = true;
      co_return fail_after_connect(ec, "before the response head");
    }
    break;
  }
  // Parse all that is buffered in one go, not one chunk header at a time.
  parser_->eager(true);
  co_return true;
}

asio::awaitable<bool> Exchange::open_again(const Url& url) {
  // The closed connection goes (the watchdog first lets go of its stream).
  watch_->stream = nullptr;
  conn_.reset();
  parser_.reset();
  wrote_ = false;
  sent_stamp_.reset();
  ++resends_;
  co_return co_await open(url, false);
}

unsigned Exchange::status() const { return parser_ ? parser_->get().result_int() : 0; }

asio::awaitable<Exchange::Piece> Exchange::read(std::span<char> out, Clock::duration limit) {
  if (failed_) co_return Piece{watch_->expired ? Read::timed_out : Read::failed};
  if (parser_->is_done()) co_return Piece{Read::end};
  auto& body = parser_->get().body();
  body.data = out.data();
  body.size = out.size();
  body.more = true;
  auto got = [&] { return out.size() - parser_->get().body().size; };
  // The parser is fed by hand: one socket read per wake-up, and whatever body
  // bytes it yields go back at once, so each piece is timed when it arrives.
  auto& buffer = conn_->buffer;
  boost::system::error_code ec;
  bool fresh = false;
  for (;;) {
    if (buffer.size() > 0) {
      const std::size_t used = parser_->put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_buffer) {  // `out` is full
        ec = {};
        break;
      }
      if (ec && ec != http::error::need_more) break;
      ec = {};
      if (got() > 0 || parser_->is_done()) break;
      if (used > 0 && buffer.size() > 0) continue;
    }
    if (buffer.size() >= buffer.max_size()) {
      ec = http::error::buffer_overflow;  // a chunk header longer than the whole buffer
      break;
    }
    arm(Clock::now() + limit);
    const auto read = co_await conn_->stream->read_some(buffer.prepare(buffer.max_size() - buffer.size()));
    ec = read.ec;
    buffer.commit(read.bytes);
    if (read.bytes > 0) last_stamp_ = read.stamp;
    fresh = true;
    if (ec == asio::error::eof) {
      // The peer closed: the end of a body delimited by closing, else a cut-off one.
      ec = {};
      parser_->put_eof(ec);
      break;
    }
    if (ec) break;
  }
  if (ec || watch_->expired) {
    failed_ = true;  // reported on the next call, after any bytes that came
    if (ec) {
      fail(records::FailureCause::broken_stream, ec.message() + " (" + endpoint() + ")");
    }
  }
  if (got() > 0) co_return Piece{Read::data, got(), fresh};
  if (failed_) co_return Piece{watch_->expired ? Read::timed_out : Read::failed};
  co_return Piece{parser_->is_done() ? Read::end : Read::data, 0, fresh};
}

asio::awaitable<bool> Exchange::read_up_to(std::string& out, std::size_t max_bytes, Clock::duration limit,
                                           bool& complete) {
  complete = false;
  constexpr std::size_t kStep = 16 * 1024;
  while (out.size() < max_bytes) {
    const std::size_t old = out.size();
    out.resize(old + std::min(kStep, max_bytes - old));
    const auto piece = co_await read(std::span<char>(out.data() + old, out.size() - old), limit);
    out.resize(old + piece.size);
    if (piece.what == Read::end) {
      complete = true;
      co_return true;
    }
    if (piece.what != Read::data) co_return false;
  }
  co_return true;
}

std::optional<receive_stamp::SentStamp> Exchange::sent_stamp() {
  if (wrote_ && !sent_stamp_ && conn_) sent_stamp_ = conn_->stream->sent_stamp();
  return sent_stamp_;
}

void Exchange::finish() {
  if (!conn_ || !parser_ || failed_ || !parser_->is_done() || !parser_->keep_alive()) return;
  if (conn_->buffer.size() != 0) return;  // unasked bytes: the connection is out of step
  // The stamp is this request's; the next one on the connection awaits its own.
  (void)sent_stamp();
  watch_->stream = nullptr;
  if (own_ != nullptr) {
    *own_ = std::move(conn_);
    return;
  }
  client_.checkin(key_, lane_, std::move(conn_));
}

}  // namespace bench::generator
