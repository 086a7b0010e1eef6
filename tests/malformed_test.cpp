// The corpus of malformed formulas (tests/malformed/, one defect per file)
// through every reader of formula files: intake, the occurrence test, the
// sampler's loader, the rewrite, and the two exact counters. Each reader has
// a table of what it does with every file of the corpus, with its exact
// message and status; a file that a table does not list fails that reader's
// test, so a new defect is one new file and one row in each table.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "formula/formula.h"
#include "tests/support.h"

namespace {

const std::string kCorpus = std::string(MORVANE_SOURCE_DIR) + "/tests/malformed";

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

// What a reader of morvane does with a file. An accepted file (status 0) is
// read to its end without a message; the reader's own output is not compared.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};
const Outcome kAccepted{0, "", ""};
const Outcome kBadInput{255, "", "Bad input file\n"};
Outcome to_stderr(const std::string& text) { return {255, "", text}; }
Outcome to_stdout(const std::string& text) { return {255, text, ""}; }

using Table = std::map<std::string, Outcome>;

void check_reader(const Table& table, const std::function<RunResult(const std::string&)>& read) {
  const std::vector<std::string> files = corpus_files();
  ASSERT_FALSE(files.empty()) << kCorpus;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const auto row = table.find(file);
    if (row == table.end()) {
      ADD_FAILURE() << "no row for " << file;
      continue;
    }
    const Outcome& want = row->second;
    const RunResult r = read(kCorpus + "/" + file);
    EXPECT_EQ(r.status, want.status);
    EXPECT_EQ(r.err, want.err);
    if (want.status != 0) {
      EXPECT_EQ(r.out, want.out);
    }
  }
  for (const auto& [file, outcome] : table)
    EXPECT_TRUE(std::find(files.begin(), files.end(), file) != files.end()) << "no file " << file;
}

// ---------------------------------------------------------------------------
// Intake reads only the header: counts not negative, variables within the
// clause store's limit. The body reaches the working file unread.

const Table kIntake = {
    {"absurd_variable_count.cnf", to_stderr("ERROR - too many atoms\n")},
    {"blank_before_header.cnf", kBadInput},
    {"clause_of_501_literals.cnf", kAccepted},
    {"comment_after_a_blank.cnf", kBadInput},
    {"comment_after_header.cnf", kAccepted},
    {"comment_without_line_break.cnf", kBadInput},
    {"comments_only.cnf", kBadInput},
    {"empty.cnf", kBadInput},
    {"empty_first_clause.cnf", kAccepted},
    {"empty_line_after_comments.cnf", kBadInput},
    {"empty_line_before_header.cnf", kBadInput},
    {"fewer_clauses_than_declared.cnf", kAccepted},
    {"header_not_cnf.cnf", kBadInput},
    {"header_without_clause_count.cnf", kBadInput},
    {"header_word_for_count.cnf", kBadInput},
    {"int_min_literal.cnf", kAccepted},
    {"literal_without_variables.cnf", kBadInput},
    {"last_clause_without_zero.cnf", kAccepted},
    {"negated_variable_above_count.cnf", kAccepted},
    {"negative_clause_count.cnf", kBadInput},
    {"negative_variable_count.cnf", kBadInput},
    {"nul_byte_in_clause.cnf", kAccepted},
    {"sign_without_digits.cnf", kAccepted},
    {"three_million_variables.cnf", to_stderr("ERROR - too many atoms\n")},
    {"too_many_clauses.cnf", kAccepted},
    {"too_many_variables.cnf", to_stderr("ERROR - too many atoms\n")},
    {"too_many_variables_and_clauses.cnf", to_stderr("ERROR - too many atoms\n")},
    {"variable_above_count.cnf", kAccepted},
    {"word_in_clause.cnf", kAccepted},
};

TEST(MalformedCorpus, Intake) {
  TempDir dir;
  check_reader(kIntake, [&](const std::string& path) {
    return run_in_child([&] {
      std::snprintf(currentfilestr, sizeof currentfilestr, "%s", dir.file("current").c_str());
      const int fd = open(path.c_str(), O_RDONLY);
      if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
      readatom(stdin);
    });
  });
}

// ---------------------------------------------------------------------------
// The occurrence test reads the working file, which always starts with its
// header, up to the declared clause count; it does not look at variables.

const Table kOccurrence = {
    {"absurd_variable_count.cnf", kAccepted},
    {"blank_before_header.cnf", kBadInput},
    {"clause_of_501_literals.cnf", kAccepted},
    {"comment_after_a_blank.cnf", kBadInput},
    {"comment_after_header.cnf", kBadInput},
    {"comment_without_line_break.cnf", kBadInput},
    {"comments_only.cnf", kBadInput},
    {"empty.cnf", kBadInput},
    {"empty_first_clause.cnf", kAccepted},
    {"empty_line_after_comments.cnf", kBadInput},
    {"empty_line_before_header.cnf", kBadInput},
    {"fewer_clauses_than_declared.cnf", kBadInput},
    {"header_not_cnf.cnf", kBadInput},
    {"header_without_clause_count.cnf", kBadInput},
    {"header_word_for_count.cnf", kBadInput},
    {"int_min_literal.cnf", kAccepted},
    {"literal_without_variables.cnf", kAccepted},
    {"last_clause_without_zero.cnf", kBadInput},
    {"negated_variable_above_count.cnf", kAccepted},
    {"negative_clause_count.cnf", kBadInput},
    {"negative_variable_count.cnf", kAccepted},
    {"nul_byte_in_clause.cnf", kBadInput},
    {"sign_without_digits.cnf", kBadInput},
    {"three_million_variables.cnf", kAccepted},
    {"too_many_clauses.cnf", kBadInput},
    {"too_many_variables.cnf", kAccepted},
    {"too_many_variables_and_clauses.cnf", kBadInput},
    {"variable_above_count.cnf", kAccepted},
    {"word_in_clause.cnf", kBadInput},
};

TEST(MalformedCorpus, OccurrenceTest) {
  check_reader(kOccurrence, [](const std::string& path) {
    return run_in_child([&] {
      std::snprintf(currentfilestr, sizeof currentfilestr, "%s", path.c_str());
      // A variable that no file holds, so that every declared clause is read.
      findlit(INT_MAX);
    });
  });
}

// ---------------------------------------------------------------------------
// The sampler's loader, in the program that makes one sampling run.

const Table kLoader = {
    {"absurd_variable_count.cnf", to_stderr("ERROR - too many atoms\n")},
    {"blank_before_header.cnf", kBadInput},
    {"clause_of_501_literals.cnf", to_stdout("ERROR - clause too long\n")},
    {"comment_after_a_blank.cnf", kBadInput},
    {"comment_after_header.cnf", kBadInput},
    {"comment_without_line_break.cnf", kBadInput},
    {"comments_only.cnf", kBadInput},
    {"empty.cnf", kBadInput},
    {"empty_first_clause.cnf",
     to_stderr("ERROR - incorrect problem format or extraneous characters\n")},
    {"empty_line_after_comments.cnf", kBadInput},
    {"empty_line_before_header.cnf", kBadInput},
    {"fewer_clauses_than_declared.cnf", kBadInput},
    {"header_not_cnf.cnf", kBadInput},
    {"header_without_clause_count.cnf", kBadInput},
    {"header_word_for_count.cnf", kBadInput},
    {"int_min_literal.cnf", kBadInput},
    {"literal_without_variables.cnf", kBadInput},
    {"last_clause_without_zero.cnf", kBadInput},
    {"negated_variable_above_count.cnf", kBadInput},
    {"negative_clause_count.cnf", kBadInput},
    {"negative_variable_count.cnf", kBadInput},
    {"nul_byte_in_clause.cnf", kBadInput},
    {"sign_without_digits.cnf", kBadInput},
    {"three_million_variables.cnf", to_stderr("ERROR - too many atoms\n")},
    {"too_many_clauses.cnf", to_stderr("ERROR - too many clauses\n")},
    {"too_many_variables.cnf", to_stderr("ERROR - too many atoms\n")},
    // The variable count is tested first.
    {"too_many_variables_and_clauses.cnf", to_stderr("ERROR - too many atoms\n")},
    {"variable_above_count.cnf", kBadInput},
    {"word_in_clause.cnf", kBadInput},
};

TEST(MalformedCorpus, SamplerLoader) {
  check_reader(kLoader, [](const std::string& path) {
    return run_program({build_path("sample_runner"), path, "-tries", "1", "-cutoff", "5"});
  });
}

// ---------------------------------------------------------------------------
// The rewrite, asserting variable 1. A rewrite that fails leaves the working
// file as it was.

const Table kRewrite = {
    {"absurd_variable_count.cnf", kAccepted},
    {"blank_before_header.cnf", kBadInput},
    {"clause_of_501_literals.cnf", to_stdout("ERROR - clause too long\n")},
    {"comment_after_a_blank.cnf", kBadInput},
    {"comment_after_header.cnf", kBadInput},
    {"comment_without_line_break.cnf", kBadInput},
    {"comments_only.cnf", kBadInput},
    {"empty.cnf", kBadInput},
    {"empty_first_clause.cnf", kAccepted},
    {"empty_line_after_comments.cnf", kBadInput},
    {"empty_line_before_header.cnf", kBadInput},
    {"fewer_clauses_than_declared.cnf", kBadInput},
    {"header_not_cnf.cnf", kBadInput},
    {"header_without_clause_count.cnf", kBadInput},
    {"header_word_for_count.cnf", kBadInput},
    {"int_min_literal.cnf", kBadInput},
    {"literal_without_variables.cnf", kBadInput},
    {"last_clause_without_zero.cnf", kBadInput},
    {"negated_variable_above_count.cnf", kBadInput},
    // Negative counts cannot come from the program's own writers; the
    // rewrite passes them through.
    {"negative_clause_count.cnf", kAccepted},
    {"negative_variable_count.cnf", kAccepted},
    {"nul_byte_in_clause.cnf", kBadInput},
    {"sign_without_digits.cnf", kBadInput},
    {"three_million_variables.cnf", kAccepted},
    {"too_many_clauses.cnf", kBadInput},
    {"too_many_variables.cnf", kAccepted},
    {"too_many_variables_and_clauses.cnf", kBadInput},
    {"variable_above_count.cnf", kBadInput},
    {"word_in_clause.cnf", kBadInput},
};

TEST(MalformedCorpus, Rewrite) {
  TempDir dir;
  const std::string current = dir.file("current"), scratch = dir.file("scratch");
  check_reader(kRewrite, [&](const std::string& path) {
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

// ---------------------------------------------------------------------------
// The exact counters: a reason on standard error with the file's name, and
// the bad-input status of the counter programs. An empty reason: counted.

using Reasons = std::map<std::string, std::string>;

const char* const kNoHeader = "no \"p cnf\" header";
const char* const kNegative = "negative count in the header";
const char* const kNotInteger = "a token that is not an integer";
const char* const kFewer = "fewer clauses than the header declares";

void check_counter(const char* program, const std::string& prefix, const Reasons& reasons) {
  Table table;
  for (const auto& [file, reason] : reasons) {
    table[file] = reason.empty()
                      ? kAccepted
                      : Outcome{2, "", prefix + kCorpus + "/" + file + ": " + reason + "\n"};
  }
  check_reader(table, [&](const std::string& path) {
    return run_program({build_path(program), path, "-t", "10"});
  });
}

const Reasons kCachet = {
    {"absurd_variable_count.cnf", "more than 16777216 variables declared"},
    {"blank_before_header.cnf", kNoHeader},
    {"clause_of_501_literals.cnf", ""},
    {"comment_after_a_blank.cnf", kNoHeader},
    {"comment_after_header.cnf", kNotInteger},
    {"comment_without_line_break.cnf", kNoHeader},
    {"comments_only.cnf", kNoHeader},
    {"empty.cnf", kNoHeader},
    {"empty_first_clause.cnf", ""},
    {"empty_line_after_comments.cnf", kNoHeader},
    {"empty_line_before_header.cnf", kNoHeader},
    {"fewer_clauses_than_declared.cnf", kFewer},
    {"header_not_cnf.cnf", kNoHeader},
    {"header_without_clause_count.cnf", kNoHeader},
    {"header_word_for_count.cnf", kNoHeader},
    {"int_min_literal.cnf", "literal out of the declared variable range"},
    {"literal_without_variables.cnf", "literal out of the declared variable range"},
    {"last_clause_without_zero.cnf", kFewer},
    {"negated_variable_above_count.cnf", "literal out of the declared variable range"},
    {"negative_clause_count.cnf", kNegative},
    {"negative_variable_count.cnf", kNegative},
    {"nul_byte_in_clause.cnf", kNotInteger},
    {"sign_without_digits.cnf", kNotInteger},
    {"three_million_variables.cnf", ""},
    {"too_many_clauses.cnf", kFewer},
    {"too_many_variables.cnf", ""},
    {"too_many_variables_and_clauses.cnf", kFewer},
    {"variable_above_count.cnf", "literal out of the declared variable range"},
    {"word_in_clause.cnf", kNotInteger},
};

TEST(MalformedCorpus, Cachet) { check_counter("cachet", "cachet: ", kCachet); }

const Reasons kRelsat = {
    {"absurd_variable_count.cnf", "too many variables in the header"},
    {"blank_before_header.cnf", kNoHeader},
    {"clause_of_501_literals.cnf", ""},
    {"comment_after_a_blank.cnf", kNoHeader},
    {"comment_after_header.cnf", kNotInteger},
    {"comment_without_line_break.cnf", kNoHeader},
    {"comments_only.cnf", kNoHeader},
    {"empty.cnf", kNoHeader},
    {"empty_first_clause.cnf", ""},
    {"empty_line_after_comments.cnf", kNoHeader},
    {"empty_line_before_header.cnf", kNoHeader},
    {"fewer_clauses_than_declared.cnf", kFewer},
    {"header_not_cnf.cnf", kNoHeader},
    {"header_without_clause_count.cnf", kNoHeader},
    {"header_word_for_count.cnf", kNoHeader},
    {"int_min_literal.cnf", "a literal beyond the declared variables"},
    {"literal_without_variables.cnf", "a literal beyond the declared variables"},
    {"last_clause_without_zero.cnf", kFewer},
    {"negated_variable_above_count.cnf", "a literal beyond the declared variables"},
    {"negative_clause_count.cnf", kNegative},
    {"negative_variable_count.cnf", kNegative},
    {"nul_byte_in_clause.cnf", kNotInteger},
    {"sign_without_digits.cnf", kNotInteger},
    {"three_million_variables.cnf", "too many variables in the header"},
    {"too_many_clauses.cnf", kFewer},
    {"too_many_variables.cnf", ""},
    {"too_many_variables_and_clauses.cnf", kFewer},
    {"variable_above_count.cnf", "a literal beyond the declared variables"},
    {"word_in_clause.cnf", kNotInteger},
};

TEST(MalformedCorpus, Relsat) { check_counter("relsat", "relsat: bad input file ", kRelsat); }

}  // namespace
