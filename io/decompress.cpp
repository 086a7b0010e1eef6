// decompress FILE: the plain text of a formula file on standard output,
// decompressed when it is a gzip, xz, bzip2 or zstd archive, as cachet and
// relsat read it. The Python front ends feed morvane, which reads plain
// text on standard input, through it.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "counters/about.h"
#include "counters/status.h"
#include "io/compressed.h"

namespace {

constexpr const char* kHelp =
    "Usage: decompress FILE\n"
    "Writes the plain text of FILE to standard output: FILE itself, or what it\n"
    "holds when it is compressed with gzip, xz, bzip2 or zstd (told by its first\n"
    "bytes, not by its name).\n"
    "\n"
    "Exit status:\n"
    "  0  the whole text was written\n"
    "  2  a usage error, or a file that cannot be opened or is a corrupt archive\n"
    "  4  standard output could not be written whole\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) answer_help_or_version(argv[1], "decompress", kHelp);
  if (argc != 2) {
    std::fputs("usage: decompress FILE\n", stderr);
    return COUNTER_BAD_INPUT;
  }
  std::string problem;
  int fd = open_formula(argv[1], problem);
  if (fd < 0) {
    std::fprintf(stderr, "decompress: %s: %s\n", argv[1], problem.c_str());
    return COUNTER_BAD_INPUT;
  }
  static char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "decompress: %s: read error\n", argv[1]);
      return COUNTER_BAD_INPUT;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(STDOUT_FILENO, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        std::fprintf(stderr, "decompress: cannot write standard output: %s\n",
                     std::strerror(errno));
        return COUNTER_NO_REPORT;
      }
      done += w;
    }
  }
  ::close(fd);
  return COUNTER_OK;
}
