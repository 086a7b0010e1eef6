// The counting driver: start-up, the iteration loop, the branching rule and
// the final report.
#pragma once

extern double currentcount;  // running estimate: product of all step factors
extern int* pos_array;       // [1, numatom2] counted tries ending with v true
extern int* neg_array;       // [1, numatom2] counted tries ending with v false

extern double exactproduct;  // verify mode: product of exact factors
extern int numcorrect;       // verify mode: majority choices with factor <= 2
extern int numincorrect;     // verify mode: majority choices with factor > 2
extern int numdetermined;    // verify mode: choices with exact factor 1
extern int numunitprop;      // verify mode: unit-propagation steps

// The whole run; returns the process's exit status at its normal end.
int run_driver(int argc, char* argv[]);
