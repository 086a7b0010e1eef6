#include <cassert>
#include <utility>

#include "counters/cachet/search.h"

namespace cachet {

// Two watched literals per long clause, kept in its first two slots; a
// clause is looked at only when one of its watches becomes false.
bool Counter::propagate() {
  std::uint64_t learned_visits = 0;
  while (qhead_ < trail_.size()) {
    const std::uint32_t falsified = trail_[qhead_++] ^ 1;
    ++propagated_;
    for (std::uint32_t q : bins_[falsified]) {
      const std::int8_t v = value_[q];
      if (v > 0) continue;
      if (v < 0) {
        conflict_.assign({falsified, q});
        learned_visits_ += learned_visits;
        return false;
      }
      assign(q, kBinary | falsified);
    }
    std::vector<Watch>& ws = watches_[falsified];
    std::size_t keep = 0;
    std::size_t k = 0;
    const std::size_t end = ws.size();
    for (; k < end; ++k) {
      const Watch w = ws[k];
      learned_visits += w.clause >= originals_;
      if (value_[w.blocker] > 0) {
        ws[keep++] = w;
        continue;
      }
      const std::uint32_t cid = w.clause;
      std::uint32_t* c = &lits_[cstart_[cid]];
      const std::uint32_t size = cstart_[cid + 1] - cstart_[cid];
      // A long clause is watched by its first two literals and by no others.
      // The falsified one goes second, without a branch that went either way.
      assert(c[0] == falsified || c[1] == falsified);
      c[0] ^= c[1] ^ falsified;
      c[1] = falsified;
      if (value_[c[0]] > 0) {
        ws[keep++] = Watch{cid, c[0]};
        continue;
      }
      bool moved = false;
      for (std::uint32_t m = 2; m < size; ++m) {
        if (value_[c[m]] >= 0) {
          std::swap(c[1], c[m]);
          watches_[c[1]].push_back(Watch{cid, c[0]});
          moved = true;
          break;
        }
      }
      if (moved) continue;
      ws[keep++] = Watch{cid, c[0]};
      if (value_[c[0]] < 0) {
        for (++k; k < end; ++k) ws[keep++] = ws[k];
        ws.resize(keep);
        conflict_.assign(c, c + size);
        learned_visits_ += learned_visits;
        return false;
      }
      assign(c[0], cid);
    }
    ws.resize(keep);
  }
  learned_visits_ += learned_visits;
  return true;
}

void Counter::backtrack(std::size_t trail_size) {
  while (trail_.size() > trail_size) {
    const std::uint32_t code = trail_.back();
    trail_.pop_back();
    value_[code] = 0;
    value_[code ^ 1] = 0;
  }
  qhead_ = trail_size;
}

}  // namespace cachet
