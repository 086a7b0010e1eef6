// Streaming input and output for formula files, and the fatal end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io/io.h"

void fatal(std::FILE* stream, const char* text, int status) {
  std::fflush(stdout);
  std::fputs(text, stream);
  std::fflush(stream);
  std::exit(status);
}

// ---------------------------------------------------------------------------
// InStream

bool InStream::open(const char* path) {
  close();
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  fd_ = fd;
  owned_ = true;
  return true;
}

void InStream::attach(int fd) {
  close();
  fd_ = fd;
  owned_ = false;
}

void InStream::close() {
  if (fd_ >= 0 && owned_) ::close(fd_);
  fd_ = -1;
  owned_ = false;
  failed_ = false;
  pos_ = end_ = 0;
}

// The buffer keeps the last byte of the previous chunk in the slot before
// the chunk, so that unget() of the byte read just before a refill is always
// possible.
int InStream::refill() {
  if (fd_ < 0) return EOF;
  if (end_ > 0) buf_[kHead - 1] = buf_[end_ - 1];
  ssize_t n;
  do {
    n = ::read(fd_, buf_ + kHead, kSize);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    if (n < 0) failed_ = true;
    // Stay positioned after the push-back slot so that unget(EOF) and a
    // following get() keep returning EOF.
    pos_ = end_ = (end_ > 0) ? kHead : 0;
    return EOF;
  }
  pos_ = kHead;
  end_ = kHead + static_cast<std::size_t>(n);
  return buf_[pos_++];
}

std::size_t InStream::read_chunk(const unsigned char*& data) {
  if (pos_ >= end_) {
    int c = refill();
    if (c == EOF) return 0;
    --pos_;
  }
  data = buf_ + pos_;
  std::size_t n = end_ - pos_;
  pos_ = end_;
  return n;
}

void InStream::skip_comments() {
  int c = get();
  while (c == 'c') {
    do {
      c = get();
    } while (c != EOF && c != '\n');
    c = get();
  }
  unget(c);
}

bool InStream::read_header(int& vars, int& clauses) {
  // "p cnf %i %i": literal characters must match at once, each blank of the
  // pattern matches any run of white space, also none.
  auto literal = [this](char want) {
    int c = get();
    if (c != want) {
      unget(c);
      return false;
    }
    return true;
  };
  auto blanks = [this] {
    int c = get();
    while (c != EOF && is_c_space(c)) c = get();
    unget(c);
  };
  if (!literal('p')) return false;
  blanks();
  if (!literal('c') || !literal('n') || !literal('f')) return false;
  blanks();
  Scanned a = scan_number(*this, 0);
  if (!a.ok) return false;
  blanks();
  Scanned b = scan_number(*this, 0);
  if (!b.ok) return false;
  vars = scanned_to_i32_wrapping(a);
  clauses = scanned_to_i32_wrapping(b);
  return true;
}

// ---------------------------------------------------------------------------
// Private file creation

int create_private_file(const char* path) {
  // O_NONBLOCK keeps a planted FIFO from hanging the open; it is cleared
  // again once the descriptor is known to be a regular file.
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1) {
    ::close(fd);
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  // ext4 flushes a file at its close once it was truncated, also from an
  // empty one, so a new file is not truncated.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      (st.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return -1;
  }
  // An existing file of ours may carry wider permissions from elsewhere.
  if ((st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
  return fd;
}

void replace_file(const char* from, const char* to) {
  // ext4 starts the writeback of a file that is renamed over another one,
  // in the renaming process: 49 ms of a 50 MB rewrite's 120. Exchanging the
  // two names instead is not such a rename, and the name still never lacks
  // a file; the old file then goes under the scratch name. A working file
  // lives for one assertion, so it is mostly removed before the kernel ever
  // writes it out.
  struct stat st;
  if (::lstat(to, &st) == 0 && S_ISREG(st.st_mode) &&
      ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0) {
    // A leftover old file under the scratch name is harmless: the next pass
    // truncates it.
    ::unlink(from);
    return;
  }
  if (std::rename(from, to) != 0) bad_open();
}

// ---------------------------------------------------------------------------
// OutStream

OutStream::~OutStream() {
  if (fd_ >= 0) ::close(fd_);
}

bool OutStream::create(const char* path) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = create_private_file(path);
  failed_ = false;
  last_ = -1;
  len_ = 0;
  return fd_ >= 0;
}

void OutStream::write_through(const char* p, std::size_t n) {
  if (n == 0) return;
  last_ = static_cast<unsigned char>(p[n - 1]);
  while (n > 0 && !failed_ && fd_ >= 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      break;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void OutStream::flush() {
  write_through(buf_, len_);
  len_ = 0;
}

void OutStream::drain() {
  const std::size_t whole = len_ - len_ % kBlock;
  write_through(buf_, whole);
  std::memmove(buf_, buf_ + whole, len_ - whole);
  len_ -= whole;
}

void OutStream::write(const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  if (n >= kDirect) {
    flush();
    write_through(p, n);
    return;
  }
  if (len_ >= kBlock) drain();
  std::memcpy(buf_ + len_, p, n);
  len_ += n;
}

void OutStream::write(const char* text) { write(text, std::strlen(text)); }

void OutStream::put_int(long long v) {
  char tmp[24];
  char* end = tmp + sizeof tmp;
  char* p = end;
  // Work on the unsigned magnitude so that the most negative value is fine.
  unsigned long long m =
      v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  do {
    *--p = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m != 0);
  if (v < 0) *--p = '-';
  write(p, static_cast<std::size_t>(end - p));
}

bool OutStream::patch(std::size_t offset, const void* data, std::size_t n) {
  flush();
  if (failed_ || fd_ < 0) return false;
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += static_cast<std::size_t>(w);
  }
  return true;
}

bool OutStream::close() {
  flush();
  bool ok = !failed_ && fd_ >= 0;
  if (fd_ >= 0 && ::close(fd_) != 0) ok = false;
  fd_ = -1;
  return ok;
}
