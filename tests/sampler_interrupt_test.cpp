// Real interrupts to a child process in the middle of a long try.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support.h"

namespace {

// A child running sample_runner with its standard output in a pipe.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
  }
  pid_t pid() const { return pid_; }

  // True once the child catches SIGINT, i.e. the run has installed its
  // handler (the formula is loaded and the tries are about to begin).
  bool wait_for_handler(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
          unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
          if (mask & (1ull << (SIGINT - 1))) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // True once a signal sent to the child is no longer pending, i.e. it has
  // been delivered and its handler has run. A second signal sent before then
  // would merge with the first.
  bool wait_until_delivered(int sig, std::chrono::seconds limit) {
    const unsigned long long bit = 1ull << (sig - 1);
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      std::string line;
      bool pending = false;
      while (std::getline(status, line)) {
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
          pending = pending || (std::stoull(line.substr(7), nullptr, 16) & bit) != 0;
      }
      if (!pending) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Reads all output and waits; returns the exit status or 128 + signal.
  int finish(std::string& out) {
    char buf[4096];
    ssize_t n;
    while ((n = read(out_fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool reaped_ = false;
};

// One try of a few million moves, far longer than the time to signal it.
std::vector<std::string> long_run() {
  return {build_path("sample_runner"),
          fixture_path("random3_250_1000.cnf"),
          "-cutoff",
          "20000000",
          "-tries",
          "1000",
          "-seed",
          "5"};
}

TEST(Interrupt, FirstEndsTheRunAfterItsTry) {
  if (kThreadSanitizer) GTEST_SKIP() << kLateAlarm;
  Child child(long_run());
  ASSERT_GT(child.pid(), 0);
  // Even an interrupt that comes before the first try begins lets that try
  // make all its moves.
  ASSERT_TRUE(child.wait_for_handler(std::chrono::seconds(60)));
  kill(child.pid(), SIGINT);
  std::string out;
  int status = child.finish(out);
  EXPECT_EQ(status, 0);
  // The try under way made all its moves; no second try began.
  EXPECT_EQ(out.substr(0, out.find('\n') + 1).rfind("numtry 1 numsuccesstry ", 0), 0u) << out;
  EXPECT_NE(out.find(" numflip 20000000\n"), std::string::npos) << out;
}

TEST(Interrupt, SecondEndsTheProcessAtOnce) {
  if (kThreadSanitizer) GTEST_SKIP() << kLateAlarm;
  Child child(long_run());
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(child.wait_for_handler(std::chrono::seconds(60)));
  kill(child.pid(), SIGINT);
  ASSERT_TRUE(child.wait_until_delivered(SIGINT, std::chrono::seconds(60)));
  kill(child.pid(), SIGINT);
  std::string out;
  EXPECT_EQ(child.finish(out), 255);
  EXPECT_EQ(out, "");
}

}  // namespace
