// The weighted and projected counts (wmc, pmc, pwmc) against enumeration,
// on small formulas built from the shapes that make projection and weights
// go wrong (gates whose outputs are hidden, equivalences, XOR chains), with
// the problem lines scattered over the file; against the model count where
// the problem is a model count in disguise; and through the program.
#include "counters/cachet/tracks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "counters/cachet/cnf.h"
#include "counters/cachet/order.h"
#include "counters/cachet/problem.h"
#include "counters/cachet/search.h"
#include "tests/formulas.h"
#include "tests/support.h"

namespace {

using cachet::Track;

// " N", built so that GCC 12 sees no overlapping copy where there is none.
std::string spaced(int v) {
  std::string s(1, ' ');
  s += std::to_string(v);
  return s;
}

struct Weighted {
  int vars = 0;
  Clauses clauses;
  Track track = Track::kMc;
  bool typed = false;
  std::vector<int> shown;
  std::vector<std::pair<int, mpq_class>> weights;  // literal -> weight, one line each
  std::vector<std::string> weight_texts;
};

// Gates (and, or, xor) with their outputs often hidden, XOR chains whose
// links are hidden, equivalences and random clauses.
Clauses shaped_clauses(std::mt19937& rng, int vars) {
  Clauses clauses;
  auto var = [&] { return 1 + static_cast<int>(rng() % static_cast<unsigned>(vars)); };
  auto lit = [&] { return rng() % 2 ? var() : -var(); };
  const int shapes = 1 + static_cast<int>(rng() % (vars + 2));
  for (int k = 0; k < shapes; ++k) {
    const int g = lit(), a = lit(), b = lit();
    const unsigned shape = static_cast<unsigned>(rng() % 7);
    if (shape < kGateShapes) {
      push_gate(clauses, shape, g, a, b);
      continue;
    }
    switch (shape) {
      case 4: {  // a chain x1 xor x2 xor ... = parity, through links
        const int length = 2 + static_cast<int>(rng() % 3);
        int acc = lit();
        for (int i = 0; i < length; ++i) {
          const int x = lit(), out = lit();
          clauses.push_back({-out, acc, x});
          clauses.push_back({-out, -acc, -x});
          clauses.push_back({out, -acc, x});
          clauses.push_back({out, acc, -x});
          acc = out;
        }
        clauses.push_back({acc});
        break;
      }
      default: {
        std::vector<int> c;
        const int width = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < width; ++i) c.push_back(lit());
        clauses.push_back(c);
      }
    }
  }
  return clauses;
}

// Weights in every form the lines take, zeros among them.
std::pair<std::string, mpq_class> random_weight(std::mt19937& rng) {
  switch (rng() % 6) {
    case 0:
      return {"0", mpq_class(0)};
    case 1: {
      const int k = static_cast<int>(rng() % 10);
      mpq_class q(k, 10);
      q.canonicalize();
      return {"0." + std::to_string(k), q};
    }
    case 2: {
      const int n = static_cast<int>(rng() % 7), d = 1 + static_cast<int>(rng() % 9);
      mpq_class q(n, d);
      q.canonicalize();
      return {std::to_string(n) + "/" + std::to_string(d), q};
    }
    case 3:
      return {"2.5e-1", mpq_class(1, 4)};
    case 4:
      return {"3", mpq_class(3)};
    default:
      return {"1.25", mpq_class(5, 4)};
  }
}

Weighted random_problem(std::mt19937& rng, int vars) {
  Weighted p;
  p.vars = vars;
  p.clauses = shaped_clauses(rng, vars - static_cast<int>(rng() % 2));  // one unused now and then
  p.track = static_cast<Track>(1 + rng() % 3);
  p.typed = rng() % 3 != 0;
  if (cachet::is_projected(p.track)) {
    for (int v = 1; v <= vars; ++v)
      if (rng() % 2) p.shown.push_back(v);
  }
  if (cachet::is_weighted(p.track)) {
    for (int v = 1; v <= vars; ++v) {
      if (cachet::is_projected(p.track) && !std::binary_search(p.shown.begin(), p.shown.end(), v))
        continue;
      for (int lit : {v, -v}) {
        if (rng() % 3 == 0) continue;  // weighs 1
        auto [text, w] = random_weight(rng);
        p.weights.emplace_back(lit, w);
        p.weight_texts.push_back(text);
      }
    }
  }
  return p;
}

// The file, with each problem line before the header, after it, between
// clauses or after the last, as the draw has it.
std::string problem_text(const Weighted& p, std::mt19937& rng) {
  std::vector<std::string> lines;
  if (!p.shown.empty() || cachet::is_projected(p.track)) {
    // Shown variables over one or two lines, in either form.
    std::string first = rng() % 4 == 0 ? "c ind" : "c p show", second = "c p show";
    const std::size_t cut = p.shown.empty() ? 0 : rng() % (p.shown.size() + 1);
    for (std::size_t i = 0; i < p.shown.size(); ++i)
      (i < cut ? first : second) += spaced(p.shown[i]);
    lines.push_back(first + " 0");
    if (cut < p.shown.size()) lines.push_back(second + " 0");
  }
  for (std::size_t i = 0; i < p.weights.size(); ++i)
    lines.push_back("c p weight" + spaced(p.weights[i].first) + " " + p.weight_texts[i] + " 0");
  // Before the header, after it, after each clause.
  std::vector<std::vector<std::string>> slots(p.clauses.size() + 2);
  for (const std::string& l : lines) slots[rng() % slots.size()].push_back(l);
  std::string text;
  if (p.typed) text += std::string("c t ") + cachet::track_name(p.track) + "\n";
  text += "c a comment\n";
  for (const std::string& l : slots[0]) text += l + "\n";
  text += "p cnf";
  text += spaced(p.vars);
  text += spaced(static_cast<int>(p.clauses.size()));
  text += "\n";
  for (std::size_t i = 0; i <= p.clauses.size(); ++i) {
    for (const std::string& l : slots[i + 1]) text += l + "\n";
    if (i < p.clauses.size()) text += clause_line(p.clauses[i]);
  }
  return text;
}

// Sum over the assignments of the shown variables that extend to a model,
// of the product of their literals' weights. Shares nothing with the
// counter.
cachet::TrackCount enumerate(const Weighted& p) {
  std::vector<char> shown(static_cast<std::size_t>(p.vars) + 1,
                          cachet::is_projected(p.track) ? 0 : 1);
  for (int v : p.shown) shown[static_cast<std::size_t>(v)] = 1;
  std::vector<mpq_class> weight(2 * (static_cast<std::size_t>(p.vars) + 1), mpq_class(1));
  for (const auto& [lit, w] : p.weights) weight[2 * std::abs(lit) + (lit < 0)] = w;
  std::uint32_t shown_mask = 0;
  for (int v = 1; v <= p.vars; ++v)
    if (shown[static_cast<std::size_t>(v)]) shown_mask |= 1u << (v - 1);
  std::vector<char> seen(std::size_t{1} << p.vars, 0);
  cachet::TrackCount total;
  for (std::uint32_t a = 0; a < (1u << p.vars); ++a) {
    bool model = true;
    for (const auto& clause : p.clauses) {
      bool sat = false;
      for (int lit : clause) sat |= ((a >> (std::abs(lit) - 1)) & 1) == (lit > 0 ? 1u : 0u);
      if (!sat) {
        model = false;
        break;
      }
    }
    if (!model) continue;
    total.satisfiable = true;
    const std::uint32_t key = a & shown_mask;
    if (seen[key]) continue;
    seen[key] = 1;
    mpq_class w(1);
    for (int v = 1; v <= p.vars; ++v)
      if (shown[static_cast<std::size_t>(v)]) w *= weight[2 * v + (((a >> (v - 1)) & 1) ? 0 : 1)];
    total.value += w;
  }
  return total;
}

mpz_class model_count(const cachet::Cnf& cnf) {
  cachet::Counter counter(cnf, cachet::tree_hint(cnf), std::size_t{64} << 20);
  mpz_class count;
  counter.count(count.get_mpz_t());
  return count;
}

TEST(TrackCount, MatchesEnumerationOnThousandsOfSmallFormulas) {
  TempDir dir;
  const std::string path = dir.file("f.cnf");
  std::mt19937 rng(1729);
  int by_track[4] = {0, 0, 0, 0};
  int defined = 0, as_models = 0;
  for (int i = 0; i < 4000; ++i) {
    const Weighted p = random_problem(rng, 2 + static_cast<int>(rng() % 11));
    const std::string text = problem_text(p, rng);
    write_file(path, text);
    cachet::Cnf cnf;
    cachet::Problem asked;
    ASSERT_EQ(cachet::read_problem(path.c_str(), cnf, asked), "") << text;
    // Untyped, the lines that are there tell the problem.
    const bool projected = cachet::is_projected(p.track), weighted = !p.weights.empty();
    const Track want_track = p.typed     ? p.track
                             : projected ? (weighted ? Track::kPwmc : Track::kPmc)
                             : weighted  ? Track::kWmc
                                         : Track::kMc;
    ASSERT_EQ(asked.track, want_track) << text;
    if (want_track == Track::kMc) continue;
    ++by_track[static_cast<int>(p.track)];
    // Every tenth with a cache so small that it is emptied all the time.
    cachet::TrackCounter counter(cnf, asked,
                                 i % 10 == 0 ? std::size_t{4} << 10 : std::size_t{64} << 20);
    // Half of them with the hidden variables that the shown ones define
    // shown, and then, as the program does, a projection that shows
    // everything and weighs nothing counted by the model counter.
    cachet::TrackCount got;
    if (i % 3 == 0) {
      // The program's branching hint: the elimination tree at any width.
      cachet::BranchHint any_width;
      cachet::tree_hint(cnf, 0, 0, &any_width);
      counter.set_hint(any_width.bonus);
    }
    if (i % 2 && counter.show_defined(cnf, 10.0) > 0) ++defined;
    if (i % 2 && !counter.weighted() && counter.all_shown()) {
      ++as_models;
      cachet::Cnf clauses = cnf;
      clauses.unused = 0;
      got.value = mpq_class(model_count(clauses)) * counter.outside();
      got.satisfiable = got.value > 0;
    } else {
      got = counter.count();
    }
    const cachet::TrackCount want = enumerate(p);
    ASSERT_EQ(got.satisfiable, want.satisfiable) << text;
    ASSERT_EQ(got.value, want.value) << text;
  }
  for (Track t : {Track::kWmc, Track::kPmc, Track::kPwmc})
    EXPECT_GT(by_track[static_cast<int>(t)], 1000) << cachet::track_name(t);
  EXPECT_GT(defined, 300);
  EXPECT_GT(as_models, 100);
}

// Formulas too large to enumerate, where the answer is a model count of the
// same or of another formula: every variable shown, every weight 1, and
// the inputs of a circuit (which every input assignment extends).
TEST(TrackCount, AgreesWithTheModelCountWhereTheProblemIsOne) {
  TempDir dir;
  const std::string path = dir.file("f.cnf");
  std::mt19937 rng(99);
  for (int i = 0; i < 60; ++i) {
    const int vars = 24 + static_cast<int>(rng() % 12);
    const Clauses clauses = shaped_clauses(rng, vars);
    const std::string body = dimacs(vars, clauses);
    cachet::Cnf plain;
    write_file(path, body);
    ASSERT_EQ(cachet::read_cnf(path.c_str(), plain), "");
    const mpz_class mc = model_count(plain);
    std::string all = "c t pmc\nc p show";
    for (int v = 1; v <= vars; ++v) all += spaced(v);
    for (const std::string& text :
         {all + " 0\n" + body, "c t wmc\n" + body, "c t wmc\nc p weight 1 1 0\n" + body}) {
      write_file(path, text);
      cachet::Cnf cnf;
      cachet::Problem asked;
      ASSERT_EQ(cachet::read_problem(path.c_str(), cnf, asked), "");
      cachet::TrackCounter counter(cnf, asked, std::size_t{64} << 20);
      const cachet::TrackCount got = counter.count();
      EXPECT_EQ(got.value, mpq_class(mc)) << text;
      EXPECT_EQ(got.satisfiable, mc > 0);
    }
  }
  // A chain of full adders over random inputs: every input assignment
  // extends to exactly one model, so the projection onto the inputs is 2^n
  // and the weighted one the product of the inputs' weight sums.
  for (int n : {4, 8, 12}) {
    Clauses clauses;
    int next = 2 * n + 1;
    int carry = next++;
    clauses.push_back({-carry});
    for (int i = 0; i < n; ++i) {
      const int a = 2 * i + 1, b = 2 * i + 2;
      const int t = next++, s = next++, c1 = next++, c2 = next++, co = next++;
      auto xor_gate = [&](int g, int x, int y) {
        clauses.push_back({-g, x, y});
        clauses.push_back({-g, -x, -y});
        clauses.push_back({g, -x, y});
        clauses.push_back({g, x, -y});
      };
      auto and_gate = [&](int g, int x, int y) {
        clauses.push_back({-g, x});
        clauses.push_back({-g, y});
        clauses.push_back({g, -x, -y});
      };
      xor_gate(t, a, b);
      xor_gate(s, t, carry);
      and_gate(c1, a, b);
      and_gate(c2, t, carry);
      clauses.push_back({co, -c1});  // co = c1 or c2
      clauses.push_back({co, -c2});
      clauses.push_back({-co, c1, c2});
      carry = co;
    }
    std::string show = "c p show";
    for (int v = 1; v <= 2 * n; ++v) show += spaced(v);
    const std::string body = dimacs(next - 1, clauses);
    std::string weights;
    for (int v = 1; v <= 2 * n; ++v) weights += "c p weight " + std::to_string(v) + " 1/3 0\n";
    mpz_class two_n;
    mpz_ui_pow_ui(two_n.get_mpz_t(), 2, static_cast<unsigned long>(2 * n));
    mpq_class four_thirds_n(1);
    for (int v = 1; v <= 2 * n; ++v) four_thirds_n *= mpq_class(4, 3);
    const std::pair<std::string, mpq_class> cases[] = {
        {"c t pmc\n" + show + " 0\n" + body, mpq_class(two_n)},
        {"c t pwmc\n" + show + " 0\n" + weights + body, four_thirds_n},
    };
    for (const auto& [text, want] : cases) {
      write_file(path, text);
      cachet::Cnf cnf;
      cachet::Problem asked;
      ASSERT_EQ(cachet::read_problem(path.c_str(), cnf, asked), "");
      cachet::TrackCounter counter(cnf, asked, std::size_t{64} << 20);
      // Every gate's output is defined by the inputs.
      EXPECT_EQ(counter.show_defined(cnf, 60.0), 5 * n + 1);
      EXPECT_EQ(counter.count().value, want) << "n " << n;
    }
  }
}

// The reports, whole, and a plain model count in a file with problem lines
// of type mc, comments after the header, that reads as before.
TEST(TrackCount, Program) {
  TempDir dir;
  struct Case {
    const char* text;
    const char* count_line;
    const char* satisfiable;
  };
  const Case cases[] = {
      {"c t pmc\np cnf 3 2\nc p show 1 2 0\n1 2 3 0\n-1 -2 0\n",
       "exact projected model count: solutions 3", "satisfiable yes"},
      {"p cnf 2 1\nc p weight 1 0.3 0\nc p weight -1 0.7 0\n1 2 0\nc p weight 2 1/3 0\n"
       "c p weight -2 2/3 0\n",
       "exact weighted model count: solutions 8/15", "satisfiable yes"},
      {"c t pwmc\nc p show 1 0\nc p weight 1 0 0\np cnf 3 2\n1 0\n2 3 0\n",
       "exact projected weighted model count: solutions 0/1", "satisfiable yes"},
      {"c t wmc\np cnf 2 2\n1 0\n-1 0\n", "exact weighted model count: solutions 0/1",
       "satisfiable no"},
      // A shown variable in no clause counts twice, a hidden one once; 2 is
      // free when 1 is false.
      {"c t pmc\nc p show 1 3 0\np cnf 4 1\n1 2 0\n", "exact projected model count: solutions 4",
       "satisfiable yes"},
      {"c t mc\np cnf 3 1\nc a comment after the header\n1 0\n", "exact model count: solutions 4",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = dir.file("f.cnf");
    write_file(path, c.text);
    const RunResult r = run_program({build_path("cachet"), path, "-t", "60"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines;
    std::string line;
    for (char ch : r.out) {
      if (ch == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += ch;
      }
    }
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2], c.count_line);
    EXPECT_EQ(lines.back(), "end of report");
    if (c.satisfiable) {
      EXPECT_EQ(lines[lines.size() - 3], c.satisfiable);
    }
  }
}

// A projected count too long for its limit times out as a model count
// does.
TEST(TrackCount, ProgramTimesOut) {
  TempDir dir;
  const std::string path = dir.file("f.cnf");
  std::string text = "c t pmc\nc p show";
  for (int v = 1; v <= 120; ++v) text += spaced(v);
  text += " 0\n" + random_3cnf(240, 600, 7);
  write_file(path, text);
  const RunResult r = run_program({build_path("cachet"), path, "-t", "1"});
  EXPECT_EQ(r.status, 1);
  ASSERT_NE(r.out.rfind("timed out"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.rfind("timed out")), "timed out after 1 seconds\n");
}

}  // namespace
