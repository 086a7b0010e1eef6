/* Test shim: a gettimeofday that yields a chosen start-up seed, so that a
 * test knows the names of the working files of the run it starts. With
 * FIXED_CLOCK_ONCE set, only the first reading is fixed and later ones are
 * the real clock: runs that start "in the same microsecond" and then find
 * their names held read a fresh time, as they would on a real clock. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>

typedef int (*gettimeofday_fn)(struct timeval*, void*);

static int readings;

int gettimeofday(struct timeval* tv, void* tz) {
  if (getenv("FIXED_CLOCK_ONCE") && readings++ > 0) {
    gettimeofday_fn real;
    /* The POSIX way to turn dlsym's object pointer into a function pointer. */
    *(void**)(&real) = dlsym(RTLD_NEXT, "gettimeofday");
    if (real) return real(tv, tz);
  }
  (void)tz;
  const char* s = getenv("FIXED_CLOCK_SEED");
  unsigned long v = s ? strtoul(s, NULL, 10) : 0;
  tv->tv_sec = (time_t)(v / 1000000UL);
  tv->tv_usec = (suseconds_t)(v % 1000000UL);
  return 0;
}
