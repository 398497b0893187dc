#include "copse/wireguard/cookie.hpp"

#include <cstring>

#include "copse/wireguard/messages.hpp"

namespace copse::wireguard {
namespace {

std::span<const uint8_t> upto(std::span<const uint8_t> msg, std::size_t n) { return msg.first(n); }

}  // namespace

void CookieChecker::SetKeys(const Key& mac1_key, const Key& cookie_key) {
  mac1_.SetKey(mac1_key);
  cookie_key_ = cookie_key;
}

bool CookieChecker::CheckMac1(std::span<const uint8_t> msg) const {
  const std::size_t off = msg.size() - 32;
  const Mac mac = mac1_.Compute(upto(msg, off));
  return ConstantTimeEqual(mac, msg.subspan(off, 16));
}

Mac CookieChecker::CookieFor(const AddrPort& src, Time now) {
  if (!secret_born_ || now - *secret_born_ >= kCookieSecretLifetime) {
    RandomBytes(secret_.k);
    secret_born_ = now;
  }
  uint8_t buf[18];
  std::size_t n = 0;
  if (src.addr.is_v4()) {
    const auto b = src.addr.to_v4().to_bytes();
    std::memcpy(buf, b.data(), 4);
    n = 4;
  } else {
    const auto b = src.addr.to_v6().to_bytes();
    std::memcpy(buf, b.data(), 16);
    n = 16;
  }
  buf[n++] = static_cast<uint8_t>(src.port >> 8);
  buf[n++] = static_cast<uint8_t>(src.port);
  return KeyedMac(secret_.k, std::span<const uint8_t>(buf, n));
}

bool CookieChecker::CheckMac2(std::span<const uint8_t> msg, const AddrPort& src, Time now) {
  const Mac cookie = CookieFor(src, now);
  const std::size_t off = msg.size() - 16;
  const Mac mac = KeyedMac(cookie, upto(msg, off));
  return ConstantTimeEqual(mac, msg.subspan(off, 16));
}

void CookieChecker::CreateReply(std::span<const uint8_t> msg, uint32_t receiver, const AddrPort& src, Time now,
                                uint8_t* out) {
  using namespace cookie_reply;
  StoreType(out, MessageType::CookieReply);
  Store32(out + kReceiver, receiver);
  RandomBytes(std::span<uint8_t>(out + kNonce, 24));
  const Mac cookie = CookieFor(src, now);
  XAeadSeal(cookie_key_, out + kNonce, cookie, msg.subspan(msg.size() - 32, 16), out + kCookie);
}

void CookieGenerator::SetKeys(const Key& mac1_key, const Key& cookie_key) {
  mac1_key_ = mac1_key;
  cookie_key_ = cookie_key;
  sent_mac1_ = false;
  cookie_at_.reset();
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg, Time now) {
  const std::size_t mac1 = msg.size() - 32, mac2 = msg.size() - 16;
  last_mac1_ = KeyedMac(mac1_key_, std::span<const uint8_t>(msg.data(), mac1));
  std::memcpy(msg.data() + mac1, last_mac1_.data(), 16);
  sent_mac1_ = true;
  if (HasCookie(now)) {
    const Mac m = KeyedMac(cookie_, std::span<const uint8_t>(msg.data(), mac2));
    std::memcpy(msg.data() + mac2, m.data(), 16);
  } else {
    std::memset(msg.data() + mac2, 0, 16);
  }
}

bool CookieGenerator::ConsumeReply(std::span<const uint8_t> reply, Time now) {
  using namespace cookie_reply;
  if (!sent_mac1_ || reply.size() != kSize) return false;
  Mac cookie;
  if (!XAeadOpen(cookie_key_, reply.data() + kNonce, reply.subspan(kCookie, 32), last_mac1_, cookie.data())) {
    return false;
  }
  cookie_ = cookie;
  cookie_at_ = now;
  // One reply per message we sent: a second copy must not refresh the cookie.
  sent_mac1_ = false;
  return true;
}

bool CookieGenerator::HasCookie(Time now) const { return cookie_at_ && now - *cookie_at_ < kCookieLifetime; }

}  // namespace copse::wireguard
