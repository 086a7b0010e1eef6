// Running the external exact counters and reading their result files.
//
// The shell redirects a counter's report into a name in /tmp that anyone can
// predict. Every result file is therefore created by us first, by the same
// route as the working files (no link followed, our own regular file, 0600),
// so that the shell only ever writes into a file of ours. Nothing from the
// input reaches a command line: only our own paths and integers.
#include <unistd.h>

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exact/exact.h"
#include "formula/formula.h"
#include "io/report.h"
#include "options/options.h"

namespace {

const WideDouble kFailure = WideDouble::of(-1.0);

// Reads white-space separated tokens of a result file.
class TokenReader {
 public:
  explicit TokenReader(InStream& in) : in_(in) {}

  // The next token into `token_`; false at the end of the file. A token
  // longer than MAX_TOKEN is read past whole and marked as too long.
  bool next() {
    int c = in_.get();
    while (c != EOF && is_c_space(c)) c = in_.get();
    if (c == EOF) return false;
    std::size_t n = 0;
    too_long_ = false;
    while (c != EOF && !is_c_space(c)) {
      if (n < MAX_TOKEN)
        token_[n++] = static_cast<char>(c);
      else
        too_long_ = true;
      c = in_.get();
    }
    token_[n] = '\0';
    ended_by_ = c;
    return true;
  }
  // The byte that ended the last token (EOF at the end of the file).
  int ended_by() const { return ended_by_; }
  bool is(const char* word) const { return !too_long_ && std::strcmp(token_, word) == 0; }
  bool too_long() const { return too_long_; }
  const char* text() const { return token_; }

 private:
  InStream& in_;
  bool too_long_ = false;
  int ended_by_ = EOF;
  // Shared by all readers; the result files are read one at a time.
  static char token_[MAX_TOKEN + 1];
};

char TokenReader::token_[MAX_TOKEN + 1];

// A count as the counters write it: a non-negative whole number in plain
// decimal. Anything else ("inf", "nan", "0.5", "-0", "12abc", "1e3") is no
// count at all, not a count of 0 or a fraction of a model.
bool plain_count(const char* token) {
  if (*token == '\0') return false;
  for (const char* p = token; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// True when the rest of the file, after a count line that has ended, is
// lines that end with REPORT_END_LINE as the last one.
bool ends_with_report_end(InStream& in) {
  constexpr std::size_t n = sizeof REPORT_END_LINE - 1;
  // The last n + 1 bytes seen, starting with the count line's line break.
  char tail[n + 1];
  std::size_t seen = 1;
  tail[n] = '\n';
  const unsigned char* data;
  while (std::size_t len = in.read_chunk(data)) {
    for (std::size_t i = 0; i < len; ++i) {
      std::memmove(tail, tail + 1, n);
      tail[n] = static_cast<char>(data[i]);
      ++seen;
    }
  }
  if (in.failed() || seen < n + 1) return false;
  return tail[0] == '\n' && std::memcmp(tail + 1, REPORT_END_LINE, n) == 0;
}

// The count after `marker`, or the failure value. With `timeout_word`, a
// token equal to it before the marker makes the result a failure too. A
// report counts only when it is complete: the count ends its line and the
// report's last line is REPORT_END_LINE.
WideDouble read_result(const char* path, const char* marker, const char* timeout_word) {
  InStream in;
  if (!in.open(path)) return kFailure;
  TokenReader tokens(in);
  bool timed_out = false;
  for (;;) {
    if (!tokens.next()) return kFailure;
    if (tokens.is(marker)) break;
    if (timeout_word != nullptr && tokens.is(timeout_word)) timed_out = true;
  }
  if (!tokens.next() || tokens.too_long() || !plain_count(tokens.text())) return kFailure;
  if (tokens.ended_by() != '\n') return kFailure;
  const WideDouble count = parse_count(tokens.text());
  if (timed_out || !ends_with_report_end(in)) return kFailure;
  return count;
}

// Creates (or empties) a result file as our own, before the shell opens it.
void claim_result_file(const char* path) {
  const int fd = create_private_file(path);
  if (fd < 0) bad_open();
  ::close(fd);
}

// Runs a counter command; true when it ended by itself with status 0.
bool run_command(const char* program, const char* command, int seconds) {
  return run_counter(program, command, seconds) == 0;
}

// pairtally ends with 1 when one of its counters could not start or had to be
// stopped; the other counter's report may still be whole, and each report
// is judged by itself. Any other failure of the command is a failure of both.
bool run_pairtally(const char* command, int seconds) {
  const int status = run_counter("./pairtally", command, seconds);
  return status == 0 || status == 1;
}

// The line of the whole-formula count for one counter's result: "cachet
// finds current formula has 12.000000 solutions." or "cachet fails in 100
// seconds. continue approx count.".
void print_formula_line(const char* counter, const WideDouble& v) {
  if (v.is_count()) {
    std::printf("%s%s", counter, MSG_FINDS);
    v.print("", MSG_FINDS_END);
  } else {
    std::printf(MSG_FAILS, counter, exact_time_limit);
  }
}

// The line of countexact for one counter's result: "pos_exact by cachet:
// 12.000000" or "pos_exact by cachet: time out".
void print_exact_line(const char* sign, const char* counter, const WideDouble& v) {
  std::printf(MSG_EXACT_BY, sign, counter);
  if (v.is_count())
    v.print("", "\n");
  else
    std::fputs(MSG_TIME_OUT, stdout);
}

// Command buffers hold two or three paths of up to 1024 bytes each.
constexpr std::size_t kCommandSize = 4 * 1024 + 64;

// Formats a command line into `command`; the paths are ours and short, so it
// always fits.
__attribute__((format(printf, 2, 3))) void format_command(char (&command)[kCommandSize],
                                                          const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(command, sizeof command, format, args);
  va_end(args);
  assert(length > 0 && static_cast<std::size_t>(length) < sizeof command);
  (void)length;
}

}  // namespace

WideDouble retrievesolution(const char* path) {
  return read_result(path, TOKEN_CACHET_MARKER, TOKEN_TIME_OUT);
}

WideDouble retrievesolution2(const char* path) {
  return read_result(path, TOKEN_CACHET_MARKER, nullptr);
}

WideDouble retrievesolution3(const char* path) {
  return read_result(path, TOKEN_RELSAT_MARKER, nullptr);
}

namespace {

// cachet alone on `formula`, its report in `report` (which the caller
// removes): the count, or the failure value.
WideDouble count_by_cachet(const char* command_format, const char* formula, int seconds,
                           const char* report) {
  claim_result_file(report);
  char command[kCommandSize];
  format_command(command, command_format, formula, seconds, report);
  const bool ended = run_command("./cachet", command, seconds);
  return ended ? retrievesolution(report) : kFailure;
}

struct PairCounts {
  WideDouble cachet;
  WideDouble relsat;
};

// Both counters on `formula` through pairtally; the reports are removed.
PairCounts count_by_pairtally(const char* formula, int seconds, const char* cachet_report,
                              const char* relsat_report) {
  claim_result_file(cachet_report);
  claim_result_file(relsat_report);
  char command[kCommandSize];
  format_command(command, CMD_PAIRTALLY, formula, seconds, cachet_report, relsat_report);
  const bool ended = run_pairtally(command, seconds);
  const PairCounts counts{ended ? retrievesolution2(cachet_report) : kFailure,
                          ended ? retrievesolution3(relsat_report) : kFailure};
  std::remove(cachet_report);
  std::remove(relsat_report);
  return counts;
}

}  // namespace

WideDouble exact_count_formula() {
  if (!doublecheck) {
    const WideDouble x = count_by_cachet(CMD_CACHET, currentfilestr, exact_time_limit, tempfilestr);
    std::remove(tempfilestr);
    print_formula_line("cachet", x);
    return x;
  }

  const PairCounts counts =
      count_by_pairtally(currentfilestr, exact_time_limit, tempfilestr, tempfilestr2);
  WideDouble p = counts.cachet;
  const WideDouble q = counts.relsat;
  print_formula_line("cachet", p);
  if (!p.is_count() && q.is_count()) p = q;
  print_formula_line("relsat", q);
  return p;
}

WideDouble countexact(int literal, int seconds) {
  copy_with_unit_clause(literal);

  char name2[1030], name3[1030];
  std::snprintf(name2, sizeof name2, "%s_2", tempfilestr);
  std::snprintf(name3, sizeof name3, "%s_3", tempfilestr);
  const char* sign = literal > 0 ? "pos" : "neg";

  if (!doublecheck) {
    const WideDouble v = count_by_cachet(CMD_CACHET_COPY, tempfilestr, seconds, name2);
    print_exact_line(sign, "cachet", v);
    std::remove(name2);
    std::remove(tempfilestr);
    return v;
  }

  const PairCounts counts = count_by_pairtally(tempfilestr, seconds, name2, name3);
  WideDouble p = counts.cachet;
  const WideDouble q = counts.relsat;
  print_exact_line(sign, "cachet", p);
  if (!p.is_count() && q.is_count()) p = q;
  print_exact_line(sign, "relsat", q);
  std::remove(tempfilestr);
  return p;
}
