// The limits of the formulas that morvane takes, each the size of fixed
// process-wide arrays, and the messages of the limits that a reader enforces.
// Both the rewrite and the sampler's loader hold a clause in arrays of
// CLAUSE_WIDTH_LIMIT; the literal-indexed arrays are offset by ATOM_LIMIT.
#pragma once

constexpr int ATOM_LIMIT = 150000;       // largest variable count of a header
constexpr int CLAUSE_LIMIT = 500000;     // largest clause count of a header
constexpr int CLAUSE_WIDTH_LIMIT = 500;  // most literals in one clause

inline constexpr const char* MSG_TOO_MANY_ATOMS = "ERROR - too many atoms\n";
inline constexpr const char* MSG_TOO_MANY_CLAUSES = "ERROR - too many clauses\n";
inline constexpr const char* MSG_CLAUSE_TOO_LONG = "ERROR - clause too long\n";
