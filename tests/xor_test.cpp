// cachet's elimination of parity constraints: the count it leaves against
// enumeration on thousands of small formulas (direct and chained
// constraints, inconsistent systems, partial ones, mixed with clauses), the
// counter after it against relsat, the rule that keeps a group's clauses,
// and the program on a chained system far beyond its search.
#include "counters/cachet/xor.h"

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "counters/cachet/cnf.h"
#include "counters/cachet/preprocess.h"
#include "counters/cachet/search.h"
#include "tests/formulas.h"
#include "tests/support.h"

namespace {

mpz_class count_of(const cachet::Cnf& cnf) {
  cachet::Counter counter(cnf, {}, std::size_t{64} << 20);
  mpz_class count;
  counter.count(count.get_mpz_t());
  return count;
}

// The clauses of x1 + ... + xk = odd: one per assignment of the wrong parity.
void add_xor(Clauses& clauses, const std::vector<int>& vars, bool odd) {
  const unsigned k = static_cast<unsigned>(vars.size());
  for (unsigned a = 0; a < (1u << k); ++a) {
    if ((std::bitset<32>(a).count() % 2 == 1) == odd) continue;
    std::vector<int> clause;
    for (unsigned b = 0; b < k; ++b) clause.push_back((a >> b) & 1 ? -vars[b] : vars[b]);
    clauses.push_back(clause);
  }
}

// As a chain through fresh variables from `next` on: t1 = x1 + x2, ...
void add_chained_xor(Clauses& clauses, const std::vector<int>& vars, bool odd, int& next) {
  int last = vars[0];
  for (std::size_t i = 1; i + 2 < vars.size(); ++i) {
    const int t = ++next;
    add_xor(clauses, {last, vars[i], t}, false);
    last = t;
  }
  add_xor(clauses, {last, vars[vars.size() - 2], vars.back()}, odd);
}

// Random equations over a few variables, written whole or as chains, with
// their clauses shuffled and their literals in any order, some clause
// doubled or one left out (no longer a parity constraint), further clauses
// over the same variables beside them, and ordinary clauses over some of
// the variables; all variables renamed at random.
std::string parity_formula(std::mt19937& rng) {
  auto below = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const int vars = 3 + below(8);
  int next = vars;
  Clauses clauses;
  const int equations = below(vars + 3);
  for (int e = 0; e < equations; ++e) {
    const int width = 1 + below(std::min(vars, 7));
    std::vector<int> eq(static_cast<std::size_t>(vars));
    std::iota(eq.begin(), eq.end(), 1);
    std::shuffle(eq.begin(), eq.end(), rng);
    eq.resize(static_cast<std::size_t>(width));
    const bool odd = rng() % 2;
    Clauses own;
    if (width >= 4 && rng() % 2) {
      add_chained_xor(own, eq, odd, next);
    } else {
      add_xor(own, eq, odd);
      if (rng() % 8 == 0) own.erase(own.begin() + below(static_cast<int>(own.size())));
      if (rng() % 8 == 0 && !own.empty())
        own.push_back(own[static_cast<std::size_t>(below(static_cast<int>(own.size())))]);
      if (rng() % 8 == 0 && width >= 2) {
        std::vector<int> beside = eq;
        for (int& lit : beside) lit = rng() % 2 ? lit : -lit;
        own.push_back(beside);
      }
    }
    clauses.insert(clauses.end(), own.begin(), own.end());
  }
  const int head = 1 + below(vars);
  for (int c = below(6); c > 0; --c) {
    std::vector<int> clause;
    for (int k = 1 + below(3); k > 0; --k)
      clause.push_back((1 + below(head)) * (rng() % 2 ? 1 : -1));
    clauses.push_back(clause);
  }
  std::vector<int> name(static_cast<std::size_t>(next) + 1);
  std::iota(name.begin(), name.end(), 0);
  std::shuffle(name.begin() + 1, name.end(), rng);
  for (std::vector<int>& clause : clauses) {
    for (int& lit : clause)
      lit = lit > 0 ? name[static_cast<std::size_t>(lit)] : -name[static_cast<std::size_t>(-lit)];
    std::shuffle(clause.begin(), clause.end(), rng);
  }
  std::shuffle(clauses.begin(), clauses.end(), rng);
  return dimacs(next + below(2), clauses);
}

// The elimination alone and the whole preprocessing keep the count, by
// enumeration and by the counter; the formulas give every rule work.
TEST(CachetXor, KeepsTheCountOfThousandsOfSmallFormulas) {
  TempDir dir;
  const std::string path = dir.file("f.cnf");
  std::mt19937 rng(4242);
  cachet::XorStats total;
  int unsatisfiable = 0;
  for (int i = 0; i < 2000; ++i) {
    write_file(path, parity_formula(rng));
    cachet::Cnf read;
    ASSERT_EQ(cachet::read_cnf(path.c_str(), read), "");
    if (read.vars > 20) continue;
    const std::string want = enumerate_models(read).get_str();
    cachet::Cnf cnf = read;
    const cachet::XorStats s = cachet::eliminate_xors(cnf);
    ASSERT_LE(cnf.vars, 24) << read_file(path);
    ASSERT_EQ(enumerate_models(cnf).get_str(), want) << read_file(path);
    ASSERT_EQ(count_of(cnf).get_str(), want) << read_file(path);
    cachet::Cnf all = read;
    cachet::preprocess(all, 10.0);
    ASSERT_EQ(count_of(all).get_str(), want) << read_file(path);
    total.rows += s.rows;
    total.removed += s.removed;
    total.free += s.free;
    total.written += s.written;
    total.kept += s.kept;
    unsatisfiable += s.unsatisfiable;
  }
  EXPECT_GT(total.rows, 0);
  EXPECT_GT(total.removed, 0);
  EXPECT_GT(total.free, 0);
  EXPECT_GT(total.written, 0);
  EXPECT_GT(total.kept, 0);
  EXPECT_GT(unsatisfiable, 0);
}

// The token after relsat's marker.
std::string relsat_count(const std::string& path) {
  RunResult r = run_program({build_path("relsat"), path, "-t", "60"});
  if (r.status != 0) return "relsat failed: " + r.err;
  return reported_count(r.out, "solutions:");
}

// Chained equations mixed with clauses over a part of their variables, too
// large to enumerate: the counter after the elimination and the whole
// preprocessing agrees with relsat on the formula as written.
TEST(CachetXor, AgreesWithRelsatOnMixedSystems) {
  if (!file_exists(build_path("relsat"))) GTEST_SKIP() << "relsat not built";
  TempDir dir;
  const std::string path = dir.file("f.cnf");
  std::mt19937 rng(77);
  int satisfiable = 0;
  for (int i = 0; i < 12; ++i) {
    const int vars = 14 + i, equations = vars - 6 + i % 4, width = 3 + i % 4;
    int next = vars;
    Clauses clauses;
    for (int e = 0; e < equations; ++e) {
      std::vector<int> eq(static_cast<std::size_t>(vars));
      std::iota(eq.begin(), eq.end(), 1);
      std::shuffle(eq.begin(), eq.end(), rng);
      eq.resize(static_cast<std::size_t>(width));
      add_chained_xor(clauses, eq, rng() % 2, next);
    }
    for (int c = 0; c < 6 + i; ++c) {
      std::vector<int> clause;
      for (int k = 0; k < 3; ++k)
        clause.push_back((1 + static_cast<int>(rng() % 10)) * (rng() % 2 ? 1 : -1));
      clauses.push_back(clause);
    }
    write_file(path, dimacs(next, clauses));
    const std::string want = relsat_count(path);
    satisfiable += want != "0";
    cachet::Cnf cnf;
    ASSERT_EQ(cachet::read_cnf(path.c_str(), cnf), "");
    cachet::Cnf alone = cnf;
    cachet::eliminate_xors(alone);
    EXPECT_EQ(count_of(alone).get_str(), want) << read_file(path);
    cachet::preprocess(cnf, 10.0);
    EXPECT_EQ(count_of(cnf).get_str(), want) << read_file(path);
  }
  EXPECT_GE(satisfiable, 6);
}

// Three equations a + b + p = 0, c + d + p = 1, e + f + p = 0 whose only
// variable of no other clause is p: eliminated, they leave two equations of
// four variables (16 clauses) in place of 12, so the clauses stay as read.
// With a fourth variable of no other clause in the last, that one goes
// with its row, and then p, for one equation of four variables written
// back in place of two of three.
TEST(CachetXor, KeepsTheClausesWhereTheRowsLeftWouldBeLonger) {
  TempDir dir;
  const std::string path = dir.file("f.cnf");
  for (bool fourth : {false, true}) {
    Clauses clauses;
    add_xor(clauses, {1, 2, 7}, false);
    add_xor(clauses, {3, 4, 7}, true);
    add_xor(clauses, fourth ? std::vector<int>{5, 6, 7, 8} : std::vector<int>{5, 6, 7}, false);
    clauses.push_back({1, 2, 3});
    clauses.push_back({-4, 5, -6});
    write_file(path, dimacs(8, clauses));
    cachet::Cnf cnf;
    ASSERT_EQ(cachet::read_cnf(path.c_str(), cnf), "");
    const cachet::Cnf read = cnf;
    const cachet::XorStats s = cachet::eliminate_xors(cnf);
    EXPECT_EQ(s.rows, 3);
    EXPECT_EQ(enumerate_models(cnf), enumerate_models(read));
    if (fourth) {
      EXPECT_EQ(s.kept, 0);
      EXPECT_EQ(s.removed, 2);
      EXPECT_EQ(cnf.vars, 6);
    } else {
      EXPECT_EQ(s.kept, 1);
      EXPECT_EQ(s.removed, 0);
      EXPECT_EQ(cnf.lits, read.lits);
    }
  }
}

// The rank of equations over at most 256 variables, by its own elimination.
int rank_of(std::vector<std::bitset<256>> rows) {
  int rank = 0;
  for (std::size_t col = 0; col < 256; ++col) {
    std::size_t r = static_cast<std::size_t>(rank);
    while (r < rows.size() && !rows[r][col]) ++r;
    if (r == rows.size()) continue;
    std::swap(rows[r], rows[static_cast<std::size_t>(rank)]);
    for (std::size_t q = 0; q < rows.size(); ++q) {
      if (q != static_cast<std::size_t>(rank) && rows[q][col])
        rows[q] ^= rows[static_cast<std::size_t>(rank)];
    }
    ++rank;
  }
  return rank;
}

// 170 consistent equations of 12 of 200 variables, chained through 1530
// fresh variables: hopeless for the search, a moment for the elimination,
// on one processor as on many. An inconsistent system has no model.
TEST(CachetXor, TheProgramCountsChainedSystemsAtOnce) {
  TempDir dir;
  const std::string path = dir.file("f.cnf");
  for (bool consistent : {true, false}) {
    std::mt19937 rng(consistent ? 5 : 6);
    std::vector<int> hidden(201);
    for (int& h : hidden) h = static_cast<int>(rng() % 2);
    std::vector<std::bitset<256>> rows;
    Clauses clauses;
    int next = 200;
    for (int e = 0; e < 170; ++e) {
      std::vector<int> eq(200);
      std::iota(eq.begin(), eq.end(), 1);
      std::shuffle(eq.begin(), eq.end(), rng);
      eq.resize(12);
      int parity = 0;
      std::bitset<256> row;
      for (int v : eq) {
        parity ^= hidden[static_cast<std::size_t>(v)];
        row.set(static_cast<std::size_t>(v));
      }
      rows.push_back(row);
      add_chained_xor(clauses, eq, parity != 0, next);
    }
    if (!consistent) {
      // A contradiction among the chains' inputs.
      add_xor(clauses, {1, 2, 3}, false);
      add_xor(clauses, {1, 2, 3}, true);
    }
    write_file(path, dimacs(next, clauses));
    mpz_class want = 0;
    if (consistent)
      mpz_ui_pow_ui(want.get_mpz_t(), 2, static_cast<unsigned long>(200 - rank_of(rows)));
    RunResult r = run_program({build_path("cachet"), path, "-t", "60"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.find("exact model count: solutions " + want.get_str() + "\n") !=
                std::string::npos)
        << r.out;
  }
}

}  // namespace
