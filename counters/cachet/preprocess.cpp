#include "counters/cachet/preprocess.h"

#include <algorithm>
#include <cadical.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "counters/cachet/order.h"
#include "counters/cachet/xor.h"

namespace cachet {

namespace {

using Clock = std::chrono::steady_clock;

class Deadline : public CaDiCaL::Terminator {
 public:
  void set(Clock::time_point end) { end_ = end; }
  bool terminate() override { return Clock::now() >= end_; }

 private:
  Clock::time_point end_;
};

std::size_t index_of(int lit) {
  return lit > 0 ? 2 * static_cast<std::size_t>(lit) : 2 * static_cast<std::size_t>(-lit) + 1;
}

int var_of(int lit) { return std::abs(lit); }

// Conflicts allowed to one SAT call of a backbone test or a definability
// test: a call that needs more is taken as "no", which is always safe.
constexpr int kBackboneConflicts = 1000;
constexpr int kDefinabilityConflicts = 1000;
// Resolution is tried on variables with at most this many occurrences and
// resolvents of at most this many literals.
constexpr std::size_t kMaxOccurrences = 32;
constexpr std::size_t kMaxResolvent = 40;
// Edge visits allowed to each width measurement.
constexpr std::size_t kWidthBudget = std::size_t{1} << 24;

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
  void backbone();
  void equivalences();
  void subsume();
  void eliminate();
  void eliminate_round(const std::vector<std::pair<std::size_t, int>>& order,
                       Clock::time_point until, std::vector<std::size_t>& pos,
                       std::vector<std::size_t>& neg, std::vector<std::vector<int>>& resolvents);
  bool defined(int y, const std::vector<std::size_t>& pos, const std::vector<std::size_t>& neg);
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
  std::vector<int> units_;                       // literals to fix
  bool unsat_ = false;
  Deadline deadline_;  // before the solver, which holds it to its end
  std::unique_ptr<CaDiCaL::Solver> solver_;
  bool oracle_ = false;  // the solver holds a formula that, with the
                         // removed variables left open, is the current one
  int next_var_ = 0;     // next fresh variable of the solver
};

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
  } else {
    stats_.oracle_gave_up = true;
  }
}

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
    solver_->limit("conflicts", kBackboneConflicts);
    const int result = solver_->solve();
    if (result == 20) {
      units_.push_back(lit);
      propagate();
    } else if (result == 10) {
      for (std::size_t j = i + 1; j < candidates.size(); ++j) {
        if (candidates[j] != 0 && solver_->val(candidates[j]) != candidates[j]) candidates[j] = 0;
      }
    }
  }
}

// Literals on one cycle of binary implications are equal in every model.
// Strongly connected components of the implication graph, by Tarjan's
// algorithm without recursion; each component is replaced by the literal
// of its smallest variable, its mirror component by that literal's negation.
void Simplifier::equivalences() {
  const std::size_t nodes = 2 * static_cast<std::size_t>(n_) + 2;
  std::vector<std::vector<std::uint32_t>> edges(nodes);
  bool any = false;
  for (std::size_t c = 0; c < clauses_.size(); ++c) {
    if (dead_[c] || clauses_[c].size() != 2) continue;
    const int a = clauses_[c][0], b = clauses_[c][1];
    edges[index_of(-a)].push_back(static_cast<std::uint32_t>(index_of(b)));
    edges[index_of(-b)].push_back(static_cast<std::uint32_t>(index_of(a)));
    any = true;
  }
  if (!any) return;
  constexpr std::uint32_t kUnseen = 0xffffffffu;
  std::vector<std::uint32_t> order(nodes, kUnseen), low(nodes, 0), comp(nodes, kUnseen);
  std::vector<std::uint32_t> stack, path;
  std::vector<std::size_t> next_edge(nodes, 0);
  std::uint32_t counter = 0, comps = 0;
  for (std::size_t root = 2; root < nodes; ++root) {
    if (order[root] != kUnseen) continue;
    path.push_back(static_cast<std::uint32_t>(root));
    order[root] = low[root] = counter++;
    stack.push_back(static_cast<std::uint32_t>(root));
    while (!path.empty()) {
      const std::uint32_t u = path.back();
      if (next_edge[u] < edges[u].size()) {
        const std::uint32_t w = edges[u][next_edge[u]++];
        if (order[w] == kUnseen) {
          order[w] = low[w] = counter++;
          stack.push_back(w);
          path.push_back(w);
        } else if (comp[w] == kUnseen) {
          low[u] = std::min(low[u], order[w]);
        }
        continue;
      }
      path.pop_back();
      if (!path.empty()) low[path.back()] = std::min(low[path.back()], low[u]);
      if (low[u] == order[u]) {
        for (;;) {
          const std::uint32_t w = stack.back();
          stack.pop_back();
          comp[w] = comps;
          if (w == u) break;
        }
        ++comps;
      }
    }
  }
  // The representative of a component: its literal of the smallest variable.
  std::vector<int> rep(comps, 0);
  for (int v = 1; v <= n_; ++v) {
    for (int lit : {v, -v}) {
      const std::uint32_t k = comp[index_of(lit)];
      if (rep[k] == 0) rep[k] = lit;
    }
  }
  std::vector<int> image(static_cast<std::size_t>(n_) + 1, 0);
  bool changed = false;
  for (int v = 1; v <= n_; ++v) {
    const std::size_t uv = static_cast<std::size_t>(v);
    image[uv] = v;
    if (value_[uv] != 0 || removed_[uv]) continue;
    if (comp[index_of(v)] == comp[index_of(-v)]) {
      unsat_ = true;
      return;
    }
    const int r = rep[comp[index_of(v)]];
    if (var_of(r) != v) {
      image[uv] = r;
      removed_[uv] = 1;
      ++stats_.equivalent;
      changed = true;
    }
  }
  if (!changed) return;
  const std::size_t count = clauses_.size();
  for (std::size_t c = 0; c < count; ++c) {
    if (dead_[c]) continue;
    bool touched = false;
    for (int lit : clauses_[c]) touched |= removed_[static_cast<std::size_t>(var_of(lit))] != 0;
    if (!touched) continue;
    std::vector<int> mapped;
    for (int lit : clauses_[c]) {
      const int r = image[static_cast<std::size_t>(var_of(lit))];
      mapped.push_back(lit > 0 ? r : -r);
    }
    kill(c);
    add_clause(std::move(mapped));
  }
  propagate();
}

// For each clause C, every clause D that C subsumes or strengthens holds
// all of C's variables, so it is among the occurrences of C's rarest one.
// D loses the literal whose negation C holds when C minus that literal is
// in D: D minus the literal is the resolvent of C and D and subsumes D.
void Simplifier::subsume() {
  std::vector<std::uint32_t> by_size;
  for (std::size_t c = 0; c < clauses_.size(); ++c) {
    if (!dead_[c]) by_size.push_back(static_cast<std::uint32_t>(c));
  }
  std::stable_sort(by_size.begin(), by_size.end(), [this](std::uint32_t a, std::uint32_t b) {
    return clauses_[a].size() < clauses_[b].size();
  });
  const Clock::time_point until = at(0.7);
  std::size_t work = 0;
  for (std::uint32_t c : by_size) {
    if (dead_[c] || unsat_) continue;
    if (++work % 1024 == 0 && past(until)) break;
    const std::vector<int>& cl = clauses_[c];
    int rarest = cl[0];
    for (int lit : cl) {
      if (occ_[index_of(lit)].size() + occ_[index_of(-lit)].size() <
          occ_[index_of(rarest)].size() + occ_[index_of(-rarest)].size()) {
        rarest = lit;
      }
    }
    for (int lit : cl) mark_[index_of(lit)] = 1;
    for (int side : {rarest, -rarest}) {
      const std::vector<std::uint32_t>& list = occ_[index_of(side)];
      for (std::size_t k = 0; k < list.size(); ++k) {
        const std::uint32_t d = list[k];
        if (d == c || dead_[d] || clauses_[d].size() < cl.size() || !contains(d, side)) continue;
        work += clauses_[d].size();
        std::size_t same = 0;
        int flipped = 0;
        std::size_t flips = 0;
        for (int lit : clauses_[d]) {
          if (mark_[index_of(lit)]) {
            ++same;
          } else if (mark_[index_of(-lit)]) {
            ++flips;
            flipped = lit;
          }
        }
        if (same == cl.size()) {
          kill(d);
          ++stats_.subsumed;
        } else if (same + 1 == cl.size() && flips == 1) {
          std::vector<int>& dl = clauses_[d];
          dl.erase(std::find(dl.begin(), dl.end(), flipped));
          touch(dl);
          touched_[static_cast<std::size_t>(var_of(flipped))] = 1;
          ++stats_.strengthened;
          if (dl.size() == 1) {
            units_.push_back(dl[0]);
            kill(d);
          }
        }
      }
    }
    for (int lit : cl) mark_[index_of(lit)] = 0;
    if (!units_.empty()) {
      propagate();
    }
  }
}

// y is defined when no assignment of the other variables satisfies the
// formula both with y true and with y false, that is when the formula's
// other clauses with (C - not y for C holding not y) and (C - y for C
// holding y) have no model. The solver holds the formula (with the
// variables removed so far left open: the current formula is its
// projection), so these clauses are added under a fresh selector, assumed
// for one call and then switched off for good.
bool Simplifier::defined(int y, const std::vector<std::size_t>& pos,
                         const std::vector<std::size_t>& neg) {
  const int selector = next_var_++;
  for (const std::vector<std::size_t>* side : {&pos, &neg}) {
    const int drop = side == &pos ? y : -y;
    for (std::size_t c : *side) {
      solver_->add(-selector);
      for (int lit : clauses_[c]) {
        if (lit != drop) solver_->add(lit);
      }
      solver_->add(0);
    }
  }
  solver_->assume(selector);
  solver_->limit("conflicts", kDefinabilityConflicts);
  const int result = solver_->solve();
  solver_->add(-selector);
  solver_->add(0);
  // Removing other variables never makes y defined: two models that differ
  // in y alone still do after the projection. So a "no" is for good, while
  // a call cut short may be asked again.
  if (result == 10) undefined_[static_cast<std::size_t>(std::abs(y))] = 1;
  return result == 20;
}

// Variables are tried in the order of fewest occurrences; one is resolved
// away when the resolvents are no more than the clauses they replace, are
// short, and the variable is defined. Each removal changes its neighbours'
// clauses, and on circuits that lets the next gate go, so the rounds go on
// over the variables whose clauses changed until one removes nothing.
void Simplifier::eliminate() {
  const Clock::time_point until = at(1.0);
  std::fill(touched_.begin(), touched_.end(), 1);
  std::vector<std::pair<std::size_t, int>> order;
  std::vector<std::size_t> pos, neg;
  std::vector<std::vector<int>> resolvents;
  for (;;) {
    order.clear();
    for (int v = 1; v <= n_; ++v) {
      const std::size_t uv = static_cast<std::size_t>(v);
      if (!touched_[uv]) continue;
      touched_[uv] = 0;
      if (value_[uv] != 0 || removed_[uv] || undefined_[uv]) continue;
      const std::size_t occurrences = occ_[index_of(v)].size() + occ_[index_of(-v)].size();
      if (occurrences > 0 && occurrences <= 2 * kMaxOccurrences) order.emplace_back(occurrences, v);
    }
    if (order.empty() || unsat_ || past(until)) return;
    std::stable_sort(order.begin(), order.end());
    eliminate_round(order, until, pos, neg, resolvents);
  }
}

void Simplifier::eliminate_round(const std::vector<std::pair<std::size_t, int>>& order,
                                 Clock::time_point until, std::vector<std::size_t>& pos,
                                 std::vector<std::size_t>& neg,
                                 std::vector<std::vector<int>>& resolvents) {
  for (const auto& [occurrences, y] : order) {
    if (unsat_ || past(until)) break;
    deadline_.set(until);
    const std::size_t uy = static_cast<std::size_t>(y);
    if (value_[uy] != 0 || removed_[uy]) continue;
    pos.clear();
    neg.clear();
    for (std::uint32_t c : occ_[index_of(y)]) {
      if (!dead_[c] && contains(c, y)) pos.push_back(c);
    }
    for (std::uint32_t c : occ_[index_of(-y)]) {
      if (!dead_[c] && contains(c, -y)) neg.push_back(c);
    }
    std::sort(pos.begin(), pos.end());
    pos.erase(std::unique(pos.begin(), pos.end()), pos.end());
    std::sort(neg.begin(), neg.end());
    neg.erase(std::unique(neg.begin(), neg.end()), neg.end());
    if (pos.empty() || neg.empty() || pos.size() + neg.size() > kMaxOccurrences) continue;
    resolvents.clear();
    bool too_many = false;
    for (std::size_t p : pos) {
      for (int lit : clauses_[p]) mark_[index_of(lit)] = 1;
      for (std::size_t q : neg) {
        bool tautology = false;
        std::size_t size = clauses_[p].size() - 1;
        for (int lit : clauses_[q]) {
          if (lit == -y) continue;
          if (mark_[index_of(-lit)]) {
            tautology = true;
            break;
          }
          if (!mark_[index_of(lit)]) ++size;
        }
        if (tautology) continue;
        if (size > kMaxResolvent || resolvents.size() + 1 > pos.size() + neg.size()) {
          too_many = true;
          break;
        }
        std::vector<int> r;
        for (int lit : clauses_[p]) {
          if (lit != y) r.push_back(lit);
        }
        for (int lit : clauses_[q]) {
          if (lit != -y && !mark_[index_of(lit)]) r.push_back(lit);
        }
        resolvents.push_back(std::move(r));
      }
      for (int lit : clauses_[p]) mark_[index_of(lit)] = 0;
      if (too_many) break;
    }
    if (too_many) continue;
    // Nor may the literals grow: longer clauses cost the search more in
    // every walk over them than a variable less saves.
    std::size_t before = 0, after = 0;
    for (std::size_t c : pos) before += clauses_[c].size();
    for (std::size_t c : neg) before += clauses_[c].size();
    for (const std::vector<int>& r : resolvents) after += r.size();
    if (after > before || !defined(y, pos, neg)) continue;
    for (std::size_t c : pos) kill(c);
    for (std::size_t c : neg) kill(c);
    removed_[uy] = 1;
    ++stats_.eliminated;
    for (std::vector<int>& r : resolvents) add_clause(std::move(r));
    propagate();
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
  if (!elimination_hint(n_, lits, cstart, kWidthBudget, tree, 0)) return 0xffffffffu;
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
  if (!unsat_ && oracle_ && steps_.backbone) backbone();
  if (!unsat_ && steps_.equivalences) equivalences();
  if (!unsat_ && steps_.subsumption) subsume();
  if (!unsat_ && oracle_ && steps_.elimination) {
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
  if (!unsat_ && steps_.subsumption) subsume();
  propagate();
  finish();
  stats_.vars_after = cnf_.vars;
  stats_.clauses_after = static_cast<std::int64_t>(cnf_.start.size());
  stats_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
}

}  // namespace

PreprocessStats preprocess(Cnf& cnf, double seconds, const PreprocessSteps& steps) {
  const auto start = Clock::now();
  const int vars = cnf.vars;
  const std::int64_t clauses = static_cast<std::int64_t>(cnf.start.size());
  XorStats xors;
  if (steps.xors) xors = eliminate_xors(cnf);
  PreprocessStats stats;
  Simplifier simplifier(cnf, seconds, steps, stats);
  simplifier.run();
  stats.vars_before = vars;
  stats.clauses_before = clauses;
  stats.xor_rows = xors.rows;
  stats.xor_removed = xors.removed;
  stats.free += xors.free;
  stats.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return stats;
}

}  // namespace cachet
