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

#include "counters/about.h"
#include "counters/cachet/allocator.h"
#include "counters/cachet/cnf.h"
#include "counters/cachet/preprocess.h"
#include "counters/cachet/problem.h"
#include "counters/cachet/schedule.h"
#include "counters/cachet/search.h"
#include "counters/cachet/tables.h"
#include "counters/cachet/tracks.h"
#include "counters/cachet/tuning.h"
#include "counters/cachet/xor.h"
#include "counters/status.h"
#include "io/io.h"
#include "io/report.h"

namespace {

constexpr const char* kUsage = "usage: cachet FILE [-t SECONDS] [-m MEGABYTES]\n";
constexpr const char* kHelp =
    "Usage: cachet FILE [-t SECONDS] [-m MEGABYTES]\n"
    "Counts the models of the DIMACS CNF formula in FILE exactly.\n"
    "\n"
    "FILE is plain text or compressed with gzip, xz, bzip2 or zstd (told by its\n"
    "first bytes, not by its name). The report on standard output holds the line\n"
    "\"exact model count: solutions N\" and ends with the line \"end of report\".\n"
    "\n"
    "Options:\n"
    "  -t SECONDS    stop after SECONDS seconds with \"timed out after SECONDS\n"
    "                seconds\" (default: no limit)\n"
    "  -m MEGABYTES  bound of the whole heap, most of it the cache of component\n"
    "                counts (default 2048)\n"
    "  -h, --help    print this help and exit\n"
    "  --version     print the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  the count is in the report\n"
    "  1  the time limit ran out first\n"
    "  2  a usage error, or a formula file that cannot be opened, is malformed or\n"
    "     is a corrupt archive (the reason on standard error)\n"
    "  3  the memory bound or a system resource ran out\n"
    "  4  the report could not be written whole\n";
constexpr int kStatusTimeOut = COUNTER_TIME_OUT;
constexpr int kStatusBadInput = COUNTER_BAD_INPUT;
constexpr int kStatusNoMemory = COUNTER_NO_MEMORY;
constexpr int kStatusNoReport = COUNTER_NO_REPORT;

// How the process ends. Up to four threads may want to end it: the
// search of the formula as read, the other counts on the run thread, the
// clock on the main thread and an out-of-memory end on any of them. Each
// ends it the same way: it takes `lock`, writes what it has to say (a
// report, "timed out", a message on standard error) and calls _exit with
// the lock still held. The lock is never given back, so the first to take
// it is the only one that writes: the others block on it until the
// process is gone, wherever they are in their work, and nothing unwinds
// the threads or runs destructors while another one still counts. Work
// that takes long (the digits of a large count) is done before the lock,
// so that the clock is held up only by the writing itself.
//
// The one hand-over between the threads: the run thread, before the
// tables, may set `give_way`; the search of the formula as read then stops
// at its next check, frees its cache and sets `as_read_gone`, on which the
// run thread waits. If that search finishes its count first instead, it
// reports and ends the process, and the wait never returns.
struct Job {
  const char* path = nullptr;
  long seconds = 0;  // 0: no limit
  std::size_t cache_bytes = std::size_t{2048} << 20;
  std::size_t heap_bytes = 0;                             // the bound on the whole heap
  std::size_t stack_bytes = cachet::tuning::kStackBytes;  // of each search thread
  std::chrono::steady_clock::time_point start;
  std::mutex lock;  // taken by whatever ends the process, never given back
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

// How one count may end early: after a moment, when asked to give way,
// or, still enumerating components, at a moment on the clock.
struct Ending {
  double moment_seconds = 0.0;  // 0: no moment
  const std::atomic<bool>* give_way = nullptr;
  std::chrono::steady_clock::time_point enumerating_at =
      std::chrono::steady_clock::time_point::max();
  double pause_seconds = 0.0;  // with `pause`: when the count hands the processor over
  cachet::Counter::Pause* pause = nullptr;
};

std::chrono::steady_clock::duration span(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

// Makes a counter under the heap bound and counts; a count that finishes
// reports and ends the process. Returns, with the counter's memory freed,
// only when the count was stopped.
void count_or_stop(const cachet::Cnf& cnf, int read_vars, const cachet::PreprocessStats& simplified,
                   const cachet::BranchHint& hint, const Ending& ending, mpz_t count) {
  auto counter = std::make_unique<cachet::Counter>(cnf, hint, job.cache_bytes);
  counter->bound_heap(job.heap_bytes);
  if (ending.moment_seconds > 0.0)
    counter->stop_at(std::chrono::steady_clock::now() + span(ending.moment_seconds));
  if (ending.give_way) counter->give_way_to(ending.give_way);
  if (ending.enumerating_at != std::chrono::steady_clock::time_point::max())
    counter->stop_if_enumerating_at(ending.enumerating_at);
  if (ending.pause)
    counter->pause_at(std::chrono::steady_clock::now() + span(ending.pause_seconds), ending.pause,
                      job.heap_bytes / 2);
  counter->count(count);
  if (!counter->stopped()) report(cnf, read_vars, simplified, *counter, count);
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
  Ending ending;
  ending.give_way = &job.give_way;
  count_or_stop(as_read.cnf, as_read.read_vars, cachet::PreprocessStats{},
                cachet::tree_hint(as_read.cnf), ending, count);
  // Stopped to give way: its cache is freed before the tables start.
  mpz_clear(count);
  job.as_read_gone.store(true, std::memory_order_release);
  job.as_read_gone.notify_all();
  return nullptr;
}

// Alone on one processor, the count of the formula as read runs first
// for a slice on a thread of its own and then waits, its search where it
// was, while the run thread tries the quick preprocessing; the run thread
// waits in turn until the count has had the rest of its moment. Only one
// of the two threads runs at a time. Never freed: the count that finishes
// ends the process from either thread.
class Handover final : public cachet::Counter::Pause {
 public:
  Handover(const cachet::Cnf& cnf, int read_vars, const cachet::BranchHint& hint)
      : cnf_(cnf), read_vars_(read_vars), hint_(hint) {}

  // The slice's thread.
  static void* count(void* arg) {
    Handover& self = *static_cast<Handover*>(arg);
    mpz_t count;
    mpz_init(count);
    Ending ending;
    ending.pause_seconds = self.slice_seconds;
    ending.pause = &self;
    count_or_stop(self.cnf_, self.read_vars_, cachet::PreprocessStats{}, self.hint_, ending, count);
    // Stopped at the end of its moment: its cache is freed.
    mpz_clear(count);
    self.state_.store(kGone, std::memory_order_release);
    self.state_.notify_all();
    return nullptr;
  }

  std::chrono::steady_clock::time_point wait() override {
    state_.store(kPaused, std::memory_order_release);
    state_.notify_all();
    state_.wait(kPaused, std::memory_order_acquire);
    return stop_at_;
  }

  // The run thread's side: returns once the count waits (a count that
  // finishes in its slice ends the process instead).
  void wait_paused() { state_.wait(kRunning, std::memory_order_acquire); }
  // Lets the count go on until `stop_at` and returns once it stopped.
  void resume_until(std::chrono::steady_clock::time_point stop_at) {
    stop_at_ = stop_at;
    state_.store(kResumed, std::memory_order_release);
    state_.notify_all();
    for (int state = state_.load(std::memory_order_acquire); state != kGone;
         state = state_.load(std::memory_order_acquire))
      state_.wait(state, std::memory_order_acquire);
  }

  double slice_seconds = 0.0;

 private:
  static constexpr int kRunning = 0, kPaused = 1, kResumed = 2, kGone = 3;
  const cachet::Cnf& cnf_;
  const int read_vars_;
  const cachet::BranchHint& hint_;
  std::chrono::steady_clock::time_point stop_at_;
  std::atomic<int> state_{kRunning};
};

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

// A first look (`first`): a few orders within a wider margin say whether
// the restarts may find a plan, at little cost.
bool plan_tables(const cachet::Schedule& schedule, const cachet::Cnf& cnf, bool first,
                 cachet::TablePlan& plan) {
  if (cnf.has_empty_clause) return false;
  std::vector<std::uint32_t> order;
  std::uint32_t width = 0;
  if (!cachet::cheapest_elimination(
          cnf, first ? cachet::tuning::kFirstRestarts : cachet::tuning::kTableRestarts, order,
          width, first ? 1.0 : cachet::tuning::kTableLook) ||
      !schedule.order_may_pay(width))
    return false;
  plan = cachet::plan_tables(cnf, std::move(order));
  return schedule.tables_pay(plan, first);
}

// Ends the search of the formula as read and waits until its memory is
// free (see Job for the hand-over).
void give_way() {
  if (job.give_way.exchange(true)) return;
  job.as_read_gone.wait(false, std::memory_order_acquire);
}

// The weighted and projected problems: one search, on the formula as read.
[[noreturn]] void count_track(const cachet::Cnf& cnf, const cachet::Problem& asked) {
  cachet::TrackCounter counter(cnf, asked, job.cache_bytes);
  // The definability tests take the preprocessing's share of the time.
  cachet::Schedule schedule;
  schedule.seconds = job.seconds;
  schedule.heap_bytes = job.heap_bytes;
  const int defined = counter.show_defined(cnf, schedule.preprocess_seconds());
  const bool weighted = cachet::is_weighted(asked.track);
  cachet::TrackCount counted;
  std::unique_ptr<cachet::Counter> plain;
  if (!weighted && counter.all_shown()) {
    // Every variable in a clause shown: the projected count is the model
    // count of the clauses, times what the variables outside them add.
    cachet::Cnf clauses = cnf;
    clauses.unused = 0;
    clauses.factor = 1;
    plain = std::make_unique<cachet::Counter>(clauses, cachet::tree_hint(clauses), job.cache_bytes);
    plain->bound_heap(job.heap_bytes);
    mpz_class models;
    plain->count(models.get_mpz_t());
    counted.satisfiable = models > 0;
    counted.value = mpq_class(models) * counter.outside();
  } else {
    // Without clause learning nothing else leads this search: the tree's
    // order at any width.
    cachet::BranchHint any_width;
    const cachet::BranchHint hint = cachet::tree_hint(cnf, 0, 0, &any_width);
    counter.set_hint(hint.bonus.empty() ? any_width.bonus : hint.bonus);
    counted = counter.count();
  }
  std::string digits = counted.value.get_num().get_str();
  if (weighted) digits += "/" + counted.value.get_den().get_str();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - job.start).count();
  job.lock.lock();
  const cachet::TrackStats& s = counter.stats();
  std::printf("variables %d in clauses, %lld declared but unused\n", cnf.vars,
              static_cast<long long>(cnf.unused));
  std::printf("problem %s: %zu shown variables, %zu weighted literals\n",
              cachet::track_name(asked.track),
              cachet::is_projected(asked.track) ? asked.shown.size() : asked.dense.size() - 1,
              asked.weights.size());
  if (cachet::is_projected(asked.track))
    std::printf("hidden variables defined by the shown ones %d%s\n", defined,
                plain ? ", all shown: counted as a model count" : "");
  if (plain) {
    print_search(*plain);
  } else {
    std::printf("decisions %llu, components %llu, satisfiability calls %llu\n",
                static_cast<unsigned long long>(s.decisions),
                static_cast<unsigned long long>(s.components),
                static_cast<unsigned long long>(s.sat_calls));
    std::printf("cache entries %zu, hits %llu, emptied %llu\n", counter.cache_entries(),
                static_cast<unsigned long long>(s.hits),
                static_cast<unsigned long long>(s.cleared));
  }
  std::printf("time %.3f seconds\n", elapsed);
  std::printf("satisfiable %s\n", counted.satisfiable ? "yes" : "no");
  std::printf("exact %s count: solutions ", asked.track == cachet::Track::kWmc ? "weighted model"
                                            : asked.track == cachet::Track::kPmc
                                                ? "projected model"
                                                : "projected weighted model");
  std::fputs(digits.c_str(), stdout);
  std::fputs("\n", stdout);
  std::fputs(REPORT_END_LINE, stdout);
  std::fflush(stdout);
  if (std::ferror(stdout)) fatal(stderr, "cachet: cannot write the report\n", kStatusNoReport);
  _exit(0);
}

// Reads the formula, starts the count of it as read beside, and counts
// the preprocessed formula, in the order that the schedule decides.
void* run(void*) {
  cachet::Cnf cnf;
  cachet::Problem asked;
  std::string problem = cachet::read_problem(job.path, cnf, asked);
  if (!problem.empty()) {
    std::string text = "cachet: " + std::string(job.path) + ": " + problem + "\n";
    std::lock_guard<std::mutex> guard(job.lock);
    fatal(stderr, text.c_str(), kStatusBadInput);
  }
  if (asked.track != cachet::Track::kMc) count_track(cnf, asked);
  const int read_vars = cnf.vars;
  // Where parity constraints make up much of the formula, their
  // elimination goes before either search: it is exact and takes
  // milliseconds, where a search of them takes hours, and on one processor
  // the formula as read would otherwise have its moment first. Where they
  // are a few among other clauses, the formula as read stays as it is for
  // its search; the preprocessing has them.
  // Otherwise the quick preprocessing alone takes over what the
  // elimination found (`without`), instead of solving it again.
  cachet::Cnf without = cnf;
  cachet::XorsSolved solved;
  solved.vars = cnf.vars;
  solved.clauses = static_cast<std::int64_t>(cnf.start.size());
  {
    const auto start = std::chrono::steady_clock::now();
    solved.found = cachet::eliminate_xors(without);
    solved.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const cachet::XorStats& xors = solved.found;
  const bool parity_first =
      xors.unsatisfiable ||
      std::int64_t{xors.removed + xors.free} * cachet::tuning::kXorShareAsRead >= cnf.vars;
  if (parity_first) cnf = std::move(without);
  mpz_t count;
  mpz_init(count);
  cpu_set_t cpus;
  cachet::Schedule schedule;
  schedule.seconds = job.seconds;
  schedule.heap_bytes = job.heap_bytes;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && cachet::search_beside(CPU_COUNT(&cpus))) {
    // Never freed: the process ends while that search may still use it.
    AsRead* as_read = new AsRead{cnf, read_vars, cpus};
    // A new thread starts on its creator's processor, and there the two
    // searches shared it for the first tens of milliseconds in about half
    // of the runs, which doubled the time of a quick count. So the search
    // of the formula as read starts on another processor of the set.
    cpu_set_t elsewhere = cpus;
    const int here = sched_getcpu();
    if (here >= 0 && here < CPU_SETSIZE && CPU_ISSET(here, &elsewhere)) CPU_CLR(here, &elsewhere);
    schedule.beside = start_thread(count_as_read, as_read, &elsewhere);
    if (!schedule.beside) delete as_read;
  }
  if (parity_first || !schedule.moment_as_read()) without = cachet::Cnf{};
  const double moment = schedule.moment_seconds();
  Ending for_a_moment;
  for_a_moment.moment_seconds = moment;
  if (schedule.moment_as_read()) {
    // On one processor the two searches would halve each other's speed:
    // the formula as read gets a moment of its own first instead, since
    // what that counts at once is not worth the preprocessing; before it,
    // only a slice of that count and the instant count of a quick
    // preprocessing (Schedule::slice_seconds, Schedule::instant_seconds).
    // The slice's search waits for the rest of its moment instead of
    // starting again, so a count as read that outlasts the slice loses
    // nothing to it.
    const cachet::BranchHint as_read_hint = cachet::tree_hint(cnf);
    Handover* slice = nullptr;
    if (schedule.slice_seconds() > 0.0) {
      slice = new Handover(cnf, read_vars, as_read_hint);
      slice->slice_seconds = schedule.slice_seconds();
      if (start_thread(Handover::count, slice)) {
        slice->wait_paused();
      } else {
        delete slice;
        slice = nullptr;
      }
    }
    {
      cachet::PreprocessSteps steps;
      steps.past_an_unsettled_oracle = false;
      cachet::Cnf quick = parity_first ? cnf : std::move(without);
      const cachet::PreprocessStats looked =
          parity_first ? cachet::preprocess(quick, schedule.instant_seconds(), steps)
                       : cachet::preprocess(quick, schedule.instant_seconds(), steps, solved);
      if (schedule.instant_pays(looked)) {
        Ending instant;
        instant.moment_seconds = schedule.instant_seconds();
        count_or_stop(quick, read_vars, looked, cachet::tree_hint(quick), instant, count);
      }
    }
    if (slice) {
      slice->resume_until(std::chrono::steady_clock::now() + span(moment - slice->slice_seconds));
    } else {
      count_or_stop(cnf, read_vars, cachet::PreprocessStats{}, as_read_hint, for_a_moment, count);
    }
  }
  cachet::Measured measured;
  measured.simplified = cachet::preprocess(cnf, schedule.preprocess_seconds());
  const cachet::PreprocessStats& simplified = measured.simplified;
  cachet::BranchHint wide;
  const cachet::BranchHint hint = cachet::tree_hint(cnf, 0, cachet::tuning::kFinalRestarts, &wide);
  measured.hint = !hint.bonus.empty();
  measured.wide_hint = !wide.bonus.empty();
  cachet::TablePlan plan;
  measured.tables = plan_tables(schedule, cnf, true, plan);
  cachet::BranchHint narrow;
  if (!measured.hint) {
    narrow = cachet::tree_hint(cnf, cachet::tuning::kNarrowWidth);
    measured.narrow_hint = !narrow.bonus.empty();
  }
  switch (schedule.moment(measured)) {
    case cachet::Moment::kNone:
      break;
    case cachet::Moment::kNarrowHint:
      count_or_stop(cnf, read_vars, simplified, narrow, for_a_moment, count);
      break;
    case cachet::Moment::kWaitBeside:
      std::this_thread::sleep_for(std::chrono::duration<double>(moment));
      break;
    case cachet::Moment::kHint:
      count_or_stop(cnf, read_vars, simplified, hint, for_a_moment, count);
      break;
  }
  if (measured.tables && plan_tables(schedule, cnf, false, plan)) {
    if (schedule.give_way_for(plan)) give_way();
    auto threads_for = [&](int primes) {
      const int threads = schedule.table_threads(primes, plan);
      if (threads == 2) give_way();
      return threads;
    };
    TablesDone done{&plan, 0, false};
    cachet::count_by_tables(cnf, plan, count, &done.passes, threads_for);
    done.gave_way = job.give_way.load(std::memory_order_relaxed);
    mpz_mul(count, count, cnf.factor.get_mpz_t());
    mpz_mul_2exp(count, count, static_cast<mp_bitcnt_t>(cnf.unused));
    report(cnf, read_vars, simplified, done, count);
  }
  if (schedule.leave_to_beside(simplified)) return nullptr;
  Ending to_the_end;
  if (schedule.wide_if_enumerating(measured))
    to_the_end.enumerating_at = job.start + span(schedule.enumerating_seconds());
  count_or_stop(cnf, read_vars, simplified, hint, to_the_end, count);
  count_or_stop(cnf, read_vars, simplified, wide, Ending{}, count);
  // A count without an ending is never stopped.
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  job.start = std::chrono::steady_clock::now();
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    answer_help_or_version(arg, "cachet", kHelp);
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
