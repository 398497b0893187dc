#include "copse/wireguard/socket_filter_linux.hpp"

#include <linux/if_ether.h>

#include <utility>

#include "copse/base/packet.hpp"
#include "copse/wireguard/messages.hpp"

namespace copse::wireguard {
namespace {

// A UDP socket's program sees the datagram from its UDP header on (the IP
// header below SKF_NET_OFF); absolute loads are big-endian, the protocol's
// fields little-endian. A load past the datagram's end ends the program:
// dropped.
constexpr uint32_t kUdpHeader = 8;
constexpr uint32_t kKeep = 0xffffffff, kDrop = 0;
constexpr int32_t kIp4Source = SKF_NET_OFF + 12, kIp6Source = SKF_NET_OFF + 8;

constexpr uint32_t Swapped(uint32_t v) { return __builtin_bswap32(v); }

// Straight-line code whose conditions return at once or skip ahead a short
// way; longer ways are unconditional jumps to labels, resolved at the end.
class Program {
 public:
  using Label = std::size_t;
  Label NewLabel() {
    at_.push_back(0);
    return at_.size() - 1;
  }
  void Bind(Label l) { at_[l] = p_.size(); }
  void Stmt(uint16_t code, uint32_t k) { p_.push_back(BPF_STMT(code, k)); }
  void Load(int32_t offset) { Stmt(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(offset)); }
  // Returns v when A op k holds (or, with unless, when it does not).
  void ReturnIf(uint16_t op, uint32_t k, uint32_t v, bool unless = false) {
    sock_filter jump = BPF_JUMP(BPF_JMP | op | BPF_K, k, 0, 1);
    if (unless) std::swap(jump.jt, jump.jf);
    p_.push_back(jump);
    Stmt(BPF_RET | BPF_K, v);
  }
  // Skips n instructions unless A == k, or if it is.
  void SkipUnlessEqual(uint32_t k, uint8_t n) { p_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, 0, n)); }
  void SkipIfEqual(uint32_t k, uint8_t n) { p_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, n, 0)); }
  void Goto(Label l) {
    fix_.push_back({p_.size(), l});
    Stmt(BPF_JMP | BPF_JA, 0);
  }
  // Empty when the program is too big for the kernel.
  std::vector<sock_filter> Finish() {
    if (p_.size() > BPF_MAXINSNS) return {};
    for (const auto& [at, l] : fix_) p_[at].k = static_cast<uint32_t>(at_[l] - at - 1);
    return std::move(p_);
  }

 private:
  std::vector<sock_filter> p_;
  std::vector<std::size_t> at_;
  std::vector<std::pair<std::size_t, Label>> fix_;
};

}  // namespace

std::vector<sock_filter> JunkFilter(std::span<const uint32_t> indices, std::span<const AddrPort> endpoints) {
  Program p;
  const auto types = p.NewLabel(), ip6 = p.NewLabel(), compare = p.NewLabel();
  p.Stmt(BPF_LD | BPF_W | BPF_LEN, 0);
  p.ReturnIf(BPF_JGT, kUdpHeader + uint32_t(PacketBuf::capacity()), kKeep);
  p.ReturnIf(BPF_JGE, kUdpHeader + 4, kDrop, /*unless=*/true);
  // The peers' endpoints: each address, then its port (in X).
  p.Stmt(BPF_LD | BPF_H | BPF_ABS, 0);
  p.Stmt(BPF_MISC | BPF_TAX, 0);
  p.Stmt(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL));
  p.SkipIfEqual(ETH_P_IP, 1);
  p.Goto(ip6);
  for (const AddrPort& e : endpoints) {
    if (!e.addr.is_v4()) continue;
    p.Load(kIp4Source);
    p.SkipUnlessEqual(e.addr.to_v4().to_uint(), 3);
    p.Stmt(BPF_MISC | BPF_TXA, 0);
    p.ReturnIf(BPF_JEQ, e.port, kKeep);
  }
  p.Goto(types);
  p.Bind(ip6);
  for (const AddrPort& e : endpoints) {
    if (!e.addr.is_v6()) continue;
    const auto bytes = e.addr.to_v6().to_bytes();
    for (int w = 0; w < 4; ++w) {
      p.Load(kIp6Source + 4 * w);
      p.SkipUnlessEqual(Swapped(Load32(bytes.data() + 4 * w)), static_cast<uint8_t>(3 + 2 * (3 - w)));
    }
    p.Stmt(BPF_MISC | BPF_TXA, 0);
    p.ReturnIf(BPF_JEQ, e.port, kKeep);
  }
  // The first word: a type and three zero bytes. A response names us in the
  // field after its sender's; cookie replies and data messages right after
  // the first word.
  p.Bind(types);
  p.Load(kUdpHeader);
  p.ReturnIf(BPF_JEQ, Swapped(uint32_t(MessageType::Initiation)), kKeep);
  p.SkipUnlessEqual(Swapped(uint32_t(MessageType::Response)), 2);
  p.Load(kUdpHeader + response::kReceiver);
  p.Goto(compare);
  p.SkipUnlessEqual(Swapped(uint32_t(MessageType::CookieReply)), 2);
  p.Load(kUdpHeader + cookie_reply::kReceiver);
  p.Goto(compare);
  p.ReturnIf(BPF_JEQ, Swapped(uint32_t(MessageType::Data)), kDrop, /*unless=*/true);
  p.Load(kUdpHeader + data::kReceiver);
  p.Bind(compare);
  for (uint32_t index : indices) p.ReturnIf(BPF_JEQ, Swapped(index), kKeep);
  p.Stmt(BPF_RET | BPF_K, kDrop);
  return p.Finish();
}

}  // namespace copse::wireguard
