// The process-wide random stream.
#include <cstdlib>

#include "sampler/sampler.h"

namespace rng {
std::uint32_t buffer[kDegree + kBatch];
int next = kDegree + kBatch;
bool own_sequence = true;

namespace {

// glibc's seeding: a Lehmer sequence (Schrage's method, so that nothing
// overflows) fills the feedback words, then 310 outputs are thrown away.
void seed_words(std::uint32_t s) {
  if (s == 0) s = 1;
  // The library keeps the seed in a 32-bit signed word; a seed above
  // 2^31 - 1 enters the recurrence as a negative number.
  std::int32_t word = static_cast<std::int32_t>(s);
  buffer[0] = s;
  for (int i = 1; i < kDegree; ++i) {
    std::int64_t hi = word / 127773;
    std::int64_t lo = word % 127773;
    std::int64_t w = 16807 * lo - 2836 * hi;
    if (w < 0) w += 2147483647;
    word = static_cast<std::int32_t>(w);
    buffer[i] = static_cast<std::uint32_t>(word);
  }
}

// Raw output k is word[k] = word[k - 31] + word[k - 3] (mod 2^32); the
// value handed out is its top 31 bits. Producing a batch at a time keeps
// the draw itself to a compare and a load.
// The three latest words ride in registers: read back from memory, each
// would wait on the store made three steps before.
void generate() {
  std::uint32_t* b = buffer;
  std::uint32_t w3 = b[kDegree - 3], w2 = b[kDegree - 2], w1 = b[kDegree - 1];
  static_assert(kBatch % 3 == 1);
  int i = kDegree;
  for (; i + 3 <= kDegree + kBatch; i += 3) {
    w3 += b[i - kDegree];
    b[i] = w3;
    w2 += b[i + 1 - kDegree];
    b[i + 1] = w2;
    w1 += b[i + 2 - kDegree];
    b[i + 2] = w1;
  }
  b[i] = w3 + b[i - kDegree];
}

void advance() {
  for (int i = 0; i < kDegree; ++i) buffer[i] = buffer[kBatch + i];
  generate();
}

void advance_platform() {
  for (int i = kDegree; i < kDegree + kBatch; ++i)
    buffer[i] = static_cast<std::uint32_t>(::random()) << 1;
}

}  // namespace

void refill() {
  if (own_sequence)
    advance();
  else
    advance_platform();
  next = kDegree;
}

// The words from `next` on follow from the 31 before it, so the own
// sequence simply computes them again; the platform's cannot be asked
// twice, so its unused outputs are kept.
void top_up() {
  if (own_sequence) {
    for (int i = 0; i < kDegree; ++i) buffer[i] = buffer[next - kDegree + i];
    generate();
  } else {
    int kept = kDegree;
    for (int i = next; i < kDegree + kBatch; ++i) buffer[kept++] = buffer[i];
    for (; kept < kDegree + kBatch; ++kept)
      buffer[kept] = static_cast<std::uint32_t>(::random()) << 1;
  }
  next = kDegree;
}

}  // namespace rng

namespace {

void seed_own(std::uint32_t s) {
  // As a linear sequence, the library's words are x[0..30] from the seed,
  // x[31..33] = x[0..2], x[k] = x[k - 31] + x[k - 3] beyond, and its first
  // output is x[344]. Build up to x[343] and hand its last 31 words to
  // advance() as the tail of a previous batch.
  rng::seed_words(s);
  std::uint32_t x[344];
  for (int i = 0; i < rng::kDegree; ++i) x[i] = rng::buffer[i];
  for (int i = 31; i < 34; ++i) x[i] = x[i - 31];
  for (int i = 34; i < 344; ++i) x[i] = x[i - 31] + x[i - 3];
  for (int i = 0; i < rng::kDegree; ++i) rng::buffer[rng::kBatch + i] = x[344 - rng::kDegree + i];
  rng::advance();
  rng::next = rng::kDegree;
}

// The lock-free sequence is used only after it has reproduced the
// platform's for a few seeds, including one that the library takes as
// negative and the zero seed that it replaces by 1.
bool own_matches_platform() {
  const std::uint32_t seeds[] = {0u, 1u, 12345u, 0x80000001u, 0xfffffffeu};
  for (std::uint32_t s : seeds) {
    seed_own(s);
    ::srandom(s);
    for (int i = 0; i < 2 * rng::kBatch; ++i) {
      if (draw_random() != static_cast<std::int32_t>(::random())) return false;
    }
  }
  return true;
}

const bool self_checked = [] {
  rng::own_sequence = own_matches_platform();
  seed_random(1);
  return true;
}();

}  // namespace

void seed_random(std::uint32_t s) {
  (void)self_checked;
  if (rng::own_sequence) {
    seed_own(s);
  } else {
    ::srandom(s);
    rng::next = rng::kDegree + rng::kBatch;
  }
}
