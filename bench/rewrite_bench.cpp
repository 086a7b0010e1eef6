// The literal assertion rewrite against a plain byte copy of the same file:
// the copy is the floor that any streaming rewrite is measured against.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "formula/formula.h"
#include "io/io.h"

namespace {

constexpr int kVars = 150000;
constexpr long long kTargetBytes = 50LL * 1000 * 1000;

// A random 3-CNF formula of about 50 MB in its own folder under /tmp, made
// once per process and removed at exit.
struct Workload {
  std::string dir, pristine, current, scratch, copy;
  long long bytes = 0;

  Workload() {
    char tmpl[] = "/tmp/morvane_bench_XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    pristine = dir + "/pristine.cnf";
    current = dir + "/current.cnf";
    scratch = dir + "/temp.cnf";
    copy = dir + "/copy.cnf";

    // Clauses are written first, the header after them is not known yet:
    // the body goes to one file, then header and body to the pristine one.
    const std::string body_path = dir + "/body";
    OutStream body;
    if (!body.create(body_path.c_str())) std::abort();
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> var(1, kVars);
    long long clauses = 0, size = 0;
    char line[64];
    while (size < kTargetBytes) {
      int n = 0;
      for (int k = 0; k < 3; ++k) {
        const int v = var(rng);
        n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "%d ",
                           (rng() & 1) ? v : -v);
      }
      n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "0\n");
      body.write(line, static_cast<std::size_t>(n));
      size += n;
      ++clauses;
    }
    if (!body.close()) std::abort();

    OutStream out;
    if (!out.create(pristine.c_str())) std::abort();
    const std::string header =
        "p cnf " + std::to_string(kVars) + " " + std::to_string(clauses) + "\n";
    out.write(header.c_str());
    InStream in;
    if (!in.open(body_path.c_str())) std::abort();
    const unsigned char* data;
    while (std::size_t len = in.read_chunk(data)) out.write(data, len);
    if (!out.close()) std::abort();
    in.close();
    ::unlink(body_path.c_str());

    struct stat st;
    if (::stat(pristine.c_str(), &st) != 0) std::abort();
    bytes = st.st_size;
  }
  ~Workload() {
    for (const std::string& p : {pristine, current, scratch, copy}) ::unlink(p.c_str());
    ::rmdir(dir.c_str());
  }
};

Workload& workload() {
  static Workload w;
  return w;
}

// The plain copy that both benchmarks share: buffered reads and writes of
// raw chunks, as the project's own byte-for-byte copies do.
void copy_file(const char* from, const char* to) {
  InStream in;
  OutStream out;
  if (!in.open(from) || !out.create(to)) std::abort();
  const unsigned char* data;
  while (std::size_t len = in.read_chunk(data)) out.write(data, len);
  if (!out.close()) std::abort();
}

void updatefile_50mb(benchmark::State& state) {
  Workload& w = workload();
  std::snprintf(currentfilestr, sizeof currentfilestr, "%s", w.current.c_str());
  std::snprintf(tempfilestr, sizeof tempfilestr, "%s", w.scratch.c_str());
  std::vector<int> map(kVars + 1);
  numatom2 = kVars;
  origin = map.data();
  for (auto _ : state) {
    state.PauseTiming();
    copy_file(w.pristine.c_str(), w.current.c_str());
    for (int v = 0; v <= kVars; ++v) map[static_cast<std::size_t>(v)] = v;
    state.ResumeTiming();
    // Variable 1 is satisfied in some clauses: both passes run.
    benchmark::DoNotOptimize(updatefile(1, 1));
  }
  origin = nullptr;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w.bytes);
}

void copy_50mb(benchmark::State& state) {
  Workload& w = workload();
  for (auto _ : state) copy_file(w.pristine.c_str(), w.copy.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w.bytes);
}

}  // namespace

BENCHMARK(updatefile_50mb)->Unit(benchmark::kMillisecond);
BENCHMARK(copy_50mb)->Unit(benchmark::kMillisecond);
