// Static variable order from the clause graph.
//
// A Cuthill-McKee sweep (breadth first from a low-degree variable,
// neighbours by rising degree) gives a banded start; then rounds of the
// centre-of-gravity placement (each variable moves to the mean centre of
// its clauses) pull the variables of each clause together. The order with
// the smallest summed clause span wins: a BDD built clause by clause stays
// small when every clause touches a short stretch of levels.
#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "counters/relsat/relsat.h"

namespace {

// Clauses of each variable, in compressed rows.
struct Occurrences {
  std::vector<int> first;    // [1, used_vars + 1]: start of the variable's row
  std::vector<int> clauses;  // clause numbers
};

Occurrences occurrences(const Cnf& cnf) {
  const int n = cnf.used_vars;
  Occurrences occ;
  occ.first.assign(static_cast<std::size_t>(n) + 2, 0);
  for (int lit : cnf.lits)
    if (lit) ++occ.first[static_cast<std::size_t>(std::abs(lit)) + 1];
  for (int v = 1; v <= n + 1; ++v) occ.first[v] += occ.first[v - 1];
  occ.clauses.resize(static_cast<std::size_t>(occ.first[n + 1]));
  std::vector<int> fill(occ.first.begin(), occ.first.end());
  const int m = static_cast<int>(cnf.starts.size());
  for (int c = 0; c < m; ++c)
    for (int i = cnf.starts[c]; cnf.lits[i]; ++i) occ.clauses[fill[std::abs(cnf.lits[i])]++] = c;
  return occ;
}

long long summed_span(const Cnf& cnf, const std::vector<int>& level) {
  long long span = 0;
  for (int start : cnf.starts) {
    int lo = static_cast<int>(level.size()), hi = -1;
    for (int i = start; cnf.lits[i]; ++i) {
      int l = level[std::abs(cnf.lits[i])];
      lo = std::min(lo, l);
      hi = std::max(hi, l);
    }
    span += hi - lo;
  }
  return span;
}

std::vector<int> cuthill_mckee(const Cnf& cnf, const Occurrences& occ) {
  const int n = cnf.used_vars;
  auto degree = [&](int v) { return occ.first[v + 1] - occ.first[v]; };
  std::vector<int> by_degree(static_cast<std::size_t>(n));
  std::iota(by_degree.begin(), by_degree.end(), 1);
  std::stable_sort(by_degree.begin(), by_degree.end(),
                   [&](int a, int b) { return degree(a) < degree(b); });
  std::vector<char> placed(static_cast<std::size_t>(n) + 1, 0);
  std::vector<int> order;
  order.reserve(static_cast<std::size_t>(n));
  std::vector<int> found;
  for (int root : by_degree) {
    if (placed[root]) continue;
    placed[root] = 1;
    order.push_back(root);
    for (std::size_t head = order.size() - 1; head < order.size(); ++head) {
      int v = order[head];
      found.clear();
      for (int k = occ.first[v]; k < occ.first[v + 1]; ++k) {
        int c = occ.clauses[k];
        for (int i = cnf.starts[c]; cnf.lits[i]; ++i) {
          int u = std::abs(cnf.lits[i]);
          if (!placed[u]) {
            placed[u] = 1;
            found.push_back(u);
          }
        }
      }
      std::stable_sort(found.begin(), found.end(),
                       [&](int a, int b) { return degree(a) < degree(b); });
      order.insert(order.end(), found.begin(), found.end());
    }
  }
  return order;
}

}  // namespace

std::vector<int> static_order(const Cnf& cnf, long long& span) {
  const int n = cnf.used_vars;
  const int m = static_cast<int>(cnf.starts.size());
  Occurrences occ = occurrences(cnf);
  std::vector<int> order = cuthill_mckee(cnf, occ);
  std::vector<int> level(static_cast<std::size_t>(n) + 1, 0);
  for (int k = 0; k < n; ++k) level[order[k]] = k;
  std::vector<int> best = order;
  long long best_span = summed_span(cnf, level);

  // Bounded work: a few dozen rounds on small formulas, fewer on large ones.
  const long long work = static_cast<long long>(cnf.lits.size()) + n;
  const int rounds = static_cast<int>(std::clamp(200000000LL / std::max(work, 1LL), 4LL, 60LL));
  std::vector<double> centre(static_cast<std::size_t>(m));
  std::vector<double> target(static_cast<std::size_t>(n) + 1);
  int stale = 0;
  for (int round = 0; round < rounds && stale < 8; ++round) {
    for (int c = 0; c < m; ++c) {
      double sum = 0;
      int width = 0;
      for (int i = cnf.starts[c]; cnf.lits[i]; ++i, ++width) sum += level[std::abs(cnf.lits[i])];
      centre[c] = sum / width;
    }
    for (int v = 1; v <= n; ++v) {
      double sum = 0;
      for (int k = occ.first[v]; k < occ.first[v + 1]; ++k) sum += centre[occ.clauses[k]];
      target[v] = sum / (occ.first[v + 1] - occ.first[v]);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return target[a] < target[b]; });
    for (int k = 0; k < n; ++k) level[order[k]] = k;
    long long s = summed_span(cnf, level);
    if (s < best_span) {
      best_span = s;
      best = order;
      stale = 0;
    } else {
      ++stale;
    }
  }
  span = best_span;
  return best;
}
