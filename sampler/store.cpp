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

namespace {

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
  in.close();
}

void freethings() {
  for (int i = 0; i < storerecnum; ++i) std::free(storerec[i]);
}
