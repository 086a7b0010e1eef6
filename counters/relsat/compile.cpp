// Clause compilation under BuDDy and the exact path count.
#include <bdd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
// The raw C interface throughout: node numbers, explicit reference counts.
#undef bdd_init
#undef bdd_ithvar
#undef bdd_nithvar

#include "counters/relsat/relsat.h"

namespace {

// bdd.h's C++ part turns bddtrue and bddfalse into wrapper objects.
constexpr BDD kFalse = 0;
constexpr BDD kTrue = 1;

int reorder_count = 0;

// BuDDy prints on every collection by default; the report must stay clean.
void quiet_gbc(int, bddGbcStat*) {}
void quiet_resize(int, int) {}
void count_reorder(int prestate) {
  if (!prestate) ++reorder_count;
}

// Node-table exhaustion (or any other library error) cannot be recovered
// from in the middle of an apply; the run ends without a count.
void library_error(int code) {
  if (code == BDD_NODENUM) {
    fail_report("relsat: BDD node table limit reached, no count", RELSAT_NO_MEMORY);
  }
  // The system refused BuDDy a table (under an address-space limit, say).
  if (code == BDD_MEMORY) out_of_memory();
  static char text[160];
  const char* what = bdd_errstring(code);
  std::snprintf(text, sizeof text, "relsat: BDD library error: %s", what ? what : "unknown");
  fail_report(text, RELSAT_NO_MEMORY);
}

// The variable placed at level k by the static order is BuDDy variable k;
// reordering later moves it to another level.
BDD clause_bdd(const Cnf& cnf, int c, const std::vector<int>& level, std::vector<int>& scratch) {
  scratch.clear();
  for (int i = cnf.starts[c]; cnf.lits[i]; ++i) {
    int lit = cnf.lits[i];
    int l = level[std::abs(lit)];
    scratch.push_back(lit > 0 ? l + 1 : -(l + 1));
  }
  // Bottom level first, so that every bdd_or only adds one node on top.
  std::sort(scratch.begin(), scratch.end(), [](int a, int b) {
    return bdd_var2level(std::abs(a) - 1) > bdd_var2level(std::abs(b) - 1);
  });
  BDD r = bdd_addref(kFalse);
  for (int x : scratch) {
    BDD v = x > 0 ? bdd_ithvar(x - 1) : bdd_nithvar(-x - 1);
    BDD t = bdd_addref(bdd_or(v, r));
    bdd_delref(r);
    r = t;
  }
  return r;
}

// Number of models of `root` over all `nvars` levels. A node on level l
// stands for the assignments of levels l..nvars-1; an edge that skips
// levels multiplies by 2 per skipped level. Iterative, so that deep BDDs
// do not exhaust the stack.
mpz_class path_count(BDD root, int nvars) {
  if (root == kFalse) return 0;
  auto level_of = [nvars](BDD n) { return n < 2 ? nvars : bdd_var2level(bdd_var(n)); };
  mpz_class result;
  if (root == kTrue) {
    mpz_ui_pow_ui(result.get_mpz_t(), 2, static_cast<unsigned long>(nvars));
    return result;
  }
  std::vector<int> slot(static_cast<std::size_t>(bdd_getallocnum()), -1);
  std::vector<mpz_class> value;
  value.emplace_back(0);  // slot 0: the false terminal
  value.emplace_back(1);  // slot 1: the true terminal
  slot[kFalse] = 0;
  slot[kTrue] = 1;
  std::vector<BDD> stack{root};
  mpz_class part;
  while (!stack.empty()) {
    BDD n = stack.back();
    if (slot[n] >= 0) {
      stack.pop_back();
      continue;
    }
    BDD lo = bdd_low(n), hi = bdd_high(n);
    if (slot[lo] < 0 || slot[hi] < 0) {
      if (slot[lo] < 0) stack.push_back(lo);
      if (slot[hi] < 0) stack.push_back(hi);
      continue;
    }
    stack.pop_back();
    const int l = level_of(n);
    mpz_class sum;
    mpz_mul_2exp(sum.get_mpz_t(), value[slot[lo]].get_mpz_t(),
                 static_cast<mp_bitcnt_t>(level_of(lo) - l - 1));
    mpz_mul_2exp(part.get_mpz_t(), value[slot[hi]].get_mpz_t(),
                 static_cast<mp_bitcnt_t>(level_of(hi) - l - 1));
    sum += part;
    slot[n] = static_cast<int>(value.size());
    value.push_back(std::move(sum));
  }
  mpz_mul_2exp(result.get_mpz_t(), value[slot[root]].get_mpz_t(),
               static_cast<mp_bitcnt_t>(level_of(root)));
  return result;
}

}  // namespace

CountResult count_models(const Cnf& cnf, const std::vector<int>& order, int max_nodes) {
  const int n = cnf.used_vars;
  const int m = static_cast<int>(cnf.starts.size());
  std::vector<int> level(static_cast<std::size_t>(n) + 1, 0);
  for (int k = 0; k < n; ++k) level[order[k]] = k;

  // BuDDy rounds the initial table up to a prime; half the bound leaves
  // room for that.
  const int initial = std::min(max_nodes / 2, 1 << 20);
  // bdd_init puts BuDDy's own handlers back, so the hook follows it; a
  // table it could not allocate is told by its result alone, and the next
  // call would walk the missing table.
  if (bdd_init(initial, 1 << 16) < 0) out_of_memory();
  bdd_error_hook(library_error);
  bdd_gbc_hook(quiet_gbc);
  bdd_resize_hook(quiet_resize);
  bdd_reorder_hook(count_reorder);
  bdd_setmaxnodenum(max_nodes);
  bdd_setmaxincrease(1 << 22);
  // Caches grow with the node table; six of them, so keep the ratio low.
  bdd_setcacheratio(16);
  bdd_setvarnum(n);
  // BuDDy reorders only variables that belong to a block; each its own.
  bdd_varblockall();
  bdd_reorder_verbose(0);
  // Sifting, tried first, spent more than the whole time limit in a single
  // reordering on the planning and circuit formulas; pairwise window
  // permutation is cheap enough to run whenever BuDDy asks for it.
  bdd_autoreorder(BDD_REORDER_WIN2ITE);

  // Conjoin from the bottom of the order upward: clauses whose topmost
  // variable lies deepest come first, so the growing conjunction only
  // ever gains levels above the ones it already constrains. Clauses with
  // the same topmost variable are conjoined among themselves first: every
  // conjunction with the accumulated BDD walks much of it, and bucketing
  // cut those walks from one per clause to one per level (flat75-1: 8.5 s
  // down to 2.5 s).
  std::vector<std::pair<int, int>> keyed(static_cast<std::size_t>(m));
  for (int c = 0; c < m; ++c) {
    int top = n, bottom = -1;
    for (int i = cnf.starts[c]; cnf.lits[i]; ++i) {
      top = std::min(top, level[std::abs(cnf.lits[i])]);
      bottom = std::max(bottom, level[std::abs(cnf.lits[i])]);
    }
    keyed[c] = {-top, -bottom};
  }
  std::vector<int> sequence(static_cast<std::size_t>(m));
  for (int c = 0; c < m; ++c) sequence[c] = c;
  std::stable_sort(sequence.begin(), sequence.end(),
                   [&](int a, int b) { return keyed[a] < keyed[b]; });

  std::vector<int> scratch;
  BDD acc = bdd_addref(kTrue);
  for (std::size_t i = 0; i < sequence.size() && acc != kFalse;) {
    BDD part = bdd_addref(kTrue);
    std::size_t j = i;
    do {
      BDD cl = clause_bdd(cnf, sequence[j], level, scratch);
      BDD t = bdd_addref(bdd_and(part, cl));
      bdd_delref(part);
      bdd_delref(cl);
      part = t;
      ++j;
    } while (j < sequence.size() && keyed[sequence[j]].first == keyed[sequence[i]].first &&
             part != kFalse);
    BDD t = bdd_addref(bdd_and(acc, part));
    bdd_delref(acc);
    bdd_delref(part);
    acc = t;
    i = j;
  }
  bdd_disable_reorder();

  CountResult r;
  r.models = path_count(acc, n);
  r.bdd_nodes = acc < 2 ? 0 : bdd_nodecount(acc);
  r.reorderings = reorder_count;
  r.table_nodes = bdd_getallocnum();
  bdd_delref(acc);
  bdd_done();
  return r;
}
