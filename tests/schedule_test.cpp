// cachet's schedule, decision by decision: which moment comes first, when
// the tables are tried and with how many threads, when the search beside
// gives way or is left to count alone, and when the long count turns to
// the wide hint. The end-to-end runs (counters_test, tables_test) show the
// decisions carried out; here each one is pinned on its boundaries without
// a clock.
#include "counters/cachet/schedule.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>

#include "counters/cachet/tuning.h"

namespace {

using cachet::Measured;
using cachet::Moment;
using cachet::Schedule;

constexpr std::size_t kMiB = std::size_t{1} << 20;

Schedule schedule(bool beside, long seconds = 60, std::size_t heap_bytes = 1024 * kMiB) {
  Schedule s;
  s.beside = beside;
  s.seconds = seconds;
  s.heap_bytes = heap_bytes;
  return s;
}

cachet::PreprocessStats kept(int before, int after, bool unsatisfiable = false) {
  cachet::PreprocessStats p;
  p.vars_before = before;
  p.vars_after = after;
  p.unsatisfiable = unsatisfiable;
  return p;
}

cachet::TablePlan plan(double work, std::size_t peak_bytes) {
  cachet::TablePlan p;
  p.work = work;
  p.peak_bytes = peak_bytes;
  return p;
}

TEST(CachetSchedule, SecondSearchNeedsASecondProcessor) {
  for (const auto& [processors, beside] : {std::pair{1, false}, {2, true}, {15, true}}) {
    SCOPED_TRACE(processors);
    EXPECT_EQ(cachet::search_beside(processors), beside);
    // Alone, the formula as read has its moment before the preprocessing.
    EXPECT_EQ(schedule(beside).moment_as_read(), !beside);
  }
}

TEST(CachetSchedule, ShareOfTheTimeLimit) {
  struct Row {
    long seconds;
    double preprocess, moment;
  };
  // Without a limit: fixed times; with one: shares, the moment at most 2 s.
  const Row rows[] = {
      {0, 10.0, 2.0}, {1, 0.05, 0.02}, {10, 0.5, 0.2}, {100, 5.0, 2.0}, {1000, 50.0, 2.0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.seconds);
    EXPECT_DOUBLE_EQ(schedule(true, r.seconds).preprocess_seconds(), r.preprocess);
    EXPECT_DOUBLE_EQ(schedule(true, r.seconds).moment_seconds(), r.moment);
  }
}

TEST(CachetSchedule, QuickPreprocessingBeforeTheFormulaAsReadAlone) {
  struct Row {
    std::string name;
    bool beside;
    long seconds;
    double slice, instant;
  };
  // 0.07 and a tenth of a second, within the moment's share of a short
  // limit.
  const Row rows[] = {
      {"alone", false, 300, 0.07, 0.1},
      {"alone, no limit", false, 0, 0.07, 0.1},
      {"alone, a short limit", false, 3, 0.06, 0.06},
      {"alone, a limit of four seconds", false, 4, 0.07, 0.08},
      {"alone, at the moment's share", false, 5, 0.07, 0.1},
      {"alone, a limit of one second", false, 1, 0.02, 0.02},
      {"beside: none", true, 300, 0.0, 0.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_DOUBLE_EQ(schedule(r.beside, r.seconds).slice_seconds(), r.slice);
    EXPECT_DOUBLE_EQ(schedule(r.beside, r.seconds).instant_seconds(), r.instant);
  }
  struct Looked {
    std::string name;
    cachet::PreprocessStats quick;
    bool pays;
  };
  const Looked looked[] = {
      {"all removed", kept(200, 0), true},
      {"half removed", kept(200, 100), true},
      {"one short of half: nearly the formula as read", kept(200, 101), false},
      {"one removed", kept(200, 199), false},
      {"nothing removed: the formula as read", kept(200, 200), false},
      {"no model", kept(200, 200, true), true},
      {"an empty formula", kept(0, 0), false},
  };
  for (const Looked& l : looked) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(schedule(false).instant_pays(l.quick), l.pays);
  }
}

TEST(CachetSchedule, MomentBeforeTheLongCount) {
  struct Row {
    std::string name;
    bool beside;
    int before, after;
    bool hint, narrow_hint, tables;
    Moment moment;
  };
  const Row rows[] = {
      {"narrow hint where the hint was left out", true, 100, 80, false, true, false,
       Moment::kNarrowHint},
      {"narrow hint first, tables or not", true, 100, 100, false, true, true, Moment::kNarrowHint},
      {"narrow hint alone too", false, 100, 80, false, true, true, Moment::kNarrowHint},
      {"no narrow hint, no tables", true, 100, 80, false, false, false, Moment::kNone},
      {"hint held: no narrow moment", true, 100, 80, true, true, false, Moment::kNone},
      {"tables: the search beside is this count", true, 100, 100, true, false, true,
       Moment::kWaitBeside},
      {"tables: variables removed", true, 100, 99, true, false, true, Moment::kHint},
      {"tables, alone", false, 100, 100, true, false, true, Moment::kHint},
      {"tables, no hint at all", true, 100, 50, false, false, true, Moment::kHint},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Measured m;
    m.simplified = kept(r.before, r.after);
    m.hint = r.hint;
    m.narrow_hint = r.narrow_hint;
    m.tables = r.tables;
    EXPECT_EQ(schedule(r.beside).moment(m), r.moment);
  }
}

TEST(CachetSchedule, TablesWithinWorkAndMemory) {
  const double work = cachet::tuning::kTableWork;
  struct Row {
    std::string name;
    double work;
    std::size_t peak;
    bool first_look, pays;
  };
  // The heap bound is 1 GiB: tables may take half of it, the first look
  // allows sixteen times the bounds.
  const Row rows[] = {
      {"at the bounds", work, 512 * kMiB, false, true},
      {"work over", work * 1.01, 512 * kMiB, false, false},
      {"memory over", work, 512 * kMiB + 1, false, false},
      {"first look: within the margin", work * 16, 8192 * kMiB, true, true},
      {"first look: work past it", work * 17, kMiB, true, false},
      {"first look: memory past it", 1.0, 8192 * kMiB + 1, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(schedule(true).tables_pay(plan(r.work, r.peak), r.first_look), r.pays);
  }
  EXPECT_TRUE(schedule(true).order_may_pay(31));
  EXPECT_FALSE(schedule(true).order_may_pay(32));
}

TEST(CachetSchedule, SearchBesideGivesWayToLargeTables) {
  struct Row {
    std::string name;
    bool beside;
    std::size_t peak;
    int primes, threads;
    bool gives_way_first;
  };
  // Heap bound 1000 MiB: tables beside the search take at most a fifth;
  // two threads of tables at most half together.
  const Row rows[] = {
      {"small tables, few passes", true, 200 * kMiB, 3, 1, false},
      {"small tables, many passes", true, 200 * kMiB, 4, 2, false},
      {"larger than a fifth", true, 200 * kMiB + 1, 3, 1, true},
      {"two would pass half the bound", true, 250 * kMiB + 1, 9, 1, true},
      {"two at half the bound", true, 250 * kMiB, 9, 2, true},
      {"alone: one thread, nothing to give way", false, 250 * kMiB, 9, 1, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Schedule s = schedule(r.beside, 60, 1000 * kMiB);
    EXPECT_EQ(s.give_way_for(plan(1.0, r.peak)), r.gives_way_first);
    EXPECT_EQ(s.table_threads(r.primes, plan(1.0, r.peak)), r.threads);
  }
}

TEST(CachetSchedule, LongCountBesideTheFormulaAsRead) {
  struct Row {
    std::string name;
    bool beside;
    long seconds;
    cachet::PreprocessStats simplified;
    bool hint, wide_hint;
    bool leave_to_beside, wide_if_enumerating;
    bool narrow_hint = false;
  };
  const Row rows[] = {
      {"nothing removed: the search beside counts alone", true, 60, kept(800, 800), true, true,
       true, false},
      {"nothing removed, alone", false, 60, kept(800, 800), true, true, false, false},
      {"unsatisfiable: reported here", true, 60, kept(800, 800, true), false, true, false, false},
      {"an eighth removed, hint left out", true, 60, kept(800, 700), false, true, false, true},
      {"more than an eighth removed", true, 60, kept(800, 699), false, true, false, false},
      {"hint held", true, 60, kept(800, 700), true, true, false, false},
      {"no wide hint either", true, 60, kept(800, 700), false, false, false, false},
      {"no time limit", true, 0, kept(800, 700), false, true, false, false},
      {"narrow hint beside: the search as read may differ", true, 60, kept(800, 700), false, true,
       false, true, true},
      // Alone, the long count is the only search: whatever was removed.
      {"alone", false, 60, kept(800, 700), false, true, false, true},
      {"alone, much removed", false, 60, kept(800, 100), false, true, false, true},
      {"alone, the narrow hint had its moment", false, 60, kept(800, 700), false, true, false,
       false, true},
      {"alone, hint held", false, 60, kept(800, 700), true, true, false, false},
      {"alone, no wide hint", false, 60, kept(800, 700), false, false, false, false},
      {"alone, no time limit", false, 0, kept(800, 700), false, true, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Measured m;
    m.simplified = r.simplified;
    m.hint = r.hint;
    m.narrow_hint = r.narrow_hint;
    m.wide_hint = r.wide_hint;
    const Schedule s = schedule(r.beside, r.seconds);
    EXPECT_EQ(s.leave_to_beside(r.simplified), r.leave_to_beside);
    EXPECT_EQ(s.wide_if_enumerating(m), r.wide_if_enumerating);
  }
}

TEST(CachetSchedule, TurnToTheWideHintComesSoonerAlone) {
  struct Row {
    bool beside;
    long seconds;
    double at;
  };
  // A third of the limit beside the search of the formula as read; alone a
  // tenth, but no sooner than half a minute nor later than the third.
  const Row rows[] = {{true, 300, 100.0}, {false, 300, 30.0}, {false, 1000, 100.0},
                      {false, 100, 30.0}, {false, 60, 20.0},  {false, 30, 10.0},
                      {true, 30, 10.0},   {false, 90, 30.0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.beside) + " " + std::to_string(r.seconds));
    EXPECT_DOUBLE_EQ(schedule(r.beside, r.seconds).enumerating_seconds(), r.at);
  }
}

}  // namespace
