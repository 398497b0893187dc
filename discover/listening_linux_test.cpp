#include "discover/listening_linux.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discover/listening.hpp"
#include "discover/testing/test_responder.hpp"

namespace discover {
namespace {

using testing::Responder;

TEST(Listening, ProcNetTcpListenRowsOnly) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0 100 0 0 10 0\n"
      "   1: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2 1 0 100 0 0 10 0\n"
      "   2: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 3 1 0 20 4 30 10 -1\n"
      "   3: 0A00000A:01BB 00000000:0000 0A\n"
      "   4: garbage\n"
      "   5: 0100007FF:0016 00000000:0000 0A\n"
      "   6: 0100007F:10000 00000000:0000 0A\n";
  std::vector<std::string> got;
  for (const auto& [a, p] : ParseProcNetTcp(v4, false)) got.push_back(a.to_string() + " " + std::to_string(p));
  EXPECT_EQ(got, (std::vector<std::string>{"0.0.0.0 22", "127.0.0.1 8080", "10.0.0.10 443"}));

  const std::string v6 =
      "  sl  local_address                         remote_address                        st\n"
      "   0: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A\n"
      "   1: 00000000000000000000000001000000:0277 00000000000000000000000000000000:0000 0A\n"
      "   2: 0000000000000000FFFF00000100007F:0050 00000000000000000000000000000000:0000 0A\n"
      "   3: 000080FE00000000FF005450D95634FE:0019 00000000000000000000000000000000:0000 0A\n"
      "   4: 0100007F:0016 00000000:0000 0A\n";
  got.clear();
  for (const auto& [a, p] : ParseProcNetTcp(v6, true)) got.push_back(a.to_string() + " " + std::to_string(p));
  // The mapped listener comes back as IPv4.
  EXPECT_EQ(got, (std::vector<std::string>{":: 22", "::1 631", "127.0.0.1 80", "fe80::5054:ff:fe34:56d9 25"}));
}

TEST(Listening, SeesARealListener) {
  Responder r("127.0.0.1", 0, Responder::Silent());
  auto l = listeningSockets();
  ASSERT_TRUE(l) << l.error().message();
  const Listener want{asio::ip::make_address("127.0.0.1"), r.Port()};
  EXPECT_NE(std::find(l->begin(), l->end(), want), l->end());
}

}  // namespace
}  // namespace discover
