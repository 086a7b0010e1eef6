// Formulas for the tests: clause lists and their DIMACS text, random
// formulas, and the tokens of the exact counters' reports.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "counters/cachet/cnf.h"

using Clauses = std::vector<std::vector<int>>;

std::vector<int> range(int from, int to);  // from, from + 1, ..., to
std::string repeat(const std::string& text, int times);

// Each literal in plain decimal followed by one blank: "1 -2 3 ".
std::string literals_text(const std::vector<int>& literals);
// One clause in the shape that the program's writers give it: "1 -2 3 0\n".
std::string clause_line(const std::vector<int>& literals);
// "p cnf VARS COUNT\n", then one clause line per clause.
std::string dimacs(int vars, const Clauses& clauses);

// The text of `clauses` clauses of `width` literals, under the header
// "p cnf VARS CLAUSES": the variable at position k of clause c is
// variable(c, k), and a draw of `rng` after it makes it positive when odd.
std::string random_cnf(int vars, int clauses, int width, std::mt19937& rng,
                       const std::function<int(int clause, int position)>& variable);
// A uniform random 3-CNF: every variable drawn from 1 to vars.
std::string random_3cnf(int vars, int clauses, std::uint32_t seed);

// Random clauses of 1 to `max_width` literals over 1 to vars; with
// `repeats`, a variable may stand twice in a clause, with either sign.
Clauses random_clauses(std::mt19937& rng, int vars, int clauses, int max_width, bool repeats);

// The gates of the structured generators, shape 0 to kGateShapes - 1:
// g = a and b, g = a or b, g = a xor b, g = a.
inline constexpr unsigned kGateShapes = 4;
void push_gate(Clauses& clauses, unsigned shape, int g, int a, int b);

// The white-space separated tokens of a report.
std::vector<std::string> tokens(const std::string& text);
bool has_token(const std::string& text, const std::string& token);
// What a counter's report says after `marker` ("solutions" for cachet,
// "solutions:" for relsat): the count token, "out" when the time-out token
// comes first, "" when there is no marker or nothing after it.
std::string reported_count(const std::string& report, const std::string& marker);

// Assignments of variables 1..vars (fewer than 32) that satisfy every
// clause, each clause given as the masks of its positive and negative
// variables (bit v - 1).
std::uint64_t models_of_masks(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& masks,
                              int vars);

// The count that a Cnf stands for, by enumeration of its clause variables
// (at most 31 of them): factor * 2^unused * models. Shares nothing with the
// counters.
mpz_class enumerate_models(const cachet::Cnf& cnf);

// Independent sets of an r x c grid: one binary clause per edge, narrow
// (width about min(r, c)) but too wide for plain caching. grid_count
// counts them by a transfer matrix over the rows (c at most 20).
std::string grid_formula(int r, int c);
mpz_class grid_count(int r, int c);
