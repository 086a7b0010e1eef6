// Exact model counting: DPLL search with unit propagation on watched
// literals, splitting of the residual formula into independent components
// whose counts multiply, and a bounded cache of component counts.
//
// The class is spread over files by concern: propagate.cpp (assignment,
// propagation, backtracking), learn.cpp (conflict analysis and the learned
// clauses), probe.cpp (failed literals), components.cpp (the split),
// decide.cpp (the branching rule) and count.cpp (the counting recursion and
// the cache); counter.cpp builds it, and check.cpp checks it in the debug
// build.
#pragma once

#include <gmp.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "counters/cachet/cache.h"
#include "counters/cachet/cnf.h"
#include "counters/cachet/components.h"
#include "counters/cachet/order.h"

namespace cachet {

struct SearchStats {
  std::uint64_t decisions = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t components = 0;  // components met after a split
  std::uint64_t learned = 0;     // clauses learned from conflicts
  std::uint64_t minimized = 0;   // literals left out of them
  std::uint64_t purged = 0;      // cache entries withdrawn after a zero product
  std::uint64_t probes = 0;      // literals tried by the failed-literal test
  std::uint64_t failed = 0;      // of those, literals that failed
  std::uint64_t unsplit = 0;     // splits left out on components that kept splitting into one
  std::uint64_t shrunk = 0;      // reductions that halved the limit of learned clauses
};

class Counter {
 public:
  // `hint` is the caller's: built from the same formula (tree_hint), or
  // empty for the dynamic scores alone.
  Counter(const Cnf& cnf, const BranchHint& hint, std::size_t cache_bytes);
  ~Counter();
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  // The number of models over all declared variables, times the formula's
  // factor.
  void count(mpz_t result);

  // From `when` on, count() gives up at its next check (before every
  // decision); stopped() then tells that its result is no count.
  void stop_at(std::chrono::steady_clock::time_point when) {
    stop_at_ = when;
    may_stop_ = true;
  }
  bool stopped() const { return stopped_; }

  // From `when` on, count() also gives up at a check where it has had
  // under one conflict in a thousand decisions: it is then enumerating
  // components, not refuting, and the caller has another order to try.
  void stop_if_enumerating_at(std::chrono::steady_clock::time_point when) {
    yield_at_ = when;
    may_stop_ = true;
  }

  // count() also gives up at its next check once `flag` is set, from any
  // thread.
  void give_way_to(const std::atomic<bool>* flag) {
    give_way_ = flag;
    may_stop_ = true;
  }

  // A hand-over of the processor: at its first check from `when` on,
  // count() calls wait(), which may hold the thread as long as it likes and
  // returns the time to stop at from then on; the search then goes on
  // where it was, its cache, learned clauses and trail as they were. Until
  // then its cache gives way below `heap_until_then` instead of the bound
  // of bound_heap(), to leave the heap's rest to what runs while it waits.
  class Pause {
   public:
    virtual std::chrono::steady_clock::time_point wait() = 0;

   protected:
    ~Pause() = default;
  };
  void pause_at(std::chrono::steady_clock::time_point when, Pause* pause,
                std::size_t heap_until_then) {
    pause_at_ = when;
    pause_ = pause;
    may_stop_ = true;
    cache_.set_heap_bound(heap_until_then);
  }

  // The bound of the process's heap, for the cache to give way below it.
  void bound_heap(std::size_t bytes) {
    heap_bytes_ = bytes;
    cache_.set_heap_bound(bytes);
  }

  const SearchStats& stats() const { return stats_; }
  const ComponentCache& cache() const { return cache_; }

 private:
  // A component waiting to be counted: its sorted variables in arena_,
  // its key in keys_, and the literal to branch on first.
  struct Comp {
    std::uint32_t vbegin, vend;
    std::uint32_t kbegin, klen;
    std::uint64_t hash;
    std::uint32_t branch;   // literal code
    std::uint32_t calm;     // splits in a row on the path here that found nothing to split
    std::uint32_t skipped;  // splits left out since the last one made
  };
  // Per recursion depth: counts that live across the recursive call.
  struct Frame {
    mpz_t total, prod, child;
  };

  static constexpr std::uint32_t kNoReason = 0xffffffffu;
  static constexpr std::uint32_t kBinary =
      0x80000000u;  // reason: binary clause with this false code

  void assign(std::uint32_t code, std::uint32_t reason) {
    assert(value_[code] == 0);
    value_[code] = 1;
    value_[code ^ 1] = -1;
    level_[code >> 1] = level_now_;
    reason_[code >> 1] = reason;
    trail_.push_back(code);
  }
  ClauseStore store() const { return ClauseStore{lits_.data(), cstart_.data()}; }

  // propagate.cpp
  bool propagate();
  void backtrack(std::size_t trail_size);
  // learn.cpp
  void learn();
  void minimize();
  std::uint32_t add_learned();
  void reduce_learned();
  void bump(std::uint32_t var);
  // probe.cpp
  bool probe(std::size_t level_start);
  // decide.cpp
  // The branching rule's measure: the variable's open clauses in its
  // component (as the last split counted them, scaled where equivalent
  // variables were merged into it), plus its conflict activity and the
  // caller's static bonus. Here, to be inlined into the loops over a
  // component's variables.
  double score(std::uint32_t var) const {
    return static_cast<double>(analyser_.occurs(var)) * spread_[var] + activity_[var] + hint_[var];
  }
  std::uint32_t branch_literal(std::uint32_t var) const;
  std::uint32_t one_hot_literal(std::uint32_t clause) const;
#ifndef NDEBUG
  // check.cpp: the debug build's check of the search state and the cache.
  void check_invariants() const;
#endif
  // count.cpp
  bool should_stop();
  void finish_component(const ComponentAnalyser::Found& found);
  void choose_branch(Comp& comp) const;
  void product(std::uint32_t vbegin, std::uint32_t vend, std::size_t depth, std::uint32_t calm,
               mpz_t prod);
  void unsplit(const Comp& comp, std::size_t depth, mpz_t prod);
  void count_component(const Comp& comp, std::size_t depth, mpz_t out);

  int vars_;
  std::int64_t unused_;
  bool empty_clause_;
  mpz_class factor_;
  std::vector<std::uint32_t> lits_;               // clause literals as codes 2v + negative
  std::vector<std::uint32_t> cstart_;             // clause c: lits_[cstart_[c], cstart_[c + 1])
  std::vector<std::uint32_t> units_;              // literal codes of unit clauses
  std::vector<std::vector<std::uint32_t>> bins_;  // code -> codes implied when code is false
  // A watch names the clause and one other literal of it; when that literal
  // is true the clause is satisfied and need not be looked at.
  struct Watch {
    std::uint32_t clause, blocker;
  };
  std::vector<std::vector<Watch>> watches_;  // code -> long clauses watching it
  std::vector<std::int8_t> value_;           // code [2, 2 vars + 1]: 1 true, -1 false, 0 open
  std::vector<std::uint32_t> trail_;         // assigned codes in order
  std::size_t qhead_ = 0;                    // trail_[qhead_..] still to propagate
  std::vector<std::uint32_t> conflict_;      // the literals that propagation falsified, all false
  std::vector<std::uint32_t> level_;         // var -> decision level of its assignment
  std::vector<std::uint32_t>
      reason_;                   // var -> clause that implied it, kBinary | code, or kNoReason
  std::uint32_t level_now_ = 0;  // decisions on the current path
  std::uint32_t originals_ = 0;  // clause ids [0, originals_) are the formula's
  std::vector<std::uint32_t> learned_;     // ids of the learned clauses still in use
  std::vector<std::uint8_t> deleted_;      // id - originals_ -> learned clause dropped
  std::vector<std::uint32_t> renumbered_;  // scratch of reduce_learned(): old id -> new id
  std::size_t learned_limit_ = 0;          // learned clauses kept before a reduction
  std::size_t learned_least_ = 0;          // the lowest that limit may fall to
  std::vector<std::uint8_t> mark_;         // var scratch for conflict analysis
  std::vector<std::uint32_t> clause_;      // the clause being learned
  std::vector<std::uint32_t> stack_;       // scratch of minimize()
  std::vector<std::uint32_t> touched_;     // scratch of minimize(): variables marked

  std::vector<double> activity_;  // var -> conflict activity
  std::uint32_t skip_size_ = 0;   // components this large may go unsplit
  std::vector<double> hint_;      // var -> the caller's static bonus
  std::vector<double> spread_;    // var -> the factor on its occurrences (Cnf::score_scale)
  std::uint64_t conflicts_since_decay_ = 0;
  // Since the last reduction: literals propagated, and the watches of
  // learned clauses that their propagation went over (the cost of the
  // learned clauses: each is a load, whether its blocker saves the
  // clause's or not).
  std::uint64_t propagated_ = 0;
  std::uint64_t learned_visits_ = 0;

  ComponentAnalyser analyser_;
  std::vector<std::uint32_t> arena_;     // variable lists of the components on the path
  std::vector<std::uint8_t> keys_;       // their cache keys
  std::vector<Comp> comps_;              // components waiting, grouped by parent
  std::vector<std::uint32_t> tests_;     // scratch: literal codes the failed-literal test tries
  std::vector<double> test_scores_;      // scratch: their activities
  std::vector<std::uint8_t> test_mark_;  // code -> already among tests_
  std::vector<std::uint32_t> implied_;   // code -> stamp of the tests whose propagation set it
  std::uint32_t implied_stamp_ = 0;
  void bump_implied_stamp() {
    if (++implied_stamp_ == 0) {
      std::fill(implied_.begin(), implied_.end(), 0);
      implied_stamp_ = 1;
    }
  }
  // The formula's clauses of three or more literals by the codes they hold,
  // each list in increasing id: code c's are occ_[occ_start_[c], occ_start_[c + 1]).
  std::vector<std::uint32_t> occ_start_;
  std::vector<std::uint32_t> occ_;
  std::vector<std::uint32_t> scanned_;  // id -> stamp of the probe round that went over it
  std::uint32_t scan_stamp_ = 0;

  bool may_stop_ = false;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point stop_at_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point yield_at_ = std::chrono::steady_clock::time_point::max();
  const std::atomic<bool>* give_way_ = nullptr;
  std::chrono::steady_clock::time_point pause_at_ = std::chrono::steady_clock::time_point::max();
  Pause* pause_ = nullptr;
  std::size_t heap_bytes_ = 0;  // bound_heap()'s; 0: none

  std::vector<Frame> frames_;
  ComponentCache cache_;
  SearchStats stats_;
#ifndef NDEBUG
  // The decisions after which the next check of the state is due, and the
  // state's size (literals, variables, cache entries) per decision between
  // two checks.
  std::uint64_t next_check_ = 0;
  static constexpr std::size_t kCheckSpacing = 16;
#endif
};

}  // namespace cachet
