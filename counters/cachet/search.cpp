#include "counters/cachet/search.h"

#include <algorithm>
#include <cstdlib>

namespace cachet {

namespace {

std::uint32_t code_of(int lit) {
  return lit > 0 ? 2u * static_cast<std::uint32_t>(lit) : 2u * static_cast<std::uint32_t>(-lit) + 1u;
}

void put_varint(std::vector<std::uint8_t>& out, std::uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Activities are halved this often, so that recent conflicts weigh most
// while the occurrence counts keep their say.
constexpr std::uint64_t kDecayPeriod = 128;

// Per level of the elimination tree above a variable, the bonus is worth
// this many open-clause occurrences: enough to order by the tree first.
constexpr double kHintWeight = 100.0;
// The failed-literal test turns rare after kProbeTrial tries when fewer
// than one in kFailRate failed.
constexpr std::uint64_t kProbeTrial = 4096;
constexpr std::uint64_t kFailRate = 200;
constexpr std::uint64_t kRareProbe = 16;

// A component is counted without splits once this many splits in a row
// found it whole, if it has at least kSkipSize variables.
constexpr std::uint32_t kCalmBeforeSkip = 2;
constexpr std::uint32_t kSkipSize = 100;
constexpr std::uint32_t kMaxCalm = 16;

// Edge visits allowed to the elimination that builds the hint.
constexpr std::size_t kHintBudget = std::size_t{1} << 24;

}  // namespace

Counter::Counter(const Cnf& cnf, std::size_t cache_bytes)
    : vars_(cnf.vars), unused_(cnf.unused), empty_clause_(cnf.has_empty_clause), cache_(cache_bytes) {
  const std::size_t n = static_cast<std::size_t>(vars_);
  const std::size_t codes = 2 * n + 2;
  bins_.resize(codes);
  watches_.resize(codes);
  value_.assign(codes, 0);
  var_seen_.assign(n + 1, 0);
  occurs_.assign(n + 1, 0);
  positive_.assign(n + 1, 0);
  activity_.assign(n + 1, 0.0);
  level_.assign(n + 1, 0);
  reason_.assign(n + 1, kNoReason);
  mark_.assign(n + 1, 0);
  queue_.assign(n + 1, 0);
  comp_of_.assign(n + 1, 0);
  test_mark_.assign(codes, 0);
  trail_.reserve(n + 1);
  std::vector<std::uint32_t> occ_count(n + 2, 0);

  cstart_.push_back(0);
  std::size_t i = 0;
  while (i < cnf.lits.size()) {
    std::size_t j = i;
    while (cnf.lits[j] != 0) ++j;
    const std::size_t size = j - i;
    if (size == 1) {
      units_.push_back(code_of(cnf.lits[i]));
    } else if (size >= 2) {
      const std::uint32_t id = static_cast<std::uint32_t>(cstart_.size() - 1);
      for (std::size_t k = i; k < j; ++k) {
        lits_.push_back(code_of(cnf.lits[k]));
        if (size > 2) ++occ_count[static_cast<std::size_t>(std::abs(cnf.lits[k]))];
      }
      cstart_.push_back(static_cast<std::uint32_t>(lits_.size()));
      const std::uint32_t* c = &lits_[cstart_[id]];
      if (size == 2) {
        bins_[c[0]].push_back(c[1]);
        bins_[c[1]].push_back(c[0]);
      } else {
        watches_[c[0]].push_back(Watch{id, c[1]});
        watches_[c[1]].push_back(Watch{id, c[0]});
      }
    }
    i = j + 1;
  }
  const std::size_t clauses = cstart_.size() - 1;
  originals_ = static_cast<std::uint32_t>(clauses);
  learned_limit_ = std::max<std::size_t>(10000, clauses / 2);
  clause_seen_.assign(clauses, 0);
  occ_start_.assign(n + 2, 0);
  for (std::size_t v = 1; v <= n; ++v) occ_start_[v + 1] = occ_start_[v] + occ_count[v];
  occ_.resize(occ_start_[n + 1]);
  std::vector<std::uint32_t> fill(occ_start_.begin(), occ_start_.end());
  for (std::uint32_t c = 0; c < clauses; ++c) {
    if (cstart_[c + 1] - cstart_[c] == 2) continue;
    for (std::uint32_t k = cstart_[c]; k < cstart_[c + 1]; ++k) occ_[fill[lits_[k] >> 1]++] = c;
  }
  pair_start_.assign(codes + 1, 0);
  for (std::size_t code = 0; code < codes; ++code) {
    pair_start_[code + 1] = pair_start_[code] + static_cast<std::uint32_t>(bins_[code].size());
  }
  for (const auto& others : bins_) pair_.insert(pair_.end(), others.begin(), others.end());
  hint_.assign(n + 1, 0.0);
  skip_size_ = kSkipSize;
  // The tree hint pays on formulas whose primal graph is narrow next to
  // their size; on wide ones (planning, circuits) it fights the conflict
  // activity and loses, so there the dynamic scores decide alone.
  TreeHint hint;
  if (elimination_hint(vars_, lits_, cstart_, kHintBudget, hint) && std::size_t{hint.width} * 20 <= n) {
    for (std::size_t v = 1; v <= n; ++v) {
      hint_[v] = kHintWeight * static_cast<double>(hint.height - hint.depth[v]);
    }
    // The tree's order is chosen for the splits it brings; they are never
    // left out then.
    skip_size_ = 0xffffffffu;
  }
  frames_.resize(n + 2);
  for (Frame& f : frames_) {
    mpz_init(f.total);
    mpz_init(f.prod);
    mpz_init(f.child);
  }
}

Counter::~Counter() {
  for (Frame& f : frames_) {
    mpz_clear(f.total);
    mpz_clear(f.prod);
    mpz_clear(f.child);
  }
}

// Two watched literals per long clause, kept in its first two slots; a
// clause is looked at only when one of its watches becomes false.
bool Counter::propagate() {
  while (qhead_ < trail_.size()) {
    const std::uint32_t falsified = trail_[qhead_++] ^ 1;
    for (std::uint32_t q : bins_[falsified]) {
      const std::int8_t v = value_[q];
      if (v > 0) continue;
      if (v < 0) {
        conflict_.assign({falsified, q});
        return false;
      }
      assign(q, kBinary | falsified);
    }
    std::vector<Watch>& ws = watches_[falsified];
    std::size_t keep = 0;
    std::size_t k = 0;
    const std::size_t end = ws.size();
    for (; k < end; ++k) {
      const Watch w = ws[k];
      if (value_[w.blocker] > 0) {
        ws[keep++] = w;
        continue;
      }
      const std::uint32_t cid = w.clause;
      std::uint32_t* c = &lits_[cstart_[cid]];
      const std::uint32_t size = cstart_[cid + 1] - cstart_[cid];
      if (c[0] == falsified) std::swap(c[0], c[1]);
      if (value_[c[0]] > 0) {
        ws[keep++] = Watch{cid, c[0]};
        continue;
      }
      bool moved = false;
      for (std::uint32_t m = 2; m < size; ++m) {
        if (value_[c[m]] >= 0) {
          std::swap(c[1], c[m]);
          watches_[c[1]].push_back(Watch{cid, c[0]});
          moved = true;
          break;
        }
      }
      if (moved) continue;
      ws[keep++] = Watch{cid, c[0]};
      if (value_[c[0]] < 0) {
        for (++k; k < end; ++k) ws[keep++] = ws[k];
        ws.resize(keep);
        conflict_.assign(c, c + size);
        return false;
      }
      assign(c[0], cid);
    }
    ws.resize(keep);
  }
  return true;
}

void Counter::bump(std::uint32_t var) { activity_[var] += 1.0; }

// First-UIP conflict analysis. The learned clause is a resolvent of
// clauses that the formula implies, so the formula implies it too: it only
// ever prunes assignments that have no model. Literals fixed at level 0
// hold in every model and are left out.
void Counter::learn() {
  ++stats_.conflicts;
  clause_.clear();
  clause_.push_back(0);  // room for the asserting literal
  int open = 0;
  std::size_t index = trail_.size();
  std::uint32_t uip = 0;
  const std::uint32_t* lits = conflict_.data();
  std::size_t count = conflict_.size();
  std::uint32_t skip_var = 0;  // the variable a reason clause implied
  for (;;) {
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint32_t q = lits[k];
      const std::uint32_t v = q >> 1;
      if (v == skip_var || mark_[v] || level_[v] == 0) continue;
      mark_[v] = 1;
      bump(v);
      if (level_[v] == level_now_) {
        ++open;
      } else {
        clause_.push_back(q);
      }
    }
    do {
      --index;
    } while (!mark_[trail_[index] >> 1]);
    uip = trail_[index];
    skip_var = uip >> 1;
    mark_[skip_var] = 0;
    if (--open == 0) break;
    const std::uint32_t reason = reason_[skip_var];
    if (reason & kBinary) {
      conflict_.assign({reason & ~kBinary});
      lits = conflict_.data();
      count = 1;
    } else {
      lits = &lits_[cstart_[reason]];
      count = cstart_[reason + 1] - cstart_[reason];
    }
  }
  clause_[0] = uip ^ 1;
  for (std::size_t k = 1; k < clause_.size(); ++k) mark_[clause_[k] >> 1] = 0;
  if (++conflicts_since_decay_ == kDecayPeriod) {
    conflicts_since_decay_ = 0;
    for (double& a : activity_) a *= 0.5;
  }
}

// The asserting literal and the literal of the highest level below it are
// watched. After the backtrack that follows, the clause is unit; where it is
// not propagated there, propagation only misses an inference, never makes a
// wrong one. Returns the reason to give the asserting literal.
std::uint32_t Counter::add_learned() {
  const std::size_t size = clause_.size();
  ++stats_.learned;
  if (size == 1) {
    // Kept, unwatched, only as a reason: the literal is set in the middle of
    // a level, and conflict analysis must find an implication there.
    const std::uint32_t id = static_cast<std::uint32_t>(cstart_.size() - 1);
    lits_.push_back(clause_[0]);
    cstart_.push_back(static_cast<std::uint32_t>(lits_.size()));
    deleted_.push_back(0);
    return id;
  }
  if (size == 2) {
    bins_[clause_[0]].push_back(clause_[1]);
    bins_[clause_[1]].push_back(clause_[0]);
    return kBinary | clause_[1];
  }
  std::size_t highest = 1;
  for (std::size_t k = 2; k < size; ++k) {
    if (level_[clause_[k] >> 1] > level_[clause_[highest] >> 1]) highest = k;
  }
  std::swap(clause_[1], clause_[highest]);
  if (learned_.size() >= learned_limit_) reduce_learned();
  const std::uint32_t id = static_cast<std::uint32_t>(cstart_.size() - 1);
  lits_.insert(lits_.end(), clause_.begin(), clause_.end());
  cstart_.push_back(static_cast<std::uint32_t>(lits_.size()));
  deleted_.push_back(0);
  learned_.push_back(id);
  watches_[clause_[0]].push_back(Watch{id, clause_[1]});
  watches_[clause_[1]].push_back(Watch{id, clause_[0]});
  return id;
}

// Failed-literal test after a decision: a literal whose propagation ends in
// a conflict has no model beside it, so its negation may be set without
// changing the count. Tried are the negations of the open literals of long
// clauses that this level shortened, the most active first, as long as the
// level keeps growing. The learned clause gives each asserted literal its
// reason, so later conflict analysis sees an ordinary implication. Returns
// false when the level itself turns out to have no model.
bool Counter::probe(std::size_t level_start) {
  // Where literals hardly ever fail, the test costs more than it finds:
  // it is then made at one decision in kRareProbe only.
  if (stats_.probes > kProbeTrial && stats_.failed * kFailRate < stats_.probes &&
      stats_.decisions % kRareProbe != 0) {
    return true;
  }
  std::size_t scan = level_start;
  while (scan < trail_.size()) {
    tests_.clear();
    const std::size_t grown = trail_.size() - scan;
    for (; scan < trail_.size(); ++scan) {
      const std::uint32_t falsified = trail_[scan] ^ 1;
      const std::uint32_t v = falsified >> 1;
      for (std::uint32_t o = occ_start_[v]; o < occ_start_[v + 1]; ++o) {
        const std::uint32_t cid = occ_[o];
        const std::uint32_t* c = &lits_[cstart_[cid]];
        const std::uint32_t* const cend = &lits_[cstart_[cid + 1]];
        bool satisfied = false;
        for (const std::uint32_t* p = c; p < cend; ++p) {
          if (value_[*p] > 0) {
            satisfied = true;
            break;
          }
        }
        if (satisfied) continue;
        for (const std::uint32_t* p = c; p < cend; ++p) {
          const std::uint32_t test = *p ^ 1;
          if (value_[test] != 0 || test_mark_[test]) continue;
          test_mark_[test] = 1;
          tests_.push_back(test);
        }
      }
    }
    for (std::uint32_t t : tests_) test_mark_[t] = 0;
    const std::size_t keep = 10 + grown / 20;
    double threshold = 0.0;
    if (tests_.size() > keep) {
      test_scores_.clear();
      for (std::uint32_t t : tests_) test_scores_.push_back(activity_[t >> 1]);
      std::nth_element(test_scores_.begin(), test_scores_.end() - static_cast<std::ptrdiff_t>(keep),
                       test_scores_.end());
      threshold = test_scores_[test_scores_.size() - keep];
    }
    for (std::uint32_t t : tests_) {
      if (value_[t] != 0 || activity_[t >> 1] < threshold) continue;
      ++stats_.probes;
      const std::size_t mark = trail_.size();
      ++level_now_;
      assign(t, kNoReason);
      const bool fine = propagate();
      if (!fine) learn();
      backtrack(mark);
      --level_now_;
      if (fine) continue;
      ++stats_.failed;
      const std::uint32_t reason = add_learned();
      const std::uint32_t asserted = clause_[0];
      if (value_[asserted] < 0) return false;
      if (value_[asserted] > 0) continue;
      assign(asserted, reason);
      if (!propagate()) {
        learn();
        add_learned();
        return false;
      }
    }
  }
  return true;
}

// Drops the longer half of the learned clauses, keeping those that are the
// reason of a current assignment.
void Counter::reduce_learned() {
  std::vector<std::uint32_t> order;
  order.reserve(learned_.size());
  for (std::uint32_t id : learned_) {
    const std::uint32_t first = lits_[cstart_[id]];
    const bool locked = value_[first] > 0 && reason_[first >> 1] == id;
    if (!locked) order.push_back(id);
  }
  auto size_of = [this](std::uint32_t id) { return cstart_[id + 1] - cstart_[id]; };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return size_of(a) > size_of(b); });
  order.resize(order.size() / 2);
  for (std::uint32_t id : order) deleted_[id - originals_] = 1;
  for (auto& ws : watches_) {
    std::size_t kept = 0;
    for (const Watch& w : ws) {
      if (w.clause < originals_ || !deleted_[w.clause - originals_]) ws[kept++] = w;
    }
    ws.resize(kept);
  }
  std::size_t kept = 0;
  for (std::uint32_t id : learned_) {
    if (!deleted_[id - originals_]) learned_[kept++] = id;
  }
  learned_.resize(kept);
  learned_limit_ += learned_limit_ / 10;
}

void Counter::backtrack(std::size_t trail_size) {
  while (trail_.size() > trail_size) {
    const std::uint32_t code = trail_.back();
    trail_.pop_back();
    value_[code] = 0;
    value_[code ^ 1] = 0;
  }
  qhead_ = trail_size;
}

// Splits the open variables among arena_[vbegin, vend) into connected
// components of the open clauses, by a breadth-first walk over occurrence
// lists. Every open clause that touches these variables lies wholly inside
// them (the parent was one component), so the walk never leaves the parent.
// The parent's list is sorted, and each component's list is filled by one
// pass over it in that order, so every list on the arena stays sorted
// without a sort. Pushes the components onto comps_ and returns the number
// of open variables in no open clause (each doubles the count).
std::uint64_t Counter::analyze(std::uint32_t vbegin, std::uint32_t vend) {
  if (++stamp_ == 0) {
    std::fill(var_seen_.begin(), var_seen_.end(), 0);
    std::fill(clause_seen_.begin(), clause_seen_.end(), 0);
    stamp_ = 1;
  }
  const std::uint32_t stamp = stamp_;
  std::uint32_t* const queue = queue_.data();
  std::size_t top = 0;
  const std::int8_t* const value = value_.data();
  const std::uint32_t* const parent = arena_.data();
  std::uint32_t* const var_seen = var_seen_.data();
  std::uint32_t* const clause_seen = clause_seen_.data();
  std::uint32_t* const occurs = occurs_.data();
  std::uint32_t* const positive = positive_.data();
  std::uint32_t* const comp_of = comp_of_.data();
  const std::uint32_t* const pair_start = pair_start_.data();
  const std::uint32_t* const pair = pair_.data();
  const std::uint32_t* const occ_start = occ_start_.data();
  const std::uint32_t* const occ = occ_.data();
  const std::uint32_t* const cstart = cstart_.data();
  const std::uint32_t* const lits = lits_.data();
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
    if (value[2 * v] != 0 || var_seen[v] == stamp) continue;
    const std::size_t cbegin = top;
    const std::size_t sbegin = shortened_.size();
    reach(v);
    for (std::size_t q = cbegin; q < top; ++q) {
      const std::uint32_t u = queue[q];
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
        for (const std::uint32_t* p = c; p < cend; ++p) {
          if (value[*p] != 0) continue;
          const std::uint32_t w = *p >> 1;
          reach(w);
          ++occurs[w];
          positive[w] += (*p & 1) ^ 1;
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
    found_.push_back(Found{static_cast<std::uint32_t>(top - cbegin), static_cast<std::uint32_t>(sbegin),
                           static_cast<std::uint32_t>(shortened_.size())});
  }
  // Room for the components after the parent's list, then one sorted pass.
  const std::size_t base = arena_.size();
  arena_.resize(base + (top - free_vars));
  std::uint32_t* const arena = arena_.data();
  std::uint32_t next = static_cast<std::uint32_t>(base);
  for (Found& f : found_) {
    const std::uint32_t size = f.vars;
    f.vars = next;  // from here on: where its list begins
    next += size;
  }
  fill_.resize(found_.size());
  for (std::size_t k = 0; k < found_.size(); ++k) fill_[k] = found_[k].vars;
  for (std::uint32_t i = vbegin; i < vend; ++i) {
    const std::uint32_t v = arena[i];
    if (value[2 * v] != 0) continue;
    const std::uint32_t k = comp_of[v];
    if (k != kNoComp) arena[fill_[k]++] = v;
  }
  for (std::size_t k = 0; k < found_.size(); ++k) {
    finish_component(found_[k].vars, fill_[k], found_[k].sbegin, found_[k].send);
  }
  return free_vars;
}

// Sorts the new component's shortened clauses, encodes its key and picks
// the literal to branch on: the variable in most open clauses, plus its
// conflict activity; its more frequent sign first.
void Counter::finish_component(std::uint32_t cbegin, std::uint32_t cend, std::uint32_t sbegin,
                               std::uint32_t send) {
  std::sort(shortened_.begin() + sbegin, shortened_.begin() + send);
  Comp comp;
  comp.vbegin = cbegin;
  comp.vend = cend;
  comp.kbegin = static_cast<std::uint32_t>(keys_.size());
  put_varint(keys_, cend - cbegin);
  std::uint32_t prev = 0;
  std::uint32_t best = arena_[cbegin];
  double best_score = -1.0;
  for (std::uint32_t i = cbegin; i < cend; ++i) {
    const std::uint32_t v = arena_[i];
    put_varint(keys_, v - prev);
    prev = v;
    const double score = static_cast<double>(occurs_[v]) + activity_[v] + hint_[v];
    if (score > best_score) {
      best_score = score;
      best = v;
    }
  }
  put_varint(keys_, send - sbegin);
  prev = 0;
  for (std::uint32_t k = sbegin; k < send; ++k) {
    const std::uint32_t cid = shortened_[k];
    put_varint(keys_, cid - prev);
    prev = cid;
  }
  comp.klen = static_cast<std::uint32_t>(keys_.size()) - comp.kbegin;
  comp.hash = hash_bytes(&keys_[comp.kbegin], comp.klen);
  comp.branch = 2 * best + (2 * positive_[best] >= occurs_[best] ? 0 : 1);
  comp.calm = 0;
  comp.skipped = 0;
  comps_.push_back(comp);
  ++stats_.components;
}

// The count of the open variables among arena_[vbegin, vend) under the
// current assignment: the product of the counts of their components.
void Counter::product(std::uint32_t vbegin, std::uint32_t vend, std::size_t depth, std::uint32_t calm,
                      mpz_t prod) {
  const std::size_t comps_mark = comps_.size();
  const std::size_t arena_mark = arena_.size();
  const std::size_t keys_mark = keys_.size();
  const std::uint64_t cache_mark = cache_.tick();
  const std::uint64_t free_vars = analyze(vbegin, vend);
  if (comps_.size() == comps_mark + 1 && free_vars == 0) {
    comps_.back().calm = std::min<std::uint32_t>(calm + 1, kMaxCalm);
  }
  mpz_set_ui(prod, 1);
  mpz_mul_2exp(prod, prod, free_vars);
  // Small components first: an unsatisfiable one ends the product early
  // and small ones are cheap to rule out.
  std::sort(comps_.begin() + static_cast<std::ptrdiff_t>(comps_mark), comps_.end(),
            [](const Comp& a, const Comp& b) { return a.vend - a.vbegin < b.vend - b.vbegin; });
  for (std::size_t i = comps_mark; i < comps_.size(); ++i) cache_.prefetch(comps_[i].hash);
  mpz_ptr child = frames_[depth].child;
  for (std::size_t i = comps_mark; i < comps_.size(); ++i) {
    const Comp comp = comps_[i];
    if (!cache_.lookup(comp.hash, &keys_[comp.kbegin], comp.klen, child)) {
      count_component(comp, depth + 1, child);
      cache_.store(comp.hash, &keys_[comp.kbegin], comp.klen, child);
    }
    mpz_mul(prod, prod, child);
    if (mpz_sgn(prod) == 0) {
      // With learned clauses a count is exact only when the rest of the
      // formula has a model: a learned clause may tie this component to a
      // sibling that has none. A zero product says some sibling has none,
      // so every count cached since this product began is withdrawn.
      stats_.purged += cache_.purge_since(cache_mark);
      break;
    }
  }
  comps_.resize(comps_mark);
  arena_.resize(arena_mark);
  keys_.resize(keys_mark);
}

// A large component that split into one again and again is, for now,
// counted by branching on without the split and the cache: the walk over
// all its clauses would cost more than it finds. The splits left out grow
// with the run of splits that found nothing.
void Counter::count_component(const Comp& comp, std::size_t depth, mpz_t out) {
  mpz_ptr total = frames_[depth].total;
  mpz_ptr prod = frames_[depth].prod;
  mpz_set_ui(total, 0);
  // Only a search that is mostly refuting (conflicts on at least one
  // decision in eight) gives up splits; where models abound they pay.
  const bool skip = comp.calm >= kCalmBeforeSkip && comp.skipped < comp.calm &&
                    comp.vend - comp.vbegin >= skip_size_ && stats_.conflicts * 8 > stats_.decisions;
  for (int side = 0; side < 2; ++side) {
    const std::size_t mark = trail_.size();
    ++stats_.decisions;
    ++level_now_;
    assign(side == 0 ? comp.branch : comp.branch ^ 1, kNoReason);
    if (!propagate()) {
      learn();
      add_learned();
    } else if (probe(mark)) {
      if (skip) {
        unsplit(comp, depth, prod);
      } else {
        product(comp.vbegin, comp.vend, depth, comp.calm, prod);
      }
      mpz_add(total, total, prod);
    }
    backtrack(mark);
    --level_now_;
  }
  mpz_set(out, total);
}

// The count of the open variables of `comp` as one piece, by the branch of
// the best of them under the occurrence counts of the last split.
void Counter::unsplit(const Comp& comp, std::size_t depth, mpz_t prod) {
  ++stats_.unsplit;
  const std::size_t arena_mark = arena_.size();
  Comp part = comp;
  part.vbegin = static_cast<std::uint32_t>(arena_mark);
  double best_score = -1.0;
  std::uint32_t best = 0;
  for (std::uint32_t i = comp.vbegin; i < comp.vend; ++i) {
    const std::uint32_t v = arena_[i];
    if (value_[2 * v] != 0) continue;
    arena_.push_back(v);
    const double score = static_cast<double>(occurs_[v]) + activity_[v] + hint_[v];
    if (score > best_score) {
      best_score = score;
      best = v;
    }
  }
  part.vend = static_cast<std::uint32_t>(arena_.size());
  if (part.vend == part.vbegin) {
    mpz_set_ui(prod, 1);
  } else {
    part.branch = 2 * best + (2 * positive_[best] >= occurs_[best] ? 0 : 1);
    part.skipped = comp.skipped + 1;
    count_component(part, depth + 1, prod);
  }
  arena_.resize(arena_mark);
}

void Counter::count(mpz_t result) {
  mpz_set_ui(result, 0);
  if (empty_clause_) return;
  for (std::uint32_t code : units_) {
    if (value_[code] < 0) return;
    if (value_[code] == 0) assign(code, kNoReason);
  }
  if (!propagate()) return;
  arena_.clear();
  for (int v = 1; v <= vars_; ++v) arena_.push_back(static_cast<std::uint32_t>(v));
  product(0, static_cast<std::uint32_t>(vars_), 0, 0, result);
  mpz_mul_2exp(result, result, static_cast<mp_bitcnt_t>(unused_));
}

}  // namespace cachet
