/* Test shim: a gettimeofday that yields a chosen start-up seed, so that a
 * test knows the names of the working files of the run it starts. */
#include <stdlib.h>
#include <sys/time.h>

int gettimeofday(struct timeval* tv, void* tz) {
  (void)tz;
  const char* s = getenv("FIXED_CLOCK_SEED");
  unsigned long v = s ? strtoul(s, NULL, 10) : 0;
  tv->tv_sec = (time_t)(v / 1000000UL);
  tv->tv_usec = (suseconds_t)(v % 1000000UL);
  return 0;
}
