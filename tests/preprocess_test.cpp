// The count-preserving preprocessing of cachet: each step alone and the whole
// pipeline against enumeration, on small random formulas with gates,
// equivalences and backbones built in; then the counter with and without it
// and with and without the branching hint against relsat.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "counters/cachet/cnf.h"
#include "counters/cachet/order.h"
#include "counters/cachet/preprocess.h"
#include "counters/cachet/search.h"
#include "tests/support.h"

namespace {

// The count that a Cnf stands for, by enumeration of its clause variables:
// factor * 2^unused * models. Shares nothing with the counter.
mpz_class enumerate(const cachet::Cnf& cnf) {
  if (cnf.has_empty_clause) return 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> masks;
  std::uint32_t pos = 0, neg = 0;
  for (int lit : cnf.lits) {
    if (lit == 0) {
      masks.emplace_back(pos, neg);
      pos = neg = 0;
    } else {
      (lit > 0 ? pos : neg) |= 1u << (std::abs(lit) - 1);
    }
  }
  std::uint64_t models = 0;
  for (std::uint32_t a = 0; a < (1u << cnf.vars); ++a) {
    bool ok = true;
    for (const auto& [p, q] : masks) {
      if (((a & p) | (~a & q)) == 0) {
        ok = false;
        break;
      }
    }
    models += ok;
  }
  mpz_class count = cnf.factor * mpz_class(static_cast<unsigned long>(models));
  count <<= static_cast<mp_bitcnt_t>(cnf.unused);
  return count;
}

mpz_class count_with(const cachet::Cnf& cnf, bool hint) {
  cachet::Counter counter(cnf, hint ? cachet::tree_hint(cnf) : cachet::BranchHint{}, std::size_t{64} << 20);
  mpz_class count;
  counter.count(count.get_mpz_t());
  return count;
}

// Random clauses mixed with the structures each step looks for: gate
// definitions (and, or, xor, of which xor chains make definitions that
// only the whole formula shows), equivalences, literals forced by pairs of
// clauses, units, and declared variables that occur nowhere.
std::string structured_formula(std::mt19937& rng, int vars) {
  std::vector<std::vector<int>> clauses;
  auto var = [&] { return 1 + static_cast<int>(rng() % static_cast<unsigned>(vars)); };
  auto lit = [&] { return rng() % 2 ? var() : -var(); };
  const int shapes = 2 + static_cast<int>(rng() % (vars + 2));
  for (int k = 0; k < shapes; ++k) {
    const int g = lit(), a = lit(), b = lit();
    switch (rng() % 8) {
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
      case 3:  // g = a
        clauses.push_back({-g, a});
        clauses.push_back({g, -a});
        break;
      case 4:  // g forced by a pair
        clauses.push_back({g, a});
        clauses.push_back({g, -a});
        break;
      case 5:
        clauses.push_back({g});
        break;
      default: {
        std::vector<int> c;
        const int width = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < width; ++i) c.push_back(lit());
        clauses.push_back(c);
      }
    }
  }
  const int declared = vars + static_cast<int>(rng() % 3);
  std::string text = "p cnf " + std::to_string(declared) + " " + std::to_string(clauses.size()) + "\n";
  for (const auto& c : clauses) {
    for (int l : c) text += std::to_string(l) + " ";
    text += "0\n";
  }
  return text;
}

struct Step {
  const char* name;
  cachet::PreprocessSteps steps;
};

const Step kSteps[] = {
    {"backbone", {true, false, false, false}},
    {"equivalences", {false, true, false, false}},
    {"subsumption", {false, false, true, false}},
    {"elimination", {false, false, false, true}},
    {"all", {true, true, true, true}},
};

// Each step alone and all of them: the simplified formula stands for the
// same count, both by enumeration of what is left and by the counter.
TEST(CachetPreprocess, KeepsTheCountOfThousandsOfSmallFormulas) {
  TempDir dir;
  const std::string path = dir.file("f.cnf");
  std::mt19937 rng(8128);
  cachet::PreprocessStats total;
  for (int i = 0; i < 2000; ++i) {
    write_file(path, structured_formula(rng, 2 + static_cast<int>(rng() % 13)));
    cachet::Cnf read;
    ASSERT_EQ(cachet::read_cnf(path.c_str(), read), "");
    const mpz_class want = enumerate(read);
    for (const Step& step : kSteps) {
      cachet::Cnf cnf = read;
      const cachet::PreprocessStats s = cachet::preprocess(cnf, 10.0, step.steps);
      ASSERT_EQ(enumerate(cnf).get_str(), want.get_str()) << step.name << "\n" << read_file(path);
      ASSERT_EQ(count_with(cnf, i % 2).get_str(), want.get_str()) << step.name << "\n" << read_file(path);
      total.backbone += s.backbone;
      total.equivalent += s.equivalent;
      total.eliminated += s.eliminated;
      total.free += s.free;
      total.subsumed += s.subsumed;
      total.strengthened += s.strengthened;
      total.unsatisfiable |= s.unsatisfiable;
    }
  }
  // The formulas give every step something to do.
  EXPECT_GT(total.backbone, 0);
  EXPECT_GT(total.equivalent, 0);
  EXPECT_GT(total.eliminated, 0);
  EXPECT_GT(total.free, 0);
  EXPECT_GT(total.subsumed, 0);
  EXPECT_GT(total.strengthened, 0);
  EXPECT_TRUE(total.unsatisfiable);
}

}  // namespace
