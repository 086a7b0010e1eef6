/*
 * Builds small CNF formulas as text or clause lists, picks tokens out of report text, and computes
 * reference model counts by methods simple enough to check by eye. The text builders stack: a list
 * of literals becomes a clause line, and clause lines follow a header. The random builders take
 * all their randomness from the generator in hand, so the order of draws is part of the result for
 * a given seed. Two counters give expected values: one tries every assignment against bit masks,
 * the other goes through a grid row by row.
 */
#include "tests/formulas.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

std::string repeat(const std::string& text, int times) {
  std::string s;
  // A negative count must become 0 before the cast, which would otherwise turn it into a huge
  // size.
  s.reserve(text.size() * static_cast<std::size_t>(times > 0 ? times : 0));
  for (int i = 0; i < times; ++i) s += text;
  return s;
}

std::string literals_text(const std::vector<int>& literals) {
  std::string s;
  for (int l : literals) s += std::to_string(l) + " ";
  return s;
}

std::string clause_line(const std::vector<int>& literals) {
  return literals_text(literals) + "0\n";
}

std::string dimacs(int vars, const Clauses& clauses) {
  std::string s = "p cnf " + std::to_string(vars) + " " + std::to_string(clauses.size()) + "\n";
  for (const auto& c : clauses) s += clause_line(c);
  return s;
}

std::string random_cnf(int vars, int clauses, int width, std::mt19937& rng,
                       const std::function<int(int clause, int position)>& variable) {
  std::string s = "p cnf " + std::to_string(vars) + " " + std::to_string(clauses) + "\n";
  for (int c = 0; c < clauses; ++c) {
    for (int k = 0; k < width; ++k) {
      // The variable comes before the sign because the callback may draw from the same generator,
      // as random_3cnf's does; swapping the two changes the formula of every seed.
      const int v = variable(c, k);
      s += std::to_string(rng() % 2 ? v : -v) + " ";
    }
    s += "0\n";
  }
  return s;
}

std::string random_3cnf(int vars, int clauses, std::uint32_t seed) {
  std::mt19937 rng(seed);
  return random_cnf(vars, clauses, 3, rng, [&](int, int) {
    return 1 + static_cast<int>(rng() % static_cast<unsigned>(vars));
  });
}

Clauses random_clauses(std::mt19937& rng, int vars, int clauses, int max_width, bool repeats) {
  Clauses f;
  for (int j = 0; j < clauses; ++j) {
    const int drawn = 1 + static_cast<int>(rng() % static_cast<unsigned>(max_width));
    // Without repeats a clause holds each variable once at most.
    const int n = repeats ? drawn : std::min(drawn, vars);
    std::vector<int> c;
    // Capping n at vars lets this loop end without repeats: an unseen variable remains until the
    // clause is full. A rejected draw uses up no sign draw.
    while (static_cast<int>(c.size()) < n) {
      const int v = 1 + static_cast<int>(rng() % static_cast<unsigned>(vars));
      bool seen = false;
      for (int l : c) seen = seen || std::abs(l) == v;
      if (seen && !repeats) continue;
      c.push_back((rng() & 1) ? v : -v);
    }
    f.push_back(c);
  }
  return f;
}

std::vector<std::string> tokens(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

bool has_token(const std::string& text, const std::string& token) {
  for (const std::string& t : tokens(text))
    if (t == token) return true;
  return false;
}

std::string reported_count(const std::string& report, const std::string& marker) {
  const std::vector<std::string> t = tokens(report);
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == "out") return "out";
    if (t[i] == marker) return i + 1 < t.size() ? t[i + 1] : "";
  }
  return "";
}

std::uint64_t models_of_masks(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& masks,
                              int vars) {
  std::uint64_t models = 0;
  // Shifting a 32-bit value by 32 is undefined, so vars must stay below 32; from there on, no
  // assignment is tried and the result is 0.
  const std::uint32_t end = vars >= 32 ? 0 : (1u << vars);
  for (std::uint32_t a = 0; a < end; ++a) {
    bool ok = true;
    for (const auto& [pos, neg] : masks) {
      // A clause holds if a positive variable is set or a negative one is clear. With pos = 1 and
      // neg = 2, only a = 2 gives 0, so 3 of 4 assignments remain.
      if (((a & pos) | (~a & neg)) == 0) {
        ok = false;
        break;
      }
    }
    models += ok;
  }
  return models;
}

mpz_class enumerate_models(const cachet::Cnf& cnf) {
  if (cnf.has_empty_clause) return 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> masks;
  std::uint32_t pos = 0, neg = 0;
  // The literals lie in one flat list, and a clause's masks are stored only when its closing 0 is
  // reached.
  for (int lit : cnf.lits) {
    if (lit == 0) {
      masks.emplace_back(pos, neg);
      pos = neg = 0;
    } else {
      (lit > 0 ? pos : neg) |= 1u << (std::abs(lit) - 1);
    }
  }
  const std::uint64_t models = models_of_masks(masks, cnf.vars);
  mpz_class count = cnf.factor * mpz_class(static_cast<unsigned long>(models));
  // Each unused variable is free and doubles the count: factor 1, 3 models and 2 unused variables
  // give 12.
  count <<= static_cast<mp_bitcnt_t>(cnf.unused);
  return count;
}

std::string grid_formula(int r, int c) {
  std::string text =
      "p cnf " + std::to_string(r * c) + " " + std::to_string(2 * r * c - r - c) + "\n";
  // Cells are numbered row by row from 1, and the clause forbids choosing both ends of an edge.
  auto edge = [&text, c](int i, int j, int k, int l) {
    text += std::to_string(-(i * c + j + 1));
    text += ' ';
    text += std::to_string(-(k * c + l + 1));
    text += " 0\n";
  };
  for (int i = 0; i < r; ++i) {
    for (int j = 0; j < c; ++j) {
      // Looking only down and right emits each edge once, which matches the header: a 2 x 3 grid
      // has 12 - 2 - 3 = 7.
      if (i + 1 < r) edge(i, j, i + 1, j);
      if (j + 1 < c) edge(i, j, i, j + 1);
    }
  }
  return text;
}

mpz_class grid_count(int r, int c) {
  std::vector<std::uint32_t> rows;
  for (std::uint32_t m = 0; m < (1u << c); ++m) {
    // Keeps the rows without two neighbouring cells chosen; for c = 2 these are 0, 1 and 2.
    if ((m & (m >> 1)) == 0) rows.push_back(m);
  }
  std::vector<mpz_class> ways(rows.size(), 1);
  // ways[a] counts the fillings so far whose last row is rows[a]. For a 2 x 2 grid it goes from 1,
  // 1, 1 to 3, 2, 2, a total of 7.
  for (int i = 1; i < r; ++i) {
    std::vector<mpz_class> next(rows.size(), 0);
    for (std::size_t a = 0; a < rows.size(); ++a) {
      for (std::size_t b = 0; b < rows.size(); ++b) {
        if ((rows[a] & rows[b]) == 0) next[a] += ways[b];
      }
    }
    ways.swap(next);
  }
  mpz_class total = 0;
  for (const mpz_class& w : ways) total += w;
  return total;
}

// The clauses fix g in both directions, so a and b determine it and the gate adds no models of its
// own. Any shape above 2 is a copy of a and ignores b.
void push_gate(Clauses& clauses, unsigned shape, int g, int a, int b) {
  switch (shape) {
    case 0:  // g = a and b
      clauses.push_back({-g, a});
      clauses.push_back({-g, b});
      clauses.push_back({g, -a, -b});
      break;
    case 1:  // g = a or b
      clauses.push_back({g, -a});
      clauses.push_back({g, -b});
      clauses.push_back({-g, a, b});
      break;
    case 2:  // g = a xor b
      clauses.push_back({-g, a, b});
      clauses.push_back({-g, -a, -b});
      clauses.push_back({g, -a, b});
      clauses.push_back({g, a, -b});
      break;
    default:  // g = a
      clauses.push_back({-g, a});
      clauses.push_back({g, -a});
      break;
  }
}
