#pragma once
// One connection's byte stream, plain or TLS, behind one small interface:
// connect, write, read_some, cancel, close. The HTTP exchange speaks only to
// this interface; which stream a connection has is decided once, when it is
// opened. Reads report the kernel's receive stamp of the bytes they return;
// after a request is written, the stream picks up the kernel's transmit stamp
// of its last byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include "receive_stamp.hpp"

namespace bench::generator {

// An I/O call's error and byte count; for a read, the kernel's receive stamp
// of the last segment that fed it, when the kernel gave one.
struct IoResult {
  boost::system::error_code ec;
  std::size_t bytes = 0;
  std::optional<receive_stamp::WallTime> stamp;
};

// One receive without waiting: the bytes of a connected socket that fit into
// `into`, with the receive stamp of the last segment they came in.
struct Received {
  boost::system::error_code ec;
  std::size_t bytes = 0;
  bool would_block = false;
  std::optional<receive_stamp::WallTime> stamp;
};
Received receive_stamped(int fd, std::span<const boost::asio::mutable_buffer> into);

// Asks the kernel to stamp every segment the socket receives; false when it
// refuses (its reads then come without stamps).
bool enable_receive_stamps(int fd);

// Asks the kernel to stamp, in software, the last byte of every write as it
// leaves, and to queue the stamps (without the bytes) on the socket's error
// queue, each keyed by that byte's offset from the first byte written after
// this call. Call it on a connected socket before anything is written; false
// when the kernel refuses (writes then come without stamps).
bool enable_transmit_stamps(int fd);

// Empties the socket's error queue without waiting, and returns the transmit
// stamp of the byte at offset `key` when it was among the stamps there.
std::optional<receive_stamp::WallTime> take_transmit_stamps(int fd, std::optional<std::uint32_t> key);

class Stream {
 public:
  virtual ~Stream() = default;
  // Opens the transport to `endpoint`; after a failure the stream may be
  // connected again (to the next address).
  virtual boost::asio::awaitable<boost::system::error_code> connect(const boost::asio::ip::tcp::endpoint& endpoint) = 0;
  // Writes every byte of `data`.
  virtual boost::asio::awaitable<IoResult> write(std::span<const boost::asio::const_buffer> data) = 0;
  // Waits until bytes have arrived and reads what fits into `into`, with the
  // stamp of the read that brought them.
  virtual boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer into) = 0;
  // Everything written so far is a request: from here on the stream looks out
  // for the kernel's transmit stamp of its last byte (under TLS, of the last
  // byte of the record that carried it), without waiting for it.
  virtual void mark_sent() = 0;
  // That stamp, with the clocks read when it was taken; while it has not
  // come, the stream looks once more, without waiting. Absent when the kernel
  // gave none (yet), or nothing was marked.
  virtual std::optional<receive_stamp::SentStamp> sent_stamp() = 0;
  // Ends the pending operations with operation_aborted; the connection stays open.
  virtual void cancel() = 0;
  // Closes the connection; pending operations end.
  virtual void close() = 0;
  // The TCP socket underneath: its options, and the idle pool's liveness check.
  virtual boost::asio::ip::tcp::socket& socket() = 0;
};

// A plain TCP connection whose reads carry the kernel's receive stamps and
// whose writes are stamped as they leave. Also an Asio stream
// (async_read_some, async_write_some, lowest_layer), so that the TLS stream
// can sit on it; its reads through that path keep their stamp too
// (last_stamp), and its writes count towards the offset the transmit stamps
// are keyed by.
class TcpStream final : public Stream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;

  // How connect() learns that the connection is open. `at_once`: when the
  // kernel has completed it within the connect call (a local engine), the
  // request is written right away instead of after the lane's queued work;
  // else, and with `through_event_loop` always, the completion waits its turn.
  enum class Connect { at_once, through_event_loop };

  explicit TcpStream(const boost::asio::any_io_executor& executor, Connect how = Connect::at_once)
      : socket_(executor), connect_(how) {}

  boost::asio::awaitable<boost::system::error_code> connect(const boost::asio::ip::tcp::endpoint& endpoint) override;
  boost::asio::awaitable<IoResult> write(std::span<const boost::asio::const_buffer> data) override;
  boost::asio::awaitable<IoResult> read_some(boost::asio::mutable_buffer into) override;
  void mark_sent() override;
  std::optional<receive_stamp::SentStamp> sent_stamp() override;
  void cancel() override;
  void close() override;
  boost::asio::ip::tcp::socket& socket() override { return socket_; }

  // The stamp of the latest read that returned bytes; absent when it had none.
  [[nodiscard]] const std::optional<receive_stamp::WallTime>& last_stamp() const { return last_stamp_; }

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
  // Waits for readability, then receives without blocking. When the read
  // before filled its buffer (more bytes are likely queued) it receives at
  // once instead, completing through the event loop, never inside this call.
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReceiveOp<Buffers>{*this, buffers}, token, socket_);
  }
  // Writes some of `buffers`; the bytes written count towards the offset of
  // the transmit stamps.
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp<Buffers>{*this, buffers}, token, socket_);
  }

 private:
  template <typename Buffers>
  struct WriteOp {
    TcpStream& stream;
    Buffers buffers;
    bool started = false;

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t bytes = 0) {
      if (!started) {
        started = true;
        stream.socket_.async_write_some(buffers, std::move(self));
        return;
      }
      stream.written_ += bytes;
      self.complete(ec, bytes);
    }
  };

  // At most this many buffers of a sequence are filled by one read.
  static constexpr std::size_t kMaxBuffers = 16;

  template <typename Buffers>
  struct ReceiveOp {
    TcpStream& stream;
    Buffers buffers;
    enum class Step { start, waited, done } step = Step::start;

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t bytes = 0) {
      if (step == Step::done) {
        self.complete(ec, bytes);
        return;
      }
      if (step == Step::waited && ec) {
        self.complete(ec, 0);
        return;
      }
      std::array<boost::asio::mutable_buffer, kMaxBuffers> parts;
      std::size_t count = 0;
      std::size_t total = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers) && count < kMaxBuffers; ++it) {
        const boost::asio::mutable_buffer part(*it);
        if (part.size() == 0) continue;
        parts[count++] = part;
        total += part.size();
      }
      if (total == 0) {
        // Nothing to read into: done at once, as with any stream.
        step = Step::done;
        boost::asio::post(stream.socket_.get_executor(), boost::asio::append(std::move(self), ec, std::size_t{0}));
        return;
      }
      if (step == Step::start && stream.drained_) {
        step = Step::waited;
        stream.socket_.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(self));
        return;
      }
      const auto got = stream.receive(std::span<const boost::asio::mutable_buffer>(parts.data(), count), total);
      if (got.would_block) {
        // Woken with nothing to read: a transmit stamp may have come instead,
        // and until it is taken every wait would wake at once.
        if (step == Step::waited) stream.take_stamps();
        step = Step::waited;
        stream.socket_.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(self));
        return;
      }
      if (step == Step::start) {
        step = Step::done;
        boost::asio::post(stream.socket_.get_executor(), boost::asio::append(std::move(self), got.ec, got.bytes));
        return;
      }
      self.complete(got.ec, got.bytes);
    }
  };

  // One receive; keeps the stamp of a read that returned bytes, and whether
  // it left the socket empty.
  Received receive(std::span<const boost::asio::mutable_buffer> into, std::size_t room);
  // Empties the error queue, keeping the awaited transmit stamp if it is there.
  void take_stamps();

  boost::asio::ip::tcp::socket socket_;
  Connect connect_;
  std::optional<receive_stamp::WallTime> last_stamp_;
  // Transmit stamps: whether the kernel gives them on this connection, the
  // bytes written since it was opened (the stamps' keys count from there),
  // the key awaited and the stamp once taken. The first read after a request
  // looks for its stamp once (the kernel has usually queued it by then); later
  // reads only when a wake-up brought no bytes.
  bool transmit_stamps_ = false;
  std::uint64_t written_ = 0;
  std::optional<std::uint32_t> awaited_;
  bool look_on_read_ = false;
  std::optional<receive_stamp::SentStamp> sent_;
  // A receive that found bytes waiting costs one system call, one that finds
  // none three (the empty receive, re-arming the wait, the receive). A read
  // that did not fill its buffer took all there was, so the next one waits
  // first; streamed answers come a piece at a time, so that is the usual case.
  bool drained_ = true;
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
  // The request's last byte went out in the last record written; its end is
  // the last byte the connection underneath has written.
  void mark_sent() override { tls_.next_layer().mark_sent(); }
  std::optional<receive_stamp::SentStamp> sent_stamp() override { return tls_.next_layer().sent_stamp(); }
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
