// The clause store's loader: its failures in a child process (exact
// message, stream and status), and its block layout in process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sampler/sampler.h"
#include "tests/formulas.h"
#include "tests/support.h"

namespace {

struct LoadCase {
  const char* name;
  std::string text;
  std::string out;  // standard output up to the runner's own report
  std::string err;
  int status;
};

// Malformed formulas through the loader: malformed_test.cpp.

// The width limit ends the load at the 501st literal, whatever follows it.
TEST(Loader, ClauseTooLongEndsAtItsLiteral) {
  TempDir dir;
  const std::string path = dir.file("case.cnf");
  write_file(path, "p cnf 501 1\n" + literals_text(range(1, 501)) + "junk");
  RunResult r = run_program({build_path("sample_runner"), path, "-tries", "1", "-cutoff", "5"});
  EXPECT_EQ(r.out, "ERROR - clause too long\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 255);
}

TEST(Loader, UnopenableAndOverlongPaths) {
  TempDir dir;
  RunResult missing = run_program({build_path("sample_runner"), dir.file("none.cnf")});
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Bad open file\n");
  EXPECT_EQ(missing.status, 255);

  // The name buffer holds 499 characters: a name of 499 loads, one of
  // 500 is refused even though it names the same file.
  write_file(dir.file("f.cnf"), "p cnf 1 1\n1 0\n");
  for (std::size_t length : {499u, 500u}) {
    std::string name = dir.path();
    name += std::string(length - name.size() - 6, '/');
    name += "/f.cnf";
    ASSERT_EQ(name.size(), length);
    RunResult r = run_program({build_path("sample_runner"), name, "-tries", "1"});
    EXPECT_EQ(r.err, length == 499 ? "" : "Bad open file\n") << length;
    EXPECT_EQ(r.status, length == 499 ? 0 : 255) << length;
  }
}

TEST(Loader, AcceptedShapes) {
  const std::vector<LoadCase> cases = {
      {"comments, hex and octal, trailing text",
       "c a\nc\np  cnf\t03 0x2\n1 -0x2 0 02\n3 0 trailing words\n",
       "numtry 1 numsuccesstry 1 numflip 5\n", "", 0},
      {"clause of 500 literals", "p cnf 500 1\n" + clause_line(range(1, 500)),
       "numtry 1 numsuccesstry 1 numflip 5\n", "", 0},
      {"empty clause after clause 0", "p cnf 2 2\n1 2 0\n0\n",
       "numtry 1 numsuccesstry 0 numflip 5\n", "", 0},
      {"no clauses", "p cnf 2 0\n", "numtry 1 numsuccesstry 1 numflip 5\n", "", 0},
  };
  TempDir dir;
  for (const LoadCase& c : cases) {
    std::string path = dir.file("case.cnf");
    write_file(path, c.text);
    RunResult r = run_program({build_path("sample_runner"), path, "-tries", "1", "-cutoff", "5"});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
  }
}

TEST(Loader, LargestDeclaredCountsLoad) {
  TempDir dir;
  std::string path = dir.file("big.cnf");
  write_file(path, "p cnf 150000 500000\n" + repeat("150000 -1 0\n", 500000));
  RunResult r = run_program({build_path("sample_runner"), path, "-tries", "0"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "numtry 0 numsuccesstry 0 numflip 0");
}

// ---------------------------------------------------------------------------
// Block layout, in process.

class Blocks : public ::testing::Test {
 protected:
  void TearDown() override {
    if (loaded) freethings();
  }
  // Loads `text`; returns what the load wrote on standard error.
  std::string load(const std::string& text) {
    if (loaded) freethings();
    std::string path = dir.file("blocks.cnf");
    write_file(path, text);
    std::strcpy(inputCNFFile, path.c_str());
    ::testing::internal::CaptureStderr();
    initprob();
    loaded = true;
    return ::testing::internal::GetCapturedStderr();
  }
  // The block that holds `p`, or -1.
  static int block_of(const int* p) {
    for (int b = 0; b < storerecnum; ++b) {
      if (p >= storerec[b] && p < storerec[b] + STORE_BLOCK) return b;
    }
    return -1;
  }
  TempDir dir;
  bool loaded = false;
};

// Clause 0 of one literal and 3998 or 3999 clauses of 500: the last clause
// then sees 500 or 499 integers left in the first block.
TEST_F(Blocks, NewBlockBeforeAClauseWhenFewerThan500Remain) {
  const std::string wide = clause_line(range(1, 500));
  for (auto [full, expect_block] : {std::pair{3998, 0}, std::pair{3999, 1}}) {
    std::string text =
        "p cnf 500 " + std::to_string(full + 2) + "\n1 0\n" + repeat(wide, full) + "2 3 0\n";
    load(text);
    const int last = full + 1;
    EXPECT_EQ(block_of(clause[0]), 0);
    EXPECT_EQ(clause[0], storerec[0]);
    EXPECT_EQ(block_of(clause[last]), expect_block) << full;
    EXPECT_EQ(size[last], 2);
    EXPECT_EQ(clause[last][1], 3);
    if (expect_block == 1) {
      EXPECT_EQ(clause[last], storerec[1]);
    }
  }
}

// 2000 clauses of 500 times -1 leave 1,000,000 integers for the list of -1,
// which fits exactly; one clause more makes the list one integer too long.
TEST_F(Blocks, OccurrenceListThatFitsExactlyStays) {
  const std::string wide = repeat("-1 ", 500) + "0\n";
  std::string err = load("p cnf 1 2000\n" + repeat(wide, 2000));
  EXPECT_EQ(err, "");
  EXPECT_EQ(storerecnum, 1);
  EXPECT_EQ(numoccurence[ATOM_LIMIT - 1], 1000000);

  err = load("p cnf 1 2001\n" + repeat(wide, 2000) + "-1 0\n");
  EXPECT_EQ(err, "allocating memory...\n");
  EXPECT_EQ(storerecnum, 2);
  EXPECT_EQ(occurence[ATOM_LIMIT - 1], storerec[1]);
  EXPECT_EQ(numoccurence[ATOM_LIMIT - 1], 1000001);
  EXPECT_EQ(occurence[ATOM_LIMIT - 1][1000000], 2000);
}

// A repeated literal can make a list longer than a block: it gets a block
// of exactly its length, and the next list starts a further block.
TEST_F(Blocks, OccurrenceListLongerThanABlock) {
  const std::string wide = repeat("-1 ", 500) + "0\n";
  std::string err = load("p cnf 2 4002\n" + repeat(wide, 4001) + "2 -1 0\n");
  EXPECT_EQ(err, "allocating memory...\nallocating memory...\n");
  const int n = 4001 * 500 + 1;
  ASSERT_EQ(numoccurence[ATOM_LIMIT - 1], n);
  ASSERT_EQ(storerecnum, 4);
  const int* list = occurence[ATOM_LIMIT - 1];
  EXPECT_EQ(list, storerec[2]);
  EXPECT_EQ(list[0], 0);
  EXPECT_EQ(list[499], 0);
  EXPECT_EQ(list[500], 1);
  EXPECT_EQ(list[n - 1], 4001);
  EXPECT_EQ(occurence[ATOM_LIMIT + 2], storerec[3]);
  EXPECT_EQ(occurence[ATOM_LIMIT + 2][0], 4001);
}

TEST_F(Blocks, OccurrenceListsAscendingWithRepeats) {
  load("c x\np cnf 3 4\n1 -2 1 0\n2 3 0\n\n-2 -2 1 0 3 0\n");
  EXPECT_EQ(numoccurence[ATOM_LIMIT], 0);
  auto list = [](int lit) {
    const int i = lit + ATOM_LIMIT;
    return std::vector<int>(occurence[i], occurence[i] + numoccurence[i]);
  };
  EXPECT_EQ(list(1), (std::vector<int>{0, 0, 2}));
  EXPECT_EQ(list(-2), (std::vector<int>{0, 2, 2}));
  EXPECT_EQ(list(2), (std::vector<int>{1}));
  EXPECT_EQ(list(3), (std::vector<int>{1, 3}));
  EXPECT_EQ(list(-1), std::vector<int>{});
  EXPECT_EQ(size[0], 3);
  EXPECT_EQ(std::vector<int>(clause[0], clause[0] + 3), (std::vector<int>{1, -2, 1}));
  // A second load starts a fresh record in its own blocks.
  load("p cnf 1 1\n1 0\n");
  EXPECT_EQ(storerecnum, 1);
  EXPECT_EQ(clause[0], storerec[0]);
}

}  // namespace
