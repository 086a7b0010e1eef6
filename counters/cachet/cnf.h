// The exact counter's view of a formula: read with the project's one DIMACS
// reader, cleaned (duplicate literals merged, tautologies dropped) and with
// the variables that occur renumbered densely from 1.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cachet {

// The formula's model count over its declared variables is
//   factor * 2^unused * (models of the clauses over variables [1, vars]).
// Reading leaves factor 1; a simplification that removes variables or
// models it can account for exactly multiplies it.
struct Cnf {
  int vars = 0;                      // variables that occur, numbered [1, vars]
  std::int64_t unused = 0;           // declared variables that occur in no clause
  bool has_empty_clause = false;     // some clause was empty: no model
  std::vector<int> lits;             // clause literals in [-vars, vars], each clause ended by 0
  std::vector<std::uint32_t> start;  // start[c] is clause c's first index into lits
  mpz_class factor = 1;
  // var [1, vars] -> the factor on its occurrences in the branching rule:
  // below 1 where equivalent variables were merged into it (preprocess.h);
  // empty: 1 each.
  std::vector<double> score_scale;
};

// Reads `path` into `cnf`. Returns an empty string on success, else the
// reason the file is not a formula.
// A file with problem lines (problem.h) of another type than "mc" is refused.
std::string read_cnf(const char* path, Cnf& cnf);

struct Problem;
// Reads `path` into `cnf` and its problem lines into `problem`.
std::string read_problem(const char* path, Cnf& cnf, Problem& problem);

}  // namespace cachet
