#pragma once
// Internal to the load generator: URL parsing, the shared HTTP/1.1 client with
// its keep-alive pool, and one request/response exchange with per-wait limits.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/verb.hpp>

#include "receive_stamp.hpp"
#include "conn_stream.hpp"
#include "records.hpp"

namespace bench::generator {

using records::Clock;

// The parts of an http(s) URL the client needs.
struct Url {
  bool tls = false;
  std::string host;         // without IPv6 brackets
  std::string port;         // decimal text
  std::string host_header;  // authority as sent in "Host"
  std::string target;       // path and query, at least "/"
  bool host_is_ip = false;
  [[nodiscard]] std::string pool_key() const;
};

// Strict parse of "http[s]://host[:port][/path][?query]"; absent when the text
// is not such a URL (user info, bad port, control characters, other schemes).
std::optional<Url> parse_url(std::string_view text);
// The same parse, with the reason a URL is refused ("user info in the URL").
// The reason never quotes the URL, which may carry credentials.
std::expected<Url, std::string> check_url(std::string_view text);

// Why an exchange failed, as kept in a failed sample.
struct Failure {
  records::FailureCause cause = records::FailureCause::other;
  std::string text;
};

// Text made safe to show: valid UTF-8, control characters as spaces, runs of
// spaces as one, trimmed, cut at a character boundary to at most `max_bytes`.
std::string harmless_text(std::string_view raw, std::size_t max_bytes = records::kCauseTextBytes);

// "N s" for whole seconds, else "N ms".
std::string limit_text(Clock::duration limit);

// How long the client waits. The defaults are the product's fixed limits; tests
// shorten them to keep hostile-server cases fast.
struct WaitLimits {
  Clock::duration head = std::chrono::seconds(180);  // connect + send + response head
  Clock::duration idle = std::chrono::seconds(180);  // one body wait once output flows
};

class Exchange;

// One open connection, plain or TLS, with its read buffer.
struct Connection {
  // Beast reads at most the buffer's free capacity, so it is sized up front:
  // a small buffer would mean one receive call per 512 bytes.
  explicit Connection(std::unique_ptr<Stream> s) : stream(std::move(s)) { buffer.reserve(kReadBuffer); }
  static constexpr std::size_t kReadBuffer = 16 * 1024;
  std::unique_ptr<Stream> stream;
  // The engine it was opened to (the pool key).
  std::string key;
  // Bounded so a response head cannot grow it without limit.
  boost::beast::flat_buffer buffer{kReadBuffer};
};

// How the client's parts are made. The harness takes the defaults; benchmarks
// and tests may run the lanes with another event-loop hint, or give plain
// connections a stream of their own (a different read path, or one that takes
// instants), to compare costs.
struct ClientSeam {
  // Each lane's event-loop hint: 1, as each lane is run by one thread.
  int lane_hint = 1;
  // Makes the stream of a plain connection opened on a lane; a TcpStream when empty.
  std::function<std::unique_ptr<Stream>(const boost::asio::any_io_executor&)> plain_stream;
  // Wraps the stream of every connection, plain or TLS, when it is made (a
  // TLS stream's handshake still goes to the TLS stream itself); none when empty.
  std::function<std::unique_ptr<Stream>(std::unique_ptr<Stream>)> wrap_stream;
};

// The client runs its requests on I/O lanes: one event loop per lane, each
// run by one thread of its own. A request, its sockets and its timer stay on
// one lane from start to end, so no strand or lock is needed per event and a
// completion never hops threads; the lanes together use every CPU. Idle
// connections are pooled per lane.
class HttpClient {
 public:
  HttpClient(boost::asio::ssl::context tls, unsigned lanes, ClientSeam seam = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  [[nodiscard]] std::size_t lane_count() const { return lanes_.size(); }
  boost::asio::any_io_executor lane(std::size_t index);
  // The lane whose event loop `executor` belongs to (0 for any other).
  [[nodiscard]] std::size_t lane_of(const boost::asio::any_io_executor& executor) const;
  // For a one-off request to `key`: a lane holding an idle connection to it,
  // else the next lane round robin.
  boost::asio::any_io_executor lane_for(const std::string& key);
  // Idle connections to `key`, per lane.
  [[nodiscard]] std::vector<std::size_t> idle_per_lane(const std::string& key) const;
  [[nodiscard]] bool sends_api_key() const { return !authorization_.empty(); }
  boost::asio::ssl::context& tls_context() { return tls_; }

  [[nodiscard]] WaitLimits limits() const;
  void set_limits(WaitLimits limits);

  // Set before the first request; read without a lock afterwards.
  void set_api_key(std::string key);
  // Replaces every copy of the key in `text` (an engine's error body may echo
  // it), escaped or not; see redact_key.
  void redact_api_key(std::string& text) const;

  // An idle connection of `lane` to `key` whose peer has not closed it, or null.
  std::unique_ptr<Connection> checkout(const std::string& key, std::size_t lane);
  // Keeps a connection that finished a response cleanly for the next request.
  void checkin(const std::string& key, std::size_t lane, std::unique_ptr<Connection> conn);

  // Ends the client's traffic for good: every exchange in flight closes its
  // socket (on its own lane) and every later one fails at its start.
  void cancel();
  [[nodiscard]] bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Registers a starting exchange with the lane it runs on, so cancel() can
  // reach it; false once the client is cancelled. Called on that lane only.
  bool enlist(Exchange& exchange, std::size_t lane);

 private:
  struct Lane {
    explicit Lane(int hint) : context(hint) {}
    // Live exchanges of this lane, touched only by its thread. Declared first
    // so it outlives the event loop, whose pending coroutines may still delist.
    Exchange* live = nullptr;
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
    std::thread thread;
  };
  // Declared first so the pooled sockets (below) go before their event loops.
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<std::size_t> next_lane_{0};
  std::atomic<bool> cancelled_{false};
  boost::asio::ssl::context tls_;
  mutable std::mutex mutex_;
  WaitLimits limits_;
  // "Bearer KEY", or empty for no authorization header. Only Exchange reads it
  // (and sends_api_key, which says whether there is one).
  std::string authorization_;
  std::string api_key_;
  std::function<std::unique_ptr<Stream>(const boost::asio::any_io_executor&)> plain_stream_;
  std::function<std::unique_ptr<Stream>(std::unique_ptr<Stream>)> wrap_stream_;
  friend class Exchange;
  // Per key, per lane.
  std::unordered_map<std::string, std::vector<std::vector<std::unique_ptr<Connection>>>> idle_;
};

// Lanes for the workers of a point: where idle connections to the engine
// wait, as far as that keeps the lanes even (at most ceil(workers / lanes)
// each); the rest on the least loaded lanes.
std::vector<std::size_t> assign_lanes(const std::vector<std::size_t>& idle_per_lane, std::size_t workers);

// Replaces with "[api key]" every copy of `key` in `text`, also where an engine
// echoed it escaped: any of its characters may appear as a JSON escape
// (\" or \\ or \/ or \u00XX) or percent-encoded (%XX, either case), in any
// mix. `key` is visible ASCII (the settings accept nothing else).
void redact_key(std::string& text, std::string_view key);

// Overrides the client's wait limits; only tests shorten them.
void set_wait_limits(HttpClient& client, WaitLimits limits);

// One request and its response on a connection of the client. Must be driven
// from one lane: the watchdog's handler and every I/O completion run on the
// coroutine's executor, which is the lane's single thread.
class Exchange {
 public:
  enum class Read { data, end, failed, timed_out };
  struct Piece {
    Read what;
    std::size_t size = 0;
    bool fresh = false;  // this call read from the socket; else the bytes were already buffered
  };

  explicit Exchange(HttpClient& client);
  // An exchange on a connection held by the caller instead of the lanes' pool:
  // it takes `*own` when that is still open to the same engine, else opens a
  // new one, and puts it back there when the response ended cleanly. Such an
  // exchange may run on any executor, a lane's or not.
  Exchange(HttpClient& client, std::unique_ptr<Connection>& own);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Connects (or reuses an idle connection), sends, and reads the response head
  // before `head_deadline`. False on any failure or when the deadline passes.
  // When the engine closes a reused connection before any byte of the answer
  // (it may close a kept-alive connection between requests while the request
  // is on its way), the request is sent once more on a fresh connection
  // within the same deadline; `resends` counts it.
  boost::asio::awaitable<bool> start(const Url& url, boost::beast::http::verb verb, std::string_view body,
                                     Clock::time_point head_deadline);

  [[nodiscard]] unsigned status() const;

  // Waits at most `limit` for more body bytes and copies them into `out`.
  boost::asio::awaitable<Piece> read(std::span<char> out, Clock::duration limit);

  // Reads the body into `out` until it ends or holds `max_bytes`; each wait is
  // limited by `limit`. True when the body ended or the cap was reached.
  boost::asio::awaitable<bool> read_up_to(std::string& out, std::size_t max_bytes, Clock::duration limit,
                                          bool& complete);

  // Returns the connection to the pool if the response ended cleanly.
  void finish();

  // Whether the client's cancel() ended this exchange.
  [[nodiscard]] bool cancelled() const;
  // How often `start` sent the request again on a fresh connection: 0 or 1.
  [[nodiscard]] std::uint32_t resends() const { return resends_; }
  // Why `start` returned false, or why the body broke off; absent otherwise.
  [[nodiscard]] const std::optional<Failure>& failure() const { return failure_; }
  // The kernel's receive stamp of the latest socket read of this exchange
  // that returned bytes (head or body); absent when it came without one.
  [[nodiscard]] const std::optional<receive_stamp::WallTime>& last_stamp() const { return last_stamp_; }
  // Whether the request went out whole (on the last attempt's connection).
  [[nodiscard]] bool wrote_request() const { return wrote_; }
  // The kernel's transmit stamp of the request's last byte, with the clocks
  // read when it was taken; while the exchange holds its connection and the
  // stamp has not come, it looks once more without waiting.
  std::optional<receive_stamp::SentStamp> sent_stamp();

 private:
  friend class HttpClient;
  struct Watch;
  using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
  // Closes what the exchange is waiting on; runs on its lane.
  void abort();
  void delist();
  // A pooled (or held) connection when `may_reuse`, else a new one: resolved,
  // connected, its TLS session set up. The steps keep the first failure's
  // cause and return false. Sets `reused_`.
  boost::asio::awaitable<bool> open(const Url& url, bool may_reuse);
  // Whether `ec`, met while sending the request or waiting for the head, says
  // the engine closed a reused connection before any byte of its answer, and
  // the request may go once more on a fresh connection: not yet resent, the
  // deadline not passed, the client not cancelled.
  [[nodiscard]] bool may_resend(const boost::system::error_code& ec) const;
  // Drops the connection the engine closed and opens a fresh one; counts the resend.
  boost::asio::awaitable<bool> open_again(const Url& url);
  boost::asio::awaitable<std::optional<Endpoints>> resolve(const Url& url);
  boost::asio::awaitable<bool> connect(Stream& stream, const Endpoints& endpoints);
  boost::asio::awaitable<bool> handshake(TlsOverTcp& stream, const Url& url);
  boost::asio::awaitable<boost::system::error_code> write_request(const Url& url, boost::beast::http::verb verb,
                                                                  std::string_view body);
  boost::asio::awaitable<boost::system::error_code> read_head();
  void arm(Clock::time_point deadline);
  // Keeps the first failure's cause; false, for `co_return fail(...)`.
  bool fail(records::FailureCause cause, std::string text);
  // A connection that no address took: why, from the last address's error.
  bool fail_connect(const boost::system::error_code& last);
  // A failure after connecting: the deadline's, else `ec` read as `what`.
  bool fail_after_connect(const boost::system::error_code& ec, std::string_view what);
  // "host:port" of the engine, for failure texts only.
  [[nodiscard]] std::string endpoint() const;

  HttpClient& client_;
  std::unique_ptr<Connection>* own_ = nullptr;
  std::string key_;
  std::size_t lane_ = 0;
  std::unique_ptr<Connection> conn_;
  std::optional<boost::beast::http::response_parser<boost::beast::http::buffer_body>> parser_;
  std::shared_ptr<Watch> watch_;
  boost::system::error_code deferred_error_;
  bool failed_ = false;
  // The connection came from the pool or the caller, not opened for this request.
  bool reused_ = false;
  std::uint32_t resends_ = 0;
  // The lane's list of live exchanges, while enlisted.
  Exchange** live_head_ = nullptr;
  Exchange* live_prev_ = nullptr;
  Exchange* live_next_ = nullptr;
  std::optional<Failure> failure_;
  std::optional<receive_stamp::WallTime> last_stamp_;
  bool wrote_ = false;
  // Kept here once taken, so it outlives the connection's return to the pool.
  std::optional<receive_stamp::SentStamp> sent_stamp_;
};

}  // namespace bench::generator
