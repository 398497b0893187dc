// Byte streams and datagram sockets with deadlines: one interface for the
// operating system's sockets and for the tunnel stack's.
//
// Every operation may be called from any task. Close, CloseWrite and the
// deadline setters are safe while another task is inside a read or write of
// the same object, and make it return promptly (Closed or Timeout). Every
// wait supports per-operation cancellation (asio cancellation slots), so
// racing it against a timer with awaitable operators works (run the race on
// a strand: join.hpp says why Asio 1.22's operators are unsafe across the
// pool's threads).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "copse/base/context.hpp"
#include "copse/base/result.hpp"
#include "copse/net/addr.hpp"

namespace copse {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte. The end of the peer's sending side is an error
  // of kind Eof, distinct from failures.
  virtual asio::awaitable<Result<std::size_t>> ReadSome(std::span<uint8_t> buf) = 0;
  // Waits until a read would not wait, without taking any bytes, so a
  // reader that waits needs no buffer until there is something to read.
  // Succeeds once bytes, the end of the stream or a failure are there (the
  // read then tells which), or fails as ReadSome would (a reset, closed, a
  // deadline, cancelled): a failure it gives may have been taken from the
  // stream, so the reader stops there. By default at once.
  virtual asio::awaitable<Result<void>> WaitReadable() { co_return Result<void>{}; }
  // Writes every byte or fails.
  virtual asio::awaitable<Result<void>> WriteAll(std::span<const uint8_t> buf) = 0;
  // Ends the sending side; reading goes on. Kind Unsupported when the stream
  // cannot half-close (callers then Close it).
  virtual Result<void> CloseWrite() = 0;
  // Idempotent; fails pending and later operations with kind Closed.
  virtual void Close() = 0;
  // Close, telling the peer the stream was cut rather than ended (a TCP
  // reset), so it cannot take what it got for the whole. At once, from any
  // thread: the reset is on its way when this returns.
  virtual void Abort() { Close(); }

  // A deadline in the past fails pending and later reads (writes) with kind
  // Timeout; nullopt clears it.
  virtual void SetReadDeadline(std::optional<Time> t) = 0;
  virtual void SetWriteDeadline(std::optional<Time> t) = 0;

  virtual AddrPort LocalAddr() const = 0;
  virtual AddrPort RemoteAddr() const = 0;
};

class StreamListener {
 public:
  virtual ~StreamListener() = default;
  // Fails only once the listener (or what it lives on) is closed.
  virtual asio::awaitable<Result<std::shared_ptr<ByteStream>>> Accept() = 0;
  virtual void Close() = 0;
  virtual AddrPort Addr() const = 0;
};

// An unconnected datagram socket: receives from and sends to any address.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // One datagram into buf (truncated to buf's size); its source in from.
  virtual asio::awaitable<Result<std::size_t>> ReceiveFrom(std::span<uint8_t> buf, AddrPort& from) = 0;
  virtual asio::awaitable<Result<void>> SendTo(std::span<const uint8_t> buf, const AddrPort& to) = 0;
  virtual void Close() = 0;
  virtual void SetReadDeadline(std::optional<Time> t) = 0;
  virtual AddrPort LocalAddr() const = 0;
};

// A datagram socket connected to one remote address: only its datagrams
// are received.
class DatagramConn {
 public:
  virtual ~DatagramConn() = default;
  virtual asio::awaitable<Result<std::size_t>> Receive(std::span<uint8_t> buf) = 0;
  // Waits for the next datagram without taking it, and gives a size that
  // holds it: a waiting reader needs no buffer until a datagram is there.
  // A failure is Receive's. By default at once, with the largest size.
  virtual asio::awaitable<Result<std::size_t>> WaitNext() { co_return std::size_t{65535}; }
  virtual asio::awaitable<Result<void>> Send(std::span<const uint8_t> buf) = 0;
  virtual void Close() = 0;
  virtual void SetReadDeadline(std::optional<Time> t) = 0;
  virtual AddrPort LocalAddr() const = 0;
  virtual AddrPort RemoteAddr() const = 0;
};

}  // namespace copse
