#include "counters/cachet/projection.h"

#include <cadical.hpp>
#include <chrono>

namespace cachet {

namespace {

// A test that needs more conflicts than this says "not defined", which is
// always safe: the variable just stays hidden.
constexpr int kConflictsPerTest = 2000;

}  // namespace

// The rule. Let S be the shown variables and h a hidden one such that
//   F(X) and F(X') and (s = s' for every s in S) and h and not h'
// is unsatisfiable (X' a renamed copy of the variables). Then any two
// models of F that agree on S agree on h: h is a function of S on the
// models of F. So each assignment of S that extends to a model extends to
// a model with exactly one value of h, and the projections of the models
// onto S and onto S + {h} are in one-to-one correspondence, each keeping
// the values of S. The projected count is the number of these
// projections, the same for both sets; the weighted one sums the product
// of the weights of S's literals and of h's literal, and h, hidden, weighs
// 1 either way (the reader refuses a weight on a hidden variable), so each
// term is the same too. A variable found defined joins S for the tests
// that follow: by induction every variable of S is then a function of the
// shown variables of the input, and the argument holds with S as it grew.
int show_defined(const Cnf& cnf, std::vector<char>& shown, double seconds) {
  const int n = cnf.vars;
  int hidden = 0;
  for (int v = 1; v <= n; ++v) hidden += !shown[static_cast<std::size_t>(v)];
  if (hidden == 0 || cnf.has_empty_clause) return 0;
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
  CaDiCaL::Solver solver;
  solver.set("quiet", 1);
  // Variables v and v + n are the two copies; 2n + v says they are equal.
  for (int copy = 0; copy < 2; ++copy) {
    const int shift = copy * n;
    for (std::size_t i = 0; i < cnf.lits.size(); ++i) {
      const int lit = cnf.lits[i];
      solver.add(lit == 0 ? 0 : (lit > 0 ? lit + shift : lit - shift));
    }
  }
  for (int v = 1; v <= n; ++v) {
    const int e = 2 * n + v;
    solver.add(-e);
    solver.add(-v);
    solver.add(v + n);
    solver.add(0);
    solver.add(-e);
    solver.add(v);
    solver.add(-(v + n));
    solver.add(0);
  }
  int added = 0;
  // Passes until one finds nothing: a variable may be defined only through
  // one found later in the pass before.
  for (bool found = true; found;) {
    found = false;
    for (int h = 1; h <= n; ++h) {
      if (shown[static_cast<std::size_t>(h)]) continue;
      if (std::chrono::steady_clock::now() >= until) return added;
      for (int v = 1; v <= n; ++v)
        if (shown[static_cast<std::size_t>(v)]) solver.assume(2 * n + v);
      solver.assume(h);
      solver.assume(-(h + n));
      solver.limit("conflicts", kConflictsPerTest);
      if (solver.solve() == 20) {
        shown[static_cast<std::size_t>(h)] = 1;
        ++added;
        found = true;
      }
    }
  }
  return added;
}

}  // namespace cachet
