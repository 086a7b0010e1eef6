// Runs that start on the same seed: the working file names belong to one
// live run at a time, the other stops cleanly before it touches them, and a
// file left by a run that has ended is used again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "driver/driver.h"
#include "formula/formula.h"
#include "sampler/sampler.h"
#include "tests/support.h"

namespace {

// Seeds of this test process alone: suites of several checkouts run on one
// machine at once, and a seed that another suite's run holds is refused,
// which is the point here but no fault of the test.
unsigned own_seed(unsigned k) {
  return 97000000 + static_cast<unsigned>(getpid()) % 100000 * 10 + k;
}

std::string working_file(unsigned start_seed) {
  return "/tmp/currentfile1.cnf_" + std::to_string(start_seed);
}

void remove_files(unsigned start_seed) {
  const std::string n = std::to_string(start_seed);
  for (const std::string& f :
       {"/tmp/currentfile1.cnf_" + n, "/tmp/tempfile1.cnf_" + n, "/tmp/tempfile1.cnf_" + n + "_02",
        "/tmp/tempfile1.cnf_" + n + "_2", "/tmp/tempfile1.cnf_" + n + "_3"})
    unlink(f.c_str());
}

RunResult run_on_seed(unsigned start_seed, const std::string& input) {
  RunOptions o;
  o.input = input;
  o.env = fixed_clock_env(start_seed);
  o.cwd = build_path("");
  return run_program({build_path("morvane")}, o);
}

const std::string kFormula = read_file(MORVANE_SOURCE_DIR "/examples/small.cnf");

// The first run holds the names while it waits for its formula; the second,
// on the same seed, finds every fresh reading of the clock giving the same
// names and stops before its banner. The first then ends exactly as a run
// alone does, on a working file left by an earlier run.
TEST(SharedSeed, SecondLiveRunStopsCleanlyFirstFinishesAlone) {
  const unsigned s = own_seed(1);
  remove_files(s);
  const RunResult alone = run_on_seed(s, kFormula);
  ASSERT_EQ(alone.status, 1);
  ASSERT_TRUE(file_exists(working_file(s)));  // left behind, no holder now

  RunOptions o;
  o.env = fixed_clock_env(s);
  o.cwd = build_path("");
  Started first({build_path("morvane")}, o);
  ASSERT_TRUE(first.wait_until_locked(working_file(s)));

  const RunResult second = run_on_seed(s, kFormula);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "Bad open file\n");
  EXPECT_EQ(second.status, 255);

  first.write_input(kFormula);
  const RunResult r = first.wait();
  EXPECT_EQ(r.out, alone.out);
  EXPECT_EQ(r.err, alone.err);
  EXPECT_EQ(r.status, 1);
  remove_files(s);
}

// The claim goes with the working formula file to every file renamed into
// its place, so that a rewrite never leaves the names free.
TEST(SharedSeed, NamesStayHeldAcrossRewrites) {
  const unsigned s = own_seed(2);
  remove_files(s);
  const RunResult child = run_in_child([&] {
    if (!claim_file_names(s)) std::_Exit(3);
    write_file(currentfilestr, "p cnf 3 2\n1 2 0\n-1 3 0\n");
    numatom2 = 3;
    numclause2 = 2;
    updatefile(2, 1);
    updatefile_nu(-1);
    const RunResult other = run_on_seed(s, kFormula);
    std::printf("%d %s", other.status, other.err.c_str());
  });
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.out, "255 Bad open file\n");
  // Once the holder has ended, the names are free again.
  EXPECT_EQ(run_on_seed(s, "p cnf 0 0\n").status, 1);
  remove_files(s);
}

// Another user's file, or a link, at one of the derived names would stop a
// rewrite halfway; a seed with such a name is passed over like a held one.
TEST(SharedSeed, SeedWithAForeignScratchNameIsNotTaken) {
  const unsigned s = own_seed(3);
  remove_files(s);
  const std::string scratch = "/tmp/tempfile1.cnf_" + std::to_string(s) + "_2";
  ASSERT_EQ(symlink("/nonexistent/target", scratch.c_str()), 0);
  const RunResult r = run_on_seed(s, kFormula);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Bad open file\n");
  EXPECT_EQ(r.status, 255);
  remove_files(s);
}

// The tallies have numatom2 + 1 entries; a formula file that declares more
// variables than that is refused instead of tallied past their end.
TEST(SharedSeed, SamplerNeverTalliesPastTheTallies) {
  TempDir dir;
  const std::string path = dir.file("wide.cnf");
  write_file(path, "p cnf 6 1\n1 2 3 4 5 6 0\n");
  const RunResult r = run_in_child([&] {
    static int pos[4], neg[4];
    pos_array = pos;
    neg_array = neg;
    tally_slots = 4;
    sample(path.c_str());
  });
  EXPECT_EQ(r.err, "Bad input file\n");
  EXPECT_EQ(r.status, 255);
}

}  // namespace
