#pragma once
// A scripted HTTP/1.1 engine for the load generator's tests: a real Beast/Asio
// server on loopback whose every answer is written byte by byte by the test,
// so well-formed streams and hostile ones (bad chunking, resets, silence,
// endless bodies) come from the same place.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace bench::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::string host;
  std::string content_type;
  std::string body;
  std::vector<std::string> authorization;  // every authorization field, in order
};

// The server side of one connection, handed to the script per request.
class Session {
 public:
  Session(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls);
  ~Session();

  const ReceivedRequest& request() const { return request_; }
  // Which request of this connection is being answered: 0 for the first, so
  // a script can tell a reused connection from a fresh one.
  std::size_t sequence() const { return read_ - 1; }

  // Writes raw bytes; false once the peer is gone.
  boost::asio::awaitable<bool> write(std::string_view bytes);
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds ms);
  // Closes after the current script step; no further request is read.
  void close() { open_ = false; }
  // Aborts the connection with a TCP reset.
  void reset();

  // Internal to the engine.
  boost::asio::awaitable<bool> handshake();
  boost::asio::awaitable<bool> read_request();
  bool open() const { return open_; }

 private:
  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
  std::string buffer_;
  ReceivedRequest request_;
  std::size_t read_ = 0;  // requests read so far
  bool open_ = true;
};

// Answers one request. Returning normally keeps the connection for the next
// request unless the script called close() or reset().
using Script = std::function<boost::asio::awaitable<void>(Session&)>;

struct ServerTls {
  std::string cert_file;  // PEM chain
  std::string key_file;   // PEM key
};

class TestEngine {
 public:
  explicit TestEngine(Script script, std::optional<ServerTls> tls = std::nullopt, std::string bind = "127.0.0.1");
  ~TestEngine();
  TestEngine(const TestEngine&) = delete;
  TestEngine& operator=(const TestEngine&) = delete;

  [[nodiscard]] unsigned short port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https, or another host text naming this server).
  [[nodiscard]] std::string base_url(std::string_view host = "127.0.0.1") const;
  [[nodiscard]] std::size_t accepted() const { return accepted_.load(); }
  // Connections this side has closed (their sockets released).
  [[nodiscard]] std::size_t closed() const { return closed_.load(); }
  [[nodiscard]] std::size_t max_in_flight() const { return max_in_flight_.load(); }
  [[nodiscard]] std::vector<ReceivedRequest> requests() const;

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

  Script script_;
  boost::asio::io_context ioc_;
  std::optional<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> closed_{0};
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> max_in_flight_{0};
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
  std::thread thread_;
};

// Response pieces for scripts.
std::string sse_head(unsigned status = 200);  // chunked text/event-stream head
std::string chunk(std::string_view data);     // one chunk of a chunked body
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";
std::string text_event(std::string_view text);   // completions event "data: {...}\n\n"
std::string delta_event(std::string_view text);  // chat event
// A complete response with a content-length body.
std::string plain_response(unsigned status, std::string_view body, std::string_view content_type = "text/plain");

}  // namespace bench::testing
