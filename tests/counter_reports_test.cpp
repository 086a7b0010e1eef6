// The real morvane with counters that misbehave: a stand-in ./cachet (or
// ./pairtally) in morvane's working directory misbehaves at its first call
// and hands every later call to the real program of the build folder. A
// count is taken only from a complete report of a counter that ended well;
// anything else is the usual failure line, and the run goes on exactly as
// after a plain failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support.h"

namespace {

const std::vector<std::string> kOptions = {
    "-exact_count", "1", "-exact_time_limit", "1", "-seed", "1", "-tries", "20"};

// Installs `name` in `dir`: `first` at the first call, the real program
// after it. `$B` is the build folder.
void stand_in(const TempDir& dir, const std::string& name, const std::string& first) {
  const std::string path = dir.file(name);
  write_file(path, "#!/bin/sh\nB='" + build_path("") + "'\n" +
                       "if [ ! -f first_done ]; then\n  : > first_done\n  " + first + "\nfi\n" +
                       "exec \"$B/" + name + "\" \"$@\"\n");
  chmod(path.c_str(), 0755);
}

RunResult run_in(const TempDir& dir, const std::string& formula,
                 const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {build_path("morvane")};
  argv.insert(argv.end(), kOptions.begin(), kOptions.end());
  argv.insert(argv.end(), extra.begin(), extra.end());
  RunOptions o;
  o.input = formula;
  o.cwd = dir.path();
  return run_program(argv, o);
}

// The first count fails plainly; the second (iteration 3) counts 256.
const std::string kTen = read_file(fixture_path("one_unit_of_ten.cnf"));

RunResult plain_failure_run(const std::string& formula, const std::vector<std::string>& extra = {},
                            const std::string& program = "cachet") {
  TempDir dir;
  stand_in(dir, program, "exit 1");
  return run_in(dir, formula, extra);
}

std::string report(const std::string& count) {
  return "printf 'exact model count: solutions " + count + "\\nend of report\\n'";
}

TEST(CounterReports, OnlyAWholeReportOfACounterThatEndedWellCounts) {
  const RunResult failed = plain_failure_run(kTen);
  ASSERT_NE(failed.out.find("invoking exact count\ncachet fails in 1 seconds. continue approx "
                            "count.\nvariable 1 irrelevant"),
            std::string::npos)
      << failed.out;
  ASSERT_NE(failed.out.find("total estimate: 512.000000\n"), std::string::npos) << failed.out;
  ASSERT_EQ(failed.status, 1);

  struct Row {
    const char* name;
    std::string first;  // what the first call does
  } rows[] = {
      {"inf", report("inf") + "; exit 0"},
      {"nan", report("nan") + "; exit 0"},
      {"half", report("0.5") + "; exit 0"},
      {"minus_zero", report("-0") + "; exit 0"},
      {"digits_then_letters", report("12abc") + "; exit 0"},
      {"cut_in_the_count", "printf 'exact model count: solutions 1234'; exit 0"},
      {"no_last_line", "printf 'exact model count: solutions 12\\n'; exit 0"},
      {"crash_after_part_of_the_number", "printf 'exact model count: solutions 12'; kill -SEGV $$"},
      {"whole_report_then_failure_status", report("12") + "; exit 3"},
      {"whole_report_then_killed", report("12") + "; kill -KILL $$"},
  };
  for (const Row& r : rows) {
    TempDir dir;
    stand_in(dir, "cachet", r.first);
    const RunResult got = run_in(dir, kTen);
    EXPECT_EQ(got.out, failed.out) << r.name;
    EXPECT_EQ(got.status, 1) << r.name;
  }

  // The same stand-in with a sound report: its count ends the run.
  TempDir dir;
  stand_in(dir, "cachet", report("12") + "; exit 0");
  const RunResult counted = run_in(dir, kTen);
  EXPECT_NE(counted.out.find("invoking exact count\ncachet finds current formula has 12.000000 "
                             "solutions.\ntotal estimate: 12.000000\n"),
            std::string::npos)
      << counted.out;
}

// The real cachet under a file-size limit below its report: the report is
// cut and the counter stopped, which is a failure, not the digits so far.
TEST(CounterReports, ReportCutByAFileSizeLimitIsAFailure) {
  // 2^1999 models at the first count: a report of more than 600 digits.
  const std::string wide = "p cnf 2000 0\n";
  const RunResult failed = plain_failure_run(wide);
  ASSERT_NE(failed.out.find("cachet fails in 1 seconds."), std::string::npos);
  TempDir dir;
  stand_in(dir, "cachet", "ulimit -f 1; exec \"$B/cachet\" \"$@\"");
  const RunResult got = run_in(dir, wide);
  EXPECT_EQ(got.out, failed.out);
  EXPECT_EQ(got.status, 1);
}

// A counter that ignores its time limit is ended, with everything it
// started, five seconds after the limit; the run goes on as after a failure.
TEST(CounterReports, CounterThatDoesNotStopIsEnded) {
  struct Row {
    const char* program;
    std::vector<std::string> extra;
  } rows[] = {{"cachet", {}}, {"pairtally", {"-doublecheck"}}};
  for (const Row& r : rows) {
    const RunResult failed = plain_failure_run(kTen, r.extra, r.program);
    TempDir dir;
    // A child of its own as well, which must go with it.
    stand_in(dir, r.program, "cut -d' ' -f5 /proc/$$/stat > group; sleep 1000 & exec sleep 1000");
    const RunResult got = run_in(dir, kTen, r.extra);
    EXPECT_EQ(got.out, failed.out) << r.program;
    EXPECT_EQ(got.err, std::string("morvane: ./") + r.program +
                           " ran past its time limit of 1 seconds; stopped\n");
    EXPECT_EQ(got.status, 1);
    const int group = std::stoi(read_file(dir.file("group")));
    EXPECT_FALSE(group_alive(group)) << r.program;
  }
}

// With -doublecheck, pairtally ends a counter that overruns by itself and
// keeps the other's report; morvane gives it the time to do so.
TEST(CounterReports, PairtallyKeepsTheCountOfTheCounterThatEnded) {
  TempDir dir;
  for (const char* program : {"pairtally", "relsat"}) {
    ASSERT_EQ(std::system(("cp '" + build_path(program) + "' '" + dir.file(program) + "'").c_str()),
              0);
  }
  write_file(dir.file("cachet"), "#!/bin/sh\nexec sleep 1000\n");
  chmod(dir.file("cachet").c_str(), 0755);
  const RunResult got = run_in(dir, kTen, {"-doublecheck"});
  EXPECT_NE(got.out.find("invoking exact count\ncachet fails in 1 seconds. continue approx "
                         "count.\nrelsat finds current formula has 512.000000 solutions.\n"
                         "total estimate: 512.000000\n"),
            std::string::npos)
      << got.out;
  EXPECT_EQ(got.err, "pairtally: cachet overran its time limit, killed\n");
  EXPECT_EQ(got.status, 1);
}

// Started with SIGCHLD ignored (dispositions that are ignored survive exec),
// the run still sees how its counter ended instead of waiting out the limit.
TEST(CounterReports, CountsWhenStartedWithChildSignalsIgnored) {
  RunOptions o;
  o.input = read_file(MORVANE_SOURCE_DIR "/examples/small.cnf");
  o.cwd = build_path("");
  o.timeout_seconds = 60;
  const RunResult got = run_program({"/usr/bin/env", "--ignore-signal=CHLD", build_path("morvane"),
                                     "-exact_count", "1", "-exact_time_limit", "1"},
                                    o);
  const std::string tail =
      "invoking exact count\ncachet finds current formula has 624.000000 "
      "solutions.\ntotal estimate: 624.000000\n";
  ASSERT_GE(got.out.size(), tail.size());
  EXPECT_EQ(got.out.substr(got.out.size() - tail.size()), tail);
  EXPECT_EQ(got.status, 1);
}

// Without ./cachet the failure is said once, with the folder, and the shell
// says nothing at each attempt.
TEST(CounterReports, MissingCounterIsSaidOnce) {
  TempDir dir;
  const RunResult got = run_in(dir, kTen);
  EXPECT_EQ(got.err, "morvane: cannot run ./cachet in " + dir.path() +
                         ": No such file or directory; its exact counts fail\n");
  EXPECT_EQ(got.status, 1);
  size_t failures = 0;
  for (size_t p = 0; (p = got.out.find("cachet fails in 1 seconds.", p)) != std::string::npos; ++p)
    ++failures;
  EXPECT_GE(failures, 2u);
  EXPECT_NE(got.out.find("total estimate: "), std::string::npos);
}

}  // namespace
