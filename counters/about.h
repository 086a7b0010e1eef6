// --help and --version of the counter programs: both on standard output
// with status 0, as users of command-line tools expect of them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "counters/status.h"
#include "morvane_version.h"

// Ends the process after printing the help text or the version when `arg`
// asks for one (-h, --help, --version); returns otherwise.
inline void answer_help_or_version(const char* arg, const char* program, const char* help) {
  if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
    std::fputs(help, stdout);
  } else if (std::strcmp(arg, "--version") == 0) {
    std::printf("%s (morvane) %s\ncommit %s\n", program, MORVANE_RELEASE, MORVANE_COMMIT);
  } else {
    return;
  }
  std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? COUNTER_OK : COUNTER_NO_REPORT);
}
