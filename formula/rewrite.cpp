// The literal assertion rewrite and the unit-clause append.
//
// Every pass writes the whole scratch file and only then replaces the working
// file by it, in one rename: the working file is never missing and never
// half written. A pass whose writes failed (a full disk) ends the run before
// the rename, so a truncated formula never takes the working file's place.
#include <unistd.h>

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "formula/formula.h"
#include "formula/limits.h"

// One clause while it is read and rewritten; its terminating 0 takes a slot.
// Plain literals go from the input's text straight to the output's; of
// them only the one of a unit clause, in slot 0, is ever made a number.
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
static_assert(kLineRoom <= OutStream::kSpill, "a clause begun before the block's end must fit");

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kZeros = 0x30 * kOnes;

// A 1 in the last digit's byte of a token of `len` digits, by len.
constexpr std::uint64_t kLastDigit[8] = {0,          1,          1ULL << 8,  1ULL << 16,
                                         1ULL << 24, 1ULL << 32, 1ULL << 40, 1ULL << 48};

// The digit text of a value less one (the value is not 0), for a last digit
// of 0: the last digit that is not 0 goes down by one and the zeros after it
// turn into nines; a leading digit that becomes 0 goes.
inline std::uint64_t lowered_digits(std::uint64_t x, int& len) {
  const std::uint64_t used = (std::uint64_t{1} << (8 * len)) - 1;
  const std::uint64_t digits = x & used;
  const int last = (63 - __builtin_clzll((digits ^ kZeros) & used)) >> 3;
  const std::uint64_t after_last = used & ~((std::uint64_t{1} << (8 * last + 8)) - 1);
  std::uint64_t lowered = digits - (std::uint64_t{1} << (8 * last)) + (after_last & 0x09 * kOnes);
  if ((lowered & 0xFF) == '0' && len > 1) {  // 10, 100, ...
    lowered >>= 8;
    --len;
  }
  return lowered;
}

// The literal that put_literal or the plain path wrote at p ("%i ", its
// value within int's range).
int written_literal(const char* p) {
  const bool negative = *p == '-';
  p += negative;
  unsigned m = 0;
  while (*p != ' ') m = m * 10 + static_cast<unsigned>(*p++ - '0');
  return static_cast<int>(negative ? 0U - m : m);
}

// The digits of a token of `len` (1 to 7) digits, the most significant in
// the lowest byte of x and the bytes above them of no matter, as a number that orders tokens of one
// length as their values: the last digit in the lowest byte. Tokens of different lengths are never
// compared this way; each length has its own threshold (see Thresholds).
inline std::uint64_t digits_rank(std::uint64_t x, int len) {
  // By table: the count's arithmetic costs more than the load.
  static constexpr unsigned char kShift[8] = {0, 56, 48, 40, 32, 24, 16, 8};
  return __builtin_bswap64(x << kShift[len]);
}

// Per token length, the rank that a token must exceed to lie above a value
// u: every token of a shorter length lies below u (all ones, above every
// rank), every token of a longer one above it (0, below every rank, whose
// bytes are digits and so never 0). A token equals u only when its rank
// equals u's own threshold. Indexed by length 0 to 7; 0 is not used.
struct Thresholds {
  std::uint64_t above[8];
};

Thresholds thresholds_of(unsigned u) {
  Thresholds t;
  char text[24];
  const int ulen =
      u >= 10000000U ? 8 : static_cast<int>(put_literal(text, static_cast<int>(u)) - text) - 1;
  std::uint64_t x = 0;
  if (ulen < 8) std::memcpy(&x, text, 8);
  for (int len = 0; len < 8; ++len) {
    t.above[len] = len < ulen ? ~std::uint64_t{0} : len > ulen ? 0 : digits_rank(x, len);
  }
  return t;
}

// A formula's text is looked at 64 bytes at a time. Bit i of each mask
// stands for byte i of the block.
struct BlockMasks {
  std::uint64_t space;    // white space
  std::uint64_t digit;    // '0' to '9'
  std::uint64_t minus;    // '-'
  std::uint64_t zero;     // '0'
  std::uint64_t newline;  // '\n'
  std::uint64_t blank;    // ' '
};

// The block and the eight bytes that a literal's load reads from its last
// byte must lie in the buffer.
constexpr std::ptrdiff_t kBlockReach = 64 + 16;

// One byte at a time: where the machine has no SSE2, and the reference
// that the tests hold the vector forms to.
inline BlockMasks byte_masks(const unsigned char* p) {
  BlockMasks m{0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 64; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (is_c_space(p[i])) m.space |= bit;
    if (p[i] == ' ') m.blank |= bit;
    if (p[i] == '\n') m.newline |= bit;
    if (p[i] >= '0' && p[i] <= '9') m.digit |= bit;
    if (p[i] == '-') m.minus |= bit;
    if (p[i] == '0') m.zero |= bit;
  }
  return m;
}

#if defined(__SSE2__)
// The same, 16 bytes at a time.
inline BlockMasks sse2_masks(const unsigned char* p) {
  BlockMasks m{0, 0, 0, 0, 0, 0};
  const __m128i blank = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t'), four = _mm_set1_epi8(4);
  const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9), minus = _mm_set1_epi8('-');
  const __m128i newline = _mm_set1_epi8('\n');
  auto bits = [](__m128i v, int i) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v))) << (16 * i);
  };
  for (int i = 0; i < 4; ++i) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    // '\t' to '\r' lie at most 4 above '\t', digits at most 9 above '0'.
    const __m128i t = _mm_sub_epi8(b, tab), d = _mm_sub_epi8(b, zero);
    const __m128i is_blank = _mm_cmpeq_epi8(b, blank);
    m.space |= bits(_mm_or_si128(is_blank, _mm_cmpeq_epi8(_mm_min_epu8(t, four), t)), i);
    m.blank |= bits(is_blank, i);
    m.newline |= bits(_mm_cmpeq_epi8(b, newline), i);
    m.digit |= bits(_mm_cmpeq_epi8(_mm_min_epu8(d, nine), d), i);
    m.minus |= bits(_mm_cmpeq_epi8(b, minus), i);
    m.zero |= bits(_mm_cmpeq_epi8(b, zero), i);
  }
  return m;
}
#endif

#if defined(__x86_64__)
// The same, 32 bytes at a time.
[[gnu::target("avx2")]] inline std::uint64_t avx2_bits(__m256i v, int i) {
  return static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(v))) << (32 * i);
}

[[gnu::target("avx2")]] inline BlockMasks avx2_masks(const unsigned char* p) {
  BlockMasks m{0, 0, 0, 0, 0, 0};
  const __m256i blank = _mm256_set1_epi8(' '), tab = _mm256_set1_epi8('\t'),
                four = _mm256_set1_epi8(4);
  const __m256i zero = _mm256_set1_epi8('0'), nine = _mm256_set1_epi8(9),
                minus = _mm256_set1_epi8('-');
  const __m256i newline = _mm256_set1_epi8('\n');
  for (int i = 0; i < 2; ++i) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
    const __m256i t = _mm256_sub_epi8(b, tab), d = _mm256_sub_epi8(b, zero);
    const __m256i is_blank = _mm256_cmpeq_epi8(b, blank);
    m.space |=
        avx2_bits(_mm256_or_si256(is_blank, _mm256_cmpeq_epi8(_mm256_min_epu8(t, four), t)), i);
    m.blank |= avx2_bits(is_blank, i);
    m.newline |= avx2_bits(_mm256_cmpeq_epi8(b, newline), i);
    m.digit |= avx2_bits(_mm256_cmpeq_epi8(_mm256_min_epu8(d, nine), d), i);
    m.minus |= avx2_bits(_mm256_cmpeq_epi8(b, minus), i);
    m.zero |= avx2_bits(_mm256_cmpeq_epi8(b, zero), i);
  }
  return m;
}
#endif

struct Bytes {
  static BlockMasks masks(const unsigned char* p) { return byte_masks(p); }
};

#if defined(__SSE2__)
struct Sse2 {
  static BlockMasks masks(const unsigned char* p) { return sse2_masks(p); }
};
#endif

#if defined(__x86_64__)
struct Avx2 {
  [[gnu::target("avx2")]] static BlockMasks masks(const unsigned char* p) { return avx2_masks(p); }
};
#endif

// The set bits of x: the machine's own count is not part of the baseline
// instruction set, and the library's call for it took 9% of the rewrite.
inline int bit_count(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ULL;
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int>((x * kOnes) >> 56);
}

// Where the rewrite stands between two tokens, as far as a whole block of
// clauses can change it.
struct ClauseState {
  char* q;     // the writer's next byte
  char* line;  // where the open clause's text begins
  int used;    // its literals so far
  int ended;   // clauses ended so far
};

// A block already in the form that the rewrite writes: every token followed
// by one blank, or by a line break after a clause's 0, every clause with at
// least two literals, and none of the asserted variable's literals or one
// beyond the limit. Then the written text is the block's own text with the
// literals above the asserted variable one less, which (a leading digit
// that would vanish aside) keeps every length, so the block is copied as a
// whole and only the lowered literals are stored over the copy. Each store
// is eight bytes at a literal's first digit, in text order, so a later
// literal's store puts back whatever an earlier one's reached of it; a
// literal at or below the asserted variable is never stored, its copy is
// already right. Returns false, having changed nothing but bytes beyond
// `st.q`, when the block is not so: the token loop then reads it as usual.
// `whole` holds the bytes up to the white space that ends the block's last
// whole token, `first` the tokens' first bytes and `number` their first
// digits.
inline bool rewrite_plain_block(const unsigned char* block, const BlockMasks& m,
                                std::uint64_t whole, std::uint64_t first, std::uint64_t number,
                                int top, int clauses, const Thresholds& at_a,
                                const Thresholds& at_limit, ClauseState& st) {
  const std::uint64_t space = m.space & whole;
  // One white space byte after each token, a blank or a line break.
  if ((space & ((m.space << 1) | 1)) != 0 || (space & ~(m.blank | m.newline)) != 0) return false;
  const std::uint64_t tokens = first & whole;
  const std::uint64_t zeros = tokens & m.zero & (m.space >> 1);  // the clauses' 0
  const std::uint64_t newlines = m.newline & whole;
  if ((zeros << 1) != newlines) return false;
  // A lone 0 after a '-' ends a clause too but is written as "0".
  if ((((tokens & m.minus) << 1) & m.zero) != 0) return false;
  const std::uint64_t literals = (number & whole) & ~zeros;
  // Every clause needs two literals at least (a shorter one sets the
  // result), and none may pass the clause width, which a block's 32
  // literals at most cannot do from an open clause below the margin.
  if (st.used > CLAUSE_WIDTH_LIMIT - 32) return false;
  // A clause begins after each line break, and at the block's first byte
  // when the open clause has no literal yet. Counting from a clause's
  // beginning across its first token (a carry through the run of bytes that
  // are not white space) lands on the white space after it: before the 0
  // of a clause of one literal.
  const std::uint64_t begins = (newlines << 1) | static_cast<std::uint64_t>(st.used == 0);
  const std::uint64_t after_first = (~m.space + begins) & m.space;
  const std::uint64_t short_clauses =
      (begins & zeros) | (after_first & (zeros >> 1)) | (st.used == 1 ? zeros & 1 : 0);
  if (short_clauses != 0) return false;
  const int ends = bit_count(newlines);
  // The formula's last clause is ended by the token loop, which stops there.
  if (ends >= clauses - st.ended) return false;
  const int open = newlines == 0
                       ? st.used + bit_count(literals)
                       : bit_count(literals & ~(~std::uint64_t{0} >> __builtin_clzll(newlines)));

  char* const q = st.q;
  std::memcpy(q, block, 64);
  for (std::uint64_t rest = literals; rest != 0; rest &= rest - 1) {
    const int s = __builtin_ctzll(rest);
    int len = __builtin_ctzll(m.space >> s);
    std::uint64_t x;
    std::memcpy(&x, block + s, 8);
    const std::uint64_t rank = digits_rank(x, len);
    const std::uint64_t rank_a = at_a.above[len];
    if ((rank == rank_a) | (rank > at_limit.above[len])) return false;
    if (rank > rank_a) {
      if ((rank & 0xFF) != '0') {
        x -= kLastDigit[len];
      } else {
        const int was = len;
        const std::uint64_t beyond = x & ~((std::uint64_t{1} << (8 * len)) - 1);
        x = lowered_digits(x, len) | beyond;
        if (len != was) return false;
      }
      std::memcpy(q + s, &x, 8);
    }
  }
  st.q = q + top + 1;
  if (newlines != 0) st.line = q + (64 - __builtin_clzll(newlines));
  st.used = open;
  st.ended += ends;
  return true;
}

// What rewrite_plain_block may write beyond the writer's next byte: the
// block's copy and a literal's eight-byte store from its last first digit.
constexpr std::ptrdiff_t kBlockStore = 64 + 8;

// A token of a block that is not plain, or one near the end of the buffer:
// the reader's general path, out of the hot loop.
[[gnu::noinline]] int read_general(InStream& in, const unsigned char* p) {
  in.skip_to(p);
  int e;
  if (!in.read_int(e)) bad_input();
  return e;
}

// Opens the working formula for reading and the scratch file for writing,
// and reads the working formula's header past its leading comments.
void open_pass(InStream& in, OutStream& out, int& vars, int& clauses) {
  if (!in.open(currentfilestr)) bad_open();
  if (!out.create(tempfilestr)) bad_open();
  in.skip_comments();
  if (!in.read_header(vars, clauses)) bad_input();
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
  replace_working_file();
}

// The second pass of updatefile: the new clause count is known only after
// the body has been written.
void fix_clause_count(int dropped) {
  InStream in;
  OutStream out;
  int vars, clauses;
  open_pass(in, out, vars, clauses);
  numclause2 = add32(clauses, -dropped);
  write_header(out, vars, numclause2);
  copy_rest(in, out);
  finish_pass(in, out);
}

// The asserted literal, as the token loop compares with it.
struct Assertion {
  int literal;
  int opposite;  // negated in unsigned arithmetic: INT_MIN stays, which no literal equals
  unsigned a;    // its variable
  unsigned limit;
  int literal_negative;
  // Plain tokens are compared by their text: same order as their values.
  Thresholds at_a, at_limit;
};

struct Rewritten {
  int result;
  int dropped;
};

// The hot loop works on the reader's and the writer's buffers directly,
// through local pointers, and finds the tokens 64 bytes at a time: a
// token begins at a byte that is not white space after one that is, and
// ends at the white space after it. A block is plain when every token that
// ends in it is an optional '-' and one to seven decimal digits without a
// leading zero (or the lone 0), nearly always so in a formula file. Its
// tokens are then read and written eight bytes at a time, in place, and
// no token's place waits for the token before it to be read, as it would
// in a byte-by-byte scan. The first token of a block that is not plain
// (after the plain ones before it), and any token in the last bytes of
// the buffer, goes through the reader's general path, which has scanf's
// rules, and the blocks begin again where it stopped. The next block
// begins after the white space that ends the block's last whole token. A clause is written
// straight into the writer's buffer, in room reserved for the widest clause, so a satisfied
// clause is undone by resetting the pointer.
template <class Isa>
[[gnu::always_inline]] inline Rewritten rewrite_clauses(InStream& in, OutStream& out, int clauses,
                                                        const Assertion& as) {
  int result = 0;
  int dropped = 0;
  const unsigned char* end = in.limit();
  const unsigned char* block = in.cursor();
  const unsigned char* next_block = block;  // the first byte not yet consumed
  std::uint64_t starts = 0;                 // first digits of the block's tokens not yet read
  std::uint64_t space = 0;                  // the block's white space, which ends each token
  std::uint64_t minus = 0;                  // the bytes after the block's '-' bytes
  char* q = out.room(kLineRoom);
  char* q_end = out.block_end();
  for (int c = 0; c < clauses; ++c) {
    if (q >= q_end) {
      out.commit(q);
      q = out.room(kLineRoom);
      q_end = out.block_end();
    }
    char* line = q;
    int used = 0;
    bool satisfied = false;
    for (;;) {
      if (used == CLAUSE_WIDTH_LIMIT + 1) {
        fatal(stdout, MSG_CLAUSE_TOO_LONG, -1);
      }
      bool general = false;
      while (starts == 0) {
        if (end - next_block < kBlockReach) {
          general = true;
          break;
        }
        block = next_block;
        const BlockMasks m = Isa::masks(block);
        // The byte before a block is white space (or was consumed).
        const std::uint64_t first = ~m.space & ((m.space << 1) | 1);
        std::uint64_t last = m.space & ~((m.space << 1) | 1);
        if (last == 0) {
          if (first == 0) {  // white space only
            next_block += 64;
            continue;
          }
          general = true;  // a token longer than the block
          break;
        }
        int top = 63 - __builtin_clzll(last);
        std::uint64_t whole = ~std::uint64_t{0} >> (63 - top);
        const std::uint64_t number = (first & m.digit) | ((first & m.minus) << 1);
        std::uint64_t run = m.digit & (m.digit >> 1);
        run &= run >> 2;
        run &= run >> 4;  // eight digits in a row begin here
        // Each mark lies between the beginning and the end of its token.
        const std::uint64_t odd = (~(m.space | m.digit | m.minus)) | (m.minus & ~first) |
                                  ((m.minus << 1) & ~m.digit) |
                                  (((m.zero & number) << 1) & ~m.space) | run;
        if ((odd & whole) == 0 && !satisfied && q_end - q >= kBlockStore) {
          ClauseState st{q, line, used, c};
          if (rewrite_plain_block(block, m, whole, first, number, top, clauses, as.at_a,
                                  as.at_limit, st)) {
            q = st.q;
            line = st.line;
            used = st.used;
            c = st.ended;
            next_block = block + top + 1;
            continue;
          }
        }
        if ((odd & whole) != 0) {
          // The tokens that end before the first mark are still plain.
          last &= ((odd & whole) & (0 - (odd & whole))) - 1;
          if (last == 0) {
            general = true;
            break;
          }
          top = 63 - __builtin_clzll(last);
          whole = ~std::uint64_t{0} >> (63 - top);
        }
        // Every plain token has one first digit, so these are as many.
        starts = number & whole;
        space = m.space;
        minus = m.minus << 1;  // the byte before a block is not a '-'
        next_block = block + top + 1;
      }
      if (!general) {
        const int s = __builtin_ctzll(starts);
        starts &= starts - 1;
        const int negative = static_cast<int>((minus >> s) & 1);
        int len = __builtin_ctzll(space >> s);
        std::uint64_t x;
        std::memcpy(&x, block + s, 8);
        // A plain token that begins with a 0 is the lone 0 (or "-0").
        if ((x & 0xFF) == '0') break;
        const std::uint64_t rank = digits_rank(x, len);
        const std::uint64_t rank_a = as.at_a.above[len];
        const std::uint64_t rank_limit = as.at_limit.above[len];
        if ((rank == rank_a) | (rank > rank_limit)) {
          if (rank > rank_limit) bad_input();
          if (negative != as.literal_negative) continue;  // the opposite literal goes
          satisfied = true;  // the literal itself keeps its slot and its number
        }
        const unsigned down = rank > rank_a;
        ++used;
        if (down) {
          // One less: only the last digit changes, unless it is a 0.
          if ((rank & 0xFF) != '0')
            x -= kLastDigit[len];  // the last digit is rank's low byte
          else
            x = lowered_digits(x, len);
        }
        *q = '-';
        q += negative;
        std::memcpy(q, &x, 8);
        q[len] = ' ';
        q += len + 1;
        continue;
      }
      int e = read_general(in, next_block);
      next_block = in.cursor();
      end = in.limit();
      starts = 0;
      if (e == 0) break;
      const unsigned v = var_of(e);
      if (v > as.limit) bad_input();
      if (e == as.opposite) continue;
      // The asserted literal itself keeps its slot and its number (v == a).
      if (e == as.literal)
        satisfied = true;
      else if (v > as.a)
        e = e > 0 ? e - 1 : e + 1;
      lits[used++] = e;
      q = put_literal(q, e);
    }
    if (satisfied) {
      q = line;
      ++dropped;
      continue;
    }
    q[0] = '0';
    q[1] = '\n';
    q += 2;
    // The room reserved for the widest clause held it, with the eight bytes
    // that a literal's store may write beyond its text.
    assert(q + 8 <= line + kLineRoom);
    if (used == 0) {
      result = CONTRADICTION;
    } else if (used == 1 && result >= 0) {
      // Rare enough to be read back from the written line: the hot loop then
      // keeps no per-clause state for it, which its registers cannot spare.
      lits[0] = written_literal(line);
      result = lits[0];
    }
  }
  out.commit(q);
  return {result, dropped};
}

Rewritten rewrite_clauses_bytes(InStream& in, OutStream& out, int clauses, const Assertion& as) {
  return rewrite_clauses<Bytes>(in, out, clauses, as);
}

#if defined(__SSE2__)
Rewritten rewrite_clauses_sse2(InStream& in, OutStream& out, int clauses, const Assertion& as) {
  return rewrite_clauses<Sse2>(in, out, clauses, as);
}
#endif

#if defined(__x86_64__)
[[gnu::target("avx2,bmi,bmi2,lzcnt,popcnt")]] Rewritten rewrite_clauses_avx2(InStream& in,
                                                                             OutStream& out,
                                                                             int clauses,
                                                                             const Assertion& as) {
  return rewrite_clauses<Avx2>(in, out, clauses, as);
}
#endif

Rewritten rewrite_clauses_by(BlockScan scan, InStream& in, OutStream& out, int clauses,
                             const Assertion& as) {
  switch (scan) {
#if defined(__x86_64__)
    case BlockScan::wide:
      return rewrite_clauses_avx2(in, out, clauses, as);
#endif
#if defined(__SSE2__)
    case BlockScan::narrow:
      return rewrite_clauses_sse2(in, out, clauses, as);
#endif
    default:
      return rewrite_clauses_bytes(in, out, clauses, as);
  }
}

}  // namespace

BlockScan rewrite_block_scan = [] {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
      __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("lzcnt") &&
      __builtin_cpu_supports("popcnt"))
    return BlockScan::wide;
#endif
#if defined(__SSE2__)
  return BlockScan::narrow;
#else
  return BlockScan::bytes;
#endif
}();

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
  int vars, clauses;
  open_pass(in, out, vars, clauses);
  write_header(out, add32(vars, -1), clauses);
  out.put('\n');

  // A literal beyond the header's variable count would be renumbered into
  // a variable that does not exist; the clause store rejects it the same way.
  const unsigned limit = vars > 0 ? static_cast<unsigned>(vars) : 0U;
  const int literal_negative = literal < 0;
  // Negated in unsigned arithmetic: for INT_MIN it stays INT_MIN, which no
  // accepted literal can equal.
  const int opposite = static_cast<int>(0U - static_cast<unsigned>(literal));
  const Assertion as{
      literal, opposite, a, limit, literal_negative, thresholds_of(a), thresholds_of(limit)};
  const Rewritten r = rewrite_clauses_by(rewrite_block_scan, in, out, clauses, as);
  const int result = r.result;
  const int dropped = r.dropped;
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
      const int header_len =
          std::snprintf(header, sizeof header, "p cnf %i %i", add32(vars, -1), count);
      if (!out.patch(0, header, static_cast<std::size_t>(header_len))) {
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
  int vars, clauses;
  open_pass(in, out, vars, clauses);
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
  replace_working_file();
}
