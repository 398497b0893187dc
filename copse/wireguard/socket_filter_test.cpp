// The junk filter on a real socket: what the kernel lets through to the
// receive thread, and that removing the filter lets everything through.
#include "copse/wireguard/socket_filter.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copse/wireguard/messages.hpp"
#include "copse/wireguard/udp_transport.hpp"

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

struct Sender {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ~Sender() { ::close(fd); }
  void Send(uint16_t port, const std::vector<uint8_t>& b) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ASSERT_EQ(::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(b.size()));
  }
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
  ASSERT_TRUE((*t)->SetFilter(JunkFilter(ours)));
  Sender s;
  const std::vector<uint8_t> marker(initiation::kSize + 1, 0);
  auto marked = marker;
  Store32(marked.data(), init);
  for (int phase = 0; phase < 2; ++phase) {
    for (const Case& c : cases) s.Send((*t)->Port(), Build(c));
    s.Send((*t)->Port(), marked);
    const auto got = Arrived((*t)->fd(), marked.size());
    for (const Case& c : cases) {
      // Without the filter everything arrives.
      EXPECT_EQ(got.count(c.size) == 1, c.kept || phase == 1) << c.name << (phase == 1 ? ", unfiltered" : "");
    }
    auto r = (*t)->SetFilter({});
    ASSERT_TRUE(r) << r.error().message();
  }
}

TEST(JunkFilter, TooManyIndicesForOneProgramMeansNone) {
  std::vector<uint32_t> many(BPF_MAXINSNS / 2);
  EXPECT_TRUE(JunkFilter(many).empty());
  many.resize(BPF_MAXINSNS / 2 - 16);
  EXPECT_FALSE(JunkFilter(many).empty());
}

}  // namespace
}  // namespace copse::wireguard
