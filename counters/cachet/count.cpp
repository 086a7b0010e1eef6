#include <algorithm>

#include "counters/cachet/search.h"
#include "counters/cachet/tuning.h"

namespace cachet {

// Checked before every decision: a decision costs microseconds (the
// propagation, the failed-literal test and the split), a look at the
// clock tens of nanoseconds, and on formulas with many clauses a few
// hundred decisions can take a tenth of a second, as long as the shortest
// counts that the schedule gives.
bool Counter::should_stop() {
  if (give_way_ && give_way_->load(std::memory_order_relaxed)) return true;
  auto now = std::chrono::steady_clock::now();
  if (pause_ && now >= pause_at_) {
    Pause* const pause = pause_;
    pause_ = nullptr;
    stop_at_ = pause->wait();
    cache_.set_heap_bound(heap_bytes_);
    now = std::chrono::steady_clock::now();
  }
  if (now >= stop_at_) return true;
  // What the search is doing shows only over a few hundred decisions.
  return (stats_.decisions & 255) == 0 && now >= yield_at_ &&
         stats_.conflicts * tuning::kEnumeratingRate < stats_.decisions;
}

// Encodes the new component's key (the analyser hands its shortened
// clauses sorted) and sends for its slot in the cache; its branch is chosen
// once every component of the split has sent for its own (choose_branch), unless the
// exactly-one rule chose it here (decide.cpp).
void Counter::finish_component(const ComponentAnalyser::Found& found) {
  const std::uint32_t* const shortened = analyser_.shortened();
  Comp comp;
  comp.vbegin = found.vbegin;
  comp.vend = found.vend;
  comp.kbegin = static_cast<std::uint32_t>(keys_.size());
  put_id_list(keys_, &arena_[found.vbegin], found.vend - found.vbegin);
  put_id_list(keys_, shortened + found.sbegin, found.send - found.sbegin);
  comp.klen = static_cast<std::uint32_t>(keys_.size()) - comp.kbegin;
  comp.hash = hash_bytes(&keys_[comp.kbegin], comp.klen);
  cache_.prefetch(comp.hash);
  // 0 is no literal's code: the branch is still to be chosen.
  comp.branch = found.one_hot != ComponentAnalyser::kNoClause ? one_hot_literal(found.one_hot) : 0;
  comp.calm = 0;
  comp.skipped = 0;
  comps_.push_back(comp);
  ++stats_.components;
}

// The literal to branch on by the branching rule: the first variable of the
// best score.
void Counter::choose_branch(Comp& comp) const {
  if (comp.branch != 0) return;
  std::uint32_t best = arena_[comp.vbegin];
  double best_score = -1.0;
  for (std::uint32_t i = comp.vbegin; i < comp.vend; ++i) {
    const std::uint32_t v = arena_[i];
    const double s = score(v);
    if (s > best_score) {
      best_score = s;
      best = v;
    }
  }
  comp.branch = branch_literal(best);
}

// The count of the open variables among arena_[vbegin, vend) under the
// current assignment: the product of the counts of their components.
void Counter::product(std::uint32_t vbegin, std::uint32_t vend, std::size_t depth,
                      std::uint32_t calm, mpz_t prod) {
  const std::size_t comps_mark = comps_.size();
  const std::size_t arena_mark = arena_.size();
  const std::size_t keys_mark = keys_.size();
  const std::uint64_t cache_mark = cache_.tick();
  const std::uint64_t free_vars = analyser_.analyze(value_.data(), arena_, vbegin, vend);
  for (const ComponentAnalyser::Found& found : analyser_.found()) finish_component(found);
  // While the branches are chosen, the slots come, all at once.
  for (std::size_t i = comps_mark; i < comps_.size(); ++i) choose_branch(comps_[i]);
  if (comps_.size() == comps_mark + 1 && free_vars == 0) {
    comps_.back().calm = std::min<std::uint32_t>(calm + 1, tuning::kMaxCalm);
  }
  // Then the records, all at once.
  for (std::size_t i = comps_mark; i < comps_.size(); ++i) cache_.prefetch_record(comps_[i].hash);
  mpz_set_ui(prod, 1);
  mpz_mul_2exp(prod, prod, free_vars);
  // Small components first: an unsatisfiable one ends the product early
  // and small ones are cheap to rule out.
  std::sort(comps_.begin() + static_cast<std::ptrdiff_t>(comps_mark), comps_.end(),
            [](const Comp& a, const Comp& b) { return a.vend - a.vbegin < b.vend - b.vbegin; });
  mpz_ptr child = frames_[depth].child;
  for (std::size_t i = comps_mark; i < comps_.size(); ++i) {
    const Comp comp = comps_[i];
    if (!cache_.lookup(comp.hash, &keys_[comp.kbegin], comp.klen, child)) {
      count_component(comp, depth + 1, child);
      if (stopped_) break;  // the child is no count: nothing is stored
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
  assert(arena_.size() >= arena_mark);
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
  // Only a search that is mostly refuting gives up splits; where models
  // abound they pay.
  const bool skip = comp.calm >= tuning::kCalmBeforeSkip && comp.skipped < comp.calm &&
                    comp.vend - comp.vbegin >= skip_size_ &&
                    stats_.conflicts * tuning::kSkipConflictRate > stats_.decisions;
  for (int side = 0; side < 2; ++side) {
    // Once stopped, the search stays stopped while its frames unwind.
    if (may_stop_ && should_stop()) stopped_ = true;
    if (stopped_) break;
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
#ifndef NDEBUG
    // A full check walks the clauses, the watches and the cache; spaced by
    // their size, the checks take a bounded share of a debug search however
    // large the cache grows, while a small formula is checked at nearly
    // every backtrack.
    if (stats_.decisions >= next_check_) {
      check_invariants();
      next_check_ = stats_.decisions + 1 +
                    (lits_.size() + 2 * static_cast<std::size_t>(vars_) + 4 * cache_.entries()) /
                        kCheckSpacing;
    }
#endif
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
    const double s = score(v);
    if (s > best_score) {
      best_score = s;
      best = v;
    }
  }
  part.vend = static_cast<std::uint32_t>(arena_.size());
  if (part.vend == part.vbegin) {
    mpz_set_ui(prod, 1);
  } else {
    part.branch = branch_literal(best);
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
  mpz_mul(result, result, factor_.get_mpz_t());
}

}  // namespace cachet
