#include "copse/net/resolve.hpp"

#include <gtest/gtest.h>

#include <string>

#include "copse/base/runtime.hpp"

namespace copse {
namespace {

TEST(Resolve, LiteralsNamesAndCancellation) {
  Runtime rt(2);
  auto lit = rt.BlockOn(ResolveHost(Context::Background(), "::1", 80));
  ASSERT_TRUE(lit.has_value());
  EXPECT_EQ(lit->at(0).String(), "[::1]:80");

  auto local = rt.BlockOn(ResolveHost(Context::Background(), "localhost", 5, IpFamily::V4));
  ASSERT_TRUE(local.has_value()) << local.error().message();
  EXPECT_EQ(local->at(0).String(), "127.0.0.1:5");

  auto bad = rt.BlockOn(ResolveHost(Context::Background(), "no-such-host.invalid", 5));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "lookup no-such-host.invalid: no such host");

  // A NUL byte ends the text for the address parser and the resolver alike;
  // what comes before it must not be taken for the whole name.
  for (const std::string& host : {std::string("127.0.0.1\0x", 11), std::string("localhost\0.example", 19),
                                 std::string("[::1]\0", 6)}) {
    auto r = rt.BlockOn(ResolveHost(Context::Background(), host, 5));
    EXPECT_FALSE(r.has_value()) << r->at(0).String();
  }

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto cancelled = rt.BlockOn(ResolveHost(ctx, "localhost", 5));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
}

}  // namespace
}  // namespace copse
