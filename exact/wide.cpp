// The wide count type: a double that does not overflow.
//
// Model counts of real formulas pass 2^1024 easily, and the running estimate
// is a product of hundreds of factors. As long as a value fits a double it
// is kept and multiplied as a plain double, so every figure that double
// arithmetic gets right is printed unchanged; only beyond the range does the
// exponent move into a separate int64.
#include "exact/wide.h"

#include <gmp.h>

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Binary exponents above this are not printed in full: 2^26 bits are about
// twenty million decimal digits, far beyond any product of ATOM_LIMIT factors
// that a run can form.
constexpr std::int64_t kPrintableExponent = std::int64_t{1} << 26;

// Decimal exponents are clamped here before GMP sees them, so that a token
// like 1e999999999999999999 costs nothing; the value is wide either way.
constexpr std::int64_t kDecimalExponentClamp = 1000000000000000LL;

std::int64_t add_saturated(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return a > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// m * 2^e with m in [0.5, 1) (or 0, inf, NaN) as the normal form: plain when
// a double holds it.
WideDouble make(double m, std::int64_t e) {
  if (m == 0.0 || !std::isfinite(m)) return WideDouble::of(m);
  if (e <= 1024) return WideDouble::of(std::ldexp(m, static_cast<int>(e < -2200 ? -2200 : e)));
  // Only a value beyond the double range takes the wide form, and then its
  // printing and to_double() rely on the normal fraction.
  assert(std::fabs(m) >= 0.5 && std::fabs(m) < 1.0);
  return WideDouble{m, e};
}

}  // namespace

WideDouble WideDouble::times(const WideDouble& other) const {
  if (is_plain() && other.is_plain()) {
    const double p = m * other.m;
    if (std::isfinite(p) || !std::isfinite(m) || !std::isfinite(other.m)) return of(p);
  }
  if (m == 0.0 || other.m == 0.0 || !std::isfinite(m) || !std::isfinite(other.m)) {
    return of(m * other.m);
  }
  // Fractions in [0.5, 1) are normal doubles, so their product rounds to the
  // same 53 bits as the product of the full values would.
  int ea, eb, ep;
  const double fa = std::frexp(m, &ea);
  const double fb = std::frexp(other.m, &eb);
  const double fp = std::frexp(fa * fb, &ep);
  std::int64_t exponent = add_saturated(e, ea);
  exponent = add_saturated(exponent, other.e);
  exponent = add_saturated(exponent, eb);
  exponent = add_saturated(exponent, ep);
  return make(fp, exponent);
}

double WideDouble::to_double() const {
  if (is_plain()) return m;
  return std::ldexp(m, 2000);
}

std::string WideDouble::to_string() const {
  if (is_plain() || e > kPrintableExponent) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%f", to_double());
    return buf;
  }
  // A wide value is an integer (e > 53): its 53 mantissa bits, shifted.
  const long long mantissa = static_cast<long long>(std::ldexp(m, 53));
  mpz_t z;
  mpz_init_set_si(z, mantissa);
  mpz_mul_2exp(z, z, static_cast<mp_bitcnt_t>(e - 53));
  std::string text(mpz_sizeinbase(z, 10) + 2, '\0');
  mpz_get_str(text.data(), 10, z);
  text.resize(std::strlen(text.c_str()));
  mpz_clear(z);
  text += ".000000";
  return text;
}

void WideDouble::print(const char* before, const char* after) const {
  std::fputs(before, stdout);
  std::fputs(to_string().c_str(), stdout);
  std::fputs(after, stdout);
}

namespace {

// The value of a decimal beyond the double range, rounded to 53 bits.
WideDouble wide_from_decimal(bool negative, const std::string& digits, std::int64_t exp10) {
  if (exp10 > kDecimalExponentClamp) exp10 = kDecimalExponentClamp;
  if (exp10 < -kDecimalExponentClamp) exp10 = -kDecimalExponentClamp;
  std::string text = digits + "e" + std::to_string(exp10);

  // 192 bits leave the decimal conversion's own error far below the bit
  // that decides the rounding to 53.
  mpf_t x, t;
  mpf_init2(x, 192);
  mpf_init2(t, 192);
  mpf_set_str(x, text.c_str(), 10);
  long exponent;
  mpf_get_d_2exp(&exponent, x);  // x = f * 2^exponent, f in [0.5, 1)
  if (exponent >= 0) {
    mpf_div_2exp(t, x, static_cast<mp_bitcnt_t>(exponent));
  } else {
    mpf_mul_2exp(t, x, static_cast<mp_bitcnt_t>(-exponent));
  }
  mpf_mul_2exp(t, t, 53);  // t in [2^52, 2^53)
  mpf_t whole;
  mpf_init2(whole, 192);
  mpf_floor(whole, t);
  mpf_sub(t, t, whole);           // the fraction below the last kept bit
  double top = mpf_get_d(whole);  // exact: an integer below 2^53
  const int cmp = mpf_cmp_d(t, 0.5);
  if (cmp > 0 || (cmp == 0 && std::fmod(top, 2.0) != 0.0)) top += 1.0;
  mpf_clear(whole);
  mpf_clear(t);
  mpf_clear(x);
  const double f = std::ldexp(top, -53);  // in [0.5, 1]; 1 renormalizes below
  int extra;
  const double fm = std::frexp(negative ? -f : f, &extra);
  return make(fm, add_saturated(exponent, extra));
}

}  // namespace

WideDouble parse_count(const char* token) {
  // Ordinary decimal notation only, as the reports write counts: sign,
  // digits, decimal point, exponent; the scan stops at the first character
  // that does not fit.
  const char* p = token;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  std::string digits;
  std::int64_t exp10 = 0;
  bool any = false;
  while (*p >= '0' && *p <= '9') {
    any = true;
    if (!digits.empty() || *p != '0') digits += *p;  // leading zeros carry no value
    ++p;
  }
  if (*p == '.') {
    const char* q = p + 1;
    bool frac = false;
    while (*q >= '0' && *q <= '9') {
      frac = true;
      if (!digits.empty() || *q != '0') digits += *q;
      exp10 = add_saturated(exp10, -1);
      ++q;
    }
    if (any || frac) {
      any = true;
      p = q;
    }
  }
  if (!any) return WideDouble::of(0.0);
  if (*p == 'e' || *p == 'E') {
    const char* q = p + 1;
    bool neg_exp = false;
    if (*q == '+' || *q == '-') neg_exp = (*q++ == '-');
    if (*q >= '0' && *q <= '9') {
      std::int64_t x = 0;
      while (*q >= '0' && *q <= '9') {
        if (x < kDecimalExponentClamp * 10) x = x * 10 + (*q - '0');
        ++q;
      }
      exp10 = add_saturated(exp10, neg_exp ? -x : x);
      p = q;
    }
  }
  const std::string prefix(token, static_cast<std::size_t>(p - token));
  const double v = std::strtod(prefix.c_str(), nullptr);
  if (std::isfinite(v) || digits.empty()) return WideDouble::of(v);
  return wide_from_decimal(negative, digits, exp10);
}
