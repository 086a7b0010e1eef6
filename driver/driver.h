// The counting driver: start-up, the iteration loop, the branching rule and
// the final report.
#pragma once

#include "exact/wide.h"

extern WideDouble currentcount;  // running estimate: product of all step factors
// The polarity tallies pos_array and neg_array are the driver's to allocate
// and clear; they are defined with the sampling run that fills them
// (sampler/sampler.h), which the driver sits above.

extern WideDouble exactproduct;  // verify mode: product of exact factors
extern int numcorrect;           // verify mode: majority choices with factor <= 2
extern int numincorrect;         // verify mode: majority choices with factor > 2
extern int numdetermined;        // verify mode: choices with exact factor 1
extern int numunitprop;          // verify mode: unit-propagation steps

// State of the iteration loop.
extern int iteration;  // the iteration counter, 1 to numatom2
extern int unit_flag;  // 1 while a unit literal left by the last rewrite waits
extern int unitlit;    // that literal, in the current numbering

// Branching rules: a variable among 1 to `count` chosen from the tallies.
int fpickuneven(int count);
int fpickeven(int count);
int fpickrand(int count);

// The branching step of a sampling step: chooses the variable and its
// majority literal, asserts it and applies the factor. Returns the
// assertion's result (0 when unit propagation is off).
int branching_step(int k);

// Asserts `literal` by the rule in force: with unit propagation the
// rewrite's result, without it the unit clause appended and 0.
int assert_literal(int literal, int k);

// Runs iterations 1 to numatom2 (or until an exact count succeeds).
void iteration_loop();

// The whole run; returns the process's exit status at its normal end.
int run_driver(int argc, char* argv[]);
