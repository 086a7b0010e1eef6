#include "counters/cachet/order.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <queue>
#include <utility>

#include "counters/cachet/tuning.h"

namespace cachet {

namespace {

struct Elimination {
  std::vector<std::uint32_t> order;      // the variables in the order eliminated
  std::vector<std::uint32_t> bag_start;  // v: its bag is bags[bag_start[v], the next one's start)
  std::vector<std::uint32_t> bags;       // the neighbours of each v when it went
  std::uint32_t width = 0;
};

// One greedy elimination of the graph `adj` (taken by value: it fills in).
// Minimum degree with ties to the lower variable, or (min_fill) fewest
// fill-in edges with ties broken at random. The fill of a vertex is only
// recomputed when one of its neighbours goes, the usual approximation.
// Returns false when the work passes `budget` edge visits.
bool eliminate(std::vector<std::vector<std::uint32_t>> adj, bool min_fill, std::uint64_t seed,
               std::size_t& work, std::size_t budget, Elimination& out,
               const std::vector<std::uint32_t>* fixed = nullptr) {
  const std::size_t n = adj.size() - 1;
  std::vector<std::uint32_t> mark(n + 1, 0);
  std::uint32_t stamp = 0;
  std::vector<std::uint32_t> position(n + 1, 0);  // 0: not yet eliminated
  std::vector<std::uint64_t> key(n + 1, 0);
  out.order.clear();
  out.order.reserve(n);
  out.bag_start.assign(n + 1, 0);
  out.bags.clear();
  out.width = 0;
  std::uint64_t state = seed * 0x9e3779b97f4a7c15ull + 1;
  auto tie = [&]() -> std::uint64_t {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state & 0xfffff;
  };
  auto fill_of = [&](std::uint32_t w) -> std::uint64_t {
    const std::vector<std::uint32_t>& a = adj[w];
    ++stamp;
    for (std::uint32_t u : a) mark[u] = stamp;
    std::uint64_t linked = 0;
    for (std::uint32_t u : a) {
      for (std::uint32_t x : adj[u]) linked += mark[x] == stamp;
      work += adj[u].size();
    }
    const std::uint64_t d = a.size();
    return d * (d - 1) / 2 - linked / 2;
  };
  // Keys: the measure in the high bits, the tie-break below, so that a
  // stale heap entry is told by its key.
  auto key_of = [&](std::uint32_t w) -> std::uint64_t {
    if (!min_fill) return (static_cast<std::uint64_t>(adj[w].size()) << 32) | w;
    return (std::min<std::uint64_t>(fill_of(w), 0xffffffffull) << 32) | (tie() << 12) |
           (adj[w].size() & 0xfff);
  };
  std::vector<std::uint32_t> around;
  // Takes v out: its neighbours become a clique and v leaves their lists.
  auto take = [&](std::uint32_t v) {
    out.order.push_back(v);
    position[v] = static_cast<std::uint32_t>(out.order.size());
    around.swap(adj[v]);
    adj[v].clear();
    out.width = std::max(out.width, static_cast<std::uint32_t>(around.size()));
    out.bag_start[v] = static_cast<std::uint32_t>(out.bags.size());
    out.bags.insert(out.bags.end(), around.begin(), around.end());
    for (std::uint32_t u : around) {
      std::vector<std::uint32_t>& a = adj[u];
      ++stamp;
      std::size_t kept = 0;
      for (std::uint32_t w : a) {
        if (w != v) {
          a[kept++] = w;
          mark[w] = stamp;
        }
      }
      a.resize(kept);
      mark[u] = stamp;
      for (std::uint32_t w : around) {
        if (mark[w] != stamp) a.push_back(w);
      }
      work += a.size() + around.size();
      if (work > budget) return false;
    }
    return true;
  };
  if (fixed) {
    for (std::uint32_t v : *fixed) {
      if (!take(v)) return false;
      around.clear();
    }
    return true;
  }
  using Item = std::pair<std::uint64_t, std::uint32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
  for (std::uint32_t v = 1; v <= n; ++v) {
    key[v] = key_of(v);
    heap.emplace(key[v], v);
    if (work > budget) return false;
  }
  while (!heap.empty()) {
    const auto [k, v] = heap.top();
    heap.pop();
    if (position[v] != 0 || k != key[v]) continue;  // stale entry
    if (!take(v)) return false;
    for (std::uint32_t u : around) {
      key[u] = key_of(u);
      heap.emplace(key[u], u);
    }
    if (work > budget) return false;
    around.clear();
  }
  return true;
}

// The primal graph of the clauses, as sorted lists of neighbours; false
// when building it passes `budget` in `work`.
bool primal_graph(std::size_t n, const std::vector<std::uint32_t>& lits,
                  const std::vector<std::uint32_t>& cstart, std::size_t budget, std::size_t& work,
                  std::vector<std::vector<std::uint32_t>>& adj) {
  adj.assign(n + 1, {});
  for (std::size_t c = 0; c + 1 < cstart.size(); ++c) {
    const std::size_t size = cstart[c + 1] - cstart[c];
    work += size * size;
    if (work > budget) return false;
    for (std::uint32_t i = cstart[c]; i < cstart[c + 1]; ++i) {
      for (std::uint32_t j = cstart[c]; j < cstart[c + 1]; ++j) {
        if (i != j) adj[lits[i] >> 1].push_back(lits[j] >> 1);
      }
    }
  }
  for (auto& a : adj) {
    std::sort(a.begin(), a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
  }
  return true;
}

}  // namespace

bool elimination_hint(int vars, const std::vector<std::uint32_t>& lits,
                      const std::vector<std::uint32_t>& cstart, std::size_t budget, TreeHint& hint,
                      int restarts, std::size_t restart_budget) {
  const std::size_t n = static_cast<std::size_t>(vars);
  std::vector<std::vector<std::uint32_t>> adj;
  std::size_t work = 0;
  if (!primal_graph(n, lits, cstart, budget, work, adj)) return false;
  // Minimum degree first; then min-fill runs, each kept when narrower,
  // while the budget lasts. A run cut off by the budget is dropped.
  Elimination best, trial;
  if (!eliminate(adj, false, 0, work, budget, best)) return false;
  for (int r = 0; r < restarts; ++r) {
    if (!eliminate(adj, true, static_cast<std::uint64_t>(r) + 1, work, budget + restart_budget,
                   trial))
      break;
    if (trial.width < best.width) std::swap(best, trial);
  }
  const std::vector<std::uint32_t>& order = best.order;
  std::vector<std::uint32_t> position(n + 1, 0);
  for (std::size_t i = 0; i < order.size(); ++i)
    position[order[i]] = static_cast<std::uint32_t>(i + 1);
  // Bags were laid down in elimination order; v's ends where the next
  // eliminated variable's begins.
  std::vector<std::uint32_t> bag_end(n + 1, 0);
  for (std::size_t i = 0; i < order.size(); ++i) {
    bag_end[order[i]] = i + 1 < order.size() ? best.bag_start[order[i + 1]]
                                             : static_cast<std::uint32_t>(best.bags.size());
  }
  // The parent of v in the elimination tree is its neighbour eliminated
  // first after it; depths follow from the root down, in reverse order.
  hint.depth.assign(n + 1, 0);
  hint.height = 0;
  for (std::size_t i = order.size(); i-- > 0;) {
    const std::uint32_t v = order[i];
    std::uint32_t parent = 0;
    for (std::uint32_t k = best.bag_start[v]; k < bag_end[v]; ++k) {
      const std::uint32_t u = best.bags[k];
      if (parent == 0 || position[u] < position[parent]) parent = u;
    }
    hint.depth[v] = parent == 0 ? 0 : hint.depth[parent] + 1;
    hint.height = std::max(hint.height, hint.depth[v] + 1);
  }
  hint.width = best.width;
  return true;
}

namespace {

// The formula's clauses of two or more literals, as elimination_hint takes
// them: units add no edge to the primal graph.
void primal_clauses(const Cnf& cnf, std::vector<std::uint32_t>& lits,
                    std::vector<std::uint32_t>& cstart) {
  lits.clear();
  cstart.assign(1, 0);
  std::size_t i = 0;
  while (i < cnf.lits.size()) {
    std::size_t j = i;
    while (cnf.lits[j] != 0) ++j;
    if (j - i >= 2) {
      for (std::size_t k = i; k < j; ++k) {
        const int lit = cnf.lits[k];
        lits.push_back(lit > 0 ? 2u * static_cast<std::uint32_t>(lit)
                               : 2u * static_cast<std::uint32_t>(-lit) + 1u);
      }
      cstart.push_back(static_cast<std::uint32_t>(lits.size()));
    }
    i = j + 1;
  }
}

}  // namespace

BranchHint tree_hint(const Cnf& cnf, std::uint32_t narrow, int restarts, BranchHint* any_width) {
  BranchHint result;
  const std::size_t n = static_cast<std::size_t>(cnf.vars);
  std::vector<std::uint32_t> lits, cstart;
  primal_clauses(cnf, lits, cstart);
  TreeHint tree;
  if (!elimination_hint(cnf.vars, lits, cstart, tuning::kHintBudget, tree, restarts,
                        tuning::kRestartBudget))
    return result;
  BranchHint made;
  made.bonus.assign(n + 1, 0.0);
  for (std::size_t v = 1; v <= n; ++v) {
    made.bonus[v] = tuning::kHintWeight * static_cast<double>(tree.height - tree.depth[v]);
  }
  // The tree's order is chosen for the splits it brings; they are never
  // left out then.
  made.may_skip_splits = false;
  // The tree hint pays on formulas whose primal graph is narrow next to
  // their size; on wide ones (planning, circuits) it fights the conflict
  // activity and loses, so there the dynamic scores decide alone.
  if (std::size_t{tree.width} * 20 <= n || tree.width <= narrow) result = made;
  if (any_width) *any_width = std::move(made);
  return result;
}

}  // namespace cachet

namespace cachet {

bool cheapest_elimination(const Cnf& cnf, int restarts, std::vector<std::uint32_t>& order,
                          std::uint32_t& width, double budget_factor) {
  const auto restart_budget =
      static_cast<std::size_t>(static_cast<double>(tuning::kRestartBudget) * budget_factor);
  const std::size_t n = static_cast<std::size_t>(cnf.vars);
  std::vector<std::uint32_t> lits, cstart;
  primal_clauses(cnf, lits, cstart);
  std::vector<std::vector<std::uint32_t>> adj;
  std::size_t work = 0;
  if (!primal_graph(n, lits, cstart, tuning::kHintBudget, work, adj)) return false;
  // The tables' work doubles with each variable of a bag, so the orders
  // are compared by the sum of 2^bag, not by the widest bag alone.
  auto cost_of = [](const Elimination& e) {
    long double sum = 0;
    for (std::size_t i = 0; i < e.order.size(); ++i) {
      const std::uint32_t end = i + 1 < e.order.size() ? e.bag_start[e.order[i + 1]]
                                                       : static_cast<std::uint32_t>(e.bags.size());
      sum += std::ldexp(1.0L, static_cast<int>(end - e.bag_start[e.order[i]]));
    }
    return sum;
  };
  Elimination best, trial;
  const std::size_t before = work;
  if (!eliminate(adj, false, 0, work, tuning::kHintBudget, best)) return false;
  const std::size_t greedy_work = work - before;
  long double best_cost = cost_of(best);
  auto consider = [&]() {
    const long double c = cost_of(trial);
    if (c < best_cost) {
      best_cost = c;
      std::swap(best, trial);
    }
  };
  // Sweeps breadth first from the two ends of a long path: on grids and
  // other long, thin graphs they keep to the width of a cross-section,
  // where the greedy orders wander off it (an r x c grid: about min(r, c)).
  if (n > 0) {
    std::vector<std::uint32_t> seen(n + 1, 0), sweep;
    std::uint32_t round = 0;
    auto breadth_first = [&](std::uint32_t from) {
      ++round;
      sweep.clear();
      for (std::uint32_t start = from, next = 1; sweep.size() < n;) {
        std::size_t head = sweep.size();
        seen[start] = round;
        sweep.push_back(start);
        for (; head < sweep.size(); ++head) {
          for (std::uint32_t u : adj[sweep[head]]) {
            if (seen[u] != round) {
              seen[u] = round;
              sweep.push_back(u);
            }
          }
        }
        while (next <= n && seen[next] == round) ++next;
        start = next;
      }
      return sweep.back();
    };
    // Their work is their own, so that they leave the restarts theirs; a
    // sweep that fills in far more than the greedy order is of no use
    // (dense formulas: feature models), so it stops early there.
    std::size_t sweep_work = 0;
    const std::size_t sweep_budget = std::min(restart_budget, 8 * greedy_work + 65536);
    const std::uint32_t far = breadth_first(breadth_first(1));
    for (int end = 0; end < 2; ++end) {
      if (!eliminate(adj, false, 0, sweep_work, sweep_budget, trial, &sweep)) break;
      consider();
      breadth_first(far);
    }
  }
  for (int r = 0; r < restarts; ++r) {
    if (!eliminate(adj, true, static_cast<std::uint64_t>(r) + 1, work,
                   tuning::kHintBudget + restart_budget, trial))
      break;
    consider();
  }
  order = best.order;
  width = best.width;
  return true;
}

}  // namespace cachet
