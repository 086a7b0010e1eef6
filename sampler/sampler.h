// The solution sampler: clause store, assignment with incremental counters,
// move selection and the sampling run.
#pragma once

#include <cstdint>

// Results of the last sampling run (the tallies pos_array/neg_array belong
// to the driver).
extern int numtry;         // tries begun in the current run
extern int numsuccesstry;  // successful tries in the current run

// Loads `path`, runs the tries and adds their polarities to the tallies.
void sample(const char* path);
