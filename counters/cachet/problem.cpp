/*
 * Turns the problem lines of a formula file into one checked Problem. Each call of comment()
 * splits a line into tokens, judges what can be judged on the spot and stores variables and
 * weights with their line numbers. finish(), called after the last of them, makes the checks that
 * need the whole file, settles the track and hands over sorted lists without duplicates. Errors
 * travel as returned text, and an empty string means success. Weights are exact rationals in
 * lowest terms, which lets finish() compare them for equality.
 */
#include "counters/cachet/problem.h"

#include <algorithm>
#include <cstdlib>

namespace cachet {

namespace {

// Exponents beyond this would make a weight's digits the whole cost of
// the count; no probability written in decimal needs them.
constexpr long kExponentLimit = 1000;

// The bytes from tab to carriage return separate tokens as the space does, so a CR left at the end
// of a line does not stick to the closing "0". The length bounds the scan; no terminating null is
// needed.
std::vector<std::string> tokens_of(const char* text, std::size_t length) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < length) {
    while (i < length && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    const std::size_t begin = i;
    while (i < length && !(text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    if (i > begin) tokens.emplace_back(text + begin, i - begin);
  }
  return tokens;
}

// Tests the half-open range [from, to). An empty range fails, which is what refuses "-", "/3",
// "1/" and "1e" in the callers.
bool all_digits(const std::string& s, std::size_t from, std::size_t to) {
  if (from >= to) return false;
  for (std::size_t i = from; i < to; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// A plain decimal integer with an optional minus sign, within int.
bool parse_int(const std::string& s, int& value) {
  const std::size_t from = (!s.empty() && s[0] == '-') ? 1 : 0;
  // Ten digits at most keep strtoll far from overflow; leading zeros count towards the ten.
  if (!all_digits(s, from, s.size()) || s.size() - from > 10) return false;
  const long long v = std::strtoll(s.c_str(), nullptr, 10);
  // The lowest int is refused as well, so std::abs on an accepted literal cannot overflow.
  if (v > 2147483647LL || v < -2147483647LL) return false;
  value = static_cast<int>(v);
  return true;
}

std::string at(long line, const std::string& what) {
  return "line " + std::to_string(line) + ": " + what;
}

}  // namespace

const char* track_name(Track track) {
  switch (track) {
    case Track::kMc:
      return "mc";
    case Track::kWmc:
      return "wmc";
    case Track::kPmc:
      return "pmc";
    case Track::kPwmc:
      return "pwmc";
  }
  return "mc";
}

// No sign is accepted before the digits, so a weight is never negative. `value` is written only
// once the whole text has been accepted.
bool parse_weight(const std::string& text, mpq_class& value) {
  const std::size_t slash = text.find('/');
  if (slash != std::string::npos) {
    if (!all_digits(text, 0, slash) || !all_digits(text, slash + 1, text.size())) return false;
    mpz_class num(text.substr(0, slash), 10), den(text.substr(slash + 1), 10);
    // Must come before the rational is built: canonicalize() on a zero denominator would divide by
    // zero.
    if (den == 0) return false;
    value = mpq_class(num, den);
    // GMP compares rationals correctly only in lowest terms; with this, 2/4, 1/2 and 0.5 are one
    // weight to finish().
    value.canonicalize();
    return true;
  }
  // digits [. digits] [e|E [+|-] digits], with a digit before or after the point
  std::size_t i = 0;
  std::string digits;
  long scale = 0;  // value = digits * 10^scale
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') digits += text[i++];
  bool any = !digits.empty();
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      digits += text[i++];
      --scale;
      any = true;
    }
  }
  if (!any) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Six digits at most keep strtol in range, so that the limit below sees the true exponent.
    if (!all_digits(text, i, text.size()) || text.size() - i > 6) return false;
    const long e = std::strtol(text.c_str() + i, nullptr, 10);
    if (e > kExponentLimit) return false;
    // The exponent adds to the places already counted after the point: 2.5e-3 has digits "25" and
    // scale -1, then -4, which gives 25/10000 = 1/400.
    scale += negative ? -e : e;
    i = text.size();
  }
  if (i != text.size()) return false;
  // The base is given because GMP's default would read a leading zero, as in the "025" of 0.25, as
  // octal.
  mpz_class num(digits, 10);
  mpz_class power;
  mpz_ui_pow_ui(power.get_mpz_t(), 10, static_cast<unsigned long>(scale < 0 ? -scale : scale));
  if (scale >= 0) {
    value = mpq_class(num * power);
  } else {
    value = mpq_class(num, power);
    value.canonicalize();
  }
  return true;
}

std::string ProblemLines::comment(const char* text, std::size_t length, long line,
                                  bool header_read) {
  const std::vector<std::string> tok = tokens_of(text, length);
  // An empty comment, like any other line not recognised below, is accepted without effect.
  if (tok.empty()) return {};
  if (tok[0] == "t") {
    if (tok.size() != 2) return at(line, "a \"c t\" line names one problem type");
    Track track;
    if (tok[1] == "mc") {
      track = Track::kMc;
    } else if (tok[1] == "wmc") {
      track = Track::kWmc;
    } else if (tok[1] == "pmc") {
      track = Track::kPmc;
    } else if (tok[1] == "pwmc") {
      track = Track::kPwmc;
    } else {
      return at(line, "unknown problem type \"" + tok[1] + "\" (mc, wmc, pmc or pwmc)");
    }
    if (typed_) return at(line, "a second \"c t\" line");
    if (header_read || any_line_)
      return at(line, "the \"c t\" line comes before the header and the problem lines");
    typed_ = true;
    track_ = track;
    type_line_ = line;
    return {};
  }
  const bool show = tok[0] == "ind" || (tok[0] == "p" && tok.size() >= 2 && tok[1] == "show");
  if (show) {
    const std::string name = tok[0] == "ind" ? "\"c ind\"" : "\"c p show\"";
    const std::size_t first = tok[0] == "ind" ? 1 : 2;
    if (tok.size() <= first || tok.back() != "0")
      return at(line, "a " + name + " line ends with 0");
    // Stops before the closing 0, so a 0 further forward is refused as out of range. A line with
    // nothing but the 0 runs no iteration yet still counts as a show line: a projection onto no
    // variables.
    for (std::size_t i = first; i + 1 < tok.size(); ++i) {
      int v = 0;
      if (!parse_int(tok[i], v))
        return at(line, "a shown variable that is not a number: " + tok[i]);
      if (v <= 0) return at(line, "shown variable " + tok[i] + " out of range");
      // Only the lower bound is checked here; the upper one waits for finish(), which is given the
      // declared count.
      shown_.emplace_back(v, line);
    }
    if (!any_show_) show_line_ = line;
    any_line_ = any_show_ = true;
    return {};
  }
  if (tok[0] == "p" && tok.size() >= 2 && tok[1] == "weight") {
    if (tok.size() != 5 || tok[4] != "0")
      return at(line, "a \"c p weight\" line is \"c p weight LITERAL WEIGHT 0\"");
    int lit = 0;
    if (!parse_int(tok[2], lit) || lit == 0)
      return at(line, "a weighted literal that is not a literal: " + tok[2]);
    mpq_class w;
    if (!parse_weight(tok[3], w))
      return at(line, "a weight that is not a non-negative decimal or fraction: " + tok[3]);
    weights_.push_back(Weight{lit, w, line});
    if (!any_weight_) weight_line_ = line;
    any_line_ = any_weight_ = true;
    return {};
  }
  return {};
}

// Sorts the stored weights in place. An error about weights found after the track is settled
// leaves `problem` partly filled, so its contents count only when the result is empty.
std::string ProblemLines::finish(int declared_vars, Problem& problem) {
  for (const auto& [v, line] : shown_)
    if (v > declared_vars)
      return at(line, "shown variable " + std::to_string(v) + " out of the declared range 1.." +
                          std::to_string(declared_vars));
  for (const Weight& w : weights_)
    if (std::abs(w.lit) > declared_vars)
      return at(w.line, "weighted literal " + std::to_string(w.lit) + " out of the declared range");
  Track track = track_;
  if (typed_) {
    if (!is_projected(track_) && any_show_)
      return at(show_line_, std::string("a projection in a problem of type ") + track_name(track_));
    if (!is_weighted(track_) && any_weight_)
      return at(weight_line_, std::string("a weight in a problem of type ") + track_name(track_));
    // Only the projection is required: a weighted type without a weight line passes.
    if (is_projected(track_) && !any_show_)
      return at(type_line_, std::string("a problem of type ") + track_name(track_) +
                                " without a \"c p show\" line");
  } else if (any_show_) {
    // Without a type line, the kinds of lines that came decide the track.
    track = any_weight_ ? Track::kPwmc : Track::kPmc;
  } else if (any_weight_) {
    track = Track::kWmc;
  }
  problem.track = track;
  problem.shown.clear();
  for (const auto& [v, line] : shown_) problem.shown.push_back(v);
  std::sort(problem.shown.begin(), problem.shown.end());
  problem.shown.erase(std::unique(problem.shown.begin(), problem.shown.end()), problem.shown.end());
  // Stable, so equal literals stay in file order and an error names the later line. Negative
  // literals come first: -3, -1, 2.
  std::stable_sort(weights_.begin(), weights_.end(),
                   [](const Weight& a, const Weight& b) { return a.lit < b.lit; });
  problem.weights.clear();
  for (std::size_t i = 0; i < weights_.size(); ++i) {
    const Weight& w = weights_[i];
    // Comparing neighbours is enough, since a repeated literal gets past here only with a value
    // equal to the one before it. The repeat is then dropped.
    if (i > 0 && weights_[i - 1].lit == w.lit) {
      if (weights_[i - 1].value != w.value)
        return at(w.line, "a second weight for literal " + std::to_string(w.lit));
      continue;
    }
    // The projected count sums over the shown variables alone; a weight on
    // another would be silently without effect.
    if (is_projected(track) &&
        !std::binary_search(problem.shown.begin(), problem.shown.end(), std::abs(w.lit)))
      return at(w.line,
                "a weight on variable " + std::to_string(std::abs(w.lit)) + ", which is not shown");
    problem.weights.emplace_back(w.lit, w.value);
  }
  return {};
}

}  // namespace cachet
