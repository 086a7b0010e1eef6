// Start-up and the final report.
#include "driver/driver.h"

#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "formula/formula.h"
#include "options/options.h"
#include "sampler/sampler.h"

WideDouble currentcount = WideDouble::of(1.0);

WideDouble exactproduct = WideDouble::of(1.0);
int numcorrect = 0;
int numincorrect = 0;
int numdetermined = 0;
int numunitprop = 0;

namespace {

// Clock readings tried for a start-up seed whose names no live run holds.
// Under a clock that stands still (a test shim) every reading repeats, and
// the run stops with "Bad open file" after these.
constexpr int START_SEED_ATTEMPTS = 100;

[[noreturn]] void out_of_memory() { fatal(stdout, MSG_NO_MEMORY, 1); }

// The header's variable count sizes three arrays before any limit applies.
// Ask for no more than the machine holds, so that an absurd count stops in
// order instead of pushing the machine into swap or the OOM killer.
int* allocate_ints(long long count) {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) {
    long long budget = static_cast<long long>(pages) / 2 * page_size / 3;
    if (count * static_cast<long long>(sizeof(int)) > budget) out_of_memory();
  }
  void* p = std::calloc(static_cast<std::size_t>(count), sizeof(int));
  if (p == nullptr) out_of_memory();
  return static_cast<int*>(p);
}

}  // namespace

int run_driver(int argc, char* argv[]) {
  // A file-size limit below a formula's size makes the write fail, which is
  // reported as a full disk is ("Bad open file"), instead of killing us
  // without a word. The counters get the default back (exact/command.cpp).
  std::signal(SIGXFSZ, SIG_IGN);
  // A seed whose names a live run holds is not ours: the clock is read again
  // for a fresh one. The names keep their format; only the number differs.
  int attempts = 0;
  for (;;) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    seed = static_cast<std::uint32_t>((tv.tv_sec % 128) * 1000000 + tv.tv_usec);
    if (claim_file_names(seed)) break;
    if (++attempts == START_SEED_ATTEMPTS) bad_open();
    // At least one microsecond on, so that the next reading differs.
    usleep(1);
  }

  std::printf("morvane version 1.0\ncommand line: ");
  for (int i = 0; i < argc; ++i) std::printf(" %s", argv[i]);
  std::printf("\n\n");

  parse_param(argc, argv);
  print_param();

  readatom(stdin);

  if (exact_count_nvar <= 0) {
    long long resolved = static_cast<long long>(numatom2) + exact_count_nvar + 1;
    if (resolved > INT32_MAX) resolved = INT32_MAX;
    if (resolved < INT32_MIN) resolved = INT32_MIN;
    exact_count_nvar = static_cast<int>(resolved);
  }

  const long long slots = numatom2 >= 0 ? static_cast<long long>(numatom2) + 1 : 1;
  origin = allocate_ints(slots);
  pos_array = allocate_ints(slots);
  neg_array = allocate_ints(slots);
  tally_slots = static_cast<int>(slots);
  for (int i = 1; i <= numatom2; ++i) origin[i] = i;

  if (numatom2 >= 1) {
    iteration_loop();
  } else if (numclause2 > 0) {
    // With no variable declared every clause is empty (intake allows no
    // literal), and no iteration is left to find it: the formula has no
    // model, which is the loop's own end for an emptied clause.
    std::printf("contradiction found\n");
    std::exit(1);
  }

  if (verify_flag) {
    exactproduct.print("exact product: ", "\n");
    std::printf("#correct majority choice: %i\n", numcorrect);
    std::printf("#incorrect majority choice: %i\n", numincorrect);
    std::printf("#determined: %i\n", numdetermined);
    std::printf("#unit propagation: %i\n", numunitprop);
  }
  currentcount.print("total estimate: ", "\n");
  return 1;
}
