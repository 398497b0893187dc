#include "copse/wireguard/udp_transport_linux.hpp"

#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <netinet/udp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "copse/wireguard/socket_filter_linux.hpp"

namespace copse::wireguard {
namespace {

void ToSockaddr(const AddrPort& a, sockaddr_in6& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(a.port);
  asio::ip::address_v6 v6 =
      a.addr.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.addr.to_v4()) : a.addr.to_v6();
  const auto b = v6.to_bytes();
  std::memcpy(&sa.sin6_addr, b.data(), 16);
  if (a.addr.is_v6()) sa.sin6_scope_id = a.addr.to_v6().scope_id();
}

AddrPort FromSockaddr(const sockaddr_in6& sa) {
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &sa.sin6_addr, 16);
  asio::ip::address_v6 v6(b, sa.sin6_scope_id);
  AddrPort out;
  out.port = ntohs(sa.sin6_port);
  if (v6.is_v4_mapped()) {
    out.addr = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  } else {
    out.addr = v6;
  }
  return out;
}

// Replaces the socket's filter program atomically; an empty one removes it.
Result<void> SetFilter(int fd, std::span<const sock_filter> program) {
  int r = 0;
  if (program.empty()) {
    const int unused = 0;
    r = setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused);
    if (r != 0 && errno == ENOENT) r = 0;  // had none
  } else {
    sock_fprog prog{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
    r = setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
  }
  if (r != 0) return Fail(fmt::format("socket filter: {}", std::strerror(errno)));
  return {};
}

}  // namespace

UdpTransport::UdpTransport(std::unique_ptr<Native> native) : native_(std::move(native)) {}

UdpTransport::~UdpTransport() = default;

UdpTransport::Native::~Native() { ::close(fd); }

Result<std::unique_ptr<UdpTransport>> UdpTransport::Open(uint16_t port, uint32_t fwmark) {
  // A plain descriptor, never registered with an event loop: its receive
  // thread blocks on it, and a registration would wake the loop's reactor
  // for every datagram that arrives.
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fmt::format("open udp socket: {}", std::strerror(errno)));
  std::unique_ptr<UdpTransport> t(new UdpTransport(std::make_unique<Native>(fd)));
  const int off = 0;
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return Fail(fmt::format("udp socket dual-stack: {}", std::strerror(errno)));
  }
  // Room for bursts between two receive passes.
  const int room = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  if (fwmark != 0) {
    if (auto r = t->SetMark(fwmark); !r) return Fail(r.error());
  }
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_any;
  sa.sin6_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Fail(fmt::format("listen on udp port {}: {}", port, std::strerror(errno)));
  }
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return Fail(fmt::format("udp socket address: {}", std::strerror(errno)));
  }
  t->port_ = ntohs(sa.sin6_port);
  // Left blocking for the receive thread's waits; sends and polling
  // receives say MSG_DONTWAIT.
  // Receive coalescing: a run of datagrams of one flow comes up as one
  // message (one pass through the socket layer), cut up again in Receive.
  const int on = 1;
  if (setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0) {
    t->native_->gro = std::make_unique<Native::Coalesced>();
    t->native_->gro->spill = std::make_unique_for_overwrite<uint8_t[]>(kBatch * Native::kSpillSize);
  }
  return t;
}

Result<void> UdpTransport::SetMark(uint32_t fwmark) {
  const int mark = static_cast<int>(fwmark);
  if (setsockopt(native_->fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return Fail(fmt::format("set fwmark: {}", std::strerror(errno)));
  }
  return {};
}

Result<void> UdpTransport::SetAdmitted(std::span<const uint32_t> indices, std::span<const AddrPort> endpoints) {
  return SetFilter(native_->fd, JunkFilter(indices, endpoints));
}

Result<void> UdpTransport::AdmitAll() { return SetFilter(native_->fd, {}); }

void UdpTransport::ShutdownReceive() { ::shutdown(native_->fd, SHUT_RD); }

bool UdpTransport::ReceiveFailurePasses() {
  return errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH;
}

namespace {

std::size_t ReceiveCoalesced(UdpTransport::Native& t, std::span<Packet> bufs, std::span<AddrPort> from, int flags) {
  constexpr std::size_t kBatch = UdpTransport::kBatch, kSpillSize = UdpTransport::Native::kSpillSize;
  const std::size_t cap = std::min({bufs.size(), from.size(), kBatch});
  UdpTransport::Native::Coalesced& g = *t.gro;
  if (g.pending.empty()) {
    // Each message lands in its own packet buffer, as without coalescing;
    // only a coalesced run spills over into its spill area (touched only
    // then, so an idle or uncoalesced socket costs no memory for it).
    mmsghdr msgs[kBatch];
    iovec iov[kBatch][2];
    sockaddr_in6 addrs[kBatch];
    alignas(cmsghdr) char ctrl[kBatch][CMSG_SPACE(sizeof(int))];
    for (std::size_t i = 0; i < cap; ++i) {
      if (!bufs[i]) bufs[i] = NewPacket();
      iov[i][0] = {bufs[i]->storage(), PacketBuf::capacity()};
      iov[i][1] = {g.spill.get() + i * kSpillSize, kSpillSize};
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
      msgs[i].msg_hdr.msg_iov = iov[i];
      msgs[i].msg_hdr.msg_iovlen = 2;
      msgs[i].msg_hdr.msg_control = ctrl[i];
      msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
    }
    const int got = recvmmsg(t.fd, msgs, static_cast<unsigned>(cap), flags, nullptr);
    if (got <= 0) return 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      const AddrPort src = FromSockaddr(addrs[i]);
      const bool truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
      const std::size_t len = truncated ? 0 : msgs[i].msg_len;
      std::size_t seg = len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0) seg = std::min(len, static_cast<std::size_t>(size));
        }
      }
      // A datagram too big for a packet buffer cannot be a valid message:
      // it becomes an empty one, as a truncated one does.
      const auto keep = [](std::size_t k) { return k <= PacketBuf::capacity() ? k : 0; };
      Packet first = std::move(bufs[i]);
      const uint8_t* head = first->storage();
      const uint8_t* spill = g.spill.get() + i * kSpillSize;
      // The rest of a coalesced run, copied out before the first datagram's
      // buffer (which holds the run's first bytes) is handed on.
      for (std::size_t off = seg; off < len; off += seg) {
        const std::size_t k = std::min(seg, len - off), n = keep(k);
        Packet p = NewPacket();
        const std::size_t in_head = off < PacketBuf::capacity() ? std::min(n, PacketBuf::capacity() - off) : 0;
        std::memcpy(p->storage(), head + off, in_head);
        if (n > in_head) std::memcpy(p->storage() + in_head, spill + (off + in_head - PacketBuf::capacity()), n - in_head);
        p->set(0, n);
        g.cut.push_back({std::move(p), src});
      }
      first->set(0, keep(seg));
      g.cut.insert(g.cut.end() - static_cast<std::ptrdiff_t>(seg < len ? (len - 1) / seg : 0), {std::move(first), src});
    }
    std::swap(g.cut, g.pending);
    g.cut.clear();
    g.next = 0;
  }
  std::size_t n = 0;
  for (; n < cap && g.next < g.pending.size(); ++n, ++g.next) {
    bufs[n] = std::move(g.pending[g.next].pkt);
    from[n] = g.pending[g.next].to;
  }
  if (g.next == g.pending.size()) {
    g.pending.clear();
    g.next = 0;
  }
  return n;
}

}  // namespace

std::size_t UdpTransport::Receive(std::span<Packet> bufs, std::span<AddrPort> from, bool wait) {
  // MSG_WAITFORONE: block for the first datagram, then take what is there.
  const int flags = wait ? MSG_WAITFORONE : MSG_DONTWAIT;
  Native& t = *native_;
  if (t.gro) return ReceiveCoalesced(t, bufs, from, flags);
  const std::size_t n = std::min({bufs.size(), from.size(), kBatch});
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_in6 addrs[kBatch];
  for (std::size_t i = 0; i < n; ++i) {
    if (!bufs[i]) bufs[i] = NewPacket();
    iov[i] = {bufs[i]->storage(), PacketBuf::capacity()};
    std::memset(&msgs[i], 0, sizeof msgs[i]);
    msgs[i].msg_hdr.msg_name = &addrs[i];
    msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const int got = recvmmsg(t.fd, msgs, static_cast<unsigned>(n), flags, nullptr);
  if (got <= 0) return 0;
  for (int i = 0; i < got; ++i) {
    // A truncated datagram cannot be a valid message; it becomes an empty one.
    const bool truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    bufs[i]->set(0, truncated ? 0 : msgs[i].msg_len);
    from[i] = FromSockaddr(addrs[i]);
  }
  return static_cast<std::size_t>(got);
}

namespace {

// A run of datagrams sent as one message with UDP segmentation offload:
// same destination, same size (the last may be shorter); the kernel cuts
// it up again, so the peer sees the same datagrams. One pass through the
// socket layer for the run instead of one per datagram.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxGsoBytes = 65000;

bool SameDest(const AddrPort& a, const AddrPort& b) { return a.port == b.port && a.addr == b.addr; }

}  // namespace

std::size_t UdpTransport::Send(std::span<Datagram> out) {
  Native& t = *native_;
  std::size_t failed = 0;
  mmsghdr msgs[kBatch];
  sockaddr_in6 addrs[kBatch];
  std::size_t counts[kBatch];  // datagrams in each message
  alignas(cmsghdr) char ctrl[kBatch][CMSG_SPACE(sizeof(uint16_t))];
  iovec iov[kBatch * kMaxSegments];
  while (!out.empty()) {
    const bool gso = t.gso.load(std::memory_order_relaxed);
    std::size_t nmsg = 0, used = 0, niov = 0;
    while (nmsg < kBatch && used < out.size()) {
      const std::size_t first = used;
      const std::size_t seg = out[first].pkt->size();
      std::size_t k = 1, bytes = seg;
      if (gso && seg > 0) {
        while (first + k < out.size() && k < kMaxSegments && SameDest(out[first + k].to, out[first].to)) {
          const std::size_t sz = out[first + k].pkt->size();
          if (sz == 0 || sz > seg || bytes + sz > kMaxGsoBytes) break;
          bytes += sz;
          ++k;
          if (sz < seg) break;  // only the last segment may be shorter
        }
      }
      mmsghdr& m = msgs[nmsg];
      std::memset(&m, 0, sizeof m);
      ToSockaddr(out[first].to, addrs[nmsg]);
      m.msg_hdr.msg_name = &addrs[nmsg];
      m.msg_hdr.msg_namelen = sizeof addrs[nmsg];
      m.msg_hdr.msg_iov = &iov[niov];
      m.msg_hdr.msg_iovlen = k;
      for (std::size_t j = 0; j < k; ++j) iov[niov++] = {out[first + j].pkt->data(), out[first + j].pkt->size()};
      if (k > 1) {
        m.msg_hdr.msg_control = ctrl[nmsg];
        m.msg_hdr.msg_controllen = sizeof ctrl[nmsg];
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t size = static_cast<uint16_t>(seg);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
      }
      counts[nmsg++] = k;
      used += k;
    }
    std::size_t done = 0;
    while (done < nmsg) {
      const int sent = sendmmsg(t.fd, msgs + done, static_cast<unsigned>(nmsg - done), MSG_DONTWAIT);
      if (sent > 0) {
        done += static_cast<std::size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && counts[done] > 1 && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT)) {
        // No segmentation offload on this route or kernel: plain datagrams
        // from here on, starting again with this run.
        t.gso.store(false, std::memory_order_relaxed);
        break;
      }
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        // One bad destination (unreachable, refused): skip just that message.
        failed += counts[done];
        ++done;
        continue;
      }
      for (std::size_t j = done; j < nmsg; ++j) failed += counts[j];
      done = nmsg;
    }
    std::size_t consumed = 0;
    for (std::size_t j = 0; j < done; ++j) consumed += counts[j];
    out = out.subspan(consumed);
  }
  return failed;
}

}  // namespace copse::wireguard
