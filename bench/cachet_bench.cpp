// The exact counter in process on real formulas from the shared benchmark
// folder (MORVANE_BENCH_DIR, default ../shared/bench beside the project).
// Formulas that are absent are skipped.
#include <benchmark/benchmark.h>
#include <gmp.h>

#include <cstdlib>
#include <string>

#include "counters/cachet/cnf.h"
#include "counters/cachet/search.h"

namespace {

// The variable is read on each call; when it is set but empty it still counts as set, so paths
// then start at "/".
std::string bench_dir() {
  const char* dir = std::getenv("MORVANE_BENCH_DIR");
  return dir ? dir : std::string(MORVANE_SOURCE_DIR) + "/../shared/bench";
}

void BM_CachetCount(benchmark::State& state, const char* file) {
  const std::string path = bench_dir() + "/" + file;
  cachet::Cnf cnf;
  // An empty result from read_cnf means success; anything else skips this formula and leaves the
  // other benchmarks to run.
  if (!cachet::read_cnf(path.c_str(), cnf).empty()) {
    state.SkipWithError("formula not available");
    return;
  }
  mpz_t count;
  mpz_init(count);
  for (auto _ : state) {
    // A fresh counter each iteration keeps counts cached in one from shortening the next, and both
    // tree_hint and the construction are timed. The bound is 2048 * 2^20 bytes, 2 GiB; that is
    // 2^31, which a 32-bit int cannot hold, hence the size_t.
    cachet::Counter counter(cnf, cachet::tree_hint(cnf), std::size_t{2048} << 20);
    counter.count(count);
    benchmark::DoNotOptimize(count->_mp_size);
  }
  mpz_clear(count);
}

BENCHMARK_CAPTURE(BM_CachetCount, uf100_01, "uf100-01.cnf")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CachetCount, flat75_2, "flat75-2.cnf")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CachetCount, two_bit_max_6, "2bitmax_6.cnf")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CachetCount, four_blocks_b, "4blocksb.cnf")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CachetCount, bw_large_c, "bw_large.c.cnf")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CachetCount, logistics_b, "logistics.b.cnf")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CachetCount, par16_2, "par16-2.cnf")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CachetCount, mc2022_009, "mc2022_track1_009.cnf")
    ->Unit(benchmark::kMillisecond);

}  // namespace
