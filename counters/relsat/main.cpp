// relsat FILE [-t SECONDS] [-n MAX_NODES]
//
// Writes its report on standard output. A count reads
//   exact model count solutions: N
// A time-out reads "timed out after S seconds", with no count.
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "counters/about.h"
#include "counters/relsat/relsat.h"
#include "io/io.h"
#include "io/report.h"

namespace {

constexpr const char* USAGE = "usage: relsat FILE [-t SECONDS] [-n MAX_NODES]\n";
constexpr const char* HELP =
    "Usage: relsat FILE [-t SECONDS] [-n MAX_NODES]\n"
    "Counts the models of the DIMACS CNF formula in FILE exactly, by compiling its\n"
    "clauses into a binary decision diagram.\n"
    "\n"
    "FILE is plain text or compressed with gzip, xz, bzip2 or zstd (told by its\n"
    "first bytes, not by its name). The report on standard output holds the line\n"
    "\"exact model count solutions: N\" and ends with the line \"end of report\".\n"
    "\n"
    "Options:\n"
    "  -t SECONDS    stop after SECONDS seconds with \"timed out after SECONDS\n"
    "                seconds\" (without it, run until the count is done)\n"
    "  -n MAX_NODES  bound of the node table, at least 1000 (default 33554432)\n"
    "  -h, --help    print this help and exit\n"
    "  --version     print the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  the count is in the report\n"
    "  1  the time limit ran out first\n"
    "  2  a usage error, or a formula file that cannot be opened, is malformed or\n"
    "     is a corrupt archive (the reason on standard error)\n"
    "  3  the node table ran full, or the system refused memory\n"
    "  4  the report could not be written whole\n";

// Node table bound by default: 2^25 nodes of 20 bytes plus the caches
// stay under a gigabyte.
constexpr int DEFAULT_MAX_NODES = 1 << 25;

// The time-out report, formatted before the watchdog is armed so that the
// signal handler only has to write it.
char timeout_text[96];
std::size_t timeout_length = 0;

void on_alarm(int) {
  // Only async-signal-safe calls here: the alarm may interrupt BuDDy or GMP
  // in the middle of an allocation.
  ssize_t ignored = ::write(STDOUT_FILENO, timeout_text, timeout_length);
  (void)ignored;
  ::_exit(RELSAT_TIMEOUT);
}

void arm_watchdog(int seconds) {
  std::snprintf(timeout_text, sizeof timeout_text, "timed out after %d seconds\n", seconds);
  timeout_length = std::strlen(timeout_text);
  if (seconds == 0) on_alarm(SIGALRM);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  struct itimerval t;
  std::memset(&t, 0, sizeof t);
  t.it_value.tv_sec = seconds;
  setitimer(ITIMER_REAL, &t, nullptr);
}

// Once the count is known the report must come out whole.
void disarm_watchdog() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGALRM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  struct itimerval t;
  std::memset(&t, 0, sizeof t);
  setitimer(ITIMER_REAL, &t, nullptr);
}

// A non-negative decimal number; false on anything else or above `limit`.
bool parse_count(const char* text, int limit, int& value) {
  if (!*text) return false;
  long long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > limit) return false;
  }
  value = static_cast<int>(v);
  return true;
}

[[noreturn]] void usage_error(const char* what) {
  static char text[256];
  std::snprintf(text, sizeof text, "relsat: %s\n%s", what, USAGE);
  fatal(stderr, text, RELSAT_BAD_INPUT);
}

// BuDDy recurses about once per level (in its block tree, its apply and its
// collector), and under an address-space limit the main stack cannot grow
// into space the tables took: that ended in SIGSEGV. The compilation runs on
// a stack of its own, reserved whole before it starts, so that a limit too
// tight for it is an out-of-memory end like any other.
struct Compilation {
  const Cnf* cnf;
  const std::vector<int>* order;
  int max_nodes;
  CountResult result;
};

void* compile(void* arg) {
  auto* job = static_cast<Compilation*>(arg);
  job->result = count_models(*job->cnf, *job->order, job->max_nodes);
  return nullptr;
}

CountResult count_on_own_stack(const Cnf& cnf, const std::vector<int>& order, int max_nodes) {
  // The main stack's usual 8 MiB, and more per level than any of BuDDy's
  // recursions takes.
  const std::size_t stack = (std::size_t{8} << 20) + std::size_t{128} * cnf.used_vars;
  Compilation job{&cnf, &order, max_nodes, {}};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, stack) != 0 ||
      pthread_create(&thread, &attr, compile, &job) != 0)
    out_of_memory();
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return job.result;
}

double seconds_since(const struct timespec& start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

}  // namespace

void fail_report(const char* text, int status) {
  std::printf("%s\n", text);
  fatal(stderr, "", status);
}

int main(int argc, char** argv) {
  guard_memory();
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const char* path = nullptr;
  int seconds = -1;
  int max_nodes = DEFAULT_MAX_NODES;
  for (int i = 1; i < argc; ++i) {
    answer_help_or_version(argv[i], "relsat", HELP);
    if (std::strcmp(argv[i], "-t") == 0 || std::strcmp(argv[i], "-n") == 0) {
      if (i + 1 >= argc) usage_error("option without a value");
      bool time = argv[i][1] == 't';
      int v;
      // A time limit of up to about 68 years; a node bound within BuDDy's
      // int counts.
      if (!parse_count(argv[i + 1], time ? 2147483647 : 1 << 30, v) || (!time && v < 1000))
        usage_error("bad option value");
      (time ? seconds : max_nodes) = v;
      ++i;
    } else if (!path && argv[i][0] != '-') {
      path = argv[i];
    } else {
      usage_error("bad argument");
    }
  }
  if (!path) usage_error("no formula file");
  if (seconds >= 0) arm_watchdog(seconds);

  Cnf cnf;
  std::string problem = read_cnf(path, cnf);
  if (!problem.empty()) {
    static char text[1400];
    std::snprintf(text, sizeof text, "relsat: bad input file %.1024s: %s\n", path, problem.c_str());
    fatal(stderr, text, RELSAT_BAD_INPUT);
  }

  mpz_class models = 0;
  CountResult r;
  long long span = 0;
  if (!cnf.has_empty_clause) {
    std::vector<int> order = static_order(cnf, span);
    if (cnf.used_vars > 0) {
      r = count_on_own_stack(cnf, order, max_nodes);
    } else {
      r.models = 1;
    }
    models = r.models;
    mpz_mul_2exp(models.get_mpz_t(), models.get_mpz_t(),
                 static_cast<mp_bitcnt_t>(cnf.declared_vars - cnf.used_vars));
  }
  // Every allocation the report needs happens before its first line.
  const std::string count_text = models.get_str();
  disarm_watchdog();

  std::printf("relsat: %d variables, %d clauses declared; %d variables in %zu clauses kept\n",
              cnf.declared_vars, cnf.declared_clauses, cnf.used_vars, cnf.starts.size());
  std::printf("relsat: static order span %lld, final BDD %d nodes, node table %d, %d reorderings\n",
              span, r.bdd_nodes, r.table_nodes, r.reorderings);
  std::printf("exact model count solutions: %s\n", count_text.c_str());
  std::printf("relsat: %.3f seconds\n", seconds_since(start));
  std::fputs(REPORT_END_LINE, stdout);
  std::fflush(stdout);
  return std::ferror(stdout) ? RELSAT_NO_REPORT : RELSAT_OK;
}
