// The interrupt rule, shared by the sampling run and the exact bridge.
#pragma once

#include <csignal>

// Both are defined here (io/interrupt.cpp), below the sampling run, whose
// handler applies the rule and whose tries end on the flag, and below the
// bridge, which also waits through interrupts while a counter runs: each
// links the same rule without reaching into the other.
extern volatile std::sig_atomic_t abort_flag;  // set by the first SIGINT of a run
// Records an interrupt: true when it ends the process (a second one while
// the first has not been acted on, or within a few seconds of it), else it
// sets abort_flag, so that the current or next sampling run ends after its
// current try.
bool interrupt_ends_run();
