// Sorted, disjoint ranges of sequence space: the sender's SACK scoreboard
// and the receiver's list of out-of-order data.
#pragma once

#include <vector>

#include "copse/netstack/tcp_segment.hpp"
#include "copse/netstack/tcp_seq.hpp"

namespace copse::netstack {

// Inserts [l, r) into v, merging the blocks it touches.
inline void InsertBlock(std::vector<SackBlock>& v, uint32_t l, uint32_t r) {
  auto it = v.begin();
  while (it != v.end() && SeqLt(it->right, l)) ++it;
  // it is the first block that ends at or after l: merge all that touch.
  auto first = it;
  while (it != v.end() && SeqLe(it->left, r)) {
    l = SeqMin(l, it->left);
    r = SeqMax(r, it->right);
    ++it;
  }
  it = v.erase(first, it);
  v.insert(it, SackBlock{l, r});
}

}  // namespace copse::netstack
