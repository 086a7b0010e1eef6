// pairtally FILE SECONDS CACHET_REPORT RELSAT_REPORT
//
// Runs the two exact counters that lie beside this program on FILE at the
// same time, each with standard output going to its report file, and waits
// for both. A counter still running SECONDS + 5 seconds after the start is
// killed. Each counter runs in a process group of its own, so that killing
// it also ends whatever it started; nothing is left running when pairtally
// ends, also when it is interrupted or terminated.
//
// Exit status (counters/status.h): COUNTER_OK when both counters were started
// and ended by themselves with COUNTER_OK, COUNTER_TIME_OUT otherwise (each
// counter that gave no count is named on standard error), COUNTER_BAD_INPUT
// on a usage error, 128 + signal when interrupted.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "counters/about.h"
#include "counters/status.h"
#include "io/io.h"

namespace {

constexpr int GRACE_SECONDS = 5;
constexpr int COUNTERS = 2;
constexpr const char* NAMES[COUNTERS] = {"cachet", "relsat"};

struct Counter {
  pid_t pid = -1;  // also its process group; -1 when not running
  bool started = false;
  bool ended = false;  // exited by itself (any status)
  int status = 0;      // as waitpid gave it, once ended
};

Counter counters[COUNTERS];

std::string own_directory() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string path(buf);
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// Starts `program` with standard output on `report_fd` in a new process
// group. The child gets back the signal mask that pairtally started with.
// `started` tells whether the exec succeeded: the child reports a failed
// exec through a pipe that a successful one closes.
pid_t launch(const std::string& program, const char* formula, const char* seconds, int report_fd,
             const sigset_t& original_mask, bool& started) {
  started = false;
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return -1;
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(status_pipe[1]);
    if (pid > 0) {
      // Set on both sides of the fork, so that the group exists before
      // either side can use it.
      ::setpgid(pid, pid);
      int error = 0;
      ssize_t n;
      do {
        n = ::read(status_pipe[0], &error, sizeof error);
      } while (n < 0 && errno == EINTR);
      started = (n == 0);
    }
    ::close(status_pipe[0]);
    return pid;
  }
  ::close(status_pipe[0]);
  ::setpgid(0, 0);
  // Should pairtally itself be killed outright, the counter goes with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  if (::dup2(report_fd, STDOUT_FILENO) < 0) ::_exit(127);
  ::close(report_fd);
  ::sigprocmask(SIG_SETMASK, &original_mask, nullptr);
  const char* argv[] = {program.c_str(), formula, "-t", seconds, nullptr};
  ::execv(program.c_str(), const_cast<char* const*>(argv));
  int error = errno;
  ssize_t ignored = ::write(status_pipe[1], &error, sizeof error);
  (void)ignored;
  std::fprintf(stderr, "pairtally: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
  ::_exit(127);
}

// Ends whatever is left of a counter's process group. Called while the
// leader is unreaped (a zombie at worst), so the group id cannot have
// been reused.
void kill_group(const Counter& c) {
  if (c.pid > 0) ::kill(-c.pid, SIGKILL);
}

// Reaps every counter that has exited, without blocking.
void reap_exited() {
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    bool ours = false;
    for (Counter& c : counters) {
      if (c.pid != info.si_pid) continue;
      ours = true;
      kill_group(c);
      ::waitpid(c.pid, &c.status, 0);
      c.pid = -1;
      c.ended = true;
    }
    if (!ours) ::waitpid(info.si_pid, nullptr, 0);
  }
}

// Kills every counter still running and waits until each is gone.
void kill_all() {
  for (Counter& c : counters) {
    if (c.pid <= 0) continue;
    kill_group(c);
    ::waitpid(c.pid, nullptr, 0);
    c.pid = -1;
  }
}

bool any_running() {
  for (const Counter& c : counters)
    if (c.pid > 0) return true;
  return false;
}

// What a counter's status says, for the line that names a failed counter.
const char* status_meaning(int status) {
  switch (status) {
    case COUNTER_TIME_OUT:
      return "time limit";
    case COUNTER_BAD_INPUT:
      return "bad input";
    case COUNTER_NO_MEMORY:
      return "out of memory";
    case COUNTER_NO_REPORT:
      return "report not written";
    default:
      return "no count";
  }
}

// A counter that ended by itself but without a count (a failure status, or
// killed by a signal of its own making such as SIGSEGV) is named, so that
// an empty or cut report is never taken for a quiet success.
bool report_failure(int k) {
  const Counter& c = counters[k];
  if (WIFEXITED(c.status) && WEXITSTATUS(c.status) == COUNTER_OK) return false;
  if (WIFEXITED(c.status)) {
    std::fprintf(stderr, "pairtally: %s failed with status %d (%s)\n", NAMES[k],
                 WEXITSTATUS(c.status), status_meaning(WEXITSTATUS(c.status)));
  } else if (WIFSIGNALED(c.status)) {
    std::fprintf(stderr, "pairtally: %s was ended by signal %d (%s)\n", NAMES[k],
                 WTERMSIG(c.status), strsignal(WTERMSIG(c.status)));
  }
  return true;
}

bool parse_seconds(const char* text, int& value) {
  if (!*text) return false;
  long long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > INT_MAX - GRACE_SECONDS) return false;
  }
  value = static_cast<int>(v);
  return true;
}

}  // namespace

constexpr const char* kHelp =
    "Usage: pairtally FILE SECONDS CACHET_REPORT RELSAT_REPORT\n"
    "Runs the exact counters cachet and relsat that lie beside it on FILE at the\n"
    "same time, each with its report going to its report file, and kills a counter\n"
    "still running SECONDS + 5 seconds after the start.\n"
    "\n"
    "Options (only as the first argument):\n"
    "  -h, --help    print this help and exit\n"
    "  --version     print the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  both counters started and ended by themselves\n"
    "  1  a counter had to be killed on the limit, could not be started, or ended\n"
    "     without a count (named on standard error)\n"
    "  2  a usage error\n"
    "  128+N  interrupted by signal N (both counters are ended first)\n";

int main(int argc, char** argv) {
  if (argc >= 2) answer_help_or_version(argv[1], "pairtally", kHelp);
  int seconds = 0;
  if (argc != 5 || !parse_seconds(argv[2], seconds)) {
    fatal(stderr, "usage: pairtally FILE SECONDS CACHET_REPORT RELSAT_REPORT\n", COUNTER_BAD_INPUT);
  }
  const char* formula = argv[1];
  const char* reports[COUNTERS] = {argv[3], argv[4]};
  const std::string dir = own_directory();
  // Handed on in plain decimal, whatever leading zeros it came with.
  const std::string limit = std::to_string(seconds);

  // Every signal that matters is taken synchronously with sigtimedwait:
  // no handler runs between a fork and the bookkeeping of its child.
  sigset_t waited, original;
  sigemptyset(&waited);
  for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&waited, s);
  ::sigprocmask(SIG_BLOCK, &waited, &original);

  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int k = 0; k < COUNTERS; ++k) {
    int fd = create_private_file(reports[k]);
    if (fd < 0) {
      std::fprintf(stderr, "pairtally: cannot create the report file %s\n", reports[k]);
      continue;
    }
    bool started = false;
    pid_t pid = launch(dir + "/" + NAMES[k], formula, limit.c_str(), fd, original, started);
    ::close(fd);
    if (pid < 0) {
      std::fprintf(stderr, "pairtally: cannot start %s\n", NAMES[k]);
      continue;
    }
    counters[k].pid = pid;
    counters[k].started = started;
  }

  const time_t deadline = start.tv_sec + seconds + GRACE_SECONDS;
  int interrupted = 0;
  while (any_running()) {
    reap_exited();
    if (!any_running()) break;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct timespec left;
    left.tv_sec = deadline - now.tv_sec;
    left.tv_nsec = start.tv_nsec - now.tv_nsec;
    if (left.tv_nsec < 0) {
      left.tv_nsec += 1000000000L;
      --left.tv_sec;
    }
    if (left.tv_sec < 0) {
      for (int k = 0; k < COUNTERS; ++k)
        if (counters[k].pid > 0)
          std::fprintf(stderr, "pairtally: %s overran its time limit, killed\n", NAMES[k]);
      kill_all();
      break;
    }
    siginfo_t info;
    int s = ::sigtimedwait(&waited, &info, &left);
    if (s > 0 && s != SIGCHLD) {
      interrupted = s;
      kill_all();
      break;
    }
  }
  if (interrupted) {
    // End the way the signal would have ended us, now that the counters
    // are gone.
    std::signal(interrupted, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &original, nullptr);
    ::raise(interrupted);
    return 128 + interrupted;
  }
  int result = COUNTER_OK;
  for (int k = 0; k < COUNTERS; ++k) {
    const Counter& c = counters[k];
    if (!c.started || !c.ended || report_failure(k)) result = COUNTER_TIME_OUT;
  }
  return result;
}
