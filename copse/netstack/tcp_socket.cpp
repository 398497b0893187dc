// TCP sockets on the stack: ByteStream over a TcpConn and StreamListener
// over a TcpListener. Every call into a connection happens under the
// stack's lock; the connection tells its socket of changes through
// TcpObserver (with that lock held), which wakes the waiting reader or
// writer through a WaitQueue, never inline, once the section has ended.
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "copse/netstack/stack.hpp"
#include "copse/netstack/tcp_layer.hpp"
#include "copse/netstack/wait_queue.hpp"

namespace copse::netstack {
namespace {

Error ClosedError() { return Error("use of closed network connection", ErrorKind::Closed); }

class TcpStream final : public ByteStream, public TcpObserver {
 public:
  TcpStream(std::shared_ptr<Stack> stack, std::shared_ptr<TcpConn> conn)
      : stack_(std::move(stack)),
        conn_(std::move(conn)),
        local_(conn_->local()),
        remote_(conn_->remote()),
        readers_(stack_->executor()),
        writers_(stack_->executor()) {}

  ~TcpStream() override {
    Stack::Locked section(*stack_);
    CloseLocked();
    // Maybe the connection's last reference (it ended and left the layer
    // with data unread): its buffers go back to the stack's budget, which
    // the lock guards.
    conn_.reset();
  }

  // Under the stack's lock.
  void Attach() { conn_->SetObserver(this); }
  void OnTcpEvent() override {
    stack_->WakeAfterSection(readers_);
    stack_->WakeAfterSection(writers_);
  }
  TcpConn& conn() { return *conn_; }
  WaitQueue& readers() { return readers_; }

  asio::awaitable<Result<std::size_t>> ReadSome(std::span<uint8_t> buf) override {
    for (;;) {
      uint64_t gen = 0;
      std::optional<Time> deadline;
      std::optional<Result<std::size_t>> out;
      {
        Stack::Locked section(*stack_);
        Time now = Clock::now();
        if (closed_) {
          out = Fail(ClosedError());
        } else if (read_deadline_ && now >= *read_deadline_) {
          out = Fail(Error("read tcp " + remote_.String() + ": i/o timeout", ErrorKind::Timeout));
        } else if (conn_->readable() && !buf.empty()) {
          out = conn_->Read(buf, now);
        } else if (conn_->at_eof() || (conn_->state() == TcpState::Closed && !conn_->error())) {
          out = Fail(Error("EOF", ErrorKind::Eof));
        } else if (conn_->error()) {
          out = Fail(Error::Wrap("read tcp " + remote_.String(), *conn_->error()));
        } else if (buf.empty()) {
          out = std::size_t{0};
        } else {
          gen = readers_.generation();
          deadline = read_deadline_;
        }
      }
      if (out) co_return std::move(*out);
      std::error_code ec;
      co_await readers_.Wait(stack_->mu(), gen, deadline, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) {
        co_return Fail(Error("read tcp " + remote_.String() + ": operation cancelled", ErrorKind::Cancelled));
      }
    }
  }

  asio::awaitable<Result<void>> WaitReadable() override {
    for (;;) {
      uint64_t gen = 0;
      std::optional<Time> deadline;
      {
        std::lock_guard lk(stack_->mu());
        // Whatever ReadSome would answer at once: bytes, the end, a failure.
        const bool ready = closed_ || (read_deadline_ && Clock::now() >= *read_deadline_) || conn_->readable() ||
                           conn_->at_eof() || conn_->state() == TcpState::Closed || conn_->error();
        if (ready) co_return Result<void>{};
        gen = readers_.generation();
        deadline = read_deadline_;
      }
      std::error_code ec;
      co_await readers_.Wait(stack_->mu(), gen, deadline, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) {
        co_return Fail(Error("read tcp " + remote_.String() + ": operation cancelled", ErrorKind::Cancelled));
      }
    }
  }

  asio::awaitable<Result<void>> WriteAll(std::span<const uint8_t> buf) override {
    std::size_t off = 0;
    for (;;) {
      uint64_t gen = 0;
      std::optional<Time> deadline;
      std::optional<Result<void>> out;
      {
        Stack::Locked section(*stack_);
        Time now = Clock::now();
        if (closed_) {
          out = Fail(ClosedError());
        } else if (write_deadline_ && now >= *write_deadline_) {
          out = Fail(Error("write tcp " + remote_.String() + ": i/o timeout", ErrorKind::Timeout));
        } else if (conn_->error()) {
          out = Fail(Error::Wrap("write tcp " + remote_.String(), *conn_->error()));
        } else if (conn_->write_closed() || conn_->state() == TcpState::Closed) {
          out = Fail(Error("write tcp " + remote_.String() + ": broken pipe", ErrorKind::Closed));
        } else {
          while (off < buf.size()) {
            std::size_t n = conn_->Write(buf.subspan(off), now);
            if (n == 0) break;
            off += n;
          }
          if (off == buf.size()) {
            out = Result<void>{};
          } else {
            gen = writers_.generation();
            deadline = write_deadline_;
          }
        }
      }
      if (out) co_return std::move(*out);
      std::error_code ec;
      co_await writers_.Wait(stack_->mu(), gen, deadline, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) {
        co_return Fail(Error("write tcp " + remote_.String() + ": operation cancelled", ErrorKind::Cancelled));
      }
    }
  }

  Result<void> CloseWrite() override {
    Stack::Locked section(*stack_);
    if (closed_) return Fail(ClosedError());
    if (conn_->error()) return Fail(Error::Wrap("close write tcp", *conn_->error()));
    conn_->CloseWrite(Clock::now());
    writers_.NotifyAll();
    return {};
  }

  void Close() override {
    Stack::Locked section(*stack_);
    CloseLocked();
  }

  // The reset goes out as the section ends, before this returns.
  void Abort() override {
    Stack::Locked section(*stack_);
    CloseLocked(Ending::Reset);
  }

  void SetReadDeadline(std::optional<Time> t) override {
    std::lock_guard lk(stack_->mu());
    read_deadline_ = t;
    readers_.NotifyAll();
  }
  void SetWriteDeadline(std::optional<Time> t) override {
    std::lock_guard lk(stack_->mu());
    write_deadline_ = t;
    writers_.NotifyAll();
  }

  AddrPort LocalAddr() const override { return local_; }
  AddrPort RemoteAddr() const override { return remote_; }

 private:
  enum class Ending { Close, Reset };
  // Under the stack's lock.
  void CloseLocked(Ending how = Ending::Close) {
    if (closed_) return;
    closed_ = true;
    conn_->SetObserver(nullptr);
    if (how == Ending::Reset) {
      conn_->Abort(Clock::now());
    } else {
      conn_->Close(Clock::now());
    }
    readers_.NotifyAll();
    writers_.NotifyAll();
  }

  std::shared_ptr<Stack> stack_;
  std::shared_ptr<TcpConn> conn_;
  AddrPort local_;
  AddrPort remote_;
  // Guarded by the stack's lock.
  WaitQueue readers_;
  WaitQueue writers_;
  bool closed_ = false;
  std::optional<Time> read_deadline_;
  std::optional<Time> write_deadline_;
};

class TcpStreamListener final : public StreamListener, public TcpObserver {
 public:
  TcpStreamListener(std::shared_ptr<Stack> stack, std::shared_ptr<TcpListener> l)
      : stack_(std::move(stack)), l_(std::move(l)), addr_{stack_->LocalAddr(), l_->port()},
        waiters_(stack_->executor()) {}
  ~TcpStreamListener() override { Close(); }

  void OnTcpEvent() override { stack_->WakeAfterSection(waiters_); }
  void Attach() { l_->SetObserver(this); }

  asio::awaitable<Result<std::shared_ptr<ByteStream>>> Accept() override {
    for (;;) {
      uint64_t gen;
      {
        Stack::Locked section(*stack_);
        if (closed_ || l_->closed()) co_return Fail(ClosedError());
        if (auto c = l_->Accept()) {
          auto s = std::make_shared<TcpStream>(stack_, std::move(c));
          s->Attach();
          co_return std::shared_ptr<ByteStream>(std::move(s));
        }
        gen = waiters_.generation();
      }
      std::error_code ec;
      co_await waiters_.Wait(stack_->mu(), gen, std::nullopt, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return Fail(Error("accept tcp: operation cancelled", ErrorKind::Cancelled));
    }
  }

  void Close() override {
    Stack::Locked section(*stack_);
    if (closed_) return;
    closed_ = true;
    l_->SetObserver(nullptr);
    l_->Close(Clock::now());
    waiters_.NotifyAll();
  }

  AddrPort Addr() const override { return addr_; }

 private:
  std::shared_ptr<Stack> stack_;
  std::shared_ptr<TcpListener> l_;
  AddrPort addr_;
  WaitQueue waiters_;  // guarded by the stack's lock
  bool closed_ = false;
};

}  // namespace

Result<std::shared_ptr<StreamListener>> Stack::ListenTCP(uint16_t port) {
  std::shared_ptr<TcpStreamListener> s;
  {
    Locked section(*this);
    if (closed()) return Fail(Error("listen tcp: stack closed", ErrorKind::Closed));
    auto l = core_.tcp().Listen(port);
    if (!l) return Fail(l.error());
    s = std::make_shared<TcpStreamListener>(shared_from_this(), std::move(*l));
    s->Attach();
  }
  return std::shared_ptr<StreamListener>(std::move(s));
}

asio::awaitable<Result<std::shared_ptr<ByteStream>>> Stack::DialTCP(Context ctx, AddrPort remote) {
  const std::string what = "dial tcp " + remote.String();
  if (ctx.Done()) co_return Fail(Error::Wrap(what, ctx.Err()));
  std::shared_ptr<TcpStream> s;
  {
    Locked section(*this);
    if (closed()) co_return Fail(Error(what + ": stack closed", ErrorKind::Closed));
    auto c = core_.tcp().Connect(remote, Clock::now());
    if (!c) co_return Fail(c.error());
    s = std::make_shared<TcpStream>(shared_from_this(), std::move(*c));
    s->Attach();
  }
  auto self = shared_from_this();
  std::weak_ptr<TcpStream> weak = s;
  CancelRegistration reg = ctx.OnDone([self, weak] {
    if (auto st = weak.lock()) {
      std::lock_guard lk(self->mu_);
      st->readers().NotifyAll();
    }
  });
  for (;;) {
    uint64_t gen;
    {
      std::lock_guard lk(mu_);
      TcpConn& c = s->conn();
      if (c.connected() && !c.error()) co_return std::shared_ptr<ByteStream>(s);
      if (c.error()) co_return Fail(Error::Wrap(what, *c.error()));
      if (c.state() == TcpState::Closed) co_return Fail(Error(what + ": connection closed", ErrorKind::Closed));
      if (ctx.Done()) break;
      gen = s->readers().generation();
    }
    std::error_code ec;
    co_await s->readers().Wait(mu_, gen, std::nullopt, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) {
      s->Close();
      co_return Fail(Error(what + ": operation cancelled", ErrorKind::Cancelled));
    }
  }
  reg.Reset();
  s->Close();  // never established: no RST needed, the SYN just stops
  co_return Fail(Error::Wrap(what, ctx.Err()));
}

}  // namespace copse::netstack
