#include <algorithm>
#include <cadical.hpp>
#include <cstdlib>
#include <utility>
#include <vector>

#include "counters/cachet/simplifier.h"
#include "counters/cachet/tuning.h"

namespace cachet {

// y is defined when no assignment of the other variables satisfies the
// formula both with y true and with y false, that is when the formula's
// other clauses with (C - not y for C holding not y) and (C - y for C
// holding y) have no model. The solver holds the formula (with the
// variables removed so far left open: the current formula is its
// projection), so these clauses are added under a fresh selector, assumed
// for one call and then switched off for good.
bool Simplifier::defined(int y, const std::vector<std::size_t>& pos,
                         const std::vector<std::size_t>& neg) {
  const int selector = next_var_++;
  for (const std::vector<std::size_t>* side : {&pos, &neg}) {
    const int drop = side == &pos ? y : -y;
    for (std::size_t c : *side) {
      solver_->add(-selector);
      for (int lit : clauses_[c]) {
        if (lit != drop) solver_->add(lit);
      }
      solver_->add(0);
    }
  }
  solver_->assume(selector);
  solver_->limit("conflicts", tuning::kDefinabilityConflicts);
  const int result = solver_->solve();
  solver_->add(-selector);
  solver_->add(0);
  // Removing other variables never makes y defined: two models that differ
  // in y alone still do after the projection. So a "no" is for good, while
  // a call cut short may be asked again.
  if (result == 10) undefined_[static_cast<std::size_t>(std::abs(y))] = 1;
  return result == 20;
}

// Variables are tried in the order of fewest occurrences; one is resolved
// away when the resolvents are no more than the clauses they replace, are
// short, and the variable is defined. Each removal changes its neighbours'
// clauses, and on circuits that lets the next gate go, so the rounds go on
// over the variables whose clauses changed until one removes nothing.
void Simplifier::eliminate() {
  const Clock::time_point until = at(1.0);
  std::fill(touched_.begin(), touched_.end(), 1);
  std::vector<std::pair<std::size_t, int>> order;
  std::vector<std::size_t> pos, neg;
  std::vector<std::vector<int>> resolvents;
  for (;;) {
    order.clear();
    for (int v = 1; v <= n_; ++v) {
      const std::size_t uv = static_cast<std::size_t>(v);
      if (!touched_[uv]) continue;
      touched_[uv] = 0;
      if (value_[uv] != 0 || removed_[uv] || undefined_[uv]) continue;
      const std::size_t occurrences = occ_[index_of(v)].size() + occ_[index_of(-v)].size();
      if (occurrences > 0 && occurrences <= 2 * tuning::kMaxOccurrences)
        order.emplace_back(occurrences, v);
    }
    if (order.empty() || unsat_ || past(until)) return;
    std::stable_sort(order.begin(), order.end());
    eliminate_round(order, until, pos, neg, resolvents);
  }
}

void Simplifier::eliminate_round(const std::vector<std::pair<std::size_t, int>>& order,
                                 Clock::time_point until, std::vector<std::size_t>& pos,
                                 std::vector<std::size_t>& neg,
                                 std::vector<std::vector<int>>& resolvents) {
  for (const auto& [occurrences, y] : order) {
    if (unsat_ || past(until)) break;
    deadline_.set(until);
    const std::size_t uy = static_cast<std::size_t>(y);
    if (value_[uy] != 0 || removed_[uy]) continue;
    pos.clear();
    neg.clear();
    for (std::uint32_t c : occ_[index_of(y)]) {
      if (!dead_[c] && contains(c, y)) pos.push_back(c);
    }
    for (std::uint32_t c : occ_[index_of(-y)]) {
      if (!dead_[c] && contains(c, -y)) neg.push_back(c);
    }
    std::sort(pos.begin(), pos.end());
    pos.erase(std::unique(pos.begin(), pos.end()), pos.end());
    std::sort(neg.begin(), neg.end());
    neg.erase(std::unique(neg.begin(), neg.end()), neg.end());
    if (pos.empty() || neg.empty() || pos.size() + neg.size() > tuning::kMaxOccurrences) continue;
    resolvents.clear();
    bool too_many = false;
    for (std::size_t p : pos) {
      for (int lit : clauses_[p]) mark_[index_of(lit)] = 1;
      for (std::size_t q : neg) {
        bool tautology = false;
        std::size_t size = clauses_[p].size() - 1;
        for (int lit : clauses_[q]) {
          if (lit == -y) continue;
          if (mark_[index_of(-lit)]) {
            tautology = true;
            break;
          }
          if (!mark_[index_of(lit)]) ++size;
        }
        if (tautology) continue;
        if (size > tuning::kMaxResolvent || resolvents.size() + 1 > pos.size() + neg.size()) {
          too_many = true;
          break;
        }
        std::vector<int> r;
        for (int lit : clauses_[p]) {
          if (lit != y) r.push_back(lit);
        }
        for (int lit : clauses_[q]) {
          if (lit != -y && !mark_[index_of(lit)]) r.push_back(lit);
        }
        resolvents.push_back(std::move(r));
      }
      for (int lit : clauses_[p]) mark_[index_of(lit)] = 0;
      if (too_many) break;
    }
    if (too_many) continue;
    // Nor may the literals grow: longer clauses cost the search more in
    // every walk over them than a variable less saves.
    std::size_t before = 0, after = 0;
    for (std::size_t c : pos) before += clauses_[c].size();
    for (std::size_t c : neg) before += clauses_[c].size();
    for (const std::vector<int>& r : resolvents) after += r.size();
    if (after > before || !defined(y, pos, neg)) continue;
    for (std::size_t c : pos) kill(c);
    for (std::size_t c : neg) kill(c);
    removed_[uy] = 1;
    ++stats_.eliminated;
    for (std::vector<int>& r : resolvents) add_clause(std::move(r));
    propagate();
  }
}

}  // namespace cachet
