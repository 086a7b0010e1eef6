// Formula intake with the stream rules that every morvane reader keeps:
// leading comment lines, "p cnf %i %i", then "%i " literals; text after the
// declared clauses is not read as clauses.
//
// The comment lines that ask for a weighted or projected count ("c t",
// "c p show", "c p weight", "c ind") are refused wherever the reader meets
// them: counting the plain models of such a file would answer a question
// the file did not ask. Other "c p" lines stay comments.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "counters/relsat/relsat.h"
#include "io/compressed.h"
#include "io/io.h"

namespace {

// The rest of a comment line after its 'c', through its line break.
std::string rest_of_line(InStream& in) {
  std::string text;
  int c = in.get();
  while (c != EOF && c != '\n') {
    text += static_cast<char>(c);
    c = in.get();
  }
  return text;
}

// Why a comment line (the text after its 'c') asks for more than a plain
// model count; empty for an ordinary comment and for "c t mc".
std::string beyond_plain_count(const std::string& text) {
  std::vector<std::string> tok;
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size() && is_c_space(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t begin = i;
    while (i < text.size() && !is_c_space(static_cast<unsigned char>(text[i]))) ++i;
    if (i > begin) tok.emplace_back(text, begin, i - begin);
  }
  if (tok.empty()) return {};
  const std::string only = "; relsat counts plain models only";
  if (tok[0] == "t") {
    if (tok.size() != 2) return "a \"c t\" line names one problem type";
    if (tok[1] == "mc") return {};
    if (tok[1] == "wmc" || tok[1] == "pmc" || tok[1] == "pwmc")
      return "a problem of type " + tok[1] + only;
    return "unknown problem type \"" + tok[1] + "\"" + only;
  }
  if (tok[0] == "ind") return "a projection (\"c ind\")" + only;
  if (tok[0] == "p" && tok.size() >= 2 && tok[1] == "show")
    return "a projection (\"c p show\")" + only;
  if (tok[0] == "p" && tok.size() >= 2 && tok[1] == "weight")
    return "a weight (\"c p weight\")" + only;
  return {};
}

}  // namespace

std::string read_cnf(const char* path, Cnf& cnf) {
  std::string problem;
  int fd = open_formula(path, problem);
  if (fd < 0) return problem;
  InStream in;
  in.adopt(fd);
  // Comment lines before the header, each from the first byte of its line.
  long line = 1;
  for (int first = in.get();; first = in.get(), ++line) {
    if (first != 'c') {
      in.unget(first);
      break;
    }
    const std::string why = beyond_plain_count(rest_of_line(in));
    if (!why.empty()) return "line " + std::to_string(line) + ": " + why;
  }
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
        const int next = in.get();
        if (next == EOF) return "fewer clauses than the header declares";
        if (next == 'c') {
          const std::string why = beyond_plain_count(rest_of_line(in));
          if (!why.empty()) return "after the header: " + why;
        }
        return "a token that is not an integer";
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
  // The rest is not read as clauses, but a problem line among it still asks
  // its question. read_int took the white space after the last literal, so
  // the rest begins where a line could.
  for (bool line_start = true;;) {
    const int c = in.get();
    if (c == EOF) break;
    if (line_start && c == 'c') {
      const std::string why = beyond_plain_count(rest_of_line(in));
      if (!why.empty()) return "after the clauses: " + why;
      continue;
    }
    line_start = c == '\n';
  }
  if (in.failed()) return "read error";
  cnf.used_vars = next_dense;
  return "";
}
