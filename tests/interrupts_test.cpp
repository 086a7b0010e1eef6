// Interrupts and terminations that a person sends to a whole run of the real
// morvane: two Ctrl-C stop it wherever it is, one is never lost, and an
// exact counter never outlives the run.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support.h"

namespace {

// True once the process catches SIGINT: its first sampling run has begun.
bool wait_for_handler(int pid, double seconds = 60) {
  for (double waited = 0; waited < seconds; waited += 0.002) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigCgt:", 0) == 0 &&
          (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))))
        return true;
    }
    usleep(2000);
  }
  return false;
}

bool wait_for_file(const std::string& path, double seconds = 60) {
  for (double waited = 0; waited < seconds; waited += 0.005) {
    if (file_exists(path) && !read_file(path).empty()) return true;
    usleep(5000);
  }
  return false;
}

// The stand-in counter's process group, once both its sleeps run: the one
// it left in the background and the one it became.
int wait_for_counter(const std::string& group_file, double seconds = 60) {
  if (!wait_for_file(group_file, seconds)) return -1;
  const int group = std::stoi(read_file(group_file));
  for (double waited = 0; waited < seconds; waited += 0.005) {
    int sleeps = 0;
    if (DIR* proc = opendir("/proc")) {
      while (dirent* e = readdir(proc)) {
        const std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
        const std::size_t paren = stat.rfind(')');
        if (paren == std::string::npos || stat.find("(sleep)") == std::string::npos) continue;
        std::istringstream rest(stat.substr(paren + 2));
        std::string state;
        int parent = 0, pgrp = 0;
        rest >> state >> parent >> pgrp;
        if (pgrp == group && state != "Z") ++sleeps;
      }
      closedir(proc);
    }
    if (sleeps >= 2) return group;
    usleep(5000);
  }
  return -1;
}

// A stand-in counter that records its process group (field 5 of its stat)
// and then waits for ever, with a child of its own; later calls go to the
// real program.
void hanging_counter(const TempDir& dir) {
  write_file(dir.file("cachet"),
             "#!/bin/sh\nif [ ! -f first_done ]; then\n  : > first_done\n"
             "  cut -d' ' -f5 /proc/$$/stat > group; sleep 1000 & exec sleep 1000\nfi\n"
             "exec '" +
                 build_path("cachet") + "' \"$@\"\n");
  chmod(dir.file("cachet").c_str(), 0755);
}

// Sampling steps of many short tries: with the old rule each step cleared
// the first interrupt, so a second one after the step it cut only cut
// another step. Every try of the chain succeeds, so the step cut after one
// try still has a sample and the run goes on to the second interrupt (on a
// hard formula that one try may fail and end the run by itself).
TEST(Interrupts, TwoEndTheRunAlsoAcrossASamplingStep) {
  std::string chain = "p cnf 250 249\n";
  for (int i = 1; i < 250; ++i) chain += std::to_string(i) + " " + std::to_string(i + 1) + " 0\n";
  RunOptions o;
  o.cwd = build_path("");
  Started run({build_path("morvane"), "-cutoff", "2000", "-tries", "1000", "-exact_count", "0"}, o);
  run.write_input(chain);
  run.close_input();
  ASSERT_TRUE(wait_for_handler(run.pid()));
  const std::size_t steps = run.output_count("product so far");
  run.signal(SIGINT);
  // The step the first one cut has ended (standard output is flushed after
  // each sampling step).
  ASSERT_TRUE(run.wait_for_output("product so far", 60, steps + 1));
  run.signal(SIGINT);
  const RunResult r = run.wait(60);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out.find("total estimate"), std::string::npos);
}

// One interrupt between sampling runs (here mostly in the rewrites and
// loads of a long formula) is not lost: it cuts the next sampling step
// short after one try, which standard error says; the log keeps its lines
// and the run ends normally.
TEST(Interrupts, OneOutsideASamplingRunCutsTheNextStep) {
  if (kThreadSanitizer)
    GTEST_SKIP() << "under ThreadSanitizer its forty rewrites of 300000 clauses take minutes, "
                    "on one thread";
  // A chain that takes some forty sampling steps, and tautologies on a
  // variable of their own that make every rewrite and load long.
  std::string formula = "p cnf 61 300059\n";
  for (int i = 1; i < 60; ++i) formula += std::to_string(i) + " " + std::to_string(i + 1) + " 0\n";
  for (int i = 0; i < 300000; ++i) formula += "61 -61 0\n";
  RunOptions o;
  o.cwd = build_path("");
  Started run({build_path("morvane"), "-cutoff", "100", "-tries", "2", "-exact_count", "0"}, o);
  run.write_input(formula);
  run.close_input();
  // Standard output is flushed after each sampling step.
  ASSERT_TRUE(run.wait_for_output("product so far", 60));
  run.signal(SIGINT);
  const RunResult r = run.wait(120);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvane: interrupted; this sampling step stopped after 1 of 2 tries\n");
  EXPECT_NE(r.out.find("total estimate: "), std::string::npos) << r.out;
}

// An interrupt during an exact count stops the counter (and what it
// started); the run goes on with the failure line, and the next sampling
// step is cut short.
TEST(Interrupts, OneDuringAnExactCountStopsTheCounter) {
  TempDir dir;
  hanging_counter(dir);
  RunOptions o;
  o.cwd = dir.path();
  Started run({build_path("morvane"), "-exact_count", "2", "-seed", "3"}, o);
  run.write_input(read_file(MORVANE_SOURCE_DIR "/examples/small.cnf"));
  run.close_input();
  const int group = wait_for_counter(dir.file("group"));
  ASSERT_GT(group, 0);
  run.signal(SIGINT);
  const RunResult r = run.wait(120);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("invoking exact count\ncachet fails in 100 seconds. continue approx "
                       "count.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "morvane: interrupted; this sampling step stopped after 1 of 1000 tries\n");
  EXPECT_NE(r.out.find("total estimate: "), std::string::npos);
  EXPECT_FALSE(group_alive(group));
}

// A run ended during an exact count takes its counter's whole group with
// it: by SIGTERM it ends the group and then itself by the same signal; killed
// outright, the group's leader learns of the death from the kernel.
TEST(Interrupts, EndedDuringAnExactCountLeavesNoCounter) {
  // Under SIGTERM morvane kills the group before it ends itself, but a member
  // hit by SIGKILL may still be on its way out, on a loaded machine, when
  // morvane's status is in; under SIGKILL the group's leader learns of our
  // death and kills the group afterwards. Either way it is gone soon after.
  const int sigs[] = {SIGTERM, SIGKILL};
  for (const int sig : sigs) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    hanging_counter(dir);
    RunOptions o;
    o.cwd = dir.path();
    Started run({build_path("morvane"), "-exact_count", "1"}, o);
    run.write_input(read_file(MORVANE_SOURCE_DIR "/examples/small.cnf"));
    run.close_input();
    const int group = wait_for_counter(dir.file("group"));
    ASSERT_GT(group, 0);
    EXPECT_NE(group, run.pid());
    run.signal(sig);
    EXPECT_EQ(run.wait(60).status, 128 + sig);
    for (int i = 0; i < 6000 && group_alive(group); ++i) usleep(10000);
    EXPECT_FALSE(group_alive(group));
  }
}

}  // namespace
