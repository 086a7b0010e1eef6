// The branching rule: from the tallies of a sampling run to one asserted
// literal and the factor of the step.
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "driver/driver.h"
#include "exact/exact.h"
#include "formula/formula.h"
#include "options/options.h"
#include "sampler/sampler.h"

namespace {

// The tests below are written for 32-bit signed arithmetic, where a product
// may wrap; unsigned arithmetic makes that wrap defined in C++.
std::int32_t mul32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}
std::int32_t add32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

int imbalance_of(int j) {
  int d = pos_array[j] - neg_array[j];
  return d < 0 ? -d : d;
}

// Exact factor (a + b) / a of verify mode. Plain doubles divide as doubles;
// counts beyond the double range are brought to a common exponent first.
WideDouble sum_over(const WideDouble& a, const WideDouble& b) {
  if (a.is_plain() && b.is_plain()) return WideDouble::of((a.m + b.m) / a.m);
  int ea, eb;
  double ma = std::frexp(a.m, &ea), mb = std::frexp(b.m, &eb);
  std::int64_t xa = a.e + ea, xb = b.e + eb;
  std::int64_t top = xa > xb ? xa : xb;
  auto scaled = [top](double m, std::int64_t x) {
    std::int64_t shift = x - top;
    return shift < -2000 ? 0.0 : std::ldexp(m, static_cast<int>(shift));
  };
  // (a + b) / a = ratio * 2^(top - xa).
  WideDouble r = WideDouble::of((scaled(ma, xa) + scaled(mb, xb)) / ma);
  return top == xa ? r : r.times(WideDouble{1.0, top - xa});
}

}  // namespace

int fpickuneven(int count) {
  int best = -1, choice = 1;
  for (int j = 1; j <= count; ++j) {
    int d = imbalance_of(j);
    if (d > best) {
      best = d;
      choice = j;
    }
  }
  return choice;
}

int fpickeven(int count) {
  std::int64_t best = static_cast<std::int64_t>(numsuccesstry) + 1;
  int choice = 0;
  for (int j = 1; j <= count; ++j) {
    int d = imbalance_of(j);
    if (d < best) {
      best = d;
      choice = j;
    }
  }
  // Only tallies that also count failed tries can leave every imbalance
  // above the number of successes; branch on the most uneven one then.
  return choice != 0 ? choice : fpickuneven(count);
}

int fpickrand(int count) {
  for (int draw = 0; draw < 11; ++draw) {
    int j = static_cast<int>(draw_random() % count) + 1;
    int p = pos_array[j], n = neg_array[j];
    int larger = p > n ? p : n;
    if (mul32(larger, 100) >= mul32(add32(p, n), add32(imbalance, 50))) return j;
  }
  return fpickuneven(count);
}

int assert_literal(int literal, int k) {
  if (unitpropagation) return updatefile(literal, k);
  updatefile_nu(literal);
  return 0;
}

int branching_step(int k) {
  const int n = numatom2 - k + 1;
  int v;
  if (!unitpropagation)
    v = k;
  else if (pickuneven)
    v = fpickuneven(n);
  else if (pickeven)
    v = fpickeven(n);
  else if (pickrand)
    v = fpickrand(n);
  else
    v = 1;
  assert(v >= 1 && v <= (unitpropagation ? n : numatom2));

  std::printf("sampling on variable %i, (%i in original formula)\n", v, origin[v]);
  const int P = pos_array[v], N = neg_array[v];
  WideDouble pos_exact, neg_exact;
  if (verify_flag) {
    pos_exact = countexact(v, exact_time_limit);
    neg_exact = countexact(-v, exact_time_limit);
    if (!pos_exact.is_count() || !neg_exact.is_count()) {
      pos_exact = WideDouble::of(P);
      neg_exact = WideDouble::of(N);
    }
  }
  std::printf("number of successful tries: %i\n", numsuccesstry);
  std::printf("positive appearence: %i   negative appearence: %i\n", P, N);

  bool positive;
  if (P != N)
    positive = P > N;
  else
    positive = (draw_random() & 1) != 0;
  const int L = positive ? v : -v;
  const int A = positive ? P : N;
  const int T = add32(P, N);

  WideDouble exactmultiplier;
  if (verify_flag)
    exactmultiplier = positive ? sum_over(pos_exact, neg_exact) : sum_over(neg_exact, pos_exact);

  const int Q = mul32(T, add32(dont_care_fract, 50)) / 100;
  double multiplier;
  if (A > Q) {
    // Tallies are never negative, so A = 0 means T = 0 and Q = 0.
    assert(A > 0);
    multiplier = static_cast<double>(T) / static_cast<double>(A);
  } else {
    multiplier = 2.0;
    std::printf("don't care variable\n");
  }
  std::printf("asserting literal %i, (%i in original formula)\n", L,
              positive ? origin[v] : -origin[v]);
  const int result = assert_literal(L, k);
  if (verify_flag) exactmultiplier.print("exact multiplier: ", "\n");
  std::printf("multiplier: %f\n", multiplier);
  currentcount = WideDouble::of(multiplier).times(currentcount);
  if (verify_flag) {
    exactproduct = exactproduct.times(exactmultiplier);
    // A wide factor lies beyond the double range and so above 2.
    double f = exactmultiplier.to_double();
    if (f > 2)
      ++numincorrect;
    else if (f == 1)
      ++numdetermined;
    else
      ++numcorrect;
  }
  return result;
}
