// Whole logs of the real program against logs recorded with a build known
// to be right (tests/record_logs.py), one case per line of
// fixtures/logs/cases.tsv. A change to the sampler's speed must leave every
// byte of every log as it was: a move that draws one value more or less, a
// clause repaired from another place of the unsatisfied set, or a block of
// precomputed draws mended wrongly at its edge shows as a changed tally, a
// changed choice of variable, or a stream left at another place for the
// branching rule's own draws.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

struct LogCase {
  std::string name;
  int status;
  std::string formula;
  std::vector<std::string> args;
};

std::vector<LogCase> read_cases() {
  std::vector<LogCase> cases;
  std::ifstream table(fixture_path("logs/cases.tsv"));
  std::string line;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    LogCase c;
    std::string status, args;
    std::getline(fields, c.name, '\t');
    std::getline(fields, status, '\t');
    std::getline(fields, c.formula, '\t');
    std::getline(fields, args);
    c.status = std::stoi(status);
    std::istringstream words(args);
    for (std::string w; words >> w;) c.args.push_back(w);
    cases.push_back(c);
  }
  return cases;
}

// The first line where two logs part, for a message that can be read.
std::string first_difference(const std::string& want, const std::string& got) {
  std::istringstream a(want), b(got);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool more_a = static_cast<bool>(std::getline(a, la));
    const bool more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) return "the logs differ only in their last line break";
    if (!more_a || !more_b || la != lb) {
      return "line " + std::to_string(line) + ": recorded \"" + (more_a ? la : "<end>") +
             "\", now \"" + (more_b ? lb : "<end>") + "\"";
    }
  }
}

// gtest prints a case by its name rather than its bytes.
void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class WholeLog : public testing::TestWithParam<LogCase> {};

TEST_P(WholeLog, SameAsRecorded) {
  const LogCase& c = GetParam();
  const std::string want = read_file(fixture_path("logs/" + c.name + ".log"));
  ASSERT_FALSE(want.empty()) << "no recorded log for " << c.name;

  // The program names its working files after the start-up seed; a seed of
  // this process's own keeps them apart from those of other runs.
  const unsigned start_seed = 50000000u + static_cast<unsigned>(getpid() % 70000) * 1000u;
  std::vector<std::string> argv = {"./morvane"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  RunOptions o;
  o.input = read_file(fixture_path("logs/" + c.formula));
  o.cwd = MORVANE_BUILD_DIR;
  o.env = fixed_clock_env(start_seed);
  const RunResult r = run_program(argv, o);
  const std::string base = "/tmp/currentfile1.cnf_" + std::to_string(start_seed);
  const std::string temp = "/tmp/tempfile1.cnf_" + std::to_string(start_seed);
  for (const std::string& f : {base, temp, temp + "_02", temp + "_2", temp + "_3"})
    std::remove(f.c_str());

  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, "");
  if (r.out != want) {
    // Kept for a diff against the recorded log.
    const std::string kept = build_path("log_test_" + c.name + ".log");
    write_file(kept, r.out);
    ADD_FAILURE() << c.name << ": " << first_difference(want, r.out) << "; whole log in " << kept;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WholeLog, testing::ValuesIn(read_cases()),
                         [](const testing::TestParamInfo<LogCase>& test) {
                           return test.param.name;
                         });

}  // namespace
