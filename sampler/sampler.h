// The solution sampler: clause store, assignment with incremental counters,
// move selection and the sampling run.
#pragma once

#include <csignal>
#include <cstdint>

#include "formula/formula.h"
#include "formula/limits.h"
#include "io/interrupt.h"

// ---------------------------------------------------------------------------
// The process-wide random stream. Every draw of the program comes from here,
// in one sequence: the sampling run reseeds it, init and the move selection
// draw from it, and the branching rule continues where the run left it.
// The sequence is glibc's srandom/random (additive feedback, degree 31,
// separation 3) without its lock; where the platform's differs, a start-up
// self-check switches to the platform's own generator.

namespace rng {
constexpr int kDegree = 31;                     // words of feedback state
constexpr int kBatch = 4096;                    // outputs produced per refill
extern std::uint32_t buffer[kDegree + kBatch];  // [0, 31) feedback, then raw outputs
extern int next;           // [kDegree, kDegree + kBatch]: next raw output to hand out
extern bool own_sequence;  // the lock-free generator matched the platform's
void refill();
// Moves the unused outputs to the front and makes up the batch behind them.
void top_up();

// A move looks at up to five values before it knows how many it takes;
// having them all in the buffer lets it decide without a branch per draw.
// Values looked at and not taken stay next in the sequence.
inline void ensure(int count) {
  if (next > kDegree + kBatch - count) top_up();
}
// The value `ahead` places after the next one; ensure() must cover it.
inline std::int32_t peek(int ahead) { return static_cast<std::int32_t>(buffer[next + ahead] >> 1); }
inline void take(int count) { next += count; }
}  // namespace rng

// Restarts the sequence as srandom(s) does.
void seed_random(std::uint32_t s);

// The next value of the sequence, as random() returns it: 0 to 2147483647.
inline std::int32_t draw_random() {
  if (rng::next == rng::kDegree + rng::kBatch) rng::refill();
  return static_cast<std::int32_t>(rng::buffer[rng::next++] >> 1);
}

// ---------------------------------------------------------------------------
// Clause store.

// The formula limits (ATOM_LIMIT and friends) are in formula/limits.h; these
// are the store's own sizes.
constexpr int STORE_BLOCK = 2000000;           // integers in one storage block
constexpr int MAXSTORE = 5000;                 // entries of the block record
constexpr int LIT_SLOTS = 2 * ATOM_LIMIT + 1;  // literal-indexed arrays, at l + ATOM_LIMIT

inline constexpr const char* MSG_MAXSTORE = "MAXSTORE too small\n";
inline constexpr const char* MSG_NO_MEMORY = "not enough memory\n";
inline constexpr const char* MSG_BAD_FORMAT =
    "ERROR - incorrect problem format or extraneous characters\n";
inline constexpr const char* MSG_ALLOCATING = "allocating memory...\n";

// numatom and numclause (formula/formula.h) hold the loaded header's counts.
extern int size[CLAUSE_LIMIT];       // [0, numclause) literals of clause j
extern int* clause[CLAUSE_LIMIT];    // [0, numclause) first literal of clause j
extern int numoccurence[LIT_SLOTS];  // [l + ATOM_LIMIT] occurrences of literal l
extern int* occurence[LIT_SLOTS];    // [l + ATOM_LIMIT] ascending clause list of l
extern int* storerec[MAXSTORE];      // [0, storerecnum) blocks of the load, in order
extern int storerecnum;              // blocks taken by the current load
extern char inputCNFFile[500];       // formula file that initprob loads

// The occurrence lists again, in the form the flip reads: for each entry
// the clause and the other variables of a clause of at most three literals
// that holds no variable twice, so that a visit needs no look at the
// clause itself. Other clauses have `others[0]` = -1 and take the general
// path over clause[j]. A missing position (a narrower clause) is variable
// 0, whose counters stand for no variable.
struct Occurrence {
  int j;          // the clause
  int others[2];  // the clause's other variables, or -1 first for the general path
};
extern Occurrence* fastoccurence[LIT_SLOTS];  // [l + ATOM_LIMIT] occurence[l] in the flip's form
// No entry of fastoccurence takes the general path: every clause has at
// most three literals and no variable twice.
extern bool short_only;
// For a formula with short_only, every clause once more in one entry, so
// that a greedy move finds its variables with one load rather than through
// size[j] and clause[j]. The move needs no signs, and leaving them out
// takes a step off the chain from one move's pick to the next.
// Unused positions hold 0.
struct ShortClause {
  int size;
  int var[3];
};
extern ShortClause shortclause[CLAUSE_LIMIT];  // [0, numclause) when short_only

// Loads inputCNFFile into the store; ends the process on any failure.
void initprob();
// Returns the blocks of the last load to the heap.
void freethings();

// ---------------------------------------------------------------------------
// Assignment state.

extern int atom[ATOM_LIMIT + 1];        // [1, numatom] value of v: 1 true, 0 false
extern int numtruelit[CLAUSE_LIMIT];    // [0, numclause) true literal positions of j
extern int falseC[CLAUSE_LIMIT];        // [0, numfalse) the unsatisfied clauses
extern int wherefalse[CLAUSE_LIMIT];    // [clause in falseC] its position there
extern int numfalse;                    // size of the unsatisfied set
extern int breakcount[ATOM_LIMIT + 1];  // [1, numatom] clauses whose only true literal is of v
extern int makecount[ATOM_LIMIT + 1];   // [1, numatom] positions of v in unsatisfied clauses

// Kept beside the counters above so that a flip finds the one or two true
// literals of a clause without scanning it.
// Bit REPEATS_FLAG (set by initprob) marks a clause that holds some
// variable twice; the bits below it are the XOR of the variables of the
// clause's true positions. One word, so that a visit touches one line less.
constexpr int REPEATS_FLAG = 1 << 30;
extern int truexor[CLAUSE_LIMIT];  // [0, numclause) REPEATS_FLAG | XOR of true positions' variables

// For a formula with short_only: numtruelit[j] << kCountShift | truexor[j]
// in one word, so that the move loop's flips read and write one word per
// visit, and a formula beyond the caches waits for one line instead of two.
// init sets it and the move loop keeps it, writing numtruelit and truexor
// back when it ends; flipatom keeps only those two and clears
// clausestate_fresh, after which the move loop packs them again.
constexpr int kCountShift = 20;  // above every variable number
constexpr int kCountOne = 1 << kCountShift;
extern int clausestate[CLAUSE_LIMIT];
extern bool clausestate_fresh;

// Clause count from which the move loop fetches data ahead of its use: below
// it everything stays in the caches, and the extra work only costs time.
constexpr int kPrefetchFrom = 1 << 15;

// A fresh random assignment (numatom draws) with all counters.
void init();

// The flips. Each leaves what its caller reads as flipatom(v) would; the
// others skip work, so each has a precondition, which the move loop
// (make_moves) meets by the phase and the formula it chooses them for.
//
//   flipatom(v)            v in [1, numatom] or -1, which flips nothing; any
//                          formula. Keeps atom, numtruelit, truexor, the
//                          unsatisfied set (falseC, wherefalse, numfalse),
//                          breakcount and makecount; marks clausestate stale.
//   flip_variant<true>(v)  v not -1; numtruelit and truexor current, as
//                          between moves and on a formula without short_only.
//                          flipatom without the test of v and the stale mark.
//   flip_variant<false>(v) as flip_variant<true>, and the make counts are not
//                          kept: only under latesa, where an annealing move,
//                          their one reader, comes only with nothing
//                          unsatisfied and every make count 0; the loop calls
//                          rebuild_makecounts after its moves.
//   flip_packed<true>(v)   v not -1; short_only and clausestate fresh
//                          (pack_clausestate). Keeps clausestate in place of
//                          numtruelit and truexor, which unpack_clausestate
//                          writes back after the moves.
//   flip_packed<false>(v)  as flip_packed<true>, and no make counts, as
//                          flip_variant<false> (latesa).
//   flip_quiet(v)          as flip_packed<false>, and numfalse is 0 and
//                          breakcount[v] is 0, so the unsatisfied set stays
//                          empty and is not touched.
//
// Tests (tests/sampler_test.cpp): flipatom against a recount of every
// counter and against the flip rules run literally on a copy of the state,
// by Sampler.CountersStayExactOverRandomFlips (widths 1 to 5, null flips,
// variables that occur nowhere), Sampler.RepeatedVariablesFollowTheRules
// (break counts where a clause repeats a variable) and
// Sampler.UnsatisfiedSetOrder (the set's order). The five others against
// flipatom by Sampler.MoveLoopEqualsMovesOneAtATime: tries made by
// make_moves end in the state of the same moves made one at a time as
// flipatom(picksa()), on a short_only formula (flip_packed, flip_quiet), one
// with repeated variables and wider clauses (flip_variant) and one with an
// empty clause, with latesa on (<false>) and off (<true>). Each of the six,
// made to leave its variable's break count one too high, fails its test.
// The prefetches that the flips make from kPrefetchFrom clauses on only
// read.
void flipatom(int v);
template <bool kMake>
void flip_variant(int v);
template <bool kMake>
void flip_packed(int v);
void flip_quiet(int v);
// Sets the make counts from the unsatisfied set after flips without them.
void rebuild_makecounts();
// clausestate from numtruelit and truexor, and back.
void pack_clausestate();
void unpack_clausestate();

// ---------------------------------------------------------------------------
// Move selection.

// The move of this step: a variable in [1, numatom], or -1 for no flip.
int picksa();
// The greedy repair of a random unsatisfied clause (numfalse > 0).
int pickbest();
// `count` moves of the current try, each as flipatom(picksa()).
void make_moves(std::int64_t count);
// The move loop sets out the annealing offers of eight stream positions at
// a time with the processor's vector unit; set where it has AVX2.
extern bool vector_offers;

// ---------------------------------------------------------------------------
// Sampling run.

extern int numtry;            // tries begun in the current run
extern int numsuccesstry;     // successful tries in the current run
extern std::int64_t numflip;  // moves made so far in the current try

// The polarity tallies that a run adds to. The driver owns them (allocates
// them for numatom2 variables and clears them before each run); they are
// defined with the run (run.cpp) so that the sampler links without the
// driver.
extern int* pos_array;   // [1, numatom2] counted tries ending with v true
extern int* neg_array;   // [1, numatom2] counted tries ending with v false
extern int tally_slots;  // entries of pos_array and neg_array (numatom2 + 1)

// Loads `path`, runs the tries and adds their polarities to the tallies.
void sample(const char* path);
// The end-of-try bookkeeping: success count and tallies.
void update_and_print_statistics_end_try();
// SIGINT: the first ends the run after its try, the next ends the process.
void handle_interrupt(int sig);
