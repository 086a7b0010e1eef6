#include "counters/cachet/order.h"

#include <algorithm>
#include <functional>
#include <queue>
#include <utility>

namespace cachet {

namespace {

// Per level of the elimination tree above a variable, the bonus is worth
// this many open-clause occurrences: enough to order by the tree first.
constexpr double kHintWeight = 100.0;

// Edge visits allowed to the elimination that builds the hint.
constexpr std::size_t kHintBudget = std::size_t{1} << 24;

}  // namespace

bool elimination_hint(int vars, const std::vector<std::uint32_t>& lits, const std::vector<std::uint32_t>& cstart,
                      std::size_t budget, TreeHint& hint) {
  const std::size_t n = static_cast<std::size_t>(vars);
  std::vector<std::vector<std::uint32_t>> adj(n + 1);
  std::vector<std::uint32_t> mark(n + 1, 0);
  std::uint32_t stamp = 0;
  std::size_t work = 0;
  const std::size_t clauses = cstart.size() - 1;
  for (std::size_t c = 0; c < clauses; ++c) {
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
  std::vector<std::uint32_t> position(n + 1, 0);  // 0: not yet eliminated
  std::vector<std::uint32_t> bag_start(n + 1, 0);  // v: its bag begins at bags[bag_start[v]]
  std::vector<std::uint32_t> bags;                 // the neighbours of each v when it went
  using Item = std::pair<std::size_t, std::uint32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
  for (std::uint32_t v = 1; v <= n; ++v) heap.emplace(adj[v].size(), v);
  std::vector<std::uint32_t> order;
  order.reserve(n);
  std::vector<std::uint32_t> around;
  std::uint32_t width = 0;
  while (!heap.empty()) {
    const auto [degree, v] = heap.top();
    heap.pop();
    if (position[v] != 0 || degree != adj[v].size()) continue;  // stale entry
    order.push_back(v);
    position[v] = static_cast<std::uint32_t>(order.size());
    around.swap(adj[v]);
    adj[v].clear();
    width = std::max(width, static_cast<std::uint32_t>(around.size()));
    bag_start[v] = static_cast<std::uint32_t>(bags.size());
    bags.insert(bags.end(), around.begin(), around.end());
    // The neighbours become a clique; v leaves their lists.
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
      heap.emplace(a.size(), u);
    }
    around.clear();
  }
  // Bags were laid down in elimination order; v's ends where the next
  // eliminated variable's begins.
  std::vector<std::uint32_t> bag_end(n + 1, 0);
  for (std::size_t i = 0; i < order.size(); ++i) {
    bag_end[order[i]] = i + 1 < order.size() ? bag_start[order[i + 1]] : static_cast<std::uint32_t>(bags.size());
  }
  // The parent of v in the elimination tree is its neighbour eliminated
  // first after it; depths follow from the root down, in reverse order.
  hint.depth.assign(n + 1, 0);
  hint.height = 0;
  for (std::size_t i = order.size(); i-- > 0;) {
    const std::uint32_t v = order[i];
    std::uint32_t parent = 0;
    for (std::uint32_t k = bag_start[v]; k < bag_end[v]; ++k) {
      const std::uint32_t u = bags[k];
      if (parent == 0 || position[u] < position[parent]) parent = u;
    }
    hint.depth[v] = parent == 0 ? 0 : hint.depth[parent] + 1;
    hint.height = std::max(hint.height, hint.depth[v] + 1);
  }
  hint.width = width;
  return true;
}

BranchHint tree_hint(const Cnf& cnf) {
  BranchHint result;
  const std::size_t n = static_cast<std::size_t>(cnf.vars);
  std::vector<std::uint32_t> lits;
  std::vector<std::uint32_t> cstart{0};
  std::size_t i = 0;
  while (i < cnf.lits.size()) {
    std::size_t j = i;
    while (cnf.lits[j] != 0) ++j;
    if (j - i >= 2) {
      for (std::size_t k = i; k < j; ++k) {
        const int lit = cnf.lits[k];
        lits.push_back(lit > 0 ? 2u * static_cast<std::uint32_t>(lit) : 2u * static_cast<std::uint32_t>(-lit) + 1u);
      }
      cstart.push_back(static_cast<std::uint32_t>(lits.size()));
    }
    i = j + 1;
  }
  // The tree hint pays on formulas whose primal graph is narrow next to
  // their size; on wide ones (planning, circuits) it fights the conflict
  // activity and loses, so there the dynamic scores decide alone.
  TreeHint tree;
  if (elimination_hint(cnf.vars, lits, cstart, kHintBudget, tree) && std::size_t{tree.width} * 20 <= n) {
    result.bonus.assign(n + 1, 0.0);
    for (std::size_t v = 1; v <= n; ++v) {
      result.bonus[v] = kHintWeight * static_cast<double>(tree.height - tree.depth[v]);
    }
    // The tree's order is chosen for the splits it brings; they are never
    // left out then.
    result.may_skip_splits = false;
  }
  return result;
}

}  // namespace cachet
