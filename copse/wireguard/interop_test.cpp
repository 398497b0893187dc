// Interoperation with an independent WireGuard: Debian's wireguard-go with
// the kernel's IP stack behind its TUN device (see testing/interop_fixture.hpp).
#include "copse/wireguard/testing/interop_fixture.hpp"

namespace copse::wireguard::interop {
namespace {

TEST_F(Interop, WeInitiateAndPacketsFlowBothWays) {
  ASSERT_TRUE(iface_->Up());
  StartPeer(false);
  const uint16_t port = PeerPort();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(iface_->IpcSet("private_key=" + ToHex(our_priv_) + "\npublic_key=" +
                              ToHex(PublicFromPrivate(their_priv_)) + "\nallowed_ip=10.99.0.0/24\nendpoint=127.0.0.1:" +
                              std::to_string(port) + "\n"));
  // A mark on the running socket (root only) changes nothing for the traffic.
  ASSERT_TRUE(iface_->IpcSet("fwmark=42\n"));
  EXPECT_NE(iface_->IpcGet().find("fwmark=42\n"), std::string::npos);
  // A UDP echo server on the kernel's side of wireguard-go.
  const std::string py =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "s.bind(('10.99.0.2',9999))\n"
      "s.settimeout(30)\n"
      "d,a=s.recvfrom(2000)\n"
      "s.sendto(b'kernel-echo:'+d,a)\n"
      "print(d.decode(),a)\n";
  { std::ofstream("/tmp/" + wg_->name() + ".py") << py; }
  std::atomic<bool> py_done{false};
  std::string py_out;
  std::thread server([&] {
    py_out = Sh("python3 /tmp/" + wg_->name() + ".py").second;
    py_done = true;
  });
  std::this_thread::sleep_for(300ms);  // the server binds; a late bind only costs a resend below
  bool got = Eventually(
      [&] {
        Packet p = UdpPacket("hello-from-engine");
        iface_->SendPackets(std::span<Packet>(&p, 1));
        return Eventually([&] { return Received("kernel-echo:hello-from-engine"); }, 2s);
      },
      30s);
  server.join();
  unlink(("/tmp/" + wg_->name() + ".py").c_str());
  ASSERT_TRUE(got) << "python: " << py_out << "\nengine log: " << log_ << "\npeer: " << PeerDiag();
  EXPECT_NE(py_out.find("hello-from-engine ('10.99.0.1', 5555)"), std::string::npos) << py_out;

  const std::string get = iface_->IpcGet();
  EXPECT_EQ(get.find("last_handshake_time_sec=0\n"), std::string::npos) << get;
  EXPECT_EQ(get.find("rx_bytes=0\n"), std::string::npos) << get;
  auto [ok, hs] = Sh("wg show " + wg_->name() + " latest-handshakes");
  EXPECT_TRUE(ok);
  EXPECT_EQ(hs.find("\t0\n"), std::string::npos) << hs;
}

TEST_F(Interop, PeerInitiatesAndOurEchoAnswers) {
  echo = true;
  ASSERT_TRUE(iface_->IpcSet("private_key=" + ToHex(our_priv_) + "\npublic_key=" +
                              ToHex(PublicFromPrivate(their_priv_)) + "\nallowed_ip=10.99.0.2/32\n"));
  ASSERT_TRUE(iface_->Up());
  ASSERT_NE(iface_->ListenPort(), 0);
  StartPeer(true);
  // The kernel sends UDP into the tunnel; our echo must come back to it.
  const std::string py =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "s.bind(('10.99.0.2',0))\n"
      "s.settimeout(1)\n"
      "for i in range(30):\n"
      "  s.sendto(b'ping-%d'%i,('10.99.0.1',7777))\n"
      "  try:\n"
      "    d,a=s.recvfrom(2000); print('echo',d.decode(),a); sys.exit(0)\n"
      "  except socket.timeout: pass\n"
      "sys.exit(1)\n";
  { std::ofstream("/tmp/" + wg_->name() + ".py") << py; }
  auto [ok, out] = Sh("python3 /tmp/" + wg_->name() + ".py");
  unlink(("/tmp/" + wg_->name() + ".py").c_str());
  ASSERT_TRUE(ok) << out << "\nengine log: " << log_ << "\npeer: " << PeerDiag();
  EXPECT_NE(out.find("('10.99.0.1', 7777)"), std::string::npos) << out;
  EXPECT_EQ(iface_->IpcGet().find("last_handshake_time_sec=0\n"), std::string::npos);
  EXPECT_NE(iface_->IpcGet().find("endpoint=127.0.0.1:" + std::to_string(PeerPort())), std::string::npos)
      << "the endpoint is learnt from the peer's handshake";
}

TEST_F(Interop, PersistentKeepaliveAloneBringsTheTunnelUp) {
  ASSERT_TRUE(iface_->Up());
  StartPeer(false);
  const uint16_t port = PeerPort();
  ASSERT_TRUE(iface_->IpcSet("private_key=" + ToHex(our_priv_) + "\npublic_key=" +
                              ToHex(PublicFromPrivate(their_priv_)) + "\nallowed_ip=10.99.0.2/32\nendpoint=127.0.0.1:" +
                              std::to_string(port) + "\npersistent_keepalive_interval=25\n"));
  // No traffic at all: the keepalive sent on the set makes the handshake,
  // and wireguard-go learns our endpoint from it.
  bool up = Eventually(
      [&] {
        auto [ok, out] = Sh("wg show " + wg_->name() + " endpoints");
        return ok && out.find("127.0.0.1:" + std::to_string(iface_->ListenPort())) != std::string::npos;
      },
      20s);
  ASSERT_TRUE(up) << PeerDiag();
  // wireguard-go learns our endpoint from the initiation; our side counts
  // the handshake only once its response is in.
  EXPECT_TRUE(Eventually([&] { return iface_->IpcGet().find("last_handshake_time_sec=0\n") == std::string::npos; }, 20s))
      << PeerDiag();
}

}  // namespace
}  // namespace copse::wireguard::interop
