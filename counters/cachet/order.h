// A static branching hint from the formula's primal graph: a greedy
// minimum-degree elimination order defines an elimination tree, and a
// variable near its root separates the variables below it from the rest.
// Branching on such variables first makes the residual formula fall apart
// into components early.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "counters/cachet/cnf.h"

namespace cachet {

struct TreeHint {
  std::vector<std::uint32_t> depth;  // var [1, vars] -> depth in the elimination tree, root 0
  std::uint32_t height = 0;          // largest depth plus one
  std::uint32_t width = 0;           // largest neighbourhood met while eliminating
};

// Builds the hint for variables [1, vars] of the clauses given as
// lits[cstart[c], cstart[c + 1]) (literal codes 2v + sign). Returns false,
// leaving `hint` empty, when the fill-in work passes `budget` edge visits:
// the hint is then too costly for what it would give.
// After the minimum-degree order, `restarts` min-fill orders with random
// tie-breaking are tried while the work stays within `budget` plus
// `restart_budget`, and the narrowest of them is kept.
bool elimination_hint(int vars, const std::vector<std::uint32_t>& lits,
                      const std::vector<std::uint32_t>& cstart, std::size_t budget, TreeHint& hint,
                      int restarts, std::size_t restart_budget = 0);

// What the counter's branching rule takes from outside the search: a static
// bonus per variable, added to its dynamic score, and whether components
// that keep splitting into one may be branched on without the split.
struct BranchHint {
  std::vector<double> bonus;  // var [1, vars] -> bonus; empty: none
  bool may_skip_splits = true;
};

// The hint from the elimination tree of the formula's clauses of two or more
// literals, or no hint where the tree is too costly or too wide to pay:
// wider than a twentieth of the variables, unless no wider than `narrow`.
// `restarts` min-fill orders are tried after the minimum-degree one (see
// elimination_hint), within the same budget of work.
// `any_width`, when given, gets the tree's hint whatever its width (empty
// only where the tree is too costly).
BranchHint tree_hint(const Cnf& cnf, std::uint32_t narrow = 0, int restarts = 0,
                     BranchHint* any_width = nullptr);

}  // namespace cachet

namespace cachet {

// An elimination order of all variables [1, vars] of the formula's primal
// graph, for counting by tables: the cheapest by the sum of 2^bag of a
// minimum-degree order and `restarts` min-fill ones, within the hint's
// budget of work. False when even the first order passes that budget.
// `budget_factor` scales the restarts' budget, for counts long enough to
// pay for a longer look.
bool cheapest_elimination(const Cnf& cnf, int restarts, std::vector<std::uint32_t>& order,
                          std::uint32_t& width, double budget_factor = 1.0);

}  // namespace cachet
