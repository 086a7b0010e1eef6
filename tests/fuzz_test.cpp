// Random damage to well-formed formulas: every reader of the program and of
// the exact counters must end in order (a message and its status), never
// crash, hang or be stopped by a sanitizer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

std::string random_formula(std::mt19937& rng) {
  std::uniform_int_distribution<int> vars_d(1, 8), clauses_d(0, 10), width_d(0, 4);
  int vars = vars_d(rng), clauses = clauses_d(rng);
  std::string s = "c fuzz\np cnf " + std::to_string(vars) + " " + std::to_string(clauses) + "\n";
  for (int c = 0; c < clauses; ++c) {
    int w = width_d(rng);
    for (int i = 0; i < w; ++i) {
      int v = std::uniform_int_distribution<int>(1, vars)(rng);
      s += std::to_string(rng() % 2 ? v : -v) + " ";
    }
    s += "0\n";
  }
  return s;
}

// Overwrites, inserts or deletes a few bytes, favouring the bytes that
// matter to the readers.
std::string damage(std::string s, std::mt19937& rng) {
  static const std::string alphabet = "0123456789-+ \n\tcpx%ab\r\x01\xff";
  int edits = std::uniform_int_distribution<int>(1, 4)(rng);
  for (int e = 0; e < edits && !s.empty(); ++e) {
    size_t at = std::uniform_int_distribution<size_t>(0, s.size() - 1)(rng);
    char c = alphabet[rng() % alphabet.size()];
    switch (rng() % 4) {
      case 0:
        s[at] = c;
        break;
      case 1:
        s.insert(s.begin() + static_cast<long>(at), c);
        break;
      case 2:
        s.erase(at, 1);
        break;
      default:
        s.insert(at, rng() % 2 ? "99999999999" : "-2147483648");
        break;
    }
  }
  return s;
}

TEST(Fuzz, MorvaneEndsInOrderOnDamagedFormulas) {
  std::mt19937 rng(2026);
  const std::vector<std::string> args = {
      build_path("morvane"), "-seed", "3", "-tries", "5", "-cutoff", "50", "-exact_count", "0"};
  int skipped = 0;
  for (int i = 0; i < 150; ++i) {
    RunOptions o;
    o.input = damage(random_formula(rng), rng);
    // A header that declares millions of variables is read fine and then
    // legitimately takes one iteration per variable; that is the length of
    // a run, not a reader's fault, and would only make the test slow.
    int vars = 0, clauses = 0;
    const char* header = std::strstr(o.input.c_str(), "\np");
    if (header && std::sscanf(header + 1, "p cnf %i %i", &vars, &clauses) == 2 && vars > 5000) {
      ++skipped;
      continue;
    }
    o.cwd = MORVANE_BUILD_DIR;
    o.timeout_seconds = 60;
    RunResult r = run_program(args, o);
    EXPECT_TRUE(r.status == 1 || r.status == 255) << r.status << " on:\n" << o.input << r.err;
    if (r.status == 255) {
      EXPECT_TRUE(r.err == "Bad input file\n" ||
                  r.out.find("ERROR - clause too long\n") != std::string::npos ||
                  r.err == "ERROR - incorrect problem format or extraneous characters\n" ||
                  r.err == "ERROR - too many atoms\n" || r.err == "ERROR - too many clauses\n")
          << r.err << " on:\n"
          << o.input;
    }
  }
  EXPECT_LT(skipped, 30);
}

TEST(Fuzz, CountersRejectOrCountDamagedFormulas) {
  std::mt19937 rng(7);
  TempDir dir;
  const std::string path = dir.file("f.cnf");
  for (int i = 0; i < 150; ++i) {
    write_file(path, damage(random_formula(rng), rng));
    for (const char* counter : {"cachet", "relsat"}) {
      if (!file_exists(build_path(counter))) continue;
      RunOptions o;
      o.timeout_seconds = 60;
      RunResult r = run_program({build_path(counter), path, "-t", "20"}, o);
      // A count, or a refusal with a message: never a signal.
      EXPECT_LT(r.status, 128) << counter << " on:\n" << read_file(path);
      if (r.status != 0) {
        EXPECT_FALSE(r.err.empty()) << counter << " on:\n" << read_file(path);
      }
    }
  }
}

}  // namespace
