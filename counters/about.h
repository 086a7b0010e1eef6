// --help and --version of the counter programs: both on standard output
// with status 0, as users of command-line tools expect of them.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "counters/status.h"

// The commit that the build recorded in VERSION beside the program (its
// second line), "unknown" without one. Read at run time, so that the
// program itself is the same for every commit that leaves its code alone.
inline std::string recorded_commit() {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "unknown";
  std::string path(exe, static_cast<std::size_t>(n));
  std::ifstream version(path.substr(0, path.rfind('/') + 1) + "VERSION");
  std::string release, commit;
  if (!std::getline(version, release) || !std::getline(version, commit) || commit.empty())
    return "unknown";
  return commit;
}

// Ends the process after printing the help text or the version when `arg`
// asks for one (-h, --help, --version); returns otherwise.
inline void answer_help_or_version(const char* arg, const char* program, const char* help) {
  if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
    std::fputs(help, stdout);
  } else if (std::strcmp(arg, "--version") == 0) {
    // As the Python programs give it: "cachet 1.0 (commit 6eab549)".
    std::printf("%s %s (commit %s)\n", program, MORVANE_RELEASE, recorded_commit().c_str());
  } else {
    return;
  }
  std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? COUNTER_OK : COUNTER_NO_REPORT);
}
