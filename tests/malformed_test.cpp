// The corpus of malformed formulas (tests/malformed/, one defect per file)
// through every reader of formula files: intake, the occurrence test, the
// sampler's loader, the rewrite, and the two exact counters. The table has a
// row per file and a column per reader with the reader's exact message,
// stream and status; a file without a row, or a row without a file, fails.
// A new defect is one new file and one row.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "formula/formula.h"
#include "tests/support.h"

namespace {

const std::string kCorpus = std::string(MORVANE_SOURCE_DIR) + "/tests/malformed";

// What one of morvane's readers does with a file. An accepted file (status
// 0) is read to its end without a message; the reader's own output is not
// compared then.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};
const Outcome kOk{0, "", ""};
const Outcome kBad{255, "", "Bad input file\n"};
const Outcome kAtoms{255, "", "ERROR - too many atoms\n"};
const Outcome kClauses{255, "", "ERROR - too many clauses\n"};
const Outcome kWidth{255, "ERROR - clause too long\n", ""};
const Outcome kFormat{255, "", "ERROR - incorrect problem format or extraneous characters\n"};

// The exact counters' reasons on standard error; kCounted: the file counts.
const char* const kCounted = "";
const char* const kNoHeader = "no \"p cnf\" header";
const char* const kNegative = "negative count in the header";
const char* const kNotInteger = "a token that is not an integer";
const char* const kFewer = "fewer clauses than the header declares";
const char* const kCachetRange = "literal out of the declared variable range";
const char* const kRelsatRange = "a literal beyond the declared variables";
const char* const kCachetVars = "more than 16777216 variables declared";
const char* const kRelsatVars = "too many variables in the header";
// The end of relsat's reason for a problem line it does not count.
#define PLAIN "; relsat counts plain models only"

struct Row {
  const char* file;
  // Intake reads only the header: counts not negative, variables within the
  // clause store's limit. The body reaches the working file unread.
  Outcome intake;
  // The occurrence test reads the working file, which always starts with
  // its header, up to the declared clause count; it looks at no variable.
  Outcome occurrence;
  Outcome loader;
  // Negative counts cannot come from the program's own writers; the
  // rewrite passes them through.
  Outcome rewrite;
  const char* cachet;
  const char* relsat;
};

// file, intake, occurrence test, loader, rewrite, cachet, relsat
const Row kRows[] = {
    {"absurd_variable_count.cnf", kAtoms, kOk, kAtoms, kOk, kCachetVars, kRelsatVars},
    {"blank_before_header.cnf", kBad, kBad, kBad, kBad, kNoHeader, kNoHeader},
    {"clause_of_501_literals.cnf", kOk, kOk, kWidth, kWidth, kCounted, kCounted},
    {"comment_after_a_blank.cnf", kBad, kBad, kBad, kBad, kNoHeader, kNoHeader},
    // Comment lines may stand anywhere in cachet's input.
    {"comment_after_header.cnf", kOk, kBad, kBad, kBad, kCounted, kNotInteger},
    {"comment_without_line_break.cnf", kBad, kBad, kBad, kBad, kNoHeader, kNoHeader},
    {"comments_only.cnf", kBad, kBad, kBad, kBad, kNoHeader, kNoHeader},
    {"empty.cnf", kBad, kBad, kBad, kBad, kNoHeader, kNoHeader},
    {"empty_first_clause.cnf", kOk, kOk, kFormat, kOk, kCounted, kCounted},
    {"empty_line_after_comments.cnf", kBad, kBad, kBad, kBad, kNoHeader, kNoHeader},
    {"empty_line_before_header.cnf", kBad, kBad, kBad, kBad, kNoHeader, kNoHeader},
    {"fewer_clauses_than_declared.cnf", kOk, kBad, kBad, kBad, kFewer, kFewer},
    {"header_not_cnf.cnf", kBad, kBad, kBad, kBad, kNoHeader, kNoHeader},
    {"header_without_clause_count.cnf", kBad, kBad, kBad, kBad, kNoHeader, kNoHeader},
    {"header_word_for_count.cnf", kBad, kBad, kBad, kBad, kNoHeader, kNoHeader},
    {"int_min_literal.cnf", kOk, kOk, kBad, kBad, kCachetRange, kRelsatRange},
    {"last_clause_without_zero.cnf", kOk, kBad, kBad, kBad, kFewer, kFewer},
    {"literal_without_variables.cnf", kBad, kOk, kBad, kBad, kCachetRange, kRelsatRange},
    {"negated_variable_above_count.cnf", kOk, kOk, kBad, kBad, kCachetRange, kRelsatRange},
    {"negative_clause_count.cnf", kBad, kBad, kBad, kOk, kNegative, kNegative},
    {"negative_variable_count.cnf", kBad, kOk, kBad, kOk, kNegative, kNegative},
    {"no_variables_fewer_clauses.cnf", kBad, kBad, kBad, kBad, kFewer, kFewer},
    {"nul_byte_in_clause.cnf", kOk, kBad, kBad, kBad, kNotInteger, kNotInteger},
    {"sign_without_digits.cnf", kOk, kBad, kBad, kBad, kNotInteger, kNotInteger},
    {"three_million_variables.cnf", kAtoms, kOk, kAtoms, kOk, kCounted, kRelsatVars},
    {"too_many_clauses.cnf", kOk, kBad, kClauses, kBad, kFewer, kFewer},
    {"too_many_variables.cnf", kAtoms, kOk, kAtoms, kOk, kCounted, kCounted},
    {"too_many_variables_and_clauses.cnf", kAtoms, kBad, kAtoms, kBad, kFewer, kFewer},
    {"variable_above_count.cnf", kOk, kOk, kBad, kBad, kCachetRange, kRelsatRange},
    // 2^31 reads as a negative count.
    {"variable_count_beyond_int.cnf", kBad, kOk, kBad, kBad, kNegative, kNegative},
    {"word_in_clause.cnf", kOk, kBad, kBad, kBad, kNotInteger, kNotInteger},
    // The problem lines of the weighted and projected counts: cachet reads
    // them, with the line number; relsat refuses every one that asks for
    // more than a plain count; the other readers take them for comments
    // where they take comments at all (the occurrence test reads only
    // working files, which begin with their header).
    {"ind_variable_not_a_number.cnf", kOk, kBad, kBad, kBad,
     "line 2: a shown variable that is not a number: x",
     "after the header: a projection (\"c ind\")" PLAIN},
    {"show_variable_above_count.cnf", kOk, kBad, kBad, kBad,
     "line 3: shown variable 4 out of the declared range 1..3",
     "line 1: a problem of type pmc" PLAIN},
    {"show_variable_zero.cnf", kOk, kBad, kOk, kOk, "line 1: shown variable 0 out of range",
     "line 1: a projection (\"c p show\")" PLAIN},
    {"show_without_zero.cnf", kOk, kBad, kOk, kOk, "line 1: a \"c p show\" line ends with 0",
     "line 1: a projection (\"c p show\")" PLAIN},
    {"type_after_header.cnf", kOk, kBad, kBad, kBad,
     "line 2: the \"c t\" line comes before the header and the problem lines",
     "after the header: a problem of type pmc" PLAIN},
    {"type_given_twice.cnf", kOk, kBad, kOk, kOk, "line 2: a second \"c t\" line",
     "line 1: a problem of type wmc" PLAIN},
    {"type_mc_with_show.cnf", kOk, kBad, kOk, kOk, "line 2: a projection in a problem of type mc",
     "line 2: a projection (\"c p show\")" PLAIN},
    {"type_pmc_with_weight.cnf", kOk, kBad, kOk, kOk, "line 5: a weight in a problem of type pmc",
     "line 1: a problem of type pmc" PLAIN},
    {"type_pmc_without_show.cnf", kOk, kBad, kOk, kOk,
     "line 1: a problem of type pmc without a \"c p show\" line",
     "line 1: a problem of type pmc" PLAIN},
    {"type_unknown.cnf", kOk, kBad, kOk, kOk,
     "line 1: unknown problem type \"xmc\" (mc, wmc, pmc or pwmc)",
     "line 1: unknown problem type \"xmc\"" PLAIN},
    {"weight_given_twice.cnf", kOk, kBad, kBad, kBad, "line 4: a second weight for literal 2",
     "line 1: a problem of type wmc" PLAIN},
    {"weight_negative.cnf", kOk, kOk, kOk, kOk,
     "line 3: a weight that is not a non-negative decimal or fraction: -0.5",
     "after the clauses: a weight (\"c p weight\")" PLAIN},
    {"weight_not_a_number.cnf", kOk, kBad, kOk, kOk,
     "line 2: a weight that is not a non-negative decimal or fraction: 0.5x",
     "line 1: a problem of type wmc" PLAIN},
    {"weight_on_hidden_variable.cnf", kOk, kBad, kOk, kOk,
     "line 3: a weight on variable 2, which is not shown", "line 1: a problem of type pwmc" PLAIN},
    {"weight_without_zero.cnf", kOk, kBad, kOk, kOk,
     "line 1: a \"c p weight\" line is \"c p weight LITERAL WEIGHT 0\"",
     "line 1: a weight (\"c p weight\")" PLAIN},
    {"weight_zero_denominator.cnf", kOk, kBad, kBad, kBad,
     "line 2: a weight that is not a non-negative decimal or fraction: 1/0",
     "after the header: a weight (\"c p weight\")" PLAIN},
};

std::vector<std::string> corpus_files() {
  std::vector<std::string> names;
  DIR* d = opendir(kCorpus.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cnf") == 0) names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MalformedCorpus, EveryFileHasOneRow) {
  const std::vector<std::string> files = corpus_files();
  ASSERT_FALSE(files.empty()) << kCorpus;
  std::vector<std::string> listed;
  for (const Row& row : kRows) listed.push_back(row.file);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, files);
}

void check(const std::function<Outcome(const Row&)>& want_of,
           const std::function<RunResult(const std::string& path)>& read) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.file);
    const Outcome want = want_of(row);
    const RunResult r = read(kCorpus + "/" + row.file);
    EXPECT_EQ(r.status, want.status);
    EXPECT_EQ(r.err, want.err);
    if (want.status != 0) {
      EXPECT_EQ(r.out, want.out);
    }
  }
}

TEST(MalformedCorpus, Intake) {
  TempDir dir;
  check([](const Row& row) { return row.intake; },
        [&](const std::string& path) {
          return run_in_child([&] {
            std::snprintf(currentfilestr, sizeof currentfilestr, "%s", dir.file("current").c_str());
            const int fd = open(path.c_str(), O_RDONLY);
            if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
            readatom(stdin);
          });
        });
}

TEST(MalformedCorpus, OccurrenceTest) {
  check([](const Row& row) { return row.occurrence; },
        [](const std::string& path) {
          return run_in_child([&] {
            std::snprintf(currentfilestr, sizeof currentfilestr, "%s", path.c_str());
            // A variable that no file holds, so that every declared clause is read.
            findlit(INT_MAX);
          });
        });
}

// In the program that makes one sampling run.
TEST(MalformedCorpus, SamplerLoader) {
  check([](const Row& row) { return row.loader; },
        [](const std::string& path) {
          return run_program({build_path("sample_runner"), path, "-tries", "1", "-cutoff", "5"});
        });
}

// Asserting variable 1. A rewrite that fails leaves the working file as it
// was.
TEST(MalformedCorpus, Rewrite) {
  TempDir dir;
  const std::string current = dir.file("current"), scratch = dir.file("scratch");
  check([](const Row& row) { return row.rewrite; },
        [&](const std::string& path) {
          const std::string text = read_file(path);
          write_file(current, text);
          RunResult r = run_in_child([&] {
            std::snprintf(currentfilestr, sizeof currentfilestr, "%s", current.c_str());
            std::snprintf(tempfilestr, sizeof tempfilestr, "%s", scratch.c_str());
            origin = nullptr;
            numatom2 = 1;
            updatefile(1, 1);
          });
          if (r.status != 0) {
            EXPECT_EQ(read_file(current), text) << "working file changed";
          }
          return r;
        });
}

// A reason on standard error with the file's name, and the counter
// programs' bad-input status.
void check_counter(const char* program, const std::string& prefix, const char* const Row::*reason) {
  check(
      [&](const Row& row) {
        const std::string why = row.*reason;
        if (why.empty()) return kOk;
        return Outcome{2, "", prefix + kCorpus + "/" + row.file + ": " + why + "\n"};
      },
      [&](const std::string& path) {
        return run_program({build_path(program), path, "-t", "10"});
      });
}

TEST(MalformedCorpus, Cachet) { check_counter("cachet", "cachet: ", &Row::cachet); }

TEST(MalformedCorpus, Relsat) { check_counter("relsat", "relsat: bad input file ", &Row::relsat); }

}  // namespace
