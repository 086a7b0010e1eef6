// Option values, the parser's group rules and the settings echo, seen the
// way a user sees them: through the real program's output and status.
#include "options/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

// Both signed converters must accept and refuse the same texts. A base prefix is honoured, so
// "010" is 8 and "0x10" is 16, and reading stops at the first character that is no digit of that
// base: "08" gives 0 because 8 is not octal, "12.5" gives 12.
TEST(Conversions, FollowScanfRules) {
  // i64 is what convert_lli must return, nullopt where the text holds no number; what convert_i
  // must return is derived from it in the loop.
  struct Case {
    const char* text;
    std::optional<std::int64_t> i64;
  } cases[] = {
      {"25", 25},
      {"  25", 25},
      {"\t-7", -7},
      {"+3", 3},
      {"010", 8},
      {"0x10", 16},
      {"0X1f", 31},
      {"-0x10", -16},
      {"25abc", 25},
      {"12.5", 12},
      {"08", 0},
      {"0x", 0},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"-", std::nullopt},
      {" +", std::nullopt},
      {"x1", std::nullopt},
      {"99999999999", 99999999999},  // beyond 32 bits: fine for "%lli"
      {"99999999999999999999", INT64_MAX},
      {"-99999999999999999999", INT64_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(convert_lli(c.text), c.i64) << c.text;
    std::optional<int> i = convert_i(c.text);
    EXPECT_EQ(i.has_value(), c.i64.has_value()) << c.text;
    // Values beyond 32 bits, such as 99999999999, are compared for presence only here; what
    // convert_i makes of them is checked after the loop.
    if (i && *c.i64 >= INT32_MIN && *c.i64 <= INT32_MAX) {
      EXPECT_EQ(*i, *c.i64) << c.text;
    }
  }
  // "%i" values outside the int range saturate at its ends.
  EXPECT_EQ(convert_i("99999999999"), INT32_MAX);
  EXPECT_EQ(convert_i("-99999999999"), INT32_MIN);
  // "%u" is decimal only; a minus sign wraps modulo 2^32.
  EXPECT_EQ(convert_u("17"), 17u);
  EXPECT_EQ(convert_u("010"), 10u);
  // Reading stops at the x, so only the leading 0 counts.
  EXPECT_EQ(convert_u("0x10"), 0u);
  EXPECT_EQ(convert_u("-1"), 4294967295u);
  // 4294967296 - 5 = 4294967291.
  EXPECT_EQ(convert_u("-5"), 4294967291u);
  // Too large a value saturates rather than wraps: modulo 2^32 it would be 1215752191.
  EXPECT_EQ(convert_u("99999999999"), 4294967295u);
  EXPECT_EQ(convert_u("seven"), std::nullopt);
}

// No variables and no clauses: the one empty assignment is the only model, hence the "total
// estimate: 1.000000" expected of runs on it.
const std::string kFormula = "p cnf 0 0\n";

// The seed is given as N because the runs compared with this text pass through mask_seed first.
std::string echo(const std::vector<std::string>& lines) { return expected_echo("N", lines); }

// The tests below address these lines by position: 0 is unit propagation, 1 to 8 are the options
// with numbers, 9 to 12 the plain flags, and the last is the branching rule. Reordering the echo
// means changing those indices too.
const std::vector<std::string>& kDefaults = kDefaultEcho;

// Takes the lines by value, so the shared defaults stay as they are and calls can be nested to
// change several lines. The index must be that of an existing line.
std::vector<std::string> with(std::vector<std::string> lines, size_t index, const std::string& l) {
  lines[index] = l;
  return lines;
}

std::string banner(const std::vector<std::string>& args) { return expected_banner(args); }

// args are the words after the program name, which is put in front here.
RunResult run(const std::vector<std::string>& args, const std::string& input = kFormula) {
  std::vector<std::string> argv = {build_path("morvane")};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.input = input;
  return run_program(argv, o);
}

// lines is the whole expected echo, not just the lines that differ from the defaults.
struct EchoCase {
  std::vector<std::string> args;
  std::vector<std::string> lines;
};

TEST(SettingsEcho, ShowsTheSettingsInForce) {
  const std::vector<std::string>& d = kDefaults;
  std::vector<std::string> last_pick = d;
  last_pick.back() = "-pickeven";
  // Copied from last_pick, so both settings show. This is the echo for -pickeven followed by
  // -nounitprop; in the opposite order -pickeven puts unit propagation back on, and last_pick is
  // expected.
  std::vector<std::string> nounit_pickeven = last_pick;
  nounit_pickeven[0] = "-nounitprop";
  std::vector<std::string> imbalanced = d;
  // -imbalance also selects the random branching rule and adds a line of its own, so this echo is
  // one line longer than the others.
  imbalanced.back() = "-pickrand";
  imbalanced.push_back("-imbalance 10");
  std::vector<std::string> flags = d;
  flags[9] = "-verify";
  flags[10] = "-inclnonsoln";
  flags[11] = "-doublecheck";
  flags[12] = "-early_sa";
  std::vector<std::string> natural = d;
  natural.back() = "-picknatural";

  // Some options touch more than their own line: -tries and -restart also set the samples, while
  // -samples leaves the tries alone. The second number of -noise is optional, so in "-noise 20
  // -tries 5" it falls back to 100 and -tries is read as the next option.
  const EchoCase cases[] = {
      {{}, d},
      {{"-cutoff", "12abc"}, with(d, 1, "-cutoff 12")},
      {{"-cutoff", "99999999999"}, with(d, 1, "-cutoff 99999999999")},
      {{"-cutoff", "0x10"}, with(d, 1, "-cutoff 16")},
      {{"-tries", "5"}, with(with(d, 2, "-tries 5"), 3, "-samples 5")},
      {{"-restart", "7", "-tries", "9"}, with(with(d, 2, "-tries 9"), 3, "-samples 9")},
      {{"-tries", "9", "-restart", "7"}, with(with(d, 2, "-tries 7"), 3, "-samples 7")},
      {{"-samples", "5000"}, with(d, 3, "-samples 5000")},
      {{"-sa", "30", "010"}, with(d, 4, "-sa 30 8")},
      {{"-noise", "20", "-tries", "5"},
       with(with(with(d, 2, "-tries 5"), 3, "-samples 5"), 5, "-noise 20 100")},
      {{"-noise", "20", "30"}, with(d, 5, "-noise 20 30")},
      {{"-noise", "20", "0x10"}, with(d, 5, "-noise 20 16")},
      {{"-dont_care_fract", "20"}, with(d, 6, "-dont_care_fract 20")},
      {{"-exact_count", "-10"}, with(d, 7, "-exact_count -10")},
      {{"-exact_time_limit", "3"}, with(d, 8, "-exact_time_limit 3")},
      {{"-verify", "-inclnonsoln", "-doublecheck", "-early_sa"}, flags},
      {{"-nounitprop"}, with(d, 0, "-nounitprop")},
      {{"-nounitprop", "-pickeven"}, last_pick},
      {{"-pickeven", "-nounitprop"}, nounit_pickeven},
      {{"-imbalance", "10"}, imbalanced},
      {{"-pickrand", "-picknatural"}, natural},
  };
  for (const EchoCase& c : cases) {
    RunResult r = run(c.args);
    // -verify adds a report between the echo and the estimate; with nothing to branch on, its
    // product is 1 and its tallies are 0.
    bool verify = std::find(c.args.begin(), c.args.end(), "-verify") != c.args.end();
    std::string report = verify ? "exact product: 1.000000\n#correct majority choice: 0\n"
                                  "#incorrect majority choice: 0\n#determined: 0\n"
                                  "#unit propagation: 0\n"
                                : "";
    // These runs give no -seed, so the seed varies with the clock and has to be masked before the
    // whole output can be compared.
    EXPECT_EQ(mask_seed(r.out),
              banner(c.args) + echo(c.lines) + report + "total estimate: 1.000000\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
  }
}

TEST(SettingsEcho, SeedValues) {
  // The text is read as by convert_u: -1 wraps to 4294967295 and "12x" stops at the x.
  for (auto [arg, shown] : {std::pair{"7", "7"}, {"-1", "4294967295"}, {"12x", "12"}}) {
    RunResult r = run({"-seed", arg});
    // The blank line in front pins the seed to the top of the echo, and the newline behind it
    // keeps "12" from matching a longer number.
    EXPECT_NE(r.out.find("\n\n-seed " + std::string(shown) + "\n"), std::string::npos) << arg;
    EXPECT_EQ(r.status, 1);
  }
  // Without the option the seed comes from the clock and stays below 128 million.
  RunResult r = run({});
  size_t p = r.out.find("\n-seed ");
  ASSERT_NE(p, std::string::npos);
  // The 7 skips the newline, "-seed" and the space; stoul then stops at the end of the line.
  EXPECT_LT(std::stoul(r.out.substr(p + 7)), 128000000ul);
}

// Compared byte for byte with the program's error output, so the two texts have to change
// together.
const char* const kUsage =
    "  -seed N\n"
    "  -cutoff N\n"
    "  -tries N number of tries taken at each step\n"
    "  -samples N number of samples (successful tries) taken at each step\n"
    "  -sa SA_RATIO TEMPERATURE quelstep with SA_RATIO percent SA\n"
    "               moves added at temp TEMPERAURE/100. (default: -sa 50 10)\n"
    "  -noise N or -noise N M (default M = 100)\n"
    "  -dont_care_fract N   consider variables that are positive in \n"
    "               (50-N)% to (50+N)% samples to be dont_cares,\n"
    "               and set the multiplier to be 2. (default N = 0)\n"
    "  -exact_count N   start exact count from the Nth iteration (default N = 50)\n"
    "                       to disable exact count, use -exact_count 0\n"
    "                       to start exact count when N variables remain, use -exact_count -N\n"
    "  -exact_time_limit N  try exact count for N seconds in each iteration (defualt N = 100)\n"
    "  -verify  use cachet to veify the accuracy of multipliers\n"
    "  -doublecheck  use both cachet and relsat to count the sulutions exactly\n"
    "  -inclnonsoln  include non-solution states in sampling counts\n"
    "  -early_sa  use mixed simulated annealing moves from the start of search\n"
    "  -nounitprop do not use unitpropagation\n"
    "  -pickuneven  branch on the most unevenly sampled variable (default)\n"
    "  -pickeven  branch on the most evenly sampled variable\n"
    "  -pickrand  branch on a random variable\n"
    "  -picknatural  branch on the lowest numbered variable\n"
    "  -imbalance N  choose pickrandom, and assert a literal only if (50+N)% \n"
    "               of the sample agree with the assertion (default: N = 0)\n"
    "        if more than one of the above 6 options selected, only the last one is effective\n";

// A value that is no number is named itself; if the words run out, the last one present is named,
// so "-sa 30" reports 30. An option's value is taken whatever it looks like: in "-cutoff -seed"
// the word -seed is the bad value. The optional second number of -noise differs: "words" is left
// to be read as an option and brings the usage text, while 0 and -5 are numbers and are refused as
// such.
TEST(BadArguments, EndBeforeTheEchoWithStatus255) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-seed"}, "Bad argument -seed\n"},
      {{"-tries", "5", "-seed"}, "Bad argument -seed\n"},
      {{"-sa", "30"}, "Bad argument 30\n"},
      {{"-sa"}, "Bad argument -sa\n"},
      {{"-sa", "x", "5"}, "Bad argument x\n"},
      {{"-sa", "5", "x"}, "Bad argument x\n"},
      {{"-cutoff", "-seed"}, "Bad argument -seed\n"},
      {{"-tries", ""}, "Bad argument \n"},
      {{"-noise"}, "Bad argument -noise\n"},
      {{"-noise", "-"}, "Bad argument -\n"},
      {{"-noise", "20", "0"}, "Bad argument 0\n"},
      {{"-noise", "20", "-5"}, "Bad argument -5\n"},
      {{"-imbalance", "ten"}, "Bad argument ten\n"},
      {{"-seed", "x"}, "Bad argument x\n"},
      {{"-Seed", "7"}, kUsage},
      {{"--seed", "7"}, kUsage},
      {{"-seed=7"}, kUsage},
      {{"-see", "7"}, kUsage},
      {{"-seed", "7", "8"}, kUsage},
      {{"-noise", "20", "words"}, kUsage},
      {{""}, kUsage},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args);
    // The banner repeats the arguments, bad ones included, and must be the whole output: no
    // settings line may follow it.
    EXPECT_EQ(r.out, banner(c.args));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 255);
  }
}

}  // namespace
