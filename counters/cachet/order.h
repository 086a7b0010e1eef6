// A static branching hint from the formula's primal graph: a greedy
// minimum-degree elimination order defines an elimination tree, and a
// variable near its root separates the variables below it from the rest.
// Branching on such variables first makes the residual formula fall apart
// into components early.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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
bool elimination_hint(int vars, const std::vector<std::uint32_t>& lits, const std::vector<std::uint32_t>& cstart,
                      std::size_t budget, TreeHint& hint);

}  // namespace cachet
