#include <algorithm>
#include <cadical.hpp>
#include <cstdint>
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
// for one call and then switched off for good. Two cheaper tests answer
// first where they can; each answers only where the solver's answer is
// certain, so the variables eliminated are the same as with the solver
// alone.
bool Simplifier::defined(int y, const std::vector<std::size_t>& pos,
                         const std::vector<std::size_t>& neg) {
  // Removing other variables never makes y defined: two models that differ
  // in y alone still do after the projection. So a "no" is for good, while
  // a call cut short may be asked again.
  if (model_flips(y, pos, neg)) {
    undefined_[static_cast<std::size_t>(std::abs(y))] = 1;
    return false;
  }
  query_.clear();
  for (const std::vector<std::size_t>* side : {&pos, &neg}) {
    const int drop = side == &pos ? y : -y;
    for (std::size_t c : *side) {
      for (int lit : clauses_[c]) {
        if (lit != drop) query_.push_back(lit);
      }
      query_.push_back(0);
    }
  }
  if (query_refuted()) return true;
  const int selector = next_var_++;
  bool opened = false;
  for (int lit : query_) {
    if (!opened) solver_->add(-selector);
    solver_->add(lit);
    opened = lit != 0;
  }
  solver_->assume(selector);
  solver_->limit("conflicts", tuning::kDefinabilityConflicts);
  const int result = solver_->solve();
  if (result == 10) {
    undefined_[static_cast<std::size_t>(std::abs(y))] = 1;
    // The query's model satisfies the solver's formula as well.
    keep_model();
  }
  solver_->add(-selector);
  solver_->add(0);
  return result == 20;
}

// A "not defined" without the solver. The kept model M satisfies the
// solver's formula (keep_model), and every clause of the current formula
// follows from that formula (units fixed hold in all its models, resolvents
// and strengthened clauses follow from their parents, an equivalence
// replaced holds in all its models), so M on the current variables is a
// model of the current formula. The clauses without y are the same for M
// with y flipped; when every clause of y still holds with y flipped, M and
// M flipped are two models that differ in y alone, so no function of the
// others gives y. The solver, given the same question, finds such a pair
// too: its answer, had it the conflicts to give one, is the same.
bool Simplifier::model_flips(int y, const std::vector<std::size_t>& pos,
                             const std::vector<std::size_t>& neg) const {
  // All kept models at once, one bit each: those where y is true and every
  // clause holding y has another true literal, and those where y is false
  // and every clause holding not y has.
  std::uint64_t flips[2] = {kept_, kept_};
  for (int side = 0; side < 2; ++side) {
    const int drop = side == 0 ? y : -y;
    for (std::size_t c : side == 0 ? pos : neg) {
      std::uint64_t other = 0;
      for (int lit : clauses_[c]) {
        if (lit == drop) continue;
        const std::uint64_t values = models_[static_cast<std::size_t>(var_of(lit))];
        other |= lit > 0 ? values : ~values;
      }
      flips[side] &= other;
      if (flips[side] == 0) break;
    }
  }
  const std::uint64_t values = models_[static_cast<std::size_t>(y)];
  return ((values & flips[0]) | (~values & flips[1])) != 0;
}

// A "defined" without the solver. The query's clauses Q (C - y for C
// holding y, C - not y for C holding not y) are part of what the solver is
// asked, so when Q alone has no model neither has the query, and the
// solver's answer is "defined" as well: an assignment of the others that
// satisfies the formula with y true and with y false satisfies Q. Three
// complete-where-they-apply tests on Q: unit propagation from its units
// (binary clauses of y give them) to a conflict settles AND and OR gates
// and equivalences; a variable both of whose values propagate to a conflict
// settles two-input XOR and if-then-else gates (each value of the
// condition leaves a variable and its negation as units), as unit
// propagation on more clauses finds every conflict it found on fewer; and
// every assignment of the few variables left open settles wider XOR gates.
bool Simplifier::query_refuted() {
  bool refuted = query_conflict();
  // Probing the literals of Q's binary clauses, each once: a literal that
  // propagates to a conflict is false in every model of Q; when both of a
  // variable's are, Q has none.
  query_probed_.clear();
  for (std::size_t i = 0; i + 2 < query_.size() && !refuted; ++i) {
    const bool binary = query_[i] != 0 && query_[i + 1] != 0 && query_[i + 2] == 0 &&
                        (i == 0 || query_[i - 1] == 0);
    for (std::size_t j = i; binary && j < i + 2 && !refuted; ++j) {
      const int lit = query_[j];
      if (mark_[index_of(lit)] || query_value_[static_cast<std::size_t>(var_of(lit))] != 0)
        continue;
      mark_[index_of(lit)] = 1;
      query_probed_.push_back(lit);
      const std::size_t mark = query_trail_.size();
      query_assign(lit);
      const bool failed = query_conflict();
      query_undo(mark);
      if (!failed) continue;
      query_assign(-lit);
      refuted = query_conflict();
    }
  }
  for (int lit : query_probed_) mark_[index_of(lit)] = 0;
  if (!refuted) {
    // The clauses not yet satisfied, over the variables still open, as
    // bit masks of their true and false literals.
    constexpr std::size_t kMaxOpen = 8;
    int open[kMaxOpen];
    std::size_t opened = 0;
    std::uint32_t masks[2 * tuning::kMaxOccurrences][2];
    std::size_t count = 0;
    bool few = true;
    for (std::size_t i = 0; i < query_.size() && few; ++i) {
      const std::size_t begin = i;
      bool satisfied = false;
      for (; query_[i] != 0; ++i) {
        const int lit = query_[i];
        satisfied |= query_value_[static_cast<std::size_t>(var_of(lit))] == (lit > 0 ? 1 : -1);
      }
      if (satisfied) continue;
      std::uint32_t m[2] = {0, 0};
      for (std::size_t j = begin; j < i && few; ++j) {
        const int lit = query_[j];
        if (query_value_[static_cast<std::size_t>(var_of(lit))] != 0) continue;
        std::size_t k = 0;
        while (k < opened && open[k] != var_of(lit)) ++k;
        if (k == opened) {
          if (opened == kMaxOpen) {
            few = false;
            break;
          }
          open[opened++] = var_of(lit);
        }
        m[lit > 0 ? 0 : 1] |= std::uint32_t{1} << k;
      }
      masks[count][0] = m[0];
      masks[count][1] = m[1];
      ++count;
    }
    if (few && count > 0) {
      refuted = true;
      const std::uint32_t all = (std::uint32_t{1} << opened) - 1;
      for (std::uint32_t a = 0; a <= all && refuted; ++a) {
        bool holds = true;
        for (std::size_t c = 0; c < count && holds; ++c)
          holds = ((a & masks[c][0]) | (~a & masks[c][1])) != 0;
        if (holds) refuted = false;
      }
    }
  }
  query_undo(0);
  return refuted;
}

// Unit propagation over query_ under query_value_; true at a conflict.
bool Simplifier::query_conflict() {
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i < query_.size(); ++i) {
      int open = 0, unit = 0;
      bool satisfied = false;
      for (; query_[i] != 0; ++i) {
        const int lit = query_[i];
        const std::int8_t v = query_value_[static_cast<std::size_t>(var_of(lit))];
        if (v == 0) {
          ++open;
          unit = lit;
        } else if (v == (lit > 0 ? 1 : -1)) {
          satisfied = true;
        }
      }
      if (satisfied || open > 1) continue;
      if (open == 0) return true;
      query_assign(unit);
      changed = true;
    }
  }
  return false;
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
