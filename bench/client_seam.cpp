#include "client_seam.hpp"

#include <string>
#include <utility>
#include <vector>

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "generator.hpp"
#include "receive_stamp.hpp"
#include "host.hpp"

namespace bench::benchseam {

namespace asio = boost::asio;
using asio::ip::tcp;
using generator::IoResult;
using generator::Stream;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A plain stream whose reads wait for readability and then read once without
// blocking, instead of trying a receive before every wait. The event loop
// re-arms the socket for that wait with a system call of its own, so it saves
// no system call (docs/generator.md); kept to compare the two in one run.
class WaitThenReadStream final : public Stream {
 public:
  WaitThenReadStream(const asio::any_io_executor& ex, generator::TcpStream::Connect connect) : plain_(ex, connect) {}
  asio::awaitable<boost::system::error_code> connect(const tcp::endpoint& endpoint) override {
    co_return co_await plain_.connect(endpoint);
  }
  asio::awaitable<IoResult> write(std::span<const asio::const_buffer> data) override {
    co_return co_await plain_.write(data);
  }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer into) override {
    auto& socket = plain_.socket();
    IoResult out;
    // The read after the wait must report an empty socket, not block on it.
    if (!socket.non_blocking()) socket.non_blocking(true, out.ec);
    while (!out.ec) {
      auto [waited] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
      out.ec = waited;
      if (out.ec) break;
      out.bytes = socket.read_some(into, out.ec);
      // Readable but nothing there after all: wait again.
      if (out.ec != asio::error::would_block && out.ec != asio::error::try_again) break;
      out.ec = {};
    }
    co_return out;
  }
  void mark_sent() override { plain_.mark_sent(); }
  std::optional<bench::receive_stamp::SentStamp> sent_stamp() override { return plain_.sent_stamp(); }
  void cancel() override { plain_.cancel(); }
  void close() override { plain_.close(); }
  tcp::socket& socket() override { return plain_.socket(); }

 private:
  generator::TcpStream plain_;
};

// Reports every read of a response with its user-space instant, its kernel
// stamp mapped as the client maps it, and the pieces it completed. Wraps the
// client's own stream, plain or TLS (where the bytes are the decrypted ones),
// so the reads are the client's. A piece's data line ends in "}\n" (the
// event's JSON object, then the line break), which nothing else in a
// response carries; the last byte of each read is kept for a pair split
// between two reads.
class ReadMarkingStream final : public Stream {
 public:
  ReadMarkingStream(std::unique_ptr<Stream> inner, const Switches& switches)
      : inner_(std::move(inner)), request_id_(switches.request_id), on_read_(switches.on_read) {}
  asio::awaitable<boost::system::error_code> connect(const tcp::endpoint& endpoint) override {
    co_return co_await inner_->connect(endpoint);
  }
  asio::awaitable<IoResult> write(std::span<const asio::const_buffer> data) override {
    std::string request;
    for (const auto& piece : data) request.append(static_cast<const char*>(piece.data()), piece.size());
    mark_.request = request_id_(request);
    previous_ = 0;
    // The client's own floor is the request's start, a moment earlier.
    clock_.emplace(Clock::now());
    co_return co_await inner_->write(data);
  }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer into) override {
    auto out = co_await inner_->read_some(into);
    if (out.bytes > 0) {
      const auto now = bench::receive_stamp::read_clocks();
      mark_.user = now.mono;
      mark_.kernel.reset();
      mark_.wall_stamp_ns.reset();
      if (out.stamp) mark_.wall_stamp_ns = out.stamp->count();
      if (clock_) {
        const auto arrival = clock_->on_read(out.stamp, now);
        if (arrival.lag) mark_.kernel = arrival.instant;
      }
      mark_.pieces = 0;
      const auto* bytes = static_cast<const char*>(into.data());
      for (std::size_t i = 0; i < out.bytes; ++i) {
        if (bytes[i] == '\n' && previous_ == '}') ++mark_.pieces;
        previous_ = bytes[i];
      }
      on_read_(mark_);
    }
    co_return out;
  }
  void mark_sent() override { inner_->mark_sent(); }
  std::optional<bench::receive_stamp::SentStamp> sent_stamp() override { return inner_->sent_stamp(); }
  void cancel() override { inner_->cancel(); }
  void close() override { inner_->close(); }
  tcp::socket& socket() override { return inner_->socket(); }

 private:
  std::unique_ptr<Stream> inner_;
  std::function<std::int64_t(std::string_view)> request_id_;
  std::function<void(const ReadMark&)> on_read_;
  std::optional<bench::receive_stamp::StampClock> clock_;
  ReadMark mark_;
  char previous_ = 0;
};

// Takes the instants of each request's opening steps around another stream.
// A request is one write followed by reads; the first read after a write
// ends the marks.
class MarkingStream final : public Stream {
 public:
  MarkingStream(std::unique_ptr<Stream> inner, std::function<void(const ExchangeMarks&)> on_marks)
      : inner_(std::move(inner)), on_marks_(std::move(on_marks)) {}
  asio::awaitable<boost::system::error_code> connect(const tcp::endpoint& endpoint) override {
    opened_ = true;
    co_return co_await inner_->connect(endpoint);
  }
  asio::awaitable<IoResult> write(std::span<const asio::const_buffer> data) override {
    marks_.connected = Clock::now();
    marks_.reused = !opened_;
    opened_ = false;
    request_.clear();
    for (const auto& piece : data) request_.append(static_cast<const char*>(piece.data()), piece.size());
    auto out = co_await inner_->write(data);
    marks_.written = Clock::now();
    pending_ = true;
    co_return out;
  }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer into) override {
    auto out = co_await inner_->read_some(into);
    if (pending_) {
      pending_ = false;
      marks_.head_read = Clock::now();
      marks_.request = request_;
      on_marks_(marks_);
    }
    co_return out;
  }
  void mark_sent() override { inner_->mark_sent(); }
  std::optional<bench::receive_stamp::SentStamp> sent_stamp() override { return inner_->sent_stamp(); }
  void cancel() override { inner_->cancel(); }
  void close() override { inner_->close(); }
  tcp::socket& socket() override { return inner_->socket(); }

 private:
  std::unique_ptr<Stream> inner_;
  std::function<void(const ExchangeMarks&)> on_marks_;
  ExchangeMarks marks_;
  std::string request_;
  bool opened_ = false;
  bool pending_ = false;
};

}  // namespace

std::shared_ptr<generator::HttpClient> make_client(Switches switches) {
  if (!switches.hint && !switches.wait_then_read && !switches.connect_waits && !switches.on_marks &&
      !switches.on_read) {
    return generator::make_client(switches.lanes).value();
  }
  // Built as make_client builds it.
  host::raise_open_file_limit();
  asio::ssl::context tls(asio::ssl::context::tls_client);
  boost::system::error_code ignored;
  tls.set_default_verify_paths(ignored);
  tls.set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  generator::ClientSeam seam;
  if (switches.hint) seam.lane_hint = *switches.hint;
  const bool wait = switches.wait_then_read;
  const auto connect = switches.connect_waits ? generator::TcpStream::Connect::through_event_loop
                                              : generator::TcpStream::Connect::at_once;
  seam.plain_stream = [wait, connect, on_marks = switches.on_marks,
                       switches](const asio::any_io_executor& ex) -> std::unique_ptr<Stream> {
    std::unique_ptr<Stream> plain;
    if (wait) {
      plain = std::make_unique<WaitThenReadStream>(ex, connect);
    } else {
      plain = std::make_unique<generator::TcpStream>(ex, connect);
    }
    if (!on_marks) return plain;
    return std::make_unique<MarkingStream>(std::move(plain), on_marks);
  };
  if (switches.on_read) {
    seam.wrap_stream = [switches](std::unique_ptr<Stream> inner) -> std::unique_ptr<Stream> {
      return std::make_unique<ReadMarkingStream>(std::move(inner), switches);
    };
  }
  const unsigned lanes = switches.lanes == 0 ? host::usable_cpus() : switches.lanes;
  return std::make_shared<generator::HttpClient>(std::move(tls), lanes, std::move(seam));
}

}  // namespace bench::benchseam
