// The debug build's check of the search state, from scratch: every
// incremental structure that propagation, learning and the split keep up is
// compared against what the clauses and the trail say it must be. Called at
// backtracks (count.cpp); the release build has none of it.
#ifndef NDEBUG

#include <algorithm>
#include <cassert>
#include <vector>

#include "counters/cachet/search.h"

namespace cachet {

void Counter::check_invariants() const {
  const std::size_t codes = 2 * static_cast<std::size_t>(vars_) + 2;
  const std::size_t clauses = cstart_.size() - 1;
  assert(originals_ <= clauses && deleted_.size() == clauses - originals_);

  // The trail: each literal on it true and its variable assigned once, in
  // order of level, none above the current one; every assigned variable on
  // it; propagation caught up, as it always is after a backtrack.
  assert(qhead_ == trail_.size());
  std::size_t assigned = 0;
  for (std::size_t v = 1; v <= static_cast<std::size_t>(vars_); ++v) {
    assert(value_[2 * v] == -value_[2 * v + 1]);
    assigned += value_[2 * v] != 0;
  }
  assert(assigned == trail_.size());
  std::uint32_t previous_level = 0;
  for (std::uint32_t code : trail_) {
    assert(code >= 2 && code < codes && value_[code] > 0);
    const std::uint32_t level = level_[code >> 1];
    assert(level >= previous_level && level <= level_now_);
    previous_level = level;
  }

  // Reasons: a binary reason names a false literal whose binary clauses
  // imply this one; a clause reason is a live clause that holds the implied
  // literal first and only false literals of no higher level after it.
  for (std::uint32_t code : trail_) {
    const std::uint32_t v = code >> 1;
    const std::uint32_t reason = reason_[v];
    if (reason == kNoReason) continue;
    if (reason & kBinary) {
      const std::uint32_t other = reason & ~kBinary;
      assert(other < codes && value_[other] < 0 && level_[other >> 1] <= level_[v]);
      const std::vector<std::uint32_t>& implied = bins_[other];
      assert(std::find(implied.begin(), implied.end(), code) != implied.end());
      continue;
    }
    assert(reason < clauses && (reason < originals_ || !deleted_[reason - originals_]));
    const std::uint32_t* c = &lits_[cstart_[reason]];
    const std::uint32_t size = cstart_[reason + 1] - cstart_[reason];
    assert(c[0] == code);
    for (std::uint32_t k = 1; k < size; ++k)
      assert(value_[c[k]] < 0 && level_[c[k] >> 1] <= level_[v]);
  }

  // Watches: every long clause, the formula's and the learned ones, is
  // watched exactly twice, by its first two literals; nothing else is
  // watched, and no watch names a dropped clause.
  std::vector<std::uint8_t> watched(clauses, 0);
  for (std::size_t code = 0; code < codes; ++code) {
    for (const Watch& w : watches_[code]) {
      assert(w.clause < clauses);
      assert(w.clause < originals_ || !deleted_[w.clause - originals_]);
      const std::uint32_t* c = &lits_[cstart_[w.clause]];
      assert(cstart_[w.clause + 1] - cstart_[w.clause] >= 3);
      assert(c[0] == code || c[1] == code);
      assert(w.blocker < codes);
      ++watched[w.clause];
    }
  }
  for (std::size_t id = 0; id < clauses; ++id) {
    const bool is_long = cstart_[id + 1] - cstart_[id] >= 3;
    const bool live = id < originals_ || !deleted_[id - originals_];
    assert(watched[id] == (is_long && live ? 2 : 0));
  }
  std::size_t learned_long = 0;
  for (std::uint32_t id : learned_) {
    assert(id >= originals_ && id < clauses && !deleted_[id - originals_]);
    ++learned_long;
  }
  std::size_t long_learned_ids = 0;
  for (std::size_t id = originals_; id < clauses; ++id)
    long_learned_ids += cstart_[id + 1] - cstart_[id] >= 3;
  assert(learned_long == long_learned_ids);

  // The components waiting on the path: each a sorted list of variables
  // within the arena, its key within the keys, hashed as it is, and its
  // branching literal one of its variables.
  for (const Comp& comp : comps_) {
    assert(comp.vbegin < comp.vend && comp.vend <= arena_.size());
    for (std::uint32_t i = comp.vbegin; i < comp.vend; ++i) {
      assert(arena_[i] >= 1 && arena_[i] <= static_cast<std::uint32_t>(vars_));
      assert(i == comp.vbegin || arena_[i - 1] < arena_[i]);
    }
    assert(std::size_t{comp.kbegin} + comp.klen <= keys_.size());
    assert(comp.hash == hash_bytes(keys_.data() + comp.kbegin, comp.klen));
    assert(std::binary_search(arena_.begin() + comp.vbegin, arena_.begin() + comp.vend,
                              comp.branch >> 1));
  }
  analyser_.check_marks(static_cast<std::size_t>(vars_), originals_);
  cache_.check();
}

}  // namespace cachet

#endif  // NDEBUG
