// The device's peer logic against a fake engine that records every set
// operation and a name table the test changes between calls.
#include <map>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "copse/wg/device.hpp"

namespace {

using copse::Result;
using copse::wg::Device;
using copse::wg::Peer;

const std::string kA = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string kB = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
const std::string kC = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";
const std::string kHA = "0101010101010101010101010101010101010101010101010101010101010101";
const std::string kHB = "0202020202020202020202020202020202020202020202020202020202020202";
const std::string kHC = "0303030303030303030303030303030303030303030303030303030303030303";

class SetPeersTest : public ::testing::Test {
 protected:
  SetPeersTest() {
    copse::wg::DeviceOps ops;
    ops.set = [this](std::string text) -> Result<void> {
      sets_.push_back(text);
      if (refuse_) return copse::Fail("device refused");
      return {};
    };
    ops.get = [this]() -> Result<std::string> {
      if (get_fails_) return copse::Fail("no state");
      return get_text_;
    };
    ops.lookup = [this](std::string host) -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
      auto it = names_.find(host);
      if (it == names_.end()) co_return copse::Fail("lookup " + host + ": no such host", copse::ErrorKind::NotFound);
      std::vector<asio::ip::address> out;
      for (const auto& a : it->second) out.push_back(asio::ip::make_address(a));
      co_return out;
    };
    dev_ = Device::NewWithOps(io_.get_executor(), asio::ip::make_address("10.90.0.2"), ops);
  }

  Result<void> Set(std::vector<Peer> peers) {
    auto f = asio::co_spawn(io_, dev_->SetPeers(std::move(peers)), asio::use_future);
    io_.restart();
    io_.run();
    return f.get();
  }

  asio::io_context io_;
  std::shared_ptr<Device> dev_;
  std::vector<std::string> sets_;
  std::map<std::string, std::vector<std::string>> names_{{"edge.example", {"fd00::9", "192.0.2.7", "192.0.2.8"}},
                                                        {"v6only.example", {"2001:db8::1", "2001:db8::2"}}};
  bool refuse_ = false;
  bool get_fails_ = false;
  std::string get_text_;
};

TEST_F(SetPeersTest, SortedLinesOnceAndNothingForAnUnchangedList) {
  const std::vector<Peer> peers = {{kB, "fd00::2", "edge.example:51820"}, {kA, "10.90.0.1", ""}};
  ASSERT_TRUE(Set(peers));
  ASSERT_TRUE(Set(peers));
  ASSERT_EQ(sets_.size(), 1u) << "an unchanged list must not touch the device";
  EXPECT_EQ(sets_[0],
            "public_key=" + kHA + "\nreplace_allowed_ips=true\nallowed_ip=10.90.0.1/32\n"
            "public_key=" + kHB + "\nreplace_allowed_ips=true\nallowed_ip=fd00::2/128\n"
            "endpoint=192.0.2.7:51820\npersistent_keepalive_interval=25\n");
}

TEST_F(SetPeersTest, RemovalsComeFirstAndAnEmptyListRemovesAll) {
  ASSERT_TRUE(Set({{kA, "10.90.0.1", "192.0.2.1:1"}, {kB, "10.90.0.3", "192.0.2.1:2"}}));
  ASSERT_TRUE(Set({{kB, "10.90.0.3", "192.0.2.1:2"}, {kC, "10.90.0.4", ""}}));
  EXPECT_EQ(sets_[1], "public_key=" + kHA + "\nremove=true\n"
                     "public_key=" + kHC + "\nreplace_allowed_ips=true\nallowed_ip=10.90.0.4/32\n");
  ASSERT_TRUE(Set({}));
  EXPECT_EQ(sets_[2], "public_key=" + kHB + "\nremove=true\npublic_key=" + kHC + "\nremove=true\n");
}

TEST_F(SetPeersTest, LostEndpointResendsLinesWithoutIt) {
  ASSERT_TRUE(Set({{kA, "10.90.0.1", "[fd00::7]:51820"}}));
  EXPECT_EQ(sets_[0], "public_key=" + kHA + "\nreplace_allowed_ips=true\nallowed_ip=10.90.0.1/32\n"
                     "endpoint=[fd00::7]:51820\npersistent_keepalive_interval=25\n");
  ASSERT_TRUE(Set({{kA, "10.90.0.1", ""}}));
  EXPECT_EQ(sets_[1], "public_key=" + kHA + "\nreplace_allowed_ips=true\nallowed_ip=10.90.0.1/32\n");
}

TEST_F(SetPeersTest, UnresolvedNamesAndBadAddressesLeaveOtherPeersApplied) {
  auto r = Set({{kA, "10.90.0.1", "nowhere.example:51820"},
                {kB, "10.90.0.3", "192.0.2.1:2"},
                {kC, "not-an-ip", "192.0.2.1:3"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "nowhere.example:51820: lookup nowhere.example: no such host; not-an-ip: not an IP address");
  ASSERT_EQ(sets_.size(), 1u);
  EXPECT_EQ(sets_[0], "public_key=" + kHB + "\nreplace_allowed_ips=true\nallowed_ip=10.90.0.3/32\n"
                     "endpoint=192.0.2.1:2\npersistent_keepalive_interval=25\n");

  // Once the name resolves, the peer comes in, and only it.
  names_["nowhere.example"] = {"198.51.100.4"};
  ASSERT_FALSE(Set({{kA, "10.90.0.1", "nowhere.example:51820"},
                    {kB, "10.90.0.3", "192.0.2.1:2"},
                    {kC, "not-an-ip", "192.0.2.1:3"}}));
  EXPECT_EQ(sets_[1], "public_key=" + kHA + "\nreplace_allowed_ips=true\nallowed_ip=10.90.0.1/32\n"
                     "endpoint=198.51.100.4:51820\npersistent_keepalive_interval=25\n");

  // A key that is not a key (here: non-zero padding bits, which strict
  // decoding refuses) is reported, not silently left out.
  const std::string bad_key = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQF=";
  r = Set({{kA, "10.90.0.1", "nowhere.example:51820"}, {kB, "10.90.0.3", "192.0.2.1:2"},
           {bad_key, "10.90.0.5", ""}, {"", "10.90.0.6", ""}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "public key: not a valid key; public key: not a valid key");
  EXPECT_EQ(sets_.size(), 2u) << "the bad peers add nothing: " << sets_.back();

  // A known peer whose name stops resolving stays exactly as it was.
  names_.erase("nowhere.example");
  r = Set({{kA, "10.90.0.1", "nowhere.example:51820"}, {kB, "10.90.0.3", "192.0.2.1:2"}});
  EXPECT_FALSE(r);
  EXPECT_EQ(sets_.size(), 2u) << sets_.back();
}

TEST_F(SetPeersTest, MovedNameResendsOnlyThatPeer) {
  ASSERT_TRUE(Set({{kA, "10.90.0.1", "edge.example:51820"}, {kB, "10.90.0.3", "v6only.example:9"}}));
  EXPECT_NE(sets_[0].find("endpoint=[2001:db8::1]:9\n"), std::string::npos) << "no IPv4 answer: the first one";
  names_["edge.example"] = {"192.0.2.99"};
  ASSERT_TRUE(Set({{kA, "10.90.0.1", "edge.example:51820"}, {kB, "10.90.0.3", "v6only.example:9"}}));
  ASSERT_EQ(sets_.size(), 2u);
  EXPECT_EQ(sets_[1], "public_key=" + kHA + "\nreplace_allowed_ips=true\nallowed_ip=10.90.0.1/32\n"
                     "endpoint=192.0.2.99:51820\npersistent_keepalive_interval=25\n");
}

TEST_F(SetPeersTest, LaterDuplicateWinsAndARefusedChangeIsSentAgain) {
  refuse_ = true;
  auto r = Set({{kA, "10.90.0.1", ""}, {kA, "10.90.0.9", ""}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "device refused");
  refuse_ = false;
  ASSERT_TRUE(Set({{kA, "10.90.0.1", ""}, {kA, "10.90.0.9", ""}}));
  ASSERT_EQ(sets_.size(), 2u);
  EXPECT_EQ(sets_[1], sets_[0]);
  EXPECT_EQ(sets_[1], "public_key=" + kHA + "\nreplace_allowed_ips=true\nallowed_ip=10.90.0.9/32\n");
}

TEST_F(SetPeersTest, HandshakesFromTheGetText) {
  get_text_ = "private_key=" + kHC + "\nlisten_port=4000\n"
             "public_key=" + kHA + "\nendpoint=192.0.2.1:1\nlast_handshake_time_sec=1700000000\n"
             "last_handshake_time_nsec=5\n"
             "public_key=" + kHB + "\nlast_handshake_time_sec=0\n"
             "public_key=zz\nlast_handshake_time_sec=1700000005\n"
             "errno=0\n\n";
  auto hs = dev_->Handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs.at(kA), copse::wg::SystemTime(std::chrono::seconds(1700000000)));
  get_fails_ = true;
  EXPECT_TRUE(dev_->Handshakes().empty());
}

TEST(Resolve, EndpointForms) {
  asio::io_context io;
  auto lookup = [](std::string host) -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
    if (host == "mixed.example") co_return std::vector{asio::ip::make_address("fd00::1"), asio::ip::make_address("192.0.2.5")};
    co_return copse::Fail("lookup " + host + ": no such host");
  };
  struct Case {
    const char* in;
    const char* want;  // nullptr: an error
  };
  const Case cases[] = {
      {"", ""},
      {"192.0.2.1:51820", "192.0.2.1:51820"},
      {"[fd00::1]:51820", "[fd00::1]:51820"},
      {"mixed.example:7", "192.0.2.5:7"},
      {"unknown.example:7", nullptr},
      {"192.0.2.1", nullptr},
      {"fd00::1:51820", nullptr},
      {"192.0.2.1:70000", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto f = asio::co_spawn(io, copse::wg::resolve(lookup, c.in), asio::use_future);
    io.restart();
    io.run();
    auto r = f.get();
    if (c.want) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_FALSE(r);
    }
  }
}

}  // namespace
