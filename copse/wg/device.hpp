// The tunnel device: a WireGuard device with its own TCP/IP stack inside the
// process, at one tunnel address, with the peer set the agent hands it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "copse/base/context.hpp"
#include "copse/base/result.hpp"
#include "copse/net/stream.hpp"

namespace copse::wg {

// One peer as the agent asks for it.
struct Peer {
  std::string PublicKey;  // text form (standard base64)
  std::string AllowedIP;  // the peer's tunnel address, no prefix length
  std::string Endpoint;   // host:port, or empty

  std::string Sig() const { return PublicKey + "|" + AllowedIP + "|" + Endpoint; }
};

using SystemTime = std::chrono::system_clock::time_point;

// Name lookup: every address a host name has, in the resolver's order.
using LookupFunc =
    std::function<asio::awaitable<Result<std::vector<asio::ip::address>>>(std::string host)>;

// What the device drives: the engine's configuration text operations and the
// name lookup. New binds them to the WireGuard engine and the system
// resolver; tests give their own to see every set operation.
struct DeviceOps {
  std::function<Result<void>(std::string)> set;
  std::function<Result<std::string>()> get;
  LookupFunc lookup;
};

// "host:port" -> "ip:port" ("[v6]:port"); the first IPv4 answer is taken, or
// the first answer when there is none. An empty endpoint gives "".
asio::awaitable<Result<std::string>> resolve(LookupFunc lookup, std::string endpoint);

class DeviceImpl;  // the engine and stack behind the device

class Device {
 public:
  // Creates the device at ip, listening on UDP port (0: the system picks).
  static Result<std::shared_ptr<Device>> New(asio::any_io_executor ex, const std::string& private_key,
                                             const asio::ip::address& ip, int port);
  // A device without engine or stack, driving ops: for the peer logic's tests.
  static std::shared_ptr<Device> NewWithOps(asio::any_io_executor ex, const asio::ip::address& ip,
                                            DeviceOps ops);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies the difference between peers and the peers last applied, in one
  // set operation; serialised by the device's lock (held across lookups).
  asio::awaitable<Result<void>> SetPeers(std::vector<Peer> peers);
  // Last completed handshake per peer public key (text form); empty when the
  // state cannot be read. Never waits for SetPeers.
  std::map<std::string, SystemTime> Handshakes();
  // Per peer public key: the last handshake (epoch when none) and the bytes
  // received and sent; read like Handshakes, through the get text.
  struct PeerCounters {
    SystemTime handshake{};
    uint64_t rx_bytes = 0, tx_bytes = 0;
  };
  std::map<std::string, PeerCounters> PeerStats();
  // Packets dropped, by reason, from the WireGuard interface and the stack
  // (each copied under its own lock); empty for a device on test ops.
  std::vector<std::pair<std::string, uint64_t>> Drops();

  Result<std::shared_ptr<StreamListener>> ListenTCP(uint16_t port);
  Result<std::shared_ptr<PacketConn>> ListenUDP(uint16_t port);
  // network "tcp" or "udp"; address an IP literal and port. A "udp" dial
  // gives a DatagramStream (a ByteStream over a connected datagram socket).
  asio::awaitable<Result<std::shared_ptr<ByteStream>>> DialContext(Context ctx, std::string network,
                                                                   std::string address);
  // The connected UDP socket behind a "udp" dial, for callers that want datagrams.
  Result<std::shared_ptr<DatagramConn>> DialUDP(std::string address);
  // One raw set operation, for development tools that configure peers
  // beyond what SetPeers offers (several allowed IPs). The agent never uses it.
  Result<void> Configure(std::string text);
  // The UDP port the device's WireGuard socket is bound to.
  uint16_t ListenPort() const;
  const asio::ip::address& Addr() const { return ip_; }
  // Idempotent, non-blocking: fails every listener, socket and connection.
  void Close();

 private:
  Device() = default;
  std::shared_ptr<DeviceImpl> impl_;
  asio::ip::address ip_;
};

}  // namespace copse::wg
