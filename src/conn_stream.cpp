#include "conn_stream.hpp"

#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace bench::generator {

namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Room for the stamp messages a read may carry: the receive stamp, and with
// transmit stamps on, the same instant again in the stamping option's form
// (the kernel reports software stamps in both); and one more.
constexpr std::size_t kControlBytes = CMSG_SPACE(sizeof(timespec)) + 2 * CMSG_SPACE(sizeof(scm_timestamping));
// An error-queue entry: the stamps and the extended error that keys them.
constexpr std::size_t kErrorControlBytes =
    CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(scm_timestamping)) + CMSG_SPACE(sizeof(sock_extended_err)) + 64;
// Entries taken per look at the error queue: a request written in many
// pieces leaves one per piece; a look never loops for ever.
constexpr int kMaxErrorEntries = 64;

receive_stamp::WallTime wall_of(const timespec& ts) {
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

bool enable_receive_stamps(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

bool enable_transmit_stamps(int fd) {
  // In software, as the segment holding a write's last byte goes to the
  // device; keyed by that byte's offset; without the bytes themselves.
  const int flags =
      SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID | SOF_TIMESTAMPING_OPT_TSONLY;
  return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0;
}

std::optional<receive_stamp::WallTime> take_transmit_stamps(int fd, std::optional<std::uint32_t> key) {
  std::optional<receive_stamp::WallTime> found;
  for (int entry = 0; entry < kMaxErrorEntries; ++entry) {
    alignas(cmsghdr) char control[kErrorControlBytes];
    msghdr msg{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // empty (EAGAIN), or a socket that is gone
    }
    std::optional<receive_stamp::WallTime> stamp;
    std::optional<std::uint32_t> offset;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING &&
          c->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping))) {
        scm_timestamping ts{};
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        // The software stamp; zero when the kernel took none.
        if (ts.ts[0].tv_sec != 0 || ts.ts[0].tv_nsec != 0) stamp = wall_of(ts.ts[0]);
      } else if (((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                  (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) &&
                 c->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err))) {
        sock_extended_err err{};
        std::memcpy(&err, CMSG_DATA(c), sizeof err);
        if (err.ee_errno == ENOMSG && err.ee_origin == SO_EE_ORIGIN_TIMESTAMPING && err.ee_info == SCM_TSTAMP_SND) {
          offset = err.ee_data;
        }
      }
    }
    // The first stamp of the awaited byte; one of a retransmission after it is not its leaving.
    if (!found && stamp && offset && key && *offset == *key) found = stamp;
  }
  return found;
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
      out.stamp = wall_of(ts);
    }
  }
  return out;
}

Received TcpStream::receive(std::span<const asio::mutable_buffer> into, std::size_t room) {
  if (look_on_read_) {
    look_on_read_ = false;
    take_stamps();
  }
  auto got = receive_stamped(socket_.native_handle(), into);
  if (got.bytes > 0) last_stamp_ = got.stamp;
  drained_ = got.bytes < room;
  return got;
}

void TcpStream::take_stamps() {
  if (!transmit_stamps_ || !socket_.is_open()) return;
  if (auto stamp = take_transmit_stamps(socket_.native_handle(), awaited_)) {
    sent_ = receive_stamp::SentStamp{*stamp, receive_stamp::read_clocks()};
    awaited_.reset();
  }
}

namespace {

// Whether a connect the kernel reported in progress has completed already,
// and how: the socket is writable once the connection is open or refused.
std::optional<boost::system::error_code> connect_outcome(int fd, bool wait) {
  pollfd p{fd, POLLOUT, 0};
  if (!wait && (::poll(&p, 1, 0) != 1 || (p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0)) return std::nullopt;
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  return boost::system::error_code(error, boost::system::system_category());
}

}  // namespace

asio::awaitable<boost::system::error_code> TcpStream::connect(const asio::ip::tcp::endpoint& endpoint) {
  boost::system::error_code ignored;
  socket_.close(ignored);  // a failed attempt left it open
  last_stamp_.reset();
  drained_ = true;
  transmit_stamps_ = false;
  written_ = 0;
  awaited_.reset();
  look_on_read_ = false;
  sent_.reset();
  boost::system::error_code ec;
  if (connect_ == Connect::through_event_loop) {
    std::tie(ec) = co_await socket_.async_connect(endpoint, kTuple);
  } else {
    // The connect call itself, so that a connection the kernel completes
    // within it (a local engine) goes on to the request at once; one that
    // takes a round trip waits for writability on the lane like any wait.
    socket_.open(endpoint.protocol(), ec);
    if (!ec) socket_.native_non_blocking(true, ec);
    if (ec) co_return ec;
    const int fd = socket_.native_handle();
    // Interrupted, the connect goes on in the background, as one in progress.
    const int rc = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
      ec = boost::system::error_code(errno, boost::system::system_category());
    } else if (rc != 0) {
      auto outcome = connect_outcome(fd, false);
      if (!outcome) {
        auto [waited] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, kTuple);
        outcome = waited ? waited : *connect_outcome(fd, true);
      }
      ec = *outcome;
    }
  }
  if (ec) co_return ec;
  // Without stamps the reads and writes still work: reads are timed when
  // processed, writes counted as unstamped. Both are asked for before any
  // byte is written, so the transmit stamps' offsets start at the first.
  (void)enable_receive_stamps(socket_.native_handle());
  transmit_stamps_ = enable_transmit_stamps(socket_.native_handle());
  co_return ec;
}

asio::awaitable<IoResult> TcpStream::write(std::span<const asio::const_buffer> data) {
  auto [ec, n] = co_await asio::async_write(socket_, data, kTuple);
  written_ += n;
  co_return IoResult{ec, n, std::nullopt};
}

void TcpStream::mark_sent() {
  sent_.reset();
  awaited_.reset();
  look_on_read_ = false;
  if (!transmit_stamps_ || written_ == 0) return;
  // Offsets count from 0 and wrap at 32 bits, as the kernel's keys do.
  awaited_ = static_cast<std::uint32_t>(written_ - 1);
  // Over loopback the stamp is queued before the write returns; over a
  // device usually by the first read of the answer.
  take_stamps();
  look_on_read_ = awaited_.has_value();
}

std::optional<receive_stamp::SentStamp> TcpStream::sent_stamp() {
  if (awaited_) take_stamps();
  return sent_;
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
