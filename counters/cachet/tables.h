// Counting by variable elimination over tables, the other way to an exact
// count: every clause is a 0/1 table over its variables, and each variable
// in turn is summed out of the product of the tables that hold it, which
// leaves one table over its neighbours. The work and memory are 2^bag per
// variable whatever the formula's conflicts, so where an elimination order
// is narrow (random formulas of low density, grids) this counts in seconds
// what a search has to enumerate component by component for minutes.
//
// The counts are exact: a pass with floating-point values rounded upward
// bounds the count from above, then passes modulo 2^64 and modulo primes
// below 2^31 give it by the Chinese remainder theorem, with as many primes
// as the bound asks for.
#pragma once

#include <gmp.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "counters/cachet/cnf.h"

namespace cachet {

struct TablePlan {
  std::vector<std::uint32_t> order;  // the variables in the order summed out
  std::uint32_t width = 0;           // the largest table's variables
  double work = 0;                   // table entries visited by one pass
  std::size_t peak_bytes = 0;        // of the tables alive at once, 8-byte values
};

// The plan for `cnf` with the given elimination order of all its variables
// [1, vars].
TablePlan plan_tables(const Cnf& cnf, std::vector<std::uint32_t> order);

// The models of the clauses over variables [1, vars] (without the formula's
// factor and unused variables) into `count`. Passes are counted in `passes`
// when it is given. Once the bound says how many primes the count takes,
// `threads_for` (when given) is asked how many threads may share their
// passes: one or two, each with tables of its own.
void count_by_tables(const Cnf& cnf, const TablePlan& plan, mpz_t count, int* passes = nullptr,
                     const std::function<int(int primes)>& threads_for = {});

}  // namespace cachet
