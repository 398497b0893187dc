#include "copse/wireguard/socket_filter.hpp"

#include "copse/base/packet.hpp"
#include "copse/wireguard/messages.hpp"

namespace copse::wireguard {
namespace {

// A UDP socket's program sees the datagram from its UDP header on; absolute
// loads are big-endian, the protocol's fields little-endian.
constexpr uint32_t kUdpHeader = 8;
constexpr uint32_t kKeep = 0xffffffff, kDrop = 0;

constexpr uint32_t Swapped(uint32_t v) { return __builtin_bswap32(v); }
constexpr uint32_t TypeWord(MessageType t) { return Swapped(uint32_t(t)); }

sock_filter Stmt(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }
sock_filter Jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) { return BPF_JUMP(code, k, jt, jf); }

}  // namespace

std::vector<sock_filter> JunkFilter(std::span<const uint32_t> indices) {
  constexpr std::size_t kHead = 13;
  if (kHead + 2 * indices.size() + 1 > BPF_MAXINSNS) return {};
  std::vector<sock_filter> p;
  p.reserve(kHead + 2 * indices.size() + 1);
  // A load past the datagram's end ends the program: dropped.
  p.push_back(Stmt(BPF_LD | BPF_W | BPF_LEN, 0));                                                     // 0
  p.push_back(Jump(BPF_JMP | BPF_JGT | BPF_K, kUdpHeader + uint32_t(PacketBuf::capacity()), 7, 0));  // 1: -> 9
  p.push_back(Jump(BPF_JMP | BPF_JGE | BPF_K, kUdpHeader + 4, 0, 5));                                 // 2: -> 8
  p.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, kUdpHeader));                                            // 3
  p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, TypeWord(MessageType::Initiation), 4, 0));              // 4: -> 9
  p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, TypeWord(MessageType::Response), 4, 0));                // 5: -> 10
  p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, TypeWord(MessageType::CookieReply), 5, 0));             // 6: -> 12
  p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, TypeWord(MessageType::Data), 4, 0));                    // 7: -> 12
  p.push_back(Stmt(BPF_RET | BPF_K, kDrop));                                                          // 8
  p.push_back(Stmt(BPF_RET | BPF_K, kKeep));                                                          // 9
  // A response names us in the field after its sender's; cookie replies
  // and data messages right after the first word.
  static_assert(cookie_reply::kReceiver == data::kReceiver);
  p.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, kUdpHeader + response::kReceiver));  // 10
  p.push_back(Stmt(BPF_JMP | BPF_JA, 1));                                          // 11: -> 13
  p.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, kUdpHeader + data::kReceiver));      // 12
  for (uint32_t index : indices) {
    p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, Swapped(index), 0, 1));
    p.push_back(Stmt(BPF_RET | BPF_K, kKeep));
  }
  p.push_back(Stmt(BPF_RET | BPF_K, kDrop));
  return p;
}

}  // namespace copse::wireguard
