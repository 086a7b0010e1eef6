// Start-up of the real program: the banner, the working formula file that
// intake leaves in /tmp, and the orderly ends on bad or absurd input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support.h"

namespace {

// Every test here uses its own start-up seed, so their working files differ.
struct ClockRun {
  unsigned start_seed;
  RunResult result;
  std::string working_file() const { return "/tmp/currentfile1.cnf_" + std::to_string(start_seed); }
};

ClockRun run_with_clock(unsigned start_seed, const std::string& input,
                        const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {build_path("morvane")};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.input = input;
  o.env = fixed_clock_env(start_seed);
  return {start_seed, run_program(argv, o)};
}

const std::string kEchoTail =
    "with unit propogation\n-cutoff 10000\n-tries 1000\n-samples 1000\n-sa 50 10\n"
    "-noise 50 100\n-dont_care_fract 0\n-exact_count 50\n-exact_time_limit 100\n"
    "no verify \nno inclnonsoln \nno doublecheck \nno early sa\n-pickuneven\n"
    "__________________________________________________";

TEST(Startup, SeedFromTheClockNamesTheWorkingFile) {
  ClockRun r = run_with_clock(127999999, "p cnf 0 0\n");
  EXPECT_EQ(r.result.out, "morvane version 1.0\ncommand line:  " + build_path("morvane") +
                              "\n\n-seed 127999999\n" + kEchoTail + "total estimate: 1.000000\n");
  EXPECT_EQ(r.result.status, 1);
  EXPECT_EQ(read_file(r.working_file()), "p cnf 0 0\n");
  unlink(r.working_file().c_str());
}

TEST(Startup, SeedOptionChangesTheStreamNotTheFileNames) {
  ClockRun r = run_with_clock(815, "c comment\np cnf  0\t0x0", {"-seed", "99"});
  EXPECT_NE(r.result.out.find("\n-seed 99\n"), std::string::npos);
  EXPECT_EQ(read_file(r.working_file()), "p cnf 0 0");
  unlink(r.working_file().c_str());
}

TEST(Startup, WorkingFileHoldsTheInputAfterItsHeader) {
  // With no variable declared no iteration touches the file afterwards, so
  // it is exactly what intake wrote: the body byte for byte.
  // The text after the declared clauses (none here) is never read.
  ClockRun r = run_with_clock(4101, "c first comment\nc second\np cnf 0 0\n1 -2 0\n2 3 0\n%\n");
  EXPECT_EQ(r.result.status, 1);
  EXPECT_EQ(read_file(r.working_file()), "p cnf 0 0\n1 -2 0\n2 3 0\n%\n");
  unlink(r.working_file().c_str());
}

// With no variable declared no iteration runs. The clauses can only be
// empty ones then: with any of them the formula has no model, which ends
// the run as an emptied clause does, in verify mode too.
TEST(Startup, NoVariableRunsNoIteration) {
  const std::string separator = "__________________________________________________";
  const std::string estimate_1 = separator + "total estimate: 1.000000\n";
  const std::string verified_1 = separator +
                                 "exact product: 1.000000\n#correct majority choice: 0\n"
                                 "#incorrect majority choice: 0\n#determined: 0\n"
                                 "#unit propagation: 0\ntotal estimate: 1.000000\n";
  const std::string no_model = separator + "contradiction found\n";
  struct Case {
    const char* input;
    std::vector<std::string> args;
    std::string tail;
  };
  const Case cases[] = {
      {"p cnf 0 0\n", {}, estimate_1},
      {"p cnf 0 0\n", {"-verify"}, verified_1},
      {"p cnf 0 1\n0\n", {"-seed", "1"}, no_model},
      {"p cnf 0 1\n0\n", {"-verify"}, no_model},
      {"p cnf 0 2\n0\n0\n", {}, no_model},
      {"p cnf 0 1\n0\nc after\n", {"-exact_count", "0"}, no_model},
  };
  for (const Case& c : cases) {
    ClockRun r = run_with_clock(4102, c.input, c.args);
    EXPECT_EQ(r.result.status, 1) << c.input;
    ASSERT_GE(r.result.out.size(), c.tail.size()) << c.input;
    EXPECT_EQ(r.result.out.substr(r.result.out.size() - c.tail.size()), c.tail) << c.input;
    EXPECT_EQ(r.result.out.find("iteration"), std::string::npos);
    unlink(r.working_file().c_str());
  }
}

// A variable count far above the clause store's limit is refused at intake,
// before the driver sizes its arrays from it (the other headers that
// describe no formula are in the malformed corpus).
TEST(Startup, AbsurdVariableCountStopsInOrder) {
  ClockRun r = run_with_clock(4103, "p cnf 2147483647 0\n");
  EXPECT_EQ(r.result.status, 255);
  EXPECT_EQ(r.result.err, "ERROR - too many atoms\n");
  const std::string underscores = "__________________________________________________";
  ASSERT_GE(r.result.out.size(), underscores.size());
  EXPECT_EQ(r.result.out.substr(r.result.out.size() - underscores.size()), underscores);
  unlink(r.working_file().c_str());
}

TEST(Startup, BadInputEndsAfterTheEcho) {
  for (const char* input :
       {"", "c only comments\n", " p cnf 1 1\n1 0\n", "\np cnf 1 1\n", "p cnf x 1\n"}) {
    ClockRun r = run_with_clock(4104, input);
    EXPECT_EQ(r.result.status, 255) << input;
    EXPECT_EQ(r.result.err, "Bad input file\n") << input;
    const std::string underscores = "__________________________________________________";
    EXPECT_EQ(r.result.out.substr(r.result.out.size() - underscores.size()), underscores);
    unlink(r.working_file().c_str());
  }
}

// A file-size limit below the formula's size is a write that fails, as on a
// full disk, not a silent death by SIGXFSZ.
TEST(Startup, FileSizeLimitBelowTheFormulaIsABadOpenFile) {
  std::string formula = "p cnf 3 400\n";
  for (int i = 0; i < 400; ++i) formula += "1 -2 3 0\n";
  RunOptions o;
  o.input = formula;
  o.env = fixed_clock_env(4106);
  const RunResult r =
      run_program({"/bin/sh", "-c", "ulimit -f 1; exec '" + build_path("morvane") + "'"}, o);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Bad open file\n");
  unlink("/tmp/currentfile1.cnf_4106");
}

TEST(Startup, PlantedLinkAtTheWorkingFileIsRefused) {
  TempDir dir;
  const std::string victim = dir.file("victim");
  write_file(victim, "keep me");
  const std::string name = "/tmp/currentfile1.cnf_4105";
  unlink(name.c_str());
  ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
  ClockRun r = run_with_clock(4105, "p cnf 1 1\n1 0\n");
  EXPECT_EQ(r.result.status, 255);
  EXPECT_EQ(r.result.err, "Bad open file\n");
  EXPECT_EQ(read_file(victim), "keep me");
  unlink(name.c_str());
}

}  // namespace
