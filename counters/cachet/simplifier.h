// The preprocessing's working state, shared by its steps: the driver and
// the clause store in preprocess.cpp, one file per step beside it
// (backbone.cpp, equivalence.cpp, subsume.cpp, eliminate.cpp).
#pragma once

#include <algorithm>
#include <cadical.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "counters/cachet/cnf.h"
#include "counters/cachet/preprocess.h"

namespace cachet {

using Clock = std::chrono::steady_clock;

class Deadline : public CaDiCaL::Terminator {
 public:
  void set(Clock::time_point end) { end_ = end; }
  bool terminate() override { return Clock::now() >= end_; }

 private:
  Clock::time_point end_;
};

inline std::size_t index_of(int lit) {
  return lit > 0 ? 2 * static_cast<std::size_t>(lit) : 2 * static_cast<std::size_t>(-lit) + 1;
}

inline int var_of(int lit) { return std::abs(lit); }

// The formula as a list of clauses over variables [1, n] with occurrence
// lists by literal. Occurrence lists may hold clauses that are dead or no
// longer hold the literal; users check.
//
// Why each step keeps the count (the count is over the variables that are
// neither fixed nor removed, times the factor):
// - A unit or backbone literal holds in every model: fixing it maps the
//   models one to one onto those of the simplified formula.
// - An equivalence x = l holds in every model: x is a function of l, so
//   replacing x by l maps the models one to one.
// - A subsumed clause and a strengthened one leave the formula equivalent.
// - Resolving a variable y away gives a formula G equivalent to "exists y.
//   F". Each model of G extends to at least one model of F, and to exactly
//   one when no assignment of the other variables satisfies F with y true
//   and with y false, that is when the others define y. So #F = #G exactly
//   when y is defined, and #F > #G otherwise: only defined variables go.
// - A variable left in no clause doubles the count.
class Simplifier {
 public:
  Simplifier(Cnf& cnf, double seconds, const PreprocessSteps& steps, PreprocessStats& stats)
      : cnf_(cnf), steps_(steps), stats_(stats), n_(cnf.vars) {
    start_ = Clock::now();
    end_ = start_ +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    occ_.resize(2 * static_cast<std::size_t>(n_) + 2);
    value_.assign(static_cast<std::size_t>(n_) + 1, 0);
    removed_.assign(static_cast<std::size_t>(n_) + 1, 0);
    mark_.assign(2 * static_cast<std::size_t>(n_) + 2, 0);
    touched_.assign(static_cast<std::size_t>(n_) + 1, 0);
    undefined_.assign(static_cast<std::size_t>(n_) + 1, 0);
    models_.assign(static_cast<std::size_t>(n_) + 1, 0);
    query_value_.assign(static_cast<std::size_t>(n_) + 1, 0);
    merged_best_.assign(static_cast<std::size_t>(n_) + 1, 0);
  }

  void run();

 private:
  // A share of the whole budget, from the start: step deadlines.
  Clock::time_point at(double share) const {
    return start_ + std::chrono::duration_cast<Clock::duration>((end_ - start_) * share);
  }
  bool past(Clock::time_point t) const { return Clock::now() >= t; }
  bool contains(std::size_t c, int lit) const {
    const std::vector<int>& cl = clauses_[c];
    return std::find(cl.begin(), cl.end(), lit) != cl.end();
  }
  void add_clause(std::vector<int> lits);
  void kill(std::size_t c) {
    dead_[c] = 1;
    touch(clauses_[c]);
  }
  // A variable whose clauses changed is worth another elimination try.
  void touch(const std::vector<int>& lits) {
    for (int lit : lits) touched_[static_cast<std::size_t>(var_of(lit))] = 1;
  }
  bool propagate();
  void load_oracle();
  void keep_model();
  void backbone();
  void equivalences();
  void subsume();
  void eliminate();
  void eliminate_round(const std::vector<std::pair<std::size_t, int>>& order,
                       Clock::time_point until, std::vector<std::size_t>& pos,
                       std::vector<std::size_t>& neg, std::vector<std::vector<int>>& resolvents);
  bool defined(int y, const std::vector<std::size_t>& pos, const std::vector<std::size_t>& neg);
  bool model_flips(int y, const std::vector<std::size_t>& pos,
                   const std::vector<std::size_t>& neg) const;
  bool query_refuted();
  bool query_conflict();
  void query_assign(int lit) {
    query_value_[static_cast<std::size_t>(var_of(lit))] = lit > 0 ? 1 : -1;
    query_trail_.push_back(lit);
  }
  void query_undo(std::size_t to) {
    while (query_trail_.size() > to) {
      query_value_[static_cast<std::size_t>(var_of(query_trail_.back()))] = 0;
      query_trail_.pop_back();
    }
  }
  std::uint32_t width() const;
  void finish();

  Cnf& cnf_;
  const PreprocessSteps& steps_;
  PreprocessStats& stats_;
  int n_;
  Clock::time_point start_, end_;
  std::vector<std::vector<int>> clauses_;
  std::vector<std::uint8_t> dead_;
  std::vector<std::vector<std::uint32_t>> occ_;  // literal index -> clause ids
  std::vector<std::int8_t> value_;               // var -> 1 true, -1 false, 0 open
  std::vector<std::uint8_t> removed_;            // var -> replaced or resolved away
  std::vector<std::uint8_t> mark_;               // literal index scratch
  std::vector<std::uint8_t> touched_;            // var -> clauses changed since its last try
  std::vector<std::uint8_t> undefined_;          // var -> shown not defined by the others
  std::vector<std::uint32_t> merged_best_;       // var -> where its complement was merged into
                                                 // it, the more clauses of the two; else 0
  std::vector<int> units_;                       // literals to fix
  // The oracle's last 64 models, the oldest replaced first: var -> bit i
  // its value in model i (1 true); kept_ has the bits of the models kept.
  std::vector<std::uint64_t> models_;
  std::uint64_t kept_ = 0;
  unsigned next_model_ = 0;
  // The definability query's clauses alone (eliminate.cpp), each ended by
  // 0, and their propagation: var -> 1, -1 or 0 open, and what was set.
  std::vector<int> query_;
  std::vector<std::int8_t> query_value_;
  std::vector<int> query_trail_;
  std::vector<int> query_probed_;
  bool unsat_ = false;
  Deadline deadline_;  // before the solver, which holds it to its end
  std::unique_ptr<CaDiCaL::Solver> solver_;
  bool oracle_ = false;  // the solver holds a formula that, with the
                         // removed variables left open, is the current one
  int next_var_ = 0;     // next fresh variable of the solver
};

}  // namespace cachet
