/*
 * Turns a zero-separated clause list into the tables the search runs on, and releases the big
 * integers of its frames at the end. Unit clauses are set aside for count() to assign; longer ones
 * share one literal store, binary clauses being reached through bins_ and the rest through
 * watches_ and occ_. The analyser is built from the finished store, so the clauses must be loaded
 * first.
 */
#include <algorithm>
#include <cstdlib>

#include "counters/cachet/search.h"
#include "counters/cachet/tuning.h"

namespace cachet {

namespace {

// Variable 3 gives 6 and -3 gives 7, so code ^ 1 negates and code >> 1 is the variable.
std::uint32_t code_of(int lit) {
  return lit > 0 ? 2u * static_cast<std::uint32_t>(lit)
                 : 2u * static_cast<std::uint32_t>(-lit) + 1u;
}

}  // namespace

Counter::Counter(const Cnf& cnf, const BranchHint& hint, std::size_t cache_bytes)
    : vars_(cnf.vars),
      unused_(cnf.unused),
      empty_clause_(cnf.has_empty_clause),
      factor_(cnf.factor),
      cache_(cache_bytes) {
  const std::size_t n = static_cast<std::size_t>(vars_);
  const std::size_t codes = 2 * n + 2;
  bins_.resize(codes);
  watches_.resize(codes);
  value_.assign(codes, 0);
  activity_.assign(n + 1, 0.0);
  level_.assign(n + 1, 0);
  reason_.assign(n + 1, kNoReason);
  mark_.assign(n + 1, 0);
  test_mark_.assign(codes, 0);
  implied_.assign(codes, 0);
  trail_.reserve(n + 1);

  cstart_.push_back(0);
  std::size_t i = 0;
  // Every clause, the last included, must end in 0. An empty one is stored nowhere: count()
  // returns 0 on empty_clause_ instead.
  while (i < cnf.lits.size()) {
    std::size_t j = i;
    while (cnf.lits[j] != 0) ++j;
    const std::size_t size = j - i;
    if (size == 1) {
      units_.push_back(code_of(cnf.lits[i]));
    } else if (size >= 2) {
      const std::uint32_t id = static_cast<std::uint32_t>(cstart_.size() - 1);
      for (std::size_t k = i; k < j; ++k) lits_.push_back(code_of(cnf.lits[k]));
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
  learned_limit_ = std::max<std::size_t>(tuning::kLearnedFloor, clauses / tuning::kLearnedShare);
  learned_least_ = std::max<std::size_t>(tuning::kLearnedLeast, clauses / tuning::kLearnedShare);
  analyser_.init(n, clauses, store(), bins_);
  // Counts go one slot up so that the prefix sum leaves starts: counts 2, 0, 1 become 0, 2, 2, 3.
  occ_start_.assign(codes + 1, 0);
  for (std::size_t id = 0; id < clauses; ++id) {
    if (cstart_[id + 1] - cstart_[id] < 3) continue;
    for (std::uint32_t k = cstart_[id]; k < cstart_[id + 1]; ++k) ++occ_start_[lits_[k] + 1];
  }
  for (std::size_t code = 0; code < codes; ++code) occ_start_[code + 1] += occ_start_[code];
  occ_.resize(occ_start_[codes]);
  {
    std::vector<std::uint32_t> fill(occ_start_.begin(), occ_start_.end() - 1);
    for (std::uint32_t id = 0; id < clauses; ++id) {
      if (cstart_[id + 1] - cstart_[id] < 3) continue;
      for (std::uint32_t k = cstart_[id]; k < cstart_[id + 1]; ++k) occ_[fill[lits_[k]]++] = id;
    }
  }
  scanned_.assign(clauses, 0);
  hint_.assign(n + 1, 0.0);
  if (hint.bonus.size() == n + 1) hint_ = hint.bonus;
  spread_.assign(n + 1, 1.0);
  if (cnf.score_scale.size() == n + 1) spread_ = cnf.score_scale;
  // The large value is a size no component reaches, so count_component() then splits every time.
  skip_size_ = hint.may_skip_splits ? tuning::kSkipSize : 0xffffffffu;
  // Each deeper frame follows a decision, so depth stays within n. The search holds pointers into
  // the frames, so they must not be resized while it runs.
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

}  // namespace cachet
