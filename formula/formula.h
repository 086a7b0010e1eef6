// Working formula files: names, the one DIMACS text format, intake from
// standard input, the occurrence test and the literal assertion rewrite.
#pragma once

#include <cstdint>
#include <cstdio>

#include "formula/limits.h"
#include "io/io.h"

// ---------------------------------------------------------------------------
// Process-wide state of the working files.

extern char currentfilestr[1024];  // path of the working formula file
extern char tempfilestr[1024];     // scratch formula file; also result-file stem
extern char tempfilestr2[1024];    // second scratch file (relsat result)

extern int numatom2;    // variable count of the input formula, fixed after intake
extern int numclause2;  // clause count of the working formula file's header
extern int numatom;     // variable count of the header read most recently
extern int numclause;   // clause count of the header read most recently

constexpr int CONTRADICTION = ATOM_LIMIT + 1;  // updatefile: a clause was emptied

// Builds the three working file names from the start-up seed.
void make_file_names(std::uint32_t start_seed);

// Builds the names of `start_seed` and takes them for this process alone,
// for its whole life: false when a live run holds them or a name is not one
// that we may use (another user's file, a link), and the caller tries a
// fresh seed. The working formula file is created if need be, not emptied.
bool claim_file_names(std::uint32_t start_seed);

// Puts the scratch formula file in the working formula file's place; the
// claim on the names moves to the new file.
void replace_working_file();

// Copies the formula on standard input into the working formula file.
void readatom(std::FILE* file);

// 1 when the variable of `literal` occurs in a clause of the working formula.
int findlit(int literal);

// Asserts `literal` into the working formula file, dropping satisfied
// clauses and renumbering the variables above it. Returns 0, the unit
// literal that the rewrite leaves, or CONTRADICTION.
int updatefile(int literal, int iteration);

// Appends `literal` as a unit clause to the working formula file.
void updatefile_nu(int literal);

// Writes the working formula with the unit clause `literal` appended into
// the scratch formula file (tempfilestr); returns the new clause count. The
// working formula file is not touched.
int copy_with_unit_clause(int literal);

// How the rewrite's token loop finds the character classes of a 64-byte
// block of text: a byte at a time, 16 bytes at a time (SSE2, which every
// x86-64 machine has) or 32 (AVX2 with BMI). Set at start-up to the widest
// that the machine has; the tests run each that it has. A form the build
// lacks falls back to bytes. Ordered from the narrowest.
enum class BlockScan { bytes, narrow, wide };
extern BlockScan rewrite_block_scan;

// The origin map: current variable number to input variable number
// [1, numatom2]. Owned by the driver, shifted by updatefile.
extern int* origin;
