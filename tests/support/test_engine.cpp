#include "support/test_engine.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace bench::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string hex(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[n % 16]);
    n /= 16;
  } while (n != 0);
  return out;
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}
}  // namespace

Session::Session(tcp::socket socket, asio::ssl::context* tls) : socket_(std::move(socket)) {
  if (tls != nullptr) tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, *tls);
}

Session::~Session() = default;

asio::awaitable<bool> Session::handshake() {
  if (!tls_) co_return true;
  auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::server, kTuple);
  co_return !ec;
}

asio::awaitable<bool> Session::read_request() {
  boost::beast::flat_buffer buffer;
  buffer.commit(asio::buffer_copy(buffer.prepare(buffer_.size()), asio::buffer(buffer_)));
  http::request<http::string_body> req;
  boost::system::error_code ec;
  if (tls_) {
    std::tie(ec, std::ignore) = co_await http::async_read(*tls_, buffer, req, kTuple);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_read(socket_, buffer, req, kTuple);
  }
  if (ec) co_return false;
  buffer_.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
  request_ = ReceivedRequest{std::string(req.method_string()),
                             std::string(req.target()),
                             std::string(req[http::field::host]),
                             std::string(req[http::field::content_type]),
                             std::move(req.body()),
                             {}};
  for (auto [it, end] = req.equal_range(http::field::authorization); it != end; ++it) {
    request_.authorization.emplace_back(it->value());
  }
  ++read_;
  co_return true;
}

asio::awaitable<bool> Session::write(std::string_view bytes) {
  boost::system::error_code ec;
  if (tls_) {
    std::tie(ec, std::ignore) = co_await asio::async_write(*tls_, asio::buffer(bytes), kTuple);
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_write(socket_, asio::buffer(bytes), kTuple);
  }
  if (ec) open_ = false;
  co_return !ec;
}

asio::awaitable<void> Session::sleep(std::chrono::milliseconds ms) {
  asio::steady_timer timer(socket_.get_executor(), ms);
  co_await timer.async_wait(kTuple);
}

void Session::reset() {
  boost::system::error_code ignored;
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
  open_ = false;
}

TestEngine::TestEngine(Script script, std::optional<ServerTls> tls, std::string bind)
    : script_(std::move(script)), acceptor_(ioc_) {
  if (tls) {
    tls_.emplace(asio::ssl::context::tls_server);
    tls_->use_certificate_chain_file(tls->cert_file);
    tls_->use_private_key_file(tls->key_file, asio::ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address(bind), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(ioc_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

TestEngine::~TestEngine() {
  ioc_.stop();
  thread_.join();
}

std::string TestEngine::base_url(std::string_view host) const {
  const bool v6 = host.find(':') != std::string_view::npos;
  return std::string(tls_ ? "https://" : "http://") + (v6 ? "[" : "") + std::string(host) + (v6 ? "]" : "") + ":" +
         std::to_string(port_);
}

std::vector<ReceivedRequest> TestEngine::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

asio::awaitable<void> TestEngine::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    ++accepted_;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // scripted writes go out when written
    asio::co_spawn(ioc_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> TestEngine::serve(tcp::socket socket) {
  // Counted once the session below has gone and its socket with it.
  struct CountClosed {
    std::atomic<std::size_t>& closed;
    ~CountClosed() { ++closed; }
  } count_closed{closed_};
  Session session(std::move(socket), tls_ ? &*tls_ : nullptr);
  if (!co_await session.handshake()) co_return;
  // g++ 12 mis-evaluates co_await on the right of && (it runs even when the
  // left side is false), so the two tests stay separate statements.
  while (session.open()) {
    if (!co_await session.read_request()) break;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(session.request());
    }
    const auto now = ++in_flight_;
    auto seen = max_in_flight_.load();
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    co_await script_(session);
    --in_flight_;
  }
}

std::string sse_head(unsigned status) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";
}

std::string chunk(std::string_view data) { return hex(data.size()) + "\r\n" + std::string(data) + "\r\n"; }

std::string text_event(std::string_view text) {
  return "data: {\"choices\":[{\"index\":0,\"text\":" + json_string(text) + "}]}\n\n";
}

std::string delta_event(std::string_view text) {
  return "data: {\"choices\":[{\"delta\":{\"content\":" + json_string(text) + "},\"index\":0}]}\n\n";
}

std::string plain_response(unsigned status, std::string_view body, std::string_view content_type) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\ncontent-type: " + std::string(content_type) +
         "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

}  // namespace bench::testing
