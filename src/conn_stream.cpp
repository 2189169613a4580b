#include "conn_stream.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace bench::generator {

namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Room for the stamp message, and for one more the socket might carry.
constexpr std::size_t kControlBytes = 2 * CMSG_SPACE(sizeof(timespec));

}  // namespace

bool enable_receive_stamps(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

Received receive_stamped(int fd, std::span<const asio::mutable_buffer> into) {
  std::array<iovec, 16> iov{};
  const std::size_t count = std::min(into.size(), iov.size());
  for (std::size_t i = 0; i < count; ++i) iov[i] = {into[i].data(), into[i].size()};
  alignas(cmsghdr) char control[kControlBytes];
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  Received out;
  for (;;) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n > 0) {
      out.bytes = static_cast<std::size_t>(n);
      break;
    }
    if (n == 0) {
      out.ec = asio::error::eof;
      return out;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      out.would_block = true;
      return out;
    }
    out.ec = boost::system::error_code(errno, boost::system::system_category());
    return out;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    // Seconds and nanoseconds on the wall clock.
    if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      out.stamp = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
  }
  return out;
}

Received TcpStream::receive(std::span<const asio::mutable_buffer> into, std::size_t room) {
  auto got = receive_stamped(socket_.native_handle(), into);
  if (got.bytes > 0) last_stamp_ = got.stamp;
  drained_ = got.bytes < room;
  return got;
}

asio::awaitable<boost::system::error_code> TcpStream::connect(const asio::ip::tcp::endpoint& endpoint) {
  boost::system::error_code ignored;
  socket_.close(ignored);  // a failed attempt left it open
  last_stamp_.reset();
  drained_ = true;
  auto [ec] = co_await socket_.async_connect(endpoint, kTuple);
  // Without stamps the reads still work; they are timed when processed.
  if (!ec) (void)enable_receive_stamps(socket_.native_handle());
  co_return ec;
}

asio::awaitable<IoResult> TcpStream::write(std::span<const asio::const_buffer> data) {
  auto [ec, n] = co_await asio::async_write(socket_, data, kTuple);
  co_return IoResult{ec, n, std::nullopt};
}

asio::awaitable<IoResult> TcpStream::read_some(asio::mutable_buffer into) {
  auto [ec, n] = co_await async_read_some(into, kTuple);
  co_return IoResult{ec, n, n > 0 ? last_stamp_ : std::nullopt};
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
  co_return IoResult{ec, n, std::nullopt};
}

template <typename NextLayer>
asio::awaitable<IoResult> TlsStream<NextLayer>::read_some(asio::mutable_buffer into) {
  auto [ec, n] = co_await tls_.async_read_some(into, kTuple);
  // Plaintext is decrypted from what the socket reads brought; it carries the
  // stamp of the last of them (a record split over two reads was complete
  // only with the second).
  co_return IoResult{ec, n, n > 0 ? tls_.next_layer().last_stamp() : std::nullopt};
}

template class TlsStream<TcpStream>;

}  // namespace bench::generator
