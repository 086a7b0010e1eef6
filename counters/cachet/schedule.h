// The portfolio's decisions: which counts cachet tries in which order, for
// how long, and when the search of the formula as read gives way. Each is a
// function of the limits, the processors and what was measured on the
// formula, and of nothing else (no clock, no threads), so that the whole
// schedule can be tested case by case; main.cpp carries the decisions out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "counters/cachet/preprocess.h"
#include "counters/cachet/tables.h"

namespace cachet {

// A search of the formula as read runs beside the rest only where there is
// a second processor for it.
bool search_beside(int processors);

// What was measured on the preprocessed formula before its first count.
struct Measured {
  PreprocessStats simplified;
  bool hint = false;         // the tree hint holds (it was not left out as too wide)
  bool narrow_hint = false;  // where `hint` is false: a hint no wider than kNarrowWidth exists
  bool wide_hint = false;    // the tree's hint at any width exists
  bool tables = false;       // the first look at counting by tables found a plan
};

// The count that may end the run quickly, before the long ones.
enum class Moment {
  kNone,        // none: the long count follows at once
  kNarrowHint,  // a count with the narrow hint
  kWaitBeside,  // the search beside is this count: the moment is a wait
  kHint,        // a count with the preprocessed formula's hint
};

struct Schedule {
  bool beside = false;         // the search of the formula as read runs beside
  long seconds = 0;            // the time limit; 0: none
  std::size_t heap_bytes = 0;  // the bound on the whole heap

  double preprocess_seconds() const;
  // The length of every moment's count.
  double moment_seconds() const;
  // Without a search beside, the formula as read has a moment of its own
  // before the preprocessing.
  bool moment_as_read() const { return !beside; }
  // Alone, the first part of that moment, before the quick preprocessing
  // (the rest follows it); 0: none.
  double slice_seconds() const;
  // Before that moment, alone: the budget of a quick preprocessing and the
  // most that the count of its result may take; 0: none.
  double instant_seconds() const;
  // Whether the quick preprocessing's result is worth its count: it
  // removed something, or found no model.
  bool instant_pays(const PreprocessStats& quick) const;
  Moment moment(const Measured& measured) const;
  // Whether an elimination order of this width may give tables at all.
  bool order_may_pay(std::uint32_t width) const;
  // Whether a plan is small enough in work and memory; the first look
  // allows a wider margin, since the restarts may narrow the order.
  bool tables_pay(const TablePlan& plan, bool first_look) const;
  // Whether the search beside ends before the tables start, to leave them
  // its memory.
  bool give_way_for(const TablePlan& plan) const;
  // The threads that share the tables' passes once `primes` is known; two
  // take the search beside's processor, which then gives way.
  int table_threads(int primes, const TablePlan& plan) const;
  // Whether the count is left to the search beside alone.
  bool leave_to_beside(const PreprocessStats& simplified) const;
  // Whether the long count takes the tree's hint at any width once it is
  // still enumerating components after enumerating_seconds().
  bool wide_if_enumerating(const Measured& measured) const;
  // The time from the start after which that turn is taken: a third of
  // the limit beside, a tenth alone but no sooner than half a minute.
  double enumerating_seconds() const;
};

}  // namespace cachet
