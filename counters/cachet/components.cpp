#include "counters/cachet/components.h"

#include <algorithm>
#include <cassert>

#include "counters/cachet/tuning.h"

namespace cachet {

void ComponentAnalyser::init(std::size_t vars, std::size_t clauses, ClauseStore store,
                             const std::vector<std::vector<std::uint32_t>>& bins) {
  const std::size_t n = vars;
  var_seen_.assign(n + 1, 0);
  clause_seen_.assign(clauses, 0);
  occurs_.assign(n + 1, 0);
  positive_.assign(n + 1, 0);
  queue_.assign(n + 1, 0);
  comp_of_.assign(n + 1, 0);
  std::vector<std::uint32_t> occ_count(n + 2, 0);
  for (std::size_t c = 0; c < clauses; ++c) {
    if (store.cstart[c + 1] - store.cstart[c] <= 2) continue;
    for (std::uint32_t k = store.cstart[c]; k < store.cstart[c + 1]; ++k)
      ++occ_count[store.lits[k] >> 1];
  }
  occ_start_.assign(n + 2, 0);
  for (std::size_t v = 1; v <= n; ++v) occ_start_[v + 1] = occ_start_[v] + occ_count[v];
  occ_.resize(occ_start_[n + 1]);
  std::vector<std::uint32_t> fill(occ_start_.begin(), occ_start_.end());
  for (std::uint32_t c = 0; c < clauses; ++c) {
    if (store.cstart[c + 1] - store.cstart[c] == 2) continue;
    for (std::uint32_t k = store.cstart[c]; k < store.cstart[c + 1]; ++k)
      occ_[fill[store.lits[k] >> 1]++] = c;
  }
  const std::size_t codes = bins.size();
  // A clause of three or more literals that exclude one another two by two
  // (the negations of every pair a binary clause) is an exactly-one
  // constraint. The test marks what each literal's negation excludes,
  // within tuning::kOneHotWork marks in all; clauses left untested count as
  // any others.
  one_hot_.assign(clauses, 0);
  in_one_hot_.assign(n + 1, 0);
  std::vector<std::uint32_t> excluded(codes, 0);
  std::uint32_t mark = 0;
  std::size_t work = 0;
  for (std::size_t c = 0; c < clauses && work <= tuning::kOneHotWork; ++c) {
    const std::uint32_t begin = store.cstart[c], end = store.cstart[c + 1];
    const std::uint32_t size = end - begin;
    if (size <= 2) continue;
    bool exclusive = true;
    for (std::uint32_t k = begin; k < end && exclusive; ++k)
      exclusive = bins[store.lits[k] ^ 1].size() + 1 >= size;
    for (std::uint32_t k = begin; k < end && exclusive; ++k) {
      ++mark;
      const std::vector<std::uint32_t>& others = bins[store.lits[k] ^ 1];
      work += others.size();
      for (std::uint32_t other : others) excluded[other] = mark;
      for (std::uint32_t j = begin; j < end && exclusive; ++j)
        exclusive = j == k || excluded[store.lits[j] ^ 1] == mark;
    }
    one_hot_[c] = exclusive;
    if (exclusive) {
      for (std::uint32_t k = begin; k < end; ++k) in_one_hot_[store.lits[k] >> 1] = 1;
    }
  }
  pair_start_.assign(codes + 1, 0);
  for (std::size_t code = 0; code < codes; ++code) {
    pair_start_[code + 1] = pair_start_[code] + static_cast<std::uint32_t>(bins[code].size());
  }
  pair_.clear();
  for (const auto& others : bins) pair_.insert(pair_.end(), others.begin(), others.end());
}

// A breadth-first walk over occurrence lists. Every open clause that
// touches these variables lies wholly inside them (the parent was one
// component), so the walk never leaves the parent. The parent's list is
// sorted, and each component's list is filled by one pass over it in that
// order, so every list on the arena stays sorted without a sort.
std::uint64_t ComponentAnalyser::analyze(const std::int8_t* value, ClauseStore store,
                                         std::vector<std::uint32_t>& lists, std::uint32_t vbegin,
                                         std::uint32_t vend) {
  assert(vbegin <= vend && vend <= lists.size());
  if (++stamp_ == 0) {
    std::fill(var_seen_.begin(), var_seen_.end(), 0);
    std::fill(clause_seen_.begin(), clause_seen_.end(), 0);
    stamp_ = 1;
  }
  const std::uint32_t stamp = stamp_;
  std::uint32_t* const queue = queue_.data();
  std::size_t top = 0;
  const std::uint32_t* const parent = lists.data();
  std::uint32_t* const var_seen = var_seen_.data();
  std::uint32_t* const clause_seen = clause_seen_.data();
  std::uint32_t* const occurs = occurs_.data();
  std::uint32_t* const positive = positive_.data();
  std::uint32_t* const comp_of = comp_of_.data();
  const std::uint8_t* const in_one_hot = in_one_hot_.data();
  const std::uint32_t* const pair_start = pair_start_.data();
  const std::uint32_t* const pair = pair_.data();
  const std::uint32_t* const occ_start = occ_start_.data();
  const std::uint32_t* const occ = occ_.data();
  const std::uint32_t* const cstart = store.cstart;
  const std::uint32_t* const lits = store.lits;
  auto reach = [&](std::uint32_t w) {
    if (var_seen[w] != stamp) {
      var_seen[w] = stamp;
      occurs[w] = 0;
      positive[w] = 0;
      queue[top++] = w;
    }
  };
  found_.clear();
  shortened_.clear();
  std::uint64_t free_vars = 0;
  for (std::uint32_t i = vbegin; i < vend; ++i) {
    const std::uint32_t v = parent[i];
    assert(i == vbegin || parent[i - 1] < v);
    if (value[2 * v] != 0 || var_seen[v] == stamp) continue;
    const std::size_t cbegin = top;
    const std::size_t sbegin = shortened_.size();
    std::uint32_t one_hot = kNoClause;
    std::uint32_t one_hot_open = 0xffffffffu;
    bool all_in_one_hot = true;
    reach(v);
    for (std::size_t q = cbegin; q < top; ++q) {
      const std::uint32_t u = queue[q];
      all_in_one_hot &= in_one_hot[u] != 0;
      // A binary clause of two open variables is open; one with a false
      // literal cannot be, since propagation would have set the other.
      for (std::uint32_t sign = 0; sign < 2; ++sign) {
        const std::uint32_t code = 2 * u + sign;
        for (std::uint32_t o = pair_start[code]; o < pair_start[code + 1]; ++o) {
          const std::uint32_t other = pair[o];
          if (value[other] != 0) continue;
          ++occurs[u];
          positive[u] += sign ^ 1;
          reach(other >> 1);
        }
      }
      for (std::uint32_t o = occ_start[u]; o < occ_start[u + 1]; ++o) {
        const std::uint32_t cid = occ[o];
        if (clause_seen[cid] == stamp) continue;
        clause_seen[cid] = stamp;
        const std::uint32_t* c = lits + cstart[cid];
        const std::uint32_t* const cend = lits + cstart[cid + 1];
        bool satisfied = false;
        bool shortened = false;
        for (const std::uint32_t* p = c; p < cend; ++p) {
          const std::int8_t val = value[*p];
          if (val > 0) {
            satisfied = true;
            break;
          }
          shortened |= val < 0;
        }
        if (satisfied) continue;
        if (shortened) shortened_.push_back(cid);
        std::uint32_t open = 0;
        for (const std::uint32_t* p = c; p < cend; ++p) {
          if (value[*p] != 0) continue;
          const std::uint32_t w = *p >> 1;
          reach(w);
          ++occurs[w];
          ++open;
          positive[w] += (*p & 1) ^ 1;
        }
        if (one_hot_[cid] && open < one_hot_open) {
          one_hot_open = open;
          one_hot = cid;
        }
      }
    }
    if (top - cbegin == 1) {
      comp_of[v] = kNoComp;
      ++free_vars;
      continue;
    }
    const std::uint32_t index = static_cast<std::uint32_t>(found_.size());
    for (std::size_t q = cbegin; q < top; ++q) comp_of[queue[q]] = index;
    found_.push_back(
        Found{static_cast<std::uint32_t>(top - cbegin), 0, static_cast<std::uint32_t>(sbegin),
              static_cast<std::uint32_t>(shortened_.size()), all_in_one_hot ? one_hot : kNoClause});
  }
  // Room for the components after the parent's list, then one sorted pass.
  const std::size_t base = lists.size();
  lists.resize(base + (top - free_vars));
  std::uint32_t* const arena = lists.data();
  std::uint32_t next = static_cast<std::uint32_t>(base);
  for (Found& f : found_) {
    const std::uint32_t size = f.vbegin;  // until here: the component's variable count
    f.vbegin = next;
    f.vend = next;  // the fill cursor, which ends at the list's end
    next += size;
  }
  for (std::uint32_t i = vbegin; i < vend; ++i) {
    const std::uint32_t v = arena[i];
    if (value[2 * v] != 0) continue;
    const std::uint32_t k = comp_of[v];
    if (k != kNoComp) arena[found_[k].vend++] = v;
  }
#ifndef NDEBUG
  // The components tile the room made for them exactly, in order.
  std::uint32_t expect = static_cast<std::uint32_t>(base);
  for (const Found& f : found_) {
    assert(f.vbegin == expect && f.vend > f.vbegin);
    expect = f.vend;
  }
  assert(expect == lists.size());
#endif
  return free_vars;
}

#ifndef NDEBUG
// No mark is from a walk to come; what the last walk reached belongs to one
// of the components it found, or was free, and has no more positive
// occurrences than occurrences.
void ComponentAnalyser::check_marks(std::size_t vars, std::size_t clauses) const {
  assert(var_seen_.size() == vars + 1 && comp_of_.size() == vars + 1);
  assert(clause_seen_.size() == clauses);
  for (std::uint32_t seen : clause_seen_) assert(seen <= stamp_);
  for (std::size_t v = 1; v <= vars; ++v) {
    assert(var_seen_[v] <= stamp_);
    if (var_seen_[v] != stamp_) continue;
    assert(comp_of_[v] == kNoComp || comp_of_[v] < found_.size());
    assert(positive_[v] <= occurs_[v]);
  }
  for (const Found& f : found_) assert(f.vbegin < f.vend && f.sbegin <= f.send);
  for (const Found& f : found_) assert(f.send <= shortened_.size());
}
#endif

}  // namespace cachet
