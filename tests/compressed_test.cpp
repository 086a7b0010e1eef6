// Formula files named by a path, compressed: every format through each
// program that reads such a path, corrupt archives, input that cannot be
// read twice; and the programs' --help and --version.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/formulas.h"
#include "tests/support.h"

namespace {

struct Format {
  const char* name;  // as the messages name it
  const char* tool;  // the format's own compressor, which writes to stdout with -c
};
const std::vector<Format> kFormats = {{"gzip", "/usr/bin/gzip"},
                                      {"xz", "/usr/bin/xz"},
                                      {"bzip2", "/usr/bin/bzip2"},
                                      {"zstd", "/usr/bin/zstd"}};

struct Reader {
  const char* name;
  const char* marker;        // before the count in its report
  std::string message_head;  // before "FILE: reason" on standard error
};
const std::vector<Reader> kReaders = {
    {"cachet", "solutions", "cachet: "},
    {"relsat", "solutions:", "relsat: bad input file "},
};

// The archive of `plain` that the format's tool writes, or "" when the tool
// is missing (make test installs them all).
std::string compress(const Format& f, const std::string& plain) {
  if (!file_exists(f.tool)) return "";
  RunResult r = run_program({f.tool, "-c", plain});
  EXPECT_EQ(r.status, 0) << f.tool << ": " << r.err;
  return r.out;
}

std::string count_with(const Reader& reader, const std::string& path) {
  RunResult r = run_program({build_path(reader.name), path, "-t", limit_to_beat(60)});
  if (r.status != 0) return "status " + std::to_string(r.status) + ": " + r.err;
  return reported_count(r.out, reader.marker);
}

const std::string kFormula = std::string(MORVANE_FIXTURES) + "/known_counts/latin_squares_4.cnf";
constexpr const char* kFormulaCount = "576";

TEST(CompressedInput, EveryFormatCountsAsThePlainFormula) {
  TempDir dir;
  for (const Format& f : kFormats) {
    const std::string archive = compress(f, kFormula);
    if (archive.empty()) continue;
    // Told by content: the name says nothing, or the wrong thing.
    const std::string path = dir.file(std::string("formula-") + f.name + ".cnf");
    write_file(path, archive);
    for (const Reader& reader : kReaders)
      EXPECT_EQ(count_with(reader, path), kFormulaCount) << reader.name << " " << f.name;
    RunResult plain = run_program({build_path("decompress"), path});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, read_file(kFormula)) << f.name;
    // Concatenated archives, as the tools write and read them, are one text.
    write_file(path, archive + archive);
    plain = run_program({build_path("decompress"), path});
    EXPECT_EQ(plain.out, read_file(kFormula) + read_file(kFormula)) << f.name;
  }
  // A plain formula under an archive's name is read as plain text.
  write_file(dir.file("plain.gz"), read_file(kFormula));
  EXPECT_EQ(count_with(kReaders[0], dir.file("plain.gz")), kFormulaCount);
}

TEST(CompressedInput, CorruptArchivesGetTheirOwnMessage) {
  TempDir dir;
  for (const Format& f : kFormats) {
    const std::string archive = compress(f, kFormula);
    if (archive.empty()) continue;
    std::string flipped = archive;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"truncated", archive.substr(0, archive.size() / 2)},
        {"first six bytes", archive.substr(0, 6)},
        {"flipped", flipped},
        {"trailing garbage", archive + "c not an archive\n"},
    };
    for (const auto& [what, bytes] : cases) {
      const std::string path = dir.file("corrupt");
      write_file(path, bytes);
      const std::string reason = path + ": corrupt " + f.name + " archive\n";
      for (const Reader& reader : kReaders) {
        RunResult r = run_program({build_path(reader.name), path, "-t", limit_to_beat(60)});
        EXPECT_EQ(r.status, 2) << reader.name << " " << f.name << " " << what;
        EXPECT_EQ(r.err, reader.message_head + reason)
            << reader.name << " " << f.name << " " << what;
        EXPECT_EQ(r.out, "") << reader.name << " " << f.name << " " << what;
      }
      RunResult r = run_program({build_path("decompress"), path});
      EXPECT_EQ(r.status, 2) << f.name << " " << what;
      EXPECT_EQ(r.err, "decompress: " + reason) << f.name << " " << what;
      EXPECT_EQ(r.out, "") << f.name << " " << what;
    }
  }
  // An empty archive is whole: its text, empty, is no formula.
  const std::string empty = dir.file("empty");
  write_file(empty, "");
  const std::string archive = compress(kFormats[0], empty);
  if (!archive.empty()) {
    write_file(dir.file("empty.gz"), archive);
    RunResult r = run_program({build_path("cachet"), dir.file("empty.gz")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "cachet: " + dir.file("empty.gz") + ": no \"p cnf\" header\n");
  }
}

// A path that can be read only once (a pipe, as a shell's process
// substitution gives): its first bytes tell the format all the same.
TEST(CompressedInput, ReadsFromAPipe) {
  TempDir dir;
  const std::string archive = compress(kFormats[0], kFormula);
  for (const std::string& bytes : {read_file(kFormula), archive}) {
    if (bytes.empty()) continue;
    write_file(dir.file("bytes"), bytes);
    const std::string shell =
        "cat '" + dir.file("bytes") + "' | " + build_path("cachet") + " /dev/stdin";
    RunResult r = run_program({"/bin/sh", "-c", shell});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(reported_count(r.out, "solutions"), kFormulaCount);
  }
}

// A formula of the shared benchmark folder, when it is there: the largest
// of those counted within half a second, so that the archive spans many
// blocks of input and output.
TEST(CompressedInput, AGzippedSharedFormulaCountsTheSame) {
  const std::string bench = std::string(MORVANE_SOURCE_DIR) + "/../shared/bench";
  std::ifstream table(bench + "/COUNTS.tsv");
  if (!table) GTEST_SKIP() << "no benchmark folder at " << bench;
  std::string line;
  std::getline(table, line);
  std::vector<std::string> names;
  for (std::istringstream header(line); std::getline(header, line, '\t');) names.push_back(line);
  const auto column = [&](const char* name) {
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
  };
  const std::size_t file = column("file"), exact = column("exact"),
                    seconds = column("reference_seconds");
  std::string chosen, count;
  off_t chosen_size = 0;
  while (std::getline(table, line)) {
    std::vector<std::string> cells;
    for (std::istringstream row(line); std::getline(row, line, '\t');) cells.push_back(line);
    // A formula that the classic counter did not finish has no time.
    if (cells.size() <= std::max({file, exact, seconds}) || cells[seconds].empty() ||
        std::stod(cells[seconds]) > 0.5)
      continue;
    struct stat st;
    if (stat((bench + "/" + cells[file]).c_str(), &st) == 0 && st.st_size > chosen_size) {
      chosen = bench + "/" + cells[file];
      count = cells[exact];
      chosen_size = st.st_size;
    }
  }
  ASSERT_FALSE(chosen.empty());
  TempDir dir;
  const std::string archive = compress(kFormats[0], chosen);
  ASSERT_FALSE(archive.empty());
  write_file(dir.file("formula.cnf.gz"), archive);
  EXPECT_EQ(count_with(kReaders[0], chosen), count) << chosen;
  EXPECT_EQ(count_with(kReaders[0], dir.file("formula.cnf.gz")), count) << chosen;
}

// --help and --version: on standard output, status 0, wherever an option
// may stand (pairtally takes them as its first argument only).
TEST(ProgramConventions, AnswerHelpAndVersion) {
  std::istringstream version(read_file(build_path("VERSION")));
  std::string release, commit;
  std::getline(version, release);
  std::getline(version, commit);
  ASSERT_FALSE(commit.empty());
  TempDir dir;
  const std::string formula = dir.file("f.cnf");
  write_file(formula, "p cnf 1 0\n");
  struct Case {
    std::vector<std::string> args;  // after the program
    bool help;
  };
  for (const char* program : {"cachet", "relsat", "pairtally", "decompress"}) {
    const std::string name = program;
    std::vector<Case> cases = {{{"-h"}, true}, {{"--help"}, true}, {{"--version"}, false}};
    if (name == "cachet" || name == "relsat") {
      cases.push_back({{formula, "-t", "5", "--help"}, true});
      cases.push_back({{formula, "--version"}, false});
    }
    for (const Case& c : cases) {
      std::vector<std::string> argv = {build_path(program)};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      RunResult r = run_program(argv);
      const std::string what = name + " " + c.args.back();
      EXPECT_EQ(r.status, 0) << what;
      EXPECT_EQ(r.err, "") << what;
      if (c.help) {
        EXPECT_EQ(r.out.rfind("Usage: " + name + " ", 0), 0u) << what << ": " << r.out;
      } else {
        EXPECT_EQ(r.out, name + " " + release + " (commit " + commit + ")\n") << what;
      }
    }
  }
}

}  // namespace
