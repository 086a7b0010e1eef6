// Move selection: greedy repair with noise, and annealing moves.
#include <cmath>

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

}  // namespace

int pickbest() {
  const int j = falseC[draw_random() % numfalse];
  const int* c = clause[j];
  const int n = size[j];
  // An empty clause other than clause 0 stays unsatisfied for ever and
  // has no variable to offer.
  if (n == 0) return -1;

  int ties[CLAUSE_WIDTH_LIMIT];
  int numties = 0;
  int best = 100000000;
  const int* brk = breakcount;
  for (int k = 0; k < n; ++k) {
    const int lit = c[k];
    const int u = lit < 0 ? -lit : lit;
    const int b = brk[u];
    if (b > best) continue;
    if (b < best) numties = 0;
    best = b;
    ties[numties++] = u;
  }
  if (best > 0 && draw_random() % denominator < numerator) {
    const int lit = c[draw_random() % n];
    return lit < 0 ? -lit : lit;
  }
  if (numties == 1) return ties[0];
  return ties[draw_random() % numties];
}

int picksa() {
  const int s = draw_random() % 100;
  if (s >= sa_ratio) return numfalse > 0 ? pickbest() : -1;
  if (numfalse > 0 && latesa != 0) return pickbest();

  // A formula without variables has nothing to propose.
  if (numatom < 1) return -1;
  const int v = 1 + draw_random() % numatom;
  const int d = makecount[v] - breakcount[v];
  if (d >= 0) return v;
  const double r = draw_random();
  if (!table_ready || table_temperature != temperature) prepare_table();
  const double a = d >= -kTableSpan ? acceptance[-d] : acceptance_of(d);
  return a >= r ? v : -1;
}
