// What a formula file asks for beyond its clauses: the competition's
// problem lines. A file without them is a plain model count ("mc").
//
//   c t mc|wmc|pmc|pwmc      the problem type, before the header and before
//                            any other of these lines
//   c p show V... 0          variables to project on (any number of lines)
//   c ind V... 0             the older form of the same
//   c p weight L W 0         the weight of literal L: a non-negative decimal
//                            (3, 0.25, 2.5e-3) or fraction (1/3)
//
// A literal without a weight line weighs 1, whatever its negation weighs.
// Every other comment line is a comment, wherever it stands.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cachet {

enum class Track { kMc, kWmc, kPmc, kPwmc };

const char* track_name(Track track);
inline bool is_weighted(Track t) { return t == Track::kWmc || t == Track::kPwmc; }
inline bool is_projected(Track t) { return t == Track::kPmc || t == Track::kPwmc; }

struct Problem {
  Track track = Track::kMc;
  std::vector<int> shown;                          // declared variables, sorted, unique
  std::vector<std::pair<int, mpq_class>> weights;  // declared literal -> weight, sorted
  std::vector<int> dense;  // declared variable -> counted variable, 0 if none; empty for "mc"
};

// Collects the problem lines of one file as the reader meets them. Each
// call gets the comment line's text after its 'c' and its line number;
// an error is the reason with the line number, and ends the reading.
class ProblemLines {
 public:
  // `header_read`: the "p cnf" line came before this one.
  std::string comment(const char* text, std::size_t length, long line, bool header_read);
  // After the whole file, with the declared variable count: the track, the
  // ranges and the agreement of a "c t" line with the rest.
  std::string finish(int declared_vars, Problem& problem);

 private:
  bool typed_ = false;
  Track track_ = Track::kMc;
  bool any_line_ = false;  // a show, ind or weight line came
  bool any_show_ = false;
  bool any_weight_ = false;
  long type_line_ = 0, show_line_ = 0, weight_line_ = 0;  // the first of each
  std::vector<std::pair<int, long>> shown_;               // variable, line
  struct Weight {
    int lit;
    mpq_class value;
    long line;
  };
  std::vector<Weight> weights_;
};

// A weight as the lines give it; false unless the whole text is one.
bool parse_weight(const std::string& text, mpq_class& value);

}  // namespace cachet
