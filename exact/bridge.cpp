// Running the external exact counters and reading their result files.
//
// The shell redirects a counter's report into a name in /tmp that anyone can
// predict. Every result file is therefore created by us first, by the same
// route as the working files (no link followed, our own regular file, 0600),
// so that the shell only ever writes into a file of ours. Nothing from the
// input reaches a command line: only our own paths and integers.
#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "exact/exact.h"
#include "formula/formula.h"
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
      if (n < MAX_TOKEN) token_[n++] = static_cast<char>(c);
      else too_long_ = true;
      c = in_.get();
    }
    token_[n] = '\0';
    return true;
  }
  bool is(const char* word) const { return !too_long_ && std::strcmp(token_, word) == 0; }
  bool too_long() const { return too_long_; }
  const char* text() const { return token_; }

 private:
  InStream& in_;
  bool too_long_ = false;
  // Shared by all readers; the result files are read one at a time.
  static char token_[MAX_TOKEN + 1];
};

char TokenReader::token_[MAX_TOKEN + 1];

// The count after `marker`, or the failure value. With `timeout_word`, a
// token equal to it before the marker makes the result a failure too.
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
  if (!tokens.next() || tokens.too_long()) return kFailure;
  const WideDouble count = parse_count(tokens.text());
  if (timed_out) return kFailure;
  return count;
}

// Creates (or empties) a result file as our own, before the shell opens it.
void claim_result_file(const char* path) {
  const int fd = create_private_file(path);
  if (fd < 0) bad_open();
  ::close(fd);
}

void run_command(const char* command) {
  // The child shares our standard output; what we printed so far comes first.
  std::fflush(stdout);
  const int status = std::system(command);
  (void)status;  // the result files alone tell what happened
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
  if (v.is_count()) v.print("", "\n");
  else std::fputs(MSG_TIME_OUT, stdout);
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

WideDouble exact_count_formula() {
  char command[kCommandSize];
  if (!doublecheck) {
    claim_result_file(tempfilestr);
    format_command(command, CMD_CACHET, currentfilestr,
                  exact_time_limit, tempfilestr);
    run_command(command);
    const WideDouble x = retrievesolution(tempfilestr);
    std::remove(tempfilestr);
    print_formula_line("cachet", x);
    return x;
  }

  claim_result_file(tempfilestr);
  claim_result_file(tempfilestr2);
  format_command(command, CMD_PAIRTALLY, currentfilestr,
                exact_time_limit, tempfilestr, tempfilestr2);
  run_command(command);
  WideDouble p = retrievesolution2(tempfilestr);
  const WideDouble q = retrievesolution3(tempfilestr2);
  std::remove(tempfilestr);
  std::remove(tempfilestr2);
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
  char command[kCommandSize];

  if (!doublecheck) {
    claim_result_file(name2);
    format_command(command, CMD_CACHET_COPY, tempfilestr, seconds, name2);
    run_command(command);
    const WideDouble v = retrievesolution(name2);
    print_exact_line(sign, "cachet", v);
    std::remove(name2);
    std::remove(tempfilestr);
    return v;
  }

  claim_result_file(name2);
  claim_result_file(name3);
  format_command(command, CMD_PAIRTALLY, tempfilestr, seconds, name2,
                name3);
  run_command(command);
  WideDouble p = retrievesolution2(name2);
  const WideDouble q = retrievesolution3(name3);
  std::remove(name2);
  std::remove(name3);
  print_exact_line(sign, "cachet", p);
  if (!p.is_count() && q.is_count()) p = q;
  print_exact_line(sign, "relsat", q);
  std::remove(tempfilestr);
  return p;
}
