// Streaming primitives that every formula reader and writer of the program
// (and of the bundled exact counters) shares, so that a file is read the same
// way everywhere: scanf's "%i" number rules, one byte of push-back, files
// created without ever following a planted link, and the one fatal end.
//
// A leaf: it includes nothing of the project, so that the option parser and
// the counter programs can use it without morvane's working-file layer.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

// ---------------------------------------------------------------------------
// Fatal ends. There is one place that ends the process on an error, so that
// standard output is always flushed before the message appears.

inline constexpr const char* MSG_BAD_INPUT = "Bad input file\n";
inline constexpr const char* MSG_BAD_OPEN = "Bad open file\n";

[[noreturn]] void fatal(std::FILE* stream, const char* text, int status);
[[noreturn]] inline void bad_input() { fatal(stderr, MSG_BAD_INPUT, -1); }
[[noreturn]] inline void bad_open() { fatal(stderr, MSG_BAD_OPEN, -1); }

// ---------------------------------------------------------------------------
// Number conversion with the rules of scanf's "%i", "%lli" and "%u" as the
// C library applies them: leading white space, an optional sign, then "0x"
// and hexadecimal digits, a leading 0 and octal digits, or decimal digits.
// The value saturates at the 64-bit range as strtoll does.

inline bool is_c_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Result of scanning one number: `ok` false when no digit could be read.
struct Scanned {
  bool ok;
  bool negative;            // a minus sign was read
  std::uint64_t magnitude;  // saturated at 2^64 - 1
};

// Scans from any source with get()/unget(c). `base` 0 means "%i" (base from
// the prefix), 10 means "%u". Leading white space is skipped first; EOF
// before the number is a failure. Consumes exactly what scanf consumes.
template <class Source>
Scanned scan_number(Source& in, int base) {
  int c = in.get();
  while (c != EOF && is_c_space(c)) c = in.get();
  Scanned r{false, false, 0};
  if (c == EOF) return r;
  bool have_digit = false;
  if (c == '-' || c == '+') {
    r.negative = (c == '-');
    c = in.get();
  }
  if (base == 0) {
    if (c == '0') {
      have_digit = true;
      c = in.get();
      if (c == 'x' || c == 'X') {
        base = 16;
        c = in.get();
      } else {
        base = 8;
      }
    } else {
      base = 10;
    }
  }
  bool saturated = false;
  std::uint64_t m = 0;
  for (;;) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    if (d >= base) break;
    have_digit = true;
    if (!saturated) {
      if (m > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
        saturated = true;
        m = UINT64_MAX;
      } else {
        m = m * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
      }
    }
    c = in.get();
  }
  in.unget(c);
  r.ok = have_digit;
  r.magnitude = m;
  return r;
}

// The signed 64-bit value that strtoll gives for a scan.
inline std::int64_t scanned_to_i64(const Scanned& s) {
  if (s.negative) {
    if (s.magnitude >= (std::uint64_t{1} << 63)) return INT64_MIN;
    return -static_cast<std::int64_t>(s.magnitude);
  }
  if (s.magnitude > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
  return static_cast<std::int64_t>(s.magnitude);
}

// The int that scanf's "%i" stores: strtol's value cut to 32 bits.
inline std::int32_t scanned_to_i32_wrapping(const Scanned& s) {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(scanned_to_i64(s))));
}

// A NUL-terminated string as a scan source (for option values).
struct StringSource {
  const char* p;
  int get() { return *p ? static_cast<unsigned char>(*p++) : EOF; }
  void unget(int c) {
    if (c != EOF) --p;
  }
};

// ---------------------------------------------------------------------------
// Buffered byte input over a file descriptor with one byte of push-back.
// Far faster than stdio's locked getc/fscanf on multi-megabyte formulas.

class InStream {
 public:
  InStream() = default;
  InStream(const InStream&) = delete;
  InStream& operator=(const InStream&) = delete;
  ~InStream() { close(); }

  // Opens `path` for reading; false when it cannot be opened.
  bool open(const char* path);
  // Reads from an already open descriptor, which close() then leaves open.
  void attach(int fd);
  // Reads from an open descriptor that close() then closes.
  void adopt(int fd) {
    attach(fd);
    owned_ = true;
  }
  void close();

  int get() {
    if (pos_ < end_) return buf_[pos_++];
    return refill();
  }
  // Puts back the byte that get() returned last (EOF is ignored).
  void unget(int c) {
    // refill() keeps the byte before the chunk in slot 0 for this.
    assert(c == EOF || pos_ > 0);
    if (c != EOF) --pos_;
  }
  // True once a read of the descriptor has failed (not at end of file).
  bool failed() const { return failed_; }

  // Skips leading comment lines: while the first byte of a line is 'c',
  // the line is skipped through its line break.
  void skip_comments();
  // Matches "p cnf %i %i" as scanf does; false unless both numbers read.
  bool read_header(int& vars, int& clauses);
  // Reads one "%i " token: the int as scanf stores it, then any white
  // space after it. False when no integer can be read.
  bool read_int(int& value) {
    if (read_plain_decimal(value)) return true;
    Scanned s = scan_number(*this, 0);
    if (!s.ok) return false;
    value = scanned_to_i32_wrapping(s);
    int c = get();
    while (c != EOF && is_c_space(c)) c = get();
    unget(c);
    return true;
  }
  // The fast path of read_int: a plain decimal token of at most seven
  // digits that lies wholly inside the buffer, with the white space after
  // it. Consumes nothing but leading white space when it declines, and then
  // read_int's general path gives the same value, so the result is scanf's
  // either way. Rewriting a formula spends most of its time here, and the
  // per-digit loop's mispredicted exits cost more than the arithmetic, so the
  // digits are found and converted eight bytes at a time.
  bool read_plain_decimal(int& value) {
    const unsigned char* p = buf_ + pos_;
    const unsigned char* const e = buf_ + end_;
    while (p < e && is_c_space(*p)) ++p;
    pos_ = static_cast<std::size_t>(p - buf_);
    // A sign, eight bytes of digits and the byte after them are there.
    if (e - p < 16) return false;
    const bool negative = *p == '-';
    p += negative;
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ULL, kZeros = 0x3030303030303030ULL;
    // Nonzero bytes mark non-digits; a carry out of a byte >= 0xFA only
    // disturbs the bytes after the first non-digit, which are not used.
    const std::uint64_t nondigit =
        ((x & kHigh) ^ kZeros) | (((x + 0x0606060606060606ULL) & kHigh) ^ kZeros);
    if (nondigit == 0) return false;
    const int len = __builtin_ctzll(nondigit) >> 3;
    if (len == 0) return false;
    if (*p == '0' && (len > 1 || (p[1] | 0x20) == 'x')) return false;  // octal or hex
    // The digits, most significant first, right-aligned behind zeros.
    std::uint64_t d = (x - kZeros) << (8 * (8 - len));
    d = d * 10 + (d >> 8);
    d = (((d & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
         (((d >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
        32;
    const int m = static_cast<int>(d);  // below 10^7
    value = negative ? -m : m;
    p += len;
    while (p < e && is_c_space(*p)) ++p;
    pos_ = static_cast<std::size_t>(p - buf_);
    if (p == e) {
      int c = get();
      while (c != EOF && is_c_space(c)) c = get();
      unget(c);
    }
    return true;
  }

  // Reads the next chunk of raw bytes (for byte-for-byte copies); returns
  // the number of bytes made available through `data`, 0 at end of file.
  std::size_t read_chunk(const unsigned char*& data);

  // Direct access for scanners that take whole tokens from the buffer: the
  // unread bytes are [cursor(), limit()), and skip_to() consumes up to a
  // point inside them. get(), unget() and read_int() stay usable after it.
  const unsigned char* cursor() const { return buf_ + pos_; }
  const unsigned char* limit() const { return buf_ + end_; }
  void skip_to(const unsigned char* p) {
    assert(p >= cursor() && p <= limit());
    pos_ = static_cast<std::size_t>(p - buf_);
  }

 private:
  int refill();
  static constexpr std::size_t kSize = 1 << 16;
  // The kernel's copy into a destination 1 to 31 bytes past a page boundary
  // took five times as long (20 against 4.4 ms of system time per 50 MB, in
  // 64 KiB reads), and where the buffer falls is the caller's stack layout;
  // every 64-byte aligned destination measured fast. So each chunk lands
  // at an aligned slot, with the byte of push-back just before it.
  static constexpr std::size_t kHead = 64;
  int fd_ = -1;
  bool owned_ = false;
  bool failed_ = false;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  alignas(64) unsigned char buf_[kHead + kSize];
};

// ---------------------------------------------------------------------------
// Buffered output to a file that we created ourselves.

// Creates or truncates `path` for writing, mode 0600, without following a
// symbolic link, and only when it is a regular file owned by us (a FIFO or
// device planted under the name is refused too). Returns the descriptor,
// or -1.
int create_private_file(const char* path);

class OutStream {
 public:
  OutStream() = default;
  OutStream(const OutStream&) = delete;
  OutStream& operator=(const OutStream&) = delete;
  ~OutStream();

  // Creates the file by create_private_file; false when refused.
  bool create(const char* path);
  void put(char c) {
    if (len_ >= kBlock) drain();
    buf_[len_++] = c;
  }
  void write(const void* data, std::size_t n);
  void write(const char* text);
  // Writes v in plain decimal.
  void put_int(long long v);
  // Flushes, then overwrites `n` bytes at `offset` of what was written (a
  // header whose final length is already known); false when it fails.
  bool patch(std::size_t offset, const void* data, std::size_t n);
  // Flushes and closes; false when any write failed.
  bool close();
  // The last byte written, or -1 when nothing was written.
  int last_byte() const { return len_ ? static_cast<unsigned char>(buf_[len_ - 1]) : last_; }

  // Direct writing for producers that build whole lines in place: room(n)
  // makes at least n bytes free (n up to kSpill) and returns where they
  // begin; a line begun before block_end() has kSpill bytes of room; and
  // commit(end) takes what was written up to `end` as output. Checking
  // against block_end() before each line, instead of room() for each,
  // keeps the writes whole blocks.
  static constexpr std::size_t kSpill = 1 << 16;
  char* room([[maybe_unused]] std::size_t n) {
    assert(n <= kSpill);
    if (len_ >= kBlock) drain();
    return buf_ + len_;
  }
  char* block_end() { return buf_ + kBlock; }
  void commit(char* end) {
    assert(end >= buf_ + len_ && end <= buf_ + kBlock + kSpill);
    len_ = static_cast<std::size_t>(end - buf_);
  }

 private:
  void flush();
  // Writes the buffer's whole blocks and keeps the rest at its front.
  void drain();
  // Writes n bytes straight to the file, past the buffer.
  void write_through(const char* p, std::size_t n);
  // A file written in blocks of 256 KiB at offsets that are multiples of
  // them took half the system time (writes and the later unlink: 14 against
  // 28 ms per 50 MB) of one written in the 59.5 KiB pieces that a line
  // buffer of 64 KiB leaves: the page cache then holds it in large folios
  // instead of single pages, each with its own allocation, buffer heads and
  // delayed-allocation entry.
  static constexpr std::size_t kBlock = 1 << 18;
  // Writes of this much or more go straight from the caller's memory, as
  // the byte-for-byte copies' chunks of 64 KiB do.
  static constexpr std::size_t kDirect = 1 << 16;
  int fd_ = -1;
  bool failed_ = false;
  int last_ = -1;
  std::size_t len_ = 0;
  alignas(64) char buf_[kBlock + kSpill];
};

// Replaces `to` by `from` in one step (rename never follows a link at `to`).
// Ends the process with "Bad open file" when it cannot.
void replace_file(const char* from, const char* to);
