#include "counters/cachet/preprocess.h"

#include <algorithm>
#include <cadical.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "counters/cachet/order.h"
#include "counters/cachet/simplifier.h"
#include "counters/cachet/tuning.h"
#include "counters/cachet/xor.h"

namespace cachet {

// Normalises (duplicates merged, tautologies dropped, fixed literals
// applied) and stores the clause; units go to the queue.
void Simplifier::add_clause(std::vector<int> lits) {
  std::sort(lits.begin(), lits.end(), [](int a, int b) {
    const int va = var_of(a), vb = var_of(b);
    return va != vb ? va < vb : a < b;
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < lits.size(); ++i) {
    const int lit = lits[i];
    const std::int8_t v = value_[static_cast<std::size_t>(var_of(lit))];
    if (v != 0) {
      if ((v > 0) == (lit > 0)) return;  // satisfied
      continue;                          // false literal
    }
    if (kept > 0 && lits[kept - 1] == lit) continue;
    if (kept > 0 && lits[kept - 1] == -lit) return;  // tautology
    lits[kept++] = lit;
  }
  lits.resize(kept);
  if (lits.empty()) {
    unsat_ = true;
    return;
  }
  if (lits.size() == 1) {
    units_.push_back(lits[0]);
    return;
  }
  const std::uint32_t id = static_cast<std::uint32_t>(clauses_.size());
  touch(lits);
  for (int lit : lits) occ_[index_of(lit)].push_back(id);
  clauses_.push_back(std::move(lits));
  dead_.push_back(0);
}

bool Simplifier::propagate() {
  while (!units_.empty() && !unsat_) {
    const int lit = units_.back();
    units_.pop_back();
    const std::size_t v = static_cast<std::size_t>(var_of(lit));
    if (value_[v] != 0) {
      if ((value_[v] > 0) != (lit > 0)) unsat_ = true;
      continue;
    }
    value_[v] = lit > 0 ? 1 : -1;
    ++stats_.backbone;
    if (oracle_) {
      solver_->add(lit);
      solver_->add(0);
    }
    for (std::uint32_t c : occ_[index_of(lit)]) {
      if (!dead_[c] && contains(c, lit)) kill(c);
    }
    for (std::uint32_t c : occ_[index_of(-lit)]) {
      if (dead_[c] || !contains(c, -lit)) continue;
      std::vector<int>& cl = clauses_[c];
      cl.erase(std::find(cl.begin(), cl.end(), -lit));
      touch(cl);
      if (cl.size() == 1) {
        units_.push_back(cl[0]);
        kill(c);
      } else if (cl.empty()) {
        unsat_ = true;
      }
    }
  }
  units_.clear();
  return !unsat_;
}

void Simplifier::load_oracle() {
  solver_ = std::make_unique<CaDiCaL::Solver>();
  solver_->set("quiet", 1);
  // Assumptions on variables that the solver eliminated internally make it
  // restore their clauses at every call; the backbone and definability
  // tests make thousands of calls, so it keeps every variable.
  solver_->set("elim", 0);
  solver_->connect_terminator(&deadline_);
  for (std::size_t c = 0; c < clauses_.size(); ++c) {
    if (dead_[c]) continue;
    for (int lit : clauses_[c]) solver_->add(lit);
    solver_->add(0);
  }
  for (int v = 1; v <= n_; ++v) {
    const std::int8_t val = value_[static_cast<std::size_t>(v)];
    if (val == 0) continue;
    solver_->add(val > 0 ? v : -v);
    solver_->add(0);
  }
  next_var_ = n_ + 1;
  // The first call decides satisfiability; a formula that the oracle cannot
  // settle within its share is one where backbones and definitions would
  // cost too much as well.
  deadline_.set(at(0.4));
  const int result = solver_->solve();
  if (result == 20) {
    unsat_ = true;
  } else if (result == 10) {
    oracle_ = true;
    keep_model();
  } else {
    stats_.oracle_gave_up = true;
  }
}

// The solver is given nothing later that a kept model breaks: units found
// hold in all its models, and a query's clauses hold with their selector,
// a fresh variable switched off for good, false. So a model kept stays a
// model of the solver's formula, and so of every clause of the current
// one, until the end (eliminate.cpp).
void Simplifier::keep_model() {
  const std::uint64_t bit = std::uint64_t{1} << next_model_;
  next_model_ = (next_model_ + 1) % 64;
  kept_ |= bit;
  for (int v = 1; v <= n_; ++v) {
    std::uint64_t& values = models_[static_cast<std::size_t>(v)];
    values = solver_->val(v) > 0 ? values | bit : values & ~bit;
  }
}

// The width of a minimum-degree elimination of the current formula's primal
// graph, or the largest width when that costs too much.
std::uint32_t Simplifier::width() const {
  std::vector<std::uint32_t> lits;
  std::vector<std::uint32_t> cstart{0};
  for (std::size_t c = 0; c < clauses_.size(); ++c) {
    if (dead_[c]) continue;
    for (int lit : clauses_[c]) lits.push_back(static_cast<std::uint32_t>(index_of(lit)));
    cstart.push_back(static_cast<std::uint32_t>(lits.size()));
  }
  TreeHint tree;
  if (!elimination_hint(n_, lits, cstart, tuning::kWidthBudget, tree, 0)) return 0xffffffffu;
  return tree.width;
}

void Simplifier::finish() {
  cnf_.lits.clear();
  cnf_.start.clear();
  if (unsat_) {
    // The reader's sign of no model: an empty clause.
    cnf_.vars = 0;
    cnf_.has_empty_clause = true;
    cnf_.start.push_back(0);
    cnf_.lits.push_back(0);
    stats_.unsatisfiable = true;
    return;
  }
  // The variables left keep their order: the search breaks ties between
  // equal scores by the lower number, so they fall as in the formula as
  // read (on planning formulas the numbers follow the time steps) rather
  // than by where a variable first occurs after the rewriting.
  std::vector<int> dense(static_cast<std::size_t>(n_) + 1, 0);
  for (std::size_t c = 0; c < clauses_.size(); ++c) {
    if (dead_[c]) continue;
    for (int lit : clauses_[c]) dense[static_cast<std::size_t>(var_of(lit))] = 1;
  }
  int vars = 0;
  for (std::size_t v = 1; v <= static_cast<std::size_t>(n_); ++v) {
    if (dense[v] != 0) dense[v] = ++vars;
  }
  for (std::size_t c = 0; c < clauses_.size(); ++c) {
    if (dead_[c]) continue;
    cnf_.start.push_back(static_cast<std::uint32_t>(cnf_.lits.size()));
    for (int lit : clauses_[c]) {
      const int d = dense[static_cast<std::size_t>(var_of(lit))];
      cnf_.lits.push_back(lit > 0 ? d : -d);
    }
    cnf_.lits.push_back(0);
  }
  for (int v = 1; v <= n_; ++v) {
    const std::size_t uv = static_cast<std::size_t>(v);
    if (value_[uv] == 0 && !removed_[uv] && dense[uv] == 0) ++stats_.free;
  }
  // A state and its complement merged into one variable is in the clauses
  // of both; the branching rule counts its occurrences scaled to the more
  // that one of the two had (preprocess.h).
  std::vector<double> scale(static_cast<std::size_t>(vars) + 1, 1.0);
  if (cnf_.score_scale.size() == static_cast<std::size_t>(n_) + 1) {
    for (std::size_t v = 1; v <= static_cast<std::size_t>(n_); ++v) {
      if (dense[v] != 0) scale[static_cast<std::size_t>(dense[v])] = cnf_.score_scale[v];
    }
  }
  std::vector<std::uint32_t> now(static_cast<std::size_t>(n_) + 1, 0);
  for (std::size_t c = 0; c < clauses_.size(); ++c) {
    if (dead_[c]) continue;
    for (int lit : clauses_[c]) ++now[static_cast<std::size_t>(var_of(lit))];
  }
  for (std::size_t v = 1; v <= static_cast<std::size_t>(n_); ++v) {
    if (dense[v] != 0 && merged_best_[v] != 0 && merged_best_[v] < now[v])
      scale[static_cast<std::size_t>(dense[v])] =
          static_cast<double>(merged_best_[v]) / static_cast<double>(now[v]);
  }
  cnf_.score_scale = std::move(scale);
  cnf_.vars = vars;
  cnf_.factor <<= static_cast<mp_bitcnt_t>(stats_.free);
}

void Simplifier::run() {
  stats_.vars_before = n_;
  stats_.clauses_before = static_cast<std::int64_t>(cnf_.start.size());
  if (cnf_.has_empty_clause) {
    unsat_ = true;
  } else {
    std::size_t i = 0;
    while (i < cnf_.lits.size()) {
      std::size_t j = i;
      while (cnf_.lits[j] != 0) ++j;
      add_clause(std::vector<int>(cnf_.lits.begin() + static_cast<std::ptrdiff_t>(i),
                                  cnf_.lits.begin() + static_cast<std::ptrdiff_t>(j)));
      i = j + 1;
    }
    propagate();
  }
  if (!unsat_ && (steps_.backbone || steps_.elimination)) load_oracle();
  // Where the oracle could not settle satisfiability within its share,
  // the quick look before the count as read (main.cpp) stops here: without
  // backbones and definitions it keeps most variables, and its result is
  // counted only where it removed half of them.
  const bool go_on = !stats_.oracle_gave_up || steps_.past_an_unsettled_oracle;
  if (go_on && !unsat_ && oracle_ && steps_.backbone) backbone();
  if (go_on && !unsat_ && steps_.equivalences) equivalences();
  if (go_on && !unsat_ && steps_.subsumption) subsume();
  if (go_on && !unsat_ && oracle_ && steps_.elimination) {
    // Resolving gate outputs away removes variables but joins their inputs:
    // measured on the benchmark formulas, the count got faster where that
    // made the primal graph narrower and slower (up to ten times) where it
    // did not. So the elimination is kept only when it narrows the graph.
    const std::uint32_t before = width();
    const auto clauses = clauses_;
    const auto dead = dead_;
    const auto occ = occ_;
    const auto value = value_;
    const auto removed = removed_;
    const PreprocessStats stats = stats_;
    eliminate();
    if (!unsat_ && width() >= before && before != 0xffffffffu) {
      clauses_ = clauses;
      dead_ = dead;
      occ_ = occ;
      value_ = value;
      removed_ = removed;
      stats_ = stats;
      stats_.elimination_undone = true;
    }
  }
  if (go_on && !unsat_ && steps_.subsumption) subsume();
  propagate();
  finish();
  stats_.vars_after = cnf_.vars;
  stats_.clauses_after = static_cast<std::int64_t>(cnf_.start.size());
  stats_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
}

PreprocessStats preprocess(Cnf& cnf, double seconds, const PreprocessSteps& steps) {
  const auto start = Clock::now();
  XorsSolved solved;
  solved.vars = cnf.vars;
  solved.clauses = static_cast<std::int64_t>(cnf.start.size());
  if (steps.xors) solved.found = eliminate_xors(cnf);
  solved.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return preprocess(cnf, seconds, steps, solved);
}

PreprocessStats preprocess(Cnf& without, double seconds, const PreprocessSteps& steps,
                           const XorsSolved& solved) {
  const auto start = Clock::now();
  PreprocessStats stats;
  Simplifier simplifier(without, seconds, steps, stats);
  simplifier.run();
  stats.vars_before = solved.vars;
  stats.clauses_before = solved.clauses;
  stats.xor_rows = solved.found.rows;
  stats.xor_removed = solved.found.removed;
  stats.free += solved.found.free;
  stats.seconds = solved.seconds + std::chrono::duration<double>(Clock::now() - start).count();
  return stats;
}

}  // namespace cachet
