// Test-only program: one sampling run on a formula file, with the
// program's options, in a process of its own (for the loader's fatal ends
// and for real interrupts).
//
//   sample_runner FILE [options]
//
// Prints "numtry T numsuccesstry S numflip F", then "v pos neg" for every
// variable of the loaded formula.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "options/options.h"
#include "sampler/sampler.h"

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fputs("usage: sample_runner FILE [options]\n", stderr);
    return 2;
  }
  // The file name stands where the option parser expects the program name.
  parse_param(argc - 1, argv + 1);
  pos_array = static_cast<int*>(std::calloc(ATOM_LIMIT + 1, sizeof(int)));
  neg_array = static_cast<int*>(std::calloc(ATOM_LIMIT + 1, sizeof(int)));
  if (!pos_array || !neg_array) return 3;
  sample(argv[1]);
  std::printf("numtry %d numsuccesstry %d numflip %" PRId64 "\n", numtry, numsuccesstry, numflip);
  for (int v = 1; v <= numatom; ++v) std::printf("%d %d %d\n", v, pos_array[v], neg_array[v]);
  return 0;
}
