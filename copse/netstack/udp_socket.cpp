// UDP sockets on the stack: the unconnected PacketConn of ListenUDP and the
// connected DatagramConn of DialUDP, both over one bound endpoint.
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "copse/netstack/stack.hpp"
#include "copse/netstack/wait_queue.hpp"

namespace copse::netstack {
namespace {

// Received packet buffers one socket holds for its reader at most; a
// datagram beyond that is dropped (UDP's usual answer to a slow reader).
constexpr std::size_t kUdpQueueMaxPackets = 1024;

// One bound port. Its mutex guards the queue and the flags; the stack's
// lock is taken before it (the core calls in with the stack's lock held),
// never while holding it.
class UdpEndpoint : public std::enable_shared_from_this<UdpEndpoint> {
 public:
  UdpEndpoint(std::shared_ptr<Stack> stack, std::optional<AddrPort> remote)
      : stack_(std::move(stack)), remote_(std::move(remote)), readers_(stack_->executor()) {}

  ~UdpEndpoint() { Close(); }

  Result<void> Bind(uint16_t port) {
    std::weak_ptr<UdpEndpoint> weak = weak_from_this();
    Stack::Locked section(*stack_);
    auto bound = section.core().UdpBind(
        port,
        [weak](const AddrPort& from, PacketChain& payload) {
          if (auto self = weak.lock()) return self->OnDatagram(from, payload);
          return true;
        },
        [weak] {
          if (auto self = weak.lock()) self->Fail(true);
        });
    if (!bound) return copse::Fail(bound.error());
    port_ = *bound;
    return {};
  }

  // Static, holding the endpoint, so a socket dropped by its owner while a
  // receive waits stays alive until that receive has returned.
  static asio::awaitable<Result<std::size_t>> Receive(std::shared_ptr<UdpEndpoint> self,
                                                      std::span<uint8_t> buf, AddrPort* from) {
    co_return co_await self->ReceiveLoop(buf, from);
  }

 private:
  asio::awaitable<Result<std::size_t>> ReceiveLoop(std::span<uint8_t> buf, AddrPort* from) {
    for (;;) {
      uint64_t gen;
      std::optional<Time> deadline;
      {
        std::unique_lock lk(mu_);
        if (closed_) co_return copse::Fail(ClosedError());
        if (!queue_.empty()) {
          Item item = queue_.Pop();
          queued_packets_ -= item.chain.parts.size();
          lk.unlock();
          if (from) *from = item.from;
          co_return item.chain.CopyTo(buf);
        }
        if (read_deadline_ && Clock::now() >= *read_deadline_) {
          co_return copse::Fail("udp receive: i/o timeout", ErrorKind::Timeout);
        }
        gen = readers_.generation();
        deadline = read_deadline_;
      }
      std::error_code ec;
      co_await readers_.Wait(mu_, gen, deadline, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) {
        co_return copse::Fail("udp receive: operation cancelled", ErrorKind::Cancelled);
      }
    }
  }

 public:
  Result<void> Send(std::span<const uint8_t> buf, const AddrPort& to) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return copse::Fail(ClosedError());
    }
    Stack::Locked section(*stack_);
    auto r = section.core().UdpSend(port_, to, buf, Clock::now());
    if (!r && r.error().kind() == ErrorKind::Closed) return copse::Fail("udp send: stack closed", ErrorKind::Closed);
    return r;
  }

  void Close() {
    if (!Fail(false)) return;
    Stack::Locked section(*stack_);
    if (port_ != 0) section.core().UdpUnbind(port_);
  }

  void SetReadDeadline(std::optional<Time> t) {
    std::lock_guard lk(mu_);
    read_deadline_ = t;
    readers_.NotifyAll();  // waiting readers re-check against the new deadline
  }

  AddrPort Local() const { return {stack_->LocalAddr(), port_}; }
  const std::optional<AddrPort>& remote() const { return remote_; }

 private:
  struct Item {
    AddrPort from;
    PacketChain chain;
  };
  // A ring that grows to the deepest queue seen and then stays: queueing
  // and taking datagrams allocates nothing once warm (a deque would, every
  // few items).
  class Ring {
   public:
    bool empty() const { return count_ == 0; }
    void Push(Item item) {
      if (count_ == slots_.size()) Grow();
      slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(item);
      ++count_;
    }
    Item Pop() {
      Item item = std::move(slots_[head_]);
      head_ = (head_ + 1) & (slots_.size() - 1);
      --count_;
      return item;
    }
    void clear() {
      slots_.clear();
      head_ = count_ = 0;
    }

   private:
    void Grow() {
      std::vector<Item> bigger(std::max<std::size_t>(8, slots_.size() * 2));
      for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
      slots_ = std::move(bigger);
      head_ = 0;
    }
    std::vector<Item> slots_;  // size is 0 or a power of two
    std::size_t head_ = 0;
    std::size_t count_ = 0;
  };

  Error ClosedError() const {
    return stack_closed_ ? Error("udp: stack closed", ErrorKind::Closed)
                         : Error("udp: use of closed socket", ErrorKind::Closed);
  }

  // Marks the socket closed and wakes its readers; false if it already was.
  bool Fail(bool by_stack) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    closed_ = true;
    stack_closed_ = by_stack;
    queue_.clear();
    queued_packets_ = 0;
    readers_.NotifyAll();
    return true;
  }

  // Runs with the stack's lock held; false when the queue is full.
  bool OnDatagram(const AddrPort& from, PacketChain& payload) {
    if (remote_ && from != *remote_) return true;  // not for this socket: ignored
    std::lock_guard lk(mu_);
    if (closed_) return true;
    if (queued_packets_ + payload.parts.size() > kUdpQueueMaxPackets) return false;
    queued_packets_ += payload.parts.size();
    queue_.Push(Item{from, std::move(payload)});
    readers_.NotifyAll();
    return true;
  }

  std::shared_ptr<Stack> stack_;
  std::optional<AddrPort> remote_;
  uint16_t port_ = 0;

  std::mutex mu_;  // guards what follows
  Ring queue_;
  std::size_t queued_packets_ = 0;
  bool closed_ = false;
  bool stack_closed_ = false;
  std::optional<Time> read_deadline_;
  WaitQueue readers_;
};

class StackPacketConn final : public PacketConn {
 public:
  explicit StackPacketConn(std::shared_ptr<UdpEndpoint> ep) : ep_(std::move(ep)) {}
  ~StackPacketConn() override { ep_->Close(); }
  asio::awaitable<Result<std::size_t>> ReceiveFrom(std::span<uint8_t> buf, AddrPort& from) override {
    return UdpEndpoint::Receive(ep_, buf, &from);
  }
  asio::awaitable<Result<void>> SendTo(std::span<const uint8_t> buf, const AddrPort& to) override {
    co_return ep_->Send(buf, to);
  }
  void Close() override { ep_->Close(); }
  void SetReadDeadline(std::optional<Time> t) override { ep_->SetReadDeadline(t); }
  AddrPort LocalAddr() const override { return ep_->Local(); }

 private:
  std::shared_ptr<UdpEndpoint> ep_;
};

class StackDatagramConn final : public DatagramConn {
 public:
  explicit StackDatagramConn(std::shared_ptr<UdpEndpoint> ep) : ep_(std::move(ep)) {}
  ~StackDatagramConn() override { ep_->Close(); }
  asio::awaitable<Result<std::size_t>> Receive(std::span<uint8_t> buf) override {
    return UdpEndpoint::Receive(ep_, buf, nullptr);
  }
  asio::awaitable<Result<void>> Send(std::span<const uint8_t> buf) override {
    co_return ep_->Send(buf, *ep_->remote());
  }
  void Close() override { ep_->Close(); }
  void SetReadDeadline(std::optional<Time> t) override { ep_->SetReadDeadline(t); }
  AddrPort LocalAddr() const override { return ep_->Local(); }
  AddrPort RemoteAddr() const override { return *ep_->remote(); }

 private:
  std::shared_ptr<UdpEndpoint> ep_;
};

}  // namespace

Result<std::shared_ptr<PacketConn>> Stack::ListenUDP(uint16_t port) {
  if (closed()) return Fail("listen udp: stack closed", ErrorKind::Closed);
  auto ep = std::make_shared<UdpEndpoint>(shared_from_this(), std::nullopt);
  if (auto r = ep->Bind(port); !r) return Fail(Error::Wrap("listen udp", r.error()));
  return std::make_shared<StackPacketConn>(std::move(ep));
}

Result<std::shared_ptr<DatagramConn>> Stack::DialUDP(AddrPort remote) {
  if (closed()) return Fail("dial udp: stack closed", ErrorKind::Closed);
  if (remote.addr.is_v6() != local_.is_v6()) {
    return Fail("dial udp " + remote.String() + ": address family mismatch", ErrorKind::Invalid);
  }
  if (remote.port == 0) return Fail("dial udp " + remote.String() + ": port 0", ErrorKind::Invalid);
  auto ep = std::make_shared<UdpEndpoint>(shared_from_this(), remote);
  if (auto r = ep->Bind(0); !r) return Fail(Error::Wrap("dial udp", r.error()));
  return std::make_shared<StackDatagramConn>(std::move(ep));
}

}  // namespace copse::netstack
