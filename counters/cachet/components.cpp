#include "counters/cachet/components.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <limits>
#include <utility>

#include "counters/cachet/tuning.h"

namespace cachet {

namespace {

constexpr std::uint32_t kStampLimit = std::numeric_limits<std::uint32_t>::max();

}  // namespace

void ComponentAnalyser::init(std::size_t vars, std::size_t clauses, ClauseStore store,
                             const std::vector<std::vector<std::uint32_t>>& bins) {
  const std::size_t n = vars;
  var_seen_.assign(n + 1, 0);
  first_stamp_ = 1;
  var_stamp_ = 1;
  clause_stamp_ = 2;
  occurs_.assign(n + 1, 0);
  positive_.assign(n + 1, 0);
  queue_.assign(n + 1, 0);
  // One more than the clauses: the walk writes an id there before it knows
  // whether to keep it.
  shortened_.assign(clauses + 1, 0);
  id_bits_.assign(clauses / 64 + 1, 0);
  std::vector<std::uint32_t> occ_count(n + 2, 0);
  std::size_t pool_size = 0;
  for (std::size_t c = 0; c < clauses; ++c) {
    const std::uint32_t size = store.cstart[c + 1] - store.cstart[c];
    if (size <= 2) continue;
    pool_size += size + 3;
    for (std::uint32_t k = store.cstart[c]; k < store.cstart[c + 1]; ++k)
      ++occ_count[store.lits[k] >> 1];
  }
  // The walk's entries hold a pool offset shifted by one bit.
  assert(pool_size < (std::size_t{1} << 31));
  walk_start_.assign(n + 2, 0);
  for (std::size_t v = 1; v <= n; ++v) walk_start_[v + 1] = walk_start_[v] + occ_count[v];
  walk_.resize(walk_start_[n + 1]);
  pool_.clear();
  pool_.reserve(pool_size);
  std::vector<std::uint32_t> fill(walk_start_.begin(), walk_start_.end());
  for (std::uint32_t c = 0; c < clauses; ++c) {
    if (store.cstart[c + 1] - store.cstart[c] <= 2) continue;
    const std::uint32_t offset = static_cast<std::uint32_t>(pool_.size());
    pool_.push_back(0);
    pool_.push_back(c);
    for (std::uint32_t k = store.cstart[c]; k < store.cstart[c + 1]; ++k) {
      const std::uint32_t code = store.lits[k];
      pool_.push_back(code);
      const std::uint32_t slot = fill[code >> 1]++;
      // Any literal serves as the first blocker: it is tested before the
      // clause, never instead of it, while it is not true.
      const std::uint32_t other = store.lits[k == store.cstart[c] ? k + 1 : store.cstart[c]];
      walk_[slot] = Occurrence{2 * offset + (code & 1), other};
    }
    pool_.push_back(0);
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

void ComponentAnalyser::clear_clause_marks() {
  for (std::size_t k = 0; k < pool_.size(); ++k) {
    pool_[k] = 0;
    k += 2;
    while (pool_[k] != 0) ++k;
  }
}

// The ids of one component's shortened clauses are distinct and below the
// formula's clause count. A few are sorted in place; more that lie close
// together are sorted by setting their bits and reading the words back in
// order, which leaves the bits clear again.
void ComponentAnalyser::sort_ids(std::uint32_t* begin, std::uint32_t* end) {
  const std::size_t n = static_cast<std::size_t>(end - begin);
  auto insertion_sort = [&] {
    for (std::uint32_t* p = begin + 1; p < end; ++p) {
      const std::uint32_t id = *p;
      std::uint32_t* q = p;
      for (; q > begin && q[-1] > id; --q) *q = q[-1];
      *q = id;
    }
  };
  if (n <= 8) {
    insertion_sort();
    return;
  }
  std::uint32_t low = *begin, high = *begin;
  for (const std::uint32_t* p = begin; p < end; ++p) {
    low = std::min(low, *p);
    high = std::max(high, *p);
  }
  const std::size_t first_word = low >> 6, last_word = high >> 6;
  if (last_word - first_word > 4 * n) {
    if (n <= 24) {
      insertion_sort();
    } else {
      std::sort(begin, end);
    }
    return;
  }
  std::uint64_t* const bits = id_bits_.data();
  for (const std::uint32_t* p = begin; p < end; ++p) bits[*p >> 6] |= std::uint64_t{1} << (*p & 63);
  std::uint32_t* out = begin;
  for (std::size_t w = first_word; w <= last_word; ++w) {
    std::uint64_t word = bits[w];
    bits[w] = 0;
    while (word != 0) {
      *out++ =
          static_cast<std::uint32_t>(64 * w) + static_cast<std::uint32_t>(std::countr_zero(word));
      word &= word - 1;
    }
  }
  assert(out == end);
}

// A breadth-first walk over occurrence lists, one component at a time.
// Every open clause that touches these variables lies wholly inside them
// (the parent was one component), so the walk never leaves the parent.
// The parent's list is sorted and read once in order: a variable met there
// that a walk already reached belongs to a component found before, whose
// size and so whose room on the arena are known, and it goes to the end of
// that room; so every list on the arena comes out sorted without a sort.
//
// Each variable counts its own open clauses when the walk takes it from
// the queue; a long clause is looked at by the first variable to meet it,
// which leaves in its mark whether it was open for the others.
std::uint64_t ComponentAnalyser::analyze(const std::int8_t* value,
                                         std::vector<std::uint32_t>& lists, std::uint32_t vbegin,
                                         std::uint32_t vend) {
  assert(vbegin <= vend && vend <= lists.size());
  if (var_stamp_ > kStampLimit - (vend - vbegin) - 2) {
    std::fill(var_seen_.begin(), var_seen_.end(), 0);
    var_stamp_ = 1;
  }
  if (clause_stamp_ > kStampLimit - 2) {
    clear_clause_marks();
    clause_stamp_ = 2;
  }
  const std::uint32_t first = var_stamp_;
  const std::uint32_t open_mark = clause_stamp_;
  const std::uint32_t satisfied_mark = clause_stamp_ + 1;
  clause_stamp_ += 2;
  first_stamp_ = first;

  // Room for every open variable of the parent; what the free ones leave
  // over is cut off at the end.
  const std::uint32_t base = static_cast<std::uint32_t>(lists.size());
  lists.resize(std::size_t{base} + (vend - vbegin));
  std::uint32_t* const arena = lists.data();
  std::uint32_t* const queue = queue_.data();
  std::uint32_t* const var_seen = var_seen_.data();
  std::uint32_t* const occurs = occurs_.data();
  std::uint32_t* const positive = positive_.data();
  const std::uint8_t* const in_one_hot = in_one_hot_.data();
  const std::uint8_t* const one_hot_clause = one_hot_.data();
  std::uint32_t* const shortened = shortened_.data();
  std::uint32_t* const pool = pool_.data();
  const std::uint32_t* const pair_start = pair_start_.data();
  const std::uint32_t* const pair = pair_.data();
  const std::uint32_t* const walk_start = walk_start_.data();
  Occurrence* const walk = walk_.data();

  found_.clear();
  std::uint32_t short_count = 0;
  std::uint32_t next = base;
  std::uint64_t free_vars = 0;
  for (std::uint32_t i = vbegin; i < vend; ++i) {
    const std::uint32_t v = arena[i];
    assert(i == vbegin || arena[i - 1] < v);
    if (value[2 * v] != 0) continue;
    const std::uint32_t seen = var_seen[v];
    if (seen >= first) {
      arena[found_[seen - first].vend++] = v;
      continue;
    }
    const std::uint32_t mark = first + static_cast<std::uint32_t>(found_.size());
    std::uint32_t top = 1;
    queue[0] = v;
    var_seen[v] = mark;
    // Branch-free: whether a literal is open is a coin toss to the
    // predictor. The mark may go to a set variable too: the walk and the
    // pass over the parent ask the mark of open variables only.
    auto reach = [&](std::uint32_t code) {
      const std::uint32_t w = code >> 1;
      const std::uint32_t fresh = (value[code] == 0) & (var_seen[w] != mark);
      var_seen[w] = mark;
      queue[top] = w;
      top += fresh;
    };
    const std::uint32_t sbegin = short_count;
    std::uint32_t one_hot = kNoClause;
    std::uint32_t one_hot_open = 0xffffffffu;
    bool all_in_one_hot = true;
    for (std::uint32_t q = 0; q < top; ++q) {
      const std::uint32_t u = queue[q];
      all_in_one_hot &= in_one_hot[u] != 0;
      std::uint32_t pos = 0, neg = 0;
      // A binary clause of two open variables is open; one with a false
      // literal cannot be, since propagation would have set the other.
      const std::uint32_t* p = pair + pair_start[2 * u];
      const std::uint32_t* const mid = pair + pair_start[2 * u + 1];
      const std::uint32_t* const pend = pair + pair_start[2 * u + 2];
      for (; p < mid; ++p) {
        pos += value[*p] == 0;
        reach(*p);
      }
      for (; p < pend; ++p) {
        neg += value[*p] == 0;
        reach(*p);
      }
      for (std::uint32_t o = walk_start[u]; o < walk_start[u + 1]; ++o) {
        Occurrence& entry = walk[o];
        if (value[entry.blocker] > 0) continue;
        std::uint32_t* const c = pool + (entry.block >> 1);
        std::uint32_t state = c[0];
        if (state - open_mark > 1) {
          state = open_mark;
          bool shortens = false;
          for (std::uint32_t* l = c + 2; *l != 0; ++l) {
            const std::int8_t val = value[*l];
            if (val > 0) {
              // First in the block from now on, for the next walk to try
              // first.
              state = satisfied_mark;
              std::swap(c[2], *l);
              break;
            }
            shortens |= val < 0;
          }
          c[0] = state;
          if (state == open_mark) {
            shortened[short_count] = c[1];
            short_count += shortens;
            for (const std::uint32_t* l = c + 2; *l != 0; ++l) reach(*l);
            if (all_in_one_hot && one_hot_clause[c[1]]) {
              std::uint32_t open = 0;
              for (const std::uint32_t* l = c + 2; *l != 0; ++l) open += value[*l] == 0;
              // The lowest id among the shortest: the walk's order of the
              // clauses depends on where earlier walks left their literals.
              if (open < one_hot_open || (open == one_hot_open && c[1] < one_hot)) {
                one_hot_open = open;
                one_hot = c[1];
              }
            }
          }
        }
        if (state == satisfied_mark) {
          entry.blocker = c[2];
          continue;
        }
        ++(entry.block & 1 ? neg : pos);
      }
      occurs[u] = pos + neg;
      positive[u] = pos;
    }
    if (top == 1) {
      // Free: v is in no open clause, so no later walk meets it and its
      // stamp may serve the next component.
      ++free_vars;
      continue;
    }
    sort_ids(shortened + sbegin, shortened + short_count);
    arena[next] = v;
    found_.push_back(
        Found{next, next + 1, sbegin, short_count, all_in_one_hot ? one_hot : kNoClause});
    next += top;
  }
  var_stamp_ = first + static_cast<std::uint32_t>(found_.size()) + 1;
  lists.resize(next);
#ifndef NDEBUG
  // The components tile the room made for them exactly, in order.
  std::uint32_t expect = base;
  for (const Found& f : found_) {
    assert(f.vbegin == expect && f.vend > f.vbegin);
    assert(std::is_sorted(shortened + f.sbegin, shortened + f.send));
    expect = f.vend;
  }
  assert(expect == lists.size());
#endif
  return free_vars;
}

#ifndef NDEBUG
// No mark is from a walk to come; what the last walk reached has no more
// positive occurrences than occurrences; the bits of the sort are clear.
void ComponentAnalyser::check_marks(std::size_t vars, std::size_t clauses) const {
  assert(var_seen_.size() == vars + 1 && occurs_.size() == vars + 1);
  assert(shortened_.size() == clauses + 1);
  for (std::size_t k = 0; k < pool_.size(); ++k) {
    assert(pool_[k] < clause_stamp_ && pool_[k + 1] < clauses);
    k += 2;
    while (pool_[k] != 0) ++k;
  }
  for (std::size_t v = 1; v <= vars; ++v) {
    assert(var_seen_[v] < var_stamp_);
    if (var_seen_[v] < first_stamp_) continue;
    assert(var_seen_[v] - first_stamp_ <= found_.size());
    assert(positive_[v] <= occurs_[v]);
  }
  for (std::uint64_t word : id_bits_) assert(word == 0);
  for (const Found& f : found_) assert(f.vbegin < f.vend && f.sbegin <= f.send);
  for (const Found& f : found_) assert(f.send <= clauses);
}
#endif

}  // namespace cachet
