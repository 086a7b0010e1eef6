#include <cadical.hpp>
#include <vector>

#include "counters/cachet/simplifier.h"
#include "counters/cachet/tuning.h"

namespace cachet {

// Each open variable is tested against the last model found: when the
// formula with the model's literal negated is unsatisfiable, the literal is
// in every model. Every new model rules out the candidates it disagrees with.
void Simplifier::backbone() {
  std::vector<int> candidates;
  for (int v = 1; v <= n_; ++v) {
    if (value_[static_cast<std::size_t>(v)] == 0 && !removed_[static_cast<std::size_t>(v)]) {
      candidates.push_back(solver_->val(v) > 0 ? v : -v);
    }
  }
  // Models that disagree with the first one as much as they can rule out
  // the most candidates each: the solver is asked to prefer the opposite
  // values.
  for (int lit : candidates) solver_->phase(-lit);
  deadline_.set(at(0.6));
  for (std::size_t i = 0; i < candidates.size() && !unsat_; ++i) {
    const int lit = candidates[i];
    if (lit == 0 || value_[static_cast<std::size_t>(var_of(lit))] != 0) continue;
    if (past(at(0.6))) break;
    solver_->assume(-lit);
    solver_->limit("conflicts", tuning::kBackboneConflicts);
    const int result = solver_->solve();
    if (result == 20) {
      units_.push_back(lit);
      propagate();
    } else if (result == 10) {
      // For the elimination's "not defined" without the solver: the first
      // models here, which disagree the most, fill the slots; the later
      // ones, taken each at a cost of a pass over all the variables, only
      // differ in the few candidates left, and are not kept.
      if (~kept_ != 0) keep_model();
      for (std::size_t j = i + 1; j < candidates.size(); ++j) {
        if (candidates[j] != 0 && solver_->val(candidates[j]) != candidates[j]) candidates[j] = 0;
      }
    }
  }
}

}  // namespace cachet
