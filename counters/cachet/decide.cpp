#include "counters/cachet/search.h"

namespace cachet {

// The branching rule: the variable in most open clauses of its component
// (as the last split counted them, scaled where equivalent variables were
// merged into it), plus its conflict activity and the caller's static
// bonus; its more frequent sign first.
double Counter::score(std::uint32_t var) const {
  return static_cast<double>(analyser_.occurs(var)) * spread_[var] + activity_[var] + hint_[var];
}

std::uint32_t Counter::branch_literal(std::uint32_t var) const {
  return 2 * var + (2 * analyser_.positive(var) >= analyser_.occurs(var) ? 0 : 1);
}

}  // namespace cachet
