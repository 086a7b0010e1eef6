#include "counters/cachet/cnf.h"

#include <algorithm>
#include <cstdlib>

#include "counters/cachet/problem.h"
#include "io/compressed.h"
#include "io/io.h"

namespace cachet {

namespace {

// The header may promise far more clauses than the file holds; never trust
// it for more than a modest reservation.
constexpr int kReserveLimit = 1 << 20;

// Far beyond any formula that morvane hands over, and small enough that the
// variable map and the count's decimal digits (up to 5 million) stay cheap.
constexpr int kVariableLimit = 1 << 24;

}  // namespace

namespace {

// The stream with the line count that messages about problem lines need.
struct Lines {
  InStream& in;
  long line = 1;
  int get() {
    const int c = in.get();
    if (c == '\n') ++line;
    return c;
  }
  void unget(int c) {
    if (c == '\n') --line;
    in.unget(c);
  }
  // Hands the rest of a comment line, after its 'c', to `lines`.
  std::string comment(ProblemLines& lines, std::string& text, bool header_read) {
    const long at = line;
    text.clear();
    int c = in.get();
    while (c != EOF && c != '\n') {
      text += static_cast<char>(c);
      c = in.get();
    }
    if (c == '\n') ++line;
    return lines.comment(text.data(), text.size(), at, header_read);
  }
};

}  // namespace

std::string read_cnf(const char* path, Cnf& cnf) {
  Problem problem;
  std::string reason = read_problem(path, cnf, problem);
  if (reason.empty() && problem.track != Track::kMc)
    reason = std::string("a problem of type ") + track_name(problem.track) +
             ", which this reader does not count";
  return reason;
}

std::string read_problem(const char* path, Cnf& cnf, Problem& problem) {
  std::string opened;
  int fd = open_formula(path, opened);
  if (fd < 0) return opened;
  InStream in;
  in.adopt(fd);
  Lines at{in};
  ProblemLines lines;
  std::string text;
  // Comment lines before the header, each from the first byte of its line.
  int first = in.get();
  while (first == 'c') {
    std::string why = at.comment(lines, text, false);
    if (!why.empty()) return why;
    first = in.get();
  }
  in.unget(first);
  int declared_vars = 0;
  int declared_clauses = 0;
  if (!in.read_header(declared_vars, declared_clauses)) return "no \"p cnf\" header";
  if (declared_vars < 0 || declared_clauses < 0) return "negative count in the header";
  if (declared_vars > kVariableLimit) return "more than 16777216 variables declared";

  // Renumbering map from declared variable to dense variable, grown on
  // demand so that a huge declared count costs nothing by itself.
  std::vector<int> dense;
  std::vector<int> clause;
  cnf = Cnf{};
  cnf.start.reserve(static_cast<std::size_t>(std::min(declared_clauses, kReserveLimit)));
  for (int c = 0; c < declared_clauses; ++c) {
    clause.clear();
    for (;;) {
      // White space, and comment lines wherever a line begins.
      int next = at.get();
      bool line_start = false;
      while (next != EOF && (is_c_space(next) || (line_start && next == 'c'))) {
        if (next == 'c') {
          std::string why = at.comment(lines, text, true);
          if (!why.empty()) return why;
          next = '\n';
        }
        line_start = next == '\n';
        next = at.get();
      }
      at.unget(next);
      const Scanned s = scan_number(at, 0);
      if (!s.ok) {
        if (in.failed()) return "read error";
        if (next == EOF) return "fewer clauses than the header declares";
        return "a token that is not an integer";
      }
      const int lit = scanned_to_i32_wrapping(s);
      if (lit == 0) break;
      std::int64_t var = std::llabs(static_cast<long long>(lit));
      if (var > declared_vars) return "literal out of the declared variable range";
      clause.push_back(lit);
    }
    // Merge duplicates and drop tautologies: sort by variable, then look at
    // neighbours.
    std::sort(clause.begin(), clause.end(), [](int a, int b) {
      int va = std::abs(a), vb = std::abs(b);
      return va != vb ? va < vb : a < b;
    });
    bool tautology = false;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < clause.size(); ++i) {
      if (kept > 0 && clause[kept - 1] == clause[i]) continue;
      if (kept > 0 && clause[kept - 1] == -clause[i]) {
        tautology = true;
        break;
      }
      clause[kept++] = clause[i];
    }
    if (tautology) continue;
    clause.resize(kept);
    if (clause.empty()) cnf.has_empty_clause = true;
    cnf.start.push_back(static_cast<std::uint32_t>(cnf.lits.size()));
    for (int lit : clause) {
      int var = std::abs(lit);
      if (static_cast<std::size_t>(var) >= dense.size())
        dense.resize(static_cast<std::size_t>(var) + 1, 0);
      if (dense[static_cast<std::size_t>(var)] == 0)
        dense[static_cast<std::size_t>(var)] = ++cnf.vars;
      int d = dense[static_cast<std::size_t>(var)];
      cnf.lits.push_back(lit > 0 ? d : -d);
    }
    cnf.lits.push_back(0);
  }
  // The rest of the file is not read as clauses, as ever; the problem
  // lines among it still count.
  for (bool line_start = false;;) {
    const int c = at.get();
    if (c == EOF) break;
    if (line_start && c == 'c') {
      std::string why = at.comment(lines, text, true);
      if (!why.empty()) return why;
      continue;
    }
    line_start = c == '\n';
  }
  if (in.failed()) return "read error";
  cnf.unused = static_cast<std::int64_t>(declared_vars) - cnf.vars;
  std::string why = lines.finish(declared_vars, problem);
  if (!why.empty()) return why;
  // Only the weighted and projected counts look up declared variables.
  if (problem.track == Track::kMc) return {};
  problem.dense.assign(static_cast<std::size_t>(declared_vars) + 1, 0);
  for (std::size_t v = 1; v < dense.size() && v <= static_cast<std::size_t>(declared_vars); ++v)
    problem.dense[v] = dense[v];
  return {};
}

}  // namespace cachet
