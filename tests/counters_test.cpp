// The exact counters against a brute-force enumerator, against each other
// and against the published counts; their time limit and their input checks.
#include <gmp.h>
#include <gmpxx.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "counters/cachet/cnf.h"
#include "counters/cachet/components.h"
#include "counters/cachet/search.h"
#include "counters/cachet/tuning.h"
#include "tests/formulas.h"
#include "tests/support.h"

namespace {

struct Formula {
  int declared = 0;
  std::vector<std::vector<int>> clauses;
};

// Models by enumeration of all assignments, each clause as two bit masks.
// Shares nothing with the counters.
std::uint64_t brute_force(const Formula& f) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> masks;
  for (const auto& clause : f.clauses) {
    std::uint32_t pos = 0, neg = 0;
    for (int lit : clause) (lit > 0 ? pos : neg) |= 1u << (std::abs(lit) - 1);
    masks.emplace_back(pos, neg);
  }
  return models_of_masks(masks, f.declared);
}

// Writes literals in the "%i" spellings a file may use: decimal, hex, octal.
std::string spell(int lit, std::mt19937& rng) {
  const int v = std::abs(lit);
  const char* sign = lit < 0 ? "-" : (rng() % 8 == 0 ? "+" : "");
  std::ostringstream s;
  switch (rng() % 10) {
    case 0:
      s << sign << "0x" << std::hex << v;
      break;
    case 1:
      s << sign << "0" << std::oct << v;
      break;
    default:
      s << sign << v;
  }
  return s.str();
}

std::string dimacs(const Formula& f, std::mt19937& rng) {
  std::string text = rng() % 3 == 0 ? "c random formula\nc\n" : "";
  text += "p cnf " + std::to_string(f.declared) + " " + std::to_string(f.clauses.size()) + "\n";
  for (const auto& clause : f.clauses) {
    for (int lit : clause) text += spell(lit, rng) + (rng() % 6 == 0 ? "\n" : " ");
    text += "0\n";
  }
  if (rng() % 4 == 0) text += "%\n0\n";  // trailer after the declared clauses
  return text;
}

// Small random formulas with every shape the readers and counters must
// survive: no clauses, empty clauses, repeated and complementary literals,
// declared variables that never occur, contradicting units.
Formula random_formula(std::mt19937& rng, int max_vars) {
  Formula f;
  const int used = static_cast<int>(rng() % (max_vars + 1));
  f.declared = std::min(max_vars, used + static_cast<int>(rng() % 3));
  if (used == 0) return f;
  const int clauses = static_cast<int>(rng() % (5 * used + 2));
  for (int c = 0; c < clauses; ++c) {
    const int width = 1 + static_cast<int>(rng() % 5);
    std::vector<int> clause;
    for (int k = 0; k < width; ++k) {
      const int v = 1 + static_cast<int>(rng() % used);
      clause.push_back(rng() % 2 ? v : -v);
    }
    if (rng() % 200 == 0) clause.clear();
    f.clauses.push_back(clause);
  }
  if (rng() % 40 == 0) {
    f.clauses.push_back({1});
    f.clauses.push_back({-1});
  }
  return f;
}

std::string count_in_process(const std::string& path, std::size_t cache_bytes) {
  cachet::Cnf cnf;
  std::string problem = cachet::read_cnf(path.c_str(), cnf);
  if (!problem.empty()) return "error: " + problem;
  cachet::Counter counter(cnf, cachet::tree_hint(cnf), cache_bytes);
  mpz_t count;
  mpz_init(count);
  counter.count(count);
  char* text = mpz_get_str(nullptr, 10, count);
  std::string result = text;
  void (*release)(void*, std::size_t);
  mp_get_memory_functions(nullptr, nullptr, &release);
  release(text, result.size() + 1);
  mpz_clear(count);
  return result;
}

struct Program {
  const char* name;
  const char* marker;
};
constexpr Program kCachet{"cachet", "solutions"};
constexpr Program kRelsat{"relsat", "solutions:"};

std::string run_counter(const Program& p, const std::string& path, int seconds = 60) {
  RunResult r = run_program({build_path(p.name), path, "-t", std::to_string(seconds)});
  std::string count = reported_count(r.out, p.marker);
  if (r.status != 0 && count != "out") return "status " + std::to_string(r.status) + ": " + r.err;
  return count;
}

bool built(const Program& p) { return file_exists(build_path(p.name)); }

TEST(CachetSearch, MatchesEnumerationOnThousandsOfSmallFormulas) {
  TempDir dir;
  std::mt19937 rng(20240517);
  const std::string path = dir.file("f.cnf");
  for (int i = 0; i < 3000; ++i) {
    Formula f = random_formula(rng, i % 10 == 0 ? 20 : 12);
    write_file(path, dimacs(f, rng));
    // Every other formula with a cache so small that it evicts all the time.
    const std::size_t cache_bytes = i % 2 ? std::size_t{32} << 10 : std::size_t{64} << 20;
    ASSERT_EQ(count_in_process(path, cache_bytes), std::to_string(brute_force(f)))
        << read_file(path);
  }
}

// Random 3-CNF around the threshold ratio, where most branches end in
// conflicts: learned clauses are cut down by their reasons and failed
// literals are tested, and every count must stay the enumerated one.
TEST(CachetSearch, MatchesEnumerationWhereConflictsLeadTheSearch) {
  TempDir dir;
  const std::string path = dir.file("f.cnf");
  std::mt19937 rng(8086);
  std::uint64_t minimized = 0;
  for (int i = 0; i < 60; ++i) {
    Formula f;
    f.declared = 20;
    const int clauses = 76 + static_cast<int>(rng() % 20);
    for (int c = 0; c < clauses; ++c) {
      std::vector<int> clause;
      for (int k = 0; k < 3; ++k) {
        const int v = 1 + static_cast<int>(rng() % 20);
        clause.push_back(rng() % 2 ? v : -v);
      }
      f.clauses.push_back(clause);
    }
    write_file(path, dimacs(f, rng));
    cachet::Cnf cnf;
    ASSERT_EQ(cachet::read_cnf(path.c_str(), cnf), "");
    // Without the hint: the search alone decides.
    cachet::Counter counter(cnf, cachet::BranchHint{}, std::size_t{1} << 20);
    mpz_class count;
    counter.count(count.get_mpz_t());
    ASSERT_EQ(count, mpz_class(std::to_string(brute_force(f)))) << read_file(path);
    minimized += counter.stats().minimized;
  }
  EXPECT_GT(minimized, 0u);
}

// The n-queens problem: one queen per row, none attacking another. For 11
// queens the refutations learn enough clauses for their store to be cut
// down and moved together at least once, and their visits cost enough for
// the store's limit to be halved, with reasons of the current path among
// the clauses moved; the counts are known (OEIS A000170).
TEST(CachetSearch, CountsQueensThroughManyReductionsOfItsLearnedClauses) {
  TempDir dir;
  const std::string path = dir.file("f.cnf");
  for (const auto& [n, known] : {std::pair{10, 724}, std::pair{11, 2680}}) {
    auto at = [n = n](int r, int c) { return r * n + c + 1; };
    Clauses clauses;
    for (int r = 0; r < n; ++r) clauses.push_back(range(at(r, 0), at(r, n - 1)));
    for (int a = 0; a < n * n; ++a) {
      for (int b = a + 1; b < n * n; ++b) {
        const int ra = a / n, ca = a % n, rb = b / n, cb = b % n;
        if (ra == rb || ca == cb || ra - ca == rb - cb || ra + ca == rb + cb)
          clauses.push_back({-(a + 1), -(b + 1)});
      }
    }
    write_file(path, ::dimacs(n * n, clauses));
    cachet::Cnf cnf;
    ASSERT_EQ(cachet::read_cnf(path.c_str(), cnf), "");
    cachet::Counter counter(cnf, cachet::BranchHint{}, std::size_t{64} << 20);
    mpz_class count;
    counter.count(count.get_mpz_t());
    EXPECT_EQ(count, known) << n << " queens";
    if (n == 11) {
      // More than the floor: the store was full at least once.
      EXPECT_GT(counter.stats().learned, cachet::tuning::kLearnedFloor);
      EXPECT_GT(counter.stats().shrunk, 0u);
    }
  }
}

// Which clauses the branching rule takes for exactly-one constraints (all
// literals exclude one another two by two, whatever their signs), and
// which of them a component offers: the one with the fewest open literals,
// where each of its variables is in one.
TEST(CachetSearch, FindsTheShortestOpenExactlyOneConstraint) {
  struct Row {
    const char* name;
    int vars;
    Clauses clauses;
    std::vector<int> assigned;  // literals set true before the split
    std::vector<bool> one_hot;  // per clause of three or more literals, in order
    int offered;                // index of the clause the component offers, or -1
  };
  const Row rows[] = {
      {"one of three", 3, {{1, 2, 3}, {-1, -2}, {-1, -3}, {-2, -3}}, {}, {true}, 0},
      {"a pair not excluded", 3, {{1, 2, 3}, {-1, -2}, {-1, -3}}, {}, {false}, -1},
      {"exclusions of the wrong sign", 3, {{1, 2, 3}, {1, 2}, {1, 3}, {2, 3}}, {}, {false}, -1},
      {"negative and mixed signs",
       6,
       {{-1, -2, -3}, {1, 2}, {1, 3}, {2, 3}, {4, -5, 6}, {-4, 5}, {-4, -6}, {5, -6}, {1, 4, 2}},
       {},
       {true, true, false},
       0},
      // Two groups tied by an ordinary clause; with two choices of the
      // second ruled out it is the shorter one.
      {"the shorter group",
       7,
       {{1, 2, 3},
        {-1, -2},
        {-1, -3},
        {-2, -3},
        {4, 5, 6, 7},
        {-4, -5},
        {-4, -6},
        {-4, -7},
        {-5, -6},
        {-5, -7},
        {-6, -7},
        {1, 4, -7}},
       {-5, -6},
       {true, true, false},
       1},
      // A variable outside every group: the scores choose.
      {"a variable in no group",
       5,
       {{1, 2, 3}, {-1, -2}, {-1, -3}, {-2, -3}, {3, 4, 5}},
       {},
       {true, false},
       -1},
      {"ties go to the first found",
       6,
       {{1, 2, 3},
        {-1, -2},
        {-1, -3},
        {-2, -3},
        {4, 5, 6},
        {-4, -5},
        {-4, -6},
        {-5, -6},
        {3, 4, 1}},
       {},
       {true, true, false},
       0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::uint32_t> lits, cstart{0};
    const std::size_t codes = 2 * static_cast<std::size_t>(r.vars) + 2;
    std::vector<std::vector<std::uint32_t>> bins(codes);
    std::vector<std::uint32_t> long_ids;
    for (const auto& clause : r.clauses) {
      for (int lit : clause)
        lits.push_back(2u * static_cast<std::uint32_t>(std::abs(lit)) + (lit < 0 ? 1u : 0u));
      cstart.push_back(static_cast<std::uint32_t>(lits.size()));
      const std::uint32_t* c = &lits[cstart[cstart.size() - 2]];
      if (clause.size() == 2) {
        bins[c[0]].push_back(c[1]);
        bins[c[1]].push_back(c[0]);
      } else {
        long_ids.push_back(static_cast<std::uint32_t>(cstart.size() - 2));
      }
    }
    const cachet::ClauseStore store{lits.data(), cstart.data()};
    cachet::ComponentAnalyser analyser;
    analyser.init(static_cast<std::size_t>(r.vars), r.clauses.size(), store, bins);
    std::vector<bool> one_hot;
    for (std::uint32_t id : long_ids) one_hot.push_back(analyser.one_hot_clause(id));
    EXPECT_EQ(one_hot, r.one_hot);
    std::vector<std::int8_t> value(codes, 0);
    for (int lit : r.assigned) {
      const std::uint32_t code =
          2u * static_cast<std::uint32_t>(std::abs(lit)) + (lit < 0 ? 1u : 0u);
      value[code] = 1;
      value[code ^ 1] = -1;
    }
    std::vector<std::uint32_t> arena;
    for (int v = 1; v <= r.vars; ++v) arena.push_back(static_cast<std::uint32_t>(v));
    analyser.analyze(value.data(), arena, 0, static_cast<std::uint32_t>(r.vars));
    ASSERT_EQ(analyser.found().size(), 1u);
    const std::uint32_t offered = analyser.found()[0].one_hot;
    EXPECT_EQ(offered, r.offered < 0 ? cachet::ComponentAnalyser::kNoClause
                                     : long_ids[static_cast<std::size_t>(r.offered)]);
  }
}

// Groups of exactly-one constraints over shared variables, of either
// sign, with ordinary clauses among them: the branching rule that finishes
// the groups must keep every count the enumerated one. Every other formula
// has groups until each variable is in one, so that the rule decides
// throughout.
TEST(CachetSearch, MatchesEnumerationOnExactlyOneGroups) {
  TempDir dir;
  const std::string path = dir.file("f.cnf");
  std::mt19937 rng(4417);
  constexpr int kVars = 16;
  for (int i = 0; i < 400; ++i) {
    Formula f;
    f.declared = kVars;
    std::vector<bool> grouped(kVars + 1, false);
    int ungrouped = kVars;
    const int groups = 1 + static_cast<int>(rng() % 5);
    for (int g = 0; g < groups || (i % 2 == 0 && ungrouped > 0); ++g) {
      std::vector<int> group;
      const int size = 3 + static_cast<int>(rng() % 4);
      while (static_cast<int>(group.size()) < size) {
        const int v = 1 + static_cast<int>(rng() % kVars);
        if (std::find(group.begin(), group.end(), v) != group.end() ||
            std::find(group.begin(), group.end(), -v) != group.end())
          continue;
        group.push_back(rng() % 4 == 0 ? -v : v);
        if (!grouped[static_cast<std::size_t>(v)]) --ungrouped;
        grouped[static_cast<std::size_t>(v)] = true;
      }
      f.clauses.push_back(group);
      for (std::size_t a = 0; a < group.size(); ++a) {
        for (std::size_t b = a + 1; b < group.size(); ++b)
          f.clauses.push_back({-group[a], -group[b]});
      }
    }
    for (const auto& clause : random_clauses(rng, kVars, static_cast<int>(rng() % 12), 4, false))
      f.clauses.push_back(clause);
    write_file(path, dimacs(f, rng));
    ASSERT_EQ(count_in_process(path, std::size_t{64} << 20), std::to_string(brute_force(f)))
        << read_file(path);
  }
}

// Past the time given, a search that enumerates components gives up, so
// that its caller can try another order; one that refutes goes on to its
// count. Independent sets of a grid take no conflicts at all; the pigeons
// of an unsatisfiable placement take little but conflicts.
TEST(CachetSearch, StopsPastItsTimeOnlyWhileEnumerating) {
  TempDir dir;
  const std::string path = dir.file("f.cnf");
  const auto past = std::chrono::steady_clock::now();
  {
    write_file(path, grid_formula(14, 14));
    cachet::Cnf cnf;
    ASSERT_EQ(cachet::read_cnf(path.c_str(), cnf), "");
    cachet::Counter counter(cnf, cachet::BranchHint{}, std::size_t{64} << 20);
    counter.stop_if_enumerating_at(past);
    mpz_class count;
    counter.count(count.get_mpz_t());
    EXPECT_TRUE(counter.stopped());
  }
  {
    const int pigeons = 8, holes = 7;
    Clauses clauses;
    auto in = [&](int p, int h) { return p * holes + h + 1; };
    for (int p = 0; p < pigeons; ++p) {
      std::vector<int> some;
      for (int h = 0; h < holes; ++h) some.push_back(in(p, h));
      clauses.push_back(some);
    }
    for (int h = 0; h < holes; ++h) {
      for (int p = 0; p < pigeons; ++p) {
        for (int q = p + 1; q < pigeons; ++q) clauses.push_back({-in(p, h), -in(q, h)});
      }
    }
    write_file(path, ::dimacs(pigeons * holes, clauses));
    cachet::Cnf cnf;
    ASSERT_EQ(cachet::read_cnf(path.c_str(), cnf), "");
    cachet::Counter counter(cnf, cachet::BranchHint{}, std::size_t{64} << 20);
    counter.stop_if_enumerating_at(past);
    mpz_class count = 1;
    counter.count(count.get_mpz_t());
    EXPECT_FALSE(counter.stopped());
    EXPECT_EQ(count, 0);
    EXPECT_GT(counter.stats().decisions, 256u);  // the rule was asked
  }
}

// A count that hands the processor over at a pause goes on where it was:
// the same count in the same decisions as without the pause, with one
// wait; and where the wait returns a time already past, the count stops
// at its next check.
TEST(CachetSearch, GoesOnWhereItWasAfterAPause) {
  TempDir dir;
  const std::string path = dir.file("f.cnf");
  write_file(path, grid_formula(8, 9));
  cachet::Cnf cnf;
  ASSERT_EQ(cachet::read_cnf(path.c_str(), cnf), "");
  using Clock = std::chrono::steady_clock;
  class Waits final : public cachet::Counter::Pause {
   public:
    explicit Waits(Clock::time_point then) : then_(then) {}
    Clock::time_point wait() override {
      ++waits;
      return then_;
    }
    int waits = 0;

   private:
    Clock::time_point then_;
  };
  mpz_class unpaused;
  cachet::Counter plain(cnf, cachet::BranchHint{}, std::size_t{64} << 20);
  plain.count(unpaused.get_mpz_t());
  ASSERT_GT(plain.stats().decisions, 1u);
  {
    Waits waits(Clock::time_point::max());
    cachet::Counter counter(cnf, cachet::BranchHint{}, std::size_t{64} << 20);
    counter.pause_at(Clock::now(), &waits, 0);
    mpz_class count;
    counter.count(count.get_mpz_t());
    EXPECT_FALSE(counter.stopped());
    EXPECT_EQ(count, unpaused);
    EXPECT_EQ(counter.stats().decisions, plain.stats().decisions);
    EXPECT_EQ(waits.waits, 1);
  }
  {
    Waits waits(Clock::now());
    cachet::Counter counter(cnf, cachet::BranchHint{}, std::size_t{64} << 20);
    counter.pause_at(Clock::now(), &waits, 0);
    mpz_class count;
    counter.count(count.get_mpz_t());
    EXPECT_TRUE(counter.stopped());
    EXPECT_EQ(waits.waits, 1);
  }
}

// The programs themselves, through their files and reports.
void check_program_on_small_formulas(const Program& p, int formulas) {
  TempDir dir;
  std::mt19937 rng(77);
  const std::string path = dir.file("f.cnf");
  for (int i = 0; i < formulas; ++i) {
    Formula f = random_formula(rng, 20);
    write_file(path, dimacs(f, rng));
    ASSERT_EQ(run_counter(p, path), std::to_string(brute_force(f))) << read_file(path);
  }
}

TEST(CachetProgram, MatchesEnumeration) { check_program_on_small_formulas(kCachet, 300); }

// With one processor cachet counts the formula as read for a moment and
// then the preprocessed one, instead of both side by side. Through that
// order on small formulas (the moment finishes), on a circuit whose count
// as read outlasts its slice and waits while the quick preprocessing
// resolves the gates away, and on a band formula whose count as read
// outlasts the moment of a 30 s limit (0.6 s), and that only the narrow
// hint's moment after it counts at once. Under a 5 s limit that second
// moment is 0.1 s, which a processor shared with other tests did not
// always give (then the count timed out).
TEST(CachetProgram, CountsOnOneProcessor) {
  if (!built(kRelsat)) GTEST_SKIP() << "relsat not built";
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  int one = 0;
  while (!CPU_ISSET(one, &cpus)) ++one;
  TempDir dir;
  std::mt19937 rng(31);
  const std::string path = dir.file("f.cnf");
  auto on_one = [&](int seconds) {
    RunResult r = run_program({"/usr/bin/taskset", "-c", std::to_string(one), build_path("cachet"),
                               path, "-t", limit_to_beat(seconds)});
    return r.status == 0 ? reported_count(r.out, kCachet.marker) : "status " + r.err;
  };
  for (int i = 0; i < 40; ++i) {
    Formula f = random_formula(rng, 20);
    write_file(path, dimacs(f, rng));
    ASSERT_EQ(on_one(60), std::to_string(brute_force(f))) << read_file(path);
  }
  {
    // Every gate an input of later ones, no output fixed: 2^inputs models.
    const int inputs = 60, gates = 300;
    Clauses circuit;
    for (int g = inputs + 1; g <= inputs + gates; ++g) {
      const int a = 1 + static_cast<int>(rng() % static_cast<unsigned>(g - 1));
      const int b = 1 + static_cast<int>(rng() % static_cast<unsigned>(g - 1));
      push_gate(circuit, static_cast<unsigned>(rng() % kGateShapes), g, a, b);
    }
    write_file(path, ::dimacs(inputs + gates, circuit));
    mpz_class models = 1;
    models <<= inputs;
    EXPECT_EQ(on_one(60), models.get_str());
  }
  const int n = 200;
  write_file(path, random_cnf(n, 2 * n, 3, rng, [&](int c, int) {
               return 1 + (c / 2 + static_cast<int>(rng() % 12)) % n;
             }));
  EXPECT_EQ(on_one(30), run_counter(kRelsat, path)) << read_file(path);
}

TEST(RelsatProgram, MatchesEnumeration) {
  if (!built(kRelsat)) GTEST_SKIP() << "relsat not built";
  check_program_on_small_formulas(kRelsat, 300);
}

// Random 3-CNF near the hard ratio and sparse structured chains: big
// enough that enumeration is out of the question.
TEST(Counters, AgreeWithEachOtherOnLargerFormulas) {
  if (!built(kRelsat)) GTEST_SKIP() << "relsat not built";
  TempDir dir;
  std::mt19937 rng(4242);
  const std::string path = dir.file("f.cnf");
  for (int i = 0; i < 20; ++i) {
    const int n = 40 + static_cast<int>(rng() % 30);
    const int m = (i % 2 ? 2 : 4) * n;
    // Odd rounds keep clauses local, so the formula splits into components.
    const std::string text = random_cnf(n + 5, m, 3, rng, [&](int c, int) {
      return i % 2 ? 1 + (c + static_cast<int>(rng() % 6)) % n : 1 + static_cast<int>(rng() % n);
    });
    write_file(path, text);
    EXPECT_EQ(run_counter(kCachet, path), run_counter(kRelsat, path)) << text;
  }
}

// Bands of clauses around a ring of 130 to 150 variables: components of
// over a hundred variables that stay whole over several decisions, which
// the counter then, while conflicts are frequent, branches on unsplit.
// The program reports whichever of its two searches ends first, so the
// unsplit branching is watched on the search of the formula as read, run
// here in the process.
TEST(Counters, AgreeOnWideComponentsThatStayWhole) {
  if (!built(kRelsat)) GTEST_SKIP() << "relsat not built";
  TempDir dir;
  std::mt19937 rng(977);
  const std::string path = dir.file("f.cnf");
  std::uint64_t skipped = 0;
  int satisfiable = 0;
  for (int i = 0; i < 12; ++i) {
    const int n = 130 + static_cast<int>(rng() % 21);
    const int m = (4 + i % 3) * n / 2;
    const std::string text = random_cnf(n, m, 3, rng, [&](int c, int) {
      return 1 + (c * n / m + static_cast<int>(rng() % 8)) % n;
    });
    write_file(path, text);
    const std::string want = run_counter(kRelsat, path);
    cachet::Cnf cnf;
    ASSERT_EQ(cachet::read_cnf(path.c_str(), cnf), "");
    cachet::Counter counter(cnf, cachet::tree_hint(cnf), std::size_t{256} << 20);
    mpz_class count;
    counter.count(count.get_mpz_t());
    skipped += counter.stats().unsplit;
    satisfiable += count != 0;
    EXPECT_EQ(count.get_str(), want) << text;
    RunResult r = run_program({build_path("cachet"), path, "-t", "60"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(reported_count(r.out, kCachet.marker), want) << text;
  }
  EXPECT_GT(skipped, 0) << "no component was branched on unsplit";
  EXPECT_GE(satisfiable, 6);
}

// A formula of exact counts far beyond 64 bits.
TEST(Counters, CountBeyondSixtyFourBits) {
  TempDir dir;
  const std::string path = dir.file("f.cnf");
  write_file(path, "p cnf 200 1\n1 2 0\n");
  // 3 * 2^198
  mpz_t expected;
  mpz_init_set_ui(expected, 3);
  mpz_mul_2exp(expected, expected, 198);
  char* text = mpz_get_str(nullptr, 10, expected);
  std::string want = text;
  mpz_clear(expected);
  void (*release)(void*, std::size_t);
  mp_get_memory_functions(nullptr, nullptr, &release);
  release(text, want.size() + 1);
  EXPECT_EQ(run_counter(kCachet, path), want);
  if (built(kRelsat)) {
    EXPECT_EQ(run_counter(kRelsat, path), want);
  }
}

// Evicting from a cache of one megabyte must not change the count.
TEST(CachetProgram, CountsTheSameWithATinyCache) {
  TempDir dir;
  std::mt19937 rng(515);
  const std::string path = dir.file("f.cnf");
  const int n = 60;
  write_file(path, random_cnf(n, 2 * n, 3, rng, [&](int c, int k) {
               return 1 + (c / 2 + 3 * k + static_cast<int>(rng() % 3)) % n;
             }));
  RunResult small = run_program({build_path("cachet"), path, "-t", "60", "-m", "1"});
  RunResult large = run_program({build_path("cachet"), path, "-t", "60"});
  ASSERT_EQ(small.status, 0) << small.err;
  EXPECT_EQ(small.out.find("evicted 0,"), std::string::npos) << small.out;
  EXPECT_NE(large.out.find("evicted 0,"), std::string::npos) << large.out;
  EXPECT_EQ(reported_count(small.out, "solutions"), reported_count(large.out, "solutions"));
  EXPECT_NE(reported_count(small.out, "solutions"), "");
}

std::string wide_clause(int width) {
  std::string text = "p cnf " + std::to_string(width) + " 1\n";
  for (int v = 1; v <= width; ++v) text += std::to_string(v % 3 ? v : -v) + " ";
  return text + "0\n";
}

// 2^width - 1 in decimal.
std::string all_but_one(int width) {
  mpz_class count = 1;
  count <<= width;
  return mpz_class(count - 1).get_str();
}

// -m bounds the whole process, not only the cache: one clause of many
// literals makes the search's own lists grow with the square of its width.
// Running out ends with a message and the counter's failure status, never
// an abort, also when an address-space limit is tighter than -m.
TEST(CachetProgram, EndsClearlyWhenMemoryRunsOut) {
  if (kThreadSanitizer)
    GTEST_SKIP() << "under ThreadSanitizer no address-space limit holds (its shadow memory takes "
                    "terabytes), and filling the -m bound takes minutes";
  TempDir dir;
  const std::string wide = dir.file("wide.cnf");
  write_file(wide, wide_clause(100000));
  const std::string cachet = build_path("cachet");
  struct Case {
    const char* name;
    std::string shell;  // run through /bin/sh
    const char* message;
  };
  const Case cases[] = {
      {"bound by -m", "exec " + cachet + " " + wide + " -t 60 -m 100", "bound of 100 MiB (-m)"},
      // The address space holds the search's stack of 1 GiB too.
      {"address space of 2 GiB, default -m",
       "ulimit -v 2097152; exec " + cachet + " " + wide + " -t 60", "out of memory"},
      // Here the stack shrinks to fit, and the bound to what is left.
      {"address space of 1 GiB, default -m",
       "ulimit -v 1048576; exec " + cachet + " " + wide + " -t 60",
       "that the address-space limit leaves"},
  };
  for (const Case& c : cases) {
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer maps terabytes of shadow memory: no address-space limit.
    if (c.shell.find("ulimit") != std::string::npos) continue;
#endif
#ifndef NDEBUG
    // Filling 2 GiB takes an optimised cachet about 7 s; unoptimised, it
    // reaches its 60 s limit first on a loaded machine and proves nothing.
    if (c.shell.find("ulimit -v 2097152") != std::string::npos) continue;
#endif
    // A counter that thrashes instead of giving up is killed long before
    // the default limit of a run.
    RunOptions options;
    options.timeout_seconds = 120;
    RunResult r = run_program({"/bin/sh", "-c", c.shell}, options);
    EXPECT_EQ(r.status, 3) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.err.find("cachet: out of memory"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
  }
  // Within the bounds, wide clauses and a tight address space still count.
  struct Counted {
    const char* name;
    std::string text;
    std::string shell_prefix;
    std::string count;
  };
  const Counted counted[] = {
      {"clause of 3000 literals", wide_clause(3000), "", all_but_one(3000)},
      {"address space of 2 GiB", wide_clause(500), "ulimit -v 2097152; ", all_but_one(500)},
  };
  for (const Counted& c : counted) {
#ifdef __SANITIZE_ADDRESS__
    if (!c.shell_prefix.empty()) continue;
#endif
    const std::string path = dir.file("counted.cnf");
    write_file(path, c.text);
    RunResult r =
        run_program({"/bin/sh", "-c", c.shell_prefix + "exec " + cachet + " " + path + " -t 60"});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(reported_count(r.out, "solutions"), c.count) << c.name;
  }
}

std::string hard_formula() { return random_3cnf(600, 1200, 9); }

void check_time_limit(const Program& p) {
  TempDir dir;
  const std::string path = dir.file("hard.cnf");
  write_file(path, hard_formula());
  // A counter that went on past its limit would be killed here and so have
  // no time-out report; the bound is generous for a loaded machine.
  RunOptions options;
  options.timeout_seconds = 60;
  RunResult r = run_program({build_path(p.name), path, "-t", "1"}, options);
  EXPECT_EQ(reported_count(r.out, p.marker), "out") << r.out;
  EXPECT_EQ(r.status, 1);  // the counters' time-out status
}

TEST(CachetProgram, StopsAtTheTimeLimit) { check_time_limit(kCachet); }

TEST(RelsatProgram, StopsAtTheTimeLimit) {
  if (!built(kRelsat)) GTEST_SKIP() << "relsat not built";
  if (kThreadSanitizer) GTEST_SKIP() << kLateAlarm;
  check_time_limit(kRelsat);
}

// Reading follows the project's one formula format.
TEST(CachetProgram, ReadsTheFormulaFormat) {
  struct Case {
    const char* name;
    const char* text;
    const char* count;
  };
  const Case cases[] = {
      {"no variables", "p cnf 0 0\n", "1"},
      {"only unused variables", "p cnf 3 0\n", "8"},
      {"octal and hex header", "c x\np  cnf\t010 0x2\n1 -2 0\n2 3 0\n", "128"},
      {"text after the clauses", "p cnf 2 1\n1 0\n%\n0\nnot read\n", "2"},
      {"clause across lines, CRLF", "p cnf 3 1\r\n1\r\n2 3\r\n0\r\n", "7"},
      {"last zero without a line break", "p cnf 2 1\n1 2 0", "3"},
      {"contradicting units", "p cnf 2 2\n1 0\n-1 0\n", "0"},
      {"empty clause", "p cnf 2 2\n1 2 0\n0\n", "0"},
      {"tautology and duplicates", "p cnf 2 2\n1 -1 0\n2 2 2 0\n", "2"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.file("f.cnf");
    write_file(path, c.text);
    RunResult r = run_program({build_path("cachet"), path, "-t", "10"});
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(reported_count(r.out, "solutions"), c.count) << c.name;
    EXPECT_NE(r.out.find("exact model count: solutions " + std::string(c.count) + "\n"),
              std::string::npos)
        << c.name;
  }
}

TEST(CachetProgram, RejectsBadInput) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no such file
    std::vector<std::string> args;
    const char* message;
  };
  // Malformed formulas: malformed_test.cpp.
  const Case cases[] = {
      {"missing file", nullptr, {}, "cannot open"},
      {"no time value", "p cnf 1 0\n", {"-t"}, "option needs a value"},
      {"bad time value", "p cnf 1 0\n", {"-t", "ten"}, "bad time limit"},
      {"bad memory value", "p cnf 1 0\n", {"-m", "0"}, "bad memory bound"},
      {"unknown option", "p cnf 1 0\n", {"-x"}, "unknown option"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.file(c.text ? "f.cnf" : "missing.cnf");
    if (c.text) write_file(path, c.text);
    std::vector<std::string> argv{build_path("cachet"), path};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run_program(argv);
    EXPECT_EQ(r.status, 2) << c.name;  // the counters' bad-input status
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
  }
  RunResult none = run_program({build_path("cachet")});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("usage: cachet FILE"), std::string::npos);
}

// A COUNTS.tsv manifest: a header line naming the columns, then one row
// per formula. The rows whose reference_seconds (when the manifest has
// the column) is at most `max_reference_seconds`.
struct KnownCount {
  std::string file;
  std::string exact;
};

std::vector<KnownCount> read_manifest(const std::string& folder, double max_reference_seconds) {
  std::ifstream table(folder + "/COUNTS.tsv");
  std::vector<KnownCount> rows;
  std::string line;
  if (!std::getline(table, line)) return rows;
  std::vector<std::string> names;
  for (std::istringstream header(line); std::getline(header, line, '\t');) names.push_back(line);
  auto column = [&](const char* name) {
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
  };
  const std::size_t file = column("file"), exact = column("exact"),
                    seconds = column("reference_seconds");
  while (std::getline(table, line)) {
    std::vector<std::string> fields;
    std::istringstream row(line);
    for (std::string field; std::getline(row, field, '\t');) fields.push_back(field);
    if (file >= fields.size() || exact >= fields.size()) continue;
    if (seconds < names.size() && (seconds >= fields.size() || fields[seconds].empty() ||
                                   std::stod(fields[seconds]) > max_reference_seconds)) {
      continue;
    }
    rows.push_back({fields[file], fields[exact]});
  }
  return rows;
}

// Formulas of combinatorial families with published counts, each counted a
// second way by tests/make_known_counts.py.
const std::string kKnownCounts = std::string(MORVANE_FIXTURES) + "/known_counts";

TEST(Counters, MatchPublishedCountsOfTheFixture) {
  const std::vector<KnownCount> rows = read_manifest(kKnownCounts, 0);
  ASSERT_GE(rows.size(), 10u);
  for (const Program& p : {kCachet, kRelsat}) {
    if (!built(p)) continue;
    for (const KnownCount& row : rows) {
      EXPECT_EQ(run_counter(p, kKnownCounts + "/" + row.file), row.exact)
          << p.name << " " << row.file;
    }
  }
}

// The published counts of the benchmark formulas, when ../shared/bench is
// there, for those that a classic counter finishes within a second.
TEST(CachetProgram, MatchesPublishedCounts) {
  const std::string bench = std::string(MORVANE_SOURCE_DIR) + "/../shared/bench";
  if (!file_exists(bench + "/COUNTS.tsv")) GTEST_SKIP() << "no benchmark folder at " << bench;
  int compared = 0;
  for (const KnownCount& row : read_manifest(bench, 1.0)) {
    RunResult r = run_program({build_path("cachet"), bench + "/" + row.file, "-t", "1"});
    const std::string count = reported_count(r.out, "solutions");
    // A file that breaks the shared format rules is refused, as morvane
    // refuses it; a time-out is a matter for the benchmark, not this test.
    if (count == "out" || (r.status != 0 && r.err.find("header") != std::string::npos)) continue;
    EXPECT_EQ(count, row.exact) << row.file;
    ++compared;
  }
  EXPECT_GT(compared, 0);
}

}  // namespace
