#include "counters/cachet/cache.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <utility>

#include "counters/cachet/heap.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace cachet {

void advise_huge_pages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  // Below this the small pages' translations fit the processor's buffer,
  // and a huge page only costs its clearing.
  constexpr std::size_t kWorthIt = std::size_t{16} << 20;
  if (bytes < kWorthIt) return;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
  // A refusal costs only speed.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

std::uint64_t hash_bytes(const std::uint8_t* data, std::size_t len) {
  std::uint64_t h = 0x9e3779b97f4a7c15ull ^ len;
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  std::uint64_t tail = 0;
  for (std::size_t k = 0; i < len; ++i, ++k) tail |= static_cast<std::uint64_t>(data[i]) << (8 * k);
  h = (h ^ tail) * 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 29;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  return h;
}

namespace {

std::uint8_t* write_varint(std::uint8_t* p, std::uint32_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

constexpr std::size_t kMaxVarint = 5;

// The first `n` (at most 8) bytes of `bits`, lowest first.
void put_word(std::uint8_t* p, std::uint64_t bits, std::size_t n) {
  if (std::endian::native == std::endian::little && n == 8) {
    std::memcpy(p, &bits, 8);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

}  // namespace

// A sorted list of ids, self-delimiting: its length and form, then the
// gaps as varints or, for a list denser than one id in eight (most
// components of the narrow formulas, whose keys it about halves), the first
// id, the span and a bitmap of the rest. The form follows from the list
// alone, so equal lists always give equal bytes; it is told in O(1), since
// the keys of every component found are made, hit or miss.
void put_id_list(std::vector<std::uint8_t>& out, const std::uint32_t* ids, std::uint32_t count) {
  const std::size_t at = out.size();
  if (count >= 2) {
    const std::uint32_t first = ids[0];
    const std::uint32_t span = ids[count - 1] - first;
    const std::size_t bitmap = (std::size_t{span} + 7) / 8;
    if (bitmap < count) {
      // The bytes added are zeros, the bitmap's bytes without an id among them.
      out.resize(at + 3 * kMaxVarint + bitmap);
      std::uint8_t* p = write_varint(out.data() + at, 2 * count + 1);
      p = write_varint(p, first);
      p = write_varint(p, span);
      // The bits are gathered a word at a time in a register and each word
      // written once: written byte by byte, the sorted ids moved on to a
      // new byte at every few, a branch the processor could not foresee,
      // and set bit by bit in memory, each update waited on the one before.
      std::uint32_t word = 0;
      std::uint64_t bits = 0;
      for (std::uint32_t k = 1; k < count; ++k) {
        const std::uint32_t d = ids[k] - first - 1;
        if (d / 64 != word) {
          put_word(p + 8 * std::size_t{word}, bits, 8);
          word = d / 64;
          bits = 0;
        }
        bits |= std::uint64_t{1} << (d % 64);
      }
      put_word(p + 8 * std::size_t{word}, bits, bitmap - 8 * std::size_t{word});
      out.resize(static_cast<std::size_t>(p - out.data()) + bitmap);
      return;
    }
  }
  out.resize(at + kMaxVarint * (std::size_t{count} + 1));
  std::uint8_t* p = write_varint(out.data() + at, 2 * count);
  std::uint32_t prev = 0;
  for (std::uint32_t k = 0; k < count; ++k) {
    p = write_varint(p, ids[k] - prev);
    prev = ids[k];
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
}

ComponentCache::ComponentCache(std::size_t byte_limit) : limit_(byte_limit) {
  buckets_.assign(1u << 12, Slot{0});
  bytes_ = buckets_.size() * sizeof(Slot);
}

ComponentCache::~ComponentCache() {
  for (Entry& e : entries_) delete[] e.record;
}

namespace {

// Heap blocks carry about 16 bytes of allocator overhead each.
constexpr std::size_t kBlockOverhead = 16;

}  // namespace

std::size_t ComponentCache::distance_at(std::size_t i) const {
  const std::uint32_t d = static_cast<std::uint32_t>(buckets_[i].word >> kAddressBits) & 0xff;
  if (d < kFar) return d;
  const std::size_t mask = buckets_.size() - 1;
  const Entry& e = entries_[head_of(record_of(buckets_[i])).index];
  return (i - (e.link & mask)) & mask;
}

void ComponentCache::prefetch_record(std::uint64_t hash) const {
  const std::size_t mask = buckets_.size() - 1;
  const std::uint32_t low = low_of(hash);
  std::size_t i = low & mask;
  for (std::size_t d = 0;; i = (i + 1) & mask, ++d) {
    const Slot slot = buckets_[i];
    if (slot.word == 0) return;
    if ((slot.word & ~kAddressMask) == mark_of(low, d)) {
      __builtin_prefetch(record_of(slot));
      return;
    }
  }
}

bool ComponentCache::lookup(std::uint64_t hash, const std::uint8_t* key, std::uint32_t len,
                            mpz_t count) {
  const std::size_t mask = buckets_.size() - 1;
  const std::uint32_t low = low_of(hash);
  const std::uint32_t high = high_of(hash);
  std::size_t i = low & mask;
  for (std::size_t d = 0;; i = (i + 1) & mask, ++d) {
    const Slot slot = buckets_[i];
    if (slot.word == 0) return false;
    if ((slot.word & ~kAddressMask) != mark_of(low, d)) continue;
    const std::uint8_t* record = record_of(slot);
    const Head h = head_of(record);
    // An empty key may come as a null pointer, which memcmp must not see.
    if (h.hash_high != high || h.len != len ||
        (len != 0 && std::memcmp(record + sizeof(Head), key, len) != 0)) {
      continue;
    }
    // Only written: a hit waits on the slot and the record, not the entry.
    Entry& e = entries_[h.index];
    e.last_use = ++tick_;
    ++hits_;
    if (h.limbs == 0) {
      mpz_set_ui(count, 0);
    } else {
      mp_limb_t* limbs = mpz_limbs_write(count, h.limbs);
      std::memcpy(limbs, record + sizeof(Head) + len, std::size_t{h.limbs} * sizeof(mp_limb_t));
      mpz_limbs_finish(count, static_cast<mp_size_t>(h.limbs));
    }
    return true;
  }
}

// True when the heap, grown by `growth` bytes, would pass three quarters of
// the heap bound.
bool ComponentCache::heap_tight(std::size_t growth) const {
  return heap_bound_ != 0 && heap::in_use() + growth > heap_bound_ / 4 * 3;
}

void ComponentCache::store(std::uint64_t hash, const std::uint8_t* key, std::uint32_t len,
                           const mpz_t count) {
  // A full array of entries or of slots doubles when it grows, and for a
  // moment the old and the new are both held: near the bound, entries are
  // evicted first, which frees slots and so makes the growth unneeded.
  if (free_ == kNone && entries_.size() == entries_.capacity() && live_ > 0 &&
      heap_tight(2 * entries_.capacity() * sizeof(Entry))) {
    evict(true);
  }
  if (2 * (live_ + 1) > buckets_.size() && live_ > 0 &&
      heap_tight(3 * buckets_.size() * sizeof(Slot))) {
    evict(true);
  }
  std::uint32_t index;
  if (free_ != kNone) {
    index = free_;
    free_ = entries_[index].link;
  } else {
    index = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back(Entry{nullptr, 0, 0, kNone});
  }
  // Counts are never negative: the size is the number of limbs.
  const Head h{index, high_of(hash), len, static_cast<std::uint32_t>(mpz_size(count))};
  Entry& e = entries_[index];
  e.record = new std::uint8_t[record_bytes(h)];
  if ((reinterpret_cast<std::uintptr_t>(e.record) & ~kAddressMask) != 0) {
    // A heap beyond what a slot can name: the count goes uncached, which
    // costs time, never a wrong count.
    delete[] e.record;
    e.record = nullptr;
    e.link = free_;
    free_ = index;
    return;
  }
  ++e.generation;
  e.last_use = ++tick_;
  e.link = low_of(hash);
  std::memcpy(e.record, &h, sizeof h);
  if (len != 0) std::memcpy(e.record + sizeof h, key, len);
  if (h.limbs != 0) {
    std::memcpy(e.record + sizeof h + len, mpz_limbs_read(count),
                std::size_t{h.limbs} * sizeof(mp_limb_t));
  }
  place(low_of(hash), e.record);
  ++live_;
  bytes_ += sizeof(Entry) + record_bytes(h) + kBlockOverhead + sizeof(Stored);
  stores_.push_back(Stored{e.last_use, index, e.generation});
  if (2 * live_ > buckets_.size()) grow_buckets();
  if (bytes_ > limit_) {
    evict(false);
  } else if (heap_tight(0)) {
    evict(true);
  }
}

void ComponentCache::place(std::uint32_t low, std::uint8_t* record) {
  const std::size_t mask = buckets_.size() - 1;
  std::size_t i = low & mask;
  std::size_t d = 0;
  for (; buckets_[i].word != 0; i = (i + 1) & mask) ++d;
  buckets_[i] = Slot{mark_of(low, d) | reinterpret_cast<std::uintptr_t>(record)};
}

// The entries hold the low halves, so the slots are placed anew without a
// look at the records.
void ComponentCache::grow_buckets() {
  std::vector<Slot, HugePageAllocator<Slot>> old(buckets_.size() * 2, Slot{0});
  old.swap(buckets_);
  bytes_ += (buckets_.size() - old.size()) * sizeof(Slot);
  for (const Entry& e : entries_) {
    if (e.record) place(e.link, e.record);
  }
}

// Removal shifts later members of the probe run back, so that no lookup
// ever stops early at a hole.
void ComponentCache::unlink(std::uint32_t index) {
  Entry& e = entries_[index];
  const std::size_t mask = buckets_.size() - 1;
  const Head h = head_of(e.record);
  std::size_t hole = e.link & mask;
  while (record_of(buckets_[hole]) != e.record) hole = (hole + 1) & mask;
  for (std::size_t j = (hole + 1) & mask; buckets_[j].word != 0; j = (j + 1) & mask) {
    const std::size_t distance = distance_at(j);
    const std::size_t home = (j - distance) & mask;
    // Slot j may move to the hole when its home does not lie in (hole, j].
    const bool between = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!between) {
      const std::size_t closer = distance - ((j - hole) & mask);
      const std::uint64_t d = closer < kFar ? closer : kFar;
      buckets_[hole] =
          Slot{(buckets_[j].word & ~(std::uint64_t{0xff} << kAddressBits)) | d << kAddressBits};
      hole = j;
    }
  }
  buckets_[hole] = Slot{0};
  bytes_ -= sizeof(Entry) + record_bytes(h) + kBlockOverhead;
  delete[] e.record;
  e.record = nullptr;
  e.link = free_;
  free_ = index;
  --live_;
}

// Recency is the measure of usefulness: a component met recently lies in
// the part of the search tree that is still being explored.
void ComponentCache::evict(bool pressed) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>>& order = order_;
  order.clear();
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].record) order.emplace_back(entries_[i].last_use, i);
  }
  std::sort(order.begin(), order.end());
  std::size_t target = limit_ / 4 * 3;
  // Pressed by the heap bound, a quarter of the entries go at least, and
  // more while the heap stays above five eighths of the bound.
  const std::size_t at_least = pressed ? (order.size() + 3) / 4 : 0;
  std::size_t gone = 0;
  for (const auto& [use, index] : order) {
    if (bytes_ <= target &&
        (!pressed || (gone >= at_least && heap::in_use() <= heap_bound_ / 8 * 5)))
      break;
    ++gone;
    unlink(index);
    ++evicted_;
  }
  // Forget the stores of entries that are gone; the order stays.
  std::size_t kept = 0;
  for (const Stored& s : stores_) {
    if (held(s)) stores_[kept++] = s;
  }
  bytes_ -= (stores_.size() - kept) * sizeof(Stored);
  stores_.resize(kept);
}

std::size_t ComponentCache::purge_since(std::uint64_t tick) {
  std::size_t purged = 0;
  while (!stores_.empty() && stores_.back().tick > tick) {
    const Stored s = stores_.back();
    stores_.pop_back();
    bytes_ -= sizeof(Stored);
    if (held(s)) {
      unlink(s.index);
      ++purged;
    }
  }
  return purged;
}

#ifndef NDEBUG
// The live count is the entries holding a record, and the free list chains
// exactly the others; every live entry sits in one slot, which names its
// record, its tag and its distance, reachable from its home slot without a
// hole, in a table at most half full; each record names its entry; the byte estimate
// is the sum of its parts; the recency ticks grow along the stores, and
// each live entry has its one store still held, for purge_since.
void ComponentCache::check() const {
  std::size_t live = 0;
  std::size_t bytes = buckets_.size() * sizeof(Slot) + stores_.size() * sizeof(Stored);
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (!e.record) continue;
    ++live;
    bytes += sizeof(Entry) + record_bytes(head_of(e.record)) + kBlockOverhead;
    assert(e.last_use <= tick_ && head_of(e.record).index == i);
  }
  assert(live == live_ && bytes == bytes_);
  std::size_t free = 0;
  for (std::uint32_t i = free_; i != kNone; i = entries_[i].link) {
    assert(i < entries_.size() && !entries_[i].record && free < entries_.size());
    ++free;
  }
  assert(free + live == entries_.size());
  const std::size_t mask = buckets_.size() - 1;
  assert((buckets_.size() & mask) == 0 && 2 * live_ <= buckets_.size());
  std::size_t placed = 0;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    const Slot slot = buckets_[i];
    if (slot.word == 0) continue;
    ++placed;
    const std::uint32_t index = head_of(record_of(slot)).index;
    assert(index < entries_.size() && entries_[index].record == record_of(slot));
    const std::uint32_t low = entries_[index].link;
    const std::size_t distance = (i - (low & mask)) & mask;
    assert((slot.word & ~kAddressMask) == mark_of(low, distance) && distance_at(i) == distance);
    for (std::size_t j = low & mask; j != i; j = (j + 1) & mask) assert(buckets_[j].word != 0);
  }
  assert(placed == live_);
  std::size_t held_stores = 0;
  for (std::size_t k = 0; k < stores_.size(); ++k) {
    const Stored& s = stores_[k];
    assert(s.tick <= tick_ && (k == 0 || stores_[k - 1].tick < s.tick));
    assert(s.index < entries_.size());
    if (!held(s)) continue;
    ++held_stores;
    assert(entries_[s.index].last_use >= s.tick);
  }
  assert(held_stores == live_);
}
#endif

}  // namespace cachet
