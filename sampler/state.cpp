// The assignment and its incremental counters.
#include <cstdint>
#include <initializer_list>

#include "sampler/sampler.h"

int atom[ATOM_LIMIT + 1];
int numtruelit[CLAUSE_LIMIT];
int falseC[CLAUSE_LIMIT];
int wherefalse[CLAUSE_LIMIT];
int numfalse = 0;
int breakcount[ATOM_LIMIT + 1];
int makecount[ATOM_LIMIT + 1];
int truexor[CLAUSE_LIMIT];
int clausestate[CLAUSE_LIMIT];
bool clausestate_fresh = false;

namespace {

inline int var_of(int lit) { return lit < 0 ? -lit : lit; }

inline bool is_true(const int* values, int lit) {
  return lit > 0 ? values[lit] != 0 : values[-lit] == 0;
}

}  // namespace

// Every clause's count, set membership and break count are settled without
// a branch: a random assignment makes each outcome a coin toss. A clause
// that is not the set's next member still writes there, past the members;
// one with no single true literal adds to breakcount[0], which stands for
// no variable. The make counts follow from the set afterwards.
void init() {
  for (int v = 1; v <= numatom; ++v) {
    breakcount[v] = 0;
    makecount[v] = 0;
  }
  for (int v = 1; v <= numatom; ++v) atom[v] = draw_random() & 1;

  const int* values = atom;
  int* brk = breakcount;
  int* const fc = falseC;
  int* const wf = wherefalse;
  int* const ntrue = numtruelit;
  int* const tx = truexor;
  int* const st = clausestate;
  const bool packed = short_only;
  int nfalse = 0;
  for (int j = 0, nc = numclause; j < nc; ++j) {
    const int* c = clause[j];
    const int n = size[j];
    int count = 0;
    int last_true = 0;
    int x = 0;
    for (int k = 0; k < n; ++k) {
      const int lit = c[k];
      const int u = var_of(lit);
      const int t = values[u] ^ (lit < 0);
      count += t;
      x ^= u & -t;
      last_true = t ? u : last_true;
    }
    ntrue[j] = count;
    tx[j] = (tx[j] & REPEATS_FLAG) | x;
    if (packed) st[j] = count << kCountShift | x;
    wf[j] = nfalse;
    fc[nfalse] = j;
    nfalse += count == 0;
    ++brk[last_true & -static_cast<int>(count == 1)];
  }
  numfalse = nfalse;
  clausestate_fresh = packed;
  int* mk = makecount;
  for (int i = 0; i < nfalse; ++i) {
    const int j = fc[i];
    const int* c = clause[j];
    for (int k = 0, n = size[j]; k < n; ++k) ++mk[var_of(c[k])];
  }
}

// The two passes keep every counter exact while visiting only the clauses
// of v. The falling pass runs to its end before the rising pass begins; the
// order of appends and swap-removals in falseC decides which clause the
// next greedy move repairs, so it must not change.
//
// In a clause that holds no variable twice, numtruelit is exact at every
// visit, so "the first true literal" after a drop to one is the only true
// one, and after a rise to two the one that is not v: truexor names it.
// The break count update then needs no branch: a visit that changes no
// break count adds to breakcount[0], which stands for no variable. Clauses
// with a repeated variable take the literal scans, whose results there
// depend on the order of the visits.
//
// The passes only add to the counters and never read them, so the changes
// to v's own counters, made at nearly every visit, are summed in registers
// and written once; in memory they would chain every visit to the last.
// The clauses of up to three literals, nearly all of them in practice,
// find their other variables in the occurrence entry itself.
//
// kMake: keep the make counts. The move loop leaves them out while
// annealing waits for a satisfied assignment: they are read only by an
// annealing move, and with nothing unsatisfied they are all 0.
template <bool kMake>
void flip_variant(int v) {
  int* const values = atom;
  int* const brk = breakcount;
  int* const mk = makecount;
  int* const ntrue = numtruelit;
  int* const tx = truexor;
  int* const fc = falseC;
  int* const wf = wherefalse;
  int nfalse = numfalse;
  int own_break = 0;
  int own_make = 0;

  const int old = values[v];
  values[v] = 1 - old;
  // -v when v was true, without a branch on a coin toss.
  const int rising = (v ^ -old) + old;
  const int falling = -rising;

  // On a formula larger than the caches the visits wait on memory, and a
  // mispredicted branch in the passes throws away the loads already under
  // way; asking for all the counters of both lists first keeps them coming.
  // Below that size the extra pass only costs time.
  if (numclause >= kPrefetchFrom) {
    for (const int lit : {falling, rising}) {
      const Occurrence* occ = fastoccurence[lit + ATOM_LIMIT];
      for (int i = 0, count = numoccurence[lit + ATOM_LIMIT]; i < count; ++i) {
        __builtin_prefetch(ntrue + occ[i].j, 1);
        __builtin_prefetch(tx + occ[i].j, 1);
      }
    }
  }

  {
    const int slot = falling + ATOM_LIMIT;
    const Occurrence* const occ = fastoccurence[slot];
    const int count = numoccurence[slot];
    for (int i = 0; i < count; ++i) {
      const int j = occ[i].j;
      const int a = occ[i].others[0];
      const int t = --ntrue[j];
      const int x = (tx[j] ^= v);
      if (a >= 0) [[likely]] {
        if (t == 0) {
          fc[nfalse] = j;
          wf[j] = nfalse;
          ++nfalse;
          --own_break;
          if (kMake) {
            ++own_make;
            ++mk[a];
            ++mk[occ[i].others[1]];
          }
        } else {
          ++brk[x & -static_cast<int>(t == 1)];
        }
      } else if (t == 0) {
        fc[nfalse] = j;
        wf[j] = nfalse;
        --own_break;
        ++nfalse;
        if (kMake) {
          const int* c = clause[j];
          for (int k = 0, n = size[j]; k < n; ++k) ++mk[var_of(c[k])];
        }
      } else if (x < REPEATS_FLAG) {
        ++brk[x & -static_cast<int>(t == 1)];
      } else if (t == 1) {
        const int* c = clause[j];
        for (int k = 0, n = size[j]; k < n; ++k) {
          if (is_true(values, c[k])) {
            ++brk[var_of(c[k])];
            break;
          }
        }
      }
    }
  }
  {
    const int slot = rising + ATOM_LIMIT;
    const Occurrence* const occ = fastoccurence[slot];
    const int count = numoccurence[slot];
    for (int i = 0; i < count; ++i) {
      const int j = occ[i].j;
      const int a = occ[i].others[0];
      const int t = ++ntrue[j];
      const int x = (tx[j] ^= v);
      if (t == 1) {
        const int p = wf[j];
        const int m = fc[nfalse - 1];
        fc[p] = m;
        wf[m] = p;
        --nfalse;
        ++own_break;
        if (kMake) {
          if (a >= 0) [[likely]] {
            --own_make;
            --mk[a];
            --mk[occ[i].others[1]];
          } else {
            const int* c = clause[j];
            for (int k = 0, n = size[j]; k < n; ++k) --mk[var_of(c[k])];
          }
        }
      } else if (x < REPEATS_FLAG) {
        --brk[(x ^ v) & -static_cast<int>(t == 2)];
      } else if (t == 2) {
        const int* c = clause[j];
        for (int k = 0, n = size[j]; k < n; ++k) {
          const int lit = c[k];
          if (lit != v && lit != -v && is_true(values, lit)) {
            --brk[var_of(lit)];
            break;
          }
        }
      }
    }
  }
  brk[v] += own_break;
  if (kMake) mk[v] += own_make;
  numfalse = nfalse;
}

template void flip_variant<true>(int);
template void flip_variant<false>(int);

void flipatom(int v) {
  if (v == -1) return;
  clausestate_fresh = false;
  flip_variant<true>(v);
}

// The passes of flip_variant for a formula with short_only, with the count
// and the XOR of a clause in one word. Without the general paths the loop
// keeps its state in registers.
//
// Without make counts a visit needs only the clause number, which the
// plain occurrence lists hold in 4 bytes an entry instead of 12: on the
// small formula of moves_small the state of a try then fits the first-level
// cache. Whether a falling visit empties its clause is a coin toss for the
// predictor, so that pass makes the append without a branch: the clause
// was satisfied, so writing its wherefalse and the place after the set
// harms nothing when it stays satisfied (moves_small +6%, moves_large +10%,
// with this pass together with the 4-byte lists). In the rising pass a
// removal without a branch chains every visit to the last through falseC
// and measured slower; instead the clauses that rise to one true literal
// are noted without a branch and removed after the pass, in the same
// order, by a loop that nearly always runs once, for the clause that the
// greedy move repaired (moves_small +4%). Nothing in the pass reads falseC
// or wherefalse, so the removals may wait.
namespace {
int risen_clauses[CLAUSE_LIMIT];
}

template <bool kMake>
void flip_packed(int v) {
  int* const values = atom;
  int* const brk = breakcount;
  int* const mk = makecount;
  int* const st = clausestate;
  int* const fc = falseC;
  int* const wf = wherefalse;
  constexpr int kXorMask = kCountOne - 1;
  // 64-bit, so that indexing with them takes no sign extension.
  std::int64_t nfalse = numfalse;
  int own_break = 0;
  int own_make = 0;
  int* const risen = risen_clauses;
  std::int64_t numrisen = 0;

  // The old value is a coin toss, and as a branch the compiler's choice of
  // the rising literal was guessed wrong every other flip. Both lists are
  // looked up while the value loads, and chosen by mask.
  const int* const ids_pos = occurence[ATOM_LIMIT + v];
  const int* const ids_neg = occurence[ATOM_LIMIT - v];
  const int count_pos = numoccurence[ATOM_LIMIT + v];
  const int count_neg = numoccurence[ATOM_LIMIT - v];
  const int old = values[v];
  values[v] = 1 - old;
  const int sign = -old;
  const int rising = (v ^ sign) - sign;
  const int falling = -rising;
  const auto p_pos = reinterpret_cast<std::uintptr_t>(ids_pos);
  const auto p_neg = reinterpret_cast<std::uintptr_t>(ids_neg);
  const std::uintptr_t wide_sign = static_cast<std::uintptr_t>(static_cast<std::intptr_t>(sign));
  const int* const falling_ids = reinterpret_cast<const int*>(p_neg ^ ((p_neg ^ p_pos) & wide_sign));
  const int* const rising_ids = reinterpret_cast<const int*>(p_pos ^ ((p_neg ^ p_pos) & wide_sign));
  const int falling_count = count_neg ^ ((count_neg ^ count_pos) & sign);
  const int rising_count = count_pos ^ ((count_neg ^ count_pos) & sign);

  if (numclause >= kPrefetchFrom) {
    for (const int lit : {falling, rising}) {
      const Occurrence* occ = fastoccurence[lit + ATOM_LIMIT];
      const int* ids = occurence[lit + ATOM_LIMIT];
      for (int i = 0, count = numoccurence[lit + ATOM_LIMIT]; i < count; ++i)
        __builtin_prefetch(st + (kMake ? occ[i].j : ids[i]), 1);
    }
  }

  {
    const int slot = falling + ATOM_LIMIT;
    const Occurrence* const occ = fastoccurence[slot];
    const int* const ids = falling_ids;
    const int count = kMake ? numoccurence[slot] : falling_count;
    for (int i = 0; i < count; ++i) {
      const int j = kMake ? occ[i].j : ids[i];
      const int w = (st[j] - kCountOne) ^ v;
      st[j] = w;
      const int t = w >> kCountShift;
      if (!kMake) {
        // The count is now 0, 1 or 2: below one it emptied the clause, and
        // its lowest bit tells one true literal left, whose variable is
        // then the word less one count. Tests that take one or two
        // instructions each, as the pass is bound by their number; v's own
        // break count follows from the set's growth after the pass.
        const auto u = static_cast<std::uint32_t>(w);
        const std::uint32_t less_one = u - kCountOne;
        fc[nfalse] = j;
        wf[j] = static_cast<int>(nfalse);
        nfalse += less_one >> 31;
        const auto one_left = static_cast<std::uint32_t>(static_cast<int>(u << (31 - kCountShift)) >> 31);
        ++brk[less_one & one_left];
      } else if (t == 0) {
        fc[nfalse] = j;
        wf[j] = static_cast<int>(nfalse);
        ++nfalse;
        --own_break;
        if (kMake) {
          ++own_make;
          ++mk[occ[i].others[0]];
          ++mk[occ[i].others[1]];
        }
      } else {
        ++brk[w & kXorMask & -static_cast<int>(t == 1)];
      }
    }
  }
  if (!kMake) own_break = numfalse - static_cast<int>(nfalse);
  {
    const int slot = rising + ATOM_LIMIT;
    const Occurrence* const occ = fastoccurence[slot];
    const int* const ids = rising_ids;
    const int count = kMake ? numoccurence[slot] : rising_count;
    for (int i = 0; i < count; ++i) {
      const int j = kMake ? occ[i].j : ids[i];
      const int before = st[j];
      const int w = (before + kCountOne) ^ v;
      st[j] = w;
      const int t = w >> kCountShift;
      if (!kMake) {
        // The count is now 1, 2 or 3. The XOR without v is the one from
        // before the visit; at count 1 it is 0, so only 3 needs the mask.
        const auto u = static_cast<std::uint32_t>(w);
        risen[numrisen] = j;
        numrisen += (u - 2 * kCountOne) >> 31;
        --brk[static_cast<std::uint32_t>(before & kXorMask) &
              static_cast<std::uint32_t>(static_cast<int>(u - 3 * kCountOne) >> 31)];
      } else if (t == 1) {
        const int p = wf[j];
        const int m = fc[nfalse - 1];
        fc[p] = m;
        wf[m] = p;
        --nfalse;
        ++own_break;
        if (kMake) {
          --own_make;
          --mk[occ[i].others[0]];
          --mk[occ[i].others[1]];
        }
      } else {
        --brk[((w & kXorMask) ^ v) & -static_cast<int>(t == 2)];
      }
    }
  }
  for (std::int64_t k = 0; k < numrisen; ++k) {
    const int j = risen[k];
    const int p = wf[j];
    const int m = fc[nfalse - 1];
    fc[p] = m;
    wf[m] = p;
    --nfalse;
  }
  own_break += static_cast<int>(numrisen);
  brk[v] += own_break;
  if (kMake) mk[v] += own_make;
  numfalse = static_cast<int>(nfalse);
}

// Accepted annealing moves once a try has satisfied the formula are
// mostly flips of this kind. No visit can empty its clause (that would
// make v's break count above 0) or find one empty, so the set is left
// alone and only the clause words and the break counts change.
void flip_quiet(int v) {
  int* const values = atom;
  int* const brk = breakcount;
  int* const st = clausestate;
  constexpr int kXorMask = kCountOne - 1;

  const int* const ids_pos = occurence[ATOM_LIMIT + v];
  const int* const ids_neg = occurence[ATOM_LIMIT - v];
  const int count_pos = numoccurence[ATOM_LIMIT + v];
  const int count_neg = numoccurence[ATOM_LIMIT - v];
  const int old = values[v];
  values[v] = 1 - old;
  const int sign = -old;
  const auto p_pos = reinterpret_cast<std::uintptr_t>(ids_pos);
  const auto p_neg = reinterpret_cast<std::uintptr_t>(ids_neg);
  const std::uintptr_t wide_sign = static_cast<std::uintptr_t>(static_cast<std::intptr_t>(sign));
  const int* const falling_ids = reinterpret_cast<const int*>(p_neg ^ ((p_neg ^ p_pos) & wide_sign));
  const int* const rising_ids = reinterpret_cast<const int*>(p_pos ^ ((p_neg ^ p_pos) & wide_sign));
  const int falling_count = count_neg ^ ((count_neg ^ count_pos) & sign);
  const int rising_count = count_pos ^ ((count_neg ^ count_pos) & sign);

  if (numclause >= kPrefetchFrom) {
    for (int i = 0; i < falling_count; ++i) __builtin_prefetch(st + falling_ids[i], 1);
    for (int i = 0; i < rising_count; ++i) __builtin_prefetch(st + rising_ids[i], 1);
  }
  for (int i = 0; i < falling_count; ++i) {
    const int j = falling_ids[i];
    const int w = (st[j] - kCountOne) ^ v;
    st[j] = w;
    // The count is now 1 or 2, so its lowest bit tells one true literal,
    // whose variable is the word less one count.
    const auto u = static_cast<std::uint32_t>(w);
    ++brk[(u - kCountOne) & static_cast<std::uint32_t>(static_cast<int>(u << (31 - kCountShift)) >> 31)];
  }
  for (int i = 0; i < rising_count; ++i) {
    const int j = rising_ids[i];
    const int before = st[j];
    const int w = (before + kCountOne) ^ v;
    st[j] = w;
    // 2 or 3, and an even count is 2; the XOR without v is the one before.
    --brk[static_cast<std::uint32_t>(before & kXorMask) &
          ~static_cast<std::uint32_t>(static_cast<int>(static_cast<std::uint32_t>(w) << (31 - kCountShift)) >> 31)];
  }
}

template void flip_packed<true>(int);
template void flip_packed<false>(int);

void pack_clausestate() {
  for (int j = 0, nc = numclause; j < nc; ++j)
    clausestate[j] = numtruelit[j] << kCountShift | truexor[j];
  clausestate_fresh = true;
}

void unpack_clausestate() {
  for (int j = 0, nc = numclause; j < nc; ++j) {
    numtruelit[j] = clausestate[j] >> kCountShift;
    truexor[j] = clausestate[j] & (kCountOne - 1);
  }
}

void rebuild_makecounts() {
  int* const mk = makecount;
  for (int v = 1; v <= numatom; ++v) mk[v] = 0;
  for (int i = 0; i < numfalse; ++i) {
    const int j = falseC[i];
    const int* c = clause[j];
    for (int k = 0, n = size[j]; k < n; ++k) ++mk[var_of(c[k])];
  }
}
