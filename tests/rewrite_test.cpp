// The literal assertion rewrite and the unit-clause append.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "formula/formula.h"
#include "io/io.h"
#include "tests/formulas.h"
#include "tests/support.h"

namespace {

// Points the working files into a fresh folder and gives the run an
// identity origin map of `vars` variables.
class WorkingFiles : public ::testing::Test {
 protected:
  void use(const std::string& formula, int vars) {
    std::snprintf(currentfilestr, sizeof currentfilestr, "%s", dir_.file("current.cnf").c_str());
    std::snprintf(tempfilestr, sizeof tempfilestr, "%s", dir_.file("temp.cnf").c_str());
    std::snprintf(tempfilestr2, sizeof tempfilestr2, "%s", dir_.file("temp.cnf_02").c_str());
    write_file(currentfilestr, formula);
    numatom2 = vars;
    map_.assign(static_cast<std::size_t>(vars) + 1, 0);
    for (int v = 0; v <= vars; ++v) map_[static_cast<std::size_t>(v)] = v;
    origin = map_.data();
  }
  std::string current() const { return read_file(currentfilestr); }
  void TearDown() override { origin = nullptr; }

  TempDir dir_;
  std::vector<int> map_;
};

struct RewriteCase {
  const char* name;
  std::string formula;
  int vars;  // numatom2
  int literal;
  int iteration;
  std::string expected;
  int result;
  int clauses;                  // numclause2 afterwards
  std::vector<int> origin_map;  // origin[1..vars] afterwards
};

// The short clauses of the result rule stand in a formula whose last variable
// is asserted: it occurs nowhere, so every clause comes back unchanged.
RewriteCase rule(const char* name, const std::vector<std::vector<int>>& short_clauses, int result) {
  std::string in = "p cnf 9 " + std::to_string(short_clauses.size() + 1) + "\n1 2 0\n";
  std::string out = "p cnf 8 " + std::to_string(short_clauses.size() + 1) + "\n1 2 0\n";
  for (const auto& c : short_clauses) {
    in += clause_line(c);
    out += clause_line(c);
  }
  return {name, in, 9, 9, 1, out, result, static_cast<int>(short_clauses.size()) + 1, range(1, 9)};
}

std::vector<RewriteCase> rewrite_cases() {
  const std::string wide500 = clause_line(range(1, 500));
  std::vector<int> with_opposites = range(1, 500);
  with_opposites.insert(with_opposites.begin() + 7, {-501, -501, -501});
  return {
      {"satisfied_dropped_unit_left",
       "p cnf 3 3\n1 2 0\n-1 3 0\n-2 -3 0\n",
       3,
       1,
       1,
       "p cnf 2 2\n2 0\n-1 -2 0\n",
       2,
       2,
       {2, 3, 3}},
      {"negative_literal_renumbers",
       "p cnf 4 2\n1 -2 3 -4 0\n2 4 0\n",
       4,
       -2,
       1,
       "p cnf 3 1\n3 0\n",
       3,
       1,
       {1, 3, 4, 4}},
      {"only_opposite_literals",
       "p cnf 2 2\n1 1 0\n-1 2 0\n",
       2,
       -1,
       1,
       "p cnf 1 1\n0\n",
       CONTRADICTION,
       1,
       {2, 2}},
      {"both_polarities_dropped", "p cnf 2 1\n1 -1 2 0\n", 2, 1, 1, "p cnf 1 0\n", 0, 0, {2, 2}},
      {"repeated_literals",
       "p cnf 3 2\n2 2 3 0\n-1 -1 2 0\n",
       3,
       1,
       1,
       "p cnf 2 2\n1 1 2 0\n1 0\n",
       1,
       2,
       {2, 3, 3}},
      {"input_unit_clause_reported_renumbered",
       "p cnf 3 2\n3 0\n1 2 3 0\n",
       3,
       2,
       1,
       "p cnf 2 1\n2 0\n",
       2,
       1,
       {1, 3, 3}},
      {"variable_occurs_nowhere",
       "p cnf 3 1\n1 3 0\n",
       3,
       2,
       1,
       "p cnf 2 1\n1 2 0\n",
       0,
       1,
       {1, 3, 3}},
      {"later_iteration_shifts_current_range_only",
       "p cnf 3 1\n-1 2 3 0\n",
       5,
       1,
       3,
       "p cnf 2 1\n1 2 0\n",
       0,
       1,
       {2, 3, 3, 4, 5}},
      {"shorter_count_second_pass",
       "c two passes\np cnf 3 10\n1 2 0\n" + repeat("2 -3 0\n", 9),
       3,
       1,
       1,
       "p cnf 2 9\n" + repeat("1 -2 0\n", 9),
       0,
       9,
       {2, 3, 3}},
      {"every_digit_length",
       "p cnf 100000001 1\n2 10 100 1000 10000 100000 1000000 10000000 "
       "100000000 -100000001 0\n",
       3,
       1,
       1,
       "p cnf 100000000 1\n1 9 99 999 9999 99999 999999 9999999 99999999 -100000000 0\n",
       0,
       1,
       {2, 3, 3}},
      {"clause_count_zero", "p cnf 3 0\n1 2 0\n", 3, 1, 1, "p cnf 2 0\n", 0, 0, {2, 3, 3}},
      {"text_after_last_clause_dropped",
       "p cnf 3 1\n1 2 0\n2 3 0\nnot a clause",
       3,
       3,
       1,
       "p cnf 2 1\n1 2 0\n",
       0,
       1,
       {1, 2, 3}},
      {"last_zero_ends_file", "p cnf 2 1\n1 2 0", 2, -1, 1, "p cnf 1 1\n1 0\n", 1, 1, {2, 2}},
      {"number_forms_and_free_layout", "c note\np  cnf\t9 0x2\n0x3 -010\n 0 1 2 0\r\n", 9, 9, 1,
       "p cnf 8 2\n3 -8 0\n1 2 0\n", 0, 2, range(1, 9)},
      {"clause_of_500", "p cnf 501 1\n" + wide500, 501, 501, 1, "p cnf 500 1\n" + wide500, 0, 1,
       range(1, 501)},
      {"opposites_take_no_slot", "p cnf 501 1\n" + clause_line(with_opposites), 501, 501, 1,
       "p cnf 500 1\n" + wide500, 0, 1, range(1, 501)},
      rule("rule_none", {}, 0),
      rule("rule_empty", {{}}, CONTRADICTION),
      rule("rule_last_positive_unit", {{3}, {5}}, 5),
      rule("rule_negative_unit_kept", {{3}, {-2}, {5}}, -2),
      rule("rule_negative_first", {{-2}, {3}}, -2),
      rule("rule_empty_after_unit", {{4}, {}}, CONTRADICTION),
      rule("rule_unit_after_empty", {{}, {4}}, 4),
      rule("rule_unit_after_negative_and_empty", {{-4}, {}, {5}}, 5),
  };
}

class RewriteTable : public WorkingFiles, public ::testing::WithParamInterface<RewriteCase> {};

TEST_P(RewriteTable, RewritesFile) {
  const RewriteCase& c = GetParam();
  use(c.formula, c.vars);
  numclause2 = -7;  // the header's count must be what is left
  EXPECT_EQ(updatefile(c.literal, c.iteration), c.result);
  EXPECT_EQ(current(), c.expected);
  EXPECT_EQ(numclause2, c.clauses);
  EXPECT_EQ(std::vector<int>(map_.begin() + 1, map_.end()), c.origin_map);
  EXPECT_FALSE(file_exists(tempfilestr));
}

INSTANTIATE_TEST_SUITE_P(Cases, RewriteTable, ::testing::ValuesIn(rewrite_cases()),
                         [](const auto& test) { return std::string(test.param.name); });

struct AppendCase {
  const char* name;
  std::string formula;
  int literal;
  std::string expected;
  int clauses;
};

class AppendTable : public WorkingFiles, public ::testing::WithParamInterface<AppendCase> {};

TEST_P(AppendTable, AppendsUnitClause) {
  const AppendCase& c = GetParam();
  use(c.formula, 5);
  updatefile_nu(c.literal);
  EXPECT_EQ(current(), c.expected);
  EXPECT_EQ(numclause2, c.clauses);
  EXPECT_EQ(map_, range(0, 5));
  EXPECT_FALSE(file_exists(tempfilestr));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppendTable,
    ::testing::Values(AppendCase{"body_kept", "p cnf 5 2\n1 2 0\n3 4 0\n", -5,
                                 "p cnf 5 3\n1 2 0\n3 4 0\n-5 0\n", 3},
                      AppendCase{"last_zero_ends_file", "p cnf 2 1\n1 2 0", 1,
                                 "p cnf 2 2\n1 2 0\n1 0\n", 2},
                      AppendCase{"crlf_and_trailing_text", "c x\np cnf 0x2 1\r\n1 2 0 junk\r\n", 2,
                                 "p cnf 2 2\r\n1 2 0 junk\r\n2 0\n", 2},
                      AppendCase{"header_only", "p cnf 3 0", 3, "p cnf 3 1\n3 0\n", 1}),
    [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------
// Failures end the process with the exact message; the working file stays.

struct FailureCase {
  const char* name;
  std::string formula;  // empty: no working file at all
  bool append;          // updatefile_nu instead of updatefile(1, 1)
  std::string out;
  std::string err;
};

std::string repeated(const std::string& text, int times) {
  std::string s;
  for (int k = 0; k < times; ++k) s += text;
  return s;
}

class FailureTable : public WorkingFiles, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTable, EndsWithMessage) {
  const FailureCase& c = GetParam();
  use(c.formula, 600);
  if (c.formula.empty()) ::unlink(currentfilestr);
  RunResult r = run_in_child([&] {
    if (c.append)
      updatefile_nu(1);
    else
      updatefile(1, 1);
  });
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  if (!c.formula.empty()) {
    EXPECT_EQ(current(), c.formula);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureTable,
    ::testing::Values(FailureCase{"no_working_file", "", false, "", "Bad open file\n"},
                      FailureCase{"no_working_file_append", "", true, "", "Bad open file\n"},
                      // Malformed formulas through the rewrite itself: malformed_test.cpp.
                      FailureCase{"no_header_append", "p cnf x 1\n1 0\n", true, "",
                                  "Bad input file\n"},
                      // Laid out as written, so whole blocks of it are read at once, up
                      // to the reader's last bytes.
                      FailureCase{"written_clause_of_501_literals",
                                  "p cnf 600 42\n2 3 0\n" + clause_line(range(2, 502)) +
                                      repeated(clause_line({2, 3}), 40),
                                  false, "ERROR - clause too long\n", ""}),
    [](const auto& test) { return std::string(test.param.name); });

// The reader's eight-bytes-at-a-time path against scanf itself, over tokens
// of every form, many of them across the reader's buffer boundaries.
TEST(ReadInt, AgreesWithScanf) {
  const char* forms[] = {"0",           "-0",         "7",
                         "-7",          "+7",         "150000",
                         "-149999",     "1234567",    "12345678",
                         "-99999999",   "007",        "0x1F",
                         "-0X7fffffff", "2147483647", "-2147483648",
                         "2147483648",  "4294967297", "99999999999999999999",
                         "-",           "12ab"};
  std::string text;
  std::vector<std::string> tokens;
  unsigned state = 1;
  while (text.size() < 3 * 65536) {
    state = state * 1103515245u + 12345u;
    const std::string t = forms[(state >> 16) % (sizeof forms / sizeof *forms)];
    if (t == "-" || t == "12ab") continue;
    tokens.push_back(t);
    text += t;
    text += ((state >> 8) & 3) == 0 ? "\n" : ((state >> 8) & 3) == 1 ? " \t " : " ";
  }
  text += "12ab";
  TempDir dir;
  write_file(dir.file("ints"), text);
  InStream in;
  ASSERT_TRUE(in.open(dir.file("ints").c_str()));
  for (const std::string& t : tokens) {
    int expect = 0, got = 0;
    ASSERT_EQ(std::sscanf(t.c_str(), "%i", &expect), 1);
    ASSERT_TRUE(in.read_int(got)) << t;
    ASSERT_EQ(got, expect) << t;
  }
  int v = 0;
  ASSERT_TRUE(in.read_int(v));  // "12", then "ab" is no number
  EXPECT_EQ(v, 12);
  EXPECT_FALSE(in.read_int(v));
}

TEST_F(WorkingFiles, ScratchFileRefusedAtPlantedLink) {
  use("p cnf 2 1\n1 2 0\n", 2);
  const std::string victim = dir_.file("victim");
  write_file(victim, "keep me");
  ASSERT_EQ(::symlink(victim.c_str(), tempfilestr), 0);
  for (bool append : {false, true}) {
    RunResult r = run_in_child([&] {
      if (append)
        updatefile_nu(1);
      else
        updatefile(1, 1);
    });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Bad open file\n");
  }
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(current(), "p cnf 2 1\n1 2 0\n");
}

// A full disk must not let a truncated formula replace the working file.
TEST_F(WorkingFiles, WriteFailureKeepsWorkingFile) {
  std::string formula = "p cnf 3 20000\n";
  for (int i = 0; i < 20000; ++i) formula += "-1 2 3 0\n";
  use(formula, 3);
  for (bool append : {false, true}) {
    RunResult r = run_in_child([&] {
      std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {4096, 4096};
      setrlimit(RLIMIT_FSIZE, &limit);
      if (append)
        updatefile_nu(1);
      else
        updatefile(1, 1);
    });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Bad open file\n");
    EXPECT_EQ(current(), formula);
    EXPECT_FALSE(file_exists(tempfilestr));
  }
}

// ---------------------------------------------------------------------------
// The rewrite against a plain reference that reads with fscanf itself, on
// random formulas whose numbers come in every form that "%i " accepts, with
// every kind of white space, and long enough to cross many buffer and block
// boundaries at varied offsets. The fast path must never show.

struct Expected {
  bool ok;
  std::string text;  // ok: the working file afterwards
  int result;
  int clauses;
  std::string out, err;  // not ok: what the run prints before it ends
};

Expected reference_rewrite(const std::string& path, int literal) {
  Expected x{false, "", 0, 0, "", ""};
  FILE* f = std::fopen(path.c_str(), "rb");
  int c = std::fgetc(f);
  while (c == 'c') {
    while (c != EOF && c != '\n') c = std::fgetc(f);
    c = std::fgetc(f);
  }
  if (c != EOF) std::ungetc(c, f);
  int vars, clauses;
  if (std::fscanf(f, "p cnf %i %i", &vars, &clauses) != 2) {
    std::fclose(f);
    x.err = "Bad input file\n";
    return x;
  }
  const long long a = std::llabs(literal);
  std::string body;
  int dropped = 0, result = 0;
  for (int k = 0; k < clauses; ++k) {
    std::vector<int> kept;
    bool satisfied = false;
    for (;;) {
      if (kept.size() == 501) {
        std::fclose(f);
        x.out = "ERROR - clause too long\n";
        return x;
      }
      int e;
      if (std::fscanf(f, "%i ", &e) != 1) {
        std::fclose(f);
        x.err = "Bad input file\n";
        return x;
      }
      if (e == 0) break;
      const long long v = std::llabs(static_cast<long long>(e));
      if (v > vars) {
        std::fclose(f);
        x.err = "Bad input file\n";
        return x;
      }
      if (e == -literal) continue;
      if (e == literal)
        satisfied = true;
      else if (v > a)
        e += e > 0 ? -1 : 1;
      kept.push_back(e);
    }
    if (satisfied) {
      ++dropped;
      continue;
    }
    for (int e : kept) body += std::to_string(e) + " ";
    body += "0\n";
    if (kept.empty())
      result = CONTRADICTION;
    else if (kept.size() == 1 && result >= 0)
      result = kept[0];
  }
  std::fclose(f);
  x.ok = true;
  x.clauses = clauses - dropped;
  x.text = "p cnf " + std::to_string(vars - 1) + " " + std::to_string(x.clauses) + "\n" + body;
  x.result = result;
  return x;
}

// One literal (or a clause's 0) in a random one of the forms "%i " reads.
std::string spell(std::mt19937& rng, int value, bool adversarial) {
  char text[64];
  const unsigned m = value < 0 ? 0U - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  const char* sign = value < 0 ? "-" : "";
  switch (adversarial ? rng() % 9 : 0) {
    case 1:
      std::snprintf(text, sizeof text, "%s0x%x", sign, m);
      break;
    case 2:
      std::snprintf(text, sizeof text, "%s0X%X", sign, m);
      break;
    case 3:
      std::snprintf(text, sizeof text, "%s0%o", sign, m);
      break;
    case 4:
      std::snprintf(text, sizeof text, "%s%08o", sign, m);
      break;  // eight octal digits
    case 5:
      std::snprintf(text, sizeof text, "%s%u", value < 0 ? "-" : "+", m);
      break;
    case 6:  // wraps to the same int
      std::snprintf(text, sizeof text, "%s%llu", sign, 4294967296ULL + m);
      break;
    case 7:  // the same int after strtol's saturation or 32-bit wrapping
      if (value == -1)
        std::snprintf(text, sizeof text, "99999999999999999999");
      else if (value == 1)
        std::snprintf(text, sizeof text, "4294967297");
      else
        std::snprintf(text, sizeof text, "%s%u", sign, m);
      break;
    case 8:
      std::snprintf(text, sizeof text, "%s0000%u", value < 0 ? "-" : "", m);
      break;
    default:
      std::snprintf(text, sizeof text, "%s%u", sign, m);
  }
  if (value == 0 && adversarial && rng() % 2) return rng() % 2 ? "-0" : "00";
  return text;
}

std::string random_space(std::mt19937& rng, bool adversarial) {
  static const char* kinds[] = {" ", "\n", "\t", "\r\n", "  ", "\v", "\f", "\r", " \n\n "};
  return adversarial ? kinds[rng() % 9] : (rng() % 4 ? " " : "\n");
}

// A formula of about `bytes` bytes over `vars` variables; `odd` in 1000
// tokens take an unusual form, and some formulas carry one fault. A
// `written` one is laid out as the rewrite writes (one blank after each
// literal, a line break after each 0), mostly in clauses of two literals or
// more, and its header may count a clause less than it holds.
std::string random_formula(std::mt19937& rng, int vars, std::size_t bytes, unsigned odd,
                           int& clauses, bool written = false) {
  std::string body;
  clauses = 0;
  std::uniform_int_distribution<int> var(1, vars);
  // A fault, somewhere in the body or none.
  static const char* faults[] = {"x 0\n", "1x 0\n",   "- 1 0\n", "1 -\t0\n", "2 +-1 0\n",
                                 "1 2",   "3 0x 0\n", "--1 0\n", "1-2 0\n",  "3-0\n"};
  const auto fault = static_cast<unsigned>(rng() % 18);
  const std::size_t fault_at = rng() % (bytes + 1);
  bool faulted = false;
  while (body.size() < bytes) {
    if (!faulted && body.size() >= fault_at) {
      faulted = true;
      if (fault < std::size(faults)) {
        body += faults[fault];
        ++clauses;
      } else if (fault == std::size(faults)) {
        body += std::to_string(vars + 1) + " 0\n";  // beyond the header's count
        ++clauses;
      }
    }
    const int width = !written          ? static_cast<int>(rng() % 5)
                      : rng() % 24 == 0 ? static_cast<int>(rng() % 2)
                                        : static_cast<int>(2 + rng() % 6);
    for (int i = 0; i <= width; ++i) {
      const bool last = i == width;
      const int v = last ? 0 : var(rng);
      const int l = rng() % 2 ? v : -v;
      const bool adversarial = rng() % 1000 < odd;
      body += spell(rng, l, adversarial) +
              (written && !adversarial ? (last ? "\n" : " ") : random_space(rng, adversarial));
    }
    ++clauses;
  }
  if (fault == std::size(faults) + 1) ++clauses;         // one clause too few
  if (written && rng() % 4 == 0) --clauses;              // the last clause is not read
  if (rng() % 3 == 0 && !body.empty()) body.pop_back();  // last token ends the file
  return "p cnf " + std::to_string(vars) + " " + std::to_string(clauses) + "\n" + body;
}

}  // namespace

// The mask width by name, in the test names.
static void PrintTo(BlockScan scan, std::ostream* os) {
  *os << (scan == BlockScan::wide ? "wide" : scan == BlockScan::narrow ? "narrow" : "bytes");
}

namespace {

// With the machine's own mask width, with the narrow one that every x86-64
// machine has, and a byte at a time as a machine without either does: each
// no wider than the machine's own.
class ScanfReference : public WorkingFiles, public ::testing::WithParamInterface<BlockScan> {
 protected:
  void SetUp() override { rewrite_block_scan = std::min(GetParam(), machine_); }
  void TearDown() override {
    rewrite_block_scan = machine_;
    WorkingFiles::TearDown();
  }
  const BlockScan machine_ = rewrite_block_scan;
};

TEST_P(ScanfReference, AgreesWithScanf) {
  std::mt19937 rng(4242);
  struct Shape {
    int count, vars;
    std::size_t bytes;
    unsigned odd;
    bool written;
  };
  // Long plain formulas cross the reader's buffer many times, and the
  // writer's 256 KiB blocks with a clause left over at varied offsets; short
  // ones are dense with unusual forms. Formulas as the rewrite writes them
  // take its whole-block path, broken off wherever a short clause, the
  // asserted variable, a literal of ten, a hundred, ... (its length falls),
  // a fault or the header's last clause falls in a block.
  const Shape shapes[] = {
      {6, 150000, 300000, 2, false}, {3, 150000, 1100000, 2, false}, {6, 120, 140000, 30, false},
      {300, 40, 300, 300, false},    {100, 12, 60, 1000, false},     {8, 150000, 300000, 1, true},
      {8, 1000, 200000, 1, true},    {40, 30, 3000, 0, true},        {200, 9, 400, 0, true}};
  int runs = 0;
  for (const Shape& shape : shapes) {
    for (int k = 0; k < shape.count; ++k) {
      int clauses = 0;
      const std::string formula =
          random_formula(rng, shape.vars, shape.bytes, shape.odd, clauses, shape.written);
      use(formula, shape.vars);
      const int v = std::uniform_int_distribution<int>(1, shape.vars)(rng);
      const int literal = rng() % 2 ? v : -v;
      const Expected want = reference_rewrite(currentfilestr, literal);
      SCOPED_TRACE("formula " + std::to_string(runs++) + ", literal " + std::to_string(literal));
      // In a child, so that a wrong fatal end shows as a difference.
      RunResult r = run_in_child([&] {
        const int result = updatefile(literal, 1);
        std::printf("%d %d\n", result, numclause2);
      });
      if (want.ok) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::to_string(want.result) + " " + std::to_string(want.clauses) + "\n");
        ASSERT_EQ(current(), want.text) << formula.substr(0, 400);
      } else {
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, want.out);
        ASSERT_EQ(r.err, want.err) << formula.substr(0, 400);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, ScanfReference,
                         ::testing::Values(BlockScan::wide, BlockScan::narrow, BlockScan::bytes),
                         [](const auto& test) {
                           return test.param == BlockScan::wide     ? "machine"
                                  : test.param == BlockScan::narrow ? "narrow"
                                                                    : "bytes";
                         });

}  // namespace
