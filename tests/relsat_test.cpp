// relsat end to end: counts of hand-made formulas, bad input, the time
// limit and the node-table bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/formulas.h"
#include "tests/support.h"

namespace {

RunResult run_relsat(const TempDir& dir, const std::string& formula,
                     std::vector<std::string> extra = {"-t", "20"}) {
  const std::string path = dir.file("f.cnf");
  write_file(path, formula);
  std::vector<std::string> argv{build_path("relsat"), path};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return run_program(argv);
}

// x_i or x_(i+1) for i in 1..n-1: the strings without two adjacent
// zeros, a Fibonacci number of models.
std::string chain(int n) {
  std::string s = "p cnf " + std::to_string(n) + " " + std::to_string(n - 1) + "\n";
  for (int i = 1; i < n; ++i) s += std::to_string(i) + " " + std::to_string(i + 1) + " 0\n";
  return s;
}

// A uniform random 3-CNF near the threshold: far beyond any BDD in seconds.
std::string hard_random_3cnf() { return random_3cnf(250, 1065, 12345); }

struct CountCase {
  const char* name;
  std::string formula;
  const char* count;
};

TEST(Relsat, CountsHandMadeFormulas) {
  const std::vector<CountCase> cases = {
      {"empty formula", "p cnf 0 0\n", "1"},
      {"no clauses", "p cnf 3 0\n", "8"},
      {"unused variables double", "p cnf 5 1\n1 2 0\n", "24"},
      {"unsatisfiable units", "p cnf 1 2\n1 0\n-1 0\n", "0"},
      {"empty clause", "p cnf 2 2\n1 2 0\n0\n", "0"},
      {"duplicate literals", "p cnf 2 1\n1 1 -2 -2 1 0\n", "3"},
      {"tautology dropped", "p cnf 3 2\n1 -1 0\n2 3 0\n", "6"},
      {"only tautologies", "p cnf 2 1\n2 -2 1 0\n", "4"},
      {"hex and octal numbers", "p cnf 010 1\n0x1 02 0\n", "192"},
      {"comments, CRLF, clause across lines, trailer",
       "c a comment\nc\np cnf 3 2\r\n1 -2\r\n 0 2 3 0\r\n%\r\n0\r\n", "4"},
      {"beyond 2^64 by unused variables", "p cnf 70 1\n1 2 0\n", "885443715538058477568"},
      {"beyond 2^64 through the BDD", chain(100), "927372692193078999176"},
      {"xor of three", "p cnf 3 4\n1 2 3 0\n1 -2 -3 0\n-1 2 -3 0\n-1 -2 3 0\n", "4"},
      // A plain count asked for, and "c p" lines of other tools, are comments.
      {"problem type mc, other c p lines, comment after the clauses",
       "c t mc\nc p edge 1 2\nc this is not a type\np cnf 2 1\n1 2 0\nc p edge 2 1\n", "3"},
  };
  TempDir dir;
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run_relsat(dir, c.formula);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(reported_count(r.out, "solutions:"), c.count) << r.out;
    EXPECT_FALSE(has_token(r.out, "out")) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// A well-formed file that asks for a weighted or projected count gets no
// plain count from relsat, wherever its problem lines stand. (The malformed
// ones: tests/malformed/, malformed_test.cpp.)
TEST(Relsat, RefusesWeightedAndProjectedProblems) {
  struct Case {
    const char* formula;
    const char* reason;
  };
  const Case cases[] = {
      {"c t pmc\np cnf 3 1\nc p show 1 2 0\n1 2 3 0\n",
       "line 1: a problem of type pmc; relsat counts plain models only"},
      {"c a comment\nc p show 1 2 0\np cnf 3 1\n1 2 3 0\n",
       "line 2: a projection (\"c p show\"); relsat counts plain models only"},
      {"c ind 1 2 0\np cnf 3 1\n1 2 3 0\n",
       "line 1: a projection (\"c ind\"); relsat counts plain models only"},
      {"c p weight 1 0.5 0\np cnf 3 1\n1 2 3 0\n",
       "line 1: a weight (\"c p weight\"); relsat counts plain models only"},
      {"p cnf 3 1\nc p show 1 2 0\n1 2 3 0\n",
       "after the header: a projection (\"c p show\"); relsat counts plain models only"},
      {"p cnf 3 1\n1 2 3 0\nc p weight -1 1/2 0\n",
       "after the clauses: a weight (\"c p weight\"); relsat counts plain models only"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    RunResult r = run_relsat(dir, c.formula);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "relsat: bad input file " + dir.file("f.cnf") + ": " + c.reason + "\n");
  }
}

TEST(Relsat, RejectsBadCommandLines) {
  TempDir dir;
  write_file(dir.file("f.cnf"), "p cnf 1 0\n");
  const std::string f = dir.file("f.cnf");
  const std::vector<std::vector<std::string>> cases = {
      {}, {f, "-t"}, {f, "-t", "abc"}, {f, "-t", "-3"}, {f, f}, {f, "-x", "1"}, {f, "-n", "10"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv{build_path("relsat")};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run_program(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: relsat FILE [-t SECONDS] [-n MAX_NODES]\n"), std::string::npos)
        << r.err;
  }
  RunResult missing = run_program({build_path("relsat"), dir.file("none.cnf"), "-t", "5"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("cannot open the formula file"), std::string::npos);
}

// -t is optional: the usage line says so, and without it the count runs to
// its end.
TEST(Relsat, CountsWithoutATimeLimit) {
  TempDir dir;
  RunResult r = run_relsat(dir, chain(10), {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(reported_count(r.out, "solutions:"), "144") << r.out;
}

TEST(Relsat, TimesOutWithinTheLimit) {
  if (kThreadSanitizer) GTEST_SKIP() << kLateAlarm;
  TempDir dir;
  RunResult r = run_relsat(dir, hard_random_3cnf(), {"-t", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "timed out after 2 seconds\n");
  EXPECT_EQ(reported_count(r.out, "solutions:"), "out");
}

TEST(Relsat, ZeroSecondsTimesOutAtOnce) {
  TempDir dir;
  RunResult r = run_relsat(dir, "p cnf 1 0\n", {"-t", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "timed out after 0 seconds\n");
}

TEST(Relsat, NodeTableBoundEndsWithoutCount) {
  TempDir dir;
  RunResult r = run_relsat(dir, hard_random_3cnf(), {"-t", "60", "-n", "20000"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "relsat: BDD node table limit reached, no count\n");
  EXPECT_FALSE(has_token(r.out, "out"));
}

}  // namespace

// Under an address-space limit any allocation may be the first refused: the
// intake's, BuDDy's tables and block tree, the compilation's stack, GMP's
// numbers. Each limit either leaves room for the whole count or ends in the
// out-of-memory report, never in a crash; the tightest of each formula is
// below what it needs.
TEST(Relsat, RefusedMemoryEndsWithoutCount) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers map terabytes of shadow memory: no address-space limit";
#endif
  TempDir dir;
  struct Case {
    const char* name;
    std::string formula;
    std::vector<int> kilobytes;
  };
  const Case cases[] = {
      {"chain of 12", chain(12), {8000, 10000, 15000, 20000, 25000, 30000, 35000, 40000, 60000}},
      // Counts of 40000 bits on each of its levels: GMP's numbers run out.
      {"chain of 60000", chain(60000), {20000, 40000, 60000, 70000, 80000}},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("f.cnf");
    write_file(path, c.formula);
    for (int kb : c.kilobytes) {
      const std::string shell = "ulimit -v " + std::to_string(kb) + "; exec " +
                                build_path("relsat") + " " + path + " -t 60";
      RunResult r = run_program({"/bin/sh", "-c", shell});
      const std::string where = std::string(c.name) + " under " + std::to_string(kb) + " KiB";
      if (r.status == 0) {
        EXPECT_TRUE(has_token(r.out, "solutions:")) << where << ": " << r.out;
      } else {
        EXPECT_EQ(r.status, 3) << where << ": " << r.err;
        EXPECT_EQ(r.out, "relsat: out of memory, no count\n") << where;
      }
      if (kb == c.kilobytes.front()) {
        EXPECT_EQ(r.status, 3) << where;
      }
    }
  }
}
