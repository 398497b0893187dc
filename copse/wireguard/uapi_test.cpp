#include <gtest/gtest.h>

#include "copse/wireguard/testing/test_pair.hpp"

namespace copse::wireguard {
namespace {

using testing::NewPrivate;

std::string hex(const Key& k) { return ToHex(k); }

struct Config : ::testing::Test {
  Engine engine;
  EngineOutput out;
  Time now = Time{} + std::chrono::hours(1);
  Key priv = NewPrivate();
  Key peer1 = PublicFromPrivate(NewPrivate());
  Key peer2 = PublicFromPrivate(NewPrivate());
  Key psk = [] {
    Key k;
    RandomBytes(k);
    return k;
  }();

  Result<void> Set(const std::string& s) { return engine.Set(s, now, out); }
};

TEST_F(Config, GetReportsWhatSetApplied) {
  ASSERT_TRUE(Set("private_key=" + hex(priv) + "\nlisten_port=51820\nfwmark=7\n"
                  "public_key=" + hex(peer1) + "\npreshared_key=" + hex(psk) + "\nprotocol_version=1\n"
                  "endpoint=[::1]:51821\npersistent_keepalive_interval=25\n"
                  "allowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n"
                  "public_key=" + hex(peer2) + "\nendpoint=192.0.2.1:9\nallowed_ip=10.1.2.3/16\n\n"
                  "ignored=after the blank line\n"));
  const std::string want = "private_key=" + hex(priv) + "\nlisten_port=51820\nfwmark=7\n"
      "public_key=" + hex(peer1) + "\npreshared_key=" + hex(psk) + "\nprotocol_version=1\n"
      "endpoint=[::1]:51821\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
      "persistent_keepalive_interval=25\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n"
      "public_key=" + hex(peer2) + "\npreshared_key=" + std::string(64, '0') + "\nprotocol_version=1\n"
      "endpoint=192.0.2.1:9\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
      "persistent_keepalive_interval=0\nallowed_ip=10.1.0.0/16\n";
  EXPECT_EQ(engine.Get(now), want);
}

TEST_F(Config, PeerOperations) {
  ASSERT_TRUE(Set("private_key=" + hex(priv) + "\npublic_key=" + hex(peer1) + "\nallowed_ip=10.0.0.2/32\n"
                  "public_key=" + hex(peer2) + "\nallowed_ip=10.0.0.3/32\n"));
  // replace_allowed_ips drops the old ranges; allowed_ip moves a range between peers.
  ASSERT_TRUE(Set("public_key=" + hex(peer1) + "\nreplace_allowed_ips=true\nallowed_ip=10.0.0.3/32\n"));
  std::string got = engine.Get(now);
  EXPECT_EQ(got.find("10.0.0.2/32"), std::string::npos);
  EXPECT_EQ(got.find("allowed_ip=10.0.0.3/32"), got.rfind("allowed_ip=10.0.0.3/32")) << "owned by one peer only";
  // update_only never creates; remove deletes.
  const Key peer3 = PublicFromPrivate(NewPrivate());
  ASSERT_TRUE(Set("public_key=" + hex(peer3) + "\nupdate_only=true\nendpoint=192.0.2.9:1\n"
                  "public_key=" + hex(peer2) + "\nremove=true\n"));
  got = engine.Get(now);
  EXPECT_EQ(got.find(hex(peer3)), std::string::npos);
  EXPECT_EQ(got.find(hex(peer2)), std::string::npos);
  EXPECT_NE(got.find(hex(peer1)), std::string::npos);
  // replace_peers empties the set; the device key stays.
  ASSERT_TRUE(Set("replace_peers=true\n"));
  EXPECT_EQ(engine.Get(now), "private_key=" + hex(priv) + "\n");
  // A zero key clears the private key.
  ASSERT_TRUE(Set("private_key=" + std::string(64, '0') + "\n"));
  EXPECT_EQ(engine.Get(now), "");
}

TEST_F(Config, MalformedTextIsRefusedWholeAndChangesNothing) {
  ASSERT_TRUE(Set("private_key=" + hex(priv) + "\npublic_key=" + hex(peer1) + "\nallowed_ip=10.0.0.2/32\n"));
  const std::string before = engine.Get(now);
  const std::string p2 = "public_key=" + hex(peer2) + "\n";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"short key", "private_key=abcd\n"},
      {"key not hex", "private_key=" + std::string(63, '0') + "g\n"},
      {"port too big", "listen_port=65536\n"},
      {"port negative", "listen_port=-1\n"},
      {"no equals", p2 + "endpoint\n"},
      {"no final line feed", p2 + "allowed_ip=10.0.0.9/32"},
      {"unknown device key", "colour=blue\n"},
      {"device key in a peer section", p2 + "listen_port=1\n"},
      {"peer key before any peer", "endpoint=1.2.3.4:5\n"},
      {"unknown peer key", p2 + "colour=blue\n"},
      {"endpoint without port", p2 + "endpoint=1.2.3.4\n"},
      {"endpoint port 0", p2 + "endpoint=1.2.3.4:0\n"},
      {"ipv6 endpoint without brackets", p2 + "endpoint=::1:5\n"},
      {"endpoint host name", p2 + "endpoint=example.com:5\n"},
      {"prefix too long", p2 + "allowed_ip=10.0.0.0/33\n"},
      {"prefix missing", p2 + "allowed_ip=10.0.0.1\n"},
      {"bad keepalive", p2 + "persistent_keepalive_interval=abc\n"},
      {"bad bool", p2 + "remove=yes\n"},
      {"protocol version 2", p2 + "protocol_version=2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid change first in the same text: it must not be applied either.
    auto r = Set("listen_port=4242\n" + c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
    EXPECT_EQ(r.error().message().find(hex(priv)), std::string::npos);
    EXPECT_EQ(engine.Get(now), before);
  }
}

}  // namespace
}  // namespace copse::wireguard
