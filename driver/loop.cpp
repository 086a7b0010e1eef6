// The iteration loop: one step per variable of the input formula.
#include "driver/driver.h"

// Runs iterations 1 to numatom2. Not built yet: the estimate stays 1.
void iteration_loop() {}
