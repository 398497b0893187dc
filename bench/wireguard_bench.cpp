// Figures for the WireGuard engine, one core:
//  - raw ChaCha20-Poly1305 seal+open of 1280-byte packets, libsodium and OpenSSL;
//  - the engine's whole per-packet path (route, pad, seal, header, then on the
//    other engine: index lookup, replay check, open, source check) for the
//    same packets, and its ratio to the raw rate of the library it uses;
//  - complete handshakes per second (both sides' work, macs included).
#include <openssl/evp.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <thread>
#include <vector>

#include "copse/netstack/testing/ip_builder.hpp"
#include "copse/wireguard/cookie.hpp"
#include "copse/wireguard/interface.hpp"
#include "copse/wireguard/engine.hpp"
#include "copse/wireguard/handshake.hpp"
#include "copse/wireguard/messages.hpp"

// Counts heap allocations, to show the per-packet path makes none.
static std::atomic<uint64_t> g_allocs{0};
extern "C" void* __libc_malloc(size_t);  // NOLINT(readability-identifier-naming): glibc's own
extern "C" void* malloc(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}

using namespace copse;
using namespace copse::wireguard;
namespace nt = copse::netstack::testing;
using BenchClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kLen = 1280;
double g_seconds = 2.0;
double g_engine_allocs_per_packet = -1;

// A kLen-byte UDP packet from 10.0.0.1 to 10.0.0.2, the peers' addresses:
// pooled, so making one allocates nothing.
Packet UdpPacket() {
  static const nt::Bytes kBytes = nt::Ipv4(asio::ip::make_address("10.0.0.1"), asio::ip::make_address("10.0.0.2"),
                                           17, nt::Bytes(kLen - 20));
  return nt::ToPacket(kBytes);
}

// Runs fn in rounds until g_seconds pass; returns calls per second.
double Rate(const std::function<void()>& fn) {
  for (int i = 0; i < 1000; ++i) fn();  // warm up
  std::size_t n = 0;
  const auto start = BenchClock::now();
  const auto end = start + std::chrono::duration<double>(g_seconds);
  auto now = start;
  while (now < end) {
    for (int i = 0; i < 256; ++i) fn();
    n += 256;
    now = BenchClock::now();
  }
  return double(n) / std::chrono::duration<double>(now - start).count();
}

double SodiumRate() {
  static uint8_t buf[kLen + 16];
  uint8_t key[32], nonce[12] = {};
  randombytes_buf(key, sizeof key);
  std::memset(buf, 0x5a, sizeof buf);
  uint64_t ctr = 0;
  return Rate([&] {
    std::memcpy(nonce + 4, &ctr, 8);
    ++ctr;
    crypto_aead_chacha20poly1305_ietf_encrypt(buf, nullptr, buf, kLen, nullptr, 0, nullptr, nonce, key);
    if (crypto_aead_chacha20poly1305_ietf_decrypt(buf, nullptr, nullptr, buf, kLen + 16, nullptr, 0, nonce,
                                                  key) != 0) {
      std::abort();
    }
  });
}

double OpensslRate() {
  static uint8_t buf[kLen + 16];
  Key key;
  RandomBytes(key);
  DataCipher c;
  c.SetKey(key);
  std::memset(buf, 0x5a, sizeof buf);
  uint64_t ctr = 0;
  return Rate([&] {
    c.Seal(ctr, buf, kLen);
    if (!c.Open(ctr, buf, kLen + 16)) std::abort();
    ++ctr;
  });
}

// The library's streaming ceiling: update calls only, no nonce, no tag (what
// `openssl speed -evp chacha20-poly1305` measures); no packet path can reach it.
double OpensslStreamRate() {
  static uint8_t buf[kLen + 16];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t key[32] = {1}, iv[12] = {};
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, iv);
  const double r = Rate([&] {
    int outl = 0;
    EVP_EncryptUpdate(ctx, buf, &outl, buf, kLen);
  });
  EVP_CIPHER_CTX_free(ctx);
  return r / 2;  // per seal+open pair
}

struct Side {
  Engine engine;
  EngineOutput out;
  Key priv;
  Key pub;
  AddrPort addr;
};

double EngineRate() {
  Side a{Engine(EngineOptions{}), {}, {}, {}, {asio::ip::make_address("192.0.2.1"), 1}};
  Side b{Engine(EngineOptions{}), {}, {}, {}, {asio::ip::make_address("192.0.2.2"), 2}};
  GeneratePrivate(a.priv);
  GeneratePrivate(b.priv);
  a.pub = PublicFromPrivate(a.priv);
  b.pub = PublicFromPrivate(b.priv);
  const Time now = BenchClock::now();
  auto set = [&](Side& s, const Side& o, const char* allowed) {
    auto r = s.engine.Set("private_key=" + ToHex(s.priv) + "\npublic_key=" + ToHex(o.pub) + "\nallowed_ip=" +
                              allowed + "\nendpoint=" + (o.addr.addr.to_string() + ":" + std::to_string(o.addr.port)) +
                              "\n",
                          now, s.out);
    if (!r) std::abort();
    s.engine.Up(now, s.out);
  };
  set(a, b, "10.0.0.2/32");
  set(b, a, "10.0.0.1/32");

  // Handshake first, by sending one packet and carrying messages across.
  a.engine.OnPacket(UdpPacket(), now, a.out);
  for (int i = 0; i < 10; ++i) {
    for (auto* s : {&a, &b}) {
      Side& o = s == &a ? b : a;
      auto sends = std::move(s->out.send);
      s->out.send.clear();
      for (auto& d : sends) o.engine.OnDatagram(std::move(d.pkt), s->addr, now, o.out);
      s->out.deliver.clear();
    }
  }
  if (a.engine.Stats().handshakes_completed != 1) std::abort();

  Packet p = UdpPacket();
  // Warm, then count allocations over a fixed number of packets.
  auto one = [&] {
    a.engine.OnPacket(std::move(p), now, a.out);
    b.engine.OnDatagram(std::move(a.out.send.back().pkt), a.addr, now, b.out);
    a.out.send.clear();
    if (b.out.deliver.size() != 1) std::abort();
    p = std::move(b.out.deliver.back());
    b.out.deliver.clear();
  };
  for (int i = 0; i < 1000; ++i) one();
  const uint64_t before = g_allocs.load();
  for (int i = 0; i < 100000; ++i) one();
  g_engine_allocs_per_packet = double(g_allocs.load() - before) / 100000;
  return Rate([&] {
    a.engine.OnPacket(std::move(p), now, a.out);
    b.engine.OnDatagram(std::move(a.out.send.back().pkt), a.addr, now, b.out);
    a.out.send.clear();
    if (b.out.deliver.size() != 1) std::abort();
    p = std::move(b.out.deliver.back());
    b.out.deliver.clear();
  });
}

double HandshakeRate() {
  Identity ia, ib;
  Key ka, kb;
  GeneratePrivate(ka);
  GeneratePrivate(kb);
  ia.Set(ka);
  ib.Set(kb);
  PeerKeys a_sees_b, b_sees_a;
  a_sees_b.Set(ib.pub);
  a_sees_b.Recompute(ia);
  b_sees_a.Set(ia.pub);
  b_sees_a.Recompute(ib);
  CookieChecker check_a, check_b;
  check_a.SetKeys(ia.mac1_key, ia.cookie_key);
  check_b.SetKeys(ib.mac1_key, ib.cookie_key);
  CookieGenerator gen_a, gen_b;
  gen_a.SetKeys(a_sees_b.mac1_key, a_sees_b.cookie_key);
  gen_b.SetKeys(b_sees_a.mac1_key, b_sees_a.cookie_key);
  const Time now = BenchClock::now();
  uint8_t init[initiation::kSize], resp[response::kSize];
  return Rate([&] {
    HandshakeState sa;
    if (!CreateInitiation(ia, a_sees_b, sa, 1, Timestamp(std::chrono::system_clock::now()), init)) std::abort();
    gen_a.AddMacs(init, now);
    if (!check_b.CheckMac1(init)) std::abort();
    auto c = ConsumeInitiation(ib, init, [&](const Key&) { return &b_sees_a; });
    if (!c) std::abort();
    if (!CreateResponse(b_sees_a, c->st, 2, resp)) std::abort();
    gen_b.AddMacs(resp, now);
    if (!check_a.CheckMac1(resp)) std::abort();
    if (!ConsumeResponse(ia, a_sees_b, sa, resp)) std::abort();
    auto k1 = DeriveSessionKeys(sa, true);
    auto k2 = DeriveSessionKeys(c->st, false);
    if (!ConstantTimeEqual(k1.send.k, k2.recv.k)) std::abort();
  });
}

// Two devices over loopback UDP (socket calls and all): one thread sends
// batches of 1280-byte packets from a to b as fast as it can; the figure is
// what b delivers.
struct Loopback {
  double delivered_pps = 0;
  double offered_pps = 0;
  double allocs_per_packet = 0;  // whole process: both devices, both directions
};
Loopback LoopbackRate() {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  Key ka, kb;
  GeneratePrivate(ka);
  GeneratePrivate(kb);
  auto a = *Interface::Create(io.get_executor(), nullptr);
  auto b = *Interface::Create(io.get_executor(), nullptr);
  std::atomic<uint64_t> got{0};
  b->SetInbound([&](std::span<Packet> pkts) { got += pkts.size(); });
  a->SetInbound([](std::span<Packet>) {});
  if (!a->IpcSet("private_key=" + ToHex(ka) + "\n") || !b->IpcSet("private_key=" + ToHex(kb) + "\n") || !a->Up() ||
      !b->Up()) {
    std::abort();
  }
  if (!a->IpcSet("public_key=" + ToHex(PublicFromPrivate(kb)) + "\nallowed_ip=10.0.0.2/32\nendpoint=127.0.0.1:" +
                 std::to_string(b->ListenPort()) + "\n") ||
      !b->IpcSet("public_key=" + ToHex(PublicFromPrivate(ka)) + "\nallowed_ip=10.0.0.1/32\n")) {
    std::abort();
  }
  // Handshake first.
  for (int i = 0; i < 200 && got == 0; ++i) {
    Packet p = UdpPacket();
    a->SendPackets(std::span<Packet>(&p, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  got = 0;
  std::vector<Packet> batch(32);
  uint64_t offered = 0;
  const uint64_t allocs_before = g_allocs.load();
  const auto start = BenchClock::now();
  const auto end = start + std::chrono::duration<double>(g_seconds);
  while (BenchClock::now() < end) {
    for (auto& p : batch) p = UdpPacket();
    a->SendPackets(batch);
    offered += batch.size();
  }
  const double secs = std::chrono::duration<double>(BenchClock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Loopback r{double(got.load()) / secs, double(offered) / secs,
             double(g_allocs.load() - allocs_before) / double(offered)};
  a->Close();
  b->Close();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_seconds = std::atof(argv[1]);
  if (sodium_init() < 0) return 1;
  const double sodium = SodiumRate();
  const double openssl = OpensslRate();
  const double stream = OpensslStreamRate();
  const double engine = EngineRate();
  const double hs = HandshakeRate();
  const Loopback lo = LoopbackRate();
  auto gbit = [](double pps) { return pps * kLen * 8 / 1e9; };
  std::printf("raw aead seal+open 1280 B, libsodium: %.0f pkt/s (%.2f Gbit/s)\n", sodium, gbit(sodium));
  std::printf("raw aead seal+open 1280 B, openssl:   %.0f pkt/s (%.2f Gbit/s)\n", openssl, gbit(openssl));
  std::printf("openssl streaming ceiling (update only, as seal+open pairs): %.0f pkt/s (%.2f Gbit/s)\n", stream,
              gbit(stream));
  std::printf("engine encrypt+decrypt 1280 B (openssl data path): %.0f pkt/s (%.2f Gbit/s)\n", engine,
              gbit(engine));
  std::printf("heap allocations per packet on the engine path: %.4f\n", g_engine_allocs_per_packet);
  std::printf("engine / raw aead of the same library: %.2f (goal >= 0.80)\n", engine / openssl);
  std::printf("engine / openssl streaming ceiling: %.2f\n", engine / stream);
  std::printf("handshakes per second (both sides, one core): %.0f\n", hs);
  std::printf("two devices over loopback UDP, 1280 B: offered %.0f pkt/s, delivered %.0f pkt/s (%.2f Gbit/s)\n",
              lo.offered_pps, lo.delivered_pps, gbit(lo.delivered_pps));
  std::printf("heap allocations per packet over loopback (whole process): %.4f\n", lo.allocs_per_packet);
  return 0;
}
