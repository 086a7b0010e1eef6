// The count-preserving preprocessing of cachet: each step alone and the whole
// pipeline against enumeration, on small random formulas with gates,
// equivalences and backbones built in; then the counter with and without it
// and with and without the branching hint against relsat.
#include "counters/cachet/preprocess.h"

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "counters/cachet/cnf.h"
#include "counters/cachet/order.h"
#include "counters/cachet/search.h"
#include "tests/formulas.h"
#include "tests/support.h"

namespace {

// The counter's branching hints: none, the tree's as the first counts take
// it, and the last count's, from min-fill restarts and taken however wide.
enum class Hint { kNone, kTree, kRestarts };

cachet::BranchHint hint_for(const cachet::Cnf& cnf, Hint hint) {
  switch (hint) {
    case Hint::kNone:
      return {};
    case Hint::kTree:
      return cachet::tree_hint(cnf);
    case Hint::kRestarts:
      return cachet::tree_hint(cnf, 0xffffffffu, 20);
  }
  return {};
}

mpz_class count_with(const cachet::Cnf& cnf, Hint hint) {
  cachet::Counter counter(cnf, hint_for(cnf, hint), std::size_t{64} << 20);
  mpz_class count;
  counter.count(count.get_mpz_t());
  return count;
}

// Random clauses mixed with the structures each step looks for: gate
// definitions (and, or, xor, of which xor chains make definitions that
// only the whole formula shows), equivalences, literals forced by pairs of
// clauses, units, and declared variables that occur nowhere.
std::string structured_formula(std::mt19937& rng, int vars) {
  std::vector<std::vector<int>> clauses;
  auto var = [&] { return 1 + static_cast<int>(rng() % static_cast<unsigned>(vars)); };
  auto lit = [&] { return rng() % 2 ? var() : -var(); };
  const int shapes = 2 + static_cast<int>(rng() % (vars + 2));
  for (int k = 0; k < shapes; ++k) {
    const int g = lit(), a = lit(), b = lit();
    const unsigned shape = static_cast<unsigned>(rng() % 8);
    if (shape < kGateShapes) {
      push_gate(clauses, shape, g, a, b);
      continue;
    }
    switch (shape) {
      case 4:  // g forced by a pair
        clauses.push_back({g, a});
        clauses.push_back({g, -a});
        break;
      case 5:
        clauses.push_back({g});
        break;
      default: {
        std::vector<int> c;
        const int width = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < width; ++i) c.push_back(lit());
        clauses.push_back(c);
      }
    }
  }
  return dimacs(vars + static_cast<int>(rng() % 3), clauses);
}

struct Step {
  const char* name;
  cachet::PreprocessSteps steps;
};

const Step kSteps[] = {
    {"backbone", {true, false, false, false, false}},
    {"equivalences", {false, true, false, false, false}},
    {"subsumption", {false, false, true, false, false}},
    {"elimination", {false, false, false, true, false}},
    {"xors", {false, false, false, false, true}},
    {"all", {true, true, true, true, true}},
};

// Each step alone and all of them: the simplified formula stands for the
// same count, both by enumeration of what is left and by the counter.
TEST(CachetPreprocess, KeepsTheCountOfThousandsOfSmallFormulas) {
  TempDir dir;
  const std::string path = dir.file("f.cnf");
  std::mt19937 rng(8128);
  cachet::PreprocessStats total;
  for (int i = 0; i < 2000; ++i) {
    write_file(path, structured_formula(rng, 2 + static_cast<int>(rng() % 13)));
    cachet::Cnf read;
    ASSERT_EQ(cachet::read_cnf(path.c_str(), read), "");
    const mpz_class want = enumerate_models(read);
    for (const Step& step : kSteps) {
      cachet::Cnf cnf = read;
      const cachet::PreprocessStats s = cachet::preprocess(cnf, 10.0, step.steps);
      ASSERT_EQ(enumerate_models(cnf).get_str(), want.get_str()) << step.name << "\n"
                                                                 << read_file(path);
      ASSERT_EQ(count_with(cnf, static_cast<Hint>(i % 3)).get_str(), want.get_str())
          << step.name << "\n"
          << read_file(path);
      total.backbone += s.backbone;
      total.equivalent += s.equivalent;
      total.eliminated += s.eliminated;
      total.free += s.free;
      total.subsumed += s.subsumed;
      total.strengthened += s.strengthened;
      total.unsatisfiable |= s.unsatisfiable;
    }
  }
  // The formulas give every step something to do.
  EXPECT_GT(total.backbone, 0);
  EXPECT_GT(total.equivalent, 0);
  EXPECT_GT(total.eliminated, 0);
  EXPECT_GT(total.free, 0);
  EXPECT_GT(total.subsumed, 0);
  EXPECT_GT(total.strengthened, 0);
  EXPECT_TRUE(total.unsatisfiable);
}

// What the preprocessing tells the search of each variable left: a state
// and its complement merged into one has its occurrences scaled to the
// more that one of the two had, so that the branching rule scores it as
// one of them. The
// elimination is left off, so that the classes stay in the formula.
TEST(CachetPreprocess, ScalesTheScoresOfMergedVariables) {
  struct Row {
    const char* name;
    int vars;
    std::vector<std::vector<int>> clauses;
    std::vector<double> scale;  // of the variables left, in order
  };
  const Row rows[] = {
      {"no equivalence", 3, {{1, 2, 3}, {-1, -2, 3}}, {1, 1, 1}},
      // A state and its complement, as planning formulas have them: each in
      // 5 clauses, the two binary ones among them; merged, in 6.
      {"complement pair",
       6,
       {{1, 2}, {-1, -2}, {1, 3, 4}, {1, -3, 5}, {1, 4, -6}, {2, -4, 5}, {2, 3, 6}, {2, -5, -6}},
       {5.0 / 6.0, 1, 1, 1, 1}},
      // Larger classes and pairs of equal sign are scored as merged.
      {"cycle of three",
       9,
       {{-1, 2},
        {-2, 3},
        {-3, 1},
        {1, 4, 5},
        {2, 6, 7},
        {2, -6, 8},
        {3, -4, 9},
        {3, -7, -8},
        {3, 5, -9}},
       {1, 1, 1, 1, 1, 1, 1}},
      {"pair of equal sign",
       6,
       {{-1, 2}, {1, -2}, {1, 3, 4}, {1, -3, 5}, {1, 4, -6}, {2, -4, 5}, {2, 3, 6}, {2, -5, -6}},
       {1, 1, 1, 1, 1}},
      // Merged, in no more clauses than one of them was: nothing to scale.
      {"no more clauses merged", 4, {{1, 2}, {-1, -2}, {1, 3, 4}, {2, -3, -4}}, {1, 1, 1}},
      {"a fixed class leaves none", 5, {{1, -2}, {-1, 2}, {1}, {3, 4, 5}, {-3, -4, -5}}, {1, 1, 1}},
  };
  TempDir dir;
  const std::string path = dir.file("f.cnf");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    write_file(path, dimacs(r.vars, r.clauses));
    cachet::Cnf cnf;
    ASSERT_EQ(cachet::read_cnf(path.c_str(), cnf), "");
    const mpz_class want = enumerate_models(cnf);
    cachet::PreprocessSteps steps;
    steps.elimination = false;
    cachet::preprocess(cnf, 10.0, steps);
    ASSERT_EQ(cnf.score_scale.size(), static_cast<std::size_t>(cnf.vars) + 1);
    EXPECT_EQ(std::vector<double>(cnf.score_scale.begin() + 1, cnf.score_scale.end()), r.scale);
    EXPECT_EQ(count_with(cnf, Hint::kNone).get_str(), want.get_str());
  }
}

// The token after relsat's marker.
std::string relsat_count(const std::string& path) {
  RunResult r = run_program({build_path("relsat"), path, "-t", "60"});
  const std::size_t at = r.out.find("solutions: ");
  if (r.status != 0 || at == std::string::npos) return "relsat failed: " + r.err;
  const std::size_t end = r.out.find_first_of(" \n", at + 11);
  return r.out.substr(at + 11, end - at - 11);
}

// Beyond enumeration: the counter with and without preprocessing, each with
// and without the tree hint, agrees with relsat, and on grids with the
// transfer matrix.
TEST(CachetPreprocess, AgreesWithRelsatWithAndWithoutHintOnLargerFormulas) {
  if (!file_exists(build_path("relsat"))) GTEST_SKIP() << "relsat not built";
  TempDir dir;
  const std::string path = dir.file("f.cnf");
  std::mt19937 rng(1618);
  for (int i = 0; i < 16; ++i) {
    const bool grid = i % 4 == 3;
    const int r = 4 + i / 4, c = 5 + i / 3;
    write_file(path, grid ? grid_formula(r, c)
                          : structured_formula(rng, 40 + static_cast<int>(rng() % 30)));
    const std::string want = grid ? grid_count(r, c).get_str() : relsat_count(path);
    if (grid) {
      EXPECT_EQ(relsat_count(path), want) << r << "x" << c;
    }
    cachet::Cnf read;
    ASSERT_EQ(cachet::read_cnf(path.c_str(), read), "");
    for (bool simplify : {false, true}) {
      cachet::Cnf cnf = read;
      if (simplify) cachet::preprocess(cnf, 10.0);
      for (Hint hint : {Hint::kNone, Hint::kTree, Hint::kRestarts}) {
        EXPECT_EQ(count_with(cnf, hint).get_str(), want)
            << "preprocessing " << simplify << ", hint " << static_cast<int>(hint) << "\n"
            << read_file(path);
      }
    }
  }
}

// x + 1 + 1 + ... (`adds` times) over n bits as a ripple of half adders,
// with the top two bits of the result asserted false. Adding one is a
// bijection, so 2^(n-2) of the inputs remain. Every adder's sum and carry
// is defined by its inputs, but a sum can only be resolved away once the
// next adder's gates, which read it, have gone: that takes more than one
// pass over the variables.
std::string incrementer_formula(int n, int adds) {
  std::vector<std::vector<int>> clauses;
  int next = n;
  std::vector<int> bits(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) bits[static_cast<std::size_t>(i)] = i + 1;
  for (int k = 0; k < adds; ++k) {
    std::vector<int> sum(bits.size());
    int carry = bits.at(0);
    sum.at(0) = -carry;
    for (std::size_t i = 1; i < bits.size(); ++i) {
      const int s = ++next, c = ++next, a = bits[i];
      clauses.push_back({-s, a, carry});  // s = a xor carry
      clauses.push_back({-s, -a, -carry});
      clauses.push_back({s, -a, carry});
      clauses.push_back({s, a, -carry});
      clauses.push_back({-c, a});  // c = a and carry
      clauses.push_back({-c, carry});
      clauses.push_back({c, -a, -carry});
      sum[i] = s;
      carry = c;
    }
    bits = sum;
  }
  clauses.push_back({-bits[bits.size() - 1]});
  clauses.push_back({-bits[bits.size() - 2]});
  return dimacs(next, clauses);
}

// The elimination goes on over the variables whose clauses changed until a
// pass removes nothing, so a chain of circuits is resolved down to its
// inputs, and the count is kept.
TEST(CachetPreprocess, ResolvesChainedGatesDownToTheInputs) {
  TempDir dir;
  const std::string path = dir.file("f.cnf");
  for (int adds : {1, 2, 3}) {
    for (int n : {6, 12, 24}) {
      write_file(path, incrementer_formula(n, adds));
      cachet::Cnf cnf;
      ASSERT_EQ(cachet::read_cnf(path.c_str(), cnf), "");
      cachet::preprocess(cnf, 10.0);
      EXPECT_LE(cnf.vars, n) << adds << " adds over " << n << " bits";
      mpz_class want;
      mpz_ui_pow_ui(want.get_mpz_t(), 2, static_cast<unsigned long>(n - 2));
      EXPECT_EQ(count_with(cnf, Hint::kNone).get_str(), want.get_str())
          << adds << " adds over " << n << " bits";
    }
  }
}

// g = if c then a else b.
Clauses ite_gate(int g, int c, int a, int b) {
  return {{-c, -g, a}, {-c, g, -a}, {c, -g, b}, {c, g, -b}};
}
// g = a xor b xor c.
Clauses xor3_gate(int g, int a, int b, int c) {
  Clauses clauses;
  for (int signs = 0; signs < 8; ++signs) {
    const int sa = signs & 1 ? -a : a, sb = signs & 2 ? -b : b, sc = signs & 4 ? -c : c;
    // Each clause rules out g other than the parity where its three other
    // literals are false.
    const bool odd = ((signs & 1) + ((signs >> 1) & 1) + ((signs >> 2) & 1)) % 2 != 0;
    clauses.push_back({odd ? g : -g, sa, sb, sc});
  }
  return clauses;
}
Clauses joined(std::initializer_list<Clauses> parts) {
  Clauses all;
  for (const Clauses& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
// The gate of push_gate's shape as clauses of its own.
Clauses gate(unsigned shape, int g, int a, int b = 0) {
  Clauses clauses;
  push_gate(clauses, shape, g, a, b);
  return clauses;
}

// Which variables the elimination takes, on formulas where each kind of
// definition decides it: a gate's output is defined by its inputs, and a
// chain of gates whose last output is read by none goes from that one
// back, as does an equivalence chain; a variable that the others leave
// free in some model stays, whatever its clauses look like; and one
// defined only through clauses elsewhere goes too. The numbers are the
// variables eliminated, by the elimination alone and by all the steps, and
// the count is kept either way.
TEST(CachetPreprocess, EliminatesTheDefinedVariablesOfEachKindAndNoOther) {
  constexpr unsigned kAnd = 0, kOr = 1, kXor = 2, kEqual = 3;
  struct Row {
    const char* name;
    int vars;
    Clauses clauses;
    int eliminated_alone, eliminated_all;
  };
  const Row rows[] = {
      {"and", 6, joined({gate(kAnd, 4, 1, 2), gate(kAnd, 5, -4, 3), gate(kAnd, 6, 5, -1)}), 3, 3},
      {"or", 6, joined({gate(kOr, 4, 1, 2), gate(kOr, 5, -4, 3), gate(kOr, 6, 5, -1)}), 3, 3},
      {"xor", 5, joined({gate(kXor, 3, 1, 2), gate(kXor, 4, 3, -1), gate(kXor, 5, -4, 2)}), 3, 0},
      {"xor of three", 6,
       joined({xor3_gate(4, 1, 2, 3), xor3_gate(5, 4, 1, -2), xor3_gate(6, -5, 3, 2)}), 3, 0},
      {"if-then-else", 6,
       joined({ite_gate(4, 1, 2, 3), ite_gate(5, 4, -1, 3), ite_gate(6, 2, 5, -4)}), 3, 3},
      {"equivalence chain", 5,
       joined({gate(kEqual, 2, 1), gate(kEqual, 3, -2), gate(kEqual, 4, 3), gate(kEqual, 5, -4)}),
       4, 0},
      // 5 = 1 and 2 and 3 and 4 goes; 8 implies 6 and 7, and 6 and 7 imply
      // 8 or 9, which leaves 8 free where 6, 7 and 9 hold; 10 or 11, 10
      // implies 6, 11 implies 7 or 9: 10 is free where 6 and 11 hold.
      {"undefined",
       11,
       {{-5, 1},
        {-5, 2},
        {-5, 3},
        {-5, 4},
        {5, -1, -2, -3, -4},
        {-8, 6},
        {-8, 7},
        {8, -6, -7, 9},
        {10, 11},
        {-10, 6},
        {-11, 7, 9}},
       1,
       1},
      // 3 = 1 and 2 once 4 is known false, which takes 4's own clauses
      // (too many to resolve 4 away): the clauses of 3 alone leave 4 open.
      // 5 and 6 are free once 4 is false, and stay.
      {"defined through the rest",
       6,
       {{-3, 1}, {-3, 2}, {3, -1, -2, 4}, {-4, 5, 6}, {-4, 5, -6}, {-4, -5, 6}, {-4, -5, -6}},
       1,
       1},
  };
  TempDir dir;
  const std::string path = dir.file("f.cnf");
  for (const Row& row : rows) {
    write_file(path, dimacs(row.vars, row.clauses));
    cachet::Cnf read;
    ASSERT_EQ(cachet::read_cnf(path.c_str(), read), "") << row.name;
    const mpz_class want = enumerate_models(read);
    for (bool alone : {true, false}) {
      cachet::PreprocessSteps steps;
      if (alone) steps = {false, false, false, true, false};
      cachet::Cnf cnf = read;
      const cachet::PreprocessStats stats = cachet::preprocess(cnf, 10.0, steps);
      EXPECT_EQ(stats.eliminated, alone ? row.eliminated_alone : row.eliminated_all)
          << row.name << (alone ? ", alone" : ", all steps");
      EXPECT_EQ(enumerate_models(cnf).get_str(), want.get_str())
          << row.name << (alone ? ", alone" : ", all steps");
    }
  }
}

// Random circuits of and, or, xor and if-then-else gates, each reading
// earlier signals, with no output fixed: 2^inputs models, and the
// elimination resolves the gates away from the last one back.
TEST(CachetPreprocess, ResolvesRandomCircuitsOfEveryGateKind) {
  struct Row {
    std::uint32_t seed;
    int inputs, gates;
    int eliminated;
  };
  const Row rows[] = {
      {1, 4, 8, 8},   {2, 6, 12, 11},  {3, 6, 20, 19},
      {4, 8, 30, 21}, {5, 10, 40, 27}, {6, 12, 60, 51},
  };
  TempDir dir;
  const std::string path = dir.file("f.cnf");
  for (const Row& row : rows) {
    std::mt19937 rng(row.seed);
    Clauses clauses;
    auto signal = [&](int before) {
      const int v = 1 + static_cast<int>(rng() % static_cast<unsigned>(before));
      return rng() % 2 ? v : -v;
    };
    for (int g = row.inputs + 1; g <= row.inputs + row.gates; ++g) {
      const int a = signal(g - 1), b = signal(g - 1);
      const unsigned kind = static_cast<unsigned>(rng() % 4);
      if (kind < 3) {
        push_gate(clauses, kind, g, a, b);
      } else {
        for (const std::vector<int>& clause : ite_gate(g, signal(g - 1), a, b))
          clauses.push_back(clause);
      }
    }
    write_file(path, dimacs(row.inputs + row.gates, clauses));
    cachet::Cnf cnf;
    ASSERT_EQ(cachet::read_cnf(path.c_str(), cnf), "");
    const cachet::PreprocessStats stats = cachet::preprocess(cnf, 10.0);
    EXPECT_EQ(stats.eliminated, row.eliminated) << "seed " << row.seed;
    mpz_class want;
    mpz_ui_pow_ui(want.get_mpz_t(), 2, static_cast<unsigned long>(row.inputs));
    EXPECT_EQ(count_with(cnf, Hint::kNone).get_str(), want.get_str()) << "seed " << row.seed;
  }
}

// Pigeons into one hole fewer: no model, and no short proof of that, so the
// oracle's first call runs into its share of the time. The limit holds
// all the same, and the report stays the time-out report.
TEST(CachetPreprocess, TimeLimitHoldsWhileTheOracleWorks) {
  TempDir dir;
  const std::string path = dir.file("pigeons.cnf");
  const int holes = 11, pigeons = holes + 1;
  auto x = [](int p, int h) { return std::to_string(p * holes + h + 1); };
  std::string body;
  int clauses = 0;
  for (int p = 0; p < pigeons; ++p, ++clauses) {
    for (int h = 0; h < holes; ++h) body += x(p, h) + " ";
    body += "0\n";
  }
  for (int h = 0; h < holes; ++h) {
    for (int p = 0; p < pigeons; ++p) {
      for (int q = p + 1; q < pigeons; ++q, ++clauses) {
        body += "-";
        body += x(p, h);
        body += " -";
        body += x(q, h);
        body += " 0\n";
      }
    }
  }
  write_file(path, "p cnf " + std::to_string(pigeons * holes) + " " + std::to_string(clauses) +
                       "\n" + body);
  // Past its limit it would be killed here, without its time-out report.
  RunOptions options;
  options.timeout_seconds = 60;
  RunResult r = run_program({build_path("cachet"), path, "-t", "2"}, options);
  EXPECT_EQ(r.out, "timed out after 2 seconds\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
