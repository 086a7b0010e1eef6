// The sampling run: tries of local search, tallied per variable.
#include <unistd.h>

#include <cassert>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "options/options.h"
#include "sampler/sampler.h"

int numtry = 0;
int numsuccesstry = 0;
std::int64_t numflip = 0;
// Defined with the run that fills them, so that the sampler links without
// the driver, which allocates them at start-up and clears them.
int* pos_array = nullptr;
int* neg_array = nullptr;
int tally_slots = ATOM_LIMIT + 1;

namespace {

// Set when a sampling run has ended early on abort_flag: the next run
// clears the flag. A flag that no run has acted on yet stays set, so an
// interrupt between runs (a rewrite, a load, an exact count) is not lost.
volatile std::sig_atomic_t interrupt_used = 0;

}  // namespace

void handle_interrupt(int) {
  // _exit is async-signal-safe; exit() would run atexit handlers and
  // flush stdio from inside the handler.
  if (interrupt_ends_run()) _exit(255);
}

void update_and_print_statistics_end_try() {
  const bool success = numfalse == 0;
  if (success || inclnonsoln) {
    int* pos = pos_array;
    int* neg = neg_array;
    const int* values = atom;
    for (int i = 1; i <= numatom; ++i) {
      if (values[i] == 1)
        ++pos[i];
      else
        ++neg[i];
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
  // The tallies are sized from the input formula; a file that declares more
  // variables is not one this run wrote.
  if (numatom >= tally_slots) {
    freethings();
    bad_input();
  }
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handle_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  if (interrupt_used) {
    interrupt_used = 0;
    abort_flag = 0;
  }
  numtry = 0;
  numsuccesstry = 0;

  // A pending interrupt ends the run after its current try, so a run always
  // makes at least one try once it has begun.
  const std::int64_t moves = cutoff;
  bool cut = false;
  while (numsuccesstry < numsol && numtry < numrun) {
    ++numtry;
    init();
    numflip = 0;
    make_moves(moves);
    numflip = moves > 0 ? moves : 0;
    update_and_print_statistics_end_try();
    if (abort_flag && numsuccesstry < numsol && numtry < numrun) {
      interrupt_used = 1;
      cut = true;
      break;
    }
  }
  assert(numtry <= (numrun > 0 ? numrun : 0));
  assert(numsuccesstry <= numtry && (numsol < 0 || numsuccesstry <= numsol));
  freethings();
  if (cut) {
    std::fflush(stdout);
    std::fprintf(stderr, "morvane: interrupted; this sampling step stopped after %i of %i tries\n",
                 numtry, numrun);
  }
}
