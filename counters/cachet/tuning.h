// cachet's tuning constants in one table: each with its value, why it is
// that value, and the measurement where there is one. None changes a
// count, only how fast it comes. The decisions quoted for the generated
// families are those of the search alone (the formula as read, the default
// hint), which do not depend on the machine. Limits that keep the code correct (the
// width of a table's index, the encoding of a cache key) stay beside the
// code they bound.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cachet::tuning {

// --- The schedule (schedule.cpp, main.cpp) -----------------------------

// The preprocessing's share of the time limit, and its time without one:
// what it saves is large on the formulas where it saves anything, and it
// must never be what makes a count miss its limit.
constexpr double kPreprocessShare = 0.05;
constexpr double kPreprocessSeconds = 10.0;

// A moment's count: at most kMomentSeconds, and kMomentShare of a time
// limit: long enough for the counts that a search finds at once, short
// enough not to matter next to the limit. Not measured.
constexpr double kMomentSeconds = 2.0;
constexpr double kMomentShare = 0.02;

// Alone on one processor, the quick preprocessing before the moment of the
// formula as read, and the count of its result, each take at most this
// (schedule.cpp, instant_seconds). The question came from
// mc2022_track1_023 of the shared set (0.5 s of count behind 0.35 to 0.6 s
// of preprocessing that removes nothing); the value rests on generated
// formulas, -t 300 (-t 100 for the last two lines), the best of three
// seconds for no quick preprocessing / 0.05 / 0.1 (one processor) and 0.3
// / the whole preprocessing first, within the moment's 2 s (another, of a
// speed within about a third):
//   bench/exact-families gates-200x600      2.04 / 0.03 / 0.03 / 0.02 / 0.03
//   gates-400x1600                          2.14 / 2.24 / 0.11 / 0.12 / 0.13
//   gates-1000x4000                         2.44 / 2.58 / 2.80 / 3.06 / 0.38
//   400 disjoint random 3-CNF of 30
//   variables and 90 clauses (a planted
//   model; the preprocessing removes
//   nothing, the search as read is quick)   0.90 / 1.23 / 1.09 / 1.32 / 2.79
//   100 of them                             0.20 / 0.33 / 0.42 / 0.39 / 0.43
//   grid-3col-6x8                           0.64 /  -   / 0.73 / 0.93 / 0.70
//   grid-is-8x12                            0.65 /  -   / 0.64 / 0.46 / 0.43
// The smaller gates circuits are as gates-200x600; the quick formulas of
// the other families (grid-3col-4x6, grid-domino-6x8, queens-8 and 10,
// latin-5 and 6, langford-8, xor-chain-200, colour-sets-9x7, lamps-8x10)
// moved by at most 0.1 s either way. A tenth is the least that counts the
// circuits up to 400 x 1600 at once; more gains nothing there and costs
// where the preprocessing is slow, and the whole preprocessing first,
// which counts the largest circuit at once, makes the quick search of
// formulas whose preprocessing removes nothing wait as long as it again.
constexpr double kInstantSeconds = 0.1;

// Alone on one processor, the slice of the formula as read's moment
// before the quick preprocessing, and the share of the variables that the
// quick preprocessing must remove for its result to be counted before the
// rest of that moment (schedule.cpp, slice_seconds and instant_pays).
// Chosen on generated formulas: bench/exact-families and bench/families
// at the sizes counted within 1.5 s, and 300 to 4000 disjoint random
// 3-CNF variables in islands of 20 to 50 (a planted model), 59 formulas;
// -t 300 on one processor, each variant in turn, the best of five. The
// sum of their times, no slice (the quick preprocessing first, its result
// counted wherever it removed a variable) / slices of 0.025, 0.05, 0.07
// and 0.1 s with half the variables removed / 0.05 s with a tenth:
//   5.49 / 5.05 / 5.18 / 5.07 / 5.20 / 5.32 s
// The count of the quick result after a slice wins only where the quick
// preprocessing removed most variables (0.8 or more of them on these
// formulas: the buffered families, gates); where it removed fewer its
// count was no quicker than the rest of the count as read. A slice pays
// where the count as read finishes within it (grid-3col-6x8 0.138 ->
// 0.033 s, grid-domino-8x10 0.132 -> 0.028 s, islands-200x20 0.185 s ->
// 0.193 s with 0.025 and 0.05 s, 0.072 s with 0.07) and costs the slice
// where the quick result wins (gates-60x200 to -200x600 0.015-0.026 ->
// 0.041-0.055 s with 0.025 s, 0.087-0.099 s with 0.07; buffered-latin-6
// 0.051 -> 0.100 and 0.142 s). Of the two level sums, 0.025 and 0.07 s,
// the shared set vetoed 0.025: a count as read of 0.03 to 0.07 s that
// misses the slice then waits for the quick preprocessing
// (mc2022_track1_079: 0.070 s for the counter before the quick
// preprocessing, 0.106 s with the slice of 0.025 s, 0.062 s with 0.07;
// 3blocks 0.069, 0.119 and 0.069 s).
constexpr double kSliceSeconds = 0.07;
constexpr double kInstantRemoved = 0.5;

// A primal graph this narrow makes the tree hint worth a moment's try
// where the default rule left it out as wide next to the variables (grids:
// minutes become a fraction of a second).
constexpr std::uint32_t kNarrowWidth = 40;

// Min-fill restarts for the hint of the preprocessed formula, the long
// count: a narrower order is worth the tenth of a second they may take
// (mc2022_track1_118: width 26 -> 20, from a time-out at 300 s to 73 s).
constexpr int kFinalRestarts = 20;

// Counting by tables is planned only at most this many entries per pass
// (about a minute of work).
constexpr double kTableWork = 17179869184.0;  // 2^34
// Orders this wide or wider are not even planned: one table over 32
// variables holds 2^32 8-byte values, 32 GiB, far beyond the half of the
// heap bound that tables may take at the default bound of 2 GiB. (The hard
// limit of a table's index is kMostVariables in tables.cpp.)
constexpr std::uint32_t kTableOrderWidth = 32;
// The first look: a few restarts, and a plan within this margin of the
// bounds on work and memory says that the long look may find one.
constexpr int kFirstRestarts = 5;
constexpr double kFirstLookMargin = 16.0;
// The long look runs only for counts that the search did not find at
// once; for those a second's look pays (mc2021_track1_053: 2.86e9 entries
// per pass after 20 restarts, 2.01e9 with these).
constexpr int kTableRestarts = 1000;
constexpr double kTableLook = 8.0;  // times the hint's restart budget
// Passes modulo primes that are worth a second thread.
constexpr int kPassesForTwo = 4;

// The long count of the preprocessed formula turns to the tree's hint at
// any width when it is still enumerating components after a third of the
// time limit (schedule.cpp, wide_if_enumerating), beside the search of the
// formula as read. Alone on one processor, after a tenth: there the long
// count is the only search, and what the dynamic scores enumerate for long
// the tree's order splits (one processor, -t 300, on a loaded machine:
// bench/exact-families colour-sets-16x14 63 -> 23 s of processor time, 157
// -> 48 s wall, the same decisions after the turn; mc2022_track1_113 of the
// shared set 119 -> 77 s, 227 -> 95 s wall; lamps, grid, queens, Latin and
// Langford formulas never turn: they hold a hint, or refute). A count that
// would end between a tenth and a third of the limit under the dynamic
// scores is what it may cost, and so alone the turn comes no sooner than
// kEnumeratingLeast seconds (nor later than the third). The floor acts
// only below -t 300, where a tenth is under half a minute, and no generated
// family bears it out: at -t 100 on one processor bench/exact-families
// colour-sets-16x14 took 24 s with the turn at 10 s and 43 s at 30 s, the
// same decisions; langford-12, queens-13 and random graphs' independent
// sets (150 vertices of mean degree 4) never turn, and grid-3col-12x14 and
// colour-sets-15x13 and -18x16 time out either way. It stays for what the
// shared set showed at -t 100: a turn after 10 s took its
// mc2022_track1_074 from 12 to 53 s and 123 from 16 s to a time-out, both
// enumerating under the dynamic scores and splitting worse under the
// tree's order.
constexpr int kEnumeratingShare = 3;
constexpr int kEnumeratingShareAlone = 10;
constexpr double kEnumeratingLeast = 30.0;

// The stack of each search thread: the recursion goes one level per
// decision on the path, so its depth grows with the variables. The room is
// reserved address space, used only as deep as a search goes.
constexpr std::size_t kStackBytes = std::size_t{1} << 30;

// --- The preprocessing (backbone.cpp, eliminate.cpp, preprocess.cpp) ---

// Conflicts allowed to one SAT call of a backbone test or a definability
// test: a call that needs more is taken as "no", which is always safe.
constexpr int kBackboneConflicts = 1000;
constexpr int kDefinabilityConflicts = 1000;
// Resolution is tried on variables with at most this many occurrences and
// resolvents of at most this many literals.
constexpr std::size_t kMaxOccurrences = 32;
constexpr std::size_t kMaxResolvent = 40;
// Edge visits allowed to each width measurement.
constexpr std::size_t kWidthBudget = std::size_t{1} << 24;

// --- The search (count.cpp, counter.cpp, learn.cpp, probe.cpp) ---------

// A component is counted without splits once this many splits in a row
// found it whole, if it has at least kSkipSize variables, and then for at
// most as many decisions as splits found it whole, up to kMaxCalm: the
// bound keeps a component that was calm for long from going unsplit for
// ever once it starts to fall apart. No reason for 16 was recorded; on the
// generated families (bench/exact-families) 64 made exactly the decisions
// of 16 on every formula counted, and 4 changed them only on
// grid-domino-10x12 (0.51 million decisions against 1.39 million), so the
// value matters only below 16.
constexpr std::uint32_t kCalmBeforeSkip = 2;
constexpr std::uint32_t kMaxCalm = 16;
constexpr std::uint32_t kSkipSize = 100;
// Only a search that is mostly refuting (conflicts on at least one
// decision in this many) gives up splits; where models abound they pay.
constexpr std::uint64_t kSkipConflictRate = 8;

// A count told to stop if it is still enumerating stops once fewer than
// one decision in this many ends in a conflict: it is then enumerating
// components, not refuting, and another order may split them better.
constexpr std::uint64_t kEnumeratingRate = 1000;

// Activities are halved every this many conflicts, so that recent
// conflicts weigh most while the occurrence counts keep their say.
constexpr std::uint64_t kDecayPeriod = 128;

// Learned clauses kept before the longer half is dropped: at least
// kLearnedFloor, else half the formula's clauses. After each reduction the
// limit grows by one part in kLearnedGrowth, so that a long search keeps
// more of what it learned. No reason for these was recorded; on the
// generated families a limit that never grows and one that grows by half
// changed the decisions by under 2% where the counts finish (queens-11:
// 27954 and 27664 against 28098).
constexpr std::size_t kLearnedFloor = 10000;
constexpr std::size_t kLearnedShare = 2;  // the formula's clauses divided by this
constexpr std::size_t kLearnedGrowth = 10;
// The limit halves instead of growing at a reduction where the search went
// over more than kLearnedVisits watches of learned clauses per literal it
// propagated since the last one, down to kLearnedLeast or the formula's
// share above. On the one-hot families the learned clauses hardly save a
// decision while going over their watches was most of the time (queens-12
// at a limit of 10000 and more: 85% of the time in propagation, 99% of the
// clauses it loaded learned ones, 130 watches per literal; langford-11 159,
// latin-7 48); where they never reduce (grid-domino, grid-3col, latin-6:
// fewer conflicts than the floor) nothing changes. Decisions and CPU
// seconds against the limit that only grows (one processor, under load):
// queens-12 126k -> 145k, 7.6 -> 2.2 s; queens-13 592k -> 771k, 77 -> 9.0 s;
// queens-14 and langford-12 from time-outs to 52 s and 28 s; latin-7 from a
// time-out to 248 s; langford-11 176k -> 206k, 15.7 -> 4.9 s. The cost: the
// search of grid-domino-10x12 without a hint (27 watches per literal) made
// 1.39 -> 1.63 million decisions, 7.4 -> 10.3 s. Counting the loads of
// learned clauses instead (where the blocker did not settle the watch), 8
// per literal never held latin-7 back (over 416 s); on queens-12 and
// langford-11 16 gave 2.2 and 4.9 s, 32 gave 3.5 and 5.5 s. Asking besides
// for more than 180 watches per literal or conflict that learned clauses
// gave (grid-domino-10x12 131, queens-12 334, latin-7 245) left that domino
// search as it was but queens-13 took 17 s, queens-14 97 s, langford-12
// 43 s and latin-7 more than 399 s. A least of 2000 in place of 1000 gave 1.9 and 5.7 s against
// 1.8 and 5.9 s (loads, 8).
constexpr std::uint64_t kLearnedVisits = 16;
constexpr std::size_t kLearnedLeast = 1000;

// The failed-literal test turns rare after kProbeTrial tries when fewer
// than one in kFailRate failed: it is then made at one decision in
// kRareProbe, rather than never, so that a search that reaches a part of
// the formula where literals do fail still finds them. No reason for 16
// was recorded; on grid-3col-6x8, where almost nothing fails, a test at
// every decision tried 888 thousand literals against 45 thousand and made
// more decisions (553 thousand against 391 thousand), while one in 256
// tried 6.5 thousand for about the same decisions.
constexpr std::uint64_t kProbeTrial = 4096;
constexpr std::uint64_t kFailRate = 200;
constexpr std::uint64_t kRareProbe = 16;

// A component whose variables all lie in exactly-one constraints (clauses
// whose literals exclude one another two by two) branches on a literal of
// the open constraint with the fewest open literals, true first
// (decide.cpp, one_hot_literal); there is no constant to it but the work
// of finding the constraints. Decisions and CPU seconds of the search
// alone, the formula as read and no hint, before -> after (one processor,
// under load):
//   bench/exact-families latin-6       13652 -> 11214, 0.21 -> 0.05 s
//   latin-7                            not done in 280 s (12.5 million
//                                      decisions) -> 11.6 million, 150 s
//   queens-12                          145k -> 98k, 2.2 -> 1.5 s
//   queens-13                          771k -> 529k, 10.3 -> 6.5 s
//   langford-11                        217k -> 130k, 5.0 -> 2.6 s
//   langford-12                        1.44M -> 0.87M, 31.9 -> 15.8 s
//   grid-3col-6x8                      391k -> 14k, 1.1 -> 0.02 s
//   grid-3col-8x10                     not done in 120 s -> 100k, 0.23 s
//   grid-domino-10x12                  1.63M -> 31k, 14.0 -> 0.08 s
//   bench/families latin-5 (unreduced) 251k -> 167k, 4.8 -> 1.0 s
// and with the grids' narrow tree hint, grid-domino-12x14 498k -> 171k
// (5.2 -> 0.7 s) and grid-3col-10x12 from not done in 60 s to 3.9 s. The
// whole program, one processor, -t 300, CPU seconds: latin-7 from a
// time-out (294 s) to 118 s, queens-13 12.7 -> 10.1 s, queens-14 51.2 ->
// 43.1 and 51.5 s (two runs; 4.26 -> 2.90 million decisions), langford-12
// 31.9 -> 21.1 s, grid-domino-12x14 3.8 -> 0.8 s.
// Colour sets, lamps, independent sets of grids, parity chains and the
// buffered families hold no such constraint and make the decisions they
// made. True first or false first hardly differ (latin-6 11214 / 11226,
// queens-12 98k / 101k, langford-11 130k / 128k decisions).
// The condition that every variable be in a constraint came from the
// shared set's planning formulas: there the constraints are a few small
// groups among action variables that the scores split better (the search
// alone, logistics.a of the shared set: 42.6k decisions before, 1.38
// million under the rule without the condition, 32.6k with it; logistics.b
// 110k, 1.38 million, 104k). The generated planning family moves of
// bench/exact-families (each package's place at each step an exactly-one
// group, the moves free variables, one move at most per step) bears it
// out only where the steps are few for the moves they must hold, and
// there by less than it costs elsewhere. With the condition the rule
// changes no decision on it; without it, the search alone, decisions and
// CPU seconds, with -> without (one processor, under load):
//   moves-4x4x6     12.6k -> 15.6k, 0.13 -> 0.20 s
//   moves-5x4x6     10.6k -> 11.3k, 0.16 -> 0.18 s
//   moves-4x5x8     2.86M -> 3.69M, 57 -> 57 s
//   moves-5x4x8     1.10M -> 1.04M, 13.4 -> 12.6 s
//   moves-4x4x8     538k -> 346k, 7.8 -> 4.9 s
//   moves-3x4x8     205k -> 26k, 2.3 -> 0.25 s
//   moves-3x5x8     812k -> 156k, 13.9 -> 1.7 s
//   moves-3x3x10    533k -> 5.9k, 2.8 -> 0.03 s
//   moves-5x3x10    7.48M -> 1.06M, 64 -> 14.3 s
//   moves-4x4x10    not done in 295 s -> 1.02M, 12.8 s
// and the whole program, -t 300, CPU seconds: moves-4x5x8 47.5 -> 70.1 s
// (2.46 -> 4.25 million decisions), moves-3x5x8 18.0 -> 1.9 s,
// moves-5x3x10 61.9 -> 27.9 s, moves-4x4x10 a time-out
// (296 s) -> 7.8 s. So the generated family favours the rule without the
// condition, and the condition stays only for the shared set's veto: there
// logistics.c went from 52 s to a time-out at 300 s without it. A rule that
// told the two kinds of planning formula apart is not built.
// The figures above broke ties between constraints by the walk's order;
// ties now go to the lowest clause id, which the walk's order cannot move
// (latin-6 11304 decisions, queens-11 19856 against 19998, langford-11
// 129k against 130k; the whole program on latin-7, one processor, 130 s).
// The test of a clause marks what each of its literals excludes; past this
// many marks in all, the clauses left are taken as ordinary ones.
constexpr std::size_t kOneHotWork = std::size_t{1} << 26;

// --- The branching hint (order.cpp) ------------------------------------

// Per level of the elimination tree above a variable, the bonus is worth
// this many open-clause occurrences: enough to order by the tree first.
constexpr double kHintWeight = 100.0;
// Edge visits allowed to the elimination that builds the hint, and then to
// its min-fill restarts: about a tenth of a second on the formulas of a few
// thousand variables where the restarts are cut off by it.
constexpr std::size_t kHintBudget = std::size_t{1} << 24;
constexpr std::size_t kRestartBudget = std::size_t{1} << 27;

// --- Parity constraints (xor.cpp, main.cpp) ----------------------------

// Widest row written back as all its 2^(w-1) clauses; wider ones go as
// chains of three-variable pieces (4 (w - 2) clauses, w - 3 fresh
// variables), which is fewer clauses from w = 5 on.
constexpr std::size_t kXorWrittenWidth = 5;
// Word operations allowed to the dense elimination of all groups together,
// of the order of a second; not measured at the bound. Once their chains
// are substituted away, the systems of bench/families and
// bench/exact-families of a few thousand variables count within 0.5 s in
// all.
constexpr std::uint64_t kXorWork = std::uint64_t{1} << 30;
// Widest row that a substitution may make: a chain's row is its width.
constexpr std::size_t kXorSubstituted = 256;
// The formula as read has its parity constraints eliminated when that
// removes at least 1/kXorShareAsRead of its variables (mc2022_track1_019:
// one variable of 300 removed and three rows rewritten made the count of
// the formula as read 0.5 s -> 2.3 s).
constexpr std::int64_t kXorShareAsRead = 8;

}  // namespace cachet::tuning
