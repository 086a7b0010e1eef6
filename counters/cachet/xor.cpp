#include "counters/cachet/xor.h"

#include <algorithm>
#include <bit>
#include <bitset>
#include <cstdlib>
#include <iterator>
#include <numeric>
#include <utility>
#include <vector>

#include "counters/cachet/tuning.h"

namespace cachet {

namespace {

// Widest constraint recovered: 2^(k-1) clauses of k literals each, each
// clause's forbidden assignment k bits of a byte. Chain encodings cut long
// constraints into pieces of three or four variables.
constexpr std::size_t kMaxWidth = 8;
// Words of the rows' bits in one group's elimination (128 MiB).
constexpr std::uint64_t kMaxWords = std::uint64_t{1} << 24;
constexpr std::size_t kNoColumn = ~std::size_t{0};
using tuning::kXorSubstituted;
using tuning::kXorWork;
using tuning::kXorWrittenWidth;

// A parity constraint: the sum over GF(2) of `vars` is `odd`.
struct Row {
  std::vector<int> vars;
  bool odd = false;
  std::vector<std::uint32_t> clauses;  // the clauses that spell it
  std::vector<int> pending;            // its pivot, when the sparse steps took it out
};

// The recovery. k clauses over the same k variables each forbid one
// assignment, the one that makes all their literals false; when they forbid
// every assignment of one parity (2^(k-1) clauses), they are exactly the
// constraint that the sum has the other parity, and their conjunction may
// be replaced by it. Other clauses over the same variables stay beside it.
//
// The elimination keeps the count (F = G and X, with X the rows and G the
// other clauses):
// - Adding one row to another gives an equivalent system: Gauss-Jordan
//   steps keep the set of models.
// - A row whose pivot p occurs in no other row and in no clause of G fixes
//   p, for every assignment of the other variables, to exactly one value.
//   So the models of F map one to one onto those of F without the row and
//   p: removed with factor 1. A variable that then occurs nowhere is free:
//   factor 2.
// - A row reduced to 0 = 1 has no model: the formula has none. A row
//   reduced to 0 = 0 says nothing.
// - The rows left have no such pivot; they are consequences of the
//   original rows, and with the removed rows they are equivalent to them,
//   so they may stand for them: written back as the clauses that spell
//   them (wide ones as chains through fresh variables, each defined by the
//   others: the models map one to one) where that makes neither more
//   clauses nor more variables than the group had, else the group's
//   original clauses stay as they were, rows removed or not.
class Eliminator {
 public:
  explicit Eliminator(Cnf& cnf) : cnf_(cnf), n_(static_cast<std::size_t>(cnf.vars)) {}
  XorStats run();

 private:
  void recover();
  void peel();
  void group_rows();
  void eliminate_group(const std::vector<std::size_t>& all);
  void write();
  static std::size_t spelled_size(std::size_t w);
  void spell(const std::vector<int>& vars, bool odd);

  Cnf& cnf_;
  std::size_t n_;
  XorStats stats_;
  std::vector<Row> rows_;
  std::vector<std::vector<std::size_t>> groups_;  // rows joined by variables
  std::vector<std::uint8_t> live_;                // row -> neither removed nor settled
  std::vector<std::uint8_t> consumed_;            // clause -> part of a recovered row
  std::vector<std::uint8_t> dropped_;             // clause -> replaced by the elimination
  std::vector<std::uint32_t> in_others_;          // var -> occurrences in clauses of no row
  std::vector<std::uint8_t> pivot_;               // var -> removed with its row
  std::vector<std::vector<int>> written_;         // clauses that spell rows left
  std::vector<std::size_t> column_;               // var -> its column in its group's elimination
  std::size_t fresh_ = 0;                         // variables n_ + 1, ... of chains written back
  std::uint64_t work_ = 0;
  bool unsat_ = false;
};

int var_of(int lit) { return std::abs(lit); }

void Eliminator::recover() {
  const std::size_t m = cnf_.start.size();
  consumed_.assign(m, 0);
  // Candidates sorted by their variables bring each constraint's clauses
  // together.
  std::vector<std::uint32_t> cands;
  std::vector<int> keys;                   // sorted variables, kMaxWidth per candidate
  std::vector<std::uint8_t> width, signs;  // per candidate: literals, negative ones as bits
  for (std::size_t c = 0; c < m; ++c) {
    std::size_t i = cnf_.start[c], k = 0;
    while (cnf_.lits[i + k] != 0) ++k;
    if (k == 0 || k > kMaxWidth) continue;
    std::vector<int> lits(cnf_.lits.begin() + static_cast<std::ptrdiff_t>(i),
                          cnf_.lits.begin() + static_cast<std::ptrdiff_t>(i + k));
    std::sort(lits.begin(), lits.end(), [](int a, int b) { return var_of(a) < var_of(b); });
    std::uint8_t neg = 0;
    for (std::size_t j = 0; j < kMaxWidth; ++j) {
      keys.push_back(j < k ? var_of(lits[j]) : 0);
      if (j < k && lits[j] < 0) neg = static_cast<std::uint8_t>(neg | (1u << j));
    }
    cands.push_back(static_cast<std::uint32_t>(c));
    width.push_back(static_cast<std::uint8_t>(k));
    signs.push_back(neg);
  }
  std::vector<std::size_t> order(cands.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto key = [&](std::size_t a) {
    return keys.begin() + static_cast<std::ptrdiff_t>(a * kMaxWidth);
  };
  auto less = [&](std::size_t a, std::size_t b) {
    if (width[a] != width[b]) return width[a] < width[b];
    return std::lexicographical_compare(key(a), key(a) + kMaxWidth, key(b), key(b) + kMaxWidth);
  };
  std::sort(order.begin(), order.end(), less);
  for (std::size_t g = 0; g < order.size();) {
    std::size_t h = g + 1;
    while (h < order.size() && !less(order[g], order[h])) ++h;
    const std::size_t k = width[order[g]];
    const std::size_t half = std::size_t{1} << (k - 1);
    if (h - g >= half) {
      // Forbidden assignments, bit j of an assignment the value of the
      // group's j-th variable: a clause forbids its negative literals true.
      std::bitset<256> forbidden;
      for (std::size_t i = g; i < h; ++i) forbidden.set(signs[order[i]]);
      std::size_t by_parity[2] = {0, 0};
      for (std::size_t a = 0; a < (std::size_t{1} << k); ++a) {
        if (forbidden.test(a)) ++by_parity[std::popcount(a) & 1];
      }
      for (int parity : {0, 1}) {
        if (by_parity[parity] != half) continue;
        Row row;
        row.vars.assign(key(order[g]), key(order[g]) + static_cast<std::ptrdiff_t>(k));
        row.odd = parity == 0;  // every even assignment is forbidden
        for (std::size_t i = g; i < h; ++i) {
          if ((std::popcount(static_cast<unsigned>(signs[order[i]])) & 1) == parity) {
            row.clauses.push_back(cands[order[i]]);
            consumed_[cands[order[i]]] = 1;
          }
        }
        rows_.push_back(std::move(row));
      }
    }
    g = h;
  }
  stats_.rows = static_cast<int>(rows_.size());
  in_others_.assign(n_ + 1, 0);
  for (std::size_t c = 0; c < m; ++c) {
    if (consumed_[c]) continue;
    for (std::size_t i = cnf_.start[c]; cnf_.lits[i] != 0; ++i)
      ++in_others_[static_cast<std::size_t>(var_of(cnf_.lits[i]))];
  }
}

// Sparse steps before the dense elimination, on variables of no clause
// outside the rows, each within its group of rows (the rows' variables
// change, their group does not: both steps stay within rows that share
// variables):
// - One in one row alone is that row's pivot as it stands: the row goes
//   with it.
// - One in two rows is substituted: the first row is added to the second,
//   and then the variable occurs in the first alone, which goes with it as
//   its pivot.
// Chains through fresh variables unravel so into the rows they cut up, at
// a cost of their width, where the dense elimination would pay for all the
// chains' variables in every row. What goes here goes only if its group's
// clauses do: the variables that a sum cancels still occur in them.
void Eliminator::peel() {
  std::vector<std::uint32_t> live_rows(n_ + 1, 0);
  std::vector<std::vector<std::uint32_t>> occ(n_ + 1);  // may name rows no longer holding it
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    for (int v : rows_[r].vars) {
      occ[static_cast<std::size_t>(v)].push_back(static_cast<std::uint32_t>(r));
      ++live_rows[static_cast<std::size_t>(v)];
    }
  }
  std::vector<std::size_t> queue;
  auto offer = [&](std::size_t v) {
    if (in_others_[v] == 0 && (live_rows[v] == 1 || live_rows[v] == 2)) queue.push_back(v);
  };
  for (std::size_t v = 1; v <= n_; ++v) offer(v);
  auto holds = [this](std::size_t r, int v) {
    return std::binary_search(rows_[r].vars.begin(), rows_[r].vars.end(), v);
  };
  std::vector<std::size_t> found;
  std::vector<int> sum;
  while (!queue.empty() && !unsat_) {
    const std::size_t v = queue.back();
    queue.pop_back();
    if (live_rows[v] != 1 && live_rows[v] != 2) continue;
    found.clear();
    for (std::uint32_t r : occ[v]) {
      if (live_[r] && holds(r, static_cast<int>(v)) &&
          std::find(found.begin(), found.end(), r) == found.end())
        found.push_back(r);
    }
    if (found.size() == 1) {
      const std::size_t r = found[0];
      live_[r] = 0;
      rows_[r].pending.push_back(static_cast<int>(v));
      for (int u : rows_[r].vars) {
        --live_rows[static_cast<std::size_t>(u)];
        offer(static_cast<std::size_t>(u));
      }
      continue;
    }
    Row& from = rows_[found[0]];
    Row& into = rows_[found[1]];
    sum.clear();
    std::set_symmetric_difference(from.vars.begin(), from.vars.end(), into.vars.begin(),
                                  into.vars.end(), std::back_inserter(sum));
    if (sum.size() > kXorSubstituted) continue;
    for (int u : from.vars) {
      const std::size_t uu = static_cast<std::size_t>(u);
      if (holds(found[1], u)) {
        live_rows[uu] -= 2;
      } else {
        occ[uu].push_back(static_cast<std::uint32_t>(found[1]));
      }
    }
    live_[found[0]] = 0;
    from.pending.push_back(static_cast<int>(v));
    into.vars.swap(sum);
    into.odd = into.odd != from.odd;
    if (into.vars.empty()) {
      // 0 = 1, or 0 = 0, which says nothing.
      if (into.odd) unsat_ = true;
      live_[found[1]] = 0;
    }
    for (int u : sum) offer(static_cast<std::size_t>(u));
    for (int u : into.vars) offer(static_cast<std::size_t>(u));
  }
}

// Groups of rows joined by shared variables are eliminated apart; each
// goes or stays as a whole.
void Eliminator::group_rows() {
  std::vector<std::size_t> parent(n_ + 1);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  auto find = [&](std::size_t v) {
    while (parent[v] != v) v = parent[v] = parent[parent[v]];
    return v;
  };
  for (const Row& row : rows_) {
    const std::size_t first = find(static_cast<std::size_t>(row.vars[0]));
    for (int v : row.vars) parent[find(static_cast<std::size_t>(v))] = first;
  }
  std::vector<std::uint32_t> group_of(n_ + 1, 0);  // root -> 1 + its group
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    const std::size_t root = find(static_cast<std::size_t>(rows_[r].vars[0]));
    if (group_of[root] == 0) {
      groups_.emplace_back();
      group_of[root] = static_cast<std::uint32_t>(groups_.size());
    }
    groups_[group_of[root] - 1].push_back(r);
  }
}

void Eliminator::eliminate_group(const std::vector<std::size_t>& all) {
  std::vector<std::size_t> group;  // the rows left by the sparse steps
  bool substituted = false;
  for (std::size_t r : all) {
    if (live_[r]) group.push_back(r);
    substituted |= !rows_[r].pending.empty();
  }
  // Columns: the variables of no other clause first, so that the pivots
  // are taken among them wherever a row has one.
  std::vector<int> locals, shared;
  std::vector<std::size_t>& column = column_;
  for (std::size_t r : group) {
    for (int v : rows_[r].vars) {
      const std::size_t uv = static_cast<std::size_t>(v);
      if (column[uv] != kNoColumn) continue;
      column[uv] = 0;
      (in_others_[uv] == 0 ? locals : shared).push_back(v);
    }
  }
  // Among the local variables, those of fewest rows first: a fresh variable
  // of a chain, substituted away, joins two short rows into one short row,
  // where a variable of many rows would spread into all of them.
  for (std::size_t r : group) {
    for (int v : rows_[r].vars) ++column[static_cast<std::size_t>(v)];
  }
  std::stable_sort(locals.begin(), locals.end(), [&column](int a, int b) {
    return column[static_cast<std::size_t>(a)] < column[static_cast<std::size_t>(b)];
  });
  std::vector<int> var_at(locals);
  var_at.insert(var_at.end(), shared.begin(), shared.end());
  for (std::size_t j = 0; j < var_at.size(); ++j) column[static_cast<std::size_t>(var_at[j])] = j;
  // Each group's variables are its own: the columns are cleared at the end.
  struct Clear {
    std::vector<std::size_t>& column;
    const std::vector<int>& vars;
    ~Clear() {
      for (int v : vars) column[static_cast<std::size_t>(v)] = kNoColumn;
    }
  } clear{column, var_at};
  const std::size_t words = (var_at.size() + 63) / 64;
  if ((locals.empty() && !substituted) || work_ >= kXorWork ||
      static_cast<std::uint64_t>(group.size()) * words > kMaxWords) {
    ++stats_.kept;
    return;
  }

  // Row i: words [i * words, (i + 1) * words) and its parity.
  std::vector<std::uint64_t> bits;
  std::vector<std::uint8_t> odd;
  auto test = [&](std::size_t i, std::size_t j) {
    return (bits[i * words + j / 64] >> (j % 64)) & 1;
  };
  auto add = [&](std::size_t to, std::size_t from) {
    work_ += words;
    for (std::size_t w = 0; w < words; ++w) bits[to * words + w] ^= bits[from * words + w];
    odd[to] ^= odd[from];
  };
  std::vector<std::pair<std::size_t, std::size_t>> pivots;  // (column, row)
  std::vector<std::size_t> rest;                            // rows without a local pivot
  for (std::size_t r : group) {
    const std::size_t i = odd.size();
    bits.resize(bits.size() + words, 0);
    odd.push_back(rows_[r].odd ? 1 : 0);
    for (int v : rows_[r].vars) {
      const std::size_t j = column[static_cast<std::size_t>(v)];
      bits[i * words + j / 64] |= std::uint64_t{1} << (j % 64);
    }
    work_ += pivots.size();
    for (const auto& [j, p] : pivots) {
      if (test(i, j)) add(i, p);
    }
    if (work_ > kXorWork) {
      ++stats_.kept;
      return;
    }
    std::size_t j = 0;
    while (j < locals.size() && !test(i, j)) ++j;
    if (j < locals.size()) {
      work_ += pivots.size();
      for (const auto& [jj, p] : pivots) {
        if (test(p, j)) add(p, i);
      }
      pivots.emplace_back(j, i);
      continue;
    }
    bool empty = true;
    for (std::size_t w = 0; w < words && empty; ++w) empty = bits[i * words + w] == 0;
    if (empty) {
      if (odd[i]) unsat_ = true;
      if (unsat_) return;
      continue;
    }
    rest.push_back(i);
  }
  // The rows left may still contradict each other: a forward elimination
  // of a copy of them says.
  {
    std::vector<std::uint64_t> copy;
    std::vector<std::uint8_t> parity;
    std::vector<std::size_t> leads;
    for (std::size_t i : rest) {
      const std::size_t k = parity.size();
      copy.insert(copy.end(), bits.begin() + static_cast<std::ptrdiff_t>(i * words),
                  bits.begin() + static_cast<std::ptrdiff_t>((i + 1) * words));
      parity.push_back(odd[i]);
      for (std::size_t q = 0; q < leads.size(); ++q) {
        const std::size_t j = leads[q];
        if ((copy[k * words + j / 64] >> (j % 64)) & 1) {
          for (std::size_t w = 0; w < words; ++w) copy[k * words + w] ^= copy[q * words + w];
          parity[k] ^= parity[q];
        }
      }
      std::size_t j = 0;
      while (j < var_at.size() && !((copy[k * words + j / 64] >> (j % 64)) & 1)) ++j;
      if (j == var_at.size()) {
        if (parity[k]) {
          unsat_ = true;
          return;
        }
        // Dependent: cleared, it adds nothing to the others' eliminations.
        leads.push_back(var_at.size());
        continue;
      }
      leads.push_back(j);
    }
  }
  // Neither more clauses nor more variables than before.
  std::size_t clauses = 0, replaced = 0, fresh = 0, removed = pivots.size();
  for (std::size_t r : all) {
    replaced += rows_[r].clauses.size();
    removed += rows_[r].pending.size();
  }
  for (std::size_t i : rest) {
    std::size_t w = 0;
    for (std::size_t k = 0; k < words; ++k)
      w += static_cast<std::size_t>(std::popcount(bits[i * words + k]));
    clauses += spelled_size(w);
    if (w > kXorWrittenWidth) fresh += w - 3;
  }
  if (clauses > replaced || fresh > removed) {
    ++stats_.kept;
    return;
  }
  for (std::size_t r : all) {
    live_[r] = 0;
    for (std::uint32_t c : rows_[r].clauses) dropped_[c] = 1;
  }
  for (const auto& [j, p] : pivots) {
    pivot_[static_cast<std::size_t>(var_at[j])] = 1;
    ++stats_.removed;
  }
  for (std::size_t r : all) {
    for (int p : rows_[r].pending) pivot_[static_cast<std::size_t>(p)] = 1;
    stats_.removed += static_cast<int>(rows_[r].pending.size());
  }
  std::vector<int> vars;
  for (std::size_t i : rest) {
    vars.clear();
    for (std::size_t j = 0; j < var_at.size(); ++j) {
      if (test(i, j)) vars.push_back(var_at[j]);
    }
    spell(vars, odd[i] != 0);
    ++stats_.written;
  }
}

// Clauses that spell a row of w variables: all of them up to
// kXorWrittenWidth, else a chain of three-variable pieces.
std::size_t Eliminator::spelled_size(std::size_t w) {
  return w <= kXorWrittenWidth ? std::size_t{1} << (w - 1) : 4 * (w - 2);
}

// A wide row x1 + ... + xw = p becomes t1 = x1 + x2, t2 = t1 + x3, ...,
// t(w-3) + x(w-1) + xw = p through fresh variables, each a function of the
// ones before it: the models map one to one.
void Eliminator::spell(const std::vector<int>& vars, bool odd) {
  auto direct = [this](const std::vector<int>& piece, bool parity) {
    const std::size_t k = piece.size();
    // One clause per assignment of the wrong parity, false exactly there.
    for (std::size_t a = 0; a < (std::size_t{1} << k); ++a) {
      if ((std::popcount(a) & 1) == (parity ? 1 : 0)) continue;
      std::vector<int> clause(k);
      for (std::size_t b = 0; b < k; ++b) clause[b] = (a >> b) & 1 ? -piece[b] : piece[b];
      written_.push_back(std::move(clause));
    }
  };
  if (vars.size() <= kXorWrittenWidth) {
    direct(vars, odd);
    return;
  }
  int last = vars[0];
  for (std::size_t i = 1; i + 2 < vars.size(); ++i) {
    const int t = static_cast<int>(n_ + ++fresh_);
    direct({last, vars[i], t}, false);
    last = t;
  }
  direct({last, vars[vars.size() - 2], vars.back()}, odd);
}

void Eliminator::write() {
  if (unsat_) {
    // The reader's sign of no model: an empty clause.
    cnf_.vars = 0;
    cnf_.has_empty_clause = true;
    cnf_.lits.assign(1, 0);
    cnf_.start.assign(1, 0);
    stats_.unsatisfiable = true;
    return;
  }
  std::vector<int> lits;
  std::vector<std::uint32_t> start;
  for (std::size_t c = 0; c < cnf_.start.size(); ++c) {
    if (dropped_[c]) continue;
    start.push_back(static_cast<std::uint32_t>(lits.size()));
    for (std::size_t i = cnf_.start[c]; cnf_.lits[i] != 0; ++i) lits.push_back(cnf_.lits[i]);
    lits.push_back(0);
  }
  for (const std::vector<int>& clause : written_) {
    start.push_back(static_cast<std::uint32_t>(lits.size()));
    lits.insert(lits.end(), clause.begin(), clause.end());
    lits.push_back(0);
  }
  // The variables left keep their order, as in the other simplifications.
  std::vector<int> dense(n_ + fresh_ + 1, 0);
  for (int lit : lits) dense[static_cast<std::size_t>(var_of(lit))] = 1;
  int vars = 0;
  for (std::size_t v = 1; v <= n_ + fresh_; ++v) {
    if (dense[v] != 0) {
      dense[v] = ++vars;
    } else if (v <= n_ && !pivot_[v]) {
      ++stats_.free;
    }
  }
  for (int& lit : lits) {
    if (lit != 0)
      lit = lit > 0 ? dense[static_cast<std::size_t>(lit)] : -dense[static_cast<std::size_t>(-lit)];
  }
  if (!cnf_.score_scale.empty()) {
    std::vector<double> scale(static_cast<std::size_t>(vars) + 1, 1.0);
    for (std::size_t v = 1; v <= n_; ++v) {
      if (dense[v] != 0) scale[static_cast<std::size_t>(dense[v])] = cnf_.score_scale[v];
    }
    cnf_.score_scale = std::move(scale);
  }
  cnf_.vars = vars;
  cnf_.lits = std::move(lits);
  cnf_.start = std::move(start);
  cnf_.factor <<= static_cast<mp_bitcnt_t>(stats_.free);
}

XorStats Eliminator::run() {
  if (cnf_.has_empty_clause || cnf_.start.empty()) return stats_;
  recover();
  if (rows_.empty()) return stats_;
  live_.assign(rows_.size(), 1);
  dropped_.assign(cnf_.start.size(), 0);
  pivot_.assign(n_ + 1, 0);
  column_.assign(n_ + 1, kNoColumn);
  group_rows();
  peel();
  for (const std::vector<std::size_t>& group : groups_) {
    if (unsat_) break;
    eliminate_group(group);
  }
  if (!unsat_ && stats_.removed == 0) return stats_;
  write();
  return stats_;
}

}  // namespace

XorStats eliminate_xors(Cnf& cnf) { return Eliminator(cnf).run(); }

}  // namespace cachet
