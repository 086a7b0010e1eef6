// pairtally end to end, with stand-in counters beside a copy of it: both
// reports written, an overrunning counter killed after limit + 5 s, and
// nothing left running, also when pairtally itself is terminated.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support.h"

namespace {

namespace fs = std::filesystem;

// A folder with pairtally and the two stand-in counters given as scripts.
struct Rig {
  TempDir dir;
  Rig(const std::string& cachet, const std::string& relsat) {
    fs::copy_file(build_path("pairtally"), dir.file("pairtally"));
    put("cachet", cachet);
    put("relsat", relsat);
    write_file(dir.file("f.cnf"), "p cnf 1 0\n");
  }
  void put(const std::string& name, const std::string& body) {
    write_file(dir.file(name), "#!/bin/sh\n" + body);
    fs::permissions(dir.file(name), fs::perms::owner_all);
  }
  std::vector<std::string> argv(const std::string& seconds) const {
    return {dir.file("pairtally"), dir.file("f.cnf"), seconds, dir.file("r1"), dir.file("r2")};
  }
};

// A stand-in that reports its arguments and a count after a second.
const std::string kQuick = "sleep 1\necho \"$(basename $0) $(basename $1) $2 $3\"\necho done\n";

// A stand-in that never ends by itself and leaves a grandchild behind;
// both write their process ids into the folder.
std::string stuck(const std::string& dir, const std::string& name) {
  return "sleep 300 &\necho $! > " + dir + "/" + name + ".grandchild\necho $$ > " + dir + "/" +
         name + ".pid\necho started\nwait\n";
}

// True while the process exists and is not a zombie.
bool running(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Polls cond every 20 ms for up to a minute: a loaded machine may take its
// time to start or end a process. True once cond holds.
template <typename Cond>
bool within_a_minute(Cond cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// Waits for the kill to land; a killed grandchild is reaped by init.
bool gone(const std::string& pid_file) {
  std::string text = read_file(pid_file);
  if (text.empty()) return false;
  pid_t pid = static_cast<pid_t>(std::stol(text));
  return within_a_minute([pid] { return !running(pid); });
}

// A stand-in that marks its start in dir and waits, for up to a minute, until
// the other counter has started too: it says "together" only if both ran at
// once, "alone" if it had the time to itself.
std::string waits_for_both(const std::string& dir) {
  return "touch " + dir + "/$(basename $0).started\ni=0\n" + "while [ $i -lt 6000 ] && ! [ -e " +
         dir + "/cachet.started -a -e " + dir + "/relsat.started ]; do\n" +
         "  sleep 0.01; i=$((i+1))\ndone\n" + "echo \"$(basename $0) $(basename $1) $2 $3\"\n" +
         "if [ -e " + dir + "/cachet.started -a -e " + dir +
         "/relsat.started ]; then echo together; else echo alone; fi\n";
}

TEST(Pairtally, RunsBothCountersSideBySide) {
  TempDir marks;
  Rig rig(waits_for_both(marks.path()), waits_for_both(marks.path()));
  RunResult r = run_program(rig.argv("7"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(rig.dir.file("r1")), "cachet f.cnf -t 7\ntogether\n");
  EXPECT_EQ(read_file(rig.dir.file("r2")), "relsat f.cnf -t 7\ntogether\n");
  struct stat st;
  ASSERT_EQ(stat(rig.dir.file("r2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Pairtally, RunsTheRealRelsat) {
  Rig rig(kQuick, "");
  fs::remove(rig.dir.file("relsat"));
  fs::copy_file(build_path("relsat"), rig.dir.file("relsat"));
  write_file(rig.dir.file("f.cnf"), "p cnf 4 2\n1 2 0\n-1 3 0\n");
  RunResult r = run_program(rig.argv("10"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(read_file(rig.dir.file("r2")).find("\nexact model count solutions: 8\n"),
            std::string::npos);
}

// A counter that ends by itself without a count is named and makes the
// status 1; the other counter's report stays whole beside it.
TEST(Pairtally, ReportsACounterThatEndedWithoutACount) {
  struct Case {
    const char* name;
    std::string relsat;
    std::string report;
    std::string err;
  };
  const Case cases[] = {
      {"out of memory", "echo 'relsat: out of memory, no count'\nexit 3\n",
       "relsat: out of memory, no count\n",
       "pairtally: relsat failed with status 3 (out of memory)\n"},
      {"time-out", "echo 'timed out after 7 seconds'\nexit 1\n", "timed out after 7 seconds\n",
       "pairtally: relsat failed with status 1 (time limit)\n"},
      {"crash", "kill -SEGV $$\n", "",
       "pairtally: relsat was ended by signal 11 (Segmentation fault)\n"},
  };
  for (const Case& c : cases) {
    Rig rig(kQuick, c.relsat);
    RunResult r = run_program(rig.argv("7"));
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(read_file(rig.dir.file("r1")), "cachet f.cnf -t 7\ndone\n") << c.name;
    EXPECT_EQ(read_file(rig.dir.file("r2")), c.report) << c.name;
  }
  // The real relsat, refused memory.
  Rig rig(kQuick, "");
  fs::remove(rig.dir.file("relsat"));
  fs::copy_file(build_path("relsat"), rig.dir.file("relsat"));
  write_file(rig.dir.file("f.cnf"), "p cnf 4 2\n1 2 0\n-1 3 0\n");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  RunResult r = run_program({"/bin/sh", "-c",
                             "ulimit -v 30000; exec '" + rig.dir.file("pairtally") + "' '" +
                                 rig.dir.file("f.cnf") + "' 7 '" + rig.dir.file("r1") + "' '" +
                                 rig.dir.file("r2") + "'"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pairtally: relsat failed with status 3 (out of memory)\n");
  EXPECT_EQ(read_file(rig.dir.file("r1")), "cachet f.cnf -t 7\ndone\n");
  EXPECT_EQ(read_file(rig.dir.file("r2")), "relsat: out of memory, no count\n");
#endif
}

TEST(Pairtally, KillsACounterThatOverrunsByFiveSeconds) {
  TempDir ids;
  Rig rig(kQuick, stuck(ids.path(), "relsat"));
  RunOptions options;
  options.timeout_seconds = 120;
  RunResult r = run_program(rig.argv("1"), options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pairtally: relsat overran its time limit, killed\n");
  EXPECT_EQ(read_file(rig.dir.file("r1")), "cachet f.cnf -t 1\ndone\n");
  EXPECT_EQ(read_file(rig.dir.file("r2")), "started\n");
  EXPECT_TRUE(gone(ids.file("relsat.pid")));
  EXPECT_TRUE(gone(ids.file("relsat.grandchild")));
}

TEST(Pairtally, TerminationEndsBothCounters) {
  TempDir ids;
  Rig rig(stuck(ids.path(), "cachet"), stuck(ids.path(), "relsat"));
  std::vector<std::string> args = rig.argv("100");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<char*> v;
    for (auto& a : args) v.push_back(a.data());
    v.push_back(nullptr);
    execv(v[0], v.data());
    _exit(127);
  }
  // Each stand-in says "started" once both its process ids are written.
  EXPECT_TRUE(within_a_minute([&] {
    return read_file(rig.dir.file("r1")) == "started\n" &&
           read_file(rig.dir.file("r2")) == "started\n";
  }));
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  for (const char* name : {"cachet.pid", "cachet.grandchild", "relsat.pid", "relsat.grandchild"})
    EXPECT_TRUE(gone(ids.file(name))) << name;
}

TEST(Pairtally, RefusesAPlantedLinkAndSurvivesAMissingCounter) {
  Rig rig(kQuick, kQuick);
  write_file(rig.dir.file("target"), "keep\n");
  fs::create_symlink(rig.dir.file("target"), rig.dir.file("r1"));
  RunResult r = run_program(rig.argv("3"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pairtally: cannot create the report file " + rig.dir.file("r1") + "\n");
  EXPECT_EQ(read_file(rig.dir.file("target")), "keep\n");
  EXPECT_EQ(read_file(rig.dir.file("r2")), "relsat f.cnf -t 3\ndone\n");

  fs::remove(rig.dir.file("r1"));
  fs::remove(rig.dir.file("cachet"));
  r = run_program(rig.argv("3"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("pairtally: cannot run " + rig.dir.file("cachet")), std::string::npos);
  EXPECT_EQ(read_file(rig.dir.file("r1")), "");
  EXPECT_EQ(read_file(rig.dir.file("r2")), "relsat f.cnf -t 3\ndone\n");
}

TEST(Pairtally, RejectsBadCommandLines) {
  Rig rig(kQuick, kQuick);
  std::vector<std::string> wrong_count = rig.argv("3");
  wrong_count.pop_back();
  std::vector<std::string> bad_seconds = rig.argv("3s");
  for (const auto& argv : {wrong_count, bad_seconds}) {
    RunResult r = run_program(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "usage: pairtally FILE SECONDS CACHET_REPORT RELSAT_REPORT\n");
    EXPECT_FALSE(file_exists(rig.dir.file("r2")));
  }
}

}  // namespace
