// The number type of counts and products, and the parser of count tokens.
// The driver keeps its products in it and the bridge reads counts into it;
// neither needs the other for the type.
#pragma once

#include <cstdint>
#include <string>

// A double with a 64-bit binary exponent beside it, value = m * 2^e. While
// the value fits a double it is the plain double (e == 0) and every product
// is the plain double product; only a product or a count beyond the double
// range carries on in the wide form (m in [0.5, 1), e > 1024), so that it
// never becomes "inf". A wide value that comes back into range is plain again.
struct WideDouble {
  double m = 0.0;
  std::int64_t e = 0;

  static WideDouble of(double v) { return WideDouble{v, 0}; }
  bool is_plain() const { return e == 0; }
  // Multiplies as a double would, with the exponent range of an int64.
  WideDouble times(const WideDouble& other) const;
  WideDouble times(double factor) const { return times(of(factor)); }
  // A number of at least 0 is a count; anything else (or NaN) a failure.
  bool is_count() const { return m >= 0.0; }
  // The nearest double: infinite for a wide value.
  double to_double() const;
  // The text that printf's "%f" gives a double, as if the double had the
  // range: full decimal digits and six decimals.
  std::string to_string() const;
  // Writes `before`, the value as to_string() does, then `after` to
  // standard output (plain texts, not formats).
  void print(const char* before, const char* after) const;
};

// Converts a count token as strtod does (sign, digits, point, exponent,
// stopping at the first character that does not fit; no numeric start
// gives 0), but keeps tokens beyond the double range in the wide form.
WideDouble parse_count(const char* token);
