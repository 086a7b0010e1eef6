// The clause store: clause literals and occurrence lists packed into large
// heap blocks.
#include <cstdio>
#include <cstdlib>

#include "sampler/sampler.h"

int size[CLAUSE_LIMIT];
int* clause[CLAUSE_LIMIT];
int numoccurence[LIT_SLOTS];
int* occurence[LIT_SLOTS];
int* storerec[MAXSTORE];
int storerecnum = 0;
char inputCNFFile[500];
Occurrence* fastoccurence[LIT_SLOTS];
bool short_only = true;
ShortClause shortclause[CLAUSE_LIMIT];

namespace {

Occurrence* fast_block = nullptr;  // all lists of fastoccurence, for freethings

int* position = nullptr;  // next free integer of the current block
long long remaining = 0;  // integers left in the current block

// Takes a block of at least STORE_BLOCK integers. A bigger one is taken
// only for an occurrence list that would not fit any ordinary block (a
// literal repeated inside very many clauses), so that a list is never
// split and never overruns its block.
void take_block(long long integers) {
  if (integers < STORE_BLOCK) integers = STORE_BLOCK;
  int* block = static_cast<int*>(std::malloc(static_cast<std::size_t>(integers) * sizeof(int)));
  storerec[storerecnum++] = block;
  if (storerecnum == MAXSTORE) fatal(stdout, MSG_MAXSTORE, 1);
  if (block == nullptr) fatal(stdout, MSG_NO_MEMORY, 1);
  position = block;
  remaining = integers;
}

// Built after the lists themselves, in the same order.
void build_fast_lists() {
  long long total = 0;
  for (int i = 0; i < LIT_SLOTS; ++i) total += numoccurence[i];
  fast_block = static_cast<Occurrence*>(
      std::malloc(static_cast<std::size_t>(total > 0 ? total : 1) * sizeof(Occurrence)));
  if (fast_block == nullptr) fatal(stdout, MSG_NO_MEMORY, 1);
  Occurrence* next = fast_block;
  short_only = true;
  for (int i = 0; i < LIT_SLOTS; ++i) {
    fastoccurence[i] = next;
    const int own = i - ATOM_LIMIT < 0 ? ATOM_LIMIT - i : i - ATOM_LIMIT;
    for (int e = 0, n = numoccurence[i]; e < n; ++e, ++next) {
      const int j = occurence[i][e];
      next->j = j;
      next->others[0] = 0;
      next->others[1] = 0;
      if (size[j] > 3 || (truexor[j] & REPEATS_FLAG)) {
        next->others[0] = -1;
        short_only = false;
        continue;
      }
      // Without repeats the variable of this list stands at one position.
      int k = 0;
      for (int p = 0; p < size[j]; ++p) {
        const int u = clause[j][p] < 0 ? -clause[j][p] : clause[j][p];
        if (u != own) next->others[k++] = u;
      }
    }
  }
}

}  // namespace

void initprob() {
  InStream in;
  if (!in.open(inputCNFFile)) bad_open();
  in.skip_comments();
  if (!in.read_header(numatom, numclause)) bad_input();
  if (numatom > ATOM_LIMIT) fatal(stderr, MSG_TOO_MANY_ATOMS, -1);
  if (numclause > CLAUSE_LIMIT) fatal(stderr, MSG_TOO_MANY_CLAUSES, -1);
  // The working formula's header is always written by this program; a
  // negative count can only come from a damaged file.
  if (numatom < 0 || numclause < 0) bad_input();

  storerecnum = 0;
  for (int i = 0; i < LIT_SLOTS; ++i) numoccurence[i] = 0;
  position = nullptr;
  remaining = 0;

  // stamp[v] is 1 + the last clause that held v, to spot repeated variables.
  static int stamp[ATOM_LIMIT + 1];
  for (int v = 0; v <= numatom; ++v) stamp[v] = 0;
  const int limit = numatom;
  for (int j = 0; j < numclause; ++j) {
    if (remaining < CLAUSE_WIDTH_LIMIT) take_block(STORE_BLOCK);
    int* start = position;
    int n = 0;
    int lit;
    for (;;) {
      if (!in.read_int(lit)) bad_input();
      if (lit == 0) break;
      if (n == CLAUSE_WIDTH_LIMIT) fatal(stdout, MSG_CLAUSE_TOO_LONG, -1);
      // A literal of an undeclared variable would index past the arrays.
      if (lit > limit || lit < -limit) bad_input();
      start[n++] = lit;
      ++numoccurence[lit + ATOM_LIMIT];
    }
    clause[j] = start;
    size[j] = n;
    unsigned char repeated = 0;
    for (int k = 0; k < n; ++k) {
      const int v = start[k] < 0 ? -start[k] : start[k];
      repeated |= stamp[v] == j + 1;
      stamp[v] = j + 1;
    }
    truexor[j] = repeated ? REPEATS_FLAG : 0;
    ShortClause& sc = shortclause[j];
    sc.size = n;
    for (int k = 0; k < 3; ++k) sc.var[k] = k < n ? (start[k] < 0 ? -start[k] : start[k]) : 0;
    position += n;
    remaining -= n;
  }
  if (numclause > 0 && size[0] == 0) fatal(stderr, MSG_BAD_FORMAT, -1);

  for (int i = 0; i < LIT_SLOTS; ++i) {
    int n = numoccurence[i];
    if (n > remaining) {
      take_block(n);
      std::fputs(MSG_ALLOCATING, stderr);
    }
    occurence[i] = position;
    position += n;
    remaining -= n;
    numoccurence[i] = 0;
  }

  for (int j = 0; j < numclause; ++j) {
    const int* c = clause[j];
    for (int k = 0, n = size[j]; k < n; ++k) {
      int slot = c[k] + ATOM_LIMIT;
      occurence[slot][numoccurence[slot]++] = j;
    }
  }
  build_fast_lists();
  in.close();
}

void freethings() {
  for (int i = 0; i < storerecnum; ++i) std::free(storerec[i]);
  std::free(fast_block);
  fast_block = nullptr;
}
