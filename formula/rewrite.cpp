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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Room for one written clause: sign, ten digits and a blank per literal,
// then "0\n", and the eight bytes that a literal's store may reach beyond
// its text.
constexpr std::size_t kLineRoom = (CLAUSE_WIDTH_LIMIT + 1) * 12 + 2 + 8;

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kZeros = 0x30 * kOnes;

// A plain token: an optional '-', one to seven decimal digits without a
// leading zero (or the lone digit 0), then a white-space byte. Everything
// else (signs '+', octal, hexadecimal, long or huge numbers, words, a token
// near the end of the buffer) goes to the reader's general path, which has
// scanf's rules; for a plain token both give the same value.
struct PlainToken {
  std::uint64_t digits;  // the digit bytes, most significant in the low byte
  int len;               // number of digits
  int negative;          // 1 after a '-', else 0
  bool plain;
};

// Looks at the token at p; needs 9 readable bytes there.
inline PlainToken look_at(const unsigned char* p) {
  PlainToken t;
  t.negative = *p == '-';
  std::uint64_t x;
  std::memcpy(&x, p + t.negative, 8);
  // Nonzero bytes mark non-digits; a carry out of a byte >= 0xFA only
  // disturbs the bytes after the first non-digit, which are not used. The
  // top bit stands in for a non-digit when all eight bytes are digits: the
  // byte after seven digits is then a digit, so the token is not plain.
  const std::uint64_t nondigit = ((x & 0xF0 * kOnes) ^ kZeros) |
                                 (((x + 0x06 * kOnes) & 0xF0 * kOnes) ^ kZeros) |
                                 (std::uint64_t{1} << 63);
  t.len = __builtin_ctzll(nondigit) >> 3;
  const unsigned after = static_cast<unsigned>(x >> (8 * t.len)) & 0xFF;
  t.digits = x & ((std::uint64_t{1} << (8 * t.len)) - 1);
  t.plain = t.len > 0 && (after == ' ' || after - '\t' < 5U) &&
            ((x & 0xFF) != '0' || t.len == 1);
  return t;
}

// The value of a plain token's digits (below 10^7).
inline int digits_value(const PlainToken& t) {
  // Borrows out of the low bytes go to the bytes that the shift drops.
  std::uint64_t d = (t.digits - kZeros) << (8 * (8 - t.len));
  d = d * 10 + (d >> 8);
  d = (((d & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
       (((d >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
      32;
  return static_cast<int>(d);
}

// The digit text of a plain token's value less one (the value is not 0):
// the last digit that is not 0 goes down by one and the zeros after it turn
// into nines. A leading digit that becomes 0 is left for the caller.
inline std::uint64_t lowered_digits(std::uint64_t digits, int len) {
  const std::uint64_t used = (std::uint64_t{1} << (8 * len)) - 1;
  const int last = (63 - __builtin_clzll((digits ^ kZeros) & used)) >> 3;
  const std::uint64_t after_last = used & ~((std::uint64_t{1} << (8 * last + 8)) - 1);
  return digits - (std::uint64_t{1} << (8 * last)) + (after_last & 0x09 * kOnes);
}

// Blocks of 64 bytes whose tokens are looked at in place: the block and
// the nine bytes that look_at reads from its last byte must be in the buffer.
constexpr std::ptrdiff_t kBlockReach = 64 + 16;

// Bit i set when byte i of the 64 at p is white space.
inline std::uint64_t space_mask(const unsigned char* p) {
#if defined(__SSE2__)
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i four = _mm_set1_epi8(4);
  std::uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    // '\t' to '\r' are the bytes whose distance above '\t' is at most 4.
    const __m128i d = _mm_sub_epi8(b, tab);
    const __m128i ws =
        _mm_or_si128(_mm_cmpeq_epi8(b, blank), _mm_cmpeq_epi8(_mm_min_epu8(d, four), d));
    mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(ws))) << (16 * i);
  }
  return mask;
#else
  std::uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= static_cast<std::uint64_t>(is_c_space(p[i])) << i;
  return mask;
#endif
}

// A token that is not plain, or that lies too near the end of the buffer:
// the reader's general path, out of the hot loop.
[[gnu::noinline]] int read_general(InStream& in, const unsigned char* p) {
  in.skip_to(p);
  int e;
  if (!in.read_int(e)) bad_input();
  return e;
}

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
  // The hot loop works on the reader's and the writer's buffers directly,
  // through local pointers. Token boundaries are found 64 bytes at a time:
  // a token begins at a byte that is not white space after one that is, so
  // the next token's place never waits for the current token to be read,
  // as it would in a byte-by-byte scan. A plain token (nearly every token of
  // a formula file) is then read eight bytes at a time, and its text is
  // written back as read, or lowered by one when it is renumbered, without a
  // digit loop. Any other token, and any token in the last bytes of the
  // buffer, takes the reader's general path, and the search for boundaries
  // starts again where that stopped. A clause is written straight into the
  // writer's buffer, in room reserved for the widest clause, so a satisfied
  // clause is undone by resetting the pointer.
  const unsigned char* end = in.limit();
  const unsigned char* rest = in.cursor();  // first byte not yet consumed
  const unsigned char* block = rest;        // the block that `starts` maps
  const unsigned char* next_block = rest;
  std::uint64_t starts = 0;  // token beginnings in `block` not yet read
  std::uint64_t carry = 1;   // the byte before `next_block` is white space
  char* q = out.room(kLineRoom);
  char* q_end = out.room_end();
  for (int c = 0; c < clauses; ++c) {
    if (static_cast<std::size_t>(q_end - q) < kLineRoom) {
      out.commit(q);
      q = out.room(kLineRoom);
      q_end = out.room_end();
    }
    char* const line = q;
    int used = 0;
    bool satisfied = false;
    for (;;) {
      if (used == CLAUSE_WIDTH_LIMIT + 1) {
        fatal(stdout, "ERROR - clause too long\n", -1);
      }
      while (starts == 0 && end - next_block >= kBlockReach) {
        block = next_block;
        next_block += 64;
        const std::uint64_t w = space_mask(block);
        starts = ~w & ((w << 1) | carry);
        carry = w >> 63;
      }
      PlainToken t{0, 0, 0, false};
      const unsigned char* p = rest;
      if (starts != 0) {
        p = block + __builtin_ctzll(starts);
        starts &= starts - 1;
        t = look_at(p);
      }
      int e;
      if (t.plain) {
        const int m = digits_value(t);
        e = (m ^ -t.negative) + t.negative;
        rest = p + t.negative + t.len + 1;
      } else {
        e = read_general(in, p);
        rest = next_block = in.cursor();
        end = in.limit();
        starts = 0;
        carry = 1;
      }
      if (e == 0) break;
      const unsigned v = var_of(e);
      if ((v > limit) | (e == opposite)) {
        if (v > limit) bad_input();
        continue;
      }
      // The asserted literal itself keeps its slot and its number (v == a).
      // The signs of literals are random, so the renumbering is branch-free.
      satisfied |= e == literal;
      const int down = v > a;
      e -= ((e >> 31) | 1) & -down;
      lits[used++] = e;
      if (t.plain) {
        const std::uint64_t keep = static_cast<std::uint64_t>(down) - 1;
        t.digits = (t.digits & keep) | (lowered_digits(t.digits, t.len) & ~keep);
        if ((t.digits & 0xFF) == '0' && t.len > 1) {  // 10, 100, ... lowered
          t.digits >>= 8;
          --t.len;
        }
        *q = '-';
        q += t.negative;
        const std::uint64_t text = t.digits | (std::uint64_t{' '} << (8 * t.len));
        std::memcpy(q, &text, 8);
        q += t.len + 1;
      } else {
        q = put_literal(q, e);
      }
    }
    if (satisfied) {
      q = line;
      ++dropped;
      continue;
    }
    q[0] = '0';
    q[1] = '\n';
    q += 2;
    if (used == 0) {
      result = CONTRADICTION;
    } else if (used == 1 && result >= 0) {
      result = lits[0];
    }
  }
  out.commit(q);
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
