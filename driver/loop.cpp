// The iteration loop: one step per variable of the input formula.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "exact/exact.h"
#include "formula/formula.h"
#include "options/options.h"
#include "sampler/sampler.h"

// Walks the formula one variable at a time and multiplies currentcount by the factor of each step.
// A waiting unit literal goes first; otherwise the exact counter may finish the run, and failing
// that the variable is either doubled as irrelevant or sampled and branched on. What the assertion
// returns steers the next iteration through unit_flag and unitlit.
int iteration = 1;
int unit_flag = 0;
int unitlit = 0;

namespace {

// The literal is forced, so the factor is 1 and currentcount stays untouched.
int unit_step(int k) {
  const int L = unitlit;
  std::printf("unit propagating %i, (%i in original formula)\n", L,
              L > 0 ? origin[L] : -origin[-L]);
  const int result = assert_literal(L, k);
  std::printf("multiplier: 1.0\n");
  if (verify_flag) ++numunitprop;
  return result;
}

int irrelevant_step(int v, int k) {
  std::printf("variable %i irrelevant, (%i in original formula)\n", v, origin[v]);
  std::printf("asserting literal %i, (%i in original formula)\n", v, origin[v]);
  std::printf("multiplier: 2.0\n");
  const int result = assert_literal(v, k);
  currentcount = WideDouble::of(2.0).times(currentcount);
  if (verify_flag) exactproduct = WideDouble::of(2.0).times(exactproduct);
  return result;
}

int sampling_step(int k) {
  std::memset(pos_array + 1, 0, sizeof(int) * static_cast<std::size_t>(numatom2));
  std::memset(neg_array + 1, 0, sizeof(int) * static_cast<std::size_t>(numatom2));
  sample(currentfilestr);
  // With inclnonsoln set, failed tries are tallied too, so branching can go on without a success.
  if (!inclnonsoln && numsuccesstry == 0) {
    std::printf("No solution found. Consider increasing cutoff value\n");
    std::exit(1);
  }
  return branching_step(k);
}

}  // namespace

void iteration_loop() {
  // A 64-bit k keeps the last increment from overflowing when numatom2 is INT_MAX.
  for (long long k = 1; k <= numatom2; ++k) {
    iteration = static_cast<int>(k);
    std::printf("iteration %i\n", iteration);
    std::printf("current formula has %i variables and %i clauses\n",
                static_cast<int>(numatom2 - k + 1), numclause2);

    int result = 0;
    bool sampled = false;
    // Without unit propagation the numbering never changes, so iteration k
    // works on variable k; with it, variable 1 is always the next one left.
    const int v = unitpropagation ? 1 : iteration;
    if (unitpropagation && unit_flag) {
      result = unit_step(iteration);
    } else {
      // run_driver turns a setting s <= 0 into numatom2 + s + 1: with 100 variables, -19 gives 82,
      // which leaves 19 variables to count. After a failure, later iterations without a unit
      // literal try again.
      if (unitpropagation && iteration >= exact_count_nvar) {
        std::printf("invoking exact count\n");
        WideDouble x = exact_count_formula();
        if (x.is_count()) {
          currentcount = x.times(currentcount);
          exactproduct = exactproduct.times(x);
          return;
        }
      }
      if (findlit(v)) {
        result = sampling_step(iteration);
        sampled = true;
      } else {
        result = irrelevant_step(v, iteration);
      }
    }

    if (verify_flag) exactproduct.print("exact product so far: ", "\n");
    currentcount.print("product so far: ", "\n");
    std::printf("__________________________________________________\n");
    if (sampled) std::fflush(stdout);
    // Must come before the test below, which takes any nonzero result for a unit literal.
    if (result == CONTRADICTION) {
      std::printf("contradiction found\n");
      std::exit(1);
    }
    if (result != 0) {
      unit_flag = 1;
      unitlit = result;
    } else {
      unit_flag = 0;
    }
  }
}
