#include "counters/cachet/cnf.h"

#include <algorithm>
#include <cstdlib>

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

std::string read_cnf(const char* path, Cnf& cnf) {
  std::string problem;
  int fd = open_formula(path, problem);
  if (fd < 0) return problem;
  InStream in;
  in.adopt(fd);
  in.skip_comments();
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
      int lit = 0;
      if (!in.read_int(lit)) {
        if (in.failed()) return "read error";
        int next = in.get();
        if (next == EOF) return "fewer clauses than the header declares";
        return "a token that is not an integer";
      }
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
  cnf.unused = static_cast<std::int64_t>(declared_vars) - cnf.vars;
  return {};
}

}  // namespace cachet
