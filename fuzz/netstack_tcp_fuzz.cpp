// TCP segments straight into the layer (past the IP checksum, so nearly
// every input reaches TCP), interleaved with the application's reads,
// writes and closes and with time moving on. One connection is dialled,
// a listener is open (answering with SYN cookies past its first half-open
// connection), and most segments are aimed at their ports. Nothing
// may crash, leak or read out of bounds.
//
// Input: records of [op, len_hi, len_lo, advance]; ops 0-3 feed len bytes as
// a segment, 4 reads, 5 writes len bytes, 6 closes (or half-closes), 7 runs
// the timers and accepts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "copse/netstack/core.hpp"
#include "copse/netstack/tcp_layer.hpp"

using namespace copse;
using namespace copse::netstack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto local = asio::ip::make_address("10.0.0.2");
  auto peer = asio::ip::make_address("10.0.0.1");
  // One half-open connection per source: past it, SYNs get cookies and
  // ACKs are checked as cookies.
  TcpConfig cfg;
  cfg.syn_backlog_per_source = 1;
  Core core({local, 1280, [&](std::span<Packet>) {}, {}, cfg});
  auto l = core.tcp().Listen(80);
  Time now = Time(std::chrono::hours(1));
  auto c = core.tcp().Connect(AddrPort{peer, 5000}, now, 6000);
  std::vector<std::shared_ptr<TcpConn>> conns{*c};
  size_t i = 0;
  uint8_t buf[3000];
  while (i + 4 <= size) {
    uint8_t op = data[i];
    size_t len = (size_t(data[i + 1]) << 8 | data[i + 2]) % 1600;
    now += std::chrono::milliseconds(data[i + 3]) * 7;
    i += 4;
    len = std::min(len, size - i);
    switch (op % 8) {
      case 0:
      case 1:
      case 2:
      case 3: {
        Packet pkt = NewPacket();
        pkt->set(kTransportOffset, len);
        std::memcpy(pkt->data(), data + i, len);
        // Point most segments at our endpoints so they reach deep code.
        if (len >= 4 && (op & 0x10)) {
          const uint8_t ports[4] = {5000 >> 8, 5000 & 0xff, 6000 >> 8, 6000 & 0xff};
          std::memcpy(pkt->data(), ports, 4);
        } else if (len >= 4 && (op & 0x20)) {
          pkt->data()[2] = 0;
          pkt->data()[3] = 80;
        }
        core.tcp().OnSegment(peer, local, std::move(pkt), now);
        i += len;
        break;
      }
      case 4:
        for (auto& x : conns) x->Read(std::span(buf, len % sizeof buf), now);
        break;
      case 5:
        for (auto& x : conns) x->Write(std::span(data + i, len), now);
        i += len;
        break;
      case 6:
        for (auto& x : conns) {
          if (op & 0x40) {
            x->Close(now);
          } else {
            x->CloseWrite(now);
          }
        }
        break;
      case 7:
        core.OnTimers(now);
        if (auto a = (*l)->Accept()) conns.push_back(a);
        break;
    }
    core.OnTimers(now);
  }
  core.Close();
  return 0;
}
