// Formula intake with the stream rules that every morvane reader keeps:
// leading comment lines, "p cnf %i %i", then "%i " literals; text after the
// declared clauses is ignored.
#include <cstdint>
#include <cstdlib>

#include "counters/relsat/relsat.h"
#include "io/compressed.h"
#include "io/io.h"

std::string read_cnf(const char* path, Cnf& cnf) {
  std::string problem;
  int fd = open_formula(path, problem);
  if (fd < 0) return problem;
  InStream in;
  in.adopt(fd);
  in.skip_comments();
  int vars = 0, clauses = 0;
  if (!in.read_header(vars, clauses)) return "no \"p cnf\" header";
  if (vars < 0 || clauses < 0) return "negative count in the header";
  if (vars > RELSAT_VAR_LIMIT) return "too many variables in the header";
  cnf = Cnf{};
  cnf.declared_vars = vars;
  cnf.declared_clauses = clauses;

  // dense[v]: the variable's new number, 0 while it has not occurred.
  // seen[v]: the clause number (+1) in which v last occurred, and its sign
  // there, to merge duplicates and spot tautologies in one pass.
  std::vector<int> dense(static_cast<std::size_t>(vars) + 1, 0);
  std::vector<std::int64_t> seen(static_cast<std::size_t>(vars) + 1, 0);
  std::vector<int> pending;  // literals of the clause being read
  int next_dense = 0;
  for (int c = 1; c <= clauses; ++c) {
    pending.clear();
    bool tautology = false;
    for (;;) {
      int lit;
      if (!in.read_int(lit)) {
        if (in.failed()) return "read error";
        return in.get() == EOF ? "fewer clauses than the header declares"
                               : "a token that is not an integer";
      }
      if (lit == 0) break;
      if (lit < -vars || lit > vars) return "a literal beyond the declared variables";
      int v = std::abs(lit);
      std::int64_t mark = 2 * static_cast<std::int64_t>(c) + (lit > 0 ? 0 : 1);
      if (seen[v] == mark) continue;
      if (seen[v] == (mark ^ 1)) tautology = true;
      seen[v] = mark;
      pending.push_back(lit);
    }
    if (tautology) continue;
    if (pending.empty()) {
      cnf.has_empty_clause = true;
      continue;
    }
    cnf.starts.push_back(static_cast<int>(cnf.lits.size()));
    for (int lit : pending) {
      int v = std::abs(lit);
      if (dense[v] == 0) dense[v] = ++next_dense;
      cnf.lits.push_back(lit > 0 ? dense[v] : -dense[v]);
    }
    cnf.lits.push_back(0);
  }
  if (in.failed()) return "read error";
  cnf.used_vars = next_dense;
  return "";
}
