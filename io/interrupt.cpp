// The interrupt rule: the state that the sampling run's handler and the
// exact bridge's wait both act on.
#include "io/interrupt.h"

#include <ctime>

volatile std::sig_atomic_t abort_flag = 0;

namespace {

// A second interrupt this soon after the first ends the process wherever
// the run is: two presses of Ctrl-C mean stop, also when the first one has
// already cut a sampling step short and the run has moved on.
constexpr long long SECOND_INTERRUPT_MS = 3000;

// Monotonic time of the last interrupt in milliseconds; -1 before the first.
// Written only by the handler and by code that runs with SIGINT blocked.
volatile long long last_interrupt_ms = -1;

long long monotonic_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);  // async-signal-safe
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

bool interrupt_ends_run() {
  const long long now = monotonic_ms();
  const long long last = last_interrupt_ms;
  last_interrupt_ms = now;
  if (abort_flag || (last >= 0 && now - last < SECOND_INTERRUPT_MS)) return true;
  abort_flag = 1;
  return false;
}
