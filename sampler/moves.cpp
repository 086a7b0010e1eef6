// Move selection: greedy repair with noise, and annealing moves.
#include <cassert>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "options/options.h"
#include "sampler/sampler.h"

namespace {

// acceptance[k] is the annealing threshold for d = -k, the same double as
// exp(d / (temperature / 100.0)) * 2147483647.0 computed per proposal.
// Worsening proposals are most of the moves once a try has satisfied the
// formula, and exp would dominate them.
constexpr int kTableSpan = 4096;
double acceptance[kTableSpan + 1];
int table_temperature = 0;
bool table_ready = false;

double acceptance_of(int d) { return std::exp(d / (temperature / 100.0)) * 2147483647.0; }

// Built on first need and again whenever the temperature setting changed.
void prepare_table() {
  for (int k = 0; k <= kTableSpan; ++k) acceptance[k] = acceptance_of(-k);
  table_temperature = temperature;
  table_ready = true;
}

// Remainders by multiplication instead of division (Lemire, Kaser and
// Kurz, "Faster remainder by direct computation"): with m = 2^64 / d
// rounded up, the top 64 bits of ((m * a) mod 2^64) * d are a mod d, for
// every 32-bit a and every d >= 1. A move takes up to four remainders, and
// a hardware division costs several times a multiplication.
inline std::uint64_t reciprocal(std::uint32_t d) { return UINT64_MAX / d + 1; }

inline int remainder(std::int32_t a, std::uint64_t m, std::uint32_t d) {
  const std::uint64_t low = m * static_cast<std::uint32_t>(a);
  return static_cast<int>((static_cast<unsigned __int128>(low) * d) >> 64);
}

// Clause widths and tie list lengths are at most CLAUSE_WIDTH_LIMIT.
struct WidthReciprocals {
  std::uint64_t m[CLAUSE_WIDTH_LIMIT + 1];
  WidthReciprocals() {
    m[0] = 0;
    for (std::uint32_t d = 1; d <= CLAUSE_WIDTH_LIMIT; ++d) m[d] = reciprocal(d);
  }
};
const WidthReciprocals width_recip;

// Sizes of the unsatisfied set, filled as far as a run has needed them.
std::uint64_t set_recip[CLAUSE_LIMIT + 1];
int set_recip_filled = 0;

void fill_set_recip(int upto) {
  int target = upto > 2 * set_recip_filled ? upto : 2 * set_recip_filled;
  if (target > CLAUSE_LIMIT) target = CLAUSE_LIMIT;
  for (int d = set_recip_filled + 1; d <= target; ++d) {
    set_recip[d] = reciprocal(static_cast<std::uint32_t>(d));
  }
  set_recip_filled = target;
}

// The variable count and the noise base change only between runs.
std::uint32_t atom_d = 0;
std::uint64_t atom_m = 0;
std::uint32_t noise_d = 0;
std::uint64_t noise_m = 0;

inline int mod_numfalse(std::int32_t r, int nf) {
  if (nf > set_recip_filled) fill_set_recip(nf);
  return remainder(r, set_recip[nf], static_cast<std::uint32_t>(nf));
}

inline int mod_denominator(std::int32_t r) {
  // The option parser admits only denominators of 1 or more.
  assert(denominator >= 1);
  if (static_cast<std::uint32_t>(denominator) != noise_d) {
    noise_d = static_cast<std::uint32_t>(denominator);
    noise_m = reciprocal(noise_d);
  }
  return remainder(r, noise_m, noise_d);
}

inline int mod_numatom(std::int32_t r) {
  if (static_cast<std::uint32_t>(numatom) != atom_d) {
    atom_d = static_cast<std::uint32_t>(numatom);
    atom_m = reciprocal(atom_d);
  }
  return remainder(r, atom_m, atom_d);
}

}  // namespace

namespace {

// The general rule, for clauses of any width; the draws are taken one at a
// time as the rule asks for them.
int pickbest_general(const int* c, int n) {
  // The tie list of the rule (reset at every smaller break count) ends up
  // as the positions that hold the smallest break count, in clause order;
  // finding the minimum first and then collecting lets both passes run
  // without a data-dependent branch.
  const int* brk = breakcount;
  int best = 100000000;
  for (int k = 0; k < n; ++k) {
    const int lit = c[k];
    const int b = brk[lit < 0 ? -lit : lit];
    best = b < best ? b : best;
  }
  int ties[CLAUSE_WIDTH_LIMIT];
  int numties = 0;
  for (int k = 0; k < n; ++k) {
    const int lit = c[k];
    const int u = lit < 0 ? -lit : lit;
    ties[numties] = u;
    numties += brk[u] == best;
  }
  if (best > 0 && mod_denominator(draw_random()) < numerator) {
    const int lit = c[remainder(draw_random(), width_recip.m[n], static_cast<std::uint32_t>(n))];
    return lit < 0 ? -lit : lit;
  }
  if (numties == 1) return ties[0];
  return ties[remainder(draw_random(), width_recip.m[numties],
                        static_cast<std::uint32_t>(numties))];
}

}  // namespace

// Whether the noise test runs, whether it chooses, and how many ties there
// are, each follow from random values; as branches they would be guessed
// wrong about every other move. For the common clause of three literals
// all outcomes are computed from the values that they would draw and one
// is kept, and then exactly the draws of that outcome are taken.
// kShortOnly: the formula has short_only, and the clause's literals come
// from shortclause.
template <bool kShortOnly>
inline int pick_greedy() {
  rng::ensure(4);
  const int j = falseC[mod_numfalse(rng::peek(0), numfalse)];
  const int* c;
  int n;
  if (kShortOnly) {
    c = shortclause[j].var;
    n = shortclause[j].size;
  } else {
    c = clause[j];
    n = size[j];
  }
  if (n != 3) [[unlikely]] {
    rng::take(1);
    // An empty clause other than clause 0 stays unsatisfied for ever and
    // has no variable to offer.
    if (n == 0) return -1;
    return pickbest_general(c, n);
  }
  const int* brk = breakcount;
  const int u0 = kShortOnly ? c[0] : (c[0] < 0 ? -c[0] : c[0]);
  const int u1 = kShortOnly ? c[1] : (c[1] < 0 ? -c[1] : c[1]);
  const int u2 = kShortOnly ? c[2] : (c[2] < 0 ? -c[2] : c[2]);
  // Everything that follows from the stream alone is worked out while the
  // break counts load: both candidate tie values' remainders by 2 and 3
  // (the tie value stands one place later when the noise value is drawn)
  // and the noise outcome, so that after the loads only selections remain.
  const auto r1 = static_cast<std::uint32_t>(rng::peek(1));
  const auto r2 = static_cast<std::uint32_t>(rng::peek(2));
  const bool noise_hit = mod_denominator(rng::peek(1)) < numerator;
  const int pos = static_cast<int>(r2 % 3);
  const int noise_pick = pos == 0 ? u0 : (pos == 1 ? u1 : u2);
  const int b0 = brk[u0], b1 = brk[u1], b2 = brk[u2];
  int best = b0 < b1 ? b0 : b1;
  best = b2 < best ? b2 : best;
  const bool e0 = b0 == best, e1 = b1 == best;
  const int numties = e0 + e1 + (b2 == best);

  const bool noise_test = best > 0;
  const bool noisy = noise_test & noise_hit;
  const int tie_at = 1 + noise_test;
  const std::uint32_t r_tie = noise_test ? r2 : r1;
  const int k =
      numties == 3 ? static_cast<int>(r_tie % 3) : static_cast<int>(r_tie & (numties - 1));
  // The k-th of the tied positions in clause order; with k >= 1 at least
  // two are tied, so one that is not u0 is followed by u2 alone.
  const int first = e0 ? u0 : (e1 ? u1 : u2);
  const int second = e0 & e1 ? u1 : u2;
  const int tie = k == 0 ? first : (k == 1 ? second : u2);
  rng::take(noisy ? 3 : tie_at + (numties > 1));
  return noisy ? noise_pick : tie;
}

int pickbest() { return pick_greedy<false>(); }

// The ratio value decides between two paths of different length with even
// odds; computing the annealing proposal either way and keeping or
// dropping it spares the guess. While a clause is unsatisfied the greedy
// move follows the ratio value regardless of its value with the late
// annealing default, a branch that is right for whole stretches of a try.
int picksa() {
  rng::ensure(5);
  const int s = rng::peek(0) % 100;
  const bool offered = s < sa_ratio;
  if ((numfalse > 0) & (!offered | (latesa != 0))) {
    rng::take(1);
    return pickbest();
  }
  // A formula without variables has nothing to propose.
  if (numatom < 1) [[unlikely]] {
    rng::take(1);
    return -1;
  }
  const int v = 1 + mod_numatom(rng::peek(1));
  const int d = makecount[v] - breakcount[v];
  if (!table_ready || table_temperature != temperature) [[unlikely]]
    prepare_table();
  double a = acceptance[d >= 0 ? 0 : (d >= -kTableSpan ? -d : kTableSpan)];
  if (d < -kTableSpan) [[unlikely]]
    a = acceptance_of(d);
  const bool accepted = (d >= 0) | (a >= static_cast<double>(rng::peek(2)));
  rng::take(offered ? 2 + (d < 0) : 1);
  return offered & accepted ? v : -1;
}

namespace {

// The variable count, the noise base and the temperature change only
// between runs; the move loop settles their derived values once per try.
void prepare_settings() {
  if (!table_ready || table_temperature != temperature) prepare_table();
  if (static_cast<std::uint32_t>(numatom) != atom_d) {
    atom_d = static_cast<std::uint32_t>(numatom);
    atom_m = reciprocal(atom_d);
  }
}

inline bool accepts(int d, std::int32_t r) {
  double a = acceptance[d >= -kTableSpan ? -d : kTableSpan];
  if (d < -kTableSpan) [[unlikely]]
    a = acceptance_of(d);
  return a >= static_cast<double>(r);
}

// Moves while no clause is unsatisfied, by the move rule for that case:
// the ratio value alone makes a null flip or offers an annealing move, and
// the make counts are all 0, so a proposal's net gain is minus its break
// count. Returns the moves left when a flip leaves a clause unsatisfied.
//
// Whether a move is offered is a coin toss at the sa_ratio default, and a
// branch on it would be guessed wrong every other move. Instead the offers
// of 64 stream positions at a time are set out as bits, and the null flips
// up to the next offer are counted off with one count of trailing zeros.
// Bit i: the ratio value of the word p[i] offers an annealing move.
std::uint64_t offers_plain(const std::uint32_t* p, int ratio) {
  std::uint64_t offers = 0;
  for (int i = 0; i < 64; ++i) {
    const int s = static_cast<int>((p[i] >> 1) % 100u);
    offers |= static_cast<std::uint64_t>(s < ratio) << i;
  }
  return offers;
}

#if defined(__x86_64__)
// Eight values at a time: moves_small made 6% more moves per second than
// with the plain loop (measured on AVX2 hardware). The remainder by 100 comes from the
// quotient, the top of the 64-bit product with 2^37 / 100 rounded up,
// exact for every 31-bit value.
[[gnu::target("avx2")]] std::uint64_t offers_avx2(const std::uint32_t* p, int ratio) {
  const __m256i magic = _mm256_set1_epi32(1374389535);
  const __m256i hundred = _mm256_set1_epi32(100);
  const __m256i limit = _mm256_set1_epi32(ratio);
  std::uint64_t offers = 0;
  for (int i = 0; i < 64; i += 8) {
    const __m256i r =
        _mm256_srli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), 1);
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(r, magic), 37);
    const __m256i odd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(r, 32), magic), 37);
    const __m256i q = _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
    const __m256i s = _mm256_sub_epi32(r, _mm256_mullo_epi32(q, hundred));
    const int bits = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(limit, s)));
    offers |= static_cast<std::uint64_t>(static_cast<unsigned>(bits)) << i;
  }
  return offers;
}
#endif

}  // namespace

bool vector_offers = [] {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}();

namespace {

inline std::uint64_t offers_of(const std::uint32_t* p, int ratio) {
#if defined(__x86_64__)
  if (vector_offers) return offers_avx2(p, ratio);
#endif
  return offers_plain(p, ratio);
}

template <bool kMake, bool kShortOnly>
inline void loop_flip(int v) {
  if (kShortOnly)
    flip_packed<kMake>(v);
  else
    flip_variant<kMake>(v);
}

template <bool kMake, bool kShortOnly>
std::int64_t satisfied_moves(std::int64_t left) {
  const std::uint32_t* const buf = rng::buffer;
  const int* const brk = breakcount;
  const int ratio = sa_ratio;
  for (;;) {
    // 64 positions, and the two values after the last that its move may take.
    rng::ensure(64 + 2);
    const int base = rng::next;
    const std::uint64_t offers = offers_of(buf + base, ratio);
    int at = base;  // the next move's ratio value
    for (;;) {
      const std::uint64_t ahead = offers & (~0ull << (at - base));
      const int offer = ahead ? base + __builtin_ctzll(ahead) : base + 64;
      if (offer - at >= left) {
        rng::next = at + static_cast<int>(left);
        return 0;
      }
      left -= offer - at;
      at = offer;
      if (offer == base + 64) break;
      --left;
      const int v = 1 + remainder(static_cast<std::int32_t>(buf[offer + 1] >> 1), atom_m, atom_d);
      const int d = -brk[v];
      at = offer + 2;
      if (d < 0) {
        at = offer + 3;
        if (accepts(d, static_cast<std::int32_t>(buf[offer + 2] >> 1))) {
          loop_flip<kMake, kShortOnly>(v);
          if (numfalse != 0) {
            rng::next = at;
            return left;
          }
        }
      } else if (kShortOnly && !kMake) {
        // Break counts are exact without repeated variables, so this flip
        // breaks nothing.
        flip_quiet(v);
      } else {
        // With a repeated variable a break count of 0 can still break a
        // clause.
        loop_flip<kMake, kShortOnly>(v);
        if (numfalse != 0) {
          rng::next = at;
          return left;
        }
      }
      if (left == 0) {
        rng::next = at;
        return 0;
      }
      if (at - base >= 64) break;
    }
    rng::next = at;
  }
}

// Greedy moves while a clause is unsatisfied and annealing waits for a
// satisfied assignment: the ratio value is drawn and does not matter.
//
// On a formula beyond the caches the next move's clause is fetched while
// this move's flip runs: its clause value is already in the stream, and the
// set's size after the flip is most often one less than now or the same.
template <bool kShortOnly>
std::int64_t greedy_moves(std::int64_t left) {
  const bool fetch_ahead = kShortOnly && numclause >= kPrefetchFrom;
  do {
    // A move takes at most four values; the fifth and sixth are the next
    // move's ratio and clause values.
    rng::ensure(6);
    rng::take(1);
    const int v = pick_greedy<kShortOnly>();
    if (fetch_ahead) {
      const std::int32_t r = rng::peek(1);
      for (int nf = numfalse - 1; nf <= numfalse; ++nf) {
        if (nf > 0) __builtin_prefetch(&shortclause[falseC[mod_numfalse(r, nf)]]);
      }
    }
    if (v != -1) loop_flip<false, kShortOnly>(v);
    --left;
  } while (left > 0 && numfalse > 0);
  return left;
}

template <bool kLate, bool kShortOnly>
void moves_of(std::int64_t left) {
  while (left > 0) {
    if (numfalse == 0) {
      left = satisfied_moves<!kLate, kShortOnly>(left);
    } else if (kLate) {
      left = greedy_moves<kShortOnly>(left);
    } else {
      const int v = picksa();
      if (v != -1) loop_flip<true, kShortOnly>(v);
      --left;
    }
  }
}

}  // namespace

// The moves of a try, each the same as flipatom(picksa()), with the same
// draws, in loops of their own for the two phases of a try.
void make_moves(std::int64_t count) {
  if (count <= 0) return;
  // A formula without variables has nothing to propose.
  if (numatom < 1) [[unlikely]] {
    for (std::int64_t m = 0; m < count; ++m) flipatom(picksa());
    return;
  }
  prepare_settings();
  if (short_only && !clausestate_fresh) pack_clausestate();
  if (latesa != 0) {
    if (short_only)
      moves_of<true, true>(count);
    else
      moves_of<true, false>(count);
    rebuild_makecounts();
  } else {
    if (short_only)
      moves_of<false, true>(count);
    else
      moves_of<false, false>(count);
  }
  if (short_only) unpack_clausestate();
}
