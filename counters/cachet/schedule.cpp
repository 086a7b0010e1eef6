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

// Alone on one processor, the formula as read has the first moment, and
// the preprocessed formula waits for it; where the preprocessing removes
// what made the search long (definitions, chains of gates), its count is
// instant and that wait is all its time. The preprocessing itself may take
// as long as the count of the formula as read (mc2022_track1_023 of the
// shared set: 0.35 to 0.6 s of preprocessing that removes nothing, 0.5 s
// of count), so it cannot go first whole. A quick preprocessing within a
// tenth of a second, and a count of its result within as much, go first:
// a formula whose gates that resolves is counted at once, and the formula
// as read waits at most a fifth of a second. One processor, -t 300:
// bench/exact-families gates-60x200 to gates-200x600, circuits whose gates
// the preprocessing resolves away, took 2.05 s each (the moment) and now
// 0.006 to 0.03 s; gates-400x1600 and gates-1000x4000, whose preprocessing
// takes longer, wait 0.2 s more (2.2 -> 2.4 s, 2.7 -> 2.8 s). On the shared
// set mc2022_track1_001 took 2.05 s and now 0.006 s (031 and 114 alike),
// 023 0.47 -> 0.54 s. The families where the search as read is the quick
// one (grids, queens, Latin squares, Langford, colour sets, XOR chains)
// kept their times within the noise of a loaded machine; where the quick
// preprocessing's count wins instead (grid-3col-4x6, grid-domino-6x8), it
// does so in a few thousand decisions, as the search as read did.
double Schedule::instant_seconds() const {
  if (beside) return 0.0;
  return std::min(moment_seconds(), tuning::kInstantSeconds);
}

// Before the quick preprocessing, a slice of the formula as read's
// moment: the formulas whose search as read counts at once (tens of
// milliseconds) would otherwise wait for the preprocessing, which may take
// its whole tenth of a second and remove nothing. The search waits where
// it was and has the rest of its moment after the instant count, so what
// the slice costs is paid only where that count wins (tuning.h).
double Schedule::slice_seconds() const {
  if (beside) return 0.0;
  return std::min(moment_seconds(), tuning::kSliceSeconds);
}

// The count of the quick preprocessing's result goes before the rest of
// the formula as read's moment only where it is a different formula: one
// without a model, or one that lost at least kInstantRemoved of its
// variables (resolved gates, merged buffers). A formula that lost a few
// fixed variables is nearly the formula as read, whose search already has
// its slice behind it.
bool Schedule::instant_pays(const PreprocessStats& quick) const {
  return quick.unsatisfiable ||
         (quick.vars_after < quick.vars_before &&
          static_cast<double>(quick.vars_before - quick.vars_after) >=
              tuning::kInstantRemoved * static_cast<double>(quick.vars_before));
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
  const double third = static_cast<double>(seconds) / tuning::kEnumeratingShare;
  if (beside) return third;
  return std::min(third, std::max(static_cast<double>(seconds) / tuning::kEnumeratingShareAlone,
                                  tuning::kEnumeratingLeast));
}

}  // namespace cachet
