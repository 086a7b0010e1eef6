#include "counters/cachet/search.h"

namespace cachet {

// The branching rule: the variable of the best score (search.h); its more
// frequent sign first.
std::uint32_t Counter::branch_literal(std::uint32_t var) const {
  return 2 * var + (2 * analyser_.positive(var) >= analyser_.occurs(var) ? 0 : 1);
}

}  // namespace cachet
