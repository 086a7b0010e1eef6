// The sampler in process: the random stream against the platform's, the
// incremental counters against a from-scratch recount and against the
// flip rules run literally, the draws of every move path against a replay
// of the platform's sequence, and the end conditions and tallies of a run.
#include "sampler/sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "options/options.h"
#include "tests/formulas.h"
#include "tests/support.h"

namespace {

// The move selection's settings, as the options leave them.
struct Setting {
  int sa_ratio, temperature, latesa, numerator, denominator;
  void apply() const {
    ::sa_ratio = sa_ratio;
    ::temperature = temperature;
    ::latesa = latesa;
    ::numerator = numerator;
    ::denominator = denominator;
  }
};

bool satisfiable(int vars, const Clauses& f) {
  for (long m = 0; m < (1L << vars); ++m) {
    bool all = true;
    for (const auto& c : f) {
      bool sat = false;
      for (int l : c) sat = sat || (((m >> (std::abs(l) - 1)) & 1) == (l > 0 ? 1 : 0));
      all = all && sat;
    }
    if (all) return true;
  }
  return false;
}

class Sampler : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_settings();
    seed = 1;
    numerator = 50;
    pos.assign(ATOM_LIMIT + 1, 0);
    neg.assign(ATOM_LIMIT + 1, 0);
    pos_array = pos.data();
    neg_array = neg.data();
  }
  void TearDown() override {
    if (loaded) freethings();
    pos_array = neg_array = nullptr;
  }
  std::string write(int vars, const Clauses& f) {
    std::string name = std::to_string(files++);
    name += ".cnf";
    std::string path = dir.file(name);
    write_file(path, dimacs(vars, f));
    return path;
  }
  void load(int vars, const Clauses& f) {
    if (loaded) freethings();
    std::string path = write(vars, f);
    std::strcpy(inputCNFFile, path.c_str());
    initprob();
    loaded = true;
  }

  TempDir dir;
  int files = 0;
  bool loaded = false;
  std::vector<int> pos, neg;
};

bool lit_true(int lit) { return lit > 0 ? atom[lit] == 1 : atom[-lit] == 0; }

// Every counter recomputed from the clauses and the assignment.
void expect_counters_exact(bool check_breaks = true) {
  std::vector<int> brk(numatom + 1, 0), mk(numatom + 1, 0), in_set(numclause, 0);
  int unsat = 0;
  for (int j = 0; j < numclause; ++j) {
    int t = 0, last = 0, x = 0;
    bool repeated = false;
    for (int k = 0; k < size[j]; ++k) {
      for (int i = 0; i < k; ++i)
        repeated = repeated || std::abs(clause[j][i]) == std::abs(clause[j][k]);
      if (lit_true(clause[j][k])) {
        ++t;
        last = clause[j][k];
        x ^= std::abs(clause[j][k]);
      }
    }
    ASSERT_EQ(numtruelit[j], t) << "clause " << j;
    ASSERT_EQ(truexor[j], (repeated ? REPEATS_FLAG : 0) | x) << "clause " << j;
    if (t == 0) {
      ++unsat;
      for (int k = 0; k < size[j]; ++k) ++mk[std::abs(clause[j][k])];
    }
    if (t == 1) ++brk[std::abs(last)];
  }
  ASSERT_EQ(numfalse, unsat);
  for (int p = 0; p < numfalse; ++p) {
    int j = falseC[p];
    ASSERT_EQ(numtruelit[j], 0);
    ASSERT_EQ(in_set[j]++, 0) << "clause " << j << " twice in the set";
    ASSERT_EQ(wherefalse[j], p);
  }
  for (int v = 1; v <= numatom; ++v) {
    ASSERT_TRUE(atom[v] == 0 || atom[v] == 1);
    ASSERT_EQ(makecount[v], mk[v]) << "variable " << v;
    if (check_breaks) {
      ASSERT_EQ(breakcount[v], brk[v]) << "variable " << v;
    }
  }
}

// The flip rules applied literally, scans and all, on a copy of the state:
// the reference for break counts where a clause repeats a variable, and for
// the order of the unsatisfied set.
struct LiteralRules {
  std::vector<int> values, ntrue, fc, wf, brk, mk;
  int nfalse = 0;

  void take_state() {
    values.assign(atom, atom + numatom + 1);
    ntrue.assign(numtruelit, numtruelit + numclause);
    fc.assign(falseC, falseC + numclause);
    wf.assign(wherefalse, wherefalse + numclause);
    brk.assign(breakcount, breakcount + numatom + 1);
    mk.assign(makecount, makecount + numatom + 1);
    nfalse = numfalse;
  }
  bool is_true(int l) const { return l > 0 ? values[l] == 1 : values[-l] == 0; }
  void flip(int v) {
    if (v == -1) return;
    int rising = values[v] ? -v : v;
    values[v] = 1 - values[v];
    int slot = -rising + ATOM_LIMIT;
    for (int i = 0; i < numoccurence[slot]; ++i) {
      int j = occurence[slot][i];
      if (--ntrue[j] == 0) {
        fc[nfalse] = j;
        wf[j] = nfalse;
        --brk[v];
        ++nfalse;
        for (int k = 0; k < size[j]; ++k) ++mk[std::abs(clause[j][k])];
      } else if (ntrue[j] == 1) {
        for (int k = 0; k < size[j]; ++k) {
          if (is_true(clause[j][k])) {
            ++brk[std::abs(clause[j][k])];
            break;
          }
        }
      }
    }
    slot = rising + ATOM_LIMIT;
    for (int i = 0; i < numoccurence[slot]; ++i) {
      int j = occurence[slot][i];
      if (++ntrue[j] == 1) {
        int p = wf[j], m = fc[nfalse - 1];
        fc[p] = m;
        wf[m] = p;
        --nfalse;
        ++brk[v];
        for (int k = 0; k < size[j]; ++k) --mk[std::abs(clause[j][k])];
      } else if (ntrue[j] == 2) {
        for (int k = 0; k < size[j]; ++k) {
          int l = clause[j][k];
          if (std::abs(l) != v && is_true(l)) {
            --brk[std::abs(l)];
            break;
          }
        }
      }
    }
  }
  void expect_same() const {
    ASSERT_EQ(nfalse, numfalse);
    for (int p = 0; p < nfalse; ++p) ASSERT_EQ(fc[p], falseC[p]) << "position " << p;
    for (int j = 0; j < numclause; ++j) ASSERT_EQ(ntrue[j], numtruelit[j]);
    for (int v = 1; v <= numatom; ++v) {
      ASSERT_EQ(values[v], atom[v]);
      ASSERT_EQ(brk[v], breakcount[v]) << "variable " << v;
      ASSERT_EQ(mk[v], makecount[v]) << "variable " << v;
    }
  }
};

// ---------------------------------------------------------------------------
// The random stream

TEST(RandomStream, EqualsPlatformSequence) {
  ASSERT_TRUE(rng::own_sequence) << "the lock-free generator differs from this platform's";
  // Seeds the library treats specially (0 becomes 1), seeds it takes as
  // negative, and ordinary ones; millions of draws in all, across refills.
  const std::uint32_t seeds[] = {0u,          1u,          2u,          42u,
                                 0x7fffffffu, 0x80000000u, 0xdeadbeefu, 0xffffffffu};
  for (std::uint32_t s : seeds) {
    seed_random(s);
    ::srandom(s);
    for (int i = 0; i < 500000; ++i) {
      std::int32_t mine = draw_random();
      long theirs = ::random();
      ASSERT_EQ(mine, theirs) << "seed " << s << " draw " << i;
    }
  }
}

TEST(RandomStream, ReseedRestartsMidBatch) {
  seed_random(7);
  for (int i = 0; i < 1234; ++i) draw_random();
  seed_random(7);
  ::srandom(7);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(draw_random(), ::random());
}

// Where the self-check fails, the stream is the platform's own.
TEST(RandomStream, FallbackDrawsThePlatformSequence) {
  const bool own = rng::own_sequence;
  rng::own_sequence = false;
  seed_random(9);
  std::vector<std::int32_t> drawn;
  for (int i = 0; i < 3 * rng::kBatch; ++i) drawn.push_back(draw_random());
  rng::own_sequence = own;
  ::srandom(9);
  for (int i = 0; i < 3 * rng::kBatch; ++i) ASSERT_EQ(drawn[i], ::random()) << i;
}

// ---------------------------------------------------------------------------
// Assignment state and flips

TEST_F(Sampler, InitDrawsOneValuePerVariableInOrder) {
  std::mt19937 gen(3);
  load(40, random_clauses(gen, 40, 150, 3, false));
  seed_random(99);
  init();
  ::srandom(99);
  for (int v = 1; v <= 40; ++v) ASSERT_EQ(atom[v], ::random() % 2) << "variable " << v;
  EXPECT_EQ(draw_random(), ::random()) << "init drew more than numatom values";
  // The set comes out in ascending clause order.
  EXPECT_TRUE(std::is_sorted(falseC, falseC + numfalse));
  expect_counters_exact();
}

TEST_F(Sampler, CountersStayExactOverRandomFlips) {
  std::mt19937 gen(11);
  for (int round = 0; round < 6; ++round) {
    int vars = 5 + round * 10;
    load(vars + 2, random_clauses(gen, vars, vars * 4, 1 + round % 5, false));
    seed_random(round);
    init();
    expect_counters_exact();
    LiteralRules ref;
    ref.take_state();
    for (int step = 0; step < 2000; ++step) {
      // Includes null flips and the two variables that occur nowhere.
      int v = static_cast<int>(gen() % (vars + 3));
      if (v == 0) v = -1;
      flipatom(v);
      ref.flip(v);
      ASSERT_NO_FATAL_FAILURE(expect_counters_exact()) << "round " << round << " step " << step;
      ASSERT_NO_FATAL_FAILURE(ref.expect_same());
    }
  }
}

// Where a clause holds a variable twice the break counts follow the update
// rules, not their definition; the make counts and the set stay exact.
TEST_F(Sampler, RepeatedVariablesFollowTheRules) {
  std::mt19937 gen(5);
  load(8, random_clauses(gen, 8, 40, 4, true));
  seed_random(4);
  init();
  LiteralRules ref;
  ref.take_state();
  for (int step = 0; step < 5000; ++step) {
    int v = 1 + static_cast<int>(gen() % 8);
    flipatom(v);
    ref.flip(v);
    ASSERT_NO_FATAL_FAILURE(expect_counters_exact(false));
    ASSERT_NO_FATAL_FAILURE(ref.expect_same()) << "step " << step;
  }
}

// Newly unsatisfied clauses are appended; a satisfied one is replaced by
// the last member.
TEST_F(Sampler, UnsatisfiedSetOrder) {
  load(3, {{1, 2}, {2, 3}, {1, 3}, {-1, 2}, {3}});
  // A seed whose three initial values are all false.
  std::uint32_t s = 0;
  for (;; ++s) {
    ::srandom(s);
    long a = ::random(), b = ::random(), c = ::random();
    if (a % 2 == 0 && b % 2 == 0 && c % 2 == 0) break;
  }
  seed_random(s);
  init();
  auto set = [] { return std::vector<int>(falseC, falseC + numfalse); };
  EXPECT_EQ(set(), (std::vector<int>{0, 1, 2, 4}));
  flipatom(1);
  EXPECT_EQ(set(), (std::vector<int>{3, 1, 4}));
  flipatom(-1);
  EXPECT_EQ(set(), (std::vector<int>{3, 1, 4}));
  flipatom(2);
  EXPECT_EQ(set(), (std::vector<int>{4}));
  flipatom(1);
  EXPECT_EQ(set(), (std::vector<int>{4, 2}));
  expect_counters_exact();
}

TEST_F(Sampler, EmptyClauseStaysUnsatisfied) {
  load(2, {{1, 2}, {}, {-1}});
  for (std::uint32_t s = 0; s < 8; ++s) {
    seed_random(s);
    init();
    EXPECT_EQ(wherefalse[1], std::find(falseC, falseC + numfalse, 1) - falseC);
    for (int v : {1, 2, 1, 1, 2}) {
      flipatom(v);
      EXPECT_NE(std::find(falseC, falseC + numfalse, 1), falseC + numfalse);
    }
  }
}

// ---------------------------------------------------------------------------
// Move selection, replayed with the platform's generator

enum Path {
  kNullFlip,
  kAnnealKeep,
  kAnnealTest,
  kGreedyOneTie,
  kGreedyTies,
  kNoise,
  kNoNoiseOneTie,
  kNoNoiseTies,
  kGreedyEmpty,
  kPaths
};

// The move that the rules give for the current state, drawing from the
// platform's random(); `draws` counts them.
int expected_move(int& draws, Path& path) {
  auto next = [&draws] {
    ++draws;
    return ::random();
  };
  auto greedy = [&]() -> int {
    int j = falseC[next() % numfalse];
    if (size[j] == 0) {
      path = kGreedyEmpty;
      return -1;
    }
    int best = 100000000;
    std::vector<int> ties;
    for (int k = 0; k < size[j]; ++k) {
      int u = std::abs(clause[j][k]);
      int b = breakcount[u];
      if (b > best) continue;
      if (b < best) ties.clear();
      best = b;
      ties.push_back(u);
    }
    if (best > 0) {
      if (next() % denominator < numerator) {
        path = kNoise;
        return std::abs(clause[j][next() % size[j]]);
      }
      path = ties.size() == 1 ? kNoNoiseOneTie : kNoNoiseTies;
    } else {
      path = ties.size() == 1 ? kGreedyOneTie : kGreedyTies;
    }
    if (ties.size() == 1) return ties[0];
    return ties[next() % ties.size()];
  };
  long s = next() % 100;
  if (s >= sa_ratio) {
    if (numfalse > 0) return greedy();
    path = kNullFlip;
    return -1;
  }
  if (numfalse > 0 && latesa != 0) return greedy();
  int v = 1 + static_cast<int>(next() % numatom);
  int d = makecount[v] - breakcount[v];
  if (d >= 0) {
    path = kAnnealKeep;
    return v;
  }
  path = kAnnealTest;
  double a = std::exp(d / (temperature / 100.0)) * 2147483647.0;
  return a >= static_cast<double>(next()) ? v : -1;
}

// Every move of long walks under several settings: picksa gives the move
// that the rules give, with exactly the draws they make, in their order.
TEST_F(Sampler, MovesReplayPlatformDraws) {
  const Setting settings[] = {
      {50, 10, 1, 50, 100}, {50, 10, 0, 50, 100},  {100, 10, 0, 50, 100},
      {0, 10, 1, 50, 100},  {30, 1000, 0, 0, 100}, {70, 300, 1, 7, 7},
      {50, 0, 0, 1, 3},     {50, -50, 0, 2, 3},    {60, 100000, 1, 50, 100},
  };
  std::mt19937 gen(17);
  int seen[kPaths] = {};
  int index = 0;
  for (const Setting& st : settings) {
    st.apply();
    // Satisfiable, so that walks reach the moves made on solutions.
    Clauses f;
    do f = random_clauses(gen, 12, 40, 4, false);
    while (!satisfiable(12, f));
    // An empty clause that is not clause 0 keeps a clause unsatisfied.
    if (index++ % 3 == 0) f.push_back({});
    load(13, f);
    seed_random(1);
    init();
    for (std::uint32_t step = 0; step < 3000; ++step) {
      seed_random(step);
      int got = picksa();
      std::int32_t after = draw_random();
      ::srandom(step);
      int draws = 0;
      Path path = kPaths;
      int want = expected_move(draws, path);
      ASSERT_EQ(got, want) << "step " << step;
      ASSERT_EQ(after, ::random())
          << "step " << step << ": picksa drew other than " << draws << " values";
      ++seen[path];
      flipatom(got);
    }
  }
  for (int p = 0; p < kPaths; ++p) EXPECT_GT(seen[p], 0) << "path " << p << " never taken";
}

// With nothing unsatisfied, latesa and sa_ratio 50, a move is annealing or
// null: the walk never leaves the solutions through a greedy move.
TEST_F(Sampler, SatisfiedWalkUsesOnlyAnnealingAndNullFlips) {
  load(4, {{1, 2}, {-3, 4}});
  seed_random(3);
  init();
  while (numfalse > 0) flipatom(1 + draw_random() % 4);
  temperature = 0;  // a worsening proposal never passes
  for (int i = 0; i < 20000; ++i) {
    int v = picksa();
    ASSERT_TRUE(v == -1 || (v >= 1 && v <= 4));
    flipatom(v);
    ASSERT_EQ(numfalse, 0);
  }
}

TEST_F(Sampler, AnnealingProposesEveryVariableAndNeverZero) {
  load(5, {{1}});
  sa_ratio = 100;
  latesa = 0;
  temperature = 1000000;
  seed_random(2);
  init();
  std::vector<int> proposed(7, 0);
  for (int i = 0; i < 5000; ++i) {
    int v = picksa();
    if (v != -1) ++proposed[v];
  }
  EXPECT_EQ(proposed[0], 0);
  EXPECT_EQ(proposed[6], 0);
  for (int v = 1; v <= 5; ++v) EXPECT_GT(proposed[v], 0) << v;
}

// Everything a try's moves leave behind that a later move or the tally reads.
struct TryState {
  std::vector<int> values, ntrue, unsat, brk, mk;
  std::int32_t next_draw;
  bool operator==(const TryState&) const = default;
};

TryState try_state() {
  TryState t;
  t.values.assign(atom + 1, atom + numatom + 1);
  t.ntrue.assign(numtruelit, numtruelit + numclause);
  t.unsat.assign(falseC, falseC + numfalse);
  t.brk.assign(breakcount + 1, breakcount + numatom + 1);
  t.mk.assign(makecount + 1, makecount + numatom + 1);
  t.next_draw = draw_random();
  return t;
}

// The move loop runs the two phases of a try in loops of its own, and the
// satisfied one reads the stream ahead in windows; it must end every try
// exactly where moves made one at a time by the rule end, for counts that
// stop inside, at and just past the edges of its windows.
TEST_F(Sampler, MoveLoopEqualsMovesOneAtATime) {
  const Setting settings[] = {
      {50, 10, 1, 50, 100}, {50, 10, 0, 50, 100}, {100, 10, 0, 50, 100}, {0, 10, 1, 50, 100},
      {30, 300, 1, 7, 7},   {80, 0, 0, 1, 3},     {50, -50, 1, 2, 3},    {60, 100000, 1, 50, 100},
  };
  const std::int64_t counts[] = {0, 1, 2, 3, 63, 64, 65, 66, 67, 130, 5000};
  std::mt19937 gen(23);
  struct Shape {
    int vars, clauses, width;
    bool repeats, empty_clause;
  };
  const bool have_vector = vector_offers;
  // Three literals without repeats takes the flip for short clauses only.
  const Shape shapes[] = {
      {10, 30, 3, false, false}, {12, 40, 5, true, false}, {9, 20, 3, false, true}};
  for (const Shape& sh : shapes) {
    Clauses f;
    do f = random_clauses(gen, sh.vars, sh.clauses, sh.width, sh.repeats);
    while (!sh.empty_clause && !satisfiable(sh.vars, f));
    if (sh.empty_clause) f.push_back({});
    load(sh.vars, f);
    for (const Setting& st : settings) {
      st.apply();
      for (std::int64_t count : counts) {
        for (std::uint32_t s = 0; s < 8; ++s) {
          // Both ways of setting out the offers, where the processor has both.
          vector_offers = have_vector && s % 2 == 1;
          seed_random(s);
          init();
          make_moves(count);
          const TryState got = try_state();
          seed_random(s);
          init();
          for (std::int64_t m = 0; m < count; ++m) flipatom(picksa());
          ASSERT_TRUE(got == try_state())
              << "width " << sh.width << ", sa " << st.sa_ratio << " " << st.temperature
              << ", latesa " << st.latesa << ", noise " << st.numerator << "/" << st.denominator
              << ", " << count << " moves, seed " << s;
        }
      }
    }
  }
  vector_offers = have_vector;
}

// ---------------------------------------------------------------------------
// Sampling run

std::vector<int> tally_sums(int vars) {
  std::vector<int> sums;
  for (int v = 1; v <= vars; ++v) sums.push_back(pos_array[v] + neg_array[v]);
  return sums;
}

TEST_F(Sampler, RunEndsAtNumsolSuccesses) {
  std::string path = write(3, {{1, 2}, {-1, 3}});
  numrun = 50;
  numsol = 7;
  sample(path.c_str());
  EXPECT_EQ(numsuccesstry, 7);
  EXPECT_EQ(numtry, 7);
  EXPECT_EQ(tally_sums(3), std::vector<int>(3, 7));
}

TEST_F(Sampler, SettingsResolvedInPlace) {
  std::string path = write(3, {{1, 2}});
  numrun = 4;
  numsol = 9;
  numerator = -1;
  sample(path.c_str());
  EXPECT_EQ(numsol, 4);
  EXPECT_EQ(numerator, 50);
  EXPECT_EQ(numtry, 4);
  numsol = -1;
  sample(path.c_str());
  EXPECT_EQ(numsol, 4);
}

TEST_F(Sampler, NoTriesWhenNothingToDo) {
  std::string path = write(2, {{1, 2}});
  for (auto [runs, sols] :
       {std::pair{0, -1}, std::pair{-3, -1}, std::pair{5, 0}, std::pair{5, -2}}) {
    numrun = runs;
    numsol = sols;
    sample(path.c_str());
    EXPECT_EQ(numtry, 0);
    EXPECT_EQ(numsuccesstry, 0);
    EXPECT_EQ(tally_sums(2), std::vector<int>(2, 0));
  }
}

// With cutoff 0 a try is judged on its initial assignment, which the
// platform's sequence replays: numatom draws per try.
TEST_F(Sampler, CutoffZeroJudgesInitialAssignments) {
  Clauses f = {{1, 2}, {-1, -3}, {2, 3}};
  std::string path = write(3, f);
  cutoff = 0;
  numrun = 40;
  seed = 12345;
  sample(path.c_str());
  ::srandom(12345);
  int successes = 0;
  std::vector<int> want_pos(4, 0);
  for (int t = 0; t < 40; ++t) {
    int a[4];
    for (int v = 1; v <= 3; ++v) a[v] = static_cast<int>(::random() % 2);
    bool ok = true;
    for (const auto& c : f) {
      bool sat = false;
      for (int l : c) sat = sat || (l > 0 ? a[l] == 1 : a[-l] == 0);
      ok = ok && sat;
    }
    if (!ok) continue;
    ++successes;
    for (int v = 1; v <= 3; ++v) want_pos[v] += a[v];
  }
  EXPECT_EQ(numtry, 40);
  EXPECT_EQ(numflip, 0);
  EXPECT_EQ(numsuccesstry, successes);
  for (int v = 1; v <= 3; ++v) {
    EXPECT_EQ(pos_array[v], want_pos[v]);
    EXPECT_EQ(neg_array[v], successes - want_pos[v]);
  }
}

// Unsatisfiable: no try succeeds; only inclnonsoln tallies them.
TEST_F(Sampler, TalliesWithAndWithoutNonSolutions) {
  std::string path = write(3, {{1}, {-1}, {2, 3}});
  numrun = 25;
  cutoff = 30;
  sample(path.c_str());
  EXPECT_EQ(numtry, 25);
  EXPECT_EQ(numsuccesstry, 0);
  EXPECT_EQ(tally_sums(3), std::vector<int>(3, 0));
  inclnonsoln = 1;
  sample(path.c_str());
  EXPECT_EQ(numsuccesstry, 0);
  EXPECT_EQ(tally_sums(3), std::vector<int>(3, 25));
}

TEST_F(Sampler, TallySumsOnTheFixture) {
  std::string path = fixture_path("random3_250_1000.cnf");
  numrun = 6;
  cutoff = 3000;
  inclnonsoln = 1;
  sample(path.c_str());
  EXPECT_EQ(numflip, 3000);
  EXPECT_EQ(tally_sums(250), std::vector<int>(250, numtry));
  std::vector<int> first_pos = pos;
  int first_success = numsuccesstry;
  // Same seed, same file: the same tallies again.
  std::fill(pos.begin(), pos.end(), 0);
  std::fill(neg.begin(), neg.end(), 0);
  sample(path.c_str());
  EXPECT_EQ(pos, first_pos);
  EXPECT_EQ(numsuccesstry, first_success);
  inclnonsoln = 0;
  std::fill(pos.begin(), pos.end(), 0);
  std::fill(neg.begin(), neg.end(), 0);
  sample(path.c_str());
  EXPECT_EQ(tally_sums(250), std::vector<int>(250, numsuccesstry));
}

}  // namespace
