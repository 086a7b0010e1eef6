// The component split on its own, against a union-find over the open
// clauses that shares nothing with the walk: the components, their sorted
// variables, their sorted shortened clauses, the occurrence counts and the
// free variables, on formulas whose assignments are closed under unit
// propagation as in the search, and again on a component of the first split
// after more assignments (a parent in the middle of the arena).
#include "counters/cachet/components.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

struct Formula {
  std::uint32_t vars = 0;
  std::vector<std::vector<std::uint32_t>> clauses;  // literal codes 2v + negative
};

struct Expected {
  struct Comp {
    std::vector<std::uint32_t> vars, shortened;
  };
  std::vector<Comp> comps;
  std::vector<std::uint32_t> occurs, positive;  // by variable, of those in a component
  std::uint64_t free_vars = 0;
};

// Sets a literal and everything it implies; false on a conflict.
bool assign(const Formula& f, std::vector<std::int8_t>& value, std::uint32_t code) {
  if (value[code] != 0) return value[code] > 0;
  value[code] = 1;
  value[code ^ 1] = -1;
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& c : f.clauses) {
      std::uint32_t open = 0, last = 0;
      bool satisfied = false;
      for (std::uint32_t l : c) {
        satisfied |= value[l] > 0;
        if (value[l] == 0) ++open, last = l;
      }
      if (satisfied) continue;
      if (open == 0) return false;
      if (open == 1) {
        value[last] = 1;
        value[last ^ 1] = -1;
        changed = true;
      }
    }
  }
  return true;
}

std::uint32_t find(std::vector<std::uint32_t>& up, std::uint32_t v) {
  while (up[v] != v) v = up[v] = up[up[v]];
  return v;
}

// The split of the open variables among `parent` (one component, or the
// whole formula).
Expected reference(const Formula& f, const std::vector<std::int8_t>& value,
                   const std::vector<std::uint32_t>& parent) {
  Expected e;
  std::vector<std::uint32_t> up(f.vars + 1);
  std::iota(up.begin(), up.end(), 0u);
  std::vector<bool> in_parent(f.vars + 1, false), linked(f.vars + 1, false);
  for (std::uint32_t v : parent) in_parent[v] = value[2 * v] == 0;
  e.occurs.assign(f.vars + 1, 0);
  e.positive.assign(f.vars + 1, 0);
  std::vector<std::uint32_t> open_ids;
  for (std::uint32_t id = 0; id < f.clauses.size(); ++id) {
    const auto& c = f.clauses[id];
    bool satisfied = false, in = false;
    for (std::uint32_t l : c) {
      satisfied |= value[l] > 0;
      in |= value[l] == 0 && in_parent[l >> 1];
    }
    if (satisfied || !in) continue;
    open_ids.push_back(id);
    std::uint32_t first = 0;
    for (std::uint32_t l : c) {
      if (value[l] != 0) continue;
      ++e.occurs[l >> 1];
      e.positive[l >> 1] += (l & 1) == 0;
      if (first == 0) first = l >> 1;
      up[find(up, l >> 1)] = find(up, first);
    }
  }
  for (std::uint32_t id : open_ids) {
    for (std::uint32_t l : f.clauses[id]) {
      if (value[l] == 0) linked[l >> 1] = true;
    }
  }
  std::vector<int> comp_of(f.vars + 1, -1);
  for (std::uint32_t v : parent) {
    if (!in_parent[v]) continue;
    if (!linked[v]) {
      ++e.free_vars;
      continue;
    }
    const std::uint32_t root = find(up, v);
    if (comp_of[root] < 0) {
      comp_of[root] = static_cast<int>(e.comps.size());
      e.comps.emplace_back();
    }
    e.comps[comp_of[root]].vars.push_back(v);
  }
  for (std::uint32_t id : open_ids) {
    const auto& c = f.clauses[id];
    if (c.size() <= 2) continue;
    bool shortened = false;
    std::uint32_t some = 0;
    for (std::uint32_t l : c) {
      shortened |= value[l] < 0;
      if (value[l] == 0) some = l >> 1;
    }
    if (shortened) e.comps[comp_of[find(up, some)]].shortened.push_back(id);
  }
  return e;
}

struct Built {
  std::vector<std::uint32_t> lits, cstart{0};
  std::vector<std::vector<std::uint32_t>> bins;
};

Built build(cachet::ComponentAnalyser& analyser, const Formula& f) {
  Built b;
  b.bins.resize(2 * f.vars + 2);
  for (const auto& c : f.clauses) {
    b.lits.insert(b.lits.end(), c.begin(), c.end());
    b.cstart.push_back(static_cast<std::uint32_t>(b.lits.size()));
    if (c.size() == 2) {
      b.bins[c[0]].push_back(c[1]);
      b.bins[c[1]].push_back(c[0]);
    }
  }
  analyser.init(f.vars, f.clauses.size(), cachet::ClauseStore{b.lits.data(), b.cstart.data()},
                b.bins);
  return b;
}

// The analysis of arena[vbegin, vend) against the reference; returns the
// components' variable lists as found.
std::vector<std::vector<std::uint32_t>> check(cachet::ComponentAnalyser& analyser, const Formula& f,
                                              const std::vector<std::int8_t>& value,
                                              std::vector<std::uint32_t>& arena,
                                              std::uint32_t vbegin, std::uint32_t vend,
                                              const std::string& where) {
  const std::vector<std::uint32_t> parent(arena.begin() + vbegin, arena.begin() + vend);
  const Expected e = reference(f, value, parent);
  const std::size_t before = arena.size();
  EXPECT_EQ(analyser.analyze(value.data(), arena, vbegin, vend), e.free_vars) << where;
  std::vector<std::vector<std::uint32_t>> lists;
  const auto& found = analyser.found();
  EXPECT_EQ(found.size(), e.comps.size()) << where;
  if (found.size() != e.comps.size()) return lists;
  std::size_t at = before;
  for (std::size_t k = 0; k < found.size(); ++k) {
    const auto& got = found[k];
    EXPECT_EQ(got.vbegin, at) << where;
    at = got.vend;
    lists.emplace_back(arena.begin() + got.vbegin, arena.begin() + got.vend);
    EXPECT_EQ(lists.back(), e.comps[k].vars) << where << " component " << k;
    const std::vector<std::uint32_t> shortened(analyser.shortened() + got.sbegin,
                                               analyser.shortened() + got.send);
    EXPECT_EQ(shortened, e.comps[k].shortened) << where << " component " << k;
    for (std::uint32_t v : lists.back()) {
      EXPECT_EQ(analyser.occurs(v), e.occurs[v]) << where << " variable " << v;
      EXPECT_EQ(analyser.positive(v), e.positive[v]) << where << " variable " << v;
    }
  }
  EXPECT_EQ(arena.size(), at) << where;
  return lists;
}

Formula random_formula(std::mt19937& rng, std::uint32_t vars, std::uint32_t clauses,
                       std::uint32_t binary_share, std::uint32_t widest) {
  Formula f;
  f.vars = vars;
  std::uniform_int_distribution<std::uint32_t> var(1, vars), percent(0, 99), width(3, widest);
  for (std::uint32_t i = 0; i < clauses; ++i) {
    const std::uint32_t size = percent(rng) < binary_share ? 2 : width(rng);
    std::vector<std::uint32_t> c;
    while (c.size() < size && c.size() < vars) {
      const std::uint32_t v = var(rng);
      bool taken = false;
      for (std::uint32_t l : c) taken |= (l >> 1) == v;
      if (!taken) c.push_back(2 * v + (percent(rng) & 1));
    }
    if (c.size() >= 2) f.clauses.push_back(c);
  }
  return f;
}

// Sizes from a few variables to more shortened clauses per component than
// are sorted in place; only binary clauses, only long ones, and both.
TEST(CachetSplit, MatchesAUnionFindOverTheOpenClauses) {
  struct Case {
    const char* name;
    std::uint32_t vars, clauses, binary_share, widest, rounds;
  };
  const Case cases[] = {
      {"tiny", 6, 5, 40, 4, 300},
      {"binary only", 40, 50, 100, 3, 200},
      {"ternary only", 40, 30, 0, 3, 200},
      {"mixed", 60, 70, 50, 6, 200},
      {"wide clauses", 300, 150, 10, 40, 40},
      {"many shortened", 400, 700, 20, 5, 40},
  };
  std::mt19937 rng(26);
  auto below = [&](std::size_t n) { return static_cast<std::uint32_t>(rng() % n); };
  for (const Case& c : cases) {
    for (std::uint32_t round = 0; round < c.rounds; ++round) {
      const Formula f = random_formula(rng, c.vars, c.clauses, c.binary_share, c.widest);
      cachet::ComponentAnalyser analyser;
      const Built built = build(analyser, f);
      std::vector<std::int8_t> value(2 * f.vars + 2, 0);
      std::uniform_int_distribution<std::uint32_t> code(2, 2 * f.vars + 1);
      // A few decisions, each closed under propagation; a conflict ends the
      // round's assignment where it stood before.
      const std::uint32_t decisions = below(f.vars / 3 + 2);
      for (std::uint32_t d = 0; d < decisions; ++d) {
        std::vector<std::int8_t> trial = value;
        if (assign(f, trial, code(rng))) value = trial;
      }
      std::vector<std::uint32_t> arena(f.vars);
      std::iota(arena.begin(), arena.end(), 1u);
      const std::string where = std::string(c.name) + " round " + std::to_string(round);
      const auto lists = check(analyser, f, value, arena, 0, f.vars, where);
      if (lists.empty()) continue;
      // Deeper: one more decision inside the largest component, split again
      // from its place on the arena, twice over with the same marks.
      std::size_t largest = 0;
      for (std::size_t k = 0; k < lists.size(); ++k) {
        if (lists[k].size() > lists[largest].size()) largest = k;
      }
      const auto parent = analyser.found()[largest];
      std::vector<std::int8_t> deeper = value;
      const std::uint32_t v = lists[largest][below(lists[largest].size())];
      if (!assign(f, deeper, 2 * v + below(2))) continue;
      const std::size_t mark = arena.size();
      check(analyser, f, deeper, arena, parent.vbegin, parent.vend, where + " deeper");
      arena.resize(mark);
      check(analyser, f, deeper, arena, parent.vbegin, parent.vend, where + " again");
    }
  }
}

// One chain of clauses (f x_i x_i+1), all shortened once f is false, met
// by the walk from x_1 in the reverse order of their ids, which lie
// `spacing` apart among copies of one clause over other variables: few or
// many ids, close together or too far apart for the bitmap.
TEST(CachetSplit, SortsShortenedIdsHoweverFarApart) {
  struct Case {
    std::uint32_t links, spacing;
  };
  for (const Case c : {Case{12, 300}, Case{30, 300}, Case{30, 2}, Case{200, 3}}) {
    Formula f;
    const std::uint32_t filler = c.links + 3;  // variables filler .. filler + 2
    f.vars = filler + 2;
    for (std::uint32_t i = c.links; i >= 1; --i) {
      f.clauses.push_back({2 * 1, 2 * (i + 1), 2 * (i + 2) + 1});
      for (std::uint32_t k = 0; k < c.spacing; ++k) {
        f.clauses.push_back({2 * filler, 2 * (filler + 1), 2 * (filler + 2)});
      }
    }
    cachet::ComponentAnalyser analyser;
    const Built built = build(analyser, f);
    std::vector<std::int8_t> value(2 * f.vars + 2, 0);
    ASSERT_TRUE(assign(f, value, 2 * 1 + 1));
    std::vector<std::uint32_t> arena(f.vars);
    std::iota(arena.begin(), arena.end(), 1u);
    const std::string where =
        std::to_string(c.links) + " links " + std::to_string(c.spacing) + " apart";
    const auto lists = check(analyser, f, value, arena, 0, f.vars, where);
    ASSERT_EQ(lists.size(), 2u) << where;
    const auto& chain = analyser.found()[0];
    EXPECT_EQ(chain.send - chain.sbegin, c.links) << where;
  }
}

}  // namespace
