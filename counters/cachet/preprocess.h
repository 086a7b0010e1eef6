// Simplification of a formula before the count that keeps the count exactly:
// what it removes it accounts for in the formula's factor. A SAT oracle
// (CaDiCaL, used incrementally) decides unsatisfiability, backbone literals
// and which variables the others define.
#pragma once

#include <cstdint>

#include "counters/cachet/cnf.h"
#include "counters/cachet/xor.h"

namespace cachet {

struct PreprocessSteps {
  bool backbone = true;      // unsatisfiability and literals true in every model
  bool equivalences = true;  // literals equal in every model, by the binary clauses
  bool subsumption = true;   // subsumed clauses and self-subsuming strengthening
  bool elimination = true;   // variables that the others define, resolved away
                             // (kept only where that narrows the formula)
  bool xors = true;          // parity constraints, solved by elimination first
  // false: where the oracle's first call runs out of its share, the
  // formula is left with its units applied and the other steps undone
  bool past_an_unsettled_oracle = true;
};

struct PreprocessStats {
  int vars_before = 0, vars_after = 0;
  std::int64_t clauses_before = 0, clauses_after = 0;
  int backbone = 0;    // variables fixed: unit clauses, backbone literals
  int equivalent = 0;  // variables replaced by a literal they equal
  int eliminated = 0;  // defined variables resolved away
  int free = 0;        // variables left in no clause (factor 2 each)
  std::int64_t subsumed = 0, strengthened = 0;
  int xor_rows = 0;     // parity constraints recovered
  int xor_removed = 0;  // variables removed with their rows
  bool unsatisfiable = false;
  bool oracle_gave_up = false;      // the first SAT call ran out of its budget
  bool elimination_undone = false;  // resolution made the formula no narrower
  double seconds = 0.0;
};

// Simplifies `cnf` in place within about `seconds` of wall time; the count
// factor * 2^unused * models stays the same.
//
// It also sets `cnf.score_scale`. Planning formulas write a state and its
// complement as two variables, each in the clauses of one sign. Merged into
// one, the pair is in the clauses of both, and scored by their sum the
// search takes the states before the actions, where the search of the
// formula as read weighs each of the two alone: the merged variable's
// occurrences are scaled to the more that one of the two had. logistics.c
// of the shared set, preprocessed, went over 15 million decisions without
// a count in 300 s scored by the sum, and counts in 4.8 million scaled (7.9
// million as read). Only such pairs are scaled. The generated formulas
// favour scaling every merged class (the merged formula, the default hint;
// decisions, all classes against pairs only): bench/exact-families
// lamps-10x14, whose backbone joins the pairs of successive steps into
// larger classes, 2.25 against 2.54 million; the buffered-F families
// (classes of two to a dozen members) buffered-lamps-10x14 1.44 against
// 2.95 million, -grid-domino-8x10 36 against 71 thousand, -grid-3col-6x8
// 372 against 394 thousand, -langford-11 192 against 206 thousand; worse
// on buffered-colour-sets-12x10 (69 against 38 thousand), lamps-10x12 (81
// against 63 thousand) and by 1 to 4% on buffered-queens-10 and -11;
// 21.7 against 23.4 million over the thirteen. But every class scaled took
// mc2022_track1_074 of the shared set, one class of five, from 9.5 to
// 16.1 s (7.8 million decisions against 4.9), half as slow again as the
// counter before the scaling, and so only the pairs are scaled. On the
// generated formulas the pairs alone count in the decisions of no scaling
// (lamps-10x14 2.54 against 2.55 million); their gain is on planning
// formulas such as logistics.c.
PreprocessStats preprocess(Cnf& cnf, double seconds, const PreprocessSteps& steps = {});

// What eliminate_xors did to a formula, for the other steps to take over
// without solving its parity constraints again.
struct XorsSolved {
  int vars = 0;  // the formula's before the elimination
  std::int64_t clauses = 0;
  XorStats found;
  double seconds = 0.0;  // the elimination's
};

// The same as preprocess() on the formula before the elimination, for
// `without`, the formula after it: the steps after the parity constraints
// and the statistics of the whole.
PreprocessStats preprocess(Cnf& without, double seconds, const PreprocessSteps& steps,
                           const XorsSolved& solved);

}  // namespace cachet
