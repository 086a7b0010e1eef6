#include "io/compressed.h"

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr std::size_t kHeadBytes = 6;  // the longest magic: xz's
constexpr std::size_t kBlock = 1 << 16;

bool write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

ssize_t read_some(int fd, void* data, std::size_t n) {
  ssize_t r;
  do {
    r = ::read(fd, data, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

// An anonymous file for the plain text, on disk in $TMPDIR (else /tmp):
// never linked into a folder, so no one else can reach it and it goes with
// its descriptor. Not in memory, where a small archive that unpacks to
// gigabytes would take what the counters need (and, without swap, the
// machine's); memory only where the folder cannot hold unnamed files.
int scratch_file() {
  const char* dir = std::getenv("TMPDIR");
  if (!dir || *dir != '/') dir = "/tmp";
  int fd;
  do {
    fd = ::open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  return ::memfd_create("formula", MFD_CLOEXEC);
}

// A copy of what is left to read of `fd`, for input that cannot be read
// twice (a pipe): its first bytes are needed to tell its compression.
int copy_stream(int fd, std::string& problem) {
  int copy = scratch_file();
  if (copy < 0) {
    problem = "cannot hold the decompressed formula";
    return -1;
  }
  static thread_local char buf[kBlock];
  for (;;) {
    ssize_t r = read_some(fd, buf, sizeof buf);
    if (r == 0) break;
    if (r < 0 || !write_all(copy, buf, static_cast<std::size_t>(r))) {
      problem = r < 0 ? "read error" : "cannot hold the decompressed formula";
      ::close(copy);
      return -1;
    }
  }
  return copy;
}

// One compressed stream format: takes the input in pieces and hands on
// what it decodes. Each checks the integrity that its format carries (the
// CRC and length of gzip, the check of xz, the CRCs of bzip2, zstd's
// optional checksum) and takes concatenated streams as one, as the
// format's own tool does.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Decodes `n` bytes of input, the last ones when `last`; false on data
  // that is not a whole, sound archive.
  virtual bool feed(const unsigned char* in, std::size_t n, bool last) = 0;
  // The decoded bytes so far go to `out`; false when it cannot take them.
  int out = -1;
  bool out_failed = false;

 protected:
  unsigned char buf_[kBlock];
  bool emit(std::size_t n) {
    if (n > 0 && !write_all(out, buf_, n)) out_failed = true;
    return !out_failed;
  }
};

class Gzip final : public Decoder {
 public:
  Gzip() { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~Gzip() override {
    if (ok_) inflateEnd(&z_);
  }
  bool feed(const unsigned char* in, std::size_t n, bool last) override {
    if (!ok_) return false;
    z_.next_in = const_cast<unsigned char*>(in);
    z_.avail_in = static_cast<uInt>(n);
    while (z_.avail_in > 0 || (last && !ended_)) {
      if (ended_) {
        // Another member follows: gzip files may be concatenated.
        if (inflateReset(&z_) != Z_OK) return false;
        ended_ = false;
      }
      z_.next_out = buf_;
      z_.avail_out = sizeof buf_;
      int r = inflate(&z_, Z_NO_FLUSH);
      if (!emit(sizeof buf_ - z_.avail_out)) return false;
      if (r == Z_STREAM_END) {
        ended_ = true;
      } else if (r == Z_BUF_ERROR && z_.avail_in == 0) {
        if (last) return false;  // ends inside a member
        break;
      } else if (r != Z_OK) {
        return false;
      }
    }
    return !last || ended_;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
};

class Xz final : public Decoder {
 public:
  Xz() { ok_ = lzma_stream_decoder(&s_, UINT64_MAX, LZMA_CONCATENATED) == LZMA_OK; }
  ~Xz() override { lzma_end(&s_); }
  bool feed(const unsigned char* in, std::size_t n, bool last) override {
    if (!ok_) return false;
    s_.next_in = in;
    s_.avail_in = n;
    for (;;) {
      s_.next_out = buf_;
      s_.avail_out = sizeof buf_;
      lzma_ret r = lzma_code(&s_, last ? LZMA_FINISH : LZMA_RUN);
      if (!emit(sizeof buf_ - s_.avail_out)) return false;
      if (r == LZMA_STREAM_END) return true;
      if (r != LZMA_OK) return false;
      if (s_.avail_in == 0 && s_.avail_out != 0) return !last;
    }
  }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool ok_ = false;
};

class Bzip2 final : public Decoder {
 public:
  Bzip2() { ok_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK; }
  ~Bzip2() override {
    if (ok_) BZ2_bzDecompressEnd(&s_);
  }
  bool feed(const unsigned char* in, std::size_t n, bool last) override {
    if (!ok_) return false;
    s_.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
    s_.avail_in = static_cast<unsigned>(n);
    while (s_.avail_in > 0 || (last && !ended_)) {
      if (ended_) {
        // Concatenated streams, as bzip2 itself writes for parallel runs.
        BZ2_bzDecompressEnd(&s_);
        ok_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
        if (!ok_) return false;
        ended_ = false;
      }
      s_.next_out = reinterpret_cast<char*>(buf_);
      s_.avail_out = sizeof buf_;
      int r = BZ2_bzDecompress(&s_);
      if (!emit(sizeof buf_ - s_.avail_out)) return false;
      if (r == BZ_STREAM_END) {
        ended_ = true;
      } else if (r != BZ_OK) {
        return false;
      } else if (s_.avail_in == 0 && s_.avail_out != 0) {
        if (last) return false;  // ends inside a stream
        break;
      }
    }
    return !last || ended_;
  }

 private:
  bz_stream s_{};
  bool ok_ = false;
  bool ended_ = false;
};

class Zstd final : public Decoder {
 public:
  Zstd() : d_(ZSTD_createDCtx()) {}
  ~Zstd() override { ZSTD_freeDCtx(d_); }
  bool feed(const unsigned char* in, std::size_t n, bool last) override {
    if (!d_) return false;
    ZSTD_inBuffer input{in, n, 0};
    // Each call below ends with all output flushed; at a frame's end, an
    // empty call would only ask for the next frame.
    while (n > 0) {
      ZSTD_outBuffer output{buf_, sizeof buf_, 0};
      std::size_t r = ZSTD_decompressStream(d_, &output, &input);
      if (ZSTD_isError(r)) return false;
      if (!emit(output.pos)) return false;
      pending_ = r != 0;  // 0: a frame has just ended whole
      if (input.pos == input.size && output.pos < output.size) break;
    }
    return !last || !pending_;
  }

 private:
  ZSTD_DCtx* d_;
  bool pending_ = false;
};

std::unique_ptr<Decoder> decoder_for(const char* kind) {
  if (std::strcmp(kind, "gzip") == 0) return std::make_unique<Gzip>();
  if (std::strcmp(kind, "xz") == 0) return std::make_unique<Xz>();
  if (std::strcmp(kind, "bzip2") == 0) return std::make_unique<Bzip2>();
  return std::make_unique<Zstd>();
}

// Decompresses all of `fd` (at its start) into an anonymous file.
int decompress(int fd, const char* kind, std::string& problem) {
  std::unique_ptr<Decoder> decoder = decoder_for(kind);
  decoder->out = scratch_file();
  if (decoder->out < 0) {
    problem = "cannot hold the decompressed formula";
    return -1;
  }
  static thread_local unsigned char in[kBlock];
  for (;;) {
    ssize_t r = read_some(fd, in, sizeof in);
    if (r < 0) {
      problem = "read error";
      break;
    }
    bool last = r == 0;
    if (!decoder->feed(in, static_cast<std::size_t>(r), last)) {
      problem = decoder->out_failed ? "cannot hold the decompressed formula"
                                    : std::string("corrupt ") + kind + " archive";
      break;
    }
    if (last) break;
  }
  int out = decoder->out;
  if (problem.empty() && ::lseek(out, 0, SEEK_SET) != 0) problem = "read error";
  if (!problem.empty()) {
    ::close(out);
    return -1;
  }
  return out;
}

}  // namespace

const char* compression_of(const unsigned char* head, std::size_t n) {
  auto starts = [&](const char* magic, std::size_t len) {
    return n >= len && std::memcmp(head, magic, len) == 0;
  };
  if (starts("\x1f\x8b", 2)) return "gzip";
  if (starts("\xfd"
             "7zXZ\0",
             6))
    return "xz";
  if (starts("BZh", 3) && n >= 4 && head[3] >= '1' && head[3] <= '9') return "bzip2";
  if (starts("\x28\xb5\x2f\xfd", 4)) return "zstd";
  return nullptr;
}

int open_formula(const char* path, std::string& problem) {
  problem.clear();
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    problem = "cannot open the formula file";
    return -1;
  }
  // The first bytes are looked at without moving the file's position where
  // it can be read again; anything else (a pipe) is copied first.
  unsigned char head[kHeadBytes];
  ssize_t got;
  do {
    got = ::pread(fd, head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && errno == ESPIPE) {
    int copy = copy_stream(fd, problem);
    ::close(fd);
    if (copy < 0) return -1;
    fd = copy;
    got = ::pread(fd, head, sizeof head, 0);
    if (::lseek(fd, 0, SEEK_SET) != 0) got = -1;
  }
  if (got < 0) {
    // Left to the reader, which reports a read error as it meets one.
    return fd;
  }
  const char* kind = compression_of(head, static_cast<std::size_t>(got));
  if (!kind) return fd;
  int plain = decompress(fd, kind, problem);
  ::close(fd);
  return plain;
}
