#include <algorithm>
#include <cassert>

#include "counters/cachet/search.h"
#include "counters/cachet/tuning.h"

namespace cachet {

void Counter::bump(std::uint32_t var) { activity_[var] += 1.0; }

// First-UIP conflict analysis. The learned clause is a resolvent of
// clauses that the formula implies, so the formula implies it too: it only
// ever prunes assignments that have no model. Literals fixed at level 0
// hold in every model and are left out.
void Counter::learn() {
  ++stats_.conflicts;
  clause_.clear();
  clause_.push_back(0);  // room for the asserting literal
  int open = 0;
  std::size_t index = trail_.size();
  std::uint32_t uip = 0;
  const std::uint32_t* lits = conflict_.data();
  std::size_t count = conflict_.size();
  std::uint32_t skip_var = 0;  // the variable a reason clause implied
  for (;;) {
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint32_t q = lits[k];
      const std::uint32_t v = q >> 1;
      if (v == skip_var || mark_[v] || level_[v] == 0) continue;
      mark_[v] = 1;
      bump(v);
      if (level_[v] == level_now_) {
        ++open;
      } else {
        clause_.push_back(q);
      }
    }
    assert(open > 0);
    do {
      assert(index > 0);
      --index;
    } while (!mark_[trail_[index] >> 1]);
    uip = trail_[index];
    skip_var = uip >> 1;
    mark_[skip_var] = 0;
    if (--open == 0) break;
    const std::uint32_t reason = reason_[skip_var];
    if (reason & kBinary) {
      conflict_.assign({reason & ~kBinary});
      lits = conflict_.data();
      count = 1;
    } else {
      lits = &lits_[cstart_[reason]];
      count = cstart_[reason + 1] - cstart_[reason];
      // A reason holds the literal it implied (ids change in reductions).
      assert(std::find(lits, lits + count, uip) != lits + count);
    }
  }
  clause_[0] = uip ^ 1;
  minimize();
  if (++conflicts_since_decay_ == tuning::kDecayPeriod) {
    conflicts_since_decay_ = 0;
    for (double& a : activity_) a *= 0.5;
  }
}

// A literal of the learned clause whose reason's other literals are all in
// the clause, fixed at level 0, or removable in turn can go: resolving the
// clause with those reasons takes it out and adds nothing. Its marks on
// entry are 1 for the variables of clause_[1..]; all are 0 on return.
void Counter::minimize() {
  std::uint32_t levels = 0;  // the levels of the clause, as bits of level mod 32
  for (std::size_t k = 1; k < clause_.size(); ++k) levels |= 1u << (level_[clause_[k] >> 1] & 31);
  touched_.clear();
  // Marks: 1 in the clause, 2 shown removable, 3 shown not removable.
  auto removable = [&](std::uint32_t var) {
    // Depth first over reasons; a variable is settled when all its reason's
    // other variables are.
    stack_.clear();
    stack_.push_back(var);
    while (!stack_.empty()) {
      const std::uint32_t v = stack_.back();
      const std::uint32_t reason = reason_[v];
      if (reason == kNoReason) return false;
      const std::uint32_t* lits;
      std::size_t count;
      std::uint32_t one;
      if (reason & kBinary) {
        one = reason & ~kBinary;
        lits = &one;
        count = 1;
      } else {
        lits = &lits_[cstart_[reason]];
        count = cstart_[reason + 1] - cstart_[reason];
      }
      bool pushed = false;
      for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t u = lits[k] >> 1;
        if (u == v || level_[u] == 0 || mark_[u] == 1 || mark_[u] == 2) continue;
        if (mark_[u] == 3 || reason_[u] == kNoReason || !(levels >> (level_[u] & 31) & 1)) {
          // Everything on the stack depends on u: none of it is removable.
          for (std::uint32_t w : stack_) {
            if (mark_[w] == 0) {
              mark_[w] = 3;
              touched_.push_back(w);
            }
          }
          if (mark_[u] == 0) {
            mark_[u] = 3;
            touched_.push_back(u);
          }
          return false;
        }
        stack_.push_back(u);
        pushed = true;
        break;
      }
      if (!pushed) {
        stack_.pop_back();
        if (mark_[v] == 0) {
          mark_[v] = 2;
          touched_.push_back(v);
        }
      }
    }
    return true;
  };
  std::size_t kept = 1;
  for (std::size_t k = 1; k < clause_.size(); ++k) {
    const std::uint32_t v = clause_[k] >> 1;
    if (reason_[v] != kNoReason && removable(v)) {
      touched_.push_back(v);  // still marked, as it may settle the others
      continue;
    }
    clause_[kept++] = clause_[k];
  }
  stats_.minimized += clause_.size() - kept;
  for (std::size_t k = 1; k < kept; ++k) mark_[clause_[k] >> 1] = 0;
  for (std::uint32_t v : touched_) mark_[v] = 0;
  clause_.resize(kept);
}

// The asserting literal and the literal of the highest level below it are
// watched. After the backtrack that follows, the clause is unit; where it is
// not propagated there, propagation only misses an inference, never makes a
// wrong one. Returns the reason to give the asserting literal.
std::uint32_t Counter::add_learned() {
  const std::size_t size = clause_.size();
  ++stats_.learned;
  if (size == 1) {
    // Kept, unwatched, only as a reason: the literal is set in the middle of
    // a level, and conflict analysis must find an implication there.
    const std::uint32_t id = static_cast<std::uint32_t>(cstart_.size() - 1);
    lits_.push_back(clause_[0]);
    cstart_.push_back(static_cast<std::uint32_t>(lits_.size()));
    deleted_.push_back(0);
    return id;
  }
  if (size == 2) {
    bins_[clause_[0]].push_back(clause_[1]);
    bins_[clause_[1]].push_back(clause_[0]);
    return kBinary | clause_[1];
  }
  std::size_t highest = 1;
  for (std::size_t k = 2; k < size; ++k) {
    if (level_[clause_[k] >> 1] > level_[clause_[highest] >> 1]) highest = k;
  }
  std::swap(clause_[1], clause_[highest]);
  if (learned_.size() >= learned_limit_) reduce_learned();
  const std::uint32_t id = static_cast<std::uint32_t>(cstart_.size() - 1);
  lits_.insert(lits_.end(), clause_.begin(), clause_.end());
  cstart_.push_back(static_cast<std::uint32_t>(lits_.size()));
  deleted_.push_back(0);
  learned_.push_back(id);
  watches_[clause_[0]].push_back(Watch{id, clause_[1]});
  watches_[clause_[1]].push_back(Watch{id, clause_[0]});
  return id;
}

// Drops the longer half of the learned clauses, keeping those that are the
// reason of a current assignment, and the clauses of one literal that are
// no longer a reason. Where the propagation went over more than
// tuning::kLearnedVisits watches of learned clauses per literal since the
// last reduction, the limit halves instead of growing, down to
// learned_least_, and as many more go as keep the rest within half the new
// limit. On formulas made of one-hot groups (queens, pairings, Latin
// squares) the search hardly needs its learned clauses, while going over
// their watches was most of its time; where they cost less, the limit
// grows as before.
void Counter::reduce_learned() {
  const bool costly = learned_visits_ > tuning::kLearnedVisits * propagated_;
  learned_visits_ = 0;
  propagated_ = 0;
  std::vector<std::uint32_t> order;
  order.reserve(learned_.size());
  for (std::uint32_t id : learned_) {
    const std::uint32_t first = lits_[cstart_[id]];
    const bool locked = value_[first] > 0 && reason_[first >> 1] == id;
    if (!locked) order.push_back(id);
  }
  auto size_of = [this](std::uint32_t id) { return cstart_[id + 1] - cstart_[id]; };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return size_of(a) > size_of(b); });
  std::size_t drop = order.size() / 2;
  if (costly) {
    ++stats_.shrunk;
    learned_limit_ = std::max(learned_least_, learned_limit_ / 2);
    if (order.size() > learned_limit_ / 2) drop = std::max(drop, order.size() - learned_limit_ / 2);
  }
  order.resize(drop);
  for (std::uint32_t id : order) deleted_[id - originals_] = 1;
  // The clauses kept move down over the room of the dropped ones, in their
  // order, so that the live clauses stay close together in memory (on
  // mc2021_track1_057 most of the time went to loading clause literals
  // spread over every clause ever learned). Ids keep their order, and with
  // it every list that holds them, so the search goes on exactly as before.
  // A clause of one literal is only ever a reason; it stays while it is one.
  const std::size_t count = cstart_.size() - 1;
  for (std::size_t id = originals_; id < count; ++id) {
    if (cstart_[id + 1] - cstart_[id] != 1) continue;
    const std::uint32_t lit = lits_[cstart_[id]];
    if (!(value_[lit] > 0 && reason_[lit >> 1] == id)) deleted_[id - originals_] = 1;
  }
  renumbered_.assign(count - originals_, kNoReason);
  std::uint32_t next = originals_;
  std::uint32_t write = cstart_[originals_];
  for (std::size_t id = originals_; id < count; ++id) {
    if (deleted_[id - originals_]) continue;
    const std::uint32_t from = cstart_[id], to = cstart_[id + 1];
    cstart_[next] = write;
    for (std::uint32_t k = from; k < to; ++k) lits_[write++] = lits_[k];
    renumbered_[id - originals_] = next++;
  }
  cstart_[next] = write;
  cstart_.resize(next + 1);
  lits_.resize(write);
  deleted_.assign(next - originals_, 0);
  auto renumber = [&](std::uint32_t id) {
    return id < originals_ ? id : renumbered_[id - originals_];
  };
  for (auto& ws : watches_) {
    std::size_t kept = 0;
    for (const Watch& w : ws) {
      const std::uint32_t id = renumber(w.clause);
      if (id != kNoReason) ws[kept++] = Watch{id, w.blocker};
    }
    ws.resize(kept);
  }
  for (std::uint32_t code : trail_) {
    std::uint32_t& reason = reason_[code >> 1];
    if (reason != kNoReason && !(reason & kBinary)) reason = renumber(reason);
  }
  std::size_t kept = 0;
  for (std::uint32_t id : learned_) {
    const std::uint32_t now = renumber(id);
    if (now != kNoReason) learned_[kept++] = now;
  }
  learned_.resize(kept);
  if (!costly) learned_limit_ += learned_limit_ / tuning::kLearnedGrowth;
}

}  // namespace cachet
