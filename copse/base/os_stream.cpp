#include "copse/base/os_stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "copse/base/blocking.hpp"
#include "copse/base/own_strand.hpp"
#include "copse/base/completion.hpp"
#include "copse/base/runtime.hpp"

namespace copse {

using asio::ip::tcp;
using asio::ip::udp;

namespace {

using namespace asio::experimental::awaitable_operators;

AddrPort ToAddrPort(const asio::ip::address& a, uint16_t port) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return {asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), port};
  return {a, port};
}
template <class Endpoint>
AddrPort ToAddrPort(const Endpoint& ep) {
  return ToAddrPort(ep.address(), ep.port());
}

std::string Lower(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

ErrorKind KindOf(const std::error_code& ec) {
  if (ec == asio::error::eof) return ErrorKind::Eof;
  if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
      ec == asio::error::broken_pipe || ec == asio::error::connection_aborted) {
    return ErrorKind::Refused;
  }
  if (ec == asio::error::timed_out) return ErrorKind::Timeout;
  return ErrorKind::Other;
}

// The event loop's own executor under any executor of it. Sockets hold it
// rather than a strand wrapped in any_io_executor: each socket keeps its own
// typed strand beside it.
asio::any_io_executor IoExecutor(const asio::any_io_executor& ex) {
  return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context)).get_executor();
}

using Strand = asio::strand<asio::any_io_executor>;

// Sockets are close-on-exec from their creation: a restart in place execs
// while other threads may be opening sockets, so marking them later races.
template <class Socket, class Protocol>
std::error_code OpenCloexec(Socket& s, const Protocol& p) {
  std::error_code ec;
  const int fd = ::socket(p.family(), p.type() | SOCK_CLOEXEC, p.protocol());
  if (fd < 0) return {errno, asio::error::get_system_category()};
  s.assign(p, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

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

// How closing a socket looks to its peer: nothing at once (the close on the
// socket's strand ends it), an orderly end at once (a blocked read wakes
// too), or a reset.
enum class Ending { Later, Now, Reset };

// The outcome of one operation on a socket's strand: the system's error and
// why an aborted operation was aborted (Closed, Timeout or Cancelled).
struct IoResult {
  std::error_code ec;
  std::size_t n = 0;
  ErrorKind why = ErrorKind::Other;
};

Error IoError(const std::string& op, const IoResult& r) {
  switch (r.why) {
    case ErrorKind::Closed:
      return Error(op + ": use of closed network connection", ErrorKind::Closed);
    case ErrorKind::Timeout:
      return Error(op + ": i/o timeout", ErrorKind::Timeout);
    case ErrorKind::Cancelled:
      return Error(op + ": operation was canceled", ErrorKind::Cancelled);
    default:
      break;
  }
  if (r.ec == asio::error::eof) return Error("EOF", ErrorKind::Eof);
  return Error(op + ": " + Lower(r.ec.message()), KindOf(r.ec));
}

// A socket and everything that touches it, owned by its strand. The public
// objects hold it by shared_ptr; every pending operation holds it too, so it
// outlives them all.
template <class Socket>
class SocketCore : public std::enable_shared_from_this<SocketCore<Socket>> {
 public:
  struct PendingOp {
    asio::cancellation_signal sig;
    ErrorKind why = ErrorKind::Other;  // set on the strand before the abort
  };
  struct Side {
    explicit Side(const asio::any_io_executor& ex) : timer(ex) {}
    std::optional<Time> deadline;
    asio::steady_timer timer;
    std::vector<std::shared_ptr<PendingOp>> ops;
  };

  explicit SocketCore(Socket socket)
      : strand_(asio::make_strand(socket.get_executor())),
        socket_(std::move(socket)),
        read_(socket_.get_executor()),
        write_(socket_.get_executor()) {
    fd_ = socket_.native_handle();
  }

  Socket& socket() { return socket_; }
  // Where a peek for readiness puts its byte: it lives as long as the
  // operations do.
  uint8_t* peek_byte() { return &peek_byte_; }
  const Strand& strand() const { return strand_; }
  bool closed() const { return closed_.load(); }

  // The operation done at once on the descriptor, without the strand, the
  // reactor and the completion's hop to another thread: io(fd) is one
  // non-blocking system call returning what it returns. nullopt when the
  // operation must wait (the call would block), when a deadline has passed
  // (the strand's path gives Timeout), or when this side has finished
  // kSpeculativeRun operations in a row at once: then the strand's path
  // lets the other tasks of the thread run.
  template <class Io>
  std::optional<IoResult> TryNow(bool read_side, Io io) {
    std::atomic<int>& run = read_side ? read_run_ : write_run_;
    if (run.fetch_add(1, std::memory_order_relaxed) >= kSpeculativeRun) {
      run.store(0, std::memory_order_relaxed);
      return std::nullopt;
    }
    if (closed_) return IoResult{asio::error::operation_aborted, 0, ErrorKind::Closed};
    const int64_t deadline = (read_side ? read_deadline_ : write_deadline_).load(std::memory_order_acquire);
    if (deadline != 0 && deadline <= Clock::now().time_since_epoch().count()) return std::nullopt;
    std::lock_guard lock(mu_);  // the descriptor stays open (and ours) during the call
    if (closed_ || fd_ < 0) return IoResult{asio::error::operation_aborted, 0, ErrorKind::Closed};
    for (;;) {
      const ssize_t n = io(fd_);
      if (n >= 0) return IoResult{{}, static_cast<std::size_t>(n)};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        run.store(0, std::memory_order_relaxed);
        return std::nullopt;
      }
      return IoResult{std::error_code(errno, asio::error::get_system_category()), 0};
    }
  }

  // Runs start(socket, handler) on the strand under the side's deadline and
  // Close; handler takes (error_code, size_t) and carries the cancellation
  // slot and strand that start must keep.
  template <class Start>
  asio::awaitable<IoResult> Io(bool read_side, Start start) {
    auto self = this->shared_from_this();
    // Named, not a temporary: GCC 12 destroys a capturing closure passed
    // by value inside a co_await expression twice.
    auto init = [self, read_side, start = std::move(start)](auto handler) mutable {
          auto c = MakeCompletion<IoResult>(std::move(handler));
          auto op = std::make_shared<PendingOp>();
          c->OnCancel([self, op] {
            asio::post(self->strand_, [self, op] {
              if (op->why == ErrorKind::Other) op->why = ErrorKind::Cancelled;
              op->sig.emit(asio::cancellation_type::terminal);
            });
          });
          // dispatch: an idle strand starts the operation here, without a hop.
          // The strand is a local: the operation may complete inside, and the
          // resumed coroutine free this lambda, before dispatch returns.
          Strand strand = self->strand_;
          asio::dispatch(strand, [self, read_side, c, op, start = std::move(start)]() mutable {
            Side& side = read_side ? self->read_ : self->write_;
            if (self->closed_) return (void)c->Complete({asio::error::operation_aborted, 0, ErrorKind::Closed});
            if (op->why != ErrorKind::Other) return (void)c->Complete({asio::error::operation_aborted, 0, op->why});
            if (side.deadline && *side.deadline <= Clock::now()) {
              return (void)c->Complete({asio::error::operation_aborted, 0, ErrorKind::Timeout});
            }
            side.ops.push_back(op);
            auto done = [self, read_side, c, op](std::error_code ec, std::size_t n) {
              Side& side = read_side ? self->read_ : self->write_;
              std::erase(side.ops, op);
              ErrorKind why = op->why;
              if (self->closed_ && (ec || n == 0)) why = ErrorKind::Closed;
              if (!ec && n > 0) why = ErrorKind::Other;  // finished before the abort took hold
              c->CompleteFromEvent({ec, n, why});
            };
            start(self->socket_, asio::bind_cancellation_slot(op->sig.slot(), asio::bind_executor(self->strand_, std::move(done))));
          });
        };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(IoResult)>(std::move(init), asio::use_awaitable);
  }

  void SetDeadline(bool read_side, std::optional<Time> t) {
    // Seen by TryNow at once; the strand's copy follows in order with the
    // operations posted after this call.
    (read_side ? read_deadline_ : write_deadline_)
        .store(t ? std::max<int64_t>(1, t->time_since_epoch().count()) : 0, std::memory_order_release);
    auto self = this->shared_from_this();
    asio::post(strand_, [self, read_side, t] {
      Side& side = read_side ? self->read_ : self->write_;
      side.deadline = t;
      side.timer.cancel();
      if (!t) return;
      if (*t <= Clock::now()) return self->Expire(side);
      side.timer.expires_at(*t);
      side.timer.async_wait(asio::bind_executor(self->strand_, [self, read_side, t](std::error_code ec) {
        Side& side = read_side ? self->read_ : self->write_;
        if (!ec && side.deadline == t) self->Expire(side);
      }));
    });
  }

  // Ends the socket as `how` says and closes it on the strand. A reset
  // turns lingering off, so the close sends it however the descriptor goes:
  // the strand's close, or the end of the process should that come first.
  // The read side is shut to wake a blocked read (that sends nothing).
  void Close(Ending how) {
    {
      std::lock_guard lock(mu_);
      if (closed_.exchange(true)) return;
      if (fd_ >= 0 && how == Ending::Now) ::shutdown(fd_, SHUT_RDWR);
      if (fd_ >= 0 && how == Ending::Reset) {
        const linger off{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        ::shutdown(fd_, SHUT_RD);
      }
    }
    auto self = this->shared_from_this();
    asio::post(strand_, [self] {
      std::lock_guard lock(self->mu_);
      std::error_code ec;
      self->socket_.close(ec);
      self->fd_ = -1;
      self->read_.timer.cancel();
      self->write_.timer.cancel();
    });
  }

  Result<void> ShutdownWrite(const std::string& op) {
    std::lock_guard lock(mu_);
    if (closed_ || fd_ < 0) return Fail(op + ": use of closed network connection", ErrorKind::Closed);
    if (::shutdown(fd_, SHUT_WR) != 0) {
      std::error_code ec(errno, std::system_category());
      return Fail(op + ": " + Lower(ec.message()), KindOf(ec));
    }
    return {};
  }

 private:
  void Expire(Side& side) {
    for (auto& op : side.ops) {
      op->why = ErrorKind::Timeout;
      op->sig.emit(asio::cancellation_type::terminal);
    }
  }

  Strand strand_;
  Socket socket_;
  Side read_, write_;
  std::mutex mu_;  // orders the fd's shutdowns before its close
  std::atomic<bool> closed_{false};
  int fd_ = -1;
  uint8_t peek_byte_ = 0;
  static constexpr int kSpeculativeRun = 16;
  std::atomic<int> read_run_{0}, write_run_{0};
  std::atomic<int64_t> read_deadline_{0}, write_deadline_{0};  // clock ticks; 0: none
};

using TcpCore = SocketCore<tcp::socket>;
using UdpCore = SocketCore<udp::socket>;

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
    uint8_t* byte = core_->peek_byte();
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
      auto start = [io = io_, peer, strand = core_->strand()](tcp::acceptor& a, auto h) {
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
        co_return std::shared_ptr<ByteStream>(std::make_shared<OsTcpStream>(std::move(**peer)));
      }
      // Ready, but another taker was first (or the peer already left).
      if (r.why == ErrorKind::Other && (r.ec == asio::error::would_block || r.ec == asio::error::try_again)) continue;
      if (r.why != ErrorKind::Other || core_->closed()) {
        if (core_->closed()) r.why = ErrorKind::Closed;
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

// Datagram sockets share their reading code.
class UdpBase {
 protected:
  explicit UdpBase(udp::socket s) {
    std::error_code ec;
    auto ep = s.local_endpoint(ec);
    local_ = ToAddrPort(ep);
    v6_ = ep.address().is_v6();
    core_ = std::make_shared<UdpCore>(std::move(s));
  }
  ~UdpBase() { core_->Close(Ending::Later); }

  std::shared_ptr<UdpCore> core_;
  AddrPort local_;
  bool v6_ = false;
};

class OsPacketConn final : public PacketConn, UdpBase {
 public:
  explicit OsPacketConn(udp::socket s) : UdpBase(std::move(s)) {}

  asio::awaitable<Result<std::size_t>> ReceiveFrom(std::span<uint8_t> buf, AddrPort& from) override {
    auto sender = std::make_shared<udp::endpoint>();
    auto start = [buf, sender](udp::socket& s, auto h) {
      s.async_receive_from(asio::buffer(buf.data(), buf.size()), *sender, std::move(h));
    };
    IoResult r = co_await core_->Io(true, std::move(start));
    if (r.why == ErrorKind::Other && !r.ec) {
      from = ToAddrPort(*sender);
      co_return r.n;
    }
    co_return Fail(IoError("read udp " + local_.String(), r));
  }

  asio::awaitable<Result<void>> SendTo(std::span<const uint8_t> buf, const AddrPort& to) override {
    asio::ip::address a = to.addr;
    if (v6_ && a.is_v4()) a = asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4());
    if (!v6_ && a.is_v6()) {
      if (!a.to_v6().is_v4_mapped()) co_return Fail("write udp " + local_.String() + "->" + to.String() + ": address family not supported by protocol");
      a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    }
    udp::endpoint ep(a, to.port);
    auto start = [buf, ep](udp::socket& s, auto h) {
      s.async_send_to(asio::buffer(buf.data(), buf.size()), ep, std::move(h));
    };
    IoResult r = co_await core_->Io(false, std::move(start));
    if (!r.ec && r.why == ErrorKind::Other) co_return Result<void>{};
    if (!r.ec && r.n == 0 && buf.empty()) co_return Result<void>{};
    co_return Fail(IoError("write udp " + local_.String() + "->" + to.String(), r));
  }

  void Close() override { core_->Close(Ending::Later); }
  void SetReadDeadline(std::optional<Time> t) override { core_->SetDeadline(true, t); }
  AddrPort LocalAddr() const override { return local_; }
};

class OsDatagramConn final : public DatagramConn, UdpBase {
 public:
  OsDatagramConn(udp::socket s, AddrPort remote) : UdpBase(std::move(s)), remote_(remote) {
    op_ = "udp " + local_.String() + "->" + remote_.String();
  }

  asio::awaitable<Result<std::size_t>> Receive(std::span<uint8_t> buf) override {
    auto start = [buf](udp::socket& s, auto h) { s.async_receive(asio::buffer(buf.data(), buf.size()), std::move(h)); };
    IoResult r = co_await core_->Io(true, std::move(start));
    if (r.why == ErrorKind::Other && !r.ec) co_return r.n;
    co_return Fail(IoError("read " + op_, r));
  }

  // A peek of no bytes: MSG_TRUNC makes it give the datagram's whole size.
  asio::awaitable<Result<std::size_t>> WaitNext() override {
    auto start = [](udp::socket& s, auto h) {
      s.async_receive(asio::mutable_buffer(), MSG_PEEK | MSG_TRUNC, std::move(h));
    };
    IoResult r = co_await core_->Io(true, std::move(start));
    if (r.why == ErrorKind::Other && !r.ec) co_return r.n;
    co_return Fail(IoError("read " + op_, r));
  }

  asio::awaitable<Result<void>> Send(std::span<const uint8_t> buf) override {
    auto start = [buf](udp::socket& s, auto h) { s.async_send(asio::buffer(buf.data(), buf.size()), std::move(h)); };
    IoResult r = co_await core_->Io(false, std::move(start));
    if (!r.ec && (r.why == ErrorKind::Other || buf.empty())) co_return Result<void>{};
    co_return Fail(IoError("write " + op_, r));
  }

  void Close() override { core_->Close(Ending::Later); }
  void SetReadDeadline(std::optional<Time> t) override { core_->SetDeadline(true, t); }
  AddrPort LocalAddr() const override { return local_; }
  AddrPort RemoteAddr() const override { return remote_; }

 private:
  AddrPort remote_;
  std::string op_;
};

// The address to bind for a listening address's host part.
Result<asio::ip::address> ListenHost(const std::string& host) {
  if (host.empty()) return asio::ip::address(asio::ip::address_v6::any());
  if (host == "localhost") return asio::ip::address(asio::ip::address_v4::loopback());
  std::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return Fail("host must be an IP address or localhost", ErrorKind::Invalid);
  return a;
}

template <class Socket, class Endpoint>
std::error_code OpenAndBind(Socket& s, const Endpoint& ep, bool any, const char*& step) {
  std::error_code ec;
  step = "socket";
  ec = OpenCloexec(s, ep.protocol());
  if (ec) return ec;
  if (any) s.set_option(asio::ip::v6_only(false), ec);
  if constexpr (std::is_same_v<Socket, tcp::acceptor>) s.set_option(asio::socket_base::reuse_address(true), ec);
  step = "bind";
  s.bind(ep, ec);
  return ec;
}

// How one connection attempt ended: connected or failed, out of time
// (index 1), or the context ended (index 2).
using ConnectEnd = std::variant<std::tuple<std::error_code>, std::tuple<std::error_code>, std::monostate>;

// One connection attempt, raced against its deadline and the context (run
// through OnOwnStrand).
asio::awaitable<ConnectEnd> ConnectBefore(std::shared_ptr<tcp::socket> sock, tcp::endpoint ep, Time until, Context ctx) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(until);
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  co_return co_await (sock->async_connect(ep, token) || timer.async_wait(token) || ctx.Wait());
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<ByteStream>>> DialTCP(Context ctx, std::string address, Duration timeout) {
  const std::string op = "dial tcp " + address;
  auto hp = SplitHostPort(address);
  if (!hp) co_return Fail(Error::Wrap("dial tcp", hp.error()));
  auto port = ParsePort(hp->second);
  if (!port) co_return Fail(Error::Wrap(op, port.error()));
  auto [dctx, cancel] = timeout > Duration::zero() ? Context::WithTimeout(ctx, timeout) : Context::WithCancel(ctx);
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  auto addrs = co_await ResolveHost(dctx, hp->first, *port);
  if (!addrs) {
    if (addrs.error().kind() == ErrorKind::Timeout) co_return Fail(op + ": i/o timeout", ErrorKind::Timeout);
    co_return Fail(Error::Wrap(op, addrs.error()));
  }
  auto ex = IoExecutor(co_await asio::this_coro::executor);
  std::optional<Error> first;
  for (std::size_t i = 0; i < addrs->size(); i++) {
    const AddrPort& a = (*addrs)[i];
    const std::string aop = "dial tcp " + a.String();
    if (dctx.Done()) break;
    // Each address gets an even share of the time left, so one silent
    // address does not use it all (at least 2 s when there is that much).
    std::optional<Time> until = dctx.Deadline();
    if (until && addrs->size() - i > 1) {
      auto left = *until - Clock::now();
      auto share = left / static_cast<long>(addrs->size() - i);
      until = Clock::now() + std::min<Duration>(left, std::max<Duration>(share, std::chrono::seconds(2)));
    }
    const Time give_up = until.value_or(Clock::now() + std::chrono::hours(24));  // far off, without overflow
    auto sock = std::make_shared<tcp::socket>(ex);
    if (auto ec = OpenCloexec(*sock, tcp::endpoint(a.addr, a.port).protocol())) {
      if (!first) first = Error(aop + ": socket: " + Lower(ec.message()), KindOf(ec));
      continue;
    }
    auto attempt = ConnectBefore(sock, tcp::endpoint(a.addr, a.port), give_up, dctx);
    ConnectEnd r = co_await OnOwnStrand(std::move(attempt));
    Error err;
    if (r.index() == 0) {
      auto [ec] = std::get<0>(r);
      if (!ec) co_return std::shared_ptr<ByteStream>(std::make_shared<OsTcpStream>(std::move(*sock)));
      err = Error(aop + ": connect: " + Lower(ec.message()), KindOf(ec));
    } else if (r.index() == 1 || dctx.Err().kind() == ErrorKind::Timeout) {
      err = Error(aop + ": i/o timeout", ErrorKind::Timeout);
    } else {
      err = Error(aop + ": operation was canceled", ErrorKind::Cancelled);
    }
    if (!first) first = err;
  }
  if (first) co_return Fail(*first);
  if (dctx.Err().kind() == ErrorKind::Timeout) co_return Fail(op + ": i/o timeout", ErrorKind::Timeout);
  co_return Fail(op + ": operation was canceled", ErrorKind::Cancelled);
}

Result<tcp::acceptor> ListenAcceptor(const asio::any_io_executor& ex, std::string address) {
  const std::string op = "listen tcp " + address;
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Error::Wrap("listen tcp", hp.error()));
  auto port = ParsePort(hp->second);
  if (!port) return Fail(Error::Wrap(op, port.error()));
  auto host = ListenHost(hp->first);
  if (!host) return Fail(Error::Wrap(op, host.error()));
  auto io = IoExecutor(ex);
  bool any = hp->first.empty();
  tcp::acceptor a(io);
  const char* step = "";
  std::error_code ec = OpenAndBind(a, tcp::endpoint(*host, *port), any, step);
  if (ec && any && step == std::string_view("socket")) {
    a = tcp::acceptor(io);  // no IPv6 here: all of IPv4 then
    ec = OpenAndBind(a, tcp::endpoint(asio::ip::address_v4::any(), *port), false, step);
  }
  if (!ec) {
    step = "listen";
    a.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) return Fail(op + ": " + step + ": " + Lower(ec.message()), KindOf(ec));
  return a;
}

Result<std::shared_ptr<StreamListener>> ListenTCP(const asio::any_io_executor& ex, std::string address) {
  auto a = ListenAcceptor(ex, std::move(address));
  if (!a) return Fail(a.error());
  return std::shared_ptr<StreamListener>(std::make_shared<OsTcpListener>(std::move(*a)));
}

Result<std::shared_ptr<StreamListener>> ListenTCP(std::string address) { return ListenTCP(DefaultExecutor(), std::move(address)); }

Result<std::shared_ptr<PacketConn>> ListenUDP(const asio::any_io_executor& ex, std::string address) {
  const std::string op = "listen udp " + address;
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Error::Wrap("listen udp", hp.error()));
  auto port = ParsePort(hp->second);
  if (!port) return Fail(Error::Wrap(op, port.error()));
  auto host = ListenHost(hp->first);
  if (!host) return Fail(Error::Wrap(op, host.error()));
  auto io = IoExecutor(ex);
  bool any = hp->first.empty();
  udp::socket s(io);
  const char* step = "";
  std::error_code ec = OpenAndBind(s, udp::endpoint(*host, *port), any, step);
  if (ec && any && step == std::string_view("socket")) {
    s = udp::socket(io);
    ec = OpenAndBind(s, udp::endpoint(asio::ip::address_v4::any(), *port), false, step);
  }
  if (ec) return Fail(op + ": " + step + ": " + Lower(ec.message()), KindOf(ec));
  return std::shared_ptr<PacketConn>(std::make_shared<OsPacketConn>(std::move(s)));
}

Result<std::shared_ptr<PacketConn>> ListenUDP(std::string address) { return ListenUDP(DefaultExecutor(), std::move(address)); }

asio::awaitable<Result<std::shared_ptr<DatagramConn>>> DialUDP(Context ctx, std::string address) {
  const std::string op = "dial udp " + address;
  auto hp = SplitHostPort(address);
  if (!hp) co_return Fail(Error::Wrap("dial udp", hp.error()));
  auto port = ParsePort(hp->second);
  if (!port) co_return Fail(Error::Wrap(op, port.error()));
  auto addrs = co_await ResolveHost(ctx, hp->first, *port);
  if (!addrs) co_return Fail(Error::Wrap(op, addrs.error()));
  // A datagram socket cannot tell a live peer from a missing one, so take an
  // IPv4 address when there is one: IPv4 servers and dual-stack servers both
  // receive it ("localhost" often lists ::1 first).
  AddrPort a = addrs->front();
  for (const auto& c : *addrs) {
    if (c.addr.is_v4()) {
      a = c;
      break;
    }
  }
  udp::socket s(IoExecutor(co_await asio::this_coro::executor));
  udp::endpoint ep(a.addr, a.port);
  std::error_code ec = OpenCloexec(s, ep.protocol());
  if (!ec) s.connect(ep, ec);  // a connected datagram socket only sets its peer: never blocks
  if (ec) co_return Fail(op + ": " + Lower(ec.message()), KindOf(ec));
  co_return std::shared_ptr<DatagramConn>(std::make_shared<OsDatagramConn>(std::move(s), a));
}

}  // namespace copse
