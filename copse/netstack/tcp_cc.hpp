// Congestion control as a connection sees it: a window, a pacing rate and
// a send quantum, updated from the events of the send path.
//
//   TcpConn --OnSent/OnDelivered/OnLost--> RateSampler --RateSample--> AckEvent
//   TcpConn --AckEvent, OnPacketLost, OnEnterRecovery, OnRto...--> CongestionControl
//   TcpConn <--cwnd(), pacing_rate(), send_quantum()-- CongestionControl
//
// The connection owns its CongestionControl (one per connection, chosen by
// the stack's TcpConfig) and its RateSampler; both are sans-I/O values that
// run under the connection's lock and take time as an argument. Windows and
// inflight are in bytes, rates in bytes per second.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "copse/base/context.hpp"
#include "copse/netstack/tcp_rate.hpp"

namespace copse::netstack {

enum class CcAlgorithm : uint8_t { Cubic, Bbr };
const char* CcAlgorithmName(CcAlgorithm a);
std::optional<CcAlgorithm> ParseCcAlgorithm(std::string_view name);

// One ACK that acknowledged or revealed the loss of something, described
// after the connection processed it.
struct AckEvent {
  Time now{};
  uint32_t newly_acked = 0;    // bytes newly acknowledged, cumulatively or by SACK
  uint32_t newly_lost = 0;     // bytes this ACK made the connection take as lost
  uint32_t prior_inflight = 0; // bytes in the network before the ACK
  uint32_t inflight = 0;       // and after it
  uint64_t delivered = 0;      // all bytes delivered so far (the sampler's count)
  Duration rtt{};              // this ACK's RTT sample; zero when it gave none
  Duration srtt{};
  bool in_recovery = false;    // fast recovery is underway
  bool cwnd_limited = false;   // the window, not the application or the peer, held sending back
  RateSample rs;
};

class CongestionControl {
 public:
  virtual ~CongestionControl() = default;

  virtual void OnAck(const AckEvent& ack) = 0;
  // A segment the connection now takes as lost (each at most once per send).
  virtual void OnPacketLost(const LostPacket& p, Time now) = 0;
  // Fast recovery starts with outstanding bytes unacknowledged.
  virtual void OnEnterRecovery(uint32_t outstanding, Time now) = 0;
  // Recovery is over: fast recovery, or (after_timeout) the resending
  // that followed a timeout.
  virtual void OnExitRecovery(bool after_timeout, Time now) = 0;
  // The retransmission timer fired with outstanding bytes unacknowledged;
  // first: the first timeout of a series.
  virtual void OnRto(uint32_t outstanding, bool first, Time now) = 0;
  // New data is about to leave with inflight bytes outstanding; app_limited
  // when the sender had run out of data before.
  virtual void OnTransmit(uint32_t inflight, bool app_limited, Time now) = 0;

  virtual uint32_t cwnd() const = 0;
  // The slow-start threshold, for loss-based algorithms (UINT32_MAX: none).
  virtual uint32_t ssthresh() const = 0;
  // Bytes per second to pace at; 0: do not pace.
  virtual double pacing_rate() const = 0;
  // The most to send in one burst when pacing.
  virtual uint32_t send_quantum() const = 0;
  // True while rate samples should count as application-limited (the
  // algorithm holds inflight down on purpose, as in BBR's ProbeRTT).
  virtual bool holding_inflight() const = 0;
};

struct CcInit {
  uint32_t mss = 1460;
  uint32_t initial_cwnd = 14600;
  Duration srtt{};     // zero when not yet sampled
  uint64_t seed = 1;   // for the algorithm's randomised choices
  Time now{};
  bool paced = true;   // whether CUBIC paces (BBR always does)
};

// The interval pacing's timer is sized to: a system timer asked for less is
// not kept much more closely on a busy machine, and each expiry costs a
// thread's wake-up.
inline constexpr Duration kPacingInterval = std::chrono::milliseconds(1);
// What leaves in one burst at a pacing rate: an interval's worth, at least
// two segments and at most 512 KiB. Sized to the timer, not to a kernel's
// segmentation offload (64 KiB): a burst smaller than the timer's interval
// leaves the rate capped at a burst per expiry.
uint32_t SendQuantumFor(double pacing_rate, uint32_t mss);

std::unique_ptr<CongestionControl> NewCongestionControl(CcAlgorithm a, const CcInit& init);

}  // namespace copse::netstack
