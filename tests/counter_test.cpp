// The whole counter end to end: the real morvane in its build directory
// with the real cachet, relsat and pairtally beside it, on small fixtures
// whose logs are known line by line.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support.h"

namespace {

// Closes each step block built by the helpers below. Its underscores also end the settings echo,
// which is why run_counter can split the output at them.
constexpr const char* kSeparator = "__________________________________________________\n";

struct Log {
  std::string head;  // banner and settings echo
  std::string body;  // everything after the echo
  RunResult result;
};

// Runs morvane from `cwd` (the build directory by default) on `input`.
Log run_counter(const std::vector<std::string>& args, const std::string& input,
                const std::string& cwd = MORVANE_BUILD_DIR) {
  // The program is named through build_path, not looked up in cwd, so a test can run the real
  // morvane in a directory that holds other counters.
  std::vector<std::string> argv = {build_path("morvane")};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.input = input;
  // The working directory decides which cachet gets started: the failed-count test relies on this
  // to put a script in its place.
  o.cwd = cwd;
  Log log;
  log.result = run_program(argv, o);
  const std::string& out = log.result.out;
  // The first match is the one wanted, because the step blocks in the body end with the same
  // underscores.
  size_t echo_end = out.find("__________________________________________________");
  // Without a separator the whole output becomes head and body stays empty, so a run that breaks
  // off early fails the body comparison instead of throwing in substr. Otherwise the 50
  // underscores are skipped and stay in head. The expected bodies start right at "iteration 1", so
  // nothing, not even a line break, may come between.
  if (echo_end == std::string::npos)
    echo_end = out.size();
  else
    echo_end += 50;
  log.head = out.substr(0, echo_end);
  log.body = out.substr(echo_end);
  return log;
}

std::string fixture(const std::string& name) { return read_file(fixture_path(name)); }

// The lines of an irrelevant-variable step on variable 1 at iteration k.
std::string irrelevant(int k, int vars, int clauses, int original, const std::string& product) {
  // The factor is the fixed text 2.0, since a variable in no clause can take either value.
  // `product` is the value after this doubling, already formatted by the caller. The asserted
  // literal is the positive one, so `original` needs no sign.
  return "iteration " + std::to_string(k) + "\ncurrent formula has " + std::to_string(vars) +
         " variables and " + std::to_string(clauses) + " clauses\nvariable 1 irrelevant, (" +
         std::to_string(original) + " in original formula)\nasserting literal 1, (" +
         std::to_string(original) +
         " in original formula)\nmultiplier: 2.0\nproduct so far: " + product + "\n" + kSeparator;
}

// The lines of a sampling step at iteration k in which all `tries` counted
// tries agree on the variable of `literal` (in the current numbering and as
// `original` in the input formula): the factor is 1.
std::string unanimous(int k, int vars, int clauses, int literal, int original, int tries,
                      const std::string& product) {
  // The sign of `literal` picks the side that gets all the tries, while `original` is passed
  // without a sign and takes it over. With literal -2, original 2 and 50 tries the lines read
  // variable 2, positive 0, negative 50, asserting literal -2, (-2 in original formula).
  const int v = literal < 0 ? -literal : literal;
  const std::string agreeing = std::to_string(tries);
  return "iteration " + std::to_string(k) + "\ncurrent formula has " + std::to_string(vars) +
         " variables and " + std::to_string(clauses) + " clauses\nsampling on variable " +
         std::to_string(v) + ", (" + std::to_string(original) +
         " in original formula)\nnumber of successful tries: " + agreeing +
         "\npositive appearence: " + (literal > 0 ? agreeing : "0") +
         "   negative appearence: " + (literal > 0 ? "0" : agreeing) + "\nasserting literal " +
         std::to_string(literal) + ", (" + std::to_string(literal < 0 ? -original : original) +
         " in original formula)\nmultiplier: 1.000000\nproduct so far: " + product + "\n" +
         kSeparator;
}

// The lines of a unit-propagation step at iteration k on `literal`.
std::string unit(int k, int vars, int clauses, int literal, int original,
                 const std::string& product) {
  // Literal -1 with original 2 gives "unit propagating -1, (-2 in original formula)". The factor
  // reads 1.0 here but 1.000000 after sampling; the comparison is by exact text, so the two
  // spellings must stay apart.
  return "iteration " + std::to_string(k) + "\ncurrent formula has " + std::to_string(vars) +
         " variables and " + std::to_string(clauses) + " clauses\nunit propagating " +
         std::to_string(literal) + ", (" + std::to_string(literal < 0 ? -original : original) +
         " in original formula)\nmultiplier: 1.0\nproduct so far: " + product + "\n" + kSeparator;
}

// Six decimals, as in the log. The buffer holds 63 characters, and a longer value would be cut
// off; the largest one used here, 2^60, takes 26.
std::string plain(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

// "p cnf N 0": N variables that occur nowhere.
std::string free_formula(int n) { return "p cnf " + std::to_string(n) + " 0\n"; }

// The seed is fixed so that runs repeat, and the 50 tries are the number that the expected
// sampling lines pass to unanimous().
const std::vector<std::string> kQuick = {"-seed", "7", "-tries", "50", "-cutoff", "1000"};

// Puts the extra options after the common ones, working on a copy so that kQuick stays the same
// for the other tests.
std::vector<std::string> quick(std::vector<std::string> more) {
  std::vector<std::string> args = kQuick;
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(Counter, UnitClausesAndFreeVariables) {
  Log log = run_counter(kQuick, fixture("units.cnf"));
  EXPECT_EQ(log.result.status, 1);
  EXPECT_EQ(log.result.err, "");
  // Only the entries that kQuick changes are replaced. The samples entry follows the 50 tries
  // although no such option is given, and the seed is passed to expected_echo separately.
  std::vector<std::string> echo = kDefaultEcho;
  echo[1] = "-cutoff 1000";
  echo[2] = "-tries 50";
  echo[3] = "-samples 50";
  EXPECT_EQ(log.head, expected_banner(kQuick) + expected_echo("7", echo));
  // After a step the remaining variables are renumbered from 1: once variable 1 is gone, original
  // variable 2 is propagated as -1, and original variable 3 is then variable 1 as well. Only that
  // last, free variable doubles the product.
  EXPECT_EQ(log.body, unanimous(1, 3, 3, 1, 1, 50, "1.000000") + unit(2, 2, 1, -1, 2, "1.000000") +
                          irrelevant(3, 1, 0, 3, "2.000000") + "total estimate: 2.000000\n");
}

TEST(Counter, VariablesThatOccurNowhereDoubleTheEstimate) {
  Log log = run_counter(kQuick, fixture("free_vars.cnf"));
  EXPECT_EQ(log.result.status, 1);
  // Three of the four variables are free and one is a unit, so the product runs 2, 2, 4, 8. The
  // clause count drops to 0 only after the unit step.
  EXPECT_EQ(log.body, irrelevant(1, 4, 1, 1, "2.000000") + unit(2, 3, 1, 1, 2, "2.000000") +
                          irrelevant(3, 2, 0, 3, "4.000000") + irrelevant(4, 1, 0, 4, "8.000000") +
                          "total estimate: 8.000000\n");
}

TEST(Counter, ContradictionEndsAfterTheStepLines) {
  Log log = run_counter(kQuick, fixture("contradiction.cnf"));
  EXPECT_EQ(log.result.status, 1);
  // The step that leads to the contradiction is still logged in full, but no total estimate
  // follows. The exit status is 1 here too, so it does not tell this ending from a finished count.
  EXPECT_EQ(log.body, irrelevant(1, 2, 2, 1, "2.000000") + unit(2, 1, 2, -1, 2, "2.000000") +
                          "contradiction found\n");
}

TEST(Counter, UnsatisfiableFormulaWithoutSolutionsStops) {
  Log log = run_counter(kQuick, fixture("unsat.cnf"));
  EXPECT_EQ(log.result.status, 1);
  EXPECT_EQ(log.body,
            "iteration 1\ncurrent formula has 2 variables and 4 clauses\n"
            "No solution found. Consider increasing cutoff value\n");
}

TEST(Counter, ExactCountThresholds) {
  // A negative value -N asks for the exact count once at most N variables are left: with -3 and 10
  // variables that is iteration 8, where 3 remain. Zero turns it off. Without the option the first
  // attempt comes at iteration 50, with 11 of 60 variables left.
  struct Case {
    std::vector<std::string> extra;
    int vars;
    int attempt;  // iteration of the exact count, 0 for none
  } cases[] = {
      {{"-exact_count", "0"}, 10, 0},
      {{"-exact_count", "-3"}, 10, 8},
      {{"-exact_count", "-20"}, 10, 1},
      {{}, 60, 50},
  };
  for (const Case& c : cases) {
    Log log = run_counter(quick(c.extra), free_formula(c.vars));
    EXPECT_EQ(log.result.status, 1);
    std::string want;
    double product = 1;
    // The doubling steps stop just before the exact count, or run through all variables when there
    // is none.
    int last = c.attempt ? c.attempt - 1 : c.vars;
    // Iteration k finds k - 1 variables gone and asserts original variable k, always under the
    // current number 1.
    for (int k = 1; k <= last; ++k) {
      product *= 2;
      want += irrelevant(k, c.vars - k + 1, 0, k, plain(product));
    }
    if (c.attempt) {
      int left = c.vars - c.attempt + 1;
      // Free variables give 2^left models. These powers of two are exact in a double, so the
      // printed text has no rounding.
      double count = static_cast<double>(1ull << left);
      want += "iteration " + std::to_string(c.attempt) + "\ncurrent formula has " +
              std::to_string(left) + " variables and 0 clauses\ninvoking exact count\n" +
              "cachet finds current formula has " + plain(count) + " solutions.\n";
      // A successful exact count ends the run with one last factor. For -3 the seven doublings
      // give 128, and 128 * 8 = 1024, the same 2^10 as without it.
      product *= count;
    }
    want += "total estimate: " + plain(product) + "\n";
    EXPECT_EQ(log.body, want) << c.vars << " " << c.attempt;
  }
}

TEST(Counter, PendingUnitLiteralComesBeforeTheExactCount) {
  // A positive value names the first iteration that tries the exact count. Iteration 2 is due but
  // has a unit literal waiting, so the attempt moves to iteration 3, where 8 free variables give
  // 256, and 2 * 256 = 512.
  Log log = run_counter(quick({"-exact_count", "2"}), fixture("one_unit_of_ten.cnf"));
  EXPECT_EQ(log.result.status, 1);
  EXPECT_EQ(log.body, irrelevant(1, 10, 1, 1, "2.000000") + unit(2, 9, 1, 2, 3, "2.000000") +
                          "iteration 3\ncurrent formula has 8 variables and 0 clauses\n"
                          "invoking exact count\n"
                          "cachet finds current formula has 256.000000 solutions.\n"
                          "total estimate: 512.000000\n");
}

TEST(Counter, ExactCountOfZeroEndsWithEstimateZero) {
  // With -doublecheck the relsat line follows the cachet line. A count of zero is a valid result
  // and must lead to the estimate line, not to the fallback used when a count fails.
  for (bool both : {false, true}) {
    std::vector<std::string> extra = {"-exact_count", "1"};
    if (both) extra.push_back("-doublecheck");
    Log log = run_counter(quick(extra), fixture("unsat.cnf"));
    EXPECT_EQ(log.result.status, 1);
    std::string lines = "cachet finds current formula has 0.000000 solutions.\n";
    if (both) lines += "relsat finds current formula has 0.000000 solutions.\n";
    EXPECT_EQ(log.body,
              "iteration 1\ncurrent formula has 2 variables and 4 clauses\n"
              "invoking exact count\n" +
                  lines + "total estimate: 0.000000\n");
  }
}

TEST(Counter, FailedExactCountGoesOnWithTheOccurrenceTest) {
  // A stand-in cachet that always runs out of time.
  TempDir dir;
  write_file(dir.file("cachet"), "#!/bin/sh\necho 'ran out of time'\n");
  // The script must be executable, or the run would test a counter that cannot start instead of
  // one that reports a time-out.
  chmod(dir.file("cachet").c_str(), 0755);
  Log log = run_counter(quick({"-exact_count", "1", "-exact_time_limit", "3"}),
                        fixture("free_vars.cnf"), dir.path());
  EXPECT_EQ(log.result.status, 1);
  // The 3 is the limit given by -exact_time_limit, not time measured: the script answers at once.
  const std::string fails =
      "invoking exact count\ncachet fails in 3 seconds. continue approx count.\n";
  // Written out because the failure lines stand between the iteration header and the step, where
  // irrelevant() has no room for them. A failure does not switch the exact count off: it is tried
  // again in iterations 3 and 4, but not in 2, where a unit literal is pending.
  EXPECT_EQ(log.body,
            "iteration 1\ncurrent formula has 4 variables and 1 clauses\n" + fails +
                "variable 1 irrelevant, (1 in original formula)\nasserting literal 1, (1 in "
                "original formula)\nmultiplier: 2.0\nproduct so far: 2.000000\n" +
                kSeparator + unit(2, 3, 1, 1, 2, "2.000000") +
                "iteration 3\ncurrent formula has 2 variables and 0 clauses\n" + fails +
                "variable 1 irrelevant, (3 in original formula)\nasserting literal 1, (3 in "
                "original formula)\nmultiplier: 2.0\nproduct so far: 4.000000\n" +
                kSeparator + "iteration 4\ncurrent formula has 1 variables and 0 clauses\n" +
                fails +
                "variable 1 irrelevant, (4 in original formula)\nasserting literal 1, (4 in "
                "original formula)\nmultiplier: 2.0\nproduct so far: 8.000000\n" +
                kSeparator + "total estimate: 8.000000\n");
}

// Iteration k samples variable k and appends its literal as a unit clause:
// the clause count grows by one per iteration, the variable count of the
// header line still falls, and no exact count is tried. In the fixture each
// variable is forced in turn, so every sampling step is unanimous.
TEST(Counter, WithoutUnitPropagationIterationKWorksOnVariableK) {
  Log log = run_counter(quick({"-nounitprop", "-exact_count", "1"}), fixture("forced_chain.cnf"));
  EXPECT_EQ(log.result.status, 1);
  EXPECT_EQ(log.result.err, "");
  // Literal and original number agree in every step, because without propagation nothing is
  // removed and so nothing is renumbered.
  EXPECT_EQ(log.body, unanimous(1, 3, 3, 1, 1, 50, "1.000000") +
                          unanimous(2, 2, 4, -2, 2, 50, "1.000000") +
                          unanimous(3, 1, 5, 3, 3, 50, "1.000000") + "total estimate: 1.000000\n");
}

TEST(Counter, VerifyModeChecksEveryFactor) {
  for (bool both : {false, true}) {
    std::vector<std::string> extra = {"-verify"};
    if (both) extra.push_back("-doublecheck");
    Log log = run_counter(quick(extra), fixture("units.cnf"));
    EXPECT_EQ(log.result.status, 1);
    // x1 is forced: 1 model with x1 true (x3 is then free: 2), 0 with it false.
    std::string exact = "pos_exact by cachet: 2.000000\n";
    if (both) exact += "pos_exact by relsat: 2.000000\n";
    exact += "neg_exact by cachet: 0.000000\n";
    if (both) exact += "neg_exact by relsat: 0.000000\n";
    // Only the sampling step is checked by the exact counters; the unit and irrelevant steps just
    // carry the exact product along. As one side has no models, the sampled step counts as
    // determined and not as a majority choice, and the irrelevant step enters none of the four
    // totals.
    EXPECT_EQ(log.body,
              "iteration 1\ncurrent formula has 3 variables and 3 clauses\n"
              "sampling on variable 1, (1 in original formula)\n" +
                  exact +
                  "number of successful tries: 50\n"
                  "positive appearence: 50   negative appearence: 0\n"
                  "asserting literal 1, (1 in original formula)\n"
                  "exact multiplier: 1.000000\n"
                  "multiplier: 1.000000\n"
                  "exact product so far: 1.000000\n"
                  "product so far: 1.000000\n" +
                  kSeparator +
                  "iteration 2\ncurrent formula has 2 variables and 1 clauses\n"
                  "unit propagating -1, (-2 in original formula)\nmultiplier: 1.0\n"
                  "exact product so far: 1.000000\n"
                  "product so far: 1.000000\n" +
                  kSeparator +
                  "iteration 3\ncurrent formula has 1 variables and 0 clauses\n"
                  "variable 1 irrelevant, (3 in original formula)\n"
                  "asserting literal 1, (3 in original formula)\nmultiplier: 2.0\n"
                  "exact product so far: 2.000000\n"
                  "product so far: 2.000000\n" +
                  kSeparator +
                  "exact product: 2.000000\n"
                  "#correct majority choice: 0\n"
                  "#incorrect majority choice: 0\n"
                  "#determined: 1\n"
                  "#unit propagation: 1\n"
                  "total estimate: 2.000000\n");
  }
}

TEST(Counter, SameSeedSameLog) {
  std::vector<std::string> args = {"-seed", "11", "-tries", "200", "-cutoff", "2000"};
  Log a = run_counter(args, read_file(std::string(MORVANE_SOURCE_DIR) + "/examples/small.cnf"));
  Log b = run_counter(args, read_file(std::string(MORVANE_SOURCE_DIR) + "/examples/small.cnf"));
  EXPECT_EQ(a.result.status, 1);
  EXPECT_EQ(a.result.out, b.result.out);
  // Guards the comparison above: a log without any sampling step would be equal for both runs
  // whatever the seed did.
  EXPECT_NE(a.body.find("sampling on variable"), std::string::npos);
}

// 2^1100 in full decimal digits with six decimals: beyond the double range.
std::string two_to_1100() {
  // Built with GMP because a double ends just below 2^1024. The six zeros match the log's format
  // for whole numbers.
  mpz_class v = 1;
  v <<= 1100;
  return v.get_str() + ".000000";
}

TEST(Counter, EstimatesBeyondTheDoubleRangeStayExact) {
  // With the exact count off, the product must grow through 1100 separate doublings. Kept in a
  // double it would turn into "inf" at the 1024th, which the search over the whole body would find
  // in the running products too.
  Log doubled = run_counter(quick({"-exact_count", "0"}), free_formula(1100));
  EXPECT_EQ(doubled.result.status, 1);
  EXPECT_EQ(doubled.body.find("inf"), std::string::npos);
  const std::string want = "total estimate: " + two_to_1100() + "\n";
  // Must stop the test on failure: with a body shorter than `want` the unsigned subtraction below
  // would wrap around and substr would throw.
  ASSERT_GE(doubled.body.size(), want.size());
  EXPECT_EQ(doubled.body.substr(doubled.body.size() - want.size()), want);

  // The same number now arrives in one piece as cachet's count at iteration 1, so this checks that
  // reading and printing a count of 332 digits loses nothing.
  Log counted = run_counter(quick({"-exact_count", "1"}), free_formula(1100));
  EXPECT_EQ(counted.result.status, 1);
  EXPECT_EQ(counted.body,
            "iteration 1\ncurrent formula has 1100 variables and 0 clauses\n"
            "invoking exact count\ncachet finds current formula has " +
                two_to_1100() + " solutions.\n" + want);
}

}  // namespace
