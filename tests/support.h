// Shared helpers for the tests: child processes, temporary folders, files.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct RunResult {
  std::string out;  // everything written on standard output
  std::string err;  // everything written on standard error
  int status;       // exit status, or 128 + signal number
};

struct RunOptions {
  std::string input;                                     // standard input
  std::string cwd;                                       // empty: inherited
  std::vector<std::pair<std::string, std::string>> env;  // added variables
  int timeout_seconds = 300;  // the child is killed after this long
};

// Runs argv[0] (a path) with the arguments and collects its output.
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// Paths of the built programs and of the test fixtures.
std::string build_path(const std::string& name);     // e.g. build_path("morvane")
std::string fixture_path(const std::string& name);   // tests/fixtures/<name>

// The start-up seed that the fixed-clock shim gives a run, and the shim's
// environment: a run of morvane under it names its working files after
// `start_seed` (below 128000000).
std::vector<std::pair<std::string, std::string>> fixed_clock_env(unsigned start_seed);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Replaces the number on the settings echo's "-seed" line by "N".
std::string mask_seed(const std::string& log);

// ---------------------------------------------------------------------------
// In-process calls that may end the process.

#include <functional>

// Runs `body` in a forked child with standard output and standard error
// captured; the status is the child's exit status (0 when `body` returns).
RunResult run_in_child(const std::function<void()>& body);

// The banner and command-line echo that morvane prints when started as
// build_path("morvane") with `args`.
std::string expected_banner(const std::vector<std::string>& args);
// The settings echo: the "-seed" line with `seed`, then `lines`, then the
// 50 underscores without a line break.
std::string expected_echo(const std::string& seed, const std::vector<std::string>& lines);
// The lines of the default settings echo after the "-seed" line.
extern const std::vector<std::string> kDefaultEcho;
