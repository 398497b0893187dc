// Key rotation against wireguard-go in real time: the session we start must
// be replaced after the rekey time while traffic keeps flowing.
#include "copse/wireguard/testing/interop_fixture.hpp"

namespace copse::wireguard::interop {
namespace {

std::string field(const std::string& get, const std::string& key) {
  const auto at = get.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  const auto start = at + key.size() + 2;
  return get.substr(start, get.find('\n', start) - start);
}

TEST_F(Interop, SessionIsRekeyedWhileTrafficFlows) {
  echo = true;
  ASSERT_TRUE(iface_->Up());
  StartPeer(false);
  const uint16_t port = PeerPort();
  ASSERT_TRUE(iface_->IpcSet("private_key=" + ToHex(our_priv_) + "\npublic_key=" +
                              ToHex(PublicFromPrivate(their_priv_)) + "\nallowed_ip=10.99.0.2/32\nendpoint=127.0.0.1:" +
                              std::to_string(port) + "\npersistent_keepalive_interval=25\n"));
  ASSERT_TRUE(Eventually([&] { return field(iface_->IpcGet(), "last_handshake_time_sec") != "0"; }, 20s))
      << PeerDiag();
  const std::string first = field(iface_->IpcGet(), "last_handshake_time_sec");

  // The kernel side sends a datagram every half second for longer than the
  // rekey time; our echo answers each one.
  const std::string py =
      "import socket,time\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "s.bind(('10.99.0.2',0))\n"
      "s.settimeout(0.5)\n"
      "sent=got=0\n"
      "end=time.time()+140\n"
      "while time.time()<end:\n"
      "  s.sendto(b'n-%d'%sent,('10.99.0.1',7777)); sent+=1\n"
      "  try:\n"
      "    s.recvfrom(2000); got+=1; time.sleep(0.5)\n"
      "  except socket.timeout: pass\n"
      "print(sent,got)\n";
  { std::ofstream("/tmp/" + wg_->name() + ".py") << py; }
  auto [ok, out] = Sh("python3 /tmp/" + wg_->name() + ".py");
  unlink(("/tmp/" + wg_->name() + ".py").c_str());
  ASSERT_TRUE(ok) << out;
  int sent = 0, got = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "%d %d", &sent, &got), 2) << out;
  EXPECT_GE(got, sent * 95 / 100) << out << "\n" << PeerDiag();
  const std::string second = field(iface_->IpcGet(), "last_handshake_time_sec");
  EXPECT_GT(std::stoll(second), std::stoll(first) + 100) << "no rekey after 120 s";
  EXPECT_EQ(iface_->Stats().dropped_inbound, 0u);
}

}  // namespace
}  // namespace copse::wireguard::interop
