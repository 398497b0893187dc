#include "copse/base/runtime.hpp"

#include <sched.h>

#include <vector>

#include <gtest/gtest.h>

namespace copse {
namespace {

// The default pool follows the CPUs the process may use, with a floor of 2.
TEST(Runtime, DefaultPoolHasOneThreadPerUsableCore) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  }
  struct Case {
    std::size_t allowed;
    unsigned threads;
  };
  for (const Case& tc : {Case{1, 2}, Case{3, 3}}) {
    if (cpus.size() < tc.allowed) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < tc.allowed; i++) CPU_SET(cpus[i], &some);
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(UsableCores(), tc.allowed);
    {
      Runtime rt;
      EXPECT_EQ(rt.threads(), tc.threads) << tc.allowed << " CPUs allowed";
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  }
}

}  // namespace
}  // namespace copse
