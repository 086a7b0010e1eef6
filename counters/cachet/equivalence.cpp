#include <algorithm>
#include <cstdint>
#include <vector>

#include "counters/cachet/simplifier.h"

namespace cachet {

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
  // A state and its complement as two variables, each in the clauses of
  // one sign, is the way planning formulas write a state; merged, the
  // branching rule scores the pair as the better of the two (finish(),
  // preprocess.h). Larger classes and pairs of equal sign are scored as
  // they are merged.
  std::vector<std::uint32_t> occurrences(static_cast<std::size_t>(n_) + 1, 0);
  std::vector<std::uint32_t> merged(static_cast<std::size_t>(n_) + 1, 0);
  for (std::size_t c = 0; c < clauses_.size(); ++c) {
    if (dead_[c]) continue;
    for (int lit : clauses_[c]) ++occurrences[static_cast<std::size_t>(var_of(lit))];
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
      ++merged[static_cast<std::size_t>(var_of(r))];
      ++stats_.equivalent;
      changed = true;
    }
  }
  if (!changed) return;
  for (int v = 1; v <= n_; ++v) {
    const std::size_t uv = static_cast<std::size_t>(v);
    const int r = image[uv];
    const std::size_t ur = static_cast<std::size_t>(var_of(r));
    if (r < 0 && merged[ur] == 1) merged_best_[ur] = std::max(occurrences[uv], occurrences[ur]);
  }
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

}  // namespace cachet
