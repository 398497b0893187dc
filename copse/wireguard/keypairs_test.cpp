// The session slots: which session each handshake outcome puts where, and
// which ones are let go.
#include "copse/wireguard/keypairs.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace copse::wireguard {
namespace {

std::unique_ptr<Keypair> Session(uint32_t index, Time created = Time{}) {
  auto kp = std::make_unique<Keypair>();
  kp->local_index = index;
  kp->created = created;
  return kp;
}

uint32_t IndexOf(const Keypair* kp) { return kp ? kp->local_index : 0; }

TEST(KeypairSet, HandshakesRotateTheSlotsAndDropWhatTheyReplace) {
  KeypairSet set;
  std::vector<uint32_t> dropped;
  auto drop = [&](const Keypair& kp) { dropped.push_back(kp.local_index); };

  set.InstallInitiated(Session(1), drop);  // we initiated: current at once
  set.InstallInitiated(Session(2), drop);  // a rekey: the old one stays as previous
  EXPECT_EQ(IndexOf(set.current()), 2u);
  EXPECT_EQ(IndexOf(set.previous()), 1u);
  EXPECT_TRUE(dropped.empty());

  // The peer initiated: its session waits in next, sending stays on current.
  set.InstallResponded(Session(3), drop);
  EXPECT_EQ(IndexOf(set.current()), 2u);
  EXPECT_EQ(IndexOf(set.next()), 3u);
  // A second initiation before any data replaces the unconfirmed one.
  set.InstallResponded(Session(4), drop);
  EXPECT_EQ(dropped, std::vector<uint32_t>{3});

  // Data on current confirms nothing; data on next makes it current.
  EXPECT_FALSE(set.Confirm(*set.current(), drop));
  EXPECT_TRUE(set.Confirm(*set.next(), drop));
  EXPECT_EQ(IndexOf(set.current()), 4u);
  EXPECT_EQ(IndexOf(set.previous()), 2u);
  EXPECT_EQ(set.next(), nullptr);
  EXPECT_EQ(dropped, (std::vector<uint32_t>{3, 1}));

  // Our own initiation completing while a responded session waits: the
  // waiting one becomes previous and the old current goes.
  set.InstallResponded(Session(5), drop);
  set.InstallInitiated(Session(6), drop);
  EXPECT_EQ(IndexOf(set.current()), 6u);
  EXPECT_EQ(IndexOf(set.previous()), 5u);
  EXPECT_EQ(set.next(), nullptr);
  EXPECT_EQ(dropped, (std::vector<uint32_t>{3, 1, 2, 4}));

  set.Clear(drop);
  EXPECT_EQ(set.current(), nullptr);
  EXPECT_EQ(set.previous(), nullptr);
  EXPECT_EQ(dropped, (std::vector<uint32_t>{3, 1, 2, 4, 5, 6}));
}

TEST(KeypairSet, OnlySessionsCreatedByTheCutoffExpire) {
  KeypairSet set;
  std::vector<uint32_t> dropped;
  auto drop = [&](const Keypair& kp) { dropped.push_back(kp.local_index); };
  const Time t0 = Time{} + std::chrono::hours(1);
  set.InstallInitiated(Session(1, t0), drop);
  set.InstallInitiated(Session(2, t0 + std::chrono::seconds(10)), drop);
  set.DropCreatedBy(t0, drop);
  EXPECT_EQ(dropped, std::vector<uint32_t>{1});
  EXPECT_EQ(IndexOf(set.current()), 2u);
  EXPECT_EQ(set.previous(), nullptr);
}

}  // namespace
}  // namespace copse::wireguard
