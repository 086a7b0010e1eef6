// The sampling run: tries of local search, tallied per variable.
#include <cassert>
#include <csignal>
#include <cstring>

#include <unistd.h>

#include "options/options.h"
#include "sampler/sampler.h"

int numtry = 0;
int numsuccesstry = 0;
std::int64_t numflip = 0;
volatile std::sig_atomic_t abort_flag = 0;

void handle_interrupt(int) {
  // _exit is async-signal-safe; exit() would run atexit handlers and
  // flush stdio from inside the handler.
  if (abort_flag) _exit(255);
  abort_flag = 1;
}

void update_and_print_statistics_end_try() {
  const bool success = numfalse == 0;
  if (success || inclnonsoln) {
    int* pos = pos_array;
    int* neg = neg_array;
    const int* values = atom;
    for (int i = 1; i <= numatom; ++i) {
      if (values[i] == 1) ++pos[i];
      else ++neg[i];
    }
  }
  if (success) ++numsuccesstry;
}

void sample(const char* path) {
  // The buffer holds 499 characters; a longer name would be cut to a
  // different file's name, so it is refused as a file that cannot be opened.
  if (std::strlen(path) >= sizeof inputCNFFile) bad_open();
  std::memmove(inputCNFFile, path, std::strlen(path) + 1);

  if (numsol == -1 || numsol > numrun) numsol = numrun;
  if (numerator == -1) numerator = 50;

  seed_random(seed);
  initprob();
  std::signal(SIGINT, handle_interrupt);
  abort_flag = 0;
  numtry = 0;
  numsuccesstry = 0;

  const std::int64_t moves = cutoff;
  while (!abort_flag && numsuccesstry < numsol && numtry < numrun) {
    ++numtry;
    init();
    numflip = 0;
    make_moves(moves);
    numflip = moves > 0 ? moves : 0;
    update_and_print_statistics_end_try();
  }
  assert(numtry <= (numrun > 0 ? numrun : 0));
  assert(numsuccesstry <= numtry && (numsol < 0 || numsuccesstry <= numsol));
  freethings();
}
