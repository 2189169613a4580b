#include "conn_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace bench::generator {

namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<boost::system::error_code> TcpStream::connect(const asio::ip::tcp::endpoint& endpoint) {
  boost::system::error_code ignored;
  socket_.close(ignored);  // a failed attempt left it open
  auto [ec] = co_await socket_.async_connect(endpoint, kTuple);
  co_return ec;
}

asio::awaitable<IoResult> TcpStream::write(std::span<const asio::const_buffer> data) {
  auto [ec, n] = co_await asio::async_write(socket_, data, kTuple);
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TcpStream::read_some(asio::mutable_buffer into) {
  auto [ec, n] = co_await socket_.async_read_some(into, kTuple);
  co_return IoResult{ec, n};
}

void TcpStream::cancel() {
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

void TcpStream::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

template <typename NextLayer>
asio::awaitable<IoResult> TlsStream<NextLayer>::write(std::span<const asio::const_buffer> data) {
  auto [ec, n] = co_await asio::async_write(tls_, data, kTuple);
  co_return IoResult{ec, n};
}

template <typename NextLayer>
asio::awaitable<IoResult> TlsStream<NextLayer>::read_some(asio::mutable_buffer into) {
  auto [ec, n] = co_await tls_.async_read_some(into, kTuple);
  co_return IoResult{ec, n};
}

template class TlsStream<TcpStream>;

}  // namespace bench::generator
