// The interrupt rule, shared by the sampling run and the exact bridge.
#pragma once

#include <csignal>

// Both are defined and owned by the sampling run (sampler/run.cpp), whose
// handler sets the flag; they are declared here, below both, so that the
// bridge, which also waits through interrupts while a counter runs, applies
// the same rule without reaching into the sampler.
extern volatile std::sig_atomic_t abort_flag;  // set by the first SIGINT of a run
// Records an interrupt: true when it ends the process (a second one while
// the first has not been acted on, or within a few seconds of it), else it
// sets abort_flag, so that the current or next sampling run ends after its
// current try.
bool interrupt_ends_run();
