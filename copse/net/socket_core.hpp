// What every OS socket of this module stands on: the socket owned by a
// strand of its own, with its read and write deadlines, its pending
// operations (each cancellable on its own) and its close (os_stream.hpp has
// the rules callers see); and the few rules the mechanisms share:
// close-on-exec descriptors, and errors worded alike.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "copse/base/completion.hpp"
#include "copse/base/context.hpp"
#include "copse/base/result.hpp"
#include "copse/net/addr.hpp"

namespace copse::sockets {

template <class Endpoint>
AddrPort ToAddrPort(const Endpoint& ep) {
  return {Unmapped(ep.address()), ep.port()};
}

// The event loop's own executor under any executor of it. Sockets hold it
// rather than a strand wrapped in any_io_executor: each socket keeps its own
// typed strand beside it.
asio::any_io_executor IoExecutor(const asio::any_io_executor& ex);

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

// The host and port of address for an operation named verb ("dial tcp"):
// a text that does not split reads "dial tcp: address ...", a bad port
// "dial tcp ADDRESS: invalid port ..." (kind Invalid).
Result<HostPort> SplitAddress(const std::string& verb, const std::string& address);

// The error of an operation that ended as r says.
Error IoError(const std::string& op, const IoResult& r);
// "op: " and the system's words for ec, with the kind they mean.
Error SystemError(const std::string& op, const std::error_code& ec);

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

  // Where a peek for readiness puts its byte: it lives as long as the
  // operations do.
  uint8_t* PeekByte() { return &peek_byte_; }
  const Strand& OwnStrand() const { return strand_; }
  bool Closed() const { return closed_.load(); }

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
      return Fail(SystemError(op, {errno, std::system_category()}));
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

}  // namespace copse::sockets
