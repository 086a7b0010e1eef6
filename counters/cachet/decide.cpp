#include <cassert>

#include "counters/cachet/search.h"

namespace cachet {

// The branching rule: the variable of the best score (search.h); its more
// frequent sign first. Components made of exactly-one constraints branch by
// one_hot_literal instead.
std::uint32_t Counter::branch_literal(std::uint32_t var) const {
  return 2 * var + (2 * analyser_.positive(var) >= analyser_.occurs(var) ? 0 : 1);
}

// Where every variable of the component is in an exactly-one constraint,
// the rule above gives way: the branch is on the open literal of best
// score of the constraint with the fewest open literals, true first. Each
// branch then settles one choice of one group, fewest first, and the false
// side leaves that group one choice shorter for the next decision; where
// the scores pick the variable in most clauses, they pick one with many
// choices left and set it false first, which settles little (tuning.h).
std::uint32_t Counter::one_hot_literal(std::uint32_t clause) const {
  std::uint32_t best = 0;
  double best_score = -1.0;
  for (std::uint32_t k = cstart_[clause]; k < cstart_[clause + 1]; ++k) {
    const std::uint32_t code = lits_[k];
    if (value_[code] != 0) continue;
    const double s = score(code >> 1);
    if (s > best_score) {
      best_score = s;
      best = code;
    }
  }
  assert(best_score >= 0.0);
  return best;
}

}  // namespace cachet
