// Parity constraints hidden in the clauses, solved by elimination over
// GF(2) before the search: a random XOR system, a hopeless search, is a
// matter of milliseconds for Gauss-Jordan elimination.
#pragma once

#include <cstdint>

#include "counters/cachet/cnf.h"

namespace cachet {

struct XorStats {
  int rows = 0;     // parity constraints recovered from the clauses
  int removed = 0;  // variables removed with their rows (factor 1 each)
  int free = 0;     // variables left in no clause (factor 2 each)
  int written = 0;  // rows written back as clauses over shared variables
  int kept = 0;     // groups of rows whose original clauses stayed
  bool unsatisfiable = false;
};

// Rewrites `cnf` in place; the count factor * 2^unused * models stays the
// same. Leaves `cnf` as it is where it finds nothing to gain.
XorStats eliminate_xors(Cnf& cnf);

}  // namespace cachet
