#include "copse/net/tcp.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "copse/net/socket_core.hpp"

namespace copse::sockets {

using asio::ip::tcp;

namespace {

// One connection taken off a ready listener (non-blocking) with accept4, so
// that it too is close-on-exec from the start.
std::error_code AcceptCloexec(tcp::acceptor& a, const asio::any_io_executor& io, std::optional<tcp::socket>& out) {
  std::error_code ec;
  const tcp::endpoint local = a.local_endpoint(ec);
  if (ec) return ec;
  const int fd = ::accept4(a.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return {errno, asio::error::get_system_category()};
  tcp::socket s(io);
  s.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  out.emplace(std::move(s));
  return {};
}

using TcpCore = SocketCore<tcp::socket>;

class OsTcpStream final : public ByteStream {
 public:
  explicit OsTcpStream(tcp::socket s) {
    std::error_code ec;
    local_ = ToAddrPort(s.local_endpoint(ec));
    remote_ = ToAddrPort(s.remote_endpoint(ec));
    s.set_option(tcp::no_delay(true), ec);
    core_ = std::make_shared<TcpCore>(std::move(s));
  }
  ~OsTcpStream() override { core_->Close(Ending::Later); }

  asio::awaitable<Result<std::size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return std::size_t{0};
    auto now = core_->TryNow(true, [buf](int fd) { return ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT); });
    IoResult r;
    if (now) {
      r = *now;
      if (!r.ec && r.n == 0) r.ec = asio::error::eof;
    } else {
      auto start = [buf](tcp::socket& s, auto h) { s.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(h)); };
      r = co_await core_->Io(true, std::move(start));
    }
    if (r.why == ErrorKind::Other && !r.ec) co_return r.n;
    co_return Fail(IoError(Op("read"), r));
  }

  // A peek of one byte, not a wait for readiness: the reactor's waits see
  // only new arrivals, and would miss bytes an earlier read left.
  asio::awaitable<Result<void>> WaitReadable() override {
    uint8_t* byte = core_->PeekByte();
    auto now = core_->TryNow(true, [byte](int fd) { return ::recv(fd, byte, 1, MSG_PEEK | MSG_DONTWAIT); });
    IoResult r;
    if (now) {
      r = *now;
    } else {
      auto start = [byte](tcp::socket& s, auto h) {
        s.async_receive(asio::buffer(byte, 1), tcp::socket::message_peek, std::move(h));
      };
      r = co_await core_->Io(true, std::move(start));
    }
    if (r.why == ErrorKind::Other && (!r.ec || r.ec == asio::error::eof)) co_return Result<void>{};
    // The peek took the socket's pending error (a reset): it is reported once.
    co_return Fail(IoError(Op("read"), r));
  }

  asio::awaitable<Result<void>> WriteAll(std::span<const uint8_t> buf) override {
    if (buf.empty()) co_return Result<void>{};
    // As much as the socket takes now; the rest through the strand.
    IoResult r;
    while (!buf.empty()) {
      auto now = core_->TryNow(false, [buf](int fd) { return ::send(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
      if (!now) break;
      r = *now;
      if (r.ec || r.why != ErrorKind::Other || r.n == 0) break;
      buf = buf.subspan(r.n);
    }
    if (!buf.empty() && !r.ec && r.why == ErrorKind::Other) {
      auto start = [buf](tcp::socket& s, auto h) { asio::async_write(s, asio::buffer(buf.data(), buf.size()), std::move(h)); };
      r = co_await core_->Io(false, std::move(start));
    }
    if (r.why == ErrorKind::Other && !r.ec) co_return Result<void>{};
    if (r.ec == asio::error::eof) r.ec = asio::error::broken_pipe;
    co_return Fail(IoError(Op("write"), r));
  }

  Result<void> CloseWrite() override { return core_->ShutdownWrite("shutdown tcp " + local_.String()); }
  void Close() override { core_->Close(Ending::Now); }
  void Abort() override { core_->Close(Ending::Reset); }
  void SetReadDeadline(std::optional<Time> t) override { core_->SetDeadline(true, t); }
  void SetWriteDeadline(std::optional<Time> t) override { core_->SetDeadline(false, t); }
  AddrPort LocalAddr() const override { return local_; }
  AddrPort RemoteAddr() const override { return remote_; }

 private:
  // What a failure names, made only when one comes: a stream that lives
  // long holds no text for it.
  std::string Op(std::string_view verb) const {
    return std::string(verb) + " tcp " + local_.String() + "->" + remote_.String();
  }

  std::shared_ptr<TcpCore> core_;
  AddrPort local_, remote_;
};

class OsTcpListener final : public StreamListener {
 public:
  explicit OsTcpListener(tcp::acceptor a) : io_(a.get_executor()) {
    std::error_code ec;
    addr_ = ToAddrPort(a.local_endpoint(ec));
    a.non_blocking(true, ec);  // accept4 after a wait must not block
    core_ = std::make_shared<SocketCore<tcp::acceptor>>(std::move(a));
  }
  ~OsTcpListener() override { Close(); }

  asio::awaitable<Result<std::shared_ptr<ByteStream>>> Accept() override {
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
      auto peer = std::make_shared<std::optional<tcp::socket>>();
      auto start = [io = io_, peer, strand = core_->OwnStrand()](tcp::acceptor& a, auto h) {
        auto slot = asio::get_associated_cancellation_slot(h);
        a.async_wait(tcp::acceptor::wait_read,
                     asio::bind_cancellation_slot(
                         slot, asio::bind_executor(strand, [&a, io, peer, h = std::move(h)](std::error_code ec) mutable {
                           if (!ec) ec = AcceptCloexec(a, io, *peer);
                           std::move(h)(ec, ec ? 0 : 1);
                         })));
      };
      IoResult r = co_await core_->Io(true, std::move(start));
      if (!r.ec && r.why == ErrorKind::Other && *peer) {
        co_return NewTcpStream(std::move(**peer));
      }
      // Ready, but another taker was first (or the peer already left).
      if (r.why == ErrorKind::Other && (r.ec == asio::error::would_block || r.ec == asio::error::try_again)) continue;
      if (r.why != ErrorKind::Other || core_->Closed()) {
        if (core_->Closed()) r.why = ErrorKind::Closed;
        co_return Fail(IoError("accept tcp " + addr_.String(), r));
      }
      // Transient failures (the peer gave up, no file descriptors left):
      // the listener stays usable, so wait a little and accept again.
      if (r.ec != asio::error::connection_aborted) {
        asio::steady_timer t(co_await asio::this_coro::executor, backoff);
        auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return Fail("accept tcp " + addr_.String() + ": operation was canceled", ErrorKind::Cancelled);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      }
    }
  }

  void Close() override { core_->Close(Ending::Now); }
  AddrPort Addr() const override { return addr_; }

 private:
  asio::any_io_executor io_;
  std::shared_ptr<SocketCore<tcp::acceptor>> core_;
  AddrPort addr_;
};

}  // namespace

std::shared_ptr<ByteStream> NewTcpStream(tcp::socket s) { return std::make_shared<OsTcpStream>(std::move(s)); }

std::shared_ptr<StreamListener> NewTcpListener(tcp::acceptor a) { return std::make_shared<OsTcpListener>(std::move(a)); }

}  // namespace copse::sockets
