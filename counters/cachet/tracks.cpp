#include "counters/cachet/tracks.h"

#include <algorithm>
#include <cadical.hpp>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "counters/cachet/projection.h"

namespace cachet {

namespace {

void put(std::string& key, std::uint32_t x) {
  char bytes[4];
  std::memcpy(bytes, &x, 4);
  key.append(bytes, 4);
}

std::size_t mpq_bytes(const mpq_class& q) {
  return (mpz_size(q.get_num_mpz_t()) + mpz_size(q.get_den_mpz_t())) * sizeof(mp_limb_t);
}

}  // namespace

TrackCounter::TrackCounter(const Cnf& cnf, const Problem& problem, std::size_t cache_bytes)
    : vars_(cnf.vars),
      empty_clause_(cnf.has_empty_clause),
      weighted_(is_weighted(problem.track)),
      projected_(is_projected(problem.track)),
      cache_bound_(cache_bytes / 2) {
  const std::size_t n = static_cast<std::size_t>(vars_) + 1;
  for (std::size_t i = 0; i < cnf.start.size(); ++i) {
    start_.push_back(static_cast<std::uint32_t>(lits_.size()));
    for (std::size_t j = cnf.start[i]; cnf.lits[j] != 0; ++j) lits_.push_back(cnf.lits[j]);
  }
  start_.push_back(static_cast<std::uint32_t>(lits_.size()));
  occurs_.resize(2 * n);
  for (std::uint32_t c = 0; c + 1 < start_.size(); ++c)
    for (std::uint32_t j = start_[c]; j < start_[c + 1]; ++j) occurs_[code(lits_[j])].push_back(c);
  value_.assign(n, 0);
  var_stamp_.assign(n, 0);
  clause_stamp_.assign(start_.size(), 0);
  score_.assign(n, 0);
  weight_.assign(2 * n, mpq_class(1));

  // Declared variables map to counted ones; those outside every clause
  // multiply the count by their two weights' sum when shown, by 1 when
  // hidden (either value extends a model).
  std::vector<char> declared_shown(problem.dense.size(), projected_ ? 0 : 1);
  for (int v : problem.shown) declared_shown[static_cast<std::size_t>(v)] = 1;
  std::vector<mpq_class> declared_weight(2 * problem.dense.size());
  std::vector<char> has_weight(2 * problem.dense.size(), 0);
  for (const auto& [lit, w] : problem.weights) {
    declared_weight[code(lit)] = w;
    has_weight[code(lit)] = 1;
  }
  shown_.assign(n, projected_ ? 0 : 1);
  outside_ = cnf.factor;
  for (std::size_t v = 1; v < problem.dense.size(); ++v) {
    const int d = problem.dense[v];
    const Code pos = 2 * static_cast<Code>(v), neg = pos + 1;
    const mpq_class wp = has_weight[pos] ? declared_weight[pos] : mpq_class(1);
    const mpq_class wn = has_weight[neg] ? declared_weight[neg] : mpq_class(1);
    if (d == 0) {
      if (declared_shown[v]) outside_ *= wp + wn;
      continue;
    }
    shown_[static_cast<std::size_t>(d)] = declared_shown[v];
    weight_[code(d)] = wp;
    weight_[code(-d)] = wn;
  }
}

int TrackCounter::show_defined(const Cnf& cnf, double seconds) {
  return projected_ ? cachet::show_defined(cnf, shown_, seconds) : 0;
}

bool TrackCounter::all_shown() const {
  for (int v = 1; v <= vars_; ++v)
    if (!shown_[static_cast<std::size_t>(v)]) return false;
  return true;
}

bool TrackCounter::satisfied(std::uint32_t c) const {
  for (std::uint32_t j = start_[c]; j < start_[c + 1]; ++j) {
    const int lit = lits_[j];
    if (value_[static_cast<std::size_t>(std::abs(lit))] == (lit > 0 ? 1 : -1)) return true;
  }
  return false;
}

bool TrackCounter::assign(int first) {
  std::size_t head = trail_.size();
  value_[static_cast<std::size_t>(std::abs(first))] = first > 0 ? 1 : -1;
  trail_.push_back(first);
  while (head < trail_.size()) {
    const int falsified = -trail_[head++];
    for (std::uint32_t c : occurs_[code(falsified)]) {
      int open = 0, last = 0;
      bool sat = false;
      for (std::uint32_t j = start_[c]; j < start_[c + 1]; ++j) {
        const int lit = lits_[j];
        const std::int8_t v = value_[static_cast<std::size_t>(std::abs(lit))];
        if (v == 0) {
          ++open;
          last = lit;
        } else if (v == (lit > 0 ? 1 : -1)) {
          sat = true;
          break;
        }
      }
      if (sat || open > 1) continue;
      if (open == 0) return false;
      value_[static_cast<std::size_t>(std::abs(last))] = last > 0 ? 1 : -1;
      trail_.push_back(last);
    }
  }
  return true;
}

void TrackCounter::undo(std::size_t trail_size) {
  while (trail_.size() > trail_size) {
    value_[static_cast<std::size_t>(std::abs(trail_.back()))] = 0;
    trail_.pop_back();
  }
}

bool TrackCounter::satisfiable(const std::vector<std::uint32_t>& clauses) {
  ++stats_.sat_calls;
  CaDiCaL::Solver solver;
  solver.set("quiet", 1);
  for (std::uint32_t c : clauses) {
    for (std::uint32_t j = start_[c]; j < start_[c + 1]; ++j) {
      const int lit = lits_[j];
      if (value_[static_cast<std::size_t>(std::abs(lit))] == 0) solver.add(lit);
    }
    solver.add(0);
  }
  return solver.solve() == 10;
}

void TrackCounter::remember(std::string&& key, const Entry& entry) {
  const std::size_t bytes = key.size() + mpq_bytes(entry.value) + 96;
  if (cache_bytes_ + bytes > cache_bound_) {
    // Emptied, not evicted piecemeal: a count is exact with or without
    // its entries, and the bound is what must hold.
    cache_.clear();
    cache_bytes_ = 0;
    ++stats_.cleared;
  }
  cache_bytes_ += bytes;
  cache_.emplace(std::move(key), entry);
}

TrackCounter::Entry TrackCounter::product(const std::vector<int>& vars) {
  // The components first, all of them, so that the stamps of this split
  // are not disturbed by the counts below.
  std::vector<std::vector<int>> comp_vars;
  std::vector<std::vector<std::uint32_t>> comp_clauses;
  mpq_class prod(1);
  if (++stamp_ == 0) {
    std::fill(var_stamp_.begin(), var_stamp_.end(), 0);
    std::fill(clause_stamp_.begin(), clause_stamp_.end(), 0);
    stamp_ = 1;
  }
  std::vector<int> stack;
  for (int v : vars) {
    const std::size_t sv = static_cast<std::size_t>(v);
    if (value_[sv] != 0 || var_stamp_[sv] == stamp_) continue;
    std::vector<int> cv;
    std::vector<std::uint32_t> cc;
    var_stamp_[sv] = stamp_;
    stack.push_back(v);
    while (!stack.empty()) {
      const int u = stack.back();
      stack.pop_back();
      cv.push_back(u);
      for (const Code k : {code(u), code(-u)}) {
        for (std::uint32_t c : occurs_[k]) {
          if (clause_stamp_[c] == stamp_) continue;
          clause_stamp_[c] = stamp_;
          if (satisfied(c)) continue;
          cc.push_back(c);
          for (std::uint32_t j = start_[c]; j < start_[c + 1]; ++j) {
            const std::size_t w = static_cast<std::size_t>(std::abs(lits_[j]));
            if (value_[w] == 0 && var_stamp_[w] != stamp_) {
              var_stamp_[w] = stamp_;
              stack.push_back(static_cast<int>(w));
            }
          }
        }
      }
    }
    if (cc.empty()) {
      // In no open clause: either value extends every model.
      if (shown_[sv]) prod *= weight_[code(v)] + weight_[code(-v)];
      continue;
    }
    comp_vars.push_back(std::move(cv));
    comp_clauses.push_back(std::move(cc));
  }
  for (std::size_t i = 0; i < comp_vars.size(); ++i) {
    const Entry e = component(comp_vars[i], comp_clauses[i]);
    if (!e.satisfiable) return Entry{mpq_class(0), false};
    prod *= e.value;
  }
  return Entry{prod, true};
}

TrackCounter::Entry TrackCounter::component(std::vector<int>& vars,
                                            std::vector<std::uint32_t>& clauses) {
  ++stats_.components;
  std::sort(vars.begin(), vars.end());
  std::sort(clauses.begin(), clauses.end());
  // The open variables and the clauses not yet satisfied determine the
  // component's formula: each clause restricted to the open variables.
  std::string key;
  key.reserve(4 * (vars.size() + clauses.size() + 1));
  for (int v : vars) put(key, static_cast<std::uint32_t>(v));
  put(key, 0);
  for (std::uint32_t c : clauses) put(key, c);
  const auto found = cache_.find(key);
  if (found != cache_.end()) {
    ++stats_.hits;
    return found->second;
  }
  // The branch: the shown variable whose open clauses are shortest and
  // most (each clause counting 2^-length), so that a prefix of a circuit
  // whose inputs are shown is finished, and falls away, before the next
  // gate's inputs are tried; ties go to the lowest variable. The static
  // hint, where there is one, comes first: a variable near the root of the
  // elimination tree splits the rest.
  int best = 0;
  double best_score = 0.0;
  for (std::uint32_t c : clauses) {
    int open = 0;
    for (std::uint32_t j = start_[c]; j < start_[c + 1]; ++j)
      open += value_[static_cast<std::size_t>(std::abs(lits_[j]))] == 0;
    const double share = std::ldexp(1.0, -std::min(open, 60));
    for (std::uint32_t j = start_[c]; j < start_[c + 1]; ++j) {
      const std::size_t v = static_cast<std::size_t>(std::abs(lits_[j]));
      if (value_[v] == 0 && shown_[v]) score_[v] += share;
    }
  }
  for (int v : vars) {
    const std::size_t sv = static_cast<std::size_t>(v);
    if (!bonus_.empty() && shown_[sv] && score_[sv] > 0.0) score_[sv] += bonus_[sv];
    if (shown_[sv] && score_[sv] > best_score) {
      best = v;
      best_score = score_[sv];
    }
    score_[sv] = 0.0;
  }
  Entry result{mpq_class(0), false};
  if (best == 0) {
    // No shown variable: the component adds 1 if it has a model at all.
    result.satisfiable = satisfiable(clauses);
    result.value = result.satisfiable ? 1 : 0;
  } else {
    for (const int lit : {best, -best}) {
      ++stats_.decisions;
      const std::size_t mark = trail_.size();
      if (assign(lit)) {
        mpq_class w(1);
        if (weighted_)
          for (std::size_t i = mark; i < trail_.size(); ++i) {
            const int l = trail_[i];
            if (shown_[static_cast<std::size_t>(std::abs(l))]) w *= weight_[code(l)];
          }
        // A zero weight leaves nothing to count; only whether a model is
        // there is still asked, and not once one is known.
        if (w != 0 || !result.satisfiable) {
          const Entry sub = product(vars);
          if (sub.satisfiable) {
            result.satisfiable = true;
            result.value += w * sub.value;
          }
        }
      }
      undo(mark);
    }
  }
  remember(std::move(key), result);
  return result;
}

TrackCount TrackCounter::count() {
  TrackCount total;
  if (empty_clause_) return total;
  // Unit clauses first: nothing else would ever make them propagate.
  mpq_class fixed(1);
  for (std::uint32_t c = 0; c + 1 < start_.size(); ++c) {
    if (start_[c + 1] - start_[c] != 1) continue;
    const int lit = lits_[start_[c]];
    const std::int8_t v = value_[static_cast<std::size_t>(std::abs(lit))];
    if (v == (lit > 0 ? 1 : -1)) continue;
    const std::size_t mark = trail_.size();
    if (v != 0 || !assign(lit)) return total;
    for (std::size_t i = mark; i < trail_.size(); ++i) {
      const int l = trail_[i];
      if (shown_[static_cast<std::size_t>(std::abs(l))]) fixed *= weight_[code(l)];
    }
  }
  std::vector<int> vars;
  for (int v = 1; v <= vars_; ++v) vars.push_back(v);
  const Entry e = product(vars);
  total.satisfiable = e.satisfiable;
  if (e.satisfiable) total.value = e.value * outside_ * fixed;
  total.value.canonicalize();
  return total;
}

}  // namespace cachet
