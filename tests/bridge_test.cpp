// The exact-counter bridge against stand-in counter scripts, the result-file
// readers, and the wide count type.
#include <dirent.h>
#include <gmp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "exact/exact.h"
#include "formula/formula.h"
#include "io/report.h"
#include "options/options.h"
#include "tests/support.h"

namespace {

// ---------------------------------------------------------------------------
// Exact decimal texts computed with integers only, as the reference.

std::string mpz_text(const mpz_t z) {
  // mpz_sizeinbase counts digits alone, so two more characters leave room for a minus sign and the
  // terminating zero. For base 10 it may also be one too large, which is why the text ends at the
  // terminator and not at buf.size().
  std::vector<char> buf(mpz_sizeinbase(z, 10) + 2);
  mpz_get_str(buf.data(), 10, z);
  return std::string(buf.data()) + ".000000";
}

// z rounded to 53 significant bits, ties to even.
void round53(mpz_t z) {
  // A value of at most 53 bits fits a double's significand and must stay as it is; returning here
  // also guarantees drop >= 1, which the half computation below relies on.
  const std::size_t bits = mpz_sizeinbase(z, 2);
  if (bits <= 53) return;
  const mp_bitcnt_t drop = bits - 53;
  mpz_t q, r, half;
  mpz_inits(q, r, half, nullptr);
  mpz_tdiv_q_2exp(q, z, drop);
  mpz_tdiv_r_2exp(r, z, drop);
  // mpz_inits set half to zero, so setting this one bit makes it 2^(drop-1), exactly half a unit
  // of the last bit kept.
  mpz_setbit(half, drop - 1);
  const int cmp = mpz_cmp(r, half);
  // Above half rounds up, and a tie rounds up only when q is odd. For z = 2^53 + 1, drop is 1, q
  // is 2^52 and r equals half: q is even, so the result is 2^53. For z = 2^53 + 3, q is 2^52 + 1,
  // odd, so it becomes 2^52 + 2 and the result is 2^53 + 4.
  if (cmp > 0 || (cmp == 0 && mpz_odd_p(q))) mpz_add_ui(q, q, 1);
  // If the increment carried q up to 2^53, shifting back is still right: q is then a power of two
  // and needs a single significant bit.
  mpz_mul_2exp(z, q, drop);
  mpz_clears(q, r, half, nullptr);
}

// With rounded set, this is the text expected of a value that passed through a 53-bit significand;
// without it, the true integer. For powers of two both agree, since they have one significant bit.
std::string power_text(unsigned base, unsigned exponent, bool rounded) {
  mpz_t z;
  mpz_init(z);
  mpz_ui_pow_ui(z, base, exponent);
  if (rounded) round53(z);
  std::string s = mpz_text(z);
  mpz_clear(z);
  return s;
}

// Drops the seven characters of ".000000" that mpz_text appended, leaving bare digits that can be
// written into a report or a token.
std::string power_digits(unsigned base, unsigned exponent) {
  std::string s = power_text(base, exponent, false);
  return s.substr(0, s.size() - 7);
}

// ---------------------------------------------------------------------------
// The wide count type.

TEST(WideDouble, PlainValuesPrintAsPrintfDoes) {
  for (double v : {0.0, 1.0, 1500.0, 0.5, 1.0 / 3.0, 1e300, -1.0, 123456789.125}) {
    // "%f" prints 1e300 with 301 digits before the point and 7 characters after it, so 400 is
    // enough for each value in the list.
    char expect[400];
    std::snprintf(expect, sizeof expect, "%f", v);
    EXPECT_EQ(WideDouble::of(v).to_string(), expect) << v;
  }
}

TEST(WideDouble, ProductsArePlainDoubleProductsWhileFinite) {
  // One round multiplies by about 1.29e148, so two rounds end near 1.65e296, still below the
  // double limit of about 1.8e308. A third round would overflow and is_plain() could no longer be
  // expected.
  const double factors[] = {1.5, 2.0, 1.0 / 0.7, 3.0, 1e-3, 1e150};
  double plain = 1.0;
  WideDouble wide = WideDouble::of(1.0);
  for (int round = 0; round < 2; ++round) {
    for (double f : factors) {
      plain *= f;
      wide = wide.times(f);
      ASSERT_TRUE(wide.is_plain());
      // Exact equality is intended: both sides take the same factors in the same order, so even
      // the rounding errors must match at each step. Reordering one side would break this.
      ASSERT_EQ(wide.to_double(), plain);
    }
  }
  EXPECT_EQ(WideDouble::of(-1.0).times(2.0).to_double(), -2.0);
}

// 2^1100 lies beyond the largest double, which is just under 2^1024. Doubling changes the exponent
// and not the significand, so the unrounded power is the right reference.
TEST(WideDouble, DoublingPastTheRangeStaysExact) {
  // 1100 variables that occur nowhere: 1100 factors of 2.
  WideDouble x = WideDouble::of(1.0);
  for (int i = 0; i < 1100; ++i) x = x.times(2.0);
  EXPECT_FALSE(x.is_plain());
  EXPECT_TRUE(x.is_count());
  EXPECT_EQ(x.to_string(), power_text(2, 1100, false));
  // Back into range, it is a plain double again.
  WideDouble back = x;
  // Halving is exact too, so the way back must end at precisely 1.0 and not merely close to it.
  for (int i = 0; i < 1100; ++i) back = back.times(0.5);
  EXPECT_TRUE(back.is_plain());
  EXPECT_EQ(back.to_double(), 1.0);
  // An overflow to infinity would give NaN when multiplied by zero; the wide form must still give
  // a plain zero.
  EXPECT_EQ(x.times(0.0).to_string(), "0.000000");
}

TEST(WideDouble, OverflowingProductRoundsAsADoubleWould) {
  WideDouble p = WideDouble::of(1e300).times(1e300);
  EXPECT_FALSE(p.is_plain());
  mpz_t a;
  // The double nearest 1e300 is itself an integer, though not exactly 10^300. Taking it from the
  // double, squaring it exactly and rounding once gives the correctly rounded product of the two
  // operands, which a power of ten would not.
  mpz_init_set_d(a, 1e300);
  mpz_mul(a, a, a);
  round53(a);
  EXPECT_EQ(p.to_string(), mpz_text(a));
  mpz_clear(a);
  // The value prints in full as a wide number, but no double can hold about 1e600, so the
  // conversion has to report infinity.
  EXPECT_TRUE(std::isinf(p.to_double()));
}

struct ParseCase {
  const char* token;
  std::string expected;
};

TEST(WideDouble, ParseCountTable) {
  // 2^1100 has 332 digits but one significant bit, so it parses without loss. The power of 3 below
  // needs far more than 53 bits, so its expected text is the rounded one.
  const std::string big = power_digits(2, 1100);
  const std::string odd = power_digits(3, 700);  // about 10^334, not a double
  // The longest valid decimal prefix counts: "12abc" gives 12, and an exponent without digits, as
  // in "1e+", is ignored. Text with no such prefix gives 0, hex stops after its leading 0, and
  // 1e-400 underflows to 0. The tokens for big and odd point into those strings, which must
  // outlive the table.
  const ParseCase cases[] = {
      {"1.5e+03", "1500.000000"},
      {"42", "42.000000"},
      {"+7", "7.000000"},
      {"-1", "-1.000000"},
      {".5", "0.500000"},
      {"5.", "5.000000"},
      {"12abc", "12.000000"},
      {"1e", "1.000000"},
      {"1e+", "1.000000"},
      {"2E2x", "200.000000"},
      {"abc", "0.000000"},
      {".", "0.000000"},
      {"0x10", "0.000000"},
      {"inf", "0.000000"},
      {"nan", "0.000000"},
      {"1e-400", "0.000000"},
      {big.c_str(), power_text(2, 1100, false)},
      {odd.c_str(), power_text(3, 700, true)},
  };
  for (const ParseCase& c : cases)
    EXPECT_EQ(parse_count(c.token).to_string(), c.expected) << c.token;

  // Notations of one value beyond the range agree.
  const std::string odd_sci =
      odd.substr(0, 1) + "." + odd.substr(1) + "e" + std::to_string(odd.size() - 1);
  // The 334 digits are written as one digit, a point, 333 digits and e333. Rounding must happen
  // once on the whole value: rounding the digits first and scaling by 10^333 afterwards could give
  // a different last bit.
  EXPECT_EQ(parse_count(odd_sci.c_str()).to_string(), power_text(3, 700, true));
  // A negative number is not a count, even when its magnitude is too large for a double.
  EXPECT_FALSE(parse_count("-1e999").is_count());
  // 10^400 is not exact in 53 bits, since its factor 5^400 alone needs 929, so the reference is
  // rounded.
  EXPECT_EQ(parse_count("1e400").to_string(), power_text(10, 400, true));
}

// ---------------------------------------------------------------------------
// Result-file readers.

struct ReaderCase {
  // The name serves both as the file name in the temporary folder and as the failure message, so
  // it must be unique within the table.
  const char* name;
  std::optional<std::string> content;  // nullopt: no file
  // -1 stands for no count, which keeps it apart from a real count of 0.
  double alone, by_pairtally, relsat;  // retrievesolution, 2, 3
};

TEST(ResultReaders, Table) {
  const std::string end = REPORT_END_LINE;
  // Three rules separate the readers. The first gives up when the word "out" stands before the
  // marker, the second ignores it, and the third looks for "solutions:" with the colon. Words must
  // match exactly, case and punctuation included, so "timeout", "out." and "Solutions" mean
  // nothing. An overlong count is refused and not cut to a shorter number, while an overlong word
  // before the marker is merely skipped.
  const ReaderCase cases[] = {
      {"success", "s SATISFIABLE\nc solutions 42\n" + end, 42, 42, -1},
      {"out_before_marker", "time out\nsolutions 42\n" + end, -1, 42, -1},
      {"out_after_count", "solutions 42\nout\n" + end, 42, 42, -1},
      {"lookalikes", "timeout out. Out Solutions solutions. solutions 8\n" + end, 8, 8, -1},
      {"relsat_marker", "Number of solutions: 99\n" + end, -1, -1, 99},
      {"marker_last", "x solutions", -1, -1, -1},
      {"empty", "", -1, -1, -1},
      {"no_file", std::nullopt, -1, -1, -1},
      {"zero", "solutions 0\n" + end, 0, 0, -1},
      {"leading_zeros", "solutions 007\n" + end, 7, 7, -1},
      {"lines_after_count", "solutions 12\nrelsat: 0.1 seconds\n" + end, 12, 12, -1},
      {"long_token", "solutions " + std::string(MAX_TOKEN + 10, '7') + "\n" + end, -1, -1, -1},
      {"long_word_before", std::string(MAX_TOKEN + 1, 'x') + " solutions 5\n" + end, 5, 5, -1},
      // Only a whole number in plain decimal is a count: no 0 for a word,
      // no fraction of a model, no infinity.
      {"scientific", "solutions\t\n 1.5e+03\n" + end, -1, -1, -1},
      {"word_count", "solutions many\n" + end, -1, -1, -1},
      {"inf", "solutions inf\n" + end, -1, -1, -1},
      {"nan", "solutions nan\n" + end, -1, -1, -1},
      {"half", "solutions 0.5\n" + end, -1, -1, -1},
      {"minus_zero", "solutions -0\n" + end, -1, -1, -1},
      {"plus_sign", "solutions +5\n" + end, -1, -1, -1},
      {"digits_then_letters", "solutions 12abc\n" + end, -1, -1, -1},
      // A report cut anywhere before its last line is no count.
      {"cut_in_count", "solutions 12345", -1, -1, -1},
      {"count_line_only", "solutions 12345\n", -1, -1, -1},
      {"count_not_ending_its_line", "solutions 12 " + end, -1, -1, -1},
      {"cut_in_end_line", "solutions 12\nend of rep", -1, -1, -1},
      {"end_line_without_break", "solutions 12\nend of report", -1, -1, -1},
      {"end_line_not_last", "solutions 12\n" + end + "more\n", -1, -1, -1},
      {"end_line_not_alone", "solutions 12\nsaid " + end, -1, -1, -1},
  };
  TempDir dir;
  for (const ReaderCase& c : cases) {
    const std::string path = dir.file(c.name);
    // Without content no file is created, so the readers meet a path that cannot be opened and
    // must answer -1 instead of ending the run.
    if (c.content) write_file(path, *c.content);
    EXPECT_EQ(retrievesolution(path.c_str()).to_double(), c.alone) << c.name;
    EXPECT_EQ(retrievesolution2(path.c_str()).to_double(), c.by_pairtally) << c.name;
    EXPECT_EQ(retrievesolution3(path.c_str()).to_double(), c.relsat) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The bridge, run from a folder holding stand-in counters.

const char* kCachet =
    "#!/bin/sh\n"
    "echo \"$@\" > cachet_args\n"
    "cp \"$1\" counted_formula\n"
    "if [ -f cachet_report ]; then cat cachet_report; fi\n"
    "if [ -f cachet_status ]; then s=$(cat cachet_status); [ \"$s\" = kill ] && kill -KILL $$; "
    "exit $s; fi\n"
    "exit 0\n";

// A counter whose report is absent leaves no result file at all.
const char* kPairtally =
    "#!/bin/sh\n"
    "echo \"$@\" > pairtally_args\n"
    "cp \"$1\" counted_formula\n"
    "if [ -f cachet_report ]; then cat cachet_report > \"$3\"; else rm -f \"$3\"; fi\n"
    "if [ -f relsat_report ]; then cat relsat_report > \"$4\"; else rm -f \"$4\"; fi\n"
    "if [ -f pairtally_status ]; then s=$(cat pairtally_status); [ \"$s\" = kill ] && kill -KILL "
    "$$; exit $s; fi\n"
    "exit 0\n";

// The last line has no line break on purpose. A copy that appended a unit clause directly would
// run "-2 3 0" and the new literal together; the expected copy in CountsAndCleansUp shows that a
// break is put in between.
const char* kFormula = "p cnf 3 2\n1 2 0\n-2 3 0";

// Each test gets its own folder with a formula and two counter scripts, and runs inside it. The
// scripts record their arguments and the formula they were given, and answer with whatever report
// and status files the test has put there.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    std::snprintf(currentfilestr, sizeof currentfilestr, "%s", dir_.file("current.cnf").c_str());
    std::snprintf(tempfilestr, sizeof tempfilestr, "%s", dir_.file("tempfile.cnf").c_str());
    std::snprintf(tempfilestr2, sizeof tempfilestr2, "%s", dir_.file("tempfile.cnf_02").c_str());
    write_file(currentfilestr, kFormula);
    // Must agree with the clause number in kFormula's header. A copy with one unit clause is
    // expected to say 3, while this global stays at 2.
    numclause2 = 2;
    // Differs from the limit 5 that the tests pass to countexact, so the recorded arguments show
    // which of the two reached the counter.
    exact_time_limit = 7;
    doublecheck = 0;
    install("cachet", kCachet);
    install("pairtally", kPairtally);
    char cwd[4096];
    // The old directory has to be known before the chdir below, or TearDown could not return to
    // it.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    saved_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    // Leaves the folder before dir_ is destroyed, so the process does not stay in a directory that
    // is going away, and later tests start from the original one.
    EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
    doublecheck = 0;
  }
  // The mode is set after writing because the script must be executable to be started as a
  // command.
  void install(const char* name, const char* script) {
    write_file(dir_.file(name), script);
    chmod(dir_.file(name).c_str(), 0755);
  }
  // nullopt and "" differ. With nullopt no report is written: the cachet script prints nothing and
  // the pairtally script deletes that result file. With "" an empty report is delivered.
  void reports(const std::optional<std::string>& cachet, const std::optional<std::string>& relsat) {
    if (cachet) write_file(dir_.file("cachet_report"), *cachet);
    if (relsat) write_file(dir_.file("relsat_report"), *relsat);
  }
  // The working files' and result files' names left in the folder.
  std::vector<std::string> leftovers() const {
    // The prefix covers the formula copy and the result files alike: tempfile.cnf,
    // tempfile.cnf_02, tempfile.cnf_2 and tempfile.cnf_3. The scripts' own records and current.cnf
    // do not match it.
    std::vector<std::string> names;
    DIR* d = opendir(dir_.path().c_str());
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name).rfind("tempfile", 0) == 0) names.push_back(e->d_name);
    }
    closedir(d);
    return names;
  }

  TempDir dir_;
  std::string saved_cwd_;
};

// One call of the bridge: what the counters report, and the exact output and value expected back.
// With doublecheck the value is cachet's count if there is one, otherwise relsat's, otherwise -1;
// the two are printed but not required to agree.
struct CountCase {
  const char* name;
  int doublecheck;
  int literal;  // 0: the whole-formula count
  // False removes both scripts before the call, so the command cannot start. The reports are still
  // written, to show that they are not picked up by another way.
  bool programs;
  std::optional<std::string> cachet, relsat;
  std::string out;
  double value;
};

// WithParamInterface adds the parameter without deriving from Test, so Bridge remains the sole
// fixture base.
class BridgeTable : public Bridge, public ::testing::WithParamInterface<CountCase> {};

TEST_P(BridgeTable, CountsAndCleansUp) {
  const CountCase& c = GetParam();
  // Has to be set here, after SetUp has cleared it.
  doublecheck = c.doublecheck;
  if (!c.programs) {
    ::unlink("cachet");
    ::unlink("pairtally");
  }
  reports(c.cachet, c.relsat);
  testing::internal::CaptureStdout();
  const WideDouble v = c.literal == 0 ? exact_count_formula() : countexact(c.literal, 5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
  EXPECT_EQ(v.to_double(), c.value);
  // Holds for failed counts as well: no formula copy or result file may remain, and the working
  // formula and its clause number must be as before.
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(read_file(currentfilestr), kFormula);
  EXPECT_EQ(numclause2, 2);
  // Without scripts nothing was recorded, so there are no arguments or counted formula to compare.
  if (!c.programs) return;

  const std::string t = tempfilestr;
  std::string args;
  if (c.literal == 0) {
    // Cachet alone takes the formula and "-t" with the limit, as its report comes through standard
    // output. Pairtally takes the limit and then the names of the two result files it writes
    // itself.
    args = c.doublecheck ? std::string(currentfilestr) + " 7 " + t + " " + tempfilestr2
                         : std::string(currentfilestr) + " -t 7";
    EXPECT_EQ(read_file(dir_.file("counted_formula")), kFormula);
  } else {
    // With a unit clause, tempfilestr holds the formula copy, so the results go to names derived
    // from it with "_2" and "_3". In the whole-formula count that name is free and is used for a
    // result.
    args = c.doublecheck ? t + " 5 " + t + "_2 " + t + "_3" : t + " -t 5";
    EXPECT_EQ(read_file(dir_.file("counted_formula")),
              "p cnf 3 3\n1 2 0\n-2 3 0\n" + std::to_string(c.literal) + " 0\n");
  }
  EXPECT_EQ(read_file(dir_.file(c.doublecheck ? "pairtally_args" : "cachet_args")), args + "\n");
}

const char* kCachetOk = "c counting\ns 5 solutions 5\nend of report\n";
// "Solution count" is no marker; the count comes after the word "solutions:".
const char* kRelsatOk = "Solution count\nNumber of solutions: 6\nend of report\n";
// None is the time-out mark.
const char* kLookalikes = "timeout Out out. solutions 5\nend of report\n";
// The same report fails for cachet alone and counts as 5 under pairtally, because the time-out
// word matters to the first reader only.
const char* kCachetTimedOut = "out of time\nsolutions 5\nend of report\n";
const char* kNoMarker = "c nothing here\n";

// The failure rows, from a missing marker to a missing program, share one message and the value
// -1, whereas a reported 0 is a success. The suite prefix keeps names such as pair_both_ok apart
// from those in the next suite.
INSTANTIATE_TEST_SUITE_P(
    Whole, BridgeTable,
    ::testing::Values(CountCase{"cachet_ok",
                                0,
                                0,
                                true,
                                kCachetOk,
                                {},
                                "cachet finds current formula has 5.000000 solutions.\n",
                                5},
                      CountCase{"cachet_out_before_marker",
                                0,
                                0,
                                true,
                                kCachetTimedOut,
                                {},
                                "cachet fails in 7 seconds. continue approx count.\n",
                                -1},
                      CountCase{"cachet_no_marker",
                                0,
                                0,
                                true,
                                kNoMarker,
                                {},
                                "cachet fails in 7 seconds. continue approx count.\n",
                                -1},
                      CountCase{"cachet_empty",
                                0,
                                0,
                                true,
                                "",
                                {},
                                "cachet fails in 7 seconds. continue approx count.\n",
                                -1},
                      CountCase{"cachet_scientific",
                                0,
                                0,
                                true,
                                "solutions 1.5e+03\nend of report\n",
                                {},
                                "cachet fails in 7 seconds. continue approx count.\n",
                                -1},
                      CountCase{"cachet_cut",
                                0,
                                0,
                                true,
                                "c counting\ns 5 solutions 5",
                                {},
                                "cachet fails in 7 seconds. continue approx count.\n",
                                -1},
                      CountCase{"cachet_zero",
                                0,
                                0,
                                true,
                                "solutions 0\nend of report\n",
                                {},
                                "cachet finds current formula has 0.000000 solutions.\n",
                                0},
                      CountCase{"cachet_missing",
                                0,
                                0,
                                false,
                                kCachetOk,
                                {},
                                "cachet fails in 7 seconds. continue approx count.\n",
                                -1},
                      CountCase{"pair_both_ok", 1, 0, true, kCachetOk, kRelsatOk,
                                "cachet finds current formula has 5.000000 solutions.\n"
                                "relsat finds current formula has 6.000000 solutions.\n",
                                5},
                      CountCase{"pair_cachet_fails", 1, 0, true, kNoMarker, kRelsatOk,
                                "cachet fails in 7 seconds. continue approx count.\n"
                                "relsat finds current formula has 6.000000 solutions.\n",
                                6},
                      CountCase{"pair_relsat_fails",
                                1,
                                0,
                                true,
                                kCachetTimedOut,
                                {},
                                "cachet finds current formula has 5.000000 solutions.\n"
                                "relsat fails in 7 seconds. continue approx count.\n",
                                5},
                      CountCase{"pair_both_fail",
                                1,
                                0,
                                true,
                                {},
                                kNoMarker,
                                "cachet fails in 7 seconds. continue approx count.\n"
                                "relsat fails in 7 seconds. continue approx count.\n",
                                -1},
                      CountCase{"pair_missing", 1, 0, false, kCachetOk, kRelsatOk,
                                "cachet fails in 7 seconds. continue approx count.\n"
                                "relsat fails in 7 seconds. continue approx count.\n",
                                -1}),
    [](const auto& test) { return std::string(test.param.name); });

// The literal's sign selects the "pos_exact" or "neg_exact" label, and its clause is appended with
// that sign. A failed count is printed as "time out" whatever the cause, a missing program or a
// cut report included.
INSTANTIATE_TEST_SUITE_P(
    WithUnit, BridgeTable,
    ::testing::Values(
        CountCase{"cachet_pos_ok", 0, 3, true, kCachetOk, {}, "pos_exact by cachet: 5.000000\n", 5},
        CountCase{"cachet_neg_timed_out",
                  0,
                  -3,
                  true,
                  kCachetTimedOut,
                  {},
                  "neg_exact by cachet: time out\n",
                  -1},
        CountCase{"cachet_neg_lookalikes",
                  0,
                  -1,
                  true,
                  kLookalikes,
                  {},
                  "neg_exact by cachet: 5.000000\n",
                  5},
        CountCase{
            "cachet_missing", 0, 2, false, kCachetOk, {}, "pos_exact by cachet: time out\n", -1},
        CountCase{"pair_both_ok", 1, -2, true, kCachetOk, kRelsatOk,
                  "neg_exact by cachet: 5.000000\nneg_exact by relsat: 6.000000\n", 5},
        CountCase{"pair_cachet_fails", 1, 3, true, "", kRelsatOk,
                  "pos_exact by cachet: time out\npos_exact by relsat: 6.000000\n", 6},
        CountCase{"pair_relsat_cut", 1, -1, true, kCachetOk, "Number of solutions: 6\nend",
                  "neg_exact by cachet: 5.000000\nneg_exact by relsat: time out\n", 5},
        CountCase{"pair_relsat_fails", 1, 3, true, kCachetOk, "solutions 6",
                  "pos_exact by cachet: 5.000000\npos_exact by relsat: time out\n", 5},
        CountCase{"pair_both_fail",
                  1,
                  -3,
                  true,
                  {},
                  {},
                  "neg_exact by cachet: time out\nneg_exact by relsat: time out\n",
                  -1},
        CountCase{"pair_missing", 1, 1, false, kCachetOk, kRelsatOk,
                  "pos_exact by cachet: time out\npos_exact by relsat: time out\n", -1}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(Bridge, CountBeyondDoubleRangePrintsInFull) {
  const std::string count = power_digits(3, 700);
  // Both reports carry the same 334 digits, each behind the marker its own reader wants, so both
  // passes of the loop can expect one text.
  reports("s\nsolutions " + count + "\nend of report\n",
          "solutions: " + count + "\nend of report\n");
  for (int dc : {0, 1}) {
    doublecheck = dc;
    testing::internal::CaptureStdout();
    const WideDouble v = exact_count_formula();
    const std::string out = testing::internal::GetCapturedStdout();
    // The digits go through 53-bit rounding on reading, so the printed number has full length but
    // is not the reported integer itself.
    const std::string text = power_text(3, 700, true);
    EXPECT_TRUE(v.is_count());
    EXPECT_EQ(v.to_string(), text);
    std::string expect = "cachet finds current formula has " + text + " solutions.\n";
    if (dc) expect += "relsat finds current formula has " + text + " solutions.\n";
    EXPECT_EQ(out, expect);
  }
}

// A count comes only from a command that ended by itself: cachet with 0,
// pairtally with 0 or 1 (1 says that one counter was stopped or did not
// start; each report is judged by itself then).
TEST_F(Bridge, CountIsTakenOnlyFromACommandThatEndedWell) {
  struct Row {
    int doublecheck;
    const char* status;
    double value;
  };
  // The scripts write their reports before looking at the status, so a complete, readable count of
  // 5 exists in each row. The rows with -1 show that a bad ending overrides it: 3 or a signal for
  // cachet, 2 or a signal for pairtally.
  const Row rows[] = {{0, "0", 5}, {0, "3", -1}, {0, "kill", -1}, {1, "0", 5},
                      {1, "1", 5}, {1, "2", -1}, {1, "kill", -1}};
  reports(kCachetOk, kRelsatOk);
  for (const Row& r : rows) {
    doublecheck = r.doublecheck;
    // Just the script in use gets a status. Both status files are removed at the end of the pass
    // so that a row cannot inherit the previous one's.
    write_file(dir_.file(r.doublecheck ? "pairtally_status" : "cachet_status"), r.status);
    testing::internal::CaptureStdout();
    const double whole = exact_count_formula().to_double();
    const double with_unit = countexact(2, 5).to_double();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(whole, r.value) << r.doublecheck << " " << r.status;
    EXPECT_EQ(with_unit, r.value) << r.doublecheck << " " << r.status;
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    ::unlink(dir_.file("cachet_status").c_str());
    ::unlink(dir_.file("pairtally_status").c_str());
  }
}

// A link planted at a result-file name must neither be followed nor be
// written through: the run stops before the counter starts.
TEST_F(Bridge, PlantedLinkAtResultFileIsRefused) {
  const std::string victim = dir_.file("victim");
  write_file(victim, "keep me");
  reports(kCachetOk, kRelsatOk);
  struct Plant {
    int doublecheck;
    int literal;
    std::string link;
  };
  const std::string t = tempfilestr;
  // The first four rows cover a result name in each mode: cachet alone and pairtally's second
  // file, for the whole formula and with a unit clause. The last row puts the link at the name of
  // the formula copy instead.
  const Plant plants[] = {
      {0, 0, t}, {1, 0, tempfilestr2}, {0, 2, t + "_2"}, {1, -2, t + "_3"}, {0, 2, t}};
  for (const Plant& p : plants) {
    ASSERT_EQ(::symlink(victim.c_str(), p.link.c_str()), 0);
    doublecheck = p.doublecheck;
    // The refusal ends the whole process, so the call runs in a child and is judged by its exit
    // status and its output.
    RunResult r = run_in_child([&] {
      if (p.literal == 0)
        exact_count_formula();
      else
        countexact(p.literal, 5);
    });
    EXPECT_EQ(r.status, 255) << p.link;
    EXPECT_EQ(r.out, "") << p.link;
    EXPECT_EQ(r.err, "Bad open file\n") << p.link;
    // The scripts copy the formula when they run, so the absence of that copy proves that no
    // counter was started.
    EXPECT_FALSE(file_exists(dir_.file("counted_formula"))) << p.link;
    ::unlink(p.link.c_str());
    ::unlink(tempfilestr);
  }
  // Checked once after the loop, since a write through a link in any of the rows would have left
  // its mark here.
  EXPECT_EQ(read_file(victim), "keep me");
}

TEST_F(Bridge, CopyFailuresEndTheRun) {
  struct Fail {
    std::optional<std::string> formula;
    const char* err;
  };
  // The first row has no working formula at all; the second has one with a comment and a blank
  // line ahead of its header. Each has its own message, so the two failures can be told apart.
  const Fail fails[] = {{std::nullopt, "Bad open file\n"},
                        {"c\n\np cnf 1 1\n1 0\n", "Bad input file\n"}};
  for (const Fail& f : fails) {
    if (f.formula)
      write_file(currentfilestr, *f.formula);
    else
      ::unlink(currentfilestr);
    RunResult r = run_in_child([] { countexact(1, 5); });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, f.err);
    // The script records its arguments first, so a missing record means that the run ended while
    // copying, before the command.
    EXPECT_FALSE(file_exists(dir_.file("cachet_args")));
  }
}

}  // namespace
