#include "copse/net/udp.hpp"

#include <sys/socket.h>

#include <optional>
#include <string>

#include "copse/net/socket_core.hpp"

namespace copse::sockets {

using asio::ip::udp;

namespace {

using UdpCore = SocketCore<udp::socket>;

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

}  // namespace

std::shared_ptr<PacketConn> NewPacketConn(udp::socket s) { return std::make_shared<OsPacketConn>(std::move(s)); }

std::shared_ptr<DatagramConn> NewDatagramConn(udp::socket s, AddrPort remote) {
  return std::make_shared<OsDatagramConn>(std::move(s), remote);
}

}  // namespace copse::sockets
