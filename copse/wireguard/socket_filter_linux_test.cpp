// The junk filter on a real socket: what the kernel lets through to the
// receive thread, from an endpoint of a peer and from elsewhere, over IPv4
// and IPv6, and that removing the filter lets everything through.
#include "copse/wireguard/socket_filter_linux.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "copse/wireguard/messages.hpp"
#include "copse/wireguard/udp_transport_linux.hpp"

namespace copse::wireguard {
namespace {

constexpr uint32_t kSession = 0x11223344, kHandshake = 0xdeadbeef;

// One datagram: a first word, then an index at `at` (if any); each case has
// its own size, which names it at the receiver.
struct Case {
  const char* name;
  std::size_t size;
  uint32_t word;
  std::size_t at;
  uint32_t index;
  bool kept;
};

std::vector<uint8_t> Build(const Case& c) {
  std::vector<uint8_t> b(c.size, 0xa5);
  if (c.size >= 4) Store32(b.data(), c.word);
  if (c.at != 0 && c.at + 4 <= c.size) Store32(b.data() + c.at, c.index);
  return b;
}

// A socket on the loopback address of one family, sending to `port` there.
struct Sender {
  asio::io_context io;
  asio::ip::udp::socket s;
  asio::ip::udp::endpoint to;
  Sender(const char* loopback, uint16_t port)
      : s(io, asio::ip::udp::endpoint(asio::ip::make_address(loopback), 0)),
        to(asio::ip::make_address(loopback), port) {}
  AddrPort Local() const { return {s.local_endpoint().address(), s.local_endpoint().port()}; }
  void Send(const std::vector<uint8_t>& b) { ASSERT_EQ(s.send_to(asio::buffer(b), to), b.size()); }
};

// The sizes that arrive before a final initiation of `marker` bytes does.
std::set<std::size_t> Arrived(int fd, std::size_t marker) {
  std::set<std::size_t> got;
  std::vector<uint8_t> b(PacketBuf::capacity() + 64);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) {
      ADD_FAILURE() << "the marker never arrived";
      return got;
    }
    const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    if (n < 0 || std::size_t(n) == marker) return got;
    got.insert(std::size_t(n));
  }
}

TEST(JunkFilter, DropsWhatNamesNoIndexOfOursAndKeepsTheRest) {
  const uint32_t init = 1, resp = 2, cookie = 3, data = 4;
  const std::size_t big = PacketBuf::capacity() + 1;
  const Case cases[] = {
      {"empty", 0, 0, 0, 0, false},
      {"shorter than a type", 3, 0, 0, 0, false},
      {"no such type", 20, 5, 0, 0, false},
      {"reserved byte set", 21, init | 1u << 16, 0, 0, false},
      {"initiation", initiation::kSize, init, 0, 0, true},
      {"initiation of another size (the engine's call)", 100, init, 0, 0, true},
      {"response to a handshake of ours", response::kSize, resp, response::kReceiver, kHandshake, true},
      {"response to none", response::kSize + 1, resp, response::kReceiver, 7, false},
      {"response cut short of its receiver", 10, resp, 0, 0, false},
      {"cookie reply to a handshake of ours", cookie_reply::kSize, cookie, cookie_reply::kReceiver, kHandshake, true},
      {"cookie reply to none", cookie_reply::kSize + 1, cookie, cookie_reply::kReceiver, 9, false},
      {"data for a session", 96, data, data::kReceiver, kSession, true},
      {"data for none", 97, data, data::kReceiver, 0x44332211, false},
      {"data with the index where a response has it", 98, data, response::kReceiver, kSession, false},
      {"longer than a packet buffer (a coalesced run)", big, data, data::kReceiver, 1, true},
  };
  auto t = UdpTransport::Open(0, 0);
  ASSERT_TRUE(t) << t.error().message();
  const uint32_t ours[] = {kSession, kHandshake};
  std::vector<uint8_t> marker(initiation::kSize + 1, 0);
  Store32(marker.data(), init);
  for (const char* loopback : {"127.0.0.1", "::1"}) {
    Sender s(loopback, (*t)->Port());
    const AddrPort elsewhere[] = {{asio::ip::make_address("127.0.0.1"), uint16_t(s.Local().port + 1)},
                                  {asio::ip::make_address("::1"), uint16_t(s.Local().port + 1)},
                                  {asio::ip::make_address("127.0.0.2"), s.Local().port}};
    const AddrPort mine[] = {elsewhere[0], s.Local()};
    enum Phase { kFiltered, kFromAPeer, kUnfiltered };
    for (Phase phase : {kFiltered, kFromAPeer, kUnfiltered}) {
      auto r = phase == kFiltered    ? (*t)->SetAdmitted(ours, elsewhere)
               : phase == kFromAPeer ? (*t)->SetAdmitted(ours, mine)
                                     : (*t)->AdmitAll();
      ASSERT_TRUE(r) << r.error().message();
      for (const Case& c : cases) s.Send(Build(c));
      s.Send(marker);
      const auto got = Arrived((*t)->native().fd, marker.size());
      for (const Case& c : cases) {
        // Shorter than a first word is never a message, whoever sent it.
        const bool kept = c.kept || phase == kUnfiltered || (phase == kFromAPeer && c.size >= 4);
        EXPECT_EQ(got.count(c.size) == 1, kept) << loopback << ": " << c.name << ", phase " << phase;
      }
    }
  }
}

TEST(JunkFilter, TooManyIndicesForOneProgramMeansNone) {
  std::vector<uint32_t> many(BPF_MAXINSNS / 2);
  EXPECT_TRUE(JunkFilter(many, {}).empty());
  many.resize(BPF_MAXINSNS / 2 - 32);
  EXPECT_FALSE(JunkFilter(many, {}).empty());
}

}  // namespace
}  // namespace copse::wireguard
