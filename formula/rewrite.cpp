// The literal assertion rewrite and the unit-clause append.
//
// Every pass writes the whole scratch file and only then replaces the working
// file by it, in one rename: the working file is never missing and never
// half written. A pass whose writes failed (a full disk) ends the run before
// the rename, so a truncated formula never takes the working file's place.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "formula/formula.h"

constexpr int CLAUSE_WIDTH_LIMIT = 500;

// One clause while it is read and rewritten; its terminating 0 takes a slot.
static int lits[CLAUSE_WIDTH_LIMIT + 1];  // [0, CLAUSE_WIDTH_LIMIT] literals of one clause

namespace {

// |v| without the overflow of -INT_MIN.
inline unsigned var_of(int literal) {
  return literal < 0 ? 0U - static_cast<unsigned>(literal) : static_cast<unsigned>(literal);
}

// 32-bit header arithmetic, wrapping as the counts' int type would on the
// machine, but defined.
inline int add32(int a, int b) {
  return static_cast<int>(static_cast<unsigned>(a) + static_cast<unsigned>(b));
}

// Writes "%i " for a literal; returns the end. Up to eight digits are made
// at once (the digit loop's exit is mispredicted on almost every literal);
// the caller leaves eight bytes of room behind the text.
inline char* put_literal(char* p, int literal) {
  unsigned m = var_of(literal);
  *p = '-';
  p += literal < 0;
  if (m >= 100000000U) {
    char digits[10];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + m % 10);
      m /= 10;
    } while (m != 0);
    while (n > 0) *p++ = digits[--n];
    *p++ = ' ';
    return p;
  }
  const int len = 1 + (m >= 10) + (m >= 100) + (m >= 1000) + (m >= 10000) + (m >= 100000) +
                  (m >= 1000000) + (m >= 10000000);
  // Eight decimal digits in the eight bytes, most significant first: split
  // into 4-digit halves, then 2-digit quarters, then digits, with
  // multiplications that divide exactly in this range.
  std::uint64_t x = (m / 10000) | (static_cast<std::uint64_t>(m % 10000) << 32);
  std::uint64_t q = ((x * 10486) >> 20) & 0x0000007F0000007FULL;
  x = q | ((x - q * 100) << 16);
  q = ((x * 103) >> 10) & 0x000F000F000F000FULL;
  x = q | ((x - q * 10) << 8);
  x = (x + 0x3030303030303030ULL) >> (8 * (8 - len));
  std::memcpy(p, &x, 8);
  p += len;
  *p++ = ' ';
  return p;
}

// One written clause: sign, ten digits and a blank per literal, then "0\n",
// and the room that put_literal needs behind the last literal.
char line[(CLAUSE_WIDTH_LIMIT + 1) * 12 + 2 + 8];

void open_pass(InStream& in, OutStream& out) {
  if (!in.open(currentfilestr)) bad_open();
  if (!out.create(tempfilestr)) bad_open();
}

void write_header(OutStream& out, int vars, int clauses) {
  out.write("p cnf ", 6);
  out.put_int(vars);
  out.put(' ');
  out.put_int(clauses);
}

void copy_rest(InStream& in, OutStream& out) {
  const unsigned char* data;
  while (std::size_t n = in.read_chunk(data)) out.write(data, n);
  if (in.failed()) bad_input();
}

// Closes the pass and puts the scratch file in the working file's place.
void finish_pass(InStream& in, OutStream& out) {
  in.close();
  if (!out.close()) {
    ::unlink(tempfilestr);
    bad_open();
  }
  replace_file(tempfilestr, currentfilestr);
}

// The second pass of updatefile: the new clause count is known only after
// the body has been written.
void fix_clause_count(int dropped) {
  InStream in;
  OutStream out;
  open_pass(in, out);
  in.skip_comments();
  int vars, clauses;
  if (!in.read_header(vars, clauses)) bad_input();
  numclause2 = add32(clauses, -dropped);
  write_header(out, vars, numclause2);
  copy_rest(in, out);
  finish_pass(in, out);
}

}  // namespace

int updatefile(int literal, int iteration) {
  const unsigned a = var_of(literal);
  const int n = add32(numatom2, add32(1, -iteration));
  if (origin != nullptr) {
    // Entries past numatom2 do not exist; a call outside the contract must
    // not write beyond the map.
    const long long last = n <= numatom2 ? n : numatom2;
    for (long long k = a; k < last; ++k) origin[k] = origin[k + 1];
  }

  InStream in;
  OutStream out;
  open_pass(in, out);
  in.skip_comments();
  int vars, clauses;
  if (!in.read_header(vars, clauses)) bad_input();
  write_header(out, add32(vars, -1), clauses);
  out.put('\n');

  // A literal beyond the header's variable count would be renumbered into
  // a variable that does not exist; the clause store rejects it the same way.
  const unsigned limit = vars > 0 ? static_cast<unsigned>(vars) : 0U;
  // Negated in unsigned arithmetic: for INT_MIN it stays INT_MIN, which no
  // accepted literal can equal.
  const int opposite = static_cast<int>(0U - static_cast<unsigned>(literal));
  int result = 0;
  int dropped = 0;
  for (int c = 0; c < clauses; ++c) {
    int used = 0;
    bool satisfied = false;
    for (;;) {
      if (used == CLAUSE_WIDTH_LIMIT + 1) {
        fatal(stdout, "ERROR - clause too long\n", -1);
      }
      int e;
      if (!in.read_int(e)) bad_input();
      if (e == 0) break;
      const unsigned v = var_of(e);
      if (v > limit) bad_input();
      if (e == literal) {
        satisfied = true;
      } else if (e == opposite) {
        continue;
      } else if (v > a) {
        e = e > 0 ? e - 1 : e + 1;
      }
      lits[used++] = e;
    }
    if (satisfied) {
      ++dropped;
      continue;
    }
    char* q = line;
    for (int i = 0; i < used; ++i) q = put_literal(q, lits[i]);
    *q++ = '0';
    *q++ = '\n';
    out.write(line, static_cast<std::size_t>(q - line));
    if (used == 0) {
      result = CONTRADICTION;
    } else if (used == 1 && result >= 0) {
      result = lits[0];
    }
  }
  // The clause count is known only now. When the new count has as many
  // digits as the old one, the header is rewritten where it stands: the
  // bytes are those of a second pass, at no cost. Otherwise the second pass
  // copies the file behind a shorter header.
  bool fixed = dropped == 0;
  if (!fixed) {
    const int count = add32(clauses, -dropped);
    char old_text[16], new_text[16];
    const int old_len = std::snprintf(old_text, sizeof old_text, "%i", clauses);
    const int new_len = std::snprintf(new_text, sizeof new_text, "%i", count);
    if (old_len == new_len) {
      char header[48];
      const int n = std::snprintf(header, sizeof header, "p cnf %i %i", add32(vars, -1), count);
      if (!out.patch(0, header, static_cast<std::size_t>(n))) {
        in.close();
        out.close();
        ::unlink(tempfilestr);
        bad_open();
      }
      fixed = true;
    }
  }
  finish_pass(in, out);
  if (fixed) {
    numclause2 = add32(clauses, -dropped);
  } else {
    fix_clause_count(dropped);
  }
  return result;
}

int copy_with_unit_clause(int literal) {
  InStream in;
  OutStream out;
  open_pass(in, out);
  in.skip_comments();
  int vars, clauses;
  if (!in.read_header(vars, clauses)) bad_input();
  const int count = add32(clauses, 1);
  write_header(out, vars, count);
  copy_rest(in, out);
  // The unit clause must not run into a last token that ends the file.
  if (!is_c_space(out.last_byte())) out.put('\n');
  out.put_int(literal);
  out.write(" 0\n", 3);
  in.close();
  if (!out.close()) {
    ::unlink(tempfilestr);
    bad_open();
  }
  return count;
}

void updatefile_nu(int literal) {
  numclause2 = copy_with_unit_clause(literal);
  replace_file(tempfilestr, currentfilestr);
}
