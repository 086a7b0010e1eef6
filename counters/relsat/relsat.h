// relsat: exact model counting by compiling the clauses into one BDD.
//
// The program reads the formula with the same stream rules as morvane,
// derives a static variable order from the clause graph, conjoins the
// clause BDDs under BuDDy with dynamic reordering on, and counts the
// satisfying paths with GMP integers.
#pragma once

#include <gmpxx.h>

#include <string>
#include <vector>

#include "counters/status.h"

// Exit statuses of the program, those of all the counter programs.
constexpr int RELSAT_OK = COUNTER_OK;
constexpr int RELSAT_BAD_INPUT = COUNTER_BAD_INPUT;  // usage, unreadable or malformed file
constexpr int RELSAT_TIMEOUT = COUNTER_TIME_OUT;
constexpr int RELSAT_NO_MEMORY = COUNTER_NO_MEMORY;  // node table limit reached, or memory refused
constexpr int RELSAT_NO_REPORT = COUNTER_NO_REPORT;  // the report could not be written

// The largest variable count a header may declare; BuDDy's own limit
// on variables lies a little above it.
constexpr int RELSAT_VAR_LIMIT = 2000000;

// The formula after intake: tautologies dropped, duplicate literals merged,
// variables renumbered densely in order of first appearance.
struct Cnf {
  int declared_vars = 0;     // header's variable count
  int declared_clauses = 0;  // header's clause count
  int used_vars = 0;         // variables that occur in a kept clause
  bool has_empty_clause = false;
  std::vector<int> lits;    // kept clauses, literals over [1, used_vars], each ended by 0
  std::vector<int> starts;  // start of each kept clause in lits
};

// Reads `path`. Returns an empty string on success, else what is wrong.
std::string read_cnf(const char* path, Cnf& cnf);

// A static variable order: order[k] is the variable (1-based) placed at
// level k. `span` receives the summed clause spans under that order.
std::vector<int> static_order(const Cnf& cnf, long long& span);

// What the compilation gives back.
struct CountResult {
  mpz_class models;     // over the used variables only
  int bdd_nodes = 0;    // nodes of the final BDD
  int reorderings = 0;  // dynamic reorderings BuDDy ran
  int table_nodes = 0;  // size the node table had grown to
};

// Compiles the clauses into a BDD with the variable at order[k] on level k
// and counts its models. `max_nodes` bounds BuDDy's node table; on
// exhaustion the program ends with a failure report.
CountResult count_models(const Cnf& cnf, const std::vector<int>& order, int max_nodes);

// Ends the process with a failure report on standard output (no count).
[[noreturn]] void fail_report(const char* text, int status);

// Ends the process when the system refuses memory, whoever asked for it (the
// intake's vectors, BuDDy's tables, GMP's numbers): the out-of-memory report
// on standard output and RELSAT_NO_MEMORY. It allocates nothing.
[[noreturn]] void out_of_memory();

// Makes every refused allocation end in out_of_memory(). Called first in main.
void guard_memory();
