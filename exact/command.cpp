// Running one counter command: through the shell as before, but in a
// process group of its own that is ended at the time limit plus a grace,
// that receives the interrupts and terminations that reach us, and that
// never outlives us.
//
// While the command runs, the signals that matter are blocked and taken
// synchronously with sigtimedwait, so that no handler runs between the fork
// and the bookkeeping of the child.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "exact/exact.h"
#include "io/interrupt.h"
#include "io/io.h"

namespace {

// A counter that keeps running this long after its own limit is ended
// (the same grace as pairtally gives its counters).
constexpr int GRACE_SECONDS = 5;
// pairtally applies that grace itself and then keeps the report of the
// counter that did end; it gets a little longer, so that its own rule acts
// first and we end it only when it does not stop either.
constexpr int PAIRTALLY_EXTRA_SECONDS = 2;
// After a termination is passed on, how long the counter has to go before
// it is killed outright.
constexpr int TERM_WAIT_MS = 2000;

constexpr int WAITED[] = {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A program that is not there is reported once, not by the shell at every
// attempt.
bool reported_cachet = false;
bool reported_pairtally = false;

bool runnable(const char* program) {
  if (::access(program, X_OK) == 0) return true;
  const int error = errno;
  bool& reported = std::strcmp(program, "./pairtally") == 0 ? reported_pairtally : reported_cachet;
  if (!reported) {
    reported = true;
    char cwd[4096];
    const char* where = ::getcwd(cwd, sizeof cwd) ? cwd : "the current folder";
    std::fflush(stdout);
    std::fprintf(stderr, "morvane: cannot run %s in %s: %s; its exact counts fail\n", program,
                 where, std::strerror(error));
  }
  return false;
}

double now_seconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// True once the leader has exited; it is left unreaped, so that its group
// id cannot be taken by another process while the group is killed.
bool leader_exited(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Kills what is left of the group and reaps the leader; its status.
int end_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Passes a termination on, gives the counter a moment to go (pairtally
// ends its own counters on it), then ends the group and us by `sig`.
[[noreturn]] void terminate_with(pid_t pid, int sig, const sigset_t& original) {
  ::kill(-pid, sig);
  const double end = now_seconds() + TERM_WAIT_MS / 1000.0;
  while (!leader_exited(pid) && now_seconds() < end) ::usleep(10000);
  end_group(pid);
  std::fflush(stdout);
  std::signal(sig, SIG_DFL);
  ::sigprocmask(SIG_SETMASK, &original, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// The child that leads the command's group: it runs the shell as its own
// child and waits for it. Should we be killed outright (nothing of ours runs
// then), the kernel tells it, and it ends the whole group, so that no
// counter that the shell started runs on: the shell does not exec its last
// command, so the counter is the shell's child, out of reach of a signal
// sent on our death to the shell alone. Its exit status is the shell's.
[[noreturn]] void lead_group(pid_t parent, const char* command, const sigset_t& original) {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
  if (::getppid() != parent) ::kill(0, SIGKILL);
  const pid_t shell = ::fork();
  if (shell < 0) ::_exit(127);
  if (shell == 0) {
    // A file-size limit stops the counter as it would have stopped it.
    std::signal(SIGXFSZ, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &original, nullptr);
    ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (;;) {
    // Every signal is taken here and dropped: interrupts and terminations
    // reach the counter through the group; only our death and the
    // shell's end matter to the leader.
    const int sig = ::sigwaitinfo(&all, nullptr);
    if (sig == SIGUSR1 && ::getppid() != parent) ::kill(0, SIGKILL);
    if (sig != SIGCHLD) continue;
    int status = 0;
    if (::waitpid(shell, &status, WNOHANG) != shell) continue;
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    ::_exit(128 + WTERMSIG(status));
  }
}

}  // namespace

int run_counter(const char* program, const char* command, int seconds) {
  if (!runnable(program)) return -1;
  // The child shares our standard output; what we printed so far comes first.
  std::fflush(stdout);

  // Whoever started us may have left SIGCHLD ignored, which would reap the
  // child before we could see how it ended.
  std::signal(SIGCHLD, SIG_DFL);
  // What each signal would have done to us had we not blocked it.
  struct sigaction dispositions[sizeof WAITED / sizeof WAITED[0]];
  sigset_t waited, original;
  sigemptyset(&waited);
  for (std::size_t k = 0; k < sizeof WAITED / sizeof WAITED[0]; ++k) {
    sigaddset(&waited, WAITED[k]);
    ::sigaction(WAITED[k], nullptr, &dispositions[k]);
  }
  ::sigprocmask(SIG_BLOCK, &waited, &original);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::sigprocmask(SIG_SETMASK, &original, nullptr);
    return -1;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    lead_group(parent, command, original);
  }
  // Set on both sides of the fork, so that the group exists before either
  // side can use it.
  ::setpgid(pid, pid);

  const bool pairtally = std::strcmp(program, "./pairtally") == 0;
  const double deadline = now_seconds() + static_cast<double>(seconds) + GRACE_SECONDS +
                          (pairtally ? PAIRTALLY_EXTRA_SECONDS : 0);
  int status = 0;
  bool stopped = false;
  for (;;) {
    if (leader_exited(pid)) {
      // Whatever the command left running in its group goes too.
      status = end_group(pid);
      break;
    }
    const double left = deadline - now_seconds();
    if (left <= 0) {
      std::fflush(stdout);
      std::fprintf(stderr, "morvane: %s ran past its time limit of %i seconds; stopped\n", program,
                   seconds);
      end_group(pid);
      stopped = true;
      break;
    }
    // Woken at least once a second: a SIGCHLD that came before the wait
    // began is seen by leader_exited all the same.
    struct timespec timeout;
    const double slice = left < 1.0 ? left : 1.0;
    timeout.tv_sec = static_cast<time_t>(slice);
    timeout.tv_nsec = static_cast<long>((slice - static_cast<double>(timeout.tv_sec)) * 1e9);
    const int sig = ::sigtimedwait(&waited, nullptr, &timeout);
    if (sig <= 0 || sig == SIGCHLD) continue;
    std::size_t k = 0;
    while (WAITED[k] != sig) ++k;
    const auto handler = dispositions[k].sa_handler;
    if (handler == SIG_IGN) continue;
    if (sig == SIGINT && handler != SIG_DFL) {
      // Our interrupt handler is in place: a first interrupt stops the
      // counter and cuts the next sampling step short; a second one ends us.
      if (interrupt_ends_run()) {
        end_group(pid);
        std::fflush(stdout);
        ::_exit(255);
      }
      ::kill(-pid, SIGINT);
      continue;
    }
    terminate_with(pid, sig, original);
  }
  ::sigprocmask(SIG_SETMASK, &original, nullptr);
  if (stopped || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
