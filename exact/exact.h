// The bridge to the external exact model counters: the command lines, the
// result-file readers and the doublecheck rules.
#pragma once

#include <cstdint>

// A double with a 64-bit binary exponent beside it, value = m * 2^e. While
// the value fits a double it is the plain double (e == 0) and every product
// is the plain double product; only a product or a count beyond the double
// range carries on in the wide form, so that it never becomes "inf".
struct WideDouble {
  double m = 0.0;
  std::int64_t e = 0;

  static WideDouble of(double v) { return WideDouble{v, 0}; }
  bool is_plain() const { return e == 0; }
  // Multiplies as a double would, with the exponent range of an int64.
  WideDouble times(const WideDouble& other) const;
  // A number of at least 0 is a count; anything else (or NaN) a failure.
  bool is_count() const { return m >= 0.0; }
  // Printed as printf's "%f" prints a double: full decimal digits, six
  // decimals.
  void print(const char* format_before, const char* format_after) const;
  // The same text as a string ("%f" style, no surrounding text).
  void format(char* out, std::size_t size) const;
};

// Converts a count token as strtod does (sign, digits, point, exponent,
// stopping at the first character that does not fit; no numeric start
// gives 0), but keeps tokens beyond the double range in the wide form.
WideDouble parse_count(const char* token);

// Result-file readers: the count after the marker token, or -1.
WideDouble retrievesolution(const char* path);   // cachet alone: "solutions", "out"
WideDouble retrievesolution2(const char* path);  // cachet by pairtally: "solutions"
WideDouble retrievesolution3(const char* path);  // relsat by pairtally: "solutions:"

// Counts the working formula file as it stands; prints its own lines.
WideDouble exact_count_formula();

// Counts the working formula with the unit clause `literal` added; prints
// its own lines. The working formula file and numclause2 stay as they are.
WideDouble countexact(int literal, int seconds);
