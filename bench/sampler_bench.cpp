// Speed of the sampler's move loop, of its set-up, and of the platform
// generator that a move is measured against.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "options/options.h"
#include "sampler/sampler.h"

namespace {

// Loads `path` with the default settings resolved as a sampling run does.
void load(const std::string& path) {
  // The reset comes first so that the values assigned below are not overwritten by it, and numsol
  // takes the numrun that it leaves.
  reset_settings();
  numsol = numrun;
  numerator = 50;
  std::snprintf(inputCNFFile, sizeof inputCNFFile, "%s", path.c_str());
  initprob();
  seed_random(seed);
}

// A fixed random 3-CNF of about 20000 variables and 80000 clauses, the
// same bytes on every run.
std::string write_large_formula() {
  char path[] = "/tmp/morvane_bench_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) std::abort();
  std::FILE* f = fdopen(fd, "w");
  const int vars = 20000, clauses = 80000;
  std::fprintf(f, "p cnf %d %d\n", vars, clauses);
  // A xorshift generator: the state must start nonzero, since shifts and xors would keep a zero at
  // zero forever. The fixed start makes the formula repeat.
  std::uint64_t x = 88172645463325252ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int j = 0; j < clauses; ++j) {
    int v[3];
    for (int k = 0; k < 3; ++k) {
      bool repeat;
      // Draws again until the variable differs from those already in the clause, so no clause
      // repeats a variable or holds both its signs. The remainder 0..19999 plus 1 gives 1..20000.
      do {
        v[k] = 1 + static_cast<int>(next() % vars);
        repeat = false;
        for (int i = 0; i < k; ++i) repeat = repeat || v[i] == v[k];
      } while (repeat);
      std::fprintf(f, "%d ", (next() & 1) ? v[k] : -v[k]);
    }
    std::fputs("0\n", f);
  }
  std::fclose(f);
  return path;
}

void load_large() {
  std::string path = write_large_formula();
  load(path);
  std::remove(path.c_str());
}

// Needs a formula loaded beforehand. Each iteration sets up anew and then makes cutoff moves, so
// the time per move includes a share of init.
void run_tries(benchmark::State& state) {
  const std::int64_t moves = cutoff;
  for (auto _ : state) {
    init();
    make_moves(moves);
    benchmark::DoNotOptimize(numfalse);
  }
  // Items are moves: 3 iterations with a cutoff of 1000 would report 3000.
  state.SetItemsProcessed(state.iterations() * moves);
}

void moves_small(benchmark::State& state) {
  load(std::string(MORVANE_SOURCE_DIR) + "/tests/fixtures/random3_250_1000.cnf");
  run_tries(state);
  // The library may call this function several times while it settles on an iteration count, so
  // each call pairs its load with a release.
  freethings();
}
BENCHMARK(moves_small);

void moves_large(benchmark::State& state) {
  load_large();
  run_tries(state);
  freethings();
}
BENCHMARK(moves_large);

void platform_random(benchmark::State& state) {
  ::srandom(1);
  for (auto _ : state) benchmark::DoNotOptimize(::random());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(platform_random);

void own_random(benchmark::State& state) {
  seed_random(1);
  for (auto _ : state) benchmark::DoNotOptimize(draw_random());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(own_random);

void init_large(benchmark::State& state) {
  load_large();
  for (auto _ : state) {
    init();
    benchmark::DoNotOptimize(numfalse);
  }
  // An item here is one whole set-up, not a move.
  state.SetItemsProcessed(state.iterations());
  freethings();
}
BENCHMARK(init_large);

}  // namespace
