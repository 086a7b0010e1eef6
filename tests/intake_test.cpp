// The streaming number reader against the C library's own scanf, the
// header rule, intake of the input formula and the occurrence test.
// Malformed formulas through these readers: malformed_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "formula/formula.h"
#include "io/io.h"
#include "tests/support.h"

namespace {

// What fscanf does with a text: the values read by repeated "%i " and the
// byte at which it stopped.
struct ScanTrace {
  std::vector<int> values;
  // Byte offset from the start of the text. The two trace functions reach it in different ways,
  // ftell in one and size minus remainder in the other, so the offsets can be compared directly.
  long stop;
};

// The blank after %i also swallows the white space behind each number, so stop lies past it.
// Binary mode keeps the offset ftell returns a plain byte count.
ScanTrace trace_fscanf(const std::string& path) {
  ScanTrace t;
  FILE* f = std::fopen(path.c_str(), "rb");
  int v;
  while (std::fscanf(f, "%i ", &v) == 1) t.values.push_back(v);
  // fscanf may have pushed one byte back; ftell accounts for it.
  t.stop = std::ftell(f);
  std::fclose(f);
  return t;
}

ScanTrace trace_instream(const std::string& path) {
  ScanTrace t;
  InStream in;
  // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and do not compile
  // in a function that returns a ScanTrace.
  EXPECT_TRUE(in.open(path.c_str()));
  int v;
  while (in.read_int(v)) t.values.push_back(v);
  // Count what is left to learn where the reader stopped.
  long rest = 0;
  while (in.get() != EOF) ++rest;
  // A text of 7 bytes with 3 still unread gives stop 4. The loop above has drained the reader, so
  // nothing more can be read from it here.
  t.stop = static_cast<long>(read_file(path).size()) - rest;
  return t;
}

// Joins 0 to 14 pieces with no separator of its own, so neighbours fuse into new tokens: "-" and
// "12" become -12, "0x" and "g" a prefix without digits. White space comes only from the pieces
// that hold it, and the text may be empty.
std::string random_token_text(std::mt19937& rng) {
  static const char* pieces[] = {"0",
                                 "1",
                                 "7",
                                 "8",
                                 "9",
                                 "00",
                                 "010",
                                 "08",
                                 "0x",
                                 "0X",
                                 "x",
                                 "f",
                                 "F",
                                 "a",
                                 "g",
                                 "-",
                                 "+",
                                 " ",
                                 "\n",
                                 "\t",
                                 "\r",
                                 "\v",
                                 "\f",
                                 "c",
                                 "p",
                                 "--",
                                 "-0x",
                                 "0xg",
                                 "12",
                                 "4294967296",
                                 "99999999999999999999",
                                 "-2147483649",
                                 "2147483648",
                                 "0x7fffffffffffffff1"};
  std::string s;
  int n = std::uniform_int_distribution<int>(0, 14)(rng);
  for (int i = 0; i < n; ++i)
    s += pieces[std::uniform_int_distribution<size_t>(0, std::size(pieces) - 1)(rng)];
  return s;
}

TEST(NumberReader, AgreesWithTheCLibraryOnRandomText) {
  TempDir dir;
  std::string path = dir.file("t");
  // A fixed seed gives the same sequence of texts on every run with a given library, so a failure
  // can be repeated.
  std::mt19937 rng(12345);
  for (int i = 0; i < 4000; ++i) {
    std::string text = random_token_text(rng);
    write_file(path, text);
    ScanTrace want = trace_fscanf(path);
    ScanTrace got = trace_instream(path);
    ASSERT_EQ(got.values, want.values) << "text: [" << text << "]";
    // Where both end at the end of the text, they consumed the same bytes.
    if (want.stop == static_cast<long>(text.size())) {
      // Where fscanf stops earlier, only the values are compared, not the offsets.
      EXPECT_EQ(got.stop, want.stop) << text;
    }
  }
}

// Checks the reader against values written out by hand, without fscanf. 4294967297 is 2^32 + 1,
// whose low 32 bits are 1; a 64-bit LONG_MAX has its low 32 bits all set, which reads as -1.
TEST(NumberReader, SignsBasesAndWrapping) {
  struct Case {
    const char* text;
    std::vector<int> values;
  } cases[] = {
      {"12 -7 +3 0", {12, -7, 3, 0}},
      {"010 0x1F 0XfF -0x10", {8, 31, 255, -16}},
      {"08", {0, 8}},  // octal stops at 8, which starts the next number
      {"0x", {0}},
      {"4294967297", {1}},             // strtol's value cut to 32 bits
      {"99999999999999999999", {-1}},  // saturated at LONG_MAX, then cut
      {"1 2 x 3", {1, 2}},
      {"", {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write_file(dir.file("t"), c.text);
    EXPECT_EQ(trace_instream(dir.file("t")).values, c.values) << c.text;
  }
}

// For a refused header, vars and clauses are placeholders that no check looks at.
struct HeaderCase {
  const char* text;
  bool ok;
  int vars, clauses;
};

// Holds read_header to the table and to fscanf at once. A blank in the pattern matches any run of
// white space, even none, so "pcnf3 2" passes; the leading p skips nothing, so " p cnf 3 2" fails.
// Negative counts pass, as range is not this reader's concern.
TEST(Header, MatchesScanfPatternRules) {
  const HeaderCase cases[] = {
      {"p cnf 3 2\n", true, 3, 2},   {"p  cnf\t010 0x2", true, 8, 2}, {"pcnf3 2", true, 3, 2},
      {"p cnf 3", false, 0, 0},      {" p cnf 3 2", false, 0, 0},     {"\np cnf 3 2", false, 0, 0},
      {"p cnf x 2", false, 0, 0},    {"p dnf 3 2", false, 0, 0},      {"", false, 0, 0},
      {"p cnf -4 -1", true, -4, -1},
  };
  TempDir dir;
  for (const HeaderCase& c : cases) {
    write_file(dir.file("h"), c.text);
    InStream in;
    ASSERT_TRUE(in.open(dir.file("h").c_str()));
    int v = 0, m = 0;
    bool ok = in.read_header(v, m);
    FILE* f = std::fopen(dir.file("h").c_str(), "rb");
    int sv = 0, sm = 0;
    bool sok = std::fscanf(f, "p cnf %i %i", &sv, &sm) == 2;
    std::fclose(f);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(ok, sok) << c.text;
    // After a refusal the numbers mean nothing: on "p cnf 3" fscanf has already stored 3 in sv
    // before it fails.
    if (ok) {
      EXPECT_EQ(v, c.vars);
      EXPECT_EQ(m, c.clauses);
      EXPECT_EQ(v, sv);
      EXPECT_EQ(m, sm);
    }
  }
}

TEST(InStream, PushBackWorksAcrossBufferRefills) {
  TempDir dir;
  // Numbers that straddle the 64 KiB buffer boundary many times.
  std::string text;
  std::vector<int> want;
  for (int i = 0; text.size() < 300000; ++i) {
    // Values run from -50000 to 50002, so their lengths vary and a buffer may end inside a number,
    // at a sign or at a separator. At 300000 bytes the text crosses the 65536-byte boundary four
    // times.
    int v = (i * 7919) % 100003 - 50000;
    text += std::to_string(v) + (i % 3 ? " " : "\n");
    want.push_back(v);
  }
  write_file(dir.file("big"), text);
  EXPECT_EQ(trace_instream(dir.file("big")).values, want);
}

// Runs readatom in-process on `input` and returns the working file text.
std::string intake(TempDir& dir, const std::string& input) {
  // readatom takes its output name from this global, so it must be set before the call.
  std::snprintf(currentfilestr, sizeof currentfilestr, "%s", dir.file("current").c_str());
  write_file(dir.file("input"), input);
  FILE* in = std::fopen(dir.file("input").c_str(), "rb");
  readatom(in);
  std::fclose(in);
  return read_file(currentfilestr);
}

// The header is written anew in decimal, so 010 0x2 becomes 8 2, while the bytes behind it stay as
// they are: carriage returns, a trailing % section, late comments, or no final line break.
TEST(Readatom, DropsCommentsRewritesHeaderCopiesTheRest) {
  struct Case {
    const char* input;
    const char* file;
    int vars, clauses;
  } cases[] = {
      {"c one\nc two\np cnf 3 2\n1 -2 0\n2 3 0\n", "p cnf 3 2\n1 -2 0\n2 3 0\n", 3, 2},
      {"c\ncanything\np  cnf\t010 0x2\n1 0 2 0", "p cnf 8 2\n1 0 2 0", 8, 2},
      {"p cnf 2 1\r\n1 2 0\r\n%\n0\n", "p cnf 2 1\r\n1 2 0\r\n%\n0\n", 2, 1},
      {"p cnf 2 1\n1 2 0\nc late comment\n", "p cnf 2 1\n1 2 0\nc late comment\n", 2, 1},
      {"p cnf 0 0", "p cnf 0 0", 0, 0},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so no working file from the case before is in the way.
    TempDir dir;
    EXPECT_EQ(intake(dir, c.input), c.file) << c.input;
    EXPECT_EQ(numatom2, c.vars);
    EXPECT_EQ(numclause2, c.clauses);
  }
}

// EXPECT_EXIT runs the statement in a child process, so the exit ends only that child. Its effects
// on the disk remain, which lets the parent inspect the victim afterwards.
TEST(Readatom, RefusesAPlantedLinkAndLeavesItsTargetAlone) {
  TempDir dir;
  write_file(dir.file("victim"), "precious");
  ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("current").c_str()), 0);
  EXPECT_EXIT(intake(dir, "p cnf 1 1\n1 0\n"), testing::ExitedWithCode(255), "^Bad open file\n$");
  EXPECT_EQ(read_file(dir.file("victim")), "precious");
  // A FIFO under the name must neither hang the run nor be written.
  unlink(dir.file("current").c_str());
  // Opening a FIFO for writing normally blocks until a reader comes, and none does here.
  ASSERT_EQ(mkfifo(dir.file("current").c_str(), 0600), 0);
  EXPECT_EXIT(intake(dir, "p cnf 1 1\n1 0\n"), testing::ExitedWithCode(255), "^Bad open file\n$");
}

// Writes the working file directly, bypassing readatom, so a case can pair a header with a body
// that does not fit it.
int findlit_in(TempDir& dir, const std::string& text, int literal) {
  std::snprintf(currentfilestr, sizeof currentfilestr, "%s", dir.file("current").c_str());
  write_file(currentfilestr, text);
  return findlit(literal);
}

// The sign does not matter: 4 and -4 both find the -4 in the file. Numbers follow the same base
// rules as elsewhere, so 03 counts as 3, and an empty clause uses up one of the declared clauses.
TEST(Findlit, FindsOnlyDeclaredClauses) {
  struct Case {
    const char* text;
    int literal;
    int found;
  } cases[] = {
      {"p cnf 4 2\n1 -4 0\n2 3 0\n", 4, 1},  {"p cnf 4 2\n1 -4 0\n2 3 0\n", -4, 1},
      {"p cnf 4 2\n1 -4 0\n2 3 0\n", 3, 1},  {"p cnf 5 2\n1 -4 0\n2 3 0\n", 5, 0},
      {"p cnf 5 1\n1 -4 0\n5 0\n", 5, 0},     // only after the declared clauses
      {"p cnf 5 0\nnot even numbers", 1, 0},  // no clause: the body is not read
      {"p cnf 3 2\n1 0x2 0\n03 0", 3, 1},    {"p cnf 3 2\n0\n0\n", 1, 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    EXPECT_EQ(findlit_in(dir, c.text, c.literal), c.found) << c.text << " / " << c.literal;
  }
  TempDir dir;
  // Three clauses are declared and one is present, yet the call returns, because the literal turns
  // up in the first clause and the search ends there. The counts must come from the header, not
  // from the clauses read.
  findlit_in(dir, "p cnf 7 3\n1 0\n", 1);
  EXPECT_EQ(numatom, 7);
  EXPECT_EQ(numclause, 3);
}

TEST(Findlit, MissingWorkingFile) {
  TempDir dir;
  std::snprintf(currentfilestr, sizeof currentfilestr, "%s", dir.file("missing").c_str());
  // The anchors demand that this message is all the child writes to standard error.
  EXPECT_EXIT(findlit(1), testing::ExitedWithCode(255), "^Bad open file\n$");
}

}  // namespace
