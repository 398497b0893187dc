// One peer's sessions and how they rotate (the protocol's key-pair slots):
// current sends and receives; previous is still received on after a rekey;
// next is the responder's new session, received on but not sent on until
// the initiator's first data message confirms it.
#pragma once

#include <cstdint>
#include <memory>

#include "copse/base/context.hpp"
#include "copse/base/packet.hpp"
#include "copse/wireguard/crypto.hpp"
#include "copse/wireguard/replay.hpp"

namespace copse::wireguard {

struct Keypair {
  uint64_t id = 0;  // unique in its engine: names the session in jobs run outside the engine's lock
  DataCipher send;
  DataCipher recv;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  uint64_t send_counter = 0;
  ReplayWindow replay;
  Time created{};
  bool initiator = false;
};

// Every slot change hands the sessions it lets go to on_drop(Keypair&)
// before they are destroyed (the engine forgets their indices there).
class KeypairSet {
 public:
  Keypair* current() const { return current_.get(); }
  Keypair* previous() const { return previous_.get(); }
  Keypair* next() const { return next_.get(); }

  // The initiator's new session is current at once; what it replaces (an
  // unconfirmed next before the old current) becomes previous.
  template <class F>
  void InstallInitiated(std::unique_ptr<Keypair> kp, F&& on_drop) {
    Drop(previous_, on_drop);
    if (next_) {
      previous_ = std::move(next_);
      Drop(current_, on_drop);
    } else {
      previous_ = std::move(current_);
    }
    current_ = std::move(kp);
  }
  // The responder's new session waits in next.
  template <class F>
  void InstallResponded(std::unique_ptr<Keypair> kp, F&& on_drop) {
    Drop(next_, on_drop);
    next_ = std::move(kp);
  }
  // kp received data: if it is next, it is confirmed and becomes current.
  template <class F>
  bool Confirm(const Keypair& kp, F&& on_drop) {
    if (next_.get() != &kp) return false;
    Drop(previous_, on_drop);
    previous_ = std::move(current_);
    current_ = std::move(next_);
    return true;
  }
  // Wipes every session created at or before cutoff.
  template <class F>
  void DropCreatedBy(Time cutoff, F&& on_drop) {
    for (auto* kp : {&previous_, &current_, &next_}) {
      if (*kp && (*kp)->created <= cutoff) Drop(*kp, on_drop);
    }
  }
  template <class F>
  void Clear(F&& on_drop) {
    Drop(previous_, on_drop);
    Drop(current_, on_drop);
    Drop(next_, on_drop);
  }
  template <class F>
  void ForEach(F&& f) const {
    for (const auto* kp : {&previous_, &current_, &next_}) {
      if (*kp) f(**kp);
    }
  }

 private:
  template <class F>
  static void Drop(std::unique_ptr<Keypair>& kp, F& on_drop) {
    if (!kp) return;
    on_drop(*kp);
    kp.reset();  // the cipher contexts cleanse their keys
  }

  std::unique_ptr<Keypair> current_, previous_, next_;
};

// Sealing one data message, in two steps so the AEAD can run outside the
// engine's lock: PrepareSeal takes what it needs from the session (under
// the lock, in send order), RunSeal does the rest anywhere.
struct SealJob {
  SecretKey key;         // a copy: the session may be wiped before the job runs
  uint64_t counter = 0;
  uint32_t receiver = 0;
  std::size_t at = 0;    // the datagram it seals, for a caller that queues jobs
};
// Places the IP packet in pkt (at its data(), with PacketBuf's headroom and
// tailroom; an empty one is a keepalive) at the standard offset and takes
// the session's next counter. False when the packet is too large for the
// buffer.
bool PrepareSeal(Keypair& kp, PacketBuf& pkt, SealJob& job);
// In place: padding, tag and header added.
void RunSeal(const SealJob& job, PacketBuf& pkt);
// The data message's size for an IP packet of len bytes.
std::size_t SealedSize(std::size_t len);
// Both steps at once.
bool SealData(Keypair& kp, PacketBuf& pkt);

}  // namespace copse::wireguard
