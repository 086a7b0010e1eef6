// The one rule by which a projected count treats a hidden variable as
// shown: definability by the shown variables.
#pragma once

#include <vector>

#include "counters/cachet/cnf.h"

namespace cachet {

// Marks in `shown` (variable [1, cnf.vars] -> 0 or 1) every hidden variable
// that the shown ones define, as far as `seconds` allow; returns how many.
// The projected count, weighted or not, stays the same (proof in the .cpp).
int show_defined(const Cnf& cnf, std::vector<char>& shown, double seconds);

}  // namespace cachet
