// The transport's batched send: runs of datagrams that leave as one
// segmented message must still arrive as the same datagrams, in order.
#include "copse/wireguard/udp_transport_linux.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace copse::wireguard {
namespace {

struct Receiver {
  int fd = -1;
  uint16_t port = 0;
  Receiver() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Receiver() { ::close(fd); }
  // The datagrams that arrive: waits for up to `expect` of them, then a
  // little longer for any beyond.
  std::vector<std::vector<uint8_t>> Drain(std::size_t expect) {
    std::vector<std::vector<uint8_t>> got;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, got.size() < expect ? 5000 : 200) <= 0) return got;
      std::vector<uint8_t> b(4096);
      const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
      if (n < 0) return got;
      b.resize(static_cast<std::size_t>(n));
      got.push_back(std::move(b));
    }
  }
};

std::vector<uint8_t> Payload(std::size_t i, std::size_t size) {
  std::vector<uint8_t> v(size);
  for (std::size_t j = 0; j < size; ++j) v[j] = static_cast<uint8_t>(i * 31 + j);
  return v;
}

TEST(UdpTransport, BatchedSendKeepsEveryDatagramAndItsOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::vector<int> dest;  // receiver per datagram; empty: all to the first
  };
  const std::vector<Case> cases = {
      {"equal sizes, more than one message holds", std::vector<std::size_t>(150, 1312), {}},
      {"a shorter one ends a run", {1000, 1000, 1000, 700, 1000, 1000}, {}},
      {"a longer one starts a new run", {500, 500, 1300, 1300, 1}, {}},
      {"empty datagrams", {0, 0, 800, 0, 800}, {}},
      {"destinations interleaved", {900, 900, 900, 900, 900, 900}, {0, 0, 1, 0, 1, 1}},
  };
  auto t = UdpTransport::Open(0, 0);
  ASSERT_TRUE(t) << t.error().message();
  for (const auto& c : cases) {
    Receiver rx[2];
    std::vector<Datagram> out;
    std::vector<std::vector<uint8_t>> want[2];
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const int d = c.dest.empty() ? 0 : c.dest[i];
      auto p = NewPacket();
      auto bytes = Payload(i, c.sizes[i]);
      p->set(0, bytes.size());
      std::copy(bytes.begin(), bytes.end(), p->data());
      out.push_back({std::move(p), AddrPort{asio::ip::make_address("127.0.0.1"), rx[d].port}});
      want[d].push_back(std::move(bytes));
    }
    EXPECT_EQ((*t)->Send(out), 0u) << c.name;
    for (int d = 0; d < 2; ++d) {
      auto got = rx[d].Drain(want[d].size());
      ASSERT_EQ(got.size(), want[d].size()) << c.name << ", receiver " << d;
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[d][i]) << c.name << ", datagram " << i;
    }
  }
}

// Coalesced receive: what a run sent as one message holds comes back as the
// datagrams that were sent, also when a batch has no room for all of them.
TEST(UdpTransport, ReceiveCutsCoalescedRunsBackIntoDatagrams) {
  auto tx = UdpTransport::Open(0, 0);
  auto rx = UdpTransport::Open(0, 0);
  ASSERT_TRUE(tx && rx);
  std::vector<std::size_t> sizes(150, 1312);
  sizes.insert(sizes.end(), {1312, 100, 1312, 1312, 0, 1312});
  std::vector<Datagram> out;
  std::vector<std::vector<uint8_t>> want;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto p = NewPacket();
    auto bytes = Payload(i, sizes[i]);
    p->set(0, bytes.size());
    std::copy(bytes.begin(), bytes.end(), p->data());
    out.push_back({std::move(p), AddrPort{asio::ip::make_address("127.0.0.1"), (*rx)->Port()}});
    want.push_back(std::move(bytes));
  }
  ASSERT_EQ((*tx)->Send(out), 0u);
  std::vector<std::vector<uint8_t>> got;
  std::array<Packet, UdpTransport::kBatch> bufs;
  std::array<AddrPort, UdpTransport::kBatch> from;
  for (int idle = 0; got.size() < want.size() && idle < 50;) {
    // Small batches as well as full ones.
    const std::size_t room = got.size() % 3 == 0 ? 7 : bufs.size();
    const std::size_t n = (*rx)->Receive(std::span(bufs).first(room), from);
    if (n == 0) {
      pollfd p{(*rx)->native().fd, POLLIN, 0};
      if (::poll(&p, 1, 100) == 0) ++idle;
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      got.emplace_back(bufs[i]->data(), bufs[i]->data() + bufs[i]->size());
      EXPECT_EQ(from[i].port, (*tx)->Port());
    }
  }
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "datagram " << i;
}

}  // namespace
}  // namespace copse::wireguard
