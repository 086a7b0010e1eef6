#include "counters/cachet/schedule.h"

#include <algorithm>

#include "counters/cachet/tuning.h"

namespace cachet {

bool search_beside(int processors) { return processors >= 2; }

// The preprocessing takes a small share of the time limit: what it saves
// is large on the formulas where it saves anything, and it must never be
// what makes a count miss its limit.
double Schedule::preprocess_seconds() const {
  return seconds > 0 ? tuning::kPreprocessShare * static_cast<double>(seconds)
                     : tuning::kPreprocessSeconds;
}

double Schedule::moment_seconds() const {
  return seconds > 0
             ? std::min(tuning::kMomentSeconds, tuning::kMomentShare * static_cast<double>(seconds))
             : tuning::kMomentSeconds;
}

// Alone on one processor, the two first counts, each of a moment, are
// the formula as read and the preprocessed one, and whichever goes second
// waits for the first's moment. Where the preprocessing removes what made
// the search long (definitions, chains of gates, parity constraints), its
// count is instant; where it does not, the search as read is what may be
// quick. The preprocessed formula goes first, but only for as long as the
// preprocessing took: what the formula as read then waits, beyond the
// preprocessing, is at most as much again, while a count that the
// preprocessing made instant no longer waits for the moment of the formula
// as read. One processor, -t 300: bench/exact-families gates-60x200 to
// gates-1000x4000, circuits whose gates the preprocessing resolves away,
// took 2.1 to 5.6 s and now 0.01 to 1.2 s; on the shared set that moment
// was the whole time of mc2022_track1_001, 031, 058, 114 and 128 (2 s each,
// now 0.01 to 0.35 s). The families where the search as read is the quick
// one (grids, queens, Latin squares, Langford, colour sets, XOR chains)
// kept their times.
double Schedule::instant_seconds(const PreprocessStats& simplified) const {
  if (beside) return 0.0;
  return std::min(moment_seconds(), std::max(simplified.seconds, tuning::kInstantLeast));
}

Moment Schedule::moment(const Measured& measured) const {
  // Where the tree hint was left out only for a width that is large next
  // to the variables but small in itself (grids), a moment with the hint
  // first: there it turns minutes into a fraction of a second, while on
  // formulas whose conflicts lead the search it can cost tenfold.
  if (!measured.hint && measured.narrow_hint) return Moment::kNarrowHint;
  // The tables' work is 2^width per variable however easy the formula is;
  // a search finds the easy ones at once, so it has a moment first.
  if (!measured.tables) return Moment::kNone;
  // Where no variable was removed, the search beside is this one.
  if (beside && measured.simplified.vars_after == measured.simplified.vars_before)
    return Moment::kWaitBeside;
  return Moment::kHint;
}

bool Schedule::order_may_pay(std::uint32_t width) const { return width < tuning::kTableOrderWidth; }

// Counting by tables is planned where its work and memory are certain to
// be small enough: the work bound, and a share of the heap bound that
// leaves the search beside its cache.
bool Schedule::tables_pay(const TablePlan& plan, bool first_look) const {
  const double margin = first_look ? tuning::kFirstLookMargin : 1.0;
  return plan.work <= tuning::kTableWork * margin &&
         static_cast<double>(plan.peak_bytes) <= static_cast<double>(heap_bytes / 2) * margin;
}

// The cache keeps the heap within three quarters of the bound; tables
// beside it must fit in the rest with room for the search. Larger ones
// have half the bound, and the search beside gives way to them.
bool Schedule::give_way_for(const TablePlan& plan) const {
  return beside && plan.peak_bytes > heap_bytes / 5;
}

// Where the count takes many passes, two run at a time on the second
// processor, which the search beside then gives up: by then it has had its
// moment and more, on a formula narrow enough for tables.
int Schedule::table_threads(int primes, const TablePlan& plan) const {
  if (!beside || primes < tuning::kPassesForTwo || 2 * plan.peak_bytes > heap_bytes / 2) return 1;
  return 2;
}

// A preprocessing that removed no variable leaves much the same search as
// the formula as read; run beside it, the second search would only take
// memory from the first: two caches under one bound evict each other
// (mc2022_track1_083, 20 of 366 variables removed: 9 million evictions and
// 101 s side by side, 87 s with the old order).
bool Schedule::leave_to_beside(const PreprocessStats& simplified) const {
  return beside && !simplified.unsatisfiable && simplified.vars_after == simplified.vars_before;
}

// The search beside runs the same rule on much the same formula. If this
// one is still enumerating components after a share of the time, it takes
// the tree's order at any width instead: the other way to split, which
// neither search would try. Two searches side by side are worth their
// memory only if they differ: a preprocessing that removed at most an
// eighth of the variables leaves the search of the formula as read a close
// copy of this one.
//
// Alone on one processor the long count is the only search, so the turn
// is taken whatever the preprocessing removed: the count of the formula
// as read had only its moment. Sets of colours per vertex of a dense graph
// enumerate for minutes under the dynamic scores and split under the
// tree's order (bench/exact-families, one processor, -t 30: colour-sets-14x12
// in 7.1 s without the hint and 0.84 s with it). The share of the limit
// keeps every count that ends within it as it was, and costs a third of
// the limit where the tree's order is what counts: colour-sets-16x14 at
// -t 300 timed out without the turn and counts in 116 s with it (31 s of
// processor time on a loaded machine). Where the tree is narrow enough for
// a moment of its own, that moment was the order's trial and did not
// finish, so the turn is not taken: on one processor mc2022_track1_083 of
// the shared set counts in 163 s without the hint and not within 300 s
// under the tree's order.
bool Schedule::wide_if_enumerating(const Measured& measured) const {
  if (seconds <= 0 || measured.hint || !measured.wide_hint) return false;
  if (!beside) return !measured.narrow_hint;
  const PreprocessStats& s = measured.simplified;
  const bool nearly_as_read =
      !s.unsatisfiable && std::int64_t{s.vars_after} * 8 >= std::int64_t{s.vars_before} * 7;
  return nearly_as_read;
}

double Schedule::enumerating_seconds() const {
  const int share = beside ? tuning::kEnumeratingShare : tuning::kEnumeratingShareAlone;
  return static_cast<double>(seconds) / share;
}

}  // namespace cachet
