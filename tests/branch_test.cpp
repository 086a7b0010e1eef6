// The branching rule on given tallies: the variable chosen, the majority
// literal, the factor with its 32-bit threshold, and the verify-mode exact
// factor with its classification.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "formula/formula.h"
#include "options/options.h"
#include "sampler/sampler.h"
#include "tests/formulas.h"
#include "tests/support.h"

namespace {

// A working formula of `vars` variables in a temporary folder, with the
// driver's arrays, ready for one branching step at iteration 1.
class Branching : public testing::Test {
 protected:
  void SetUp() override {
    reset_settings();
    verify_flag = 0;
    currentcount = WideDouble::of(1.0);
    exactproduct = WideDouble::of(1.0);
    numcorrect = numincorrect = numdetermined = 0;
    std::snprintf(currentfilestr, sizeof currentfilestr, "%s", dir_.file("current").c_str());
    std::snprintf(tempfilestr, sizeof tempfilestr, "%s", dir_.file("temp").c_str());
    std::snprintf(tempfilestr2, sizeof tempfilestr2, "%s", dir_.file("temp_02").c_str());
  }

  void formula(int vars) {
    write_file(currentfilestr, dimacs(vars, {range(1, vars)}));
    numatom2 = vars;
    numclause2 = 1;
    origin_.assign(static_cast<size_t>(vars) + 1, 0);
    pos_.assign(static_cast<size_t>(vars) + 1, 0);
    neg_.assign(static_cast<size_t>(vars) + 1, 0);
    for (int v = 1; v <= vars; ++v) origin_[static_cast<size_t>(v)] = v + 10;
    origin = origin_.data();
    pos_array = pos_.data();
    neg_array = neg_.data();
  }

  void tally(int v, int p, int n) {
    pos_[static_cast<size_t>(v)] = p;
    neg_[static_cast<size_t>(v)] = n;
  }

  // One branching step; returns what it printed.
  std::string step() {
    testing::internal::CaptureStdout();
    branching_step(1);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  TempDir dir_;
  std::vector<int> origin_, pos_, neg_;
};

TEST_F(Branching, FactorAndDontCareBand) {
  struct Case {
    int p, n, fract;
    const char* lines;  // from "asserting" on
    double product;
  } cases[] = {
      {7, 3, 0, "asserting literal 1, (11 in original formula)\nmultiplier: 1.428571\n", 10.0 / 7},
      {2, 1, 0, "asserting literal 1, (11 in original formula)\nmultiplier: 1.500000\n", 1.5},
      {3, 7, 0, "asserting literal -1, (-11 in original formula)\nmultiplier: 1.428571\n",
       10.0 / 7},
      {7, 3, 20,
       "don't care variable\nasserting literal 1, (11 in original formula)\nmultiplier: 2.000000\n",
       2.0},
      {9, 1, 30, "asserting literal 1, (11 in original formula)\nmultiplier: 1.111111\n", 10.0 / 9},
      // The threshold is 32-bit arithmetic: here (T * 2147483600) wraps.
      {7, 3, INT_MAX - 47, "asserting literal 1, (11 in original formula)\nmultiplier: 1.428571\n",
       10.0 / 7},
  };
  for (const Case& c : cases) {
    SetUp();
    formula(1);
    dont_care_fract = c.fract;
    numsuccesstry = c.p + c.n;
    tally(1, c.p, c.n);
    std::string out = step();
    std::string head =
        "sampling on variable 1, (11 in original formula)\n"
        "number of successful tries: " +
        std::to_string(c.p + c.n) + "\npositive appearence: " + std::to_string(c.p) +
        "   negative appearence: " + std::to_string(c.n) + "\n";
    EXPECT_EQ(out, head + c.lines) << c.p << "/" << c.n << " fract " << c.fract;
    EXPECT_DOUBLE_EQ(currentcount.to_double(), c.product);
  }
}

TEST_F(Branching, EvenSplitFollowsTheRandomDraw) {
  for (std::uint32_t s : {1u, 2u, 3u, 4u}) {
    SetUp();
    formula(1);
    numsuccesstry = 8;
    tally(1, 4, 4);
    seed_random(s);
    srandom(s);
    bool positive = (random() & 1) != 0;
    std::string out = step();
    EXPECT_NE(out.find("don't care variable\n"), std::string::npos);
    EXPECT_NE(out.find(positive ? "asserting literal 1," : "asserting literal -1,"),
              std::string::npos)
        << s;
    EXPECT_EQ(currentcount.to_double(), 2.0);
  }
  // No try counted at all (only possible when failed tries are tallied).
  SetUp();
  formula(1);
  numsuccesstry = 0;
  tally(1, 0, 0);
  seed_random(9);
  EXPECT_NE(step().find("don't care variable\nasserting literal"), std::string::npos);
  EXPECT_EQ(currentcount.to_double(), 2.0);
}

TEST_F(Branching, PickRules) {
  formula(4);
  numsuccesstry = 10;
  tally(1, 5, 5);                // imbalance 0
  tally(2, 9, 1);                // 8
  tally(3, 1, 9);                // 8
  tally(4, 6, 4);                // 2
  EXPECT_EQ(fpickuneven(4), 2);  // ties go to the lower number
  EXPECT_EQ(fpickeven(4), 1);
  tally(4, 5, 5);
  EXPECT_EQ(fpickeven(4), 1);
  // Every imbalance above the number of successes (tallies that also count
  // failed tries): the most uneven one.
  numsuccesstry = 1;
  tally(1, 6, 4);
  tally(4, 7, 3);
  EXPECT_EQ(fpickeven(4), 2);
  tally(1, 5, 5);
  tally(4, 5, 5);

  // fpickrand with imbalance 50 takes only a unanimous candidate, and after
  // 11 failed draws falls back to the most uneven variable.
  numsuccesstry = 10;
  imbalance = 50;
  tally(3, 0, 3);  // unanimous, though less uneven than variable 2
  seed_random(5);
  EXPECT_EQ(fpickrand(4), 3);
  tally(3, 1, 9);  // none unanimous now: the uneven scan, ties to the lower
  seed_random(5);
  EXPECT_EQ(fpickrand(4), 2);
  // With imbalance 0 the first candidate passes: one draw, r mod 4 + 1.
  imbalance = 0;
  seed_random(5);
  srandom(5);
  EXPECT_EQ(fpickrand(4), static_cast<int>(random() % 4) + 1);

  // The rule in force decides; without unit propagation it is variable k.
  pickuneven = 0;
  picknatural = 1;
  std::string out = step();
  EXPECT_EQ(out.substr(0, out.find('\n')), "sampling on variable 1, (11 in original formula)");
}

// A stand-in cachet in the working directory that counts 30 models when the
// appended unit clause is positive and 10 when it is negative (or fails).
void stand_in_cachet(const TempDir& dir, const std::string& negative_report) {
  write_file(dir.file("cachet"),
             "#!/bin/sh\nlast=$(tail -n 1 \"$1\")\ncase \"$last\" in\n"
             "  -*) echo '" +
                 negative_report +
                 "' ;;\n"
                 "  *) echo 'exact count: solutions 30' ;;\nesac\necho 'end of report'\n");
  chmod(dir.file("cachet").c_str(), 0755);
}

TEST_F(Branching, VerifyModeClassifiesTheMajorityChoice) {
  struct Case {
    int p, n;
    const char* negative_report;
    const char* exact_lines;
    const char* exact_factor;
    int correct, incorrect, determined;
  } cases[] = {
      {7, 3, "solutions 10", "pos_exact by cachet: 30.000000\nneg_exact by cachet: 10.000000\n",
       "1.333333", 1, 0, 0},
      {3, 7, "solutions 10", "pos_exact by cachet: 30.000000\nneg_exact by cachet: 10.000000\n",
       "4.000000", 0, 1, 0},
      {7, 3, "solutions 0", "pos_exact by cachet: 30.000000\nneg_exact by cachet: 0.000000\n",
       "1.000000", 0, 0, 1},
      {7, 3, "solutions 30", "pos_exact by cachet: 30.000000\nneg_exact by cachet: 30.000000\n",
       "2.000000", 1, 0, 0},
      // A failed count: the exact factor comes from the tallies, T / A.
      {7, 3, "ran out of time", "pos_exact by cachet: 30.000000\nneg_exact by cachet: time out\n",
       "1.428571", 1, 0, 0},
  };
  char* old_cwd = getcwd(nullptr, 0);
  for (const Case& c : cases) {
    SetUp();
    TempDir work;
    stand_in_cachet(work, c.negative_report);
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    formula(1);
    verify_flag = 1;
    numsuccesstry = c.p + c.n;
    tally(1, c.p, c.n);
    std::string out = step();
    ASSERT_EQ(chdir(old_cwd), 0);
    EXPECT_NE(out.find(std::string("sampling on variable 1, (11 in original formula)\n") +
                       c.exact_lines + "number of successful tries"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(std::string("exact multiplier: ") + c.exact_factor + "\nmultiplier: "),
              std::string::npos)
        << out;
    EXPECT_EQ(numcorrect, c.correct);
    EXPECT_EQ(numincorrect, c.incorrect);
    EXPECT_EQ(numdetermined, c.determined);
    EXPECT_EQ(exactproduct.to_string(), c.exact_factor);
    // The working formula is untouched by the counts and the copy is gone.
    EXPECT_FALSE(file_exists(tempfilestr));
  }
  std::free(old_cwd);
}

}  // namespace
