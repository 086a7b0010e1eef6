// cachet FILE [-t SECONDS] [-m MEGABYTES]: the exact model count of a DIMACS
// CNF formula. The report on standard output holds "solutions COUNT" and a
// last line "end of report" (io/report.h) once it is whole; when
// the time limit runs out first it says "timed out" instead, and the exit
// status is non-zero.
//
// Two searches run side by side, each on a thread of its own with a deep
// stack (the recursion goes one level per decision): one counts the formula
// as read, the other the preprocessed formula, and the first to finish
// reports. Neither order wins everywhere: preprocessing turns minutes into
// seconds on circuit and quasigroup formulas, while on planning formulas
// (logistics.c: 65 s as read, over 150 s after any of the steps) the
// simplified formula searches longer, and no share of one thread's time
// found beforehand gives both. The main thread only keeps the clock, so a
// time-out is reported at once, whatever the searches are doing.

#include <gmp.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "counters/cachet/allocator.h"
#include "counters/cachet/cnf.h"
#include "counters/cachet/preprocess.h"
#include "counters/cachet/search.h"
#include "counters/cachet/tables.h"
#include "counters/cachet/xor.h"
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
  std::size_t heap_bytes = 0;             // the bound on the whole heap
  std::size_t stack_bytes = kStackBytes;  // of each search thread
  std::chrono::steady_clock::time_point start;
  std::mutex lock;  // taken by whatever ends the process, never given back
  // The count by tables asks the search beside to end, which then says so.
  std::atomic<bool> give_way{false};
  std::atomic<bool> as_read_gone{false};
};

// Never destroyed: a fatal end on a search thread runs the static
// destructors while the other threads still run.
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
    // The two stacks take at most a quarter of a tight address space, and
    // the threads share one malloc arena: each arena of its own reserves
    // 64 MiB of address space, which under 1 GiB made the system refuse
    // memory before the bound was reached.
    mallopt(M_ARENA_MAX, 1);
    const std::size_t limit = static_cast<std::size_t>(space.rlim_cur);
    job.stack_bytes = std::min(job.stack_bytes, limit / 8);
    bound = std::min(bound, (limit - 2 * job.stack_bytes) / 4 * 3);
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

// The count of the preprocessed formula is the long one: there a narrower
// elimination order is worth the tenth of a second that its min-fill
// restarts may take (mc2022_track1_118: width 26 -> 20, from a time-out at
// 300 s to 73 s).
constexpr int kFinalRestarts = 20;

// The count with the narrow hint gets this long.
double moment_seconds(long limit) {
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
  if (p.xor_rows > 0)
    std::printf("parity constraints %d, variables removed with them %d\n", p.xor_rows,
                p.xor_removed);
}

// A counter under the heap bound; a moment's counter also stops after
// moment_seconds, the others only at the time limit.
std::unique_ptr<cachet::Counter> make_counter(const cachet::Cnf& cnf,
                                              const cachet::BranchHint& hint, bool for_a_moment) {
  auto made = std::make_unique<cachet::Counter>(cnf, hint, job.cache_bytes);
  made->bound_heap(job.heap_bytes);
  if (for_a_moment)
    made->stop_at(std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(moment_seconds(job.seconds))));
  return made;
}

// What each way of counting says of its work in the report.
void print_search(const cachet::Counter& counted) {
  const cachet::SearchStats& s = counted.stats();
  std::printf(
      "decisions %llu, conflicts %llu, learned %llu, components %llu\n",
      static_cast<unsigned long long>(s.decisions), static_cast<unsigned long long>(s.conflicts),
      static_cast<unsigned long long>(s.learned), static_cast<unsigned long long>(s.components));
  std::printf("literals probed %llu, failed %llu, splits skipped %llu\n",
              static_cast<unsigned long long>(s.probes), static_cast<unsigned long long>(s.failed),
              static_cast<unsigned long long>(s.unsplit));
  std::printf("cache entries %zu, hits %llu, evicted %llu, withdrawn %llu, bytes %zu\n",
              counted.cache().entries(), static_cast<unsigned long long>(counted.cache().hits()),
              static_cast<unsigned long long>(counted.cache().evictions()),
              static_cast<unsigned long long>(s.purged), counted.cache().bytes());
}

struct TablesDone {
  const cachet::TablePlan* plan;
  int passes;
  bool gave_way;  // the search beside ended to leave the tables their memory
};

void print_tables(const TablesDone& done) {
  std::printf(
      "counted by tables: %zu variables summed out, widest table %u, %.3g entries per "
      "pass, %d passes, %zu KiB of tables%s\n",
      done.plan->order.size(), done.plan->width, done.plan->work, done.passes,
      done.plan->peak_bytes >> 10, done.gave_way ? ", the search beside gave way" : "");
}

// Writes the report of the count that finished first and ends the
// process: holding the lock to the end keeps the other search, the clock
// and an out-of-memory end from writing anything after it.
template <class Work>
[[noreturn]] void report(const cachet::Cnf& cnf, int read_vars,
                         const cachet::PreprocessStats& simplified, const Work& work, mpz_t count) {
  // The digits of a large count take a while; they are made under the
  // clock, so that only the writing of the report holds the lock.
  char* digits = mpz_get_str(nullptr, 10, count);
  double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - job.start).count();
  job.lock.lock();
  std::printf("variables %d in clauses, %lld declared but unused\n", read_vars,
              static_cast<long long>(cnf.unused));
  print_preprocess(simplified);
  if constexpr (std::is_same_v<Work, TablesDone>) {
    print_tables(work);
  } else {
    print_search(work);
  }
  std::printf("time %.3f seconds\n", elapsed);
  std::fputs("exact model count: solutions ", stdout);
  std::fputs(digits, stdout);
  std::fputs("\n", stdout);
  std::fputs(REPORT_END_LINE, stdout);
  std::fflush(stdout);
  // A report cut by a full disk must not end like a whole one.
  if (std::ferror(stdout)) fatal(stderr, "cachet: cannot write the report\n", kStatusNoReport);
  _exit(0);
}

struct AsRead {
  cachet::Cnf cnf;
  int read_vars = 0;
  cpu_set_t cpus;  // the process's processors
};

// The formula as read, with the hint of the default rule, to the end.
void* count_as_read(void* arg) {
  const AsRead& as_read = *static_cast<const AsRead*>(arg);
  // Placed apart at the start; from here the scheduler may move it.
  sched_setaffinity(0, sizeof as_read.cpus, &as_read.cpus);
  mpz_t count;
  mpz_init(count);
  auto counter = make_counter(as_read.cnf, cachet::tree_hint(as_read.cnf), false);
  counter->give_way_to(&job.give_way);
  counter->count(count);
  if (counter->stopped()) {
    // Its cache is freed before the tables that it gives way to start.
    counter.reset();
    mpz_clear(count);
    job.as_read_gone.store(true, std::memory_order_release);
    return nullptr;
  }
  report(as_read.cnf, as_read.read_vars, cachet::PreprocessStats{}, *counter, count);
}

// `first_cpus`, when given, is where the thread starts; it widens its own
// affinity afterwards.
bool start_thread(void* (*body)(void*), void* arg, const cpu_set_t* first_cpus = nullptr) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, job.stack_bytes);
  if (first_cpus) pthread_attr_setaffinity_np(&attr, sizeof *first_cpus, first_cpus);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attr, body, arg) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_detach(thread);
  return started;
}

// Counting by tables is planned where its work and memory are certain to
// be small enough: at most this many entries per pass (about a minute),
// and a share of the heap bound that leaves the search beside its cache.
constexpr double kTableWork = 17179869184.0;  // 2^34
// The restarts that choose the order run only for counts that the search
// did not find at once; for those, a second's look pays (mc2021_track1_053:
// 2.86e9 entries per pass after 20 restarts, 2.01e9 with this).
constexpr int kTableRestarts = 1000;
constexpr double kTableLook = 8.0;
constexpr int kFirstRestarts = 5;
// Passes modulo primes that are worth a second thread.
constexpr int kPassesForTwo = 4;

// A first look (`first`): a few orders within a wider margin say whether
// the restarts may find a plan, at little cost.
bool plan_tables(const cachet::Cnf& cnf, bool first, cachet::TablePlan& plan) {
  if (cnf.has_empty_clause) return false;
  std::vector<std::uint32_t> order;
  std::uint32_t width = 0;
  if (!cachet::cheapest_elimination(cnf, first ? kFirstRestarts : kTableRestarts, order, width,
                                    first ? 1.0 : kTableLook) ||
      width >= 32)
    return false;
  plan = cachet::plan_tables(cnf, std::move(order));
  const double margin = first ? 16.0 : 1.0;
  return plan.work <= kTableWork * margin &&
         static_cast<double>(plan.peak_bytes) <= static_cast<double>(job.heap_bytes / 2) * margin;
}

// The cache keeps the heap within three quarters of the bound; tables
// beside it must fit in the rest with room for the search. Larger ones
// have half the bound, and the search beside gives way to them.
bool fits_beside(const cachet::TablePlan& plan) { return plan.peak_bytes <= job.heap_bytes / 5; }

// Ends the search of the formula as read and waits until its memory is
// free.
void give_way() {
  if (job.give_way.exchange(true)) return;
  while (!job.as_read_gone.load(std::memory_order_acquire))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Two searches side by side are worth their memory only if they differ:
// a preprocessing that removed at most an eighth of the variables leaves
// the search of the formula as read a close copy of this one.
bool nearly_as_read(const cachet::PreprocessStats& simplified) {
  return !simplified.unsatisfiable &&
         std::int64_t{simplified.vars_after} * 8 >= std::int64_t{simplified.vars_before} * 7;
}

// Reads the formula, starts the count of it as read beside, and counts
// the preprocessed formula.
void* run(void*) {
  cachet::Cnf cnf;
  std::string problem = cachet::read_cnf(job.path, cnf);
  if (!problem.empty()) {
    std::string text = "cachet: " + std::string(job.path) + ": " + problem + "\n";
    std::lock_guard<std::mutex> guard(job.lock);
    fatal(stderr, text.c_str(), kStatusBadInput);
  }
  const int read_vars = cnf.vars;
  // Where parity constraints make up much of the formula, their
  // elimination goes before either search: it is exact and takes
  // milliseconds, where a search of them takes hours, and on one processor
  // the formula as read would otherwise have its moment first. Where they
  // are a few among other clauses, the formula as read stays as it is for
  // its search (mc2022_track1_019: one variable removed and three rows
  // rewritten made its count 0.5 s -> 2.3 s); the preprocessing has them.
  {
    cachet::Cnf without = cnf;
    const cachet::XorStats xors = cachet::eliminate_xors(without);
    if (xors.unsatisfiable || std::int64_t{xors.removed + xors.free} * 8 >= cnf.vars)
      cnf = std::move(without);
  }
  mpz_t count;
  mpz_init(count);
  cpu_set_t cpus;
  bool beside = false;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= 2) {
    // Never freed: the process ends while that search may still use it.
    AsRead* as_read = new AsRead{cnf, read_vars, cpus};
    // A new thread starts on its creator's processor, and there the two
    // searches shared it for the first tens of milliseconds in about half
    // of the runs, which doubled the time of a quick count. So the search
    // of the formula as read starts on another processor of the set.
    cpu_set_t elsewhere = cpus;
    const int here = sched_getcpu();
    if (here >= 0 && here < CPU_SETSIZE && CPU_ISSET(here, &elsewhere)) CPU_CLR(here, &elsewhere);
    beside = start_thread(count_as_read, as_read, &elsewhere);
    if (!beside) delete as_read;
  }
  if (!beside) {
    // On one processor the two searches would halve each other's speed:
    // the formula as read gets a moment of its own first instead, since
    // what that counts at once is not worth the preprocessing.
    auto counter = make_counter(cnf, cachet::tree_hint(cnf), true);
    counter->count(count);
    if (!counter->stopped()) report(cnf, read_vars, cachet::PreprocessStats{}, *counter, count);
  }
  const cachet::PreprocessStats simplified =
      cachet::preprocess(cnf, preprocess_seconds(job.seconds));
  // Where the tree hint was left out only for a width that is large next
  // to the variables but small in itself (grids), a moment with the hint
  // first: there it turns minutes into a fraction of a second, while on
  // formulas whose conflicts lead the search it can cost tenfold.
  cachet::BranchHint wide;
  const cachet::BranchHint hint = cachet::tree_hint(cnf, 0, kFinalRestarts, &wide);
  cachet::TablePlan plan;
  bool by_tables = plan_tables(cnf, true, plan);
  bool had_moment = false;
  if (hint.bonus.empty()) {
    const cachet::BranchHint narrow = cachet::tree_hint(cnf, kNarrowWidth);
    if (!narrow.bonus.empty()) {
      auto counter = make_counter(cnf, narrow, true);
      counter->count(count);
      if (!counter->stopped()) report(cnf, read_vars, simplified, *counter, count);
      had_moment = true;
    }
  }
  if (by_tables) {
    // The tables' work is 2^width per variable however easy the formula
    // is; a search finds the easy ones at once, so it has a moment first.
    if (!had_moment) {
      if (beside && simplified.vars_after == simplified.vars_before) {
        // The search beside is this one: its moment is the wait.
        std::this_thread::sleep_for(std::chrono::duration<double>(moment_seconds(job.seconds)));
      } else {
        auto counter = make_counter(cnf, hint, true);
        counter->count(count);
        if (!counter->stopped()) report(cnf, read_vars, simplified, *counter, count);
      }
    }
    by_tables = plan_tables(cnf, false, plan);
    if (by_tables && beside && !fits_beside(plan)) give_way();
  }
  if (by_tables) {
    // Where the count takes many passes, two run at a time on the second
    // processor, which the search beside then gives up: by then it has had
    // its moment and more, on a formula narrow enough for tables.
    auto threads_for = [&](int primes) {
      if (!beside || primes < kPassesForTwo || 2 * plan.peak_bytes > job.heap_bytes / 2) return 1;
      give_way();
      return 2;
    };
    TablesDone done{&plan, 0, false};
    cachet::count_by_tables(cnf, plan, count, &done.passes, threads_for);
    done.gave_way = job.give_way.load(std::memory_order_relaxed);
    mpz_mul(count, count, cnf.factor.get_mpz_t());
    mpz_mul_2exp(count, count, static_cast<mp_bitcnt_t>(cnf.unused));
    report(cnf, read_vars, simplified, done, count);
  }
  // A preprocessing that removed no variable leaves much the same search
  // as the formula as read; run beside it, the second search would only
  // take memory from the first: two caches under one bound evict each
  // other (mc2022_track1_083, 20 of 366 variables removed: 9 million
  // evictions and 101 s side by side, 87 s with the old order).
  if (beside && !simplified.unsatisfiable && simplified.vars_after == simplified.vars_before)
    return nullptr;
  auto counter = make_counter(cnf, hint, false);
  if (beside && job.seconds > 0 && hint.bonus.empty() && !wide.bonus.empty() &&
      nearly_as_read(simplified)) {
    // The search beside runs the same rule on much the same formula. If
    // this one is still enumerating components after a third of the time,
    // it takes the tree's order at any width instead: the other way to
    // split, which neither search would try.
    counter->stop_if_enumerating_at(job.start + std::chrono::seconds(job.seconds) / 3);
  }
  counter->count(count);
  if (counter->stopped()) {
    counter.reset();
    counter = make_counter(cnf, wide, false);
    counter->count(count);
  }
  report(cnf, read_vars, simplified, *counter, count);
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

  if (!start_thread(run, nullptr))
    fatal(stderr, "cachet: cannot start the search\n", kStatusNoMemory);

  // A finished search ends the process from its own thread.
  if (job.seconds <= 0) {
    for (;;) pause();
  }
  std::this_thread::sleep_until(job.start + std::chrono::seconds(job.seconds));
  job.lock.lock();
  // The searches may be anywhere; end the process without unwinding them.
  std::printf("timed out after %ld seconds\n", job.seconds);
  std::fflush(stdout);
  _exit(kStatusTimeOut);
}
