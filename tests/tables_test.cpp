// Counting by variable elimination over tables: against enumeration on
// thousands of small formulas in any elimination order, on counts that
// need many primes and variables in no clause, and in the cachet program
// on grids that it counts this way.
#include "counters/cachet/tables.h"

#include <gmpxx.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "counters/cachet/cnf.h"
#include "counters/cachet/order.h"
#include "tests/formulas.h"
#include "tests/support.h"

namespace {

// What the program makes of the tables' count: times the factor and the
// unused variables.
mpz_class tables_count(const cachet::Cnf& cnf, std::vector<std::uint32_t> order,
                       int* passes = nullptr, int threads = 1) {
  const cachet::TablePlan plan = cachet::plan_tables(cnf, std::move(order));
  mpz_class count;
  cachet::count_by_tables(cnf, plan, count.get_mpz_t(), passes, [threads](int) { return threads; });
  count *= cnf.factor;
  count <<= static_cast<mp_bitcnt_t>(cnf.unused);
  return count;
}

std::vector<std::uint32_t> cheapest(const cachet::Cnf& cnf) {
  std::vector<std::uint32_t> order;
  std::uint32_t width = 0;
  EXPECT_TRUE(cachet::cheapest_elimination(cnf, 5, order, width));
  return order;
}

cachet::Cnf read(const std::string& path, const std::string& text) {
  write_file(path, text);
  cachet::Cnf cnf;
  EXPECT_EQ(cachet::read_cnf(path.c_str(), cnf), "");
  return cnf;
}

// Any order gives the count: the chosen one and shuffled ones, on formulas
// from empty to unsatisfiable, with units, long clauses and repeats.
TEST(CountByTables, AgreesWithEnumerationInAnyOrder) {
  TempDir dir;
  const std::string path = dir.file("f.cnf");
  std::mt19937 rng(4099);
  int zero = 0, large = 0;
  for (int i = 0; i < 3000; ++i) {
    const int vars = 1 + static_cast<int>(rng() % 14);
    const int clauses = static_cast<int>(rng() % (4 * vars + 2));
    const int width = std::min(vars, 1 + static_cast<int>(rng() % 5));
    const Clauses f = random_clauses(rng, vars, clauses, width, i % 2 == 1);
    const cachet::Cnf cnf = read(path, dimacs(vars + static_cast<int>(rng() % 3), f));
    const mpz_class want = enumerate_models(cnf);
    ASSERT_EQ(tables_count(cnf, cheapest(cnf)).get_str(), want.get_str()) << read_file(path);
    std::vector<std::uint32_t> order(static_cast<std::size_t>(cnf.vars));
    std::iota(order.begin(), order.end(), 1u);
    std::shuffle(order.begin(), order.end(), rng);
    ASSERT_EQ(tables_count(cnf, order).get_str(), want.get_str()) << read_file(path);
    zero += want == 0;
    large += want > 1000;
  }
  EXPECT_GT(zero, 100);
  EXPECT_GT(large, 100);
}

// Counts far past one prime, on one thread and on two, and variables that
// no clause holds (their step has no table and gives 2), by a transfer
// matrix and by hand.
TEST(CountByTables, CountsThatNeedManyPrimes) {
  TempDir dir;
  const std::string path = dir.file("f.cnf");
  for (const auto& [r, c] : std::vector<std::pair<int, int>>{{1, 2}, {6, 5}, {30, 12}, {60, 9}}) {
    const cachet::Cnf cnf = read(path, grid_formula(r, c));
    int passes = 0;
    EXPECT_EQ(tables_count(cnf, cheapest(cnf), &passes), grid_count(r, c)) << r << "x" << c;
    // Two threads share the passes, each prime taken once.
    int shared = 0;
    EXPECT_EQ(tables_count(cnf, cheapest(cnf), &shared, 2), grid_count(r, c)) << r << "x" << c;
    EXPECT_EQ(shared, passes);
    // The bound's pass and one per 31 bits of the count, give or take one.
    const auto bits = static_cast<int>(mpz_sizeinbase(grid_count(r, c).get_mpz_t(), 2));
    EXPECT_LE(passes, 2 + (bits + 1) / 30) << r << "x" << c;
  }
  // Variables 1..3 under (1 or 2)(not 2 or 3): 4 models; 4..100 in no clause.
  cachet::Cnf cnf;
  cnf.vars = 100;
  cnf.lits = {1, 2, 0, -2, 3, 0};
  cnf.start = {0, 3};
  std::vector<std::uint32_t> order(100);
  std::iota(order.begin(), order.end(), 1u);
  std::reverse(order.begin(), order.end());
  EXPECT_EQ(tables_count(cnf, order), mpz_class(4) << 97);
  // Unsatisfiable without an empty clause: the bound is 0 at once.
  cnf.vars = 2;
  cnf.lits = {1, 2, 0, 1, -2, 0, -1, 2, 0, -1, -2, 0};
  cnf.start = {0, 3, 6, 9};
  int passes = 0;
  EXPECT_EQ(tables_count(cnf, {2, 1}, &passes), 0);
  EXPECT_EQ(passes, 1);
}

// The plan's figures are those of the tables the passes make, and on long
// grids the order keeps to a cross-section (an r x c grid has width
// min(r, c); the greedy orders alone give 20 x 22 width 26).
TEST(CountByTables, PlanKeepsLongGridsToTheirCrossSection) {
  TempDir dir;
  for (const auto& [r, c] : std::vector<std::pair<int, int>>{{8, 6}, {40, 8}, {20, 22}}) {
    const cachet::Cnf cnf = read(dir.file("f.cnf"), grid_formula(r, c));
    const cachet::TablePlan plan = cachet::plan_tables(cnf, cheapest(cnf));
    const auto narrow = static_cast<std::uint32_t>(std::min(r, c));
    EXPECT_GE(plan.width, narrow) << r << "x" << c;
    EXPECT_LE(plan.width, narrow + 3) << r << "x" << c;
    EXPECT_GE(plan.peak_bytes, std::size_t{4} << plan.width);
    EXPECT_GE(plan.work, static_cast<double>(std::size_t{2} << plan.width));
  }
}

// A grid, a gate nothing else reads, a unit and three declared variables
// in no clause: what the search finds slowly the tables count, whichever
// of the two reports, on two processors and on one, and under memory bounds
// that leave the tables room beside the other search or not.
TEST(CachetProgram, CountsNarrowFormulasByTables) {
  TempDir dir;
  const std::string path = dir.file("grid.cnf");
  const int r = 20, c = 14, n = r * c;
  std::string text = grid_formula(r, c);
  text = text.substr(text.find('\n') + 1);
  text += std::to_string(-(n + 1)) + " 1 0\n" + std::to_string(-(n + 1)) + " 2 0\n" +
          std::to_string(n + 1) + " -1 -2 0\n" + std::to_string(n + 2) + " 0\n";
  text =
      "p cnf " + std::to_string(n + 5) + " " + std::to_string(2 * r * c - r - c + 4) + "\n" + text;
  write_file(path, text);
  const std::string want = mpz_class(grid_count(r, c) * 8).get_str();
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  int one = 0;
  while (!CPU_ISSET(one, &cpus)) ++one;
  const std::string limit = limit_to_beat(60);
  const std::vector<std::vector<std::string>> runs = {
      {build_path("cachet"), path, "-t", limit_to_beat(20)},
      {build_path("cachet"), path, "-t", limit},
      {build_path("cachet"), path, "-t", limit, "-m", "64"},
      // 256 KiB of tables: more than a fifth of the bound, which the search
      // beside leaves them, so it gives way.
      {build_path("cachet"), path, "-t", limit, "-m", "1"},
      {"/usr/bin/taskset", "-c", std::to_string(one), build_path("cachet"), path, "-t", limit},
      // Alone, the count as read waits with its cache while the quick
      // preprocessing runs: under the tight bound both must fit.
      {"/usr/bin/taskset", "-c", std::to_string(one), build_path("cachet"), path, "-t", limit, "-m",
       "1"},
  };
  int by_tables = 0;
  for (const auto& argv : runs) {
    const RunResult result = run_program(argv);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(reported_count(result.out, "solutions"), want) << result.out;
    EXPECT_NE(result.out.find("end of report"), std::string::npos) << result.out;
    const bool tables = result.out.find("counted by tables") != std::string::npos;
    by_tables += tables;
    // Only with a second processor is there a search beside to give way;
    // on one the search of the formula as read has had its moment first.
    const bool gave_way = result.out.find("the search beside gave way") != std::string::npos;
    if (tables && argv.back() == "1" && argv[0] == build_path("cachet")) {
      EXPECT_EQ(gave_way, CPU_COUNT(&cpus) >= 2) << result.out;
    }
    if (argv[0] != build_path("cachet")) {
      EXPECT_FALSE(gave_way) << result.out;
    }
  }
  // The search with a two-second moment of its own on a slow machine may
  // still win once; not every time.
  EXPECT_GE(by_tables, 2);
}

}  // namespace
