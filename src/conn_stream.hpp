#pragma once
// One connection's byte stream, plain or TLS, behind one small interface:
// connect, write, read_some, cancel, close. The HTTP exchange speaks only to
// this interface; which stream a connection has is decided once, when it is
// opened.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

namespace bench::generator {

// An I/O call's error and byte count.
struct IoResult {
  boost::system::error_code ec;
  std::size_t bytes = 0;
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Opens the transport to `endpoint`; after a failure the stream may be
  // connected again (to the next address).
  virtual boost::asio::awaitable<boost::system::error_code> connect(const boost::asio::ip::tcp::endpoint& endpoint) = 0;
  // Writes every byte of `data`.
  virtual boost::asio::awaitable<IoResult> write(std::span<const boost::asio::const_buffer> data) = 0;
  // Waits until bytes have arrived and reads what fits into `into`.
  virtual boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer into) = 0;
  // Ends the pending operations with operation_aborted; the connection stays open.
  virtual void cancel() = 0;
  // Closes the connection; pending operations end.
  virtual void close() = 0;
  // The TCP socket underneath: its options, and the idle pool's liveness check.
  virtual boost::asio::ip::tcp::socket& socket() = 0;
};

// A plain TCP connection. Also an Asio stream (async_read_some,
// async_write_some, lowest_layer), so that the TLS stream can sit on it.
class TcpStream final : public Stream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;

  explicit TcpStream(const boost::asio::any_io_executor& executor) : socket_(executor) {}

  boost::asio::awaitable<boost::system::error_code> connect(const boost::asio::ip::tcp::endpoint& endpoint) override;
  boost::asio::awaitable<IoResult> write(std::span<const boost::asio::const_buffer> data) override;
  boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer into) override;
  void cancel() override;
  void close() override;
  boost::asio::ip::tcp::socket& socket() override { return socket_; }

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  boost::asio::ip::tcp::socket socket_;
};

// TLS over a connection of our own stream type. connect() opens the
// transport only; the handshake is the opener's step, as its failures are
// told apart by the certificate's verification.
template <typename NextLayer>
class TlsStream final : public Stream {
 public:
  TlsStream(const boost::asio::any_io_executor& executor, boost::asio::ssl::context& context)
      : tls_(NextLayer(executor), context) {}

  boost::asio::awaitable<boost::system::error_code> connect(const boost::asio::ip::tcp::endpoint& endpoint) override {
    co_return co_await tls_.next_layer().connect(endpoint);
  }
  boost::asio::awaitable<IoResult> write(std::span<const boost::asio::const_buffer> data) override;
  boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer into) override;
  void cancel() override { tls_.next_layer().cancel(); }
  void close() override { tls_.next_layer().close(); }
  boost::asio::ip::tcp::socket& socket() override { return tls_.next_layer().socket(); }

  // The TLS session, for the opener's settings and its handshake.
  boost::asio::ssl::stream<NextLayer>& tls() { return tls_; }

 private:
  boost::asio::ssl::stream<NextLayer> tls_;
};

// The stream of every TLS connection the client opens.
using TlsOverTcp = TlsStream<TcpStream>;
extern template class TlsStream<TcpStream>;

}  // namespace bench::generator
