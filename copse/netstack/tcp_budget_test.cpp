// The buffer budget with many peers: what one peer's stalled streams may
// pin, and the windows the other peers keep meanwhile.
#include <gtest/gtest.h>

#include "copse/netstack/testing/listen_fixture.hpp"

namespace copse::netstack {
namespace {

using asio::ip::make_address;
using testing::ListenFixture;

// Edge 1 opens 300 streams and shuts each one's window before a byte of
// ours arrives; the application keeps writing into them all.
TEST(TcpBudget, OnePeersStalledStreamsPinABoundedAmountAndLeaveTheOthersTheirWindows) {
  ListenFixture f;
  const TcpConfig& cfg = f.core_.tcp().config();
  BufferBudget& budget = f.core_.tcp().budget();
  const auto edge1 = make_address("10.9.0.11");
  const auto edge2 = make_address("10.9.0.12");
  const std::vector<uint8_t> data(1 << 20, 'x');

  std::vector<std::shared_ptr<TcpConn>> stalled;
  for (uint16_t i = 0; i < 300; ++i) {
    auto c = f.Establish(edge1, uint16_t(20000 + i), 0);
    ASSERT_TRUE(c);
    c->Write(data, f.now_);
    stalled.push_back(c);
  }
  f.TakeOut();
  const std::size_t pinned = budget.used_by(edge1);
  EXPECT_GE(pinned, cfg.peer_buf_max - cfg.buf_floor) << "the peer's part is used";
  EXPECT_LE(pinned, cfg.peer_buf_max + stalled.size() * BufferBudget::kMinRing);
  std::size_t small = 0;
  for (auto& c : stalled) {
    EXPECT_GE(c->buffered_memory(), BufferBudget::kMinRing) << "every stream may still move";
    small += c->buffered_memory() < cfg.buf_floor;
  }
  EXPECT_GT(small, 0u);

  // Edge 2's stream gets its floor and grows past it, to the window its
  // peer offers (512 KiB), as if edge 1 were not there.
  auto open = f.Establish(edge2, 30000, 4096);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->snd_wnd(), 4096u << 7);
  EXPECT_GE(open->Write(data, f.now_), std::size_t(open->snd_wnd()));
  EXPECT_GE(budget.used_by(edge2), std::size_t(open->snd_wnd()));
  EXPECT_EQ(budget.used(), budget.used_by(edge1) + budget.used_by(edge2));

  // Once edge 1's streams end, all it held comes back.
  for (auto& c : stalled) c->Abort(f.now_);
  EXPECT_EQ(budget.used_by(edge1), 0u);
  EXPECT_EQ(budget.used(), budget.used_by(edge2));
  EXPECT_EQ(budget.peers(), 1u);
  open->Abort(f.now_);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.holders(), 0u);
  EXPECT_EQ(budget.peers(), 0u);
}

// The budget's arithmetic: each peer's share of the growth and of the
// floors, and holders by peer.
TEST(TcpBudget, SharesSplitByPeerThenByConnection) {
  const auto a = make_address("10.0.0.1");
  const auto b = make_address("10.0.0.2");
  constexpr std::size_t kFloor = 64 << 10;
  BufferBudget budget(8 << 20, 6 << 20);
  EXPECT_EQ(budget.Share(a, kFloor), 4u << 20) << "alone: its part, in a power of two";
  for (int i = 0; i < 100; ++i) budget.Join(a);
  EXPECT_EQ(budget.Share(a, kFloor), kFloor);
  EXPECT_EQ(budget.Share(b, kFloor), 4u << 20) << "a newcomer: half, whatever a's count";
  budget.Join(b);
  EXPECT_EQ(budget.Share(b, kFloor), 4u << 20);
  EXPECT_EQ(budget.peers(), 2u);

  EXPECT_TRUE(budget.Reserve(a, 6 << 20));
  EXPECT_FALSE(budget.Reserve(a, 1)) << "past a's part";
  EXPECT_EQ(budget.FloorFor(a, 0, kFloor), BufferBudget::kMinRing);
  EXPECT_EQ(budget.FloorFor(b, 0, kFloor), kFloor);
  EXPECT_TRUE(budget.Reserve(b, 2 << 20));
  EXPECT_FALSE(budget.Reserve(b, 1)) << "past the whole budget";
  budget.Release(a, 6 << 20);
  budget.Release(b, 2 << 20);
  for (int i = 0; i < 100; ++i) budget.Leave(a);
  budget.Leave(b);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.peers(), 0u);
  EXPECT_EQ(budget.holders(), 0u);
}

// What a peer is given past its part (kMinRing rings of stalled streams,
// windows offered before) is its own overflow: the room the limit leaves
// the other peers stays theirs however much of it there is.
TEST(TcpBudget, OnePeersOverflowLeavesTheOthersTheirRoom) {
  const auto a = make_address("10.0.0.1");
  const auto b = make_address("10.0.0.2");
  BufferBudget budget(8 << 20, 6 << 20);
  EXPECT_TRUE(budget.Reserve(a, 6 << 20));
  for (int i = 0; i < 2048; ++i) budget.Take(a, BufferBudget::kMinRing);
  EXPECT_EQ(budget.used_by(a), (6u << 20) + 2048 * BufferBudget::kMinRing);
  EXPECT_EQ(budget.counted(), 6u << 20);
  EXPECT_FALSE(budget.Fits(a, 1));
  EXPECT_TRUE(budget.Reserve(b, 2 << 20)) << "b keeps what the limit leaves past a's part";
  EXPECT_FALSE(budget.Reserve(b, 1));
  EXPECT_EQ(budget.used(), budget.used_by(a) + budget.used_by(b));

  // Giving back the overflow first leaves a at its part; below it, each
  // byte counts again.
  budget.Release(a, 2048 * BufferBudget::kMinRing);
  EXPECT_EQ(budget.counted(), 8u << 20);
  budget.Release(a, 1 << 20);
  EXPECT_TRUE(budget.Fits(b, 1 << 20));
  EXPECT_FALSE(budget.Fits(b, (1 << 20) + 1));
  // Lowering the part makes more of a's bytes overflow.
  budget.set_limits(8 << 20, 4 << 20);
  EXPECT_EQ(budget.counted(), (4u << 20) + (2u << 20));
  budget.Release(a, 5 << 20);
  budget.Release(b, 2 << 20);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.counted(), 0u);
  EXPECT_EQ(budget.peers(), 0u);
}

}  // namespace
}  // namespace copse::netstack
