// Simplification of a formula before the count that keeps the count exactly:
// what it removes it accounts for in the formula's factor. A SAT oracle
// (CaDiCaL, used incrementally) decides unsatisfiability, backbone literals
// and which variables the others define.
#pragma once

#include <cstdint>

#include "counters/cachet/cnf.h"

namespace cachet {

struct PreprocessSteps {
  bool backbone = true;      // unsatisfiability and literals true in every model
  bool equivalences = true;  // literals equal in every model, by the binary clauses
  bool subsumption = true;   // subsumed clauses and self-subsuming strengthening
  bool elimination = true;   // variables that the others define, resolved away
                             // (kept only where that narrows the formula)
  bool xors = true;          // parity constraints, solved by elimination first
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
// million as read). Only such pairs are scaled: in bench/exact-families
// lamps-10x14 (the merged formula, the default hint) the backbone joins the
// pairs of successive steps into larger classes, and scaling those too made
// 2.25 million decisions against 2.55 million, but mc2022_track1_074 of the
// shared set, one class of five, took 7.8 million against 4.9 million; with
// the pairs alone, 2.54 and 4.9 million.
PreprocessStats preprocess(Cnf& cnf, double seconds, const PreprocessSteps& steps = {});

}  // namespace cachet
