// Weighted and projected model counts (the "wmc", "pmc" and "pwmc"
// problems of problem.h), exactly, in rational arithmetic.
//
// A search of its own beside the model counter's: branching on shown
// variables only, unit propagation, the split into independent components
// and a cache of component counts, but no clause learning and no
// preprocessing. Learned clauses are implied by the formula and would keep
// every count, but the model counter's count of a component is exact only
// when the rest of the formula has a model, a rule that a component
// without shown variables (counted 1 or 0 by a SAT call) would have to
// keep too; and the preprocessing's steps change the models over all
// variables in ways that keep their number, not the projected number or
// the weight. So neither is used here: every count below is exact by
// construction.
#pragma once

#include <gmpxx.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "counters/cachet/cnf.h"
#include "counters/cachet/problem.h"

namespace cachet {

struct TrackStats {
  std::uint64_t decisions = 0;
  std::uint64_t components = 0;
  std::uint64_t sat_calls = 0;  // components without shown variables
  std::uint64_t hits = 0;
  std::uint64_t cleared = 0;  // times the cache was emptied to keep to its bound
};

struct TrackCount {
  mpq_class value;           // the weighted, projected count
  bool satisfiable = false;  // the formula has a model (a count may be 0 by weights alone)
};

class TrackCounter {
 public:
  // `cnf` and `problem` as read_problem() left them.
  TrackCounter(const Cnf& cnf, const Problem& problem, std::size_t cache_bytes);
  TrackCount count();
  // Shows the hidden variables that the shown ones define (projection.h),
  // within `seconds`; returns how many.
  int show_defined(const Cnf& cnf, double seconds);
  bool all_shown() const;
  // A static bonus per variable for the branching rule (order.h), as the
  // model counter takes it; empty for none.
  void set_hint(const std::vector<double>& bonus) { bonus_ = bonus; }
  bool weighted() const { return weighted_; }
  // What the declared variables outside every clause multiply the count by.
  const mpq_class& outside() const { return outside_; }
  const TrackStats& stats() const { return stats_; }
  std::size_t cache_entries() const { return cache_.size(); }

 private:
  struct Entry {
    mpq_class value;
    bool satisfiable;
  };
  using Code = std::uint32_t;  // literal code: 2 v + (negative)
  static Code code(int lit) { return lit > 0 ? 2u * lit : 2u * -lit + 1u; }

  bool assign(int lit);  // with unit propagation; false on a conflict
  void undo(std::size_t trail_size);
  bool satisfied(std::uint32_t clause) const;
  // The product of the counts of the components of the open variables
  // among `vars`.
  Entry product(const std::vector<int>& vars);
  Entry component(std::vector<int>& vars, std::vector<std::uint32_t>& clauses);
  bool satisfiable(const std::vector<std::uint32_t>& clauses);
  void remember(std::string&& key, const Entry& entry);

  int vars_;
  bool empty_clause_;
  bool weighted_;
  bool projected_;
  std::vector<int> lits_;
  std::vector<std::uint32_t> start_;                // clause c: lits_[start_[c], start_[c + 1])
  std::vector<std::vector<std::uint32_t>> occurs_;  // code -> clauses
  std::vector<std::int8_t> value_;                  // var -> 1, -1 or 0 (open)
  std::vector<int> trail_;
  std::vector<char> shown_;        // var -> counted over
  std::vector<mpq_class> weight_;  // code -> weight
  mpq_class outside_;              // what the declared variables outside the clauses add
  std::vector<std::uint32_t> var_stamp_, clause_stamp_;
  std::uint32_t stamp_ = 0;
  std::vector<double> bonus_;
  std::vector<double> score_;  // scratch of the branching rule

  std::unordered_map<std::string, Entry> cache_;
  std::size_t cache_bytes_ = 0;
  std::size_t cache_bound_;
  TrackStats stats_;
};

}  // namespace cachet
