// cachet FILE [-t SECONDS] [-m MEGABYTES]: the exact model count of a DIMACS
// CNF formula. The report on standard output holds "solutions COUNT" and a
// last line "end of report" (io/report.h) once it is whole; when
// the time limit runs out first it says "timed out" instead, and the exit
// status is non-zero.
//
// The search runs on a thread of its own with a deep stack (the recursion
// goes one level per decision); the main thread only keeps the clock, so a
// time-out is reported at once, whatever the search is doing.

#include <gmp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "counters/cachet/allocator.h"
#include "counters/cachet/cnf.h"
#include "counters/cachet/preprocess.h"
#include "counters/cachet/search.h"
#include "counters/status.h"
#include "io/io.h"
#include "io/report.h"

namespace {

constexpr const char* kUsage = "usage: cachet FILE [-t SECONDS] [-m MEGABYTES]\n";
constexpr int kStatusTimeOut = COUNTER_TIME_OUT;
constexpr int kStatusBadInput = COUNTER_BAD_INPUT;
constexpr int kStatusNoMemory = COUNTER_NO_MEMORY;
constexpr int kStatusNoReport = COUNTER_NO_REPORT;
constexpr std::size_t kStackBytes = std::size_t{1} << 30;

struct Job {
  const char* path = nullptr;
  long seconds = 0;  // 0: no limit
  std::size_t cache_bytes = std::size_t{2048} << 20;
  std::size_t heap_bytes = 0;  // the bound on the whole heap
  std::size_t stack_bytes = kStackBytes;
  std::chrono::steady_clock::time_point start;
  std::mutex lock;  // held while a report is written
  std::condition_variable finished_signal;
  bool finished = false;
};

// Never destroyed: a fatal end on the search thread runs the static
// destructors while the main thread still waits on the condition.
Job& job = *new Job;

// Whole-number option values in plain decimal, as a user types them.
bool parse_count(const char* text, long limit, long& value) {
  if (*text == '\0') return false;
  long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > limit) return false;
  }
  value = v;
  return true;
}

[[noreturn]] void usage_error(const char* reason) {
  std::string text = std::string("cachet: ") + reason + "\n" + kUsage;
  fatal(stderr, text.c_str(), kStatusBadInput);
}

// -m bounds the whole heap of the process (allocator.cpp); under an
// address-space limit the bound shrinks to what the limit leaves beside the
// search's stack, so that the cache gives way before the system refuses.
char bound_message[160];
char refused_message[160];

[[noreturn]] void out_of_memory(bool refused) {
  std::lock_guard<std::mutex> guard(job.lock);
  const char* text = refused ? refused_message : bound_message;
  if (write(2, text, std::strlen(text)) < 0) {
    // Nothing more to be said.
  }
  _exit(kStatusNoMemory);
}

std::size_t bound_heap(std::size_t requested) {
  std::size_t bound = requested;
  struct rlimit space;
  if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
    // The stack takes at most a quarter of a tight address space.
    const std::size_t limit = static_cast<std::size_t>(space.rlim_cur);
    job.stack_bytes = std::min(job.stack_bytes, limit / 4);
    bound = std::min(bound, (limit - job.stack_bytes) / 4 * 3);
  }
  if (bound == requested) {
    std::snprintf(bound_message, sizeof bound_message,
                  "cachet: out of memory: the count needs more than the bound of %zu MiB (-m)\n",
                  bound >> 20);
  } else {
    std::snprintf(
        bound_message, sizeof bound_message,
        "cachet: out of memory: the count needs more than the %zu MiB that the address-space limit "
        "leaves\n",
        bound >> 20);
  }
  std::snprintf(refused_message, sizeof refused_message,
                "cachet: out of memory: the system refused more (bound %zu MiB)\n", bound >> 20);
  cachet::heap::bound(bound, out_of_memory);
  return bound;
}

// The preprocessing takes a small share of the time limit: what it saves
// is large on the formulas where it saves anything, and it must never be
// what makes a count miss its limit.
double preprocess_seconds(long limit) {
  return limit > 0 ? 0.05 * static_cast<double>(limit) : 10.0;
}

// A primal graph this narrow makes the tree hint worth a try.
constexpr std::uint32_t kNarrowWidth = 40;

// The last count is the long one: there a narrower elimination order is
// worth the tenth of a second that its min-fill restarts may take
// (mc2022_track1_118: width 26 -> 20, from a time-out at 300 s to 73 s).
constexpr int kFinalRestarts = 20;

// The first count, of the formula as read, gets this long.
double first_seconds(long limit) {
  return limit > 0 ? std::min(2.0, 0.02 * static_cast<double>(limit)) : 2.0;
}

void print_preprocess(const cachet::PreprocessStats& p) {
  if (p.vars_before == 0 && p.clauses_before == 0) {
    std::printf("preprocessing not needed\n");
    return;
  }
  std::printf("preprocessing kept %d of %d variables and %lld of %lld clauses in %.3f seconds\n",
              p.vars_after, p.vars_before, static_cast<long long>(p.clauses_after),
              static_cast<long long>(p.clauses_before), p.seconds);
  std::printf("fixed %d, equivalent %d, eliminated %d, free %d, subsumed %lld, strengthened %lld\n",
              p.backbone, p.equivalent, p.eliminated, p.free, static_cast<long long>(p.subsumed),
              static_cast<long long>(p.strengthened));
}

void* run(void*) {
  cachet::Cnf cnf;
  std::string problem = cachet::read_cnf(job.path, cnf);
  if (!problem.empty()) {
    std::string text = "cachet: " + std::string(job.path) + ": " + problem + "\n";
    std::lock_guard<std::mutex> guard(job.lock);
    fatal(stderr, text.c_str(), kStatusBadInput);
  }
  const int read_vars = cnf.vars;
  mpz_t count;
  mpz_init(count);
  {
    // The formula as read first, for a moment: what that counts at once
    // is not worth the preprocessing, and on some (planning formulas) the
    // count of the simplified formula searches longer.
    cachet::PreprocessStats simplified;
    // A counter under the heap bound; a moment's counter also stops after
    // first_seconds, the last one only at the time limit.
    auto make_counter = [&](const cachet::BranchHint& hint, bool for_a_moment) {
      auto made = std::make_unique<cachet::Counter>(cnf, hint, job.cache_bytes);
      made->bound_heap(job.heap_bytes);
      if (for_a_moment)
        made->stop_at(std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(first_seconds(job.seconds))));
      return made;
    };
    auto counter = make_counter(cachet::tree_hint(cnf), true);
    counter->count(count);
    // Then, where the tree hint was left out only for a width that is
    // large next to the variables but small in itself (grids), a moment
    // with the hint: there it turns minutes into a fraction of a second,
    // while on formulas whose conflicts lead the search it can cost tenfold.
    if (counter->stopped()) {
      cachet::BranchHint narrow = cachet::tree_hint(cnf, kNarrowWidth);
      if (!narrow.bonus.empty() && cachet::tree_hint(cnf).bonus.empty()) {
        counter.reset();
        counter = make_counter(narrow, true);
        counter->count(count);
      }
    }
    if (counter->stopped()) {
      counter.reset();
      simplified = cachet::preprocess(cnf, preprocess_seconds(job.seconds));
      counter = make_counter(cachet::tree_hint(cnf, 0, kFinalRestarts), false);
      counter->count(count);
    }
    const cachet::Counter& counted = *counter;
    // The digits of a large count take a while; they are made under the
    // clock, so that only the writing of the report holds the lock.
    char* digits = mpz_get_str(nullptr, 10, count);
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - job.start).count();
    const cachet::SearchStats& s = counted.stats();
    std::lock_guard<std::mutex> guard(job.lock);
    std::printf("variables %d in clauses, %lld declared but unused\n", read_vars,
                static_cast<long long>(cnf.unused));
    print_preprocess(simplified);
    std::printf(
        "decisions %llu, conflicts %llu, learned %llu, components %llu\n",
        static_cast<unsigned long long>(s.decisions), static_cast<unsigned long long>(s.conflicts),
        static_cast<unsigned long long>(s.learned), static_cast<unsigned long long>(s.components));
    std::printf("literals probed %llu, failed %llu, splits skipped %llu\n",
                static_cast<unsigned long long>(s.probes),
                static_cast<unsigned long long>(s.failed),
                static_cast<unsigned long long>(s.unsplit));
    std::printf("cache entries %zu, hits %llu, evicted %llu, withdrawn %llu, bytes %zu\n",
                counted.cache().entries(), static_cast<unsigned long long>(counted.cache().hits()),
                static_cast<unsigned long long>(counted.cache().evictions()),
                static_cast<unsigned long long>(s.purged), counted.cache().bytes());
    std::printf("time %.3f seconds\n", elapsed);
    std::fputs("exact model count: solutions ", stdout);
    std::fputs(digits, stdout);
    std::fputs("\n", stdout);
    std::fputs(REPORT_END_LINE, stdout);
    std::fflush(stdout);
    // A report cut by a full disk must not end like a whole one.
    if (std::ferror(stdout)) fatal(stderr, "cachet: cannot write the report\n", kStatusNoReport);
    std::free(digits);
    job.finished = true;
  }
  mpz_clear(count);
  job.finished_signal.notify_all();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  job.start = std::chrono::steady_clock::now();
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-t") == 0 || std::strcmp(arg, "-m") == 0) {
      if (i + 1 >= argc) usage_error("option needs a value");
      long value = 0;
      if (arg[1] == 't') {
        if (!parse_count(argv[++i], 2147483647L, value)) usage_error("bad time limit");
        job.seconds = value;
      } else {
        if (!parse_count(argv[++i], 1L << 30, value) || value == 0) usage_error("bad memory bound");
        job.cache_bytes = static_cast<std::size_t>(value) << 20;
      }
    } else if (arg[0] == '-' && arg[1] != '\0') {
      usage_error("unknown option");
    } else if (job.path) {
      usage_error("more than one formula file");
    } else {
      job.path = arg;
    }
  }
  if (!job.path) usage_error("no formula file");
  job.heap_bytes = bound_heap(job.cache_bytes);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, job.stack_bytes);
  pthread_t worker;
  if (pthread_create(&worker, &attr, run, nullptr) != 0)
    fatal(stderr, "cachet: cannot start the search\n", kStatusNoMemory);
  pthread_attr_destroy(&attr);

  std::unique_lock<std::mutex> guard(job.lock);
  if (job.seconds > 0) {
    const auto deadline = job.start + std::chrono::seconds(job.seconds);
    if (!job.finished_signal.wait_until(guard, deadline, [] { return job.finished; })) {
      // The search may be anywhere; end the process without unwinding it.
      std::printf("timed out after %ld seconds\n", job.seconds);
      std::fflush(stdout);
      _exit(kStatusTimeOut);
    }
  } else {
    job.finished_signal.wait(guard, [] { return job.finished; });
  }
  guard.unlock();
  pthread_join(worker, nullptr);
  return 0;
}
