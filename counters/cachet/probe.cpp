#include <algorithm>

#include "counters/cachet/search.h"
#include "counters/cachet/tuning.h"

namespace cachet {

// Failed-literal test after a decision: a literal whose propagation ends in
// a conflict has no model beside it, so its negation may be set without
// changing the count. Tried are the negations of the open literals of long
// clauses that this level shortened, the most active first, as long as the
// level keeps growing. The learned clause gives each asserted literal its
// reason, so later conflict analysis sees an ordinary implication. Returns
// false when the level itself turns out to have no model.
bool Counter::probe(std::size_t level_start) {
  // Where literals hardly ever fail, the test costs more than it finds:
  // it is then made at one decision in tuning::kRareProbe only.
  if (stats_.probes > tuning::kProbeTrial && stats_.failed * tuning::kFailRate < stats_.probes &&
      stats_.decisions % tuning::kRareProbe != 0) {
    return true;
  }
  std::size_t scan = level_start;
  while (scan < trail_.size()) {
    tests_.clear();
    const std::size_t grown = trail_.size() - scan;
    // A clause that holds the literal set is satisfied and gives no test,
    // and one gone over in this round gives none again, as the assignment
    // stays and its tests are all marked: both are passed by.
    if (++scan_stamp_ == 0) {
      std::fill(scanned_.begin(), scanned_.end(), 0);
      scan_stamp_ = 1;
    }
    for (; scan < trail_.size(); ++scan) {
      const std::uint32_t falsified = trail_[scan] ^ 1;
      for (std::uint32_t o = occ_start_[falsified]; o < occ_start_[falsified + 1]; ++o) {
        const std::uint32_t cid = occ_[o];
        if (scanned_[cid] == scan_stamp_) continue;
        scanned_[cid] = scan_stamp_;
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
    // A literal that an earlier test's propagation set cannot fail while
    // the assignment is unchanged: its propagation is part of that one.
    bump_implied_stamp();
    for (std::uint32_t t : tests_) {
      if (value_[t] != 0 || activity_[t >> 1] < threshold || implied_[t] == implied_stamp_)
        continue;
      ++stats_.probes;
      const std::size_t mark = trail_.size();
      ++level_now_;
      assign(t, kNoReason);
      const bool fine = propagate();
      if (fine) {
        for (std::size_t k = mark; k < trail_.size(); ++k) implied_[trail_[k]] = implied_stamp_;
      } else {
        learn();
      }
      backtrack(mark);
      --level_now_;
      if (fine) continue;
      ++stats_.failed;
      bump_implied_stamp();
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

}  // namespace cachet
