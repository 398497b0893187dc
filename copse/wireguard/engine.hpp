// The sans-I/O WireGuard core: datagrams, IP packets and the time go in;
// datagrams to send, decrypted packets to deliver and the next deadline come
// out. It owns the peers, their handshakes and sessions, the protocol timers
// and cryptokey routing. Not thread-safe: the adapter serialises every call.
// Time comes in as arguments; the wall clock (timestamps, reported handshake
// times) and the random source of indices and timer jitter are options, so
// a test can fix both. engine_send.cpp holds the send path (with the rekey
// on a session's age and message count), engine_receive.cpp the receive path
// (with the cookie demanded under load), engine_timers.cpp the protocol
// timers, keypairs.hpp the session slots and data sealing, uapi.cpp the
// "get" text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "copse/base/context.hpp"
#include "copse/base/packet.hpp"
#include "copse/base/result.hpp"
#include "copse/net/addr.hpp"
#include "copse/wireguard/allowed_ips.hpp"
#include "copse/wireguard/cookie.hpp"
#include "copse/wireguard/handshake.hpp"
#include "copse/wireguard/keypairs.hpp"
#include "copse/wireguard/replay.hpp"
#include "copse/wireguard/uapi.hpp"

namespace copse::wireguard {

using namespace std::chrono_literals;
using WallTime = std::chrono::system_clock::time_point;

inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = ReplayWindow::kRejectAfterMessages;
inline constexpr Duration kRekeyAfterTime = 120s;
inline constexpr Duration kRejectAfterTime = 180s;
inline constexpr Duration kRekeyAttemptTime = 90s;
inline constexpr Duration kRekeyTimeout = 5s;
inline constexpr Duration kRekeyTimeoutJitterMax = 333ms;
inline constexpr Duration kKeepaliveTimeout = 10s;
inline constexpr Duration kZeroKeysAfter = 3 * kRejectAfterTime;
// Initiations from one peer faster than this are floods, not retries.
inline constexpr Duration kInitiationMinInterval = 20ms;
inline constexpr int kMaxHandshakeAttempts = kRekeyAttemptTime / kRekeyTimeout;  // 18
inline constexpr std::size_t kMaxStagedPackets = 128;

// One datagram to send to an endpoint.
struct Datagram {
  Packet pkt;
  AddrPort to;
};

// A data message taken in, waiting for its AEAD (RunOpen) outside the
// engine's lock; Engine::FinishOpen then checks and delivers it.
struct OpenJob {
  Packet pkt;
  AddrPort from;
  SecretKey key;  // a copy: the session may be wiped before the job runs
  uint64_t counter = 0;
  uint32_t index = 0;        // our index that named the session
  uint64_t keypair_id = 0;   // and the session it named then
  bool opened = false;       // authentic, decrypted in place
};
// Opens the job's packet in place; needs no lock.
void RunOpen(OpenJob& job);

// What one call produced. Reused between calls so the vectors keep their
// capacity; the caller drains them after every call. With deferred data
// crypto, seal lists the datagrams of send still to be sealed (RunSeal on
// send[job.at] before they go out) and open the data messages waiting for
// RunOpen and FinishOpen.
struct EngineOutput {
  std::vector<Datagram> send;
  std::vector<Packet> deliver;
  std::vector<SealJob> seal;
  std::vector<OpenJob> open;
  void clear() {
    send.clear();
    deliver.clear();
    seal.clear();
    open.clear();
  }
};

struct EngineStats {
  uint64_t dropped_no_peer = 0;
  uint64_t dropped_no_session = 0;
  uint64_t dropped_inbound = 0;
  uint64_t cookie_replies_sent = 0;
  uint64_t handshakes_completed = 0;
};

// An engine's log lines say how much they matter: a device that logs errors
// only must not repeat routine events (a peer that is down and does not
// answer its handshakes is no error of ours).
enum class LogLevel { Error, Verbose };

struct EngineOptions {
  std::function<void(LogLevel, std::string_view)> log;
  // Wall clock for TAI64N timestamps and reported handshake times.
  std::function<WallTime()> wall_clock = [] { return std::chrono::system_clock::now(); };
  // Session indices and retransmission jitter.
  std::function<uint32_t()> random;
  // Handshake messages per second above which mac2 (a cookie) is demanded.
  uint32_t under_load_per_second = 256;
  // Leaves the AEAD of data messages to the caller (EngineOutput's seal and
  // open jobs), so it can run without the engine's lock and over several
  // threads; otherwise each call seals and opens before it returns.
  bool defer_data_crypto = false;
};

// A bounded ring of packets waiting for a session.
class StagedQueue {
 public:
  StagedQueue() : ring_(kMaxStagedPackets) {}
  // When full, the oldest packet is dropped (returned true).
  bool Push(Packet p);
  Packet Pop();
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  std::size_t Clear();

 private:
  std::vector<Packet> ring_;
  std::size_t head_ = 0, count_ = 0;
};

struct Peer {
  PeerKeys keys;
  CookieGenerator cookies;
  std::optional<AddrPort> endpoint;
  uint16_t persistent_keepalive = 0;  // seconds; 0: off

  HandshakeState hs;
  KeypairSet keypairs;
  StagedQueue staged;

  Tai64n latest_timestamp{};
  std::optional<Time> last_initiation_consumed;
  std::optional<Time> last_initiation_sent;
  WallTime last_handshake{};  // epoch: never
  uint64_t tx_bytes = 0, rx_bytes = 0;

  // Timers, as plain deadlines.
  std::optional<Time> retransmit_handshake_at;  // an initiation went unanswered
  int handshake_attempts = 0;
  std::optional<Time> send_keepalive_at;        // data came in and nothing went out
  std::optional<Time> new_handshake_at;         // data went out and nothing came back
  std::optional<Time> zero_keys_at;
  std::optional<Time> persistent_keepalive_at;
};

class Engine {
 public:
  explicit Engine(EngineOptions opts = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Parses and applies one "set" text; nothing changes when it fails.
  Result<void> Set(std::string_view text, Time now, EngineOutput& out);
  // Applies an already checked change.
  void Apply(const ConfigChange& c, Time now, EngineOutput& out);
  std::string Get(Time now) const;

  // While down, nothing is sent and arriving traffic is ignored.
  void Up(Time now, EngineOutput& out);
  void Down();
  bool IsUp() const { return up_; }
  // The port the adapter actually bound, reported by Get.
  void SetBoundPort(uint16_t port) { bound_port_ = port; }
  uint16_t ConfiguredPort() const { return listen_port_; }
  uint32_t Fwmark() const { return fwmark_; }

  // One UDP payload received from `from`; pkt's bytes are the payload.
  void OnDatagram(Packet pkt, const AddrPort& from, Time now, EngineOutput& out);
  // One IP packet to route into the tunnel; pkt has the headroom and
  // tailroom of PacketBuf.
  void OnPacket(Packet pkt, Time now, EngineOutput& out);
  // Runs every timer due at now.
  void OnTimers(Time now, EngineOutput& out);
  // The second half of receiving data messages under deferred crypto: each
  // job of out.open, in the order they came in, once RunOpen ran on it
  // (replay window, roaming, timers, allowed IPs, delivery). Empties out.open.
  void FinishOpen(Time now, EngineOutput& out);
  std::optional<Time> NextDeadline() const;

  // What a filter in front of the socket must let through: messages that
  // name one of these indices as their receiver (our sessions and
  // handshakes in progress), and whatever comes from these endpoints (the
  // peers'). Every index is added, and every endpoint learnt, before any
  // message that the peer could answer with it goes out, and each counts
  // in Changes: a filter brought up to date before the engine's output is
  // sent never misses an answer. Indices and endpoints let go stay in the
  // list until the next change. Changes may be read from any thread,
  // without the lock that serialises the engine.
  struct Admitted {
    std::vector<uint32_t> indices;
    std::vector<AddrPort> endpoints;
  };
  uint64_t AdmittedChanges() const { return admitted_changes_.load(std::memory_order_relaxed); }
  Admitted AdmittedNow() const;
  const EngineStats& Stats() const { return stats_; }
  // For tests: the peer with this public key, or null.
  const Peer* FindPeer(const Key& pub) const;
  const Key& PublicKey() const { return self_.pub; }

 private:
  struct IndexEntry {
    Peer* peer;
    Keypair* keypair;  // null: the index names a handshake in progress
  };

  Peer* PeerByKey(const Key& pub);
  void RemovePeer(Peer* p);
  void SetPrivateKey(const Key& k);
  void SetEndpoint(Peer& p, const AddrPort& e);

  void OnInitiation(Packet& pkt, const AddrPort& from, Time now, EngineOutput& out);
  void OnResponse(Packet& pkt, const AddrPort& from, Time now, EngineOutput& out);
  void OnCookieReply(Packet& pkt, Time now);
  void OnData(Packet pkt, const AddrPort& from, Time now, EngineOutput& out);
  void FinishData(OpenJob& job, Time now, EngineOutput& out);
  // The checks every handshake message passes first: mac1, and under load
  // mac2, else a cookie reply to the sender index at sender_at goes out.
  bool AdmitHandshake(std::span<const uint8_t> msg, std::size_t sender_at, const AddrPort& from, Time now,
                       EngineOutput& out);
  // Whether handshake messages must carry a valid mac2; counts this one.
  bool UnderLoad(Time now);

  void SendInitiation(Peer& p, Time now, bool retry, EngineOutput& out);
  void SendStaged(Peer& p, Time now, EngineOutput& out);
  void SendKeepalive(Peer& p, Time now, EngineOutput& out);
  void EncryptAndSend(Peer& p, Keypair& kp, Packet pkt, Time now, EngineOutput& out);
  void SessionDerived(Peer& p, Time now);
  void PacketSent(Peer& p, Time now, bool data);
  void PacketReceived(Peer& p, Time now);
  void Traversal(Peer& p, Time now);
  // A session let go: its index names nothing any more.
  void Forget(const Keypair& kp);
  auto Forgetting() {
    return [this](const Keypair& kp) { Forget(kp); };
  }
  void ClearHandshake(Peer& p);
  void ZeroKeys(Peer& p);
  void PeerTimers(Peer& p, Time now, EngineOutput& out);

  uint32_t NewIndex(Peer* p, Keypair* kp);
  Time Jittered(Time t) const;

  EngineOptions opts_;
  Identity self_;
  CookieChecker checker_;
  uint16_t listen_port_ = 0;
  uint16_t bound_port_ = 0;
  uint32_t fwmark_ = 0;
  bool up_ = false;

  std::vector<std::unique_ptr<Peer>> peers_;  // in the order they were added
  std::unordered_map<uint32_t, IndexEntry> indices_;
  std::atomic<uint64_t> admitted_changes_{0};
  AllowedIps<Peer> routes_;

  Time load_window_start_{};
  uint32_t load_count_ = 0;
  std::optional<Time> under_load_until_;

  uint64_t keypair_serial_ = 0;

  EngineStats stats_;
};

}  // namespace copse::wireguard
